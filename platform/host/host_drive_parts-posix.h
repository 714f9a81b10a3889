#pragma once
// The POSIX host drive's parts, shared by its files: the drive itself
// (host_drive-posix.cpp), the reading of a listing
// (host_drive_listing-posix.cpp), the checks of where a directory lies
// (host_drive_place-posix.cpp) and the erase (host_drive_erase-posix.cpp).
// What the rest of the program sees of it is host_drive.h.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/drive.h"
#include "platform/host/read_ahead-posix.h"
#include "platform/host/seen_names.h"
#include "platform/run/stop.h"

namespace dorvex {

// Set once openat2 is known to be missing, or refused by a seccomp filter.
extern std::atomic<bool> g_no_openat2;

// The status of what `fd` is open on, in the fields a listing keeps, and
// the mount it lies on (0 when the kernel cannot tell); false on failure.
bool StatusOf(int fd, struct stat* st, uint64_t* mount_id);

// The DOS error for a directory that could not be opened or read, by errno:
// one gone or no longer a directory is not there for DOS, while one that may
// not be read, or whose reading failed, is a failure the run reports.
uint16_t DirectoryError(int error);

inline bool LacksDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// How long the walk waits for a descriptor: those that other programs hold
// (ENFILE) may never come back.
constexpr std::chrono::seconds kDescriptorWait{2};

// What the listing saw of a host entry, to find it again and to know it is
// still the same when it is erased.
struct HostEntry {
  std::string host_name;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  uid_t owner = 0;  // who may erase it from a directory with the sticky bit
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};  // moves on every change, even one whose mtime was put back
};

class HostListing : public ReadAheadListing {
 public:
  ~HostListing() override {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  struct stat self {};
  std::vector<HostEntry> host;  // beside entries; empty names for "." and ".."
  // Where the directory was found: its host path below the root (empty for
  // the root), and the inodes of the directories on the way, root first.
  std::string path;
  std::vector<ino_t> way;
  // When it was last found there, on ReadAheadPool::Now()'s clock (0:
  // never); kept by the walk for the directories it enters.
  int64_t placed_at = 0;
  // The length of its DOS directory text ("C:\" for the root).
  size_t text_length = 3;
  // What a simulation found of whether the user may change it: the errno
  // of faccessat, 0 when it may; asked as the directory is read when it
  // holds a file the run may treat, else as the first such is treated.
  int change_errno = 0;
  bool change_asked = false;
};

class HostDrive : public Drive, private ReadAheadReader {
 public:
  HostDrive(int root_fd, std::string root_path, dev_t dev, ino_t ino, uint64_t mount_id, int threads,
            ReadAheadPool::Start start, int cold_threads)
      : root_fd_(root_fd),
        root_path_(std::move(root_path)),
        dev_(dev),
        ino_(ino),
        mount_id_(mount_id),
        pool_(*this, threads, start, cold_threads) {}

  ~HostDrive() override {
    // The workers read through this drive: they end before it does.
    pool_.Stop();
    close(root_fd_);
  }

  std::shared_ptr<Listing> OpenRoot(uint16_t* error) override;
  std::shared_ptr<Listing> OpenChild(Listing& parent_listing, size_t index, uint16_t* error) override;
  uint16_t Erase(Listing& dir_listing, size_t index) override;
  uint16_t ForeseeErase(Listing& dir_listing, size_t index) override;

  int EraseRoot() const override { return root_fd_; }

  // The workers end with the run; one held in the kernel at an end by a
  // signal still reads through this drive, which must outlive it.
  bool Flush() override {
    threads_left_ = !pool_.Stop();
    return true;
  }

  bool ThreadsLeft() const override { return threads_left_; }

  std::string WhyErasesWereRefused() const override { return refused_because_; }

  void CompleteAttributes(Listing& dir_listing, size_t index) override;

  void SetEntryMark(EntryMark mark) override { entry_mark_.store(mark, std::memory_order_relaxed); }
  // Whether the directory open on `fd` is one that this user may change:
  // the errno of the refusal, 0 when none. Safe on any thread.
  static int ChangeRefusal(int fd);

  std::string CurrentPath() override;

