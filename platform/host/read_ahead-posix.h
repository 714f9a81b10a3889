#pragma once
// Reading directories ahead of a walk, on worker threads: the pool, its
// window and its queue. It runs the reading that a drive hands it and knows
// nothing of what a listing holds but the number of its entries.
//
// When a listing is known, the directories below it that the walk will enter
// are queued in the order in which it will enter them (depth first, in
// listing order), and the earliest queued is read first. A bounded window of
// listings read ahead and not yet taken keeps memory and descriptors flat
// however large the tree. The walk's thread alone takes listings.
//
// A listing may wait long in the window, and its directory change or move
// meanwhile: the reader checks it again when the walk takes it. So that the
// walk's thread need not, one worker of more than two keeps checking again
// those the walk comes to next, and a worker checks one the walk waits for
// as soon as it has read it; a listing found unchanged less than
// kCheckStands before the walk takes it is taken as checked.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/drive.h"

namespace dorvex {

class ReadAhead;
struct ReadAheadJob;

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

/// A listing that can be read ahead: a drive's listings derive from it, and
/// the pool keeps beside the entries where the listing stands in a walk.
class ReadAheadListing : public Listing {
 public:
  /// Gives up what was read ahead below it that the walk has not taken: a
  /// directory the walk has left, it will not need.
  ~ReadAheadListing() override;
  /// Puts this listing, child `index` of `parent`, in its place in the walk
  /// that `parent` belongs to.
  void PlaceInWalk(const ReadAheadListing& parent, size_t index);

 private:
  friend class ReadAheadPool;
  // The walk this listing belongs to (0 for none), and where in it.
  uint64_t walk = 0;
  WalkKey key;
  // The jobs of the subdirectories that the walk will enter, in listing
  // order, and how far the walk has come among them.
  std::shared_ptr<ReadAhead> ahead;
  std::vector<std::shared_ptr<ReadAheadJob>> children;
  // Moved on by the walk at every subdirectory, in a cache line of its
  // own: the workers reading those subdirectories read the listing beside
  // it, and each move would take the line from them (measured on 15 CPUs:
  // the walk's thread spent a tenth of its time in Take).
  alignas(64) size_t next_child = 0;
  alignas(64) ReadAheadListing* next_buried = nullptr;  // in the graveyard
};

/// What a drive hands the pool: how to read a directory on a worker's
/// thread, and which directories below a listing the walk will enter.
class ReadAheadReader {
 public:
  /// Reads child `index` of `parent`, on any thread: its listing, made by
  /// ReadAheadPool::NewListing, or null when it cannot be read. Sets
  /// *starved when it could not be opened for want of a descriptor, so that
  /// it is tried again.
  virtual std::shared_ptr<ReadAheadListing> ReadAheadChild(const ReadAheadListing& parent, size_t index,
                                                           bool* starved) = 0;
  /// Whether the walk will enter child `index` of `listing`.
  virtual bool WillEnter(const ReadAheadListing& listing, size_t index) const = 0;
  /// Whether child `index` of `listing` looks large enough to be read as
  /// soon as it is known, rather than in its turn: one worker reads it
  /// while the others read what comes before it.
  virtual bool LooksLarge(const ReadAheadListing& /*listing*/, size_t /*index*/) const { return false; }
  /// Whether the directory that `listing`, made by ReadAheadChild, was read
  /// from is still where the walk found it, as it was then; on any thread,
  /// and false when that cannot be told there.
  virtual bool StillAsRead(const ReadAheadListing& listing) const = 0;
  /// The same for each of `listings`, in (*as_read)[i], which a reader may
  /// tell at less cost for them all than for each alone.
  virtual void StillAsRead(const std::vector<const ReadAheadListing*>& listings, std::vector<char>* as_read) const {
    as_read->resize(listings.size());
    for (size_t i = 0; i < listings.size(); ++i) (*as_read)[i] = StillAsRead(*listings[i]);
  }

 protected:
  virtual ~ReadAheadReader() = default;
};

/// Tells from the reads of one thread, one at a time, whether the caches
/// are cold: most of its last few reads were slow and read from the disk.
/// A warm walk meets the odd block the kernel let go of, which must not
/// pass for a cold cache.
class DiskWatch {
 public:
  /// A read that took `took_ns`; true once the caches look cold.
  bool Note(int64_t took_ns);
  /// A read slower than this may have waited on the disk; a warm one of a
  /// thousand entries takes longer.
  static constexpr int64_t kSlowNs = 250'000;

 private:
  long blocks_ = -1;  // read from the disk by this thread, as last looked at
  uint32_t reads_ = 0, slow_ = 0;
};

/// The threads that read ahead of the walk of one drive.
class ReadAheadPool {
 public:
  /// How long a worker's finding that a directory is as it was read stands:
  /// a change made in that time before the walk comes to the directory is
  /// one made just after, which the walk alone would not see either.
  static constexpr std::chrono::microseconds kCheckStands{1000};

