// The uses of a disk that neither its locks nor O_EXCL keep off, looked for
// by device and inode (an image) or device number (a block device), so that
// a name made elsewhere, a node made outside /dev or a file renamed since
// is found too.
//
// A loop device claims nothing of what it reads from, and the file system
// mounted from it, at whatever offset, would have the disk swept under it.
// The kernel shows what a loop device reads from as a path, which may no
// longer name it (a file or node deleted since, a path of another mount
// namespace); the loop device itself tells the file's numbers to whoever
// may open it. A program that writes the disk holds it open for writing,
// or has it mapped shared after closing its descriptor.

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/disk/disk_in_use.h"
#include "platform/console/shown_path.h"
#include "platform/disk/process_files.h"
#include "platform/run/mount_table.h"

namespace dorvex {
namespace {

namespace fs = std::filesystem;

// The node of the block device whose sysfs directory is `dir`, by the name
// the kernel gives it; false when `dir` shows no device number.
bool NodeOf(const fs::path& dir, DeviceNode* node) {
  unsigned maj = 0, min = 0;
  if (std::sscanf(FirstLine(dir / "dev").c_str(), "%u:%u", &maj, &min) != 2) return false;
  std::string name = dir.filename().string();
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);)
    if (line.rfind("DEVNAME=", 0) == 0) name = line.substr(8);
  *node = {"/dev/" + name, makedev(maj, min)};
  return true;
}

fs::path SysfsDir(dev_t dev, std::error_code& ec) {
  return fs::canonical("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)), ec);
}

// Adds to `nodes` what holds any of them (a device mapper target over a
// loop device, and what holds that), each once.
void AddHolders(std::vector<DeviceNode>* nodes) {
  for (size_t i = 0; i < nodes->size(); ++i) {
    std::error_code ec;
    fs::path dir = SysfsDir((*nodes)[i].number, ec);
    if (ec) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(dir / "holders", ec)) {
      DeviceNode holder;
      std::error_code held_ec;
      if (!NodeOf(fs::canonical(e.path(), held_ec), &holder) || held_ec) continue;
      bool known = false;
      for (const DeviceNode& n : *nodes) known = known || n.number == holder.number;
      if (!known) nodes->push_back(holder);
    }
  }
}

const DeviceNode* Among(const std::vector<DeviceNode>& nodes, dev_t number) {
  for (const DeviceNode& node : nodes)
    if (node.number == number) return &node;
  return nullptr;
}

// The nodes through which `dev`'s sectors can be reached: `dev` itself and,
// of a whole disk, each of its partitions, of a partition, its disk. The
// disk comes first in RelatedNodes.
std::vector<DeviceNode> OverlappingNodes(dev_t dev) {
  std::vector<DeviceNode> related = RelatedNodes(dev);
  if (!related.empty() && related.front().number == dev) return related;
  std::vector<DeviceNode> nodes;
  if (!related.empty()) nodes.push_back(related.front());
  for (const DeviceNode& node : related)
    if (node.number == dev) nodes.push_back(node);
  if (nodes.size() < 2) nodes.push_back({"the device", dev});
  return nodes;
}

// A device number as the loop device's status gives it (the kernel's
// encoding of 32 bits).
dev_t FromKernel(uint64_t dev) {
  return makedev(static_cast<unsigned>((dev & 0xfff00) >> 8),
                 static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00)));
}

// What a loop device says of the file it reads from.
enum class LoopAnswer { kTold, kUnbound, kCannotAsk };

// The status of the loop device `number` at `node`, which holds the numbers
// of the file it reads from: kCannotAsk when there is no such node, or one
// this user may not open; kUnbound when it was let go meanwhile.
LoopAnswer AskLoop(const std::string& node, dev_t number, loop_info64* info) {
  int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return LoopAnswer::kCannotAsk;
  struct stat st {};
  LoopAnswer answer = LoopAnswer::kCannotAsk;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == number)
    answer = ioctl(fd, LOOP_GET_STATUS64, info) == 0 ? LoopAnswer::kTold
             : errno == ENXIO                        ? LoopAnswer::kUnbound
                                                     : LoopAnswer::kCannotAsk;
  close(fd);
  return answer;
}

