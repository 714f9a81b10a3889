// A host directory standing as a DOS drive, the way an emulator mounts one.
//
// Each directory is read once into a listing: its entries whose names DOS can
// hold, in the byte order of their DOS names, with attributes from the
// user.DOSATTRIB extended attribute that Samba and Wine write. Directories are
// opened one at a time relative to their parent, never through a link and
// never across a mount point of any kind, bind mounts included, and each
// listing keeps its directory open so that an erase works relative to it. An
// erase first checks that the entry is still the one the listing saw, with
// the attributes it had.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kit/text.h"
#include "platform/charset.h"
#include "platform/dos.h"
#include "platform/drive.h"
#include "platform/open_drive.h"
#include "platform/system_reason.h"

// getxattrat(2) came with Linux 6.13; older headers lack it.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif

namespace dorvex {
namespace {

constexpr char kDosAttrib[] = "user.DOSATTRIB";

// The kernel's struct xattr_args.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Set once getxattrat is known to be missing, or refused by a seccomp filter.
std::atomic<bool> g_no_getxattrat{false};

// Reads user.DOSATTRIB of `name` in the directory open on `dir_fd`, the link
// itself if it is one, like lgetxattr. Working relative to the descriptor
// keeps the look-up to one path component without touching the working
// directory, which belongs to the whole process.
ssize_t GetDosAttrib(int dir_fd, const char* name, char* value, size_t size) {
  if (!g_no_getxattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    long n = syscall(SYS_getxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, kDosAttrib, &args, sizeof args);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    g_no_getxattrat.store(true, std::memory_order_relaxed);
  }
  char path[32 + NAME_MAX + 1];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dir_fd, name);
  return lgetxattr(path, kDosAttrib, value, size);
}

// The mount a descriptor lies on, or 0 when the kernel cannot tell.
uint64_t MountIdOf(int fd) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
    return 0;
  return sx.stx_mnt_id;
}

// What the listing saw of a host entry, to find it again and to know it is
// still the same when it is erased.
struct HostEntry {
  std::string host_name;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};  // moves on every change, even one whose mtime was put back
};