 private:
  using Candidate = NameCandidate<HostEntry>;

  // Reading directories, on the walk's thread and on the workers'.
  std::shared_ptr<HostListing> ReadRoot(uint16_t* error);
  std::shared_ptr<HostListing> ReadChild(const HostListing& parent, size_t index, uint16_t* error,
                                         int64_t* opened_at = nullptr);
  std::shared_ptr<HostListing> ReadOpenedChild(int fd, const HostListing& parent, size_t index, uint16_t* error) const;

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
        pool_.WalkStarved(false);
        errno = error;
        return fd;
      }
      const int lack = errno;
      if (std::chrono::steady_clock::now() >= until) {
        pool_.WalkStarved(false);
        errno = lack;
        return -1;
      }
      pool_.WalkStarved(true);
      pool_.Shed();
      ReadAheadPool::ClearGraveyard();
      EndRunIfStopped();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int OpenChildDirectory(const HostListing& parent, size_t index) const;
  static void Place(HostListing& listing, const HostListing& parent, size_t index);
  bool WillEnter(const ReadAheadListing& dir, size_t index) const override;

  // A directory of more than two blocks holds hundreds of entries on most
  // file systems: many times the reading of most.
  bool LooksLarge(const ReadAheadListing& dir, size_t index) const override {
    return static_cast<const HostListing&>(dir).host[index].size > 8192;
  }

  std::shared_ptr<HostListing> TakeReadAhead(HostListing& parent, size_t index, bool* in_place);
  std::shared_ptr<ReadAheadListing> ReadAheadChild(const ReadAheadListing& parent, size_t index,
                                                   bool* starved) override;

  // Reading a listing (host_drive_listing-posix.cpp).
  std::shared_ptr<HostListing> Read(int fd, const HostListing* parent, const HostEntry* listed, uint16_t* error) const;
  static void ReadPendingAttributes(int fd, const HostEntry& h, DirEntry* e, bool* xattrs);

  // Where a directory lies, and whether it is as it was read
  // (host_drive_place-posix.cpp).
  bool StillInPlace(const HostListing& dir);

  // The answer to an erase in `dir`, which no longer lies where the walk
  // found it: 3 when it has left the drive, a cause the run's end says once
  // (erase_refusal.h); moved within it, its files are no longer as listed.
  uint16_t NotInPlace(const HostListing& dir) const { return LiesInDrive(dir) ? kDosAccessDenied : kDosPathNotFound; }

  bool LiesInDrive(const HostListing& dir) const;
  bool InPlaceByParents(const HostListing& dir);
  static int64_t PlacedRecently(const HostListing& dir);

  bool StillAsRead(const ReadAheadListing& listing) const override {
    return LooksAsRead(static_cast<const HostListing&>(listing));
  }

  void StillAsRead(const std::vector<const ReadAheadListing*>& listings, std::vector<char>* as_read) const override;
  bool LooksAsRead(const HostListing& dir) const;
  int LookUpBeneath(const std::string& path, int mode = O_PATH) const;
  bool StillAsRead(const HostListing& parent, size_t index, const HostListing& listing) const;
  bool AsReadIn(int dir_fd, const char* name, const HostListing& listing) const;
  bool IsAsRead(const struct statx& sx, const HostListing& listing) const;

  // Erasing (host_drive_erase-posix.cpp).
  static bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

  uint16_t ReadOnlyMount();
  uint16_t UnlinkError(int error, int dir_fd, const char* name);

  const int root_fd_;
  const std::string root_path_;
  const dev_t dev_;
  const ino_t ino_;
  const uint64_t mount_id_;  // the root's; a directory on any other mount is not entered
  DiskWatch own_reads_;  // the walk's own, while the workers wait to be roused
  std::atomic<EntryMark> entry_mark_{nullptr};  // for the listings read ahead
  // Set once the run foresees erases: listings read from then on ask
  // whether the directory may be changed, on the thread that reads them.
  std::atomic<bool> foreseeing_{false};
  std::string refused_because_;                 // a cause of the drive's for refused erases
  bool threads_left_ = false;                   // a worker held in the kernel outlives the run's end
  ReadAheadPool pool_;
};

}  // namespace dorvex