// Whether the kernel says that no open file description but ours may write
// the file open on `fd`: it grants a read lease (on a descriptor open for
// reading) only while none is open for writing, and a write lease only while
// no other is open at all. A mapping holds the description it was made
// from. False when it says there may be one, or cannot say (a file system
// without leases, a file of another user).
bool NoOtherMayWrite(int fd) {
  const int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return false;
  // A lease held is broken by a signal to its holder, should another
  // program open the file meanwhile: one that is ignored unless handled.
  if (fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
  const bool granted = fcntl(fd, F_SETLEASE, (mode & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK) == 0;
  if (granted) fcntl(fd, F_SETLEASE, F_UNLCK);
  fcntl(fd, F_SETSIG, 0);
  return granted;
}

}  // namespace

std::vector<DeviceNode> RelatedNodes(dev_t dev) {
  std::error_code ec;
  fs::path self = SysfsDir(dev, ec);
  if (ec) return {};
  fs::path disk = fs::exists(self / "partition") ? self.parent_path() : self;
  std::vector<fs::path> dirs = {disk};
  for (const fs::directory_entry& e : fs::directory_iterator(disk, ec))
    if (fs::exists(e.path() / "partition")) dirs.push_back(e.path());
  std::vector<DeviceNode> nodes;
  for (const fs::path& dir : dirs) {
    DeviceNode node;
    if (NodeOf(dir, &node)) nodes.push_back(node);
  }
  return nodes;
}

const DeviceNode* Mounted(const std::vector<DeviceNode>& nodes, std::string* point) {
  std::ifstream mounts("/proc/self/mountinfo");
  MountLine mount;
  for (std::string line; std::getline(mounts, line);) {
    if (!ParseMountLine(line, &mount)) continue;
    if (const DeviceNode* node = Among(nodes, makedev(mount.major, mount.minor))) {
      *point = mount.mount_point;
      return node;
    }
  }
  return nullptr;
}

DiskInUse DiskInUse::OfImage(const struct stat& file, const char* our_server) {
  DiskInUse disk;
  disk.image_ = true;
  disk.dev_ = file.st_dev;
  disk.ino_ = file.st_ino;
  disk.other_links_ = file.st_nlink > 1;
  if (our_server) disk.our_server_ = our_server;
  return disk;
}

DiskInUse DiskInUse::OfDevice(dev_t dev) {
  DiskInUse disk;
  disk.dev_ = dev;
  disk.overlapping_ = OverlappingNodes(dev);
  return disk;
}

// How the user is told of the file of device and inode `dev` and `ino` or,
// of a device node (`block`), of device `rdev`, when it is the disk: "the
// image", "the device", or the node of the disk or partition it is; empty
// when it is not.
std::string DiskInUse::Named(dev_t dev, ino_t ino, dev_t rdev, bool block) const {
  if (image_) return !block && dev == dev_ && ino == ino_ ? "the image" : "";
  const DeviceNode* node = block ? Among(overlapping_, rdev) : nullptr;
  return !node ? "" : node->number == dev_ ? "the device" : ShownPath(node->path);
}

bool DiskInUse::NoLoopDeviceOver(std::string* why) const {
  const char* what = image_ ? "the image" : "the device";
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/sys/block", ec)) {
    if (e.path().filename().string().rfind("loop", 0) != 0) continue;
    // Only a bound loop device has a backing file.
    std::string backing = FirstLine(e.path() / "loop" / "backing_file");
    DeviceNode loop_node;
    if (backing.empty() || !NodeOf(e.path(), &loop_node)) continue;
    const std::string& loop_name = loop_node.path;
    // statx without a sync, so that a path on a network file system that no
    // longer answers does not hold the check up.
    struct statx st {};
    const bool seen = statx(AT_FDCWD, backing.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &st) == 0;
    // No file has that name now: deleted since ("... (deleted)"), or a
    // name in another mount namespace.
    const bool nameless = !seen && (errno == ENOENT || errno == ENOTDIR);
    std::string named = seen ? Named(makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino,
                                     makedev(st.stx_rdev_major, st.stx_rdev_minor), S_ISBLK(st.stx_mode))
                             : "";
    if (named.empty()) {
      loop_info64 info{};
      LoopAnswer answer = AskLoop(loop_name, loop_node.number, &info);
      if (answer == LoopAnswer::kTold) {
        named = Named(FromKernel(info.lo_device), static_cast<ino_t>(info.lo_inode), FromKernel(info.lo_rdevice),
                      info.lo_rdevice != 0);
      } else if (answer == LoopAnswer::kCannotAsk && (image_ ? other_links_ : nameless)) {
        // An image is known by the path alone, unless another of its names
        // may be the loop device's; a device's node may have been made
        // anywhere and deleted since. A path that this user may not look up
        // is taken not to be the disk's: root's own images often lie where
        // no other user may look.
        *why = "cannot tell whether loop device " + ShownPath(loop_name) + " is backed by " + what;
        return false;
      }
    }
    if (named.empty()) continue;
    *why = "loop device " + ShownPath(loop_name) + " is backed by " + named;
    std::vector<DeviceNode> loop = RelatedNodes(loop_node.number);
    if (loop.empty()) loop.push_back(loop_node);
    AddHolders(&loop);
    std::string point;
    if (const DeviceNode* mounted = Mounted(loop, &point))
      *why += mounted == &loop.front() ? " and mounted on " + ShownPath(point)
                                       : ", and " + ShownPath(mounted->path) + " is mounted on " + ShownPath(point);
    return false;
  }
  return true;
}