class HostListing : public Listing {
 public:
  ~HostListing() override {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  struct stat self {};
  std::vector<HostEntry> host;  // beside entries; empty names for "." and ".."
};

uint32_t DosTimeOf(const timespec& t) {
  tm local{};
  time_t seconds = t.tv_sec;
  DateTimeParts parts;
  if (!localtime_r(&seconds, &local)) {
    // Too far from now for the host's calendar: clamped to the nearer end.
    parts.year = seconds < 0 ? 0 : 65535;
    return PackDosTime(parts);
  }
  long long year = local.tm_year + 1900LL;
  parts.year = static_cast<uint16_t>(std::clamp(year, 0LL, 65535LL));
  parts.month = static_cast<uint16_t>(local.tm_mon + 1);
  parts.day = static_cast<uint16_t>(local.tm_mday);
  parts.hour = static_cast<uint16_t>(local.tm_hour);
  parts.min = static_cast<uint16_t>(local.tm_min);
  parts.sec = static_cast<uint16_t>(std::min(local.tm_sec, 59));
  return PackDosTime(parts);
}

// The DOS attributes stored as text "0x..." (a NUL and a binary block may
// follow), or -1 when there are none.
int StoredAttributes(const char* value, ssize_t size) {
  if (size < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return -1;
  int bits = 0;
  ssize_t i = 2;
  for (; i < size && value[i] != '\0'; ++i) {
    char c = value[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    bits = ((bits << 4) | digit) & 0xFFFF;
  }
  return i > 2 ? bits : -1;
}

// The DOS name of the host name `name`, or false when DOS cannot hold it;
// *exact when the host already spells it so, capitals and all.
bool HostDosName(const char* name, std::string* dos, bool* exact) {
  if (name[0] == '.') return false;  // ".", ".." and names DOS cannot hold
  std::string cp437;
  if (!Utf8ToCp437(name, Unconvertible::kFail, &cp437)) return false;
  *dos = UpCaseText(cp437);
  if (!IsValidDosName(*dos)) return false;
  *exact = *dos == cp437;
  return true;
}

// The kinds of host entry that a listing holds.
bool IsListedType(mode_t mode) { return S_ISDIR(mode) || S_ISLNK(mode) || S_ISREG(mode); }

class HostDrive : public Drive {
 public:
  HostDrive(int root_fd, std::string root_path, dev_t dev, uint64_t mount_id)
      : root_fd_(root_fd), root_path_(std::move(root_path)), dev_(dev), mount_id_(mount_id) {}
  ~HostDrive() override { close(root_fd_); }

  std::shared_ptr<Listing> OpenRoot(uint16_t* error) override {
    int fd = openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      *error = kDosPathNotFound;
      return nullptr;
    }
    return Read(fd, nullptr, nullptr, error);
  }

  std::shared_ptr<Listing> OpenChild(Listing& parent, size_t index, uint16_t* error) override {
    auto& dir = static_cast<HostListing&>(parent);
    const HostEntry& h = dir.host[index];
    *error = kDosPathNotFound;
    if (!S_ISDIR(h.type) || h.dev != dev_) return nullptr;  // links and other file systems stay shut
    int fd = openat(dir.fd, h.host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return Read(fd, &dir.self, &h, error);
  }

  uint16_t Erase(Listing& dir_listing, size_t index) override {
    auto& dir = static_cast<HostListing&>(dir_listing);
    const HostEntry& h = dir.host[index];
    struct stat now {};
    if (fstatat(dir.fd, h.host_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? kDosFileNotFound : kDosAccessDenied;
    // Another file under the same name, or the same file changed since it was
    // listed (an empty file that has received data, a file made read-only),
    // is not erased: DOS might have decided otherwise about it.
    if (now.st_ino != h.ino || now.st_dev != h.dev || (now.st_mode & S_IFMT) != h.type || now.st_size != h.size ||
        !SameTime(now.st_mtim, h.mtime) || !SameTime(now.st_ctim, h.ctime))
      return kDosAccessDenied;
    if (S_ISDIR(now.st_mode)) return kDosAccessDenied;
    // The change time may be too coarse to show a change made just after the
    // listing; the attributes are read again.
    bool xattrs = true;
    if (AttributesOf(dir.fd, h.host_name.c_str(), now, &xattrs) != dir.entries[index].attr) return kDosAccessDenied;
    if (unlinkat(dir.fd, h.host_name.c_str(), 0) != 0) return errno == ENOENT ? kDosFileNotFound : kDosAccessDenied;
    return kDosOk;
  }

  std::string CurrentPath() override {
    char* cwd = realpath(".", nullptr);
    if (!cwd) return {};
    std::string here(cwd);
    std::free(cwd);
    std::string root = root_path_ == "/" ? std::string() : root_path_;
    if (here.size() < root.size() || here.compare(0, root.size(), root) != 0 ||
        (here.size() > root.size() && here[root.size()] != '/'))
      return {};
    // Each directory on the way must be one that its parent's listing shows,
    // under the name DOS sees it by, and that the walk could enter.
    std::string dos;
    uint16_t error = 0;
    std::shared_ptr<Listing> dir = OpenRoot(&error);
    size_t pos = root.size();
    while (dir && pos < here.size()) {
      size_t next = here.find('/', pos + 1);
      std::string part = here.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      const auto& listing = static_cast<const HostListing&>(*dir);
      size_t index = 0;
      while (index < listing.host.size() && listing.host[index].host_name != part) ++index;
      if (index == listing.host.size()) return {};  // DOS cannot name the way there
      if (!dos.empty()) dos += '\\';
      dos += listing.entries[index].name;
      dir = OpenChild(*dir, index, &error);
      pos = next == std::string::npos ? here.size() : next;
    }
    if (!dir) return {};
    return dos;
  }

 private:
  struct Candidate {
    DirEntry entry;
    HostEntry host;
    bool exact;  // the host name is already the DOS name, capitals and all
  };

  // Reads the directory open on `fd` (which the listing takes over); `parent`
  // is the parent's status and `listed` what the parent's listing saw of this
  // directory, both nullptr for the root.
  std::shared_ptr<Listing> Read(int fd, const struct stat* parent, const HostEntry* listed, uint16_t* error) {
    auto listing = std::make_shared<HostListing>();
    listing->fd = fd;
    *error = kDosPathNotFound;
    if (fstat(fd, &listing->self) != 0 || listing->self.st_dev != dev_) return nullptr;
    // A mount point of any kind leads elsewhere, even a bind mount of a
    // directory on this same file system, which shares its device number.
    if (MountIdOf(fd) != mount_id_) return nullptr;
    // A directory put in the place of the listed one is not entered under its name.
    if (listed && listing->self.st_ino != listed->ino) return nullptr;
    bool xattrs = true;
    std::vector<Candidate> found;
    bool read_failed = false;
    // The directory's own descriptor is read with getdents64: a DIR stream
    // would cost a dup, an fstat and fcntls per directory.
    alignas(dirent64) char buffer[32768];
    ssize_t filled = 0, at = 0;
    for (;;) {
      if (at >= filled) {
        filled = getdents64(fd, buffer, sizeof buffer);
        at = 0;
        if (filled <= 0) {
          read_failed = filled < 0;
          break;
        }
      }
      const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      std::string dos;
      bool exact = false;
      if (!HostDosName(name, &dos, &exact)) continue;
      struct stat st {};
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since readdir saw it
        // Names without their status (a directory without search
        // permission) would pass for an empty directory.
        read_failed = true;
        break;
      }
      if (!IsListedType(st.st_mode)) continue;  // FIFOs, sockets, devices
      bool is_dir = S_ISDIR(st.st_mode);
      Candidate c;
      c.exact = exact;
      c.entry.name = std::move(dos);
      c.entry.size = is_dir ? 0 : static_cast<uint64_t>(st.st_size);
      c.entry.time = DosTimeOf(st.st_mtim);
      c.entry.attr = AttributesOf(fd, name, st, &xattrs);
      c.host = {name,       st.st_dev,  st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT),
                st.st_size, st.st_mtim, st.st_ctim};
      found.push_back(std::move(c));
    }
    if (read_failed) return nullptr;
    // Sorting positions rather than the candidates themselves moves far less.
    std::vector<uint32_t> order(found.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&found](uint32_t a, uint32_t b) { return found[a].entry.name < found[b].entry.name; });
    listing->entries.reserve(found.size() + 2);
    listing->host.reserve(found.size() + 2);
    if (parent) {
      listing->entries.push_back({".", kAttrDirectory, DosTimeOf(listing->self.st_mtim), 0});
      listing->entries.push_back({"..", kAttrDirectory, DosTimeOf(parent->st_mtim), 0});
      listing->host.resize(2);
    }
    // Of several host names that fold to one DOS name, only the one spelled
    // in capitals is seen; without such a one, none is.
    for (size_t i = 0; i < order.size();) {
      const std::string& name = found[order[i]].entry.name;
      size_t j = i + 1;
      while (j < order.size() && found[order[j]].entry.name == name) ++j;
      for (size_t k = i; k < j; ++k) {
        Candidate& c = found[order[k]];
        if (j - i == 1 || c.exact) {
          listing->entries.push_back(std::move(c.entry));
          listing->host.push_back(std::move(c.host));
          break;
        }
      }
      i = j;
    }
    *error = kDosOk;
    return listing;
  }

  // The DOS attribute byte of a host entry; clears *xattrs when the file
  // system has no extended attributes, so they are not asked for again.
  static uint8_t AttributesOf(int dir_fd, const char* name, const struct stat& st, bool* xattrs) {
    bool is_dir = S_ISDIR(st.st_mode);
    int stored = -1;
    if (*xattrs && !S_ISLNK(st.st_mode)) {
      char small[256];
      const char* value = small;
      std::vector<char> large;
      ssize_t n = GetDosAttrib(dir_fd, name, small, sizeof small);
      if (n < 0 && errno == ERANGE) {
        // A long binary block after the text: a read-only bit must not be
        // lost because the whole value did not fit.
        ssize_t size = GetDosAttrib(dir_fd, name, nullptr, 0);
        large.resize(size > 0 ? static_cast<size_t>(size) : 0);
        n = size > 0 ? GetDosAttrib(dir_fd, name, large.data(), large.size()) : -1;
        value = large.data();
      }
      if (n >= 0)
        stored = StoredAttributes(value, n);
      else if (errno == ENOTSUP)
        *xattrs = false;
    }
    uint8_t attr;
    if (stored >= 0)
      attr = static_cast<uint8_t>(stored & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive));
    else
      attr = is_dir ? 0 : kAttrArchive;
    if (is_dir) return attr | kAttrDirectory;
    if (!(st.st_mode & S_IWUSR) && !S_ISLNK(st.st_mode)) attr |= kAttrReadOnly;
    return attr;
  }

  static bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

  int root_fd_;
  std::string root_path_;
  dev_t dev_;
  uint64_t mount_id_;  // the root's; a directory on any other mount is not entered
};

}  // namespace