  /// When the workers start: with the first walk, or once the walk finds
  /// that it waits on the disk (Rouse).
  enum class Start { kWithTheWalk, kWhenRoused };
  /// A pool of `threads` workers (with 0 nothing is read ahead), started as
  /// `start` says, and `cold_threads` more once the workers find that most
  /// of their reads wait on the disk; they read through `reader`.
  ReadAheadPool(ReadAheadReader& reader, int threads, Start start = Start::kWithTheWalk, int cold_threads = 0);
  ~ReadAheadPool();
  ReadAheadPool(const ReadAheadPool&) = delete;
  ReadAheadPool& operator=(const ReadAheadPool&) = delete;

  /// Ends the workers and gives up what they read; the reader is not called
  /// again. Called before the reader goes. At an end by a signal, a worker
  /// that does not end within a grace (held in the kernel) is left running,
  /// and Stop returns false: the reader must then outlive it, to the end of
  /// the process.
  bool Stop();

  /// A new walk from `root`: what was read ahead for another is given up.
  void StartWalk(const std::shared_ptr<ReadAheadListing>& root);
  /// Queues the directories below `listing`, which the walk read itself.
  void ReadBelow(const std::shared_ptr<ReadAheadListing>& listing);
  /// Whether the workers wait to be roused.
  bool dormant() const { return dormant_; }
  /// Starts the workers of a pool made to start when roused: below the
  /// directories the walk reads from now on, they read ahead. On the walk's
  /// thread.
  void Rouse();
  /// The listing of child `index` of `parent` if it was read ahead, waiting
  /// for it while a worker reads it; null when it was not, and the walk
  /// reads it. Sets *checked_at to when a worker found it as it was read, on
  /// the clock of Now(), if that was less than kCheckStands ago, and to 0
  /// otherwise. Called on the walk's thread, which comes to the children of a
  /// listing in listing order.
  std::shared_ptr<ReadAheadListing> Take(ReadAheadListing& parent, size_t index, int64_t* checked_at = nullptr);
  /// The clock of the findings: a steady clock, in nanoseconds.
  static int64_t Now();

  /// The walk lacks a descriptor: until it has one, the workers take none,
  /// or they could keep it waiting for every one that comes free.
  void WalkStarved(bool starved);
  /// Gives up every job: a directory the walk must open wants a descriptor
  /// that listings read ahead may hold.
  void Shed();
  /// Lets go of the listings the walk is done with, which hold descriptors.
  static void ClearGraveyard();

  /// For tests: the pool's account of its window, the entries it holds,
  /// and its workers, as "window 0 of 256 holding 0 entries, ...".
  std::string Account() const;

  /// A new listing of type T, let go of through the graveyard: on a
  /// worker's thread when there are workers.
  template <typename T>
  static std::shared_ptr<T> NewListing() {
    return std::shared_ptr<T>(new T, [](T* listing) { Bury(listing); });
  }

 private:
  friend class ReadAhead;
  class Graveyard;
  struct ByKey {
    bool operator()(const std::shared_ptr<ReadAheadJob>& a, const std::shared_ptr<ReadAheadJob>& b) const;
  };
  // Jobs in walk order.
  using Jobs = std::set<std::shared_ptr<ReadAheadJob>, ByKey>;

  static Jobs::iterator Put(Jobs& jobs, Jobs::node_type node, std::optional<Jobs::iterator> hint = std::nullopt);
  static void Bury(ReadAheadListing* listing);
  static Graveyard& TheGraveyard();
  void StartWorkers(int count);
  void Work(bool checker);
  // What a worker found in the directory it read last: the jobs of its
  // subdirectories, and its own for the checking worker.
  struct Found {
    Jobs jobs, read;
  };
  std::shared_ptr<ReadAheadJob> Claim(Jobs& found);
  void PutQueued(Jobs& jobs);
  bool PutRead(Jobs& read, bool waits);
  bool CheckNext();
  void ReadFor(const std::shared_ptr<ReadAheadJob>& job, Found* found, DiskWatch* watch);
  void Enqueue(Jobs jobs);
  Jobs ChildJobs(const std::shared_ptr<ReadAheadListing>& listing) const;

  ReadAheadReader& reader_;
  const int threads_;
  bool dormant_;
  const bool watch_cold_;  // whether the workers tell the walk when the caches are cold
  int cold_threads_;       // to start then, on the walk's thread; 0 once started
  const std::shared_ptr<ReadAhead> ahead_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<std::atomic<bool>>> ended_;  // each worker's, set as it ends
};

/// For tests: how the read-ahead of every pool gets on, so that a test can
/// tell a walk that waits for a wake-up that never comes from a slow one.
struct ReadAheadProgress {
  /// How many jobs have been done with since WatchReadAhead: read and handed
  /// over, taken by the walk, or given up.
  uint64_t done = 0;
  /// The job the walk waits for, with the pool's account of it; empty while
  /// the walk waits for none.
  std::string awaited;
};
/// For tests: from now on the pools count their progress. The program never
/// calls it, so that its workers share no counter.
void WatchReadAhead();
/// For tests: the progress now.
ReadAheadProgress ReadAheadProgressNow();

/// How many threads read ahead by default: one per CPU this process may run
/// on, one fewer from six CPUs on, at most 64; none on a single CPU.
int DefaultReadAheadThreads();
/// How many threads read ahead on a single CPU once the walk waits on the
/// disk: they wait on it too, not on the CPU, and keep reads in flight.
constexpr int kColdReadAheadThreads = 8;


}  // namespace dorvex