bool DiskInUse::NoOtherProcess(std::string* why) const {
  // A device node's mapping shows the node's own numbers, which those of
  // the nodes known here may match; any other node is told through
  // map_files.
  struct NodeInode {
    dev_t dev;
    ino_t ino;
    dev_t number;
  };
  std::vector<NodeInode> node_inodes;
  for (const DeviceNode& node : overlapping_) {
    struct stat st {};
    if (stat(node.path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      node_inodes.push_back({st.st_dev, st.st_ino, st.st_rdev});
  }
  auto others = [this](const std::string& pid) {
    return our_server_.empty() || ProcessName(pid) != our_server_ || !StartedByUs(pid);
  };
  bool free = true;
  // What cannot be read is passed over.
  ForEachOtherProcess([&](const std::string& pid) {
    ForEachProcessFile(pid, [&](const ProcessFile& file) {
      struct stat st {};
      if (!file.Stat(&st)) return true;
      std::string named = Named(st.st_dev, st.st_ino, st.st_rdev, S_ISBLK(st.st_mode));
      if (named.empty() || !file.OpenForWriting() || !others(pid)) return true;
      *why = "process " + pid + " (" + EscapedText(ProcessName(pid)) + ") holds " + named + " open for writing";
      free = false;
      return false;
    });
    if (!free) return false;
    ForEachSharedMapping(pid, [&](const ProcessMapping& map) {
      std::string named;
      if (image_) {
        named = Named(map.Dev(), map.Ino(), 0, false);
      } else {
        for (const NodeInode& node : node_inodes)
          if (named.empty() && node.dev == map.Dev() && node.ino == map.Ino()) named = Named(0, 0, node.number, true);
        struct stat st {};
        if (named.empty() && map.Stat(&st)) named = Named(st.st_dev, st.st_ino, st.st_rdev, S_ISBLK(st.st_mode));
      }
      if (named.empty() || !map.MayWrite() || !others(pid)) return true;
      *why = "process " + pid + " (" + EscapedText(ProcessName(pid)) + ") has " + named + " mapped for writing";
      free = false;
      return false;
    });
    return free;
  });
  return free;
}

bool DiskInUse::Free(std::string* why, int fd) const {
  // A loop device made read-only writes nothing, but its file system may
  // be mounted and read while the image changes under it.
  if (!NoLoopDeviceOver(why)) return false;
  // Every process's descriptors and mappings take long to read: some 5 ms
  // on a machine of 350 processes.
  if (image_ && fd >= 0 && NoOtherMayWrite(fd)) return true;
  return NoOtherProcess(why);
}

}  // namespace dorvex