std::unique_ptr<Drive> OpenHostDrive(const std::string& path, std::string* why) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) {
    *why = SystemReason(errno);
    return nullptr;
  }
  std::string root(real);
  std::free(real);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == EACCES ? std::string("cannot read the directory: ") + SystemReason(errno) : SystemReason(errno);
    return nullptr;
  }
  auto refuse = [fd, why](std::string reason) -> std::unique_ptr<Drive> {
    close(fd);
    *why = std::move(reason);
    return nullptr;
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return refuse(SystemReason(errno));
  // The host's root is refused by what it is, not by its name: a bind mount
  // of it elsewhere is the same directory.
  struct stat host_root {};
  if (stat("/", &host_root) != 0 || (st.st_dev == host_root.st_dev && st.st_ino == host_root.st_ino))
    return refuse("refusing to sweep the host's root directory");
  uint64_t mount_id = MountIdOf(fd);
  if (mount_id == 0) return refuse("cannot tell which mount the directory lies on");
  // A root whose names can be read but not looked up, or looked up but not
  // read, would sweep as if it were empty.
  if (faccessat(fd, ".", X_OK, AT_EACCESS) != 0)
    return refuse(std::string("cannot search the directory: ") + SystemReason(errno));
  int probe_fd = dup(fd);
  DIR* probe = probe_fd >= 0 ? fdopendir(probe_fd) : nullptr;
  if (!probe || (errno = 0, readdir(probe) == nullptr && errno != 0)) {
    std::string reason = std::string("cannot read the directory: ") + SystemReason(errno);
    if (probe)
      closedir(probe);
    else if (probe_fd >= 0)
      close(probe_fd);
    return refuse(reason);
  }
  closedir(probe);
  return std::make_unique<HostDrive>(fd, root, st.st_dev, mount_id);
}

}  // namespace dorvex
