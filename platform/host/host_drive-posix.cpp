// A host directory standing as a DOS drive, the way an emulator mounts one.
//
// Each directory is read once into a listing: its entries whose names DOS can
// hold, in the byte order of their DOS names, with attributes from the
// user.DOSATTRIB extended attribute that Samba and Wine write (read by
// dos_attributes-posix.cpp). Directories are opened one at a time relative to
// their parent, never through a link and never across a mount point of any
// kind, bind mounts included, and each listing keeps its directory open so
// that an erase works relative to it. An erase first checks that the entry is
// still the one the listing saw, with the attributes it had.
//
// Worker threads, one per CPU, read directories ahead of the walk (the pool
// of read_ahead-posix.h, which this drive hands its reading), and give the
// entries the mark the DOS layer asks for; a file that the mark passes over
// whatever its attributes has its stored ones read only if the DOS layer
// asks (to erase it), which spares a look-up per file. The walk's thread
// alone takes listings, decides and erases; a listing read ahead is taken
// only if its directory is still the same, unchanged, and otherwise read
// again there and then, as it would have been without the workers.
//
// This file holds the drive and its walk; the reading of a listing
// (host_drive_listing-posix.cpp), the checks of where a directory lies
// (host_drive_place-posix.cpp) and the erase (host_drive_erase-posix.cpp)
// have files of their own, and host_drive_parts-posix.h what they share.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/console/system_reason.h"
#include "platform/dos/dos.h"
#include "platform/dos/drive.h"
#include "platform/dos/open_drive.h"
#include "platform/host/host_drive.h"
#include "platform/host/host_drive_parts-posix.h"
#include "platform/host/read_ahead-posix.h"
#include "platform/host/system_directories.h"
#include "platform/run/stop.h"

namespace dorvex {
namespace {

// The mount a descriptor lies on, or 0 when the kernel cannot tell.
uint64_t MountIdOf(int fd) {
  struct stat st {};
  uint64_t mount_id = 0;
  return StatusOf(fd, &st, &mount_id) ? mount_id : 0;
}

std::atomic<int> g_read_ahead_threads{-1};  // fixed by tests; -1: one per CPU

// The levels below the root that a DOS path reaches: each adds a backslash
// and a name of at least one character to "C:".
constexpr int kMaxLevels = static_cast<int>((kMaxDirPath - 2) / 2);
// Descriptors a walk holds besides one per level and the root's listing: the
// look-ups that check where a directory lies, and the odd file read.
constexpr int kSpareDescriptors = 4;

// Whether the process can have the descriptors a walk holds at its deepest,
// besides `fd` and those open now; false with *why when it cannot.
bool CanHoldWalk(int fd, std::string* why) {
  const int needed = kMaxLevels + 1 + kSpareDescriptors;
  std::vector<int> held;
  held.reserve(needed);
  int error = 0;
  while (static_cast<int>(held.size()) < needed) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      error = errno;
      break;
    }
    held.push_back(copy);
  }
  for (int copy : held) close(copy);
  if (error == 0) return true;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  *why = "too few file descriptors: a walk needs " + std::to_string(needed) + " more, and ";
  if (error == EMFILE)
    *why += "the limit of " + std::to_string(limit.rlim_cur) + " leaves " + std::to_string(held.size());
  else
    *why += SystemReason(error) + " after " + std::to_string(held.size());
  return false;
}

}  // namespace

std::shared_ptr<Listing> HostDrive::OpenRoot(uint16_t* error) {
  std::shared_ptr<HostListing> root = ReadRoot(error);
  if (root) pool_.StartWalk(root);
  return root;
}

std::shared_ptr<Listing> HostDrive::OpenChild(Listing& parent_listing, size_t index, uint16_t* error) {
  auto& parent = static_cast<HostListing&>(parent_listing);
  bool in_place = false;
  std::shared_ptr<HostListing> listing = TakeReadAhead(parent, index, &in_place);
  const bool read_ahead = listing != nullptr;
  int64_t parent_at = 0, opened_at = 0;
  if (!read_ahead) {
    parent_at = PlacedRecently(parent);
    const int64_t began = pool_.dormant() ? ReadAheadPool::Now() : 0;
    // Opened in its parent found in place a moment ago, or else from the
    // root, beneath it, as StillInPlace would look it up.
    listing = ReadChild(parent, index, error, parent_at == 0 ? &opened_at : nullptr);
    // Reads that wait on the disk: the caches are cold, and workers would
    // keep reads in flight while the walk waits.
    if (began != 0 && own_reads_.Note(ReadAheadPool::Now() - began)) pool_.Rouse();
  }
  if (!listing) return nullptr;
  // Moved out of the drive since the walk came its way, a directory is
  // not entered, however it was read: its descriptor would follow it. One
  // the walk read itself was opened just now, in its parent or from the
  // root.
  if (!in_place) {
    const int64_t now = ReadAheadPool::Now();
    if (parent_at == 0 && opened_at == 0 && !StillInPlace(*listing)) {
      *error = kDosPathNotFound;
      return nullptr;
    }
    listing->placed_at = opened_at != 0 ? opened_at : parent_at != 0 ? parent_at : now;
  }
  if (!read_ahead) pool_.ReadBelow(listing);
  *error = kDosOk;
  return listing;
}

