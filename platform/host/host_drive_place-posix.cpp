// Where a directory of the POSIX host drive lies, and whether it is still as
// it was read: looked up again from the root beneath it (openat2), or up
// through ".." where openat2 cannot be had, one at a time or siblings
// together in their parent. See host_drive_parts-posix.h.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/host/host_drive_parts-posix.h"

namespace dorvex {

std::atomic<bool> g_no_openat2{false};

// Whether `dir` still lies where the walk found it below the root: looked
// up again from the root by its path, beneath it, through no link and
// across no mount, it must be the same directory. Asked on the walk's
// thread before a directory is entered and before each erase.
bool HostDrive::StillInPlace(const HostListing& dir) {
  if (dir.way.empty()) return true;  // the root, which the drive is wherever it lies
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    int fd = OpenDirectory([&] { return LookUpBeneath(dir.path); });
    if (fd >= 0) {
      struct stat st {};
      bool same = fstat(fd, &st) == 0 && st.st_dev == dir.self.st_dev && st.st_ino == dir.self.st_ino;
      close(fd);
      return same;
    }
    if (!g_no_openat2.load(std::memory_order_relaxed)) return false;
  }
  return InPlaceByParents(dir);
}

// Whether `dir` lies beneath the root now, wherever that is: up from it
// through "..", the root comes before the top of the file system. Only
// to tell the user why erases were refused.
bool HostDrive::LiesInDrive(const HostListing& dir) const {
  int at = openat(dir.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool inside = false;
  for (int level = 0; at >= 0 && level < 4096; ++level) {
    struct stat here {}, up_st {};
    if (fstat(at, &here) != 0) break;
    if (here.st_dev == dev_ && here.st_ino == ino_) {
      inside = true;
      break;
    }
    int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool top = up < 0 || fstat(up, &up_st) != 0 || (up_st.st_dev == here.st_dev && up_st.st_ino == here.st_ino);
    close(at);
    at = up;
    if (top) break;
  }
  if (at >= 0) close(at);
  return inside;
}

// StillInPlace where openat2 cannot be had: up from the directory through
// "..", each parent on the way must be the one the walk came through, on
// the root's mount, and the last the root.
bool HostDrive::InPlaceByParents(const HostListing& dir) {
  int at = dir.fd;
  bool in_place = true;
  for (size_t level = dir.way.size(); in_place && level-- > 0;) {
    int up = OpenDirectory([at] { return openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (at != dir.fd) close(at);
    at = up;
    struct stat st {};
    uint64_t mount_id = 0;
    in_place = up >= 0 && StatusOf(up, &st, &mount_id) && st.st_dev == dev_ && mount_id == mount_id_ &&
               st.st_ino == dir.way[level];
  }
  if (at >= 0 && at != dir.fd) close(at);
  return in_place && dir.way.front() == ino_;
}

// When `dir` was found where the walk found it, if that was less than a
// finding stands (ReadAheadPool::kCheckStands); 0 otherwise. The root
// always is. A directory looked up by name in a parent found in place is
// in place as of the parent's finding, since only a parent moved out
// since could have taken it along: such a move in that time goes unseen,
// as one made just after would. The place of a directory is looked up
// again from the root before each erase in it all the same.
int64_t HostDrive::PlacedRecently(const HostListing& dir) {
  const int64_t now = ReadAheadPool::Now();
  if (dir.way.empty()) return now;
  return dir.placed_at != 0 && now - dir.placed_at < std::chrono::nanoseconds(ReadAheadPool::kCheckStands).count()
             ? dir.placed_at
             : 0;
}

// The same for many: siblings are looked up by name in their parent, found
// once for them all beneath the root, through no link and across no mount,
// which tells what a look-up of each whole path would.
void HostDrive::StillAsRead(const std::vector<const ReadAheadListing*>& listings, std::vector<char>* as_read) const {
  as_read->assign(listings.size(), 0);
  if (g_no_openat2.load(std::memory_order_relaxed)) return;
  auto dir = [&](size_t i) -> const HostListing& { return static_cast<const HostListing&>(*listings[i]); };
  auto parent_of = [&](size_t i) {
    const std::string& path = dir(i).path;
    const size_t cut = path.rfind('/');
    return std::string_view(path).substr(0, cut == std::string::npos ? 0 : cut);
  };
  // Kept from batch to batch: the checking worker asks every few hundred
  // microseconds.
  static thread_local std::vector<size_t> order;
  static thread_local std::string parent_path;
  order.resize(listings.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return parent_of(a) < parent_of(b); });
  int parent_fd = -1;
  std::optional<std::string_view> parent;
  for (size_t i : order) {
    if (dir(i).way.empty()) continue;
    const std::string_view at = parent_of(i);
    if (parent != at) {
      if (parent_fd >= 0 && parent_fd != root_fd_) close(parent_fd);
      parent = at;
      parent_path.assign(at);
      parent_fd = at.empty() ? root_fd_ : LookUpBeneath(parent_path);
    }
    if (parent_fd < 0) continue;
    (*as_read)[i] = AsReadIn(parent_fd, dir(i).path.c_str() + (at.empty() ? 0 : at.size() + 1), dir(i));
  }
  if (parent_fd >= 0 && parent_fd != root_fd_) close(parent_fd);
}

// Whether `dir` still lies where the walk found it, as it was read: looked
// up from the root beneath it, through no link and across no mount, the
// same directory on the root's mount with the same change and modification
// times. False also when that cannot be told, for want of openat2 or of a
// descriptor, which the callers then find out their own way. Safe on any
// thread.
bool HostDrive::LooksAsRead(const HostListing& dir) const {
  if (dir.way.empty() || g_no_openat2.load(std::memory_order_relaxed)) return false;
  const int fd = LookUpBeneath(dir.path);
  if (fd < 0) return false;
  struct statx sx {};
  const bool as_read = statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0 &&
                       IsAsRead(sx, dir);
  close(fd);
  return as_read;
}

// `path` below the root, opened as a place (O_PATH) or with `mode`,
// beneath it, through no link and across no mount; -1 with errno set.
// Notes for good that openat2 cannot be had.
int HostDrive::LookUpBeneath(const std::string& path, int mode) const {
  open_how how{};
  how.flags = static_cast<uint64_t>(mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
  // EAGAIN: a rename or mount elsewhere on the host during the look-up.
  for (int tries = 0; tries < 16; ++tries) {
    int fd = static_cast<int>(syscall(SYS_openat2, root_fd_, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) {
      if (fd < 0 && (errno == ENOSYS || errno == EPERM)) g_no_openat2.store(true, std::memory_order_relaxed);
      return fd;
    }
  }
  return -1;
}

// Whether child `index` of `parent` is still the directory that `listing`
// was read from, unchanged: the same inode on the same mount, with the
// same change and modification times. A directory's change time moves
// when its permissions change, its modification time when an entry comes
// or goes. Looked up by name, so that one renamed away is not taken for
// the one now standing in its place.
bool HostDrive::StillAsRead(const HostListing& parent, size_t index, const HostListing& listing) const {
  return AsReadIn(parent.fd, parent.host[index].host_name.c_str(), listing);
}

// Whether `name` in the directory open on `dir_fd` is the directory that
// `listing` was read from, unchanged, on the root's mount.
bool HostDrive::AsReadIn(int dir_fd, const char* name, const HostListing& listing) const {
  struct statx sx {};
  return statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0 &&
         IsAsRead(sx, listing);
}

// Whether `sx`, the status of a directory now, is that of the directory
// `listing` was read from, unchanged, on the root's mount.
bool HostDrive::IsAsRead(const struct statx& sx, const HostListing& listing) const {
  const struct stat& was = listing.self;
  auto same = [](const statx_timestamp& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return S_ISDIR(sx.stx_mode) && (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id == mount_id_ &&
         makedev(sx.stx_dev_major, sx.stx_dev_minor) == was.st_dev && sx.stx_ino == was.st_ino &&
         same(sx.stx_ctime, was.st_ctim) && same(sx.stx_mtime, was.st_mtim);
}

}  // namespace dorvex
