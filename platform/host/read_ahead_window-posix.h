#pragma once
// The window of the read-ahead pool: the jobs, one per directory to be read
// ahead, and what the walk's thread and the workers share, the queues and the
// bound on listings read and not yet taken. See read_ahead-posix.h.

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/read_ahead-posix.h"
#include "platform/host/read_ahead_sleep-posix.h"

namespace dorvex {

// Entries held in listings read ahead but not yet used, a bound on memory
// when directories are large.
inline constexpr size_t kReadAheadEntries = 32768;

// A directory to be read ahead of the walk, from the moment its parent's
// listing is known until the walk takes its listing or goes past it. Its
// state moves on by compare-and-swap, so that the walk's thread takes what
// a worker has read without waiting for the lock the workers share.
struct ReadAheadJob {
  enum State : int {
    kQueued,   // waiting for a worker
    kReading,  // a worker reads it
    kAwaited,  // a worker reads it, and the walk waits for it
    kReady,    // read: `listing` holds the listing, or null when it could not be read
    kGone,     // taken by the walk, or given up; whoever made it so owns `listing`
  };
  WalkKey key;
  uint64_t walk = 0;
  uint32_t index = 0;                      // its entry in the parent's listing
  bool large = false;                      // read before the others queued
  std::weak_ptr<ReadAheadListing> parent;  // the walk holds the parent while it may still come here
  std::atomic<int> state{kQueued};
  std::shared_ptr<ReadAheadListing> listing;
  // What was read, for the checking worker, which must not take `listing`
  // from under the walk; and when it was last found as read (0: never).
  std::weak_ptr<ReadAheadListing> read;
  std::atomic<int64_t> checked_at{0};
};

// What the walk's thread and the workers share: the queue of jobs in walk
// order, and the window of listings being read or read and not yet taken,
// which bounds memory and descriptors. Listings hold it too, since one the
// walk lets go of gives up its jobs, possibly after the drive is gone.
class ReadAhead {
 public:
  using Jobs = ReadAheadPool::Jobs;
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
    if (sleepers_.load() > 0) WakeSleepers(wakes_, 1);
  }
  uint32_t Wakes() const { return wakes_.load(); }
  void Sleep(uint32_t seen, const timespec* timeout = nullptr) {
    sleepers_.fetch_add(1);
    SleepWhile(wakes_, seen, timeout);
    sleepers_.fetch_sub(1);
  }
  bool stopping() const { return stopping_.load(); }
  // A worker found its reads waiting on the disk.
  void NoteCold() { cold_.store(true, std::memory_order_relaxed); }
  bool cold() const { return cold_.load(std::memory_order_relaxed); }
  void Stop() {
    stopping_.store(true);
    wakes_.fetch_add(1);
    WakeSleepers(wakes_, INT_MAX);
  }

  // Gives up every job: a directory the walk must open wants a descriptor
  // that listings read ahead may hold, or a new walk begins.
  void Shed();

  // The window, the workers and the wake-ups, for a test's account of a
  // walk that waits; read without the lock, which a stuck worker may hold.
  std::string Account() const {
    return "window " + std::to_string(window_.load()) + " of " + std::to_string(window_limit_) + " holding " +
           std::to_string(entries_.load()) + " entries, " + std::to_string(sleepers_.load()) + " workers asleep, " +
           std::to_string(wakes_.load()) + " wake-ups" + (walk_starved_.load() ? ", the walk starved" : "") +
           (stopping_.load() ? ", stopping" : "");
  }

  // Holds the lock of the queues and the claimed jobs.
  class Locked : public std::unique_lock<SpinMutex> {
   public:
    explicit Locked(ReadAhead& ahead) : std::unique_lock<SpinMutex>(ahead.mutex_) {}
  };
  // Holds the lock of the read jobs, which the checking worker goes through
  // at length, apart from the queues, which every worker wants at once.
  class LockedRead : public std::unique_lock<SpinMutex> {
   public:
    explicit LockedRead(ReadAhead& ahead, bool waits = true)
        : std::unique_lock<SpinMutex>(ahead.read_mutex_, std::defer_lock) {
      if (waits)
        lock();
      else
        static_cast<void>(try_lock());
    }
  };
  Jobs queue;                                 // not yet read, and some given up since; in walk order
  Jobs large;                                 // the same for directories that look large, read first
  std::vector<std::shared_ptr<ReadAheadJob>> claimed;  // those taken from the queue, for Shed
  Jobs read;  // read, for the checking worker, under LockedRead; those taken or given up since leave as it comes to them

 private:
  // Each thread reads the first group at every turn, and writes the others
  // (and the queues above, under the lock) at every directory: each group
  // has cache lines of its own, so that the writes to one do not take the
  // lines of another from every CPU.
  alignas(64) const size_t window_limit_;
  std::atomic<uint64_t> walk_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> walk_starved_{false};
  std::atomic<bool> cold_{false};
  alignas(64) SpinMutex mutex_;
  alignas(64) SpinMutex read_mutex_;
  alignas(64) std::atomic<size_t> window_{0};  // jobs being read, or read with a listing not yet taken
  std::atomic<size_t> entries_{0};             // entries in those listings
  alignas(64) std::atomic<uint32_t> wakes_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace dorvex