std::string HostDrive::CurrentPath() {
  char* cwd = realpath(".", nullptr);
  if (!cwd) return {};
  std::string here(cwd);
  std::free(cwd);
  std::string root = root_path_ == "/" ? std::string() : root_path_;
  if (here.size() < root.size() || here.compare(0, root.size(), root) != 0 ||
      (here.size() > root.size() && here[root.size()] != '/'))
    return {};
  // Each directory on the way must be one that its parent's listing shows,
  // under the name DOS sees it by, and that the walk could enter. These
  // listings belong to no walk, so nothing is read ahead for them.
  std::string dos;
  uint16_t error = 0;
  std::shared_ptr<HostListing> dir = ReadRoot(&error);
  size_t pos = root.size();
  while (dir && pos < here.size()) {
    size_t next = here.find('/', pos + 1);
    std::string part = here.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    size_t index = 0;
    while (index < dir->host.size() && dir->host[index].host_name != part) ++index;
    if (index == dir->host.size()) return {};  // DOS cannot name the way there
    if (!dos.empty()) dos += '\\';
    dos += dir->entries[index].name;
    dir = ReadChild(*dir, index, &error);
    pos = next == std::string::npos ? here.size() : next;
  }
  if (!dir) return {};
  return dos;
}

std::shared_ptr<HostListing> HostDrive::ReadRoot(uint16_t* error) {
  int fd = OpenDirectory([this] { return openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    *error = DirectoryError(errno);
    return nullptr;
  }
  return Read(fd, nullptr, nullptr, error);
}

// Reads child `index` of `parent` on the walk's own thread. With
// `opened_at`, opens it by its path from the root if it can, beneath the
// root, through no link and across no mount: it is then known to lie
// where the walk found it as of *opened_at, and otherwise that is 0.
std::shared_ptr<HostListing> HostDrive::ReadChild(const HostListing& parent, size_t index, uint16_t* error,
                                                  int64_t* opened_at) {
  if (opened_at) {
    *opened_at = 0;
    const HostEntry& h = parent.host[index];
    if (S_ISDIR(h.type) && h.dev == dev_ && !g_no_openat2.load(std::memory_order_relaxed)) {
      const int64_t at = ReadAheadPool::Now();
      const std::string path = parent.path.empty() ? h.host_name : parent.path + "/" + h.host_name;
      int fd = OpenDirectory([&] { return LookUpBeneath(path, O_RDONLY); });
      // Where that fails, the open in the parent tells why, as it would
      // have without this; but the wait for a descriptor is over.
      if (fd >= 0) {
        std::shared_ptr<HostListing> listing = ReadOpenedChild(fd, parent, index, error);
        if (listing) *opened_at = at;
        return listing;
      }
      if (LacksDescriptors(errno)) {
        *error = DirectoryError(errno);
        return nullptr;
      }
    }
  }
  int fd = OpenDirectory([&] { return OpenChildDirectory(parent, index); });
  if (fd < 0) {
    *error = DirectoryError(errno);
    return nullptr;
  }
  return ReadOpenedChild(fd, parent, index, error);
}

// Reads child `index` of `parent`, open on `fd`, and puts it in its place
// in the walk. Safe on any thread.
std::shared_ptr<HostListing> HostDrive::ReadOpenedChild(int fd, const HostListing& parent, size_t index,
                                                        uint16_t* error) const {
  std::shared_ptr<HostListing> listing = Read(fd, &parent, &parent.host[index], error);
  if (listing) Place(*listing, parent, index);
  return listing;
}

// Opens child `index` of `parent` as a directory, never through a link;
// -1 with errno set.
int HostDrive::OpenChildDirectory(const HostListing& parent, size_t index) const {
  const HostEntry& h = parent.host[index];
  if (!S_ISDIR(h.type) || h.dev != dev_) {  // links and other file systems stay shut
    errno = ENOTDIR;
    return -1;
  }
  return openat(parent.fd, h.host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Puts `listing`, child `index` of `parent`, in its place in the walk.
void HostDrive::Place(HostListing& listing, const HostListing& parent, size_t index) {
  // Each built in one allocation: a worker's allocations wait on the
  // heaps the threads share.
  const std::string& name = parent.host[index].host_name;
  listing.path.reserve(parent.path.size() + 1 + name.size());
  if (!parent.path.empty()) listing.path.append(parent.path).append("/");
  listing.path.append(name);
  listing.way.reserve(parent.way.size() + 1);
  listing.way.assign(parent.way.begin(), parent.way.end());
  listing.way.push_back(parent.self.st_ino);
  listing.text_length = parent.text_length + parent.entries[index].name.size() + 1;
  listing.PlaceInWalk(parent, index);
}

// Below the root the walk enters no hidden or system directory, and none
// whose path DOS could not hold.
bool HostDrive::WillEnter(const ReadAheadListing& dir, size_t index) const {
  const auto& listing = static_cast<const HostListing&>(dir);
  const HostEntry& h = listing.host[index];
  const DirEntry& e = listing.entries[index];
  if (h.host_name.empty() || !S_ISDIR(h.type) || h.dev != dev_) return false;
  if (!listing.way.empty() && (e.attr & (kAttrHidden | kAttrSystem))) return false;
  return listing.text_length + e.name.size() <= kMaxDirPath;
}

// The listing of child `index` of `parent` if it was read ahead and the
// directory is still as it was then; otherwise null, and the walk reads it.
// Sets *in_place when the directory is also known to lie where the walk
// found it.
std::shared_ptr<HostListing> HostDrive::TakeReadAhead(HostListing& parent, size_t index, bool* in_place) {
  int64_t checked_at = 0;
  std::shared_ptr<HostListing> listing = std::static_pointer_cast<HostListing>(pool_.Take(parent, index, &checked_at));
  if (!listing) return nullptr;
  // Found so by a worker a moment ago.
  if (checked_at != 0) {
    listing->placed_at = checked_at;
    *in_place = true;
    return listing;
  }
  // Its parent found in place a moment ago: looked up by name in it.
  // Changed since, it is read again, as the walk would have read it now;
  // what was read ahead below it goes with the old listing.
  if (const int64_t parent_at = PlacedRecently(parent)) {
    if (!StillAsRead(parent, index, *listing)) return nullptr;
    listing->placed_at = parent_at;
    *in_place = true;
    return listing;
  }
  // Or by one look-up from the root now.
  const int64_t now = ReadAheadPool::Now();
  if (LooksAsRead(*listing)) {
    listing->placed_at = now;
    *in_place = true;
    return listing;
  }
  if (!StillAsRead(parent, index, *listing)) return nullptr;
  return listing;
}

// Reads child `index` of `parent` for a worker of the read-ahead.
std::shared_ptr<ReadAheadListing> HostDrive::ReadAheadChild(const ReadAheadListing& parent, size_t index,
                                                            bool* starved) {
  const auto& host_parent = static_cast<const HostListing&>(parent);
  int fd = OpenChildDirectory(host_parent, index);
  *starved = fd < 0 && LacksDescriptors(errno);
  if (fd < 0) return nullptr;
  uint16_t error = 0;
  // Marked as it is read, here rather than on the walk's thread, which has
  // the report to write.
  return ReadOpenedChild(fd, host_parent, index, &error);
}

void SetHostReadAheadThreads(int threads) { g_read_ahead_threads.store(std::min(threads, 64)); }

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
  if (std::string refusal = SystemDirectoryRefusal(fd, root); !refusal.empty()) return refuse(refusal);
  uint64_t mount_id = MountIdOf(fd);
  if (mount_id == 0) return refuse("cannot tell which mount the directory lies on");
  // Better refused now than failing in mid-walk.
  if (std::string reason; !CanHoldWalk(fd, &reason)) return refuse(reason);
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
  int threads = g_read_ahead_threads.load();
  ReadAheadPool::Start start = ReadAheadPool::Start::kWithTheWalk;
  if (threads < 0) threads = DefaultReadAheadThreads();
  // On a single CPU, workers reading warm directories would take turns with
  // the walk; reading cold ones, they wait on the disk beside it. On more,
  // twice as many workers as CPUs once the reads wait on the disk.
  int cold_threads = g_read_ahead_threads.load() < 0 ? threads : 0;
  if (threads == 0 && g_read_ahead_threads.load() < 0) {
    threads = kColdReadAheadThreads;
    start = ReadAheadPool::Start::kWhenRoused;
    cold_threads = 0;
  }
  return std::make_unique<HostDrive>(fd, root, st.st_dev, st.st_ino, mount_id, threads, start, cold_threads);
}

}  // namespace dorvex