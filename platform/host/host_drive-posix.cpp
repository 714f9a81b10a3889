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
//
// Worker threads, one per CPU, read directories ahead of the walk: when a
// listing is known, its subdirectories are queued in the order in which the
// walk will enter them (depth first, in listing order), and the earliest
// queued is read first. A bounded window of listings read ahead and not yet
// taken keeps memory and descriptors flat however large the tree. The walk's
// thread alone takes listings, decides and erases; a listing read ahead is
// taken only if its directory is still the same, unchanged, and otherwise
// read again there and then, as it would have been without the workers.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kit/text.h"
#include "platform/charset.h"
#include "platform/dos.h"
#include "platform/drive.h"
#include "platform/host/host_drive.h"
#include "platform/host/seen_names.h"
#include "platform/open_drive.h"
#include "platform/stop.h"
#include "platform/system_reason.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
namespace dorvex {
inline void CpuRelax() { _mm_pause(); }
}  // namespace dorvex
#else
namespace dorvex {
inline void CpuRelax() {}
}  // namespace dorvex
#endif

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
// Set once openat2 is known to be missing, or refused by a seccomp filter.
std::atomic<bool> g_no_openat2{false};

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

// The status of what `fd` is open on, in the fields a listing keeps, and
// the mount it lies on (0 when the kernel cannot tell); false on failure.
bool StatusOf(int fd, struct stat* st, uint64_t* mount_id) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return false;
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  *mount_id = sx.stx_mask & STATX_MNT_ID ? sx.stx_mnt_id : 0;
  return true;
}

// The mount a descriptor lies on, or 0 when the kernel cannot tell.
uint64_t MountIdOf(int fd) {
  struct stat st {};
  uint64_t mount_id = 0;
  return StatusOf(fd, &st, &mount_id) ? mount_id : 0;
}

// The DOS error for a directory that could not be opened or read, by errno:
// one gone or no longer a directory is not there for DOS, while one that may
// not be read, or whose reading failed, is a failure the run reports.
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

// Where a directory stands in the walk's order: its position in each listing
// on the way down from the root. The walk enters directories depth first in
// listing order, which is the lexicographic order of these. Held in place,
// as it is copied into every job: the walk goes no deeper than a path of 66
// characters allows.
class WalkKey {
 public:
  static constexpr size_t kMaxDepth = 34;
  bool empty() const { return depth_ == 0; }
  size_t size() const { return depth_; }
  const uint32_t* begin() const { return at_.data(); }
  const uint32_t* end() const { return at_.data() + depth_; }
  void push_back(uint32_t index) { at_[depth_++] = index; }
  friend bool operator<(const WalkKey& a, const WalkKey& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  uint32_t depth_ = 0;
  std::array<uint32_t, kMaxDepth> at_{};
};

// How many directories may be read ahead of the walk at most, each holding a
// descriptor: a quarter of the descriptor limit, and never more than 256.
size_t ReadAheadWindow() {
  rlimit limit{};
  rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  return static_cast<size_t>(std::clamp<rlim_t>(soft / 4, 4, 256));
}
// Entries held in listings read ahead but not yet used, a bound on memory
// when directories are large.
constexpr size_t kReadAheadEntries = 32768;

class HostListing;

// A directory to be read ahead of the walk, from the moment its parent's
// listing is known until the walk takes its listing or goes past it. Its
// state moves on by compare-and-swap, so that the walk's thread takes what
// a worker has read without waiting for the lock the workers share.
struct Job {
  enum State : int {
    kQueued,   // waiting for a worker
    kReading,  // a worker reads it
    kAwaited,  // a worker reads it, and the walk waits for it
    kReady,    // read: `listing` holds the listing, or null when it could not be read
    kGone,     // taken by the walk, or given up; whoever made it so owns `listing`
  };
  WalkKey key;
  uint64_t walk = 0;
  uint32_t index = 0;                 // its entry in the parent's listing
  std::weak_ptr<HostListing> parent;  // the walk holds the parent while it may still come here
  std::atomic<int> state{kQueued};
  std::shared_ptr<HostListing> listing;
};
struct ByKey {
  bool operator()(const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) const {
    return a->key < b->key || (!(b->key < a->key) && a->walk < b->walk);
  }
};
// Jobs in walk order.
using Jobs = std::set<std::shared_ptr<Job>, ByKey>;

// Puts the job of `node` in `jobs`, in the place of one there in the same
// place in the walk: a directory read again gives new jobs to its
// subdirectories, and those of the listing it replaces are given up.
void Put(Jobs& jobs, Jobs::node_type node) {
  auto put = jobs.insert(std::move(node));
  if (put.inserted) return;
  auto next = jobs.erase(put.position);
  jobs.insert(next, std::move(put.node));
}

// What the walk's thread and the workers share: the queue of jobs in walk
// order, and the window of listings being read or read and not yet taken,
// which bounds memory and descriptors. Listings hold it too, since one the
// walk lets go of gives up its jobs, possibly after the drive is gone.
class ReadAhead {
 public:
  explicit ReadAhead(size_t window_limit) : window_limit_(window_limit) {}

