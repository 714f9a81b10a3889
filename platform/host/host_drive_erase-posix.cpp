// The erase of the POSIX host drive: a file is erased only if it is still
// the one the listing saw, with the attributes it had, in a directory still
// where the walk found it; and what a simulation foresees of an erase.
// See host_drive_parts-posix.h.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/console/system_reason.h"
#include "platform/dos/dos.h"
#include "platform/host/dos_attributes-posix.h"
#include "platform/host/host_drive_parts-posix.h"
#include "platform/run/landlock.h"

namespace dorvex {

uint16_t HostDrive::Erase(Listing& dir_listing, size_t index) {
  auto& dir = static_cast<HostListing&>(dir_listing);
  if (dir.entries[index].attr_pending) CompleteAttributes(dir, index);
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
  if (DosAttributesOf(dir.fd, h.host_name.c_str(), now, &xattrs) != dir.entries[index].attr) return kDosAccessDenied;
  // Last, so that the directory has the least time to move out after it.
  if (!StillInPlace(dir)) return NotInPlace(dir);
  // Where the kernel refuses removals outside the drive, a directory that
  // leaves it now cannot lose the file; what a check can still see in
  // time is another file renamed over the listed one, so it comes last.
  if (ChangesRestricted() && (fstatat(dir.fd, h.host_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                              now.st_ino != h.ino || now.st_dev != h.dev))
    return kDosAccessDenied;
  if (unlinkat(dir.fd, h.host_name.c_str(), 0) != 0) {
    // The kernel's refusal looks like a permission's: it is the guard's
    // when the directory has left the drive.
    if (errno == EACCES && ChangesRestricted() && !StillInPlace(dir) && !LiesInDrive(dir)) return kDosPathNotFound;
    return UnlinkError(errno, dir.fd, h.host_name.c_str());
  }
  return kDosOk;
}

uint16_t HostDrive::ForeseeErase(Listing& dir_listing, size_t index) {
  auto& dir = static_cast<HostListing&>(dir_listing);
  // Looked at first: a store at every file would take the line it shares
  // with what the workers read at every directory.
  if (!foreseeing_.load(std::memory_order_relaxed)) foreseeing_.store(true, std::memory_order_relaxed);
  if (!dir.change_asked) {
    dir.change_asked = true;
    dir.change_errno = ChangeRefusal(dir.fd);
  }
  if (dir.change_errno == EROFS) return ReadOnlyMount();
  if (dir.change_errno != 0) return kDosNetworkAccessDenied;
  // In a directory with the sticky bit only the owner of a file, or of the
  // directory, erases it; root is taken to hold the right to override. The
  // user is asked only there: a system call for every file otherwise.
  if (!(dir.self.st_mode & S_ISVTX)) return kDosOk;
  uid_t user = geteuid();
  if (user != 0 && user != dir.self.st_uid && user != dir.host[index].owner) return kDosNetworkAccessDenied;
  return kDosOk;
}

// What unlink would meet: a read-only mount, or a directory that this
// user may not write or search.
int HostDrive::ChangeRefusal(int fd) { return faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno; }

void HostDrive::CompleteAttributes(Listing& dir_listing, size_t index) {
  auto& dir = static_cast<HostListing&>(dir_listing);
  bool xattrs = true;
  if (dir.entries[index].attr_pending) ReadPendingAttributes(dir.fd, dir.host[index], &dir.entries[index], &xattrs);
}

uint16_t HostDrive::ReadOnlyMount() {
  refused_because_ = "the drive lies on a read-only file system";
  return kDosWriteProtected;
}

// The DOS error for an unlink of `name` in `dir_fd` that failed with
// `error`: a file the system keeps for its own sake (immutable, or only
// to be appended to) is refused as a read-only file is; a permission or a
// read-only mount is a cause outside the file.
uint16_t HostDrive::UnlinkError(int error, int dir_fd, const char* name) {
  switch (error) {
    case ENOENT:
      return kDosFileNotFound;
    case EBUSY:  // a file that another is mounted on
      return kDosAccessDenied;
    case EROFS:
      return ReadOnlyMount();
    case EPERM: {
      struct statx sx {};
      constexpr uint64_t kKept = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
      if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 && (sx.stx_attributes & sx.stx_attributes_mask & kKept))
        return kDosAccessDenied;
      return kDosNetworkAccessDenied;
    }
    case EACCES:
      return kDosNetworkAccessDenied;
    default:
      if (refused_because_.empty()) refused_because_ = SystemReason(error);
      return kDosWriteFault;
  }
}

}  // namespace dorvex
