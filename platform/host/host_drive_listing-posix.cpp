// The reading of a listing of the POSIX host drive: a directory's entries
// whose names DOS can hold, with their status and DOS attributes, marked as
// the DOS layer asks. See host_drive_parts-posix.h.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/text.h"
#include "platform/console/charset.h"
#include "platform/dos/dos.h"
#include "platform/host/dos_attributes-posix.h"
#include "platform/host/host_drive_parts-posix.h"
#include "platform/host/seen_names.h"

namespace dorvex {

bool StatusOf(int fd, struct stat* st, uint64_t* mount_id) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return false;
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_uid = sx.stx_uid;
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  *mount_id = sx.stx_mask & STATX_MNT_ID ? sx.stx_mnt_id : 0;
  return true;
}

uint16_t DirectoryError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return kDosPathNotFound;
    case EACCES:
    case EPERM:
      return kDosAccessDenied;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EIO:
      return kDosReadFault;
    default:
      return kDosGeneralFailure;
  }
}

namespace {

// A new listing, let go of through the read-ahead's graveyard.
std::shared_ptr<HostListing> NewListing() { return ReadAheadPool::NewListing<HostListing>(); }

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

}  // namespace

// Reads the directory open on `fd` (which the listing takes over); `parent`
// is the parent's listing and `listed` what it saw of this directory, both
// nullptr for the root. Safe on any thread.
std::shared_ptr<HostListing> HostDrive::Read(int fd, const HostListing* parent, const HostEntry* listed,
                                             uint16_t* error) const {
  std::shared_ptr<HostListing> listing = NewListing();
  listing->fd = fd;
  *error = kDosPathNotFound;
  const EntryMark mark = entry_mark_.load(std::memory_order_relaxed);
  // A mount point of any kind leads elsewhere, even a bind mount of a
  // directory on this same file system, which shares its device number.
  uint64_t mount_id = 0;
  if (!StatusOf(fd, &listing->self, &mount_id)) {
    *error = DirectoryError(errno);
    return nullptr;
  }
  if (listing->self.st_dev != dev_ || mount_id != mount_id_) return nullptr;
  // A directory put in the place of the listed one is not entered under its name.
  if (listed && listing->self.st_ino != listed->ino) return nullptr;
  bool xattrs = true;
  // Kept from directory to directory on each thread, so that a listing
  // costs no allocations for its candidates, and let go of past a large
  // directory, so that each thread keeps little.
  static thread_local std::vector<Candidate> found;
  found.clear();
  struct LetGoOfLarge {
    ~LetGoOfLarge() {
      if (found.capacity() > 512) std::vector<Candidate>().swap(found);
    }
  } let_go;
  int read_failed = 0;  // the errno of a failed read
  // The directory's own descriptor is read with getdents64: a DIR stream
  // would cost a dup, an fstat and fcntls per directory.
  alignas(dirent64) char buffer[32768];
  ssize_t filled = 0, at = 0;
  for (;;) {
    if (at >= filled) {
      filled = getdents64(fd, buffer, sizeof buffer);
      at = 0;
      if (filled <= 0) {
        read_failed = filled < 0 ? errno : 0;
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
      read_failed = errno;
      break;
    }
    if (!IsListedType(st.st_mode)) continue;  // FIFOs, sockets, devices
    bool is_dir = S_ISDIR(st.st_mode);
    Candidate c;
    c.exact = exact;
    c.entry.name = std::move(dos);
    c.entry.size = is_dir ? 0 : static_cast<uint64_t>(st.st_size);
    c.entry.time = {st.st_mtim.tv_sec, DosTimeOf};
    // A file's stored attributes cost a look-up of their own, which the
    // listing's mark may spare (kMarkWhateverAttributes): until then they
    // are what its mode says.
    if (!is_dir && S_ISREG(st.st_mode) && xattrs && mark) {
      bool none = false;
      c.entry.attr = DosAttributesOf(fd, name, st, &none);
      c.entry.attr_pending = true;
    } else {
      c.entry.attr = DosAttributesOf(fd, name, st, &xattrs);
    }
    c.host = {name,      st.st_dev,  st.st_ino,  static_cast<mode_t>(st.st_mode & S_IFMT),
              st.st_uid, st.st_size, st.st_mtim, st.st_ctim};
    found.push_back(std::move(c));
  }
  if (read_failed != 0) {
    *error = DirectoryError(read_failed);
    return nullptr;
  }
  listing->entries.reserve(found.size() + 2);
  listing->host.reserve(found.size() + 2);
  if (parent) {
    listing->entries.push_back({".", kAttrDirectory, {listing->self.st_mtim.tv_sec, DosTimeOf}, 0});
    listing->entries.push_back({"..", kAttrDirectory, {parent->self.st_mtim.tv_sec, DosTimeOf}, 0});
    listing->host.resize(2);
  }
  AppendSeenNames(found, &listing->entries, &listing->host);
  for (size_t i = 0; mark && i < listing->entries.size(); ++i) {
    DirEntry& e = listing->entries[i];
    e.mark = mark(e);
    if (!e.attr_pending || (e.mark & kMarkWhateverAttributes)) continue;
    ReadPendingAttributes(fd, listing->host[i], &e, &xattrs);
    e.mark = mark(e);
  }
  listing->marked_with = mark;
  // Of a file the run may treat (one whose mark does not pass it over),
  // the time its line shows is worked out here, and a simulation asks
  // whether its directory may be changed: here rather than on the walk's
  // thread, which has the report to write.
  if (mark) {
    const bool foreseeing = foreseeing_.load(std::memory_order_relaxed);
    for (DirEntry& e : listing->entries) {
      if ((e.attr & (kAttrDirectory | kAttrVolumeLabel)) || (e.mark & kMarkWhateverAttributes)) continue;
      e.time = e.time.Packed();
      if (foreseeing && !listing->change_asked) {
        listing->change_errno = ChangeRefusal(fd);
        listing->change_asked = true;
      }
    }
  }
  *error = kDosOk;
  return listing;
}

// Reads the stored attributes of a file whose attributes were left
// pending, which held what its mode says.
void HostDrive::ReadPendingAttributes(int fd, const HostEntry& h, DirEntry* e, bool* xattrs) {
  struct stat st {};
  st.st_mode = h.type | (e->attr & kAttrReadOnly ? 0 : S_IWUSR);
  e->attr = DosAttributesOf(fd, h.host_name.c_str(), st, xattrs);
  e->attr_pending = false;
}

}  // namespace dorvex