  size_t window_limit() const { return window_limit_; }
  uint64_t NewWalk() { return walk_.fetch_add(1) + 1; }
  uint64_t walk() const { return walk_.load(std::memory_order_relaxed); }
  bool HasRoom() const {
    return window_.load() < window_limit_ && entries_.load() < kReadAheadEntries && !walk_starved_.load();
  }
  // The walk lacks a descriptor: until it has one, the workers take none,
  // or they could keep it waiting for every one that comes free.
  void WalkStarved(bool starved) {
    if (walk_starved_.exchange(starved) && !starved) Wake();
  }

  // A job is being read: it takes a place in the window.
  void Claimed() { window_.fetch_add(1); }
  // A listing of `entries` entries was read for a job that holds a place.
  void Read(size_t entries) { entries_.fetch_add(entries); }
  // A place in the window is given back, with the entries of what was read
  // there (0 when nothing was).
  void Release(size_t entries) {
    size_t window = window_.fetch_sub(1) - 1;
    size_t ready = entries_.fetch_sub(entries) - entries;
    // The workers that wait for room are woken only once the window is half
    // empty, so that each wakes to read many directories, not one.
    auto half_empty = [this](size_t w, size_t e) { return w <= window_limit_ / 2 && e <= kReadAheadEntries / 2; };
    if (half_empty(window, ready) && !half_empty(window + 1, ready + entries)) Wake();
  }

  // Wakes a worker waiting for work or room. Every change that may end a
  // wait is counted before the sleepers are looked at, and a worker that
  // goes to sleep does so only while the count stays the one it saw before
  // looking for work: no wake-up is lost, and none costs a system call
  // while no worker sleeps.
  void Wake() {
    wakes_.fetch_add(1);
    if (sleepers_.load() > 0) wakes_.notify_one();
  }
  uint32_t Wakes() const { return wakes_.load(); }
  void Sleep(uint32_t seen) {
    sleepers_.fetch_add(1);
    wakes_.wait(seen);
    sleepers_.fetch_sub(1);
  }
  bool stopping() const { return stopping_.load(); }
  void Stop() {
    stopping_.store(true);
    wakes_.fetch_add(1);
    wakes_.notify_all();
  }

  // Gives up every job: a directory the walk must open wants a descriptor
  // that listings read ahead may hold, or a new walk begins.
  void Shed();

  // Guards the queue and the claimed jobs. Held for a few set operations
  // at a time; spinning for it a little costs less than sleeping on it.
  class Locked {
   public:
    explicit Locked(ReadAhead& ahead) : lock_(ahead.mutex_, std::defer_lock) {
      for (int i = 0; i < 256; ++i) {
        if (lock_.try_lock()) return;
        CpuRelax();
      }
      lock_.lock();
    }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
  };
  Jobs queue;                                 // not yet read, and some given up since; in walk order
  std::vector<std::shared_ptr<Job>> claimed;  // those taken from the queue, for Shed

