// A block device (a card in a reader, a whole disk or one partition of it)
// as the byte store of a FAT volume.
//
// The device is opened with O_EXCL, so the kernel refuses it while it, or a
// partition of it, is mounted or held by another exclusive opener, and keeps
// them off while we hold it. QEMU opens devices without O_EXCL and marks the
// node it was given with OFD locks, so the nodes of the whole disk and of
// every partition of it are tested for locks as well.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fat/fat_image.h"
#include "platform/fat/image_file.h"
#include "platform/open_drive.h"
#include "platform/system_reason.h"

namespace dorvex {
namespace {

namespace fs = std::filesystem;

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The device nodes of the disk that holds `dev` (or that `dev` is) and of
// all of its partitions, with their numbers.
struct Node {
  std::string path;
  dev_t number;
};

std::vector<Node> RelatedNodes(dev_t dev) {
  std::error_code ec;
  fs::path self = fs::canonical("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)), ec);
  if (ec) return {};
  fs::path disk = fs::exists(self / "partition") ? self.parent_path() : self;
  std::vector<fs::path> dirs = {disk};
  for (const fs::directory_entry& e : fs::directory_iterator(disk, ec))
    if (fs::exists(e.path() / "partition")) dirs.push_back(e.path());
  std::vector<Node> nodes;
  for (const fs::path& dir : dirs) {
    unsigned maj = 0, min = 0;
    if (std::sscanf(FirstLine(dir / "dev").c_str(), "%u:%u", &maj, &min) != 2) continue;
    std::string name = dir.filename().string();
    std::ifstream uevent(dir / "uevent");
    for (std::string line; std::getline(uevent, line);)
      if (line.rfind("DEVNAME=", 0) == 0) name = line.substr(8);
    nodes.push_back({"/dev/" + name, makedev(maj, min)});
  }
  return nodes;
}

// Undoes the octal escapes (\040 for a blank) of a mountinfo field.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Why the kernel found `dev` busy: a mount of it or of a node related to
// it, else another exclusive opener.
std::string WhyBusy(dev_t dev) {
  std::vector<Node> nodes = RelatedNodes(dev);
  if (nodes.empty()) nodes.push_back({"the device", dev});
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    unsigned maj = 0, min = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &maj, &min) != 2) continue;
    for (const Node& node : nodes)
      if (node.number == makedev(maj, min))
        return (node.number == dev ? std::string("the device") : node.path) + " is mounted on " + Unescape(point);
  }
  return "the device is in use by another program";
}

// False with *why when another program holds a lock on the node of the
// whole disk or of any partition of it.
bool NoLockOnRelatedNodes(dev_t dev, std::string* why) {
  for (const Node& node : RelatedNodes(dev)) {
    int fd = open(node.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;  // no node there, so nobody holds one
    struct stat st {};
    bool same = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == node.number;
    bool free = !same || NoForeignLock(fd, "device", why);
    close(fd);
    if (!free) {
      if (node.number != dev) *why = node.path + " is in use by another program";
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<Drive> OpenBlockDevice(const std::string& path, std::string* why, DriveAccess access) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    *why = "not a block device";
    return nullptr;
  }
  int fd = -1;
  if (access == DriveAccess::kReadWrite) {
    fd = open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC | O_NOCTTY);
    // A write-protected card still serves a sweep whose erases are refused.
    if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) access = DriveAccess::kReadOnly;
  }
  if (access == DriveAccess::kReadOnly) fd = open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == EBUSY) {
      *why = WhyBusy(st.st_rdev);
    } else if (err == EACCES || err == EPERM) {
      *why = "this user has no permission to open the device (" + SystemReason(err) + ")";
    } else {
      *why = SystemReason(err);
    }
    return nullptr;
  }
  // The kernel opens a write-protected device for writing all the same, and
  // fails the writes.
  int read_only = 0;
  if (access == DriveAccess::kReadWrite && ioctl(fd, BLKROGET, &read_only) == 0 && read_only)
    access = DriveAccess::kReadOnly;
  uint64_t size = 0;
  int sector_bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) != 0 || ioctl(fd, BLKSSZGET, &sector_bytes) != 0 || sector_bytes <= 0) {
    *why = std::string("cannot read the device's size: ") + SystemReason(errno);
    close(fd);
    return nullptr;
  }
  if (!NoLockOnRelatedNodes(st.st_rdev, why) || !LockForReading(fd, "device", why)) {
    close(fd);
    return nullptr;
  }
  return OpenFatVolume(MakeFileImageIo(fd, size, static_cast<uint32_t>(sector_bytes), access, "device"), why);
}

}  // namespace dorvex