 private:
  const size_t window_limit_;
  std::mutex mutex_;
  std::atomic<uint64_t> walk_{0};
  std::atomic<size_t> window_{0};   // jobs being read, or read with a listing not yet taken
  std::atomic<size_t> entries_{0};  // entries in those listings
  std::atomic<uint32_t> wakes_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> walk_starved_{false};
};

// Gives up `job` unless the walk has taken it; a listing read for it leaves
// the window.
void Drop(Job& job, ReadAhead& ahead);

class HostListing : public Listing {
 public:
  ~HostListing() override {
    // What was read ahead below a directory the walk has left, it will not need.
    for (size_t i = next_child; i < children.size(); ++i) Drop(*children[i], *ahead);
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  struct stat self {};
  std::vector<HostEntry> host;  // beside entries; empty names for "." and ".."
  // Where the directory was found: its host path below the root (empty for
  // the root), and the inodes of the directories on the way, root first.
  std::string path;
  std::vector<ino_t> way;
  // For reading ahead: the walk this listing belongs to (0 for none), where
  // in it, and the length of its DOS directory text ("C:\" for the root).
  uint64_t walk = 0;
  WalkKey key;
  size_t text_length = 3;
  // The jobs of the subdirectories that the walk will enter, in listing
  // order, and how far the walk has come among them.
  std::shared_ptr<ReadAhead> ahead;
  std::vector<std::shared_ptr<Job>> children;
  size_t next_child = 0;
  HostListing* next_buried = nullptr;  // in the graveyard
};

// Listings the walk is done with, for the workers to let go of: closing a
// directory, and freeing on the walk's thread what a worker allocated, would
// cost that thread much of what reading ahead saved. The walk lets go of a
// listing per directory, so burying takes no lock.
class Graveyard {
 public:
  void Bury(HostListing* listing) {
    // With no workers to clear them, or too many waiting already, each
    // holding a descriptor, the walk lets go of the listing itself.
    if (clearers_.load() == 0 || buried_.load(std::memory_order_relaxed) >= most_.load(std::memory_order_relaxed)) {
      delete listing;
      return;
    }
    buried_.fetch_add(1, std::memory_order_relaxed);
    listing->next_buried = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(listing->next_buried, listing, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
  }
  // Lets go of what has been buried so far.
  void Clear() {
    if (!head_.load(std::memory_order_relaxed)) return;
    for (HostListing* at = head_.exchange(nullptr, std::memory_order_acquire); at;) {
      HostListing* next = at->next_buried;
      buried_.fetch_sub(1, std::memory_order_relaxed);
      delete at;
      at = next;
    }
  }
  // A pool of workers starts, or stops, clearing; `most` listings may wait.
  void AddClearer(size_t most) {
    most_.store(most);
    clearers_.fetch_add(1);
  }
  void RemoveClearer() {
    clearers_.fetch_sub(1);
    Clear();
  }

 private:
  std::atomic<HostListing*> head_{nullptr};
  std::atomic<size_t> buried_{0};
  std::atomic<size_t> most_{0};
  std::atomic<int> clearers_{0};
};
// Never destroyed: listings may outlive everything else at exit.
Graveyard& TheGraveyard() {
  static Graveyard* graveyard = new Graveyard;
  return *graveyard;
}

// A new listing, let go of through the graveyard.
std::shared_ptr<HostListing> NewListing() {
  return std::shared_ptr<HostListing>(new HostListing, [](HostListing* listing) { TheGraveyard().Bury(listing); });
}

void Drop(Job& job, ReadAhead& ahead) {
  if (job.state.exchange(Job::kGone) != Job::kReady) return;
  std::shared_ptr<HostListing> listing = std::move(job.listing);
  if (listing) ahead.Release(listing->entries.size());
}

void ReadAhead::Shed() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    Locked lock(*this);
    jobs.swap(claimed);
    for (auto at = queue.begin(); at != queue.end();) jobs.push_back(std::move(queue.extract(at++).value()));
  }
  for (const std::shared_ptr<Job>& job : jobs) Drop(*job, *this);
}

// The DOS stamp of a modification time in seconds; a listing keeps the
// seconds, and only a stamp that is shown is converted.
uint32_t DosTimeOf(int64_t host_seconds) {
  tm local{};
  time_t seconds = static_cast<time_t>(host_seconds);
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

std::atomic<int> g_read_ahead_threads{-1};  // fixed by tests; -1: one per CPU

// One thread per CPU this process may run on, at most 64; none on a single
// CPU, where a worker could only take turns with the walk and would add its
// hand-overs to the same reading (measured: 0.74 s against 0.67 s).
int DefaultReadAheadThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  int count = std::clamp(CPU_COUNT(&cpus), 1, 64);
  return count == 1 ? 0 : count;
}

// Watches, without sleeping, until `done()` holds or `time` has passed.
template <typename Done>
void WatchFor(Done done, std::chrono::microseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

bool LacksDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// How long the walk waits for a descriptor: those that other programs hold
// (ENFILE) may never come back.
constexpr std::chrono::seconds kDescriptorWait{2};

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

class HostDrive : public Drive {
 public:
  HostDrive(int root_fd, std::string root_path, dev_t dev, ino_t ino, uint64_t mount_id, int threads)
      : root_fd_(root_fd),
        root_path_(std::move(root_path)),
        dev_(dev),
        ino_(ino),
        mount_id_(mount_id),
        threads_(threads),
        ahead_(std::make_shared<ReadAhead>(ReadAheadWindow())) {}

  ~HostDrive() override {
    ahead_->Stop();
    for (std::thread& worker : workers_) worker.join();
    // Listings read ahead and never taken hold the read-ahead themselves.
    ahead_->Shed();
    if (!workers_.empty()) TheGraveyard().RemoveClearer();
    close(root_fd_);
  }

  std::shared_ptr<Listing> OpenRoot(uint16_t* error) override {
    std::shared_ptr<HostListing> root = ReadRoot(error);
    if (root && threads_ > 0) StartWalk(root);
    return root;
  }

  std::shared_ptr<Listing> OpenChild(Listing& parent_listing, size_t index, uint16_t* error) override {
    auto& parent = static_cast<HostListing&>(parent_listing);
    std::shared_ptr<HostListing> listing = TakeReadAhead(parent, index);
    const bool read_ahead = listing != nullptr;
    if (!read_ahead) listing = ReadChild(parent, index, error);
    if (!listing) return nullptr;
    // Moved out of the drive since the walk came its way, a directory is
    // not entered, however it was read: its descriptor would follow it.
    if (!StillInPlace(*listing)) {
      *error = kDosPathNotFound;
      return nullptr;
    }
    if (!read_ahead) Enqueue(ChildJobs(listing));
    *error = kDosOk;
    return listing;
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
    // Last, so that the directory has the least time to move out after it.
    if (!StillInPlace(dir)) return kDosPathNotFound;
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

 private:
  using Candidate = NameCandidate<HostEntry>;

  std::shared_ptr<HostListing> ReadRoot(uint16_t* error) {
    int fd = OpenDirectory([this] { return openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
      *error = DirectoryError(errno);
      return nullptr;
    }
    return Read(fd, nullptr, nullptr, error);
  }

  // Reads child `index` of `parent` on the walk's own thread.
  std::shared_ptr<HostListing> ReadChild(const HostListing& parent, size_t index, uint16_t* error) {
    int fd = OpenDirectory([&] { return OpenChildDirectory(parent, index); });
    if (fd < 0) {
      *error = DirectoryError(errno);
      return nullptr;
    }
    return ReadOpenedChild(fd, parent, index, error);
  }

  // Reads child `index` of `parent`, open on `fd`, and puts it in its place
  // in the walk. Safe on any thread.
  std::shared_ptr<HostListing> ReadOpenedChild(int fd, const HostListing& parent, size_t index, uint16_t* error) const {
    std::shared_ptr<HostListing> listing = Read(fd, &parent, &parent.host[index], error);
    if (listing) Place(*listing, parent, index);
    return listing;
  }

  // Runs `open` until it gives a descriptor or fails for another reason than
  // a lack of descriptors: a directory that could not be opened for that
  // reason alone would pass for one that cannot be read. What is read ahead
  // is given up first, since it holds descriptors. The wait is bounded, and
  // a signal ends the run in it: this is the walk's own thread.
  template <typename Open>
  int OpenDirectory(Open open) {
    const auto until = std::chrono::steady_clock::now() + kDescriptorWait;
    for (;;) {
      int fd = open();
      if (fd >= 0 || !LacksDescriptors(errno)) {
        const int error = errno;
        ahead_->WalkStarved(false);
        errno = error;
        return fd;
      }
      const int lack = errno;
      if (std::chrono::steady_clock::now() >= until) {
        ahead_->WalkStarved(false);
        errno = lack;
        return -1;
      }
      ahead_->WalkStarved(true);
      ahead_->Shed();
      TheGraveyard().Clear();
      EndRunIfStopped();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Whether `dir` still lies where the walk found it below the root: looked
  // up again from the root by its path, beneath it, through no link and
  // across no mount, it must be the same directory. Asked on the walk's
  // thread before a directory is entered and before each erase.
  bool StillInPlace(const HostListing& dir) {
    if (dir.way.empty()) return true;  // the root, which the drive is wherever it lies
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
      open_how how{};
      how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
      // EAGAIN: a rename or mount elsewhere on the host during the look-up.
      for (int tries = 0; tries < 16; ++tries) {
        int fd = OpenDirectory(
            [&] { return static_cast<int>(syscall(SYS_openat2, root_fd_, dir.path.c_str(), &how, sizeof how)); });
        if (fd >= 0) {
          struct stat st {};
          bool same = fstat(fd, &st) == 0 && st.st_dev == dir.self.st_dev && st.st_ino == dir.self.st_ino;
          close(fd);
          return same;
        }
        if (errno == ENOSYS || errno == EPERM) {
          g_no_openat2.store(true, std::memory_order_relaxed);
          break;
        }
        if (errno != EAGAIN) return false;
      }
      if (!g_no_openat2.load(std::memory_order_relaxed)) return false;
    }
    return InPlaceByParents(dir);
  }

  // StillInPlace where openat2 cannot be had: up from the directory through
  // "..", each parent on the way must be the one the walk came through, on
  // the root's mount, and the last the root.
  bool InPlaceByParents(const HostListing& dir) {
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

  // Opens child `index` of `parent` as a directory, never through a link;
  // -1 with errno set.
  int OpenChildDirectory(const HostListing& parent, size_t index) const {
    const HostEntry& h = parent.host[index];
    if (!S_ISDIR(h.type) || h.dev != dev_) {  // links and other file systems stay shut
      errno = ENOTDIR;
      return -1;
    }
    return openat(parent.fd, h.host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  // Puts `listing`, child `index` of `parent`, in its place in the walk.
  static void Place(HostListing& listing, const HostListing& parent, size_t index) {
    listing.path =
        parent.path.empty() ? parent.host[index].host_name : parent.path + "/" + parent.host[index].host_name;
    listing.way = parent.way;
    listing.way.push_back(parent.self.st_ino);
    listing.text_length = parent.text_length + parent.entries[index].name.size() + 1;
    listing.key = parent.key;
    // Deeper than any walk goes, it belongs to none, and its key stays short
    // of full so that a child's always fits.
    if (parent.key.size() + 2 >= WalkKey::kMaxDepth) return;
    listing.walk = parent.walk;
    listing.key.push_back(static_cast<uint32_t>(index));
  }

  // A new walk from `root`: what was read ahead for another is given up.
  void StartWalk(const std::shared_ptr<HostListing>& root) {
    ahead_->Shed();
    root->walk = ahead_->NewWalk();
    if (workers_.empty()) StartWorkers();
    Enqueue(ChildJobs(root));
  }

  // The workers take no signal: those are the main thread's to note.
  void StartWorkers() {
    // Left alone, the C library gives each worker a heap of its own, which
    // keeps the most it ever held: a few heaps shared keep memory flat
    // however large the tree (measured: 9.7 MB against 11.0 MB on 200,000
    // files, 11.3 MB against 13.6 MB on 2,000,000), at no cost in time.
    mallopt(M_ARENA_MAX, 4);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Fewer threads, or none: the walk reads what it needs itself.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!workers_.empty()) TheGraveyard().AddClearer(ahead_->window_limit());
  }

  // Jobs for the subdirectories of `listing` that the walk will enter, which
  // the listing keeps as well; none for a listing of no walk. Below the root
  // the walk enters no hidden or system directory, and none whose path DOS
  // could not hold.
  Jobs ChildJobs(const std::shared_ptr<HostListing>& listing) const {
    Jobs jobs;
    if (listing->walk == 0) return jobs;
    for (size_t i = 0; i < listing->host.size(); ++i) {
      const HostEntry& h = listing->host[i];
      const DirEntry& e = listing->entries[i];
      if (h.host_name.empty() || !S_ISDIR(h.type) || h.dev != dev_) continue;
      if (!listing->key.empty() && (e.attr & (kAttrHidden | kAttrSystem))) continue;
      if (listing->text_length + e.name.size() > kMaxDirPath) continue;
      auto job = std::make_shared<Job>();
      job->key = listing->key;
      job->key.push_back(static_cast<uint32_t>(i));
      job->walk = listing->walk;
      job->index = static_cast<uint32_t>(i);
      job->parent = listing;
      listing->children.push_back(job);
      jobs.insert(jobs.end(), std::move(job));
    }
    if (!jobs.empty()) listing->ahead = ahead_;
    return jobs;
  }

  // Queues `jobs` for the workers; the nodes were made before the lock was
  // taken, so that adding them under it allocates nothing.
  void Enqueue(Jobs jobs) {
    if (jobs.empty()) return;
    {
      ReadAhead::Locked lock(*ahead_);
      while (!jobs.empty()) Put(ahead_->queue, jobs.extract(jobs.begin()));
    }
    // Workers that wait for room are woken as it comes.
    if (ahead_->HasRoom()) ahead_->Wake();
  }

  // The listing of child `index` of `parent` if it was read ahead and the
  // directory is still as it was then; otherwise null, and the walk reads it.
  std::shared_ptr<HostListing> TakeReadAhead(HostListing& parent, size_t index) {
    // The walk comes to the subdirectories in listing order: those before
    // this one it has passed by.
    std::vector<std::shared_ptr<Job>>& children = parent.children;
    while (parent.next_child < children.size() && children[parent.next_child]->index < index)
      Drop(*children[parent.next_child++], *ahead_);
    if (parent.next_child == children.size() || children[parent.next_child]->index != index) return nullptr;
    Job& job = *children[parent.next_child++];
    bool watched = false;
    for (;;) {
      int state = job.state.load(std::memory_order_acquire);
      if (state == Job::kGone) return nullptr;
      if (state == Job::kReading || state == Job::kAwaited) {
        // Reading it again would cost the walk more than waiting for the
        // worker to finish. Most directories take microseconds to read:
        // watching for the end a little costs less than sleeping and being
        // woken, which a large one is worth.
        if (!watched)
          WatchFor([&job] { return job.state.load(std::memory_order_acquire) != Job::kReading; },
                   std::chrono::microseconds(50));
        watched = true;
        if (state == Job::kAwaited || job.state.compare_exchange_strong(state, Job::kAwaited))
          job.state.wait(Job::kAwaited);
        continue;
      }
      if (!job.state.compare_exchange_strong(state, Job::kGone)) continue;
      if (state == Job::kQueued && ahead_->HasRoom()) ahead_->Wake();  // the workers may be asleep, with work to do
      if (state != Job::kReady) return nullptr;
      break;
    }
    std::shared_ptr<HostListing> listing = std::move(job.listing);
    if (!listing) return nullptr;
    ahead_->Release(listing->entries.size());
    // Changed since: read again, as the walk would have read it now; what was
    // read ahead below it goes with the old listing.
    if (!StillAsRead(parent, index, *listing)) return nullptr;
    return listing;
  }

  // Whether child `index` of `parent` is still the directory that `listing`
  // was read from, unchanged: the same inode on the same mount, with the
  // same change and modification times. A directory's change time moves
  // when its permissions change, its modification time when an entry comes
  // or goes. Looked up by name, so that one renamed away is not taken for
  // the one now standing in its place.
  bool StillAsRead(const HostListing& parent, size_t index, const HostListing& listing) const {
    struct statx sx {};
    if (statx(parent.fd, parent.host[index].host_name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0)
      return false;
    const struct stat& was = listing.self;
    auto same = [](const statx_timestamp& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return S_ISDIR(sx.stx_mode) && (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id == mount_id_ &&
           makedev(sx.stx_dev_major, sx.stx_dev_minor) == was.st_dev && sx.stx_ino == was.st_ino &&
           same(sx.stx_ctime, was.st_ctim) && same(sx.stx_mtime, was.st_mtim);
  }

  // A worker: reads the earliest queued directory in walk order while the
  // window has room, and otherwise sleeps.
  void Work() {
    for (;;) {
      TheGraveyard().Clear();
      uint32_t seen = ahead_->Wakes();
      if (ahead_->stopping()) return;
      if (std::shared_ptr<Job> job = Claim())
        ReadFor(job);
      else
        ahead_->Sleep(seen);
    }
  }

  // The earliest queued job, now being read; null when there is none or no
  // room. Jobs given up or of another walk leave the queue on the way.
  std::shared_ptr<Job> Claim() {
    std::shared_ptr<Job> job;
    bool more = false;
    {
      ReadAhead::Locked lock(*ahead_);
      Jobs& queue = ahead_->queue;
      while (!job && !queue.empty() && ahead_->HasRoom()) {
        std::shared_ptr<Job> first = std::move(queue.extract(queue.begin()).value());
        int queued = Job::kQueued;
        if (first->walk != ahead_->walk() || !first->state.compare_exchange_strong(queued, Job::kReading)) continue;
        ahead_->Claimed();
        std::vector<std::shared_ptr<Job>>& claimed = ahead_->claimed;
        // Only jobs not yet done with matter for Shed: at most a window's worth.
        if (claimed.size() >= 2 * ahead_->window_limit() + 64)
          std::erase_if(claimed, [](const std::shared_ptr<Job>& j) { return j->state.load() == Job::kGone; });
        claimed.push_back(first);
        job = std::move(first);
      }
      more = !queue.empty() && ahead_->HasRoom();
    }
    // A worker that starts wakes the next in turn, so that waking the pool
    // costs the walk's thread one wake-up, not one per worker.
    if (job && more) ahead_->Wake();
    return job;
  }

  // Moves `job`, which this worker reads, on to `state`, waking the walk if
  // it waits; false when the job was given up meanwhile.
  static bool HandOver(Job& job, int state) {
    int reading = Job::kReading;
    if (job.state.compare_exchange_strong(reading, state)) return true;
    if (reading != Job::kAwaited || !job.state.compare_exchange_strong(reading, state)) return false;
    job.state.notify_one();
    return true;
  }

  // Reads the directory of `job`, which this worker has claimed, and hands
  // its listing to the walk.
  void ReadFor(const std::shared_ptr<Job>& job) {
    std::shared_ptr<HostListing> listing;
    bool starved = false;
    if (std::shared_ptr<HostListing> parent = job->parent.lock()) {
      int fd = OpenChildDirectory(*parent, job->index);
      starved = fd < 0 && LacksDescriptors(errno);
      uint16_t error = 0;
      if (fd >= 0) listing = ReadOpenedChild(fd, *parent, job->index, &error);
    }
    if (starved) {
      // Back in the queue, for this worker or the walk to try again.
      ahead_->Release(0);
      if (HandOver(*job, Job::kQueued)) {
        Jobs again;
        again.insert(job);
        Enqueue(std::move(again));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    if (listing && job->state.load() != Job::kGone) Enqueue(ChildJobs(listing));
    size_t entries = listing ? listing->entries.size() : 0;
    if (listing)
      ahead_->Read(entries);
    else
      ahead_->Release(0);  // nothing to hold a place for: the walk reads it again for its error
    job->listing = std::move(listing);
    if (HandOver(*job, Job::kReady)) return;
    // Given up while it was being read.
    std::shared_ptr<HostListing> gone = std::move(job->listing);
    if (gone) ahead_->Release(entries);
  }

  // Reads the directory open on `fd` (which the listing takes over); `parent`
  // is the parent's listing and `listed` what it saw of this directory, both
  // nullptr for the root. Safe on any thread.
  std::shared_ptr<HostListing> Read(int fd, const HostListing* parent, const HostEntry* listed, uint16_t* error) const {
    std::shared_ptr<HostListing> listing = NewListing();
    listing->fd = fd;
    *error = kDosPathNotFound;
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
    std::vector<Candidate> found;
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
      c.entry.attr = AttributesOf(fd, name, st, &xattrs);
      c.host = {name,       st.st_dev,  st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT),
                st.st_size, st.st_mtim, st.st_ctim};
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

  const int root_fd_;
  const std::string root_path_;
  const dev_t dev_;
  const ino_t ino_;
  const uint64_t mount_id_;  // the root's; a directory on any other mount is not entered
  const int threads_;
  const std::shared_ptr<ReadAhead> ahead_;
  std::vector<std::thread> workers_;
};

}  // namespace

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
  return std::make_unique<HostDrive>(fd, root, st.st_dev, st.st_ino, mount_id,
                                     threads < 0 ? DefaultReadAheadThreads() : threads);
}

}  // namespace dorvex
