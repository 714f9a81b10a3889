// The pool that reads directories ahead of a walk: its workers, how they
// claim, read, check again and hand over directories, and how the walk takes
// them. The window they share is in read_ahead_window-posix.h, the sleeps and
// the spin lock in read_ahead_sleep-posix.h, the graveyard of listings in
// read_ahead_graveyard-posix.h, the tests' watch in read_ahead_watch-posix.h.
// See read_ahead-posix.h.

#include "platform/host/read_ahead-posix.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/host/read_ahead_graveyard-posix.h"
#include "platform/host/read_ahead_sleep-posix.h"
#include "platform/host/read_ahead_watch-posix.h"
#include "platform/host/read_ahead_window-posix.h"
#include "platform/run/stop.h"

namespace dorvex {

namespace {

// How many directories may be read ahead of the walk at most, each holding a
// descriptor: a quarter of the descriptor limit, and never more than 256.
size_t ReadAheadWindow() {
  rlimit limit{};
  rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  return static_cast<size_t>(std::clamp<rlim_t>(soft / 4, 4, 256));
}
// How long a wait for a worker sleeps before it looks for an ending signal
// again, and how long an end by a signal waits for the workers to go.
constexpr std::chrono::nanoseconds kAwaitSlice{100'000'000};
constexpr std::chrono::milliseconds kWorkerGrace{500};
// The checking worker looks again at the listings the walk comes to next, as
// many as the walk takes in the time a finding stands (about 12 µs each on a
// fast machine), at intervals short enough that each is found again before
// its last finding lapses.
constexpr size_t kCheckedAhead = 128;
// Checked in batches of so many, which the drive may tell at less cost
// together (siblings looked up in their parent, found once).
constexpr size_t kCheckedTogether = 32;
constexpr std::chrono::microseconds kCheckEvery{ReadAheadPool::kCheckStands / 4};

// Grows the descriptor table to hold `more` descriptors above those open
// now. Growing it once threads share it makes the kernel wait for an RCU
// grace period, with every thread that opens a file stalled behind it:
// 10 to 30 ms each time on a virtual machine (measured), most of the time
// the walk waited in a run. Grown before the workers start, it need not
// grow while they read.
void GrowDescriptorTable(size_t more) {
  const int probe = open("/", O_PATH | O_CLOEXEC);
  if (probe < 0) return;
  rlimit limit{};
  rlim_t highest = static_cast<rlim_t>(probe) + more;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    highest = std::min<rlim_t>(highest, limit.rlim_cur - 1);
  const int far = fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(std::min<rlim_t>(highest, INT_MAX)));
  if (far >= 0) close(far);
  close(probe);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {
using Job = ReadAheadJob;
}  // namespace

bool ReadAheadPool::ByKey::operator()(const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) const {
  return a->key < b->key || (!(b->key < a->key) && a->walk < b->walk);
}

// Puts the job of `node` in `jobs`, in the place of one there in the same
// place in the walk: a directory read again gives new jobs to its
// subdirectories, and those of the listing it replaces are given up. With
// a `hint`, the place just after the job put before it: the jobs of one
// listing's subdirectories stand side by side in the walk's order, so each
// after the first goes in without a search under the lock. Returns the hint
// for the next.
ReadAheadPool::Jobs::iterator ReadAheadPool::Put(Jobs& jobs, Jobs::node_type node,
                                                  std::optional<Jobs::iterator> hint) {
  Jobs::iterator at;
  if (hint) {
    at = jobs.insert(*hint, std::move(node));
  } else {
    auto put = jobs.insert(std::move(node));
    at = put.position;
    node = std::move(put.node);
  }
  // Still held when the place was taken.
  if (!node.empty()) at = jobs.insert(jobs.erase(at), std::move(node));
  return std::next(at);
}

namespace {

// Gives up `job` unless the walk has taken it; a listing read for it leaves
// the window.
void Drop(Job& job, ReadAhead& ahead) {
  const int was = job.state.exchange(Job::kGone);
  if (was != Job::kGone) Done();
  if (was != Job::kReady) return;
  std::shared_ptr<ReadAheadListing> listing = std::move(job.listing);
  if (listing) ahead.Release(listing->entries.size());
}

}  // namespace

void ReadAhead::Shed() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    Locked lock(*this);
    jobs.swap(claimed);
    for (Jobs* set : {&queue, &large})
      for (auto at = set->begin(); at != set->end();) jobs.push_back(std::move(set->extract(at++).value()));
  }
  {
    LockedRead lock(*this);
    for (auto at = read.begin(); at != read.end();) jobs.push_back(std::move(read.extract(at++).value()));
  }
  for (const std::shared_ptr<Job>& job : jobs) Drop(*job, *this);
}

ReadAheadListing::~ReadAheadListing() {
  for (size_t i = next_child; i < children.size(); ++i) Drop(*children[i], *ahead);
}

void ReadAheadListing::PlaceInWalk(const ReadAheadListing& parent, size_t index) {
  key = parent.key;
  // Deeper than any walk goes, it belongs to none, and its key stays short
  // of full so that a child's always fits.
  if (parent.key.size() + 2 >= WalkKey::kMaxDepth) return;
  walk = parent.walk;
  key.push_back(static_cast<uint32_t>(index));
}

// One thread per CPU this process may run on, at most 64; none on a single
// CPU, where a worker could only take turns with the walk and would add its
// hand-overs to the same reading (measured: 0.74 s against 0.67 s). From
// six CPUs on, one fewer: there the walk's thread is what the run waits
// for, and it keeps a CPU of its own (measured, warm, 200,000 files in
// 20,000 directories and 150,000 in 50,000: on 6 CPUs 5 workers against 6,
// 0.151 s against 0.158 and 0.250 against 0.279; on 8, 7 against 8, 0.116
// against 0.126 and 0.194 against 0.214; on 15, 14 against 15, 0.076
// against 0.080 and 0.156 against 0.171; on 4 and 5 CPUs neither way wins
// on both trees).
int DefaultReadAheadThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  int count = std::clamp(CPU_COUNT(&cpus), 1, 64);
  if (count == 1) return 0;
  return count >= 6 ? count - 1 : count;
}

namespace {

// Moves `job`, which this worker reads, on to `state`, waking the walk if
// it waits; false when the job was given up meanwhile.
bool HandOver(Job& job, int state) {
  int reading = Job::kReading;
  if (job.state.compare_exchange_strong(reading, state)) {
    if (state == Job::kReady) Done();
    return true;
  }
  if (reading != Job::kAwaited || !job.state.compare_exchange_strong(reading, state)) return false;
  if (state == Job::kReady) Done();
  WakeSleepers(job.state, 1);
  return true;
}

}  // namespace

ReadAheadPool::ReadAheadPool(ReadAheadReader& reader, int threads, Start start, int cold_threads)
    : reader_(reader),
      threads_(threads),
      dormant_(start == Start::kWhenRoused),
      watch_cold_(threads > 0 && cold_threads > 0),
      cold_threads_(watch_cold_ ? std::clamp(cold_threads, 0, 64 - threads) : 0),
      ahead_(std::make_shared<ReadAhead>(ReadAheadWindow())) {}

bool DiskWatch::Note(int64_t took_ns) {
  // Among each 64 reads, 8 slow ones that read from the disk: on a warm
  // cache a run meets about ten in 20,000 directories (measured).
  constexpr uint32_t kReadsLookedAt = 64, kSlowToTell = 8;
  if (++reads_ % kReadsLookedAt == 0) slow_ = 0;
  if (took_ns <= kSlowNs) return false;
  rusage usage{};
  const long blocks = getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_inblock : 0;
  const bool from_disk = blocks_ >= 0 && blocks > blocks_;
  blocks_ = blocks;
  return from_disk && ++slow_ >= kSlowToTell;
}

ReadAheadPool::~ReadAheadPool() { Stop(); }

bool ReadAheadPool::Stop() {
  ahead_->Stop();
  // At an end by a signal, a worker held in the kernel (by a file system
  // whose server stopped answering) must not hold the rest of the end: after
  // a grace it is left to go with the process.
  if (EndingSignalNoted()) {
    const auto until = std::chrono::steady_clock::now() + kWorkerGrace;
    auto all_gone = [this] {
      return std::all_of(ended_.begin(), ended_.end(), [](const auto& ended) { return ended->load(); });
    };
    while (!all_gone() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool all_ended = true;
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (ended_[i]->load() || !EndingSignalNoted()) {
      workers_[i].join();
    } else {
      workers_[i].detach();
      all_ended = false;
    }
  }
  ended_.clear();
  // Listings read ahead and never taken hold the read-ahead themselves.
  ahead_->Shed();
  if (!workers_.empty()) TheGraveyard().RemoveClearer();
  workers_.clear();
  return all_ended;
}

void ReadAheadPool::StartWalk(const std::shared_ptr<ReadAheadListing>& root) {
  if (threads_ <= 0) return;
  ahead_->Shed();
  root->walk = ahead_->NewWalk();
  if (dormant_) return;
  if (workers_.empty()) StartWorkers(threads_);
  Enqueue(ChildJobs(root));
}

void ReadAheadPool::ReadBelow(const std::shared_ptr<ReadAheadListing>& listing) {
  if (!dormant_) Enqueue(ChildJobs(listing));
}

void ReadAheadPool::Rouse() {
  if (!dormant_ || threads_ <= 0) return;
  dormant_ = false;
  if (workers_.empty()) StartWorkers(threads_);
}

void ReadAheadPool::WalkStarved(bool starved) { ahead_->WalkStarved(starved); }

void ReadAheadPool::Shed() { ahead_->Shed(); }

std::string ReadAheadPool::Account() const { return ahead_->Account(); }

// Starts `count` more workers, which take no signal: those are the main
// thread's to note.
void ReadAheadPool::StartWorkers(int count) {
  const int first = static_cast<int>(workers_.size());
  // Left alone, the C library gives each worker a heap of its own, up to
  // eight per CPU, each keeping the most it ever held; fewer heaps than
  // threads make each allocation and free wait on another thread's heap
  // (measured on 15 CPUs with 4: 28,000 futex calls a run, most of them
  // the heaps' locks). One heap per thread, up to 16, keeps memory flat
  // however large the tree.
  mallopt(M_ARENA_MAX, std::clamp(first + count + 1, 4, 16));
  // The window's listings, one being read by each worker, the walk's own;
  // and by those that a cold cache may add, so that the table need not grow
  // then.
  GrowDescriptorTable(ahead_->window_limit() + static_cast<size_t>(first + count + cold_threads_) + 64);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // With two workers or one, the walk checks what it takes itself: each
  // directory once, where the checking worker checks those in the window
  // again as long as they wait there, which takes turns with the walk on
  // so few CPUs (measured on 2 CPUs: 0.337 s against 0.362 s; on 4 the same).
  const bool checking = threads_ > 2;
  try {
    for (int i = first; i < first + count; ++i) {
      auto ended = std::make_shared<std::atomic<bool>>(false);
      ended_.push_back(ended);
      workers_.emplace_back([this, i, checking, ended] {
        Work(checking && i == 0);
        ended->store(true);
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads, or none: the walk reads what it needs itself.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (first == 0 && !workers_.empty()) TheGraveyard().AddClearer(ahead_->window_limit());
}

// Jobs for the subdirectories of `listing` that the walk will enter, which
// the listing keeps as well; none for a listing of no walk.
ReadAheadPool::Jobs ReadAheadPool::ChildJobs(const std::shared_ptr<ReadAheadListing>& listing) const {
  Jobs jobs;
  if (listing->walk == 0) return jobs;
  for (size_t i = 0; i < listing->entries.size(); ++i) {
    if (!reader_.WillEnter(*listing, i)) continue;
    auto job = std::make_shared<Job>();
    job->key = listing->key;
    job->key.push_back(static_cast<uint32_t>(i));
    job->walk = listing->walk;
    job->index = static_cast<uint32_t>(i);
    job->large = reader_.LooksLarge(*listing, i);
    job->parent = listing;
    listing->children.push_back(job);
    jobs.insert(jobs.end(), std::move(job));
  }
  if (!jobs.empty()) listing->ahead = ahead_;
  return jobs;
}

// Queues `jobs` for the workers; the nodes were made before the lock was
// taken, so that adding them under it allocates nothing.
void ReadAheadPool::Enqueue(Jobs jobs) {
  if (jobs.empty()) return;
  {
    ReadAhead::Locked lock(*ahead_);
    PutQueued(jobs);
  }
  // Workers that wait for room are woken as it comes.
  if (ahead_->HasRoom()) ahead_->Wake();
}

// Puts `jobs` in the queues, under their lock.
void ReadAheadPool::PutQueued(Jobs& jobs) {
  std::optional<Jobs::iterator> next_queued, next_large;
  while (!jobs.empty()) {
    Jobs::node_type node = jobs.extract(jobs.begin());
    const bool large = node.value()->large;
    std::optional<Jobs::iterator>& hint = large ? next_large : next_queued;
    hint = Put(large ? ahead_->large : ahead_->queue, std::move(node), hint);
  }
}

// Puts the jobs a worker has read with the read jobs, for the checking
// worker; true when it did. Unless it `waits`, a worker that finds the
// checking worker going through them keeps them for its next turn.
bool ReadAheadPool::PutRead(Jobs& read, bool waits) {
  if (read.empty()) return true;
  ReadAhead::LockedRead lock(*ahead_, waits);
  if (!lock.owns_lock()) return false;
  std::optional<Jobs::iterator> next;
  while (!read.empty()) next = Put(ahead_->read, read.extract(read.begin()), next);
  return true;
}

int64_t ReadAheadPool::Now() { return NowNs(); }

std::shared_ptr<ReadAheadListing> ReadAheadPool::Take(ReadAheadListing& parent, size_t index, int64_t* checked_at) {
  if (checked_at) *checked_at = 0;
  // Reads that wait on the disk wait there side by side, however few the
  // CPUs: more workers keep more of them in flight (measured on 15 CPUs,
  // cold: 0.31 s with 15 workers, 0.28 s with 30, 0.32 s with 64; warm,
  // 30 take 0.12 s against 0.09 s, so they start only once it is cold).
  if (cold_threads_ > 0 && ahead_->cold()) {
    StartWorkers(cold_threads_);
    cold_threads_ = 0;
  }
  // The walk comes to the subdirectories in listing order: those before
  // this one it has passed by.
  std::vector<std::shared_ptr<Job>>& children = parent.children;
  while (parent.next_child < children.size() && children[parent.next_child]->index < index)
    Drop(*children[parent.next_child++], *ahead_);
  if (parent.next_child == children.size() || children[parent.next_child]->index != index) return nullptr;
  const std::shared_ptr<Job>& held = children[parent.next_child++];
  Job& job = *held;
  for (;;) {
    int state = job.state.load(std::memory_order_acquire);
    if (state == Job::kGone) return nullptr;
    if (state == Job::kReading || state == Job::kAwaited) {
      // Reading it again would cost the walk more than waiting for the
      // worker to finish. The walk sleeps rather than watch: watching would
      // take a CPU from the workers when they are as many as the CPUs.
      if (state == Job::kAwaited || job.state.compare_exchange_strong(state, Job::kAwaited)) {
        Awaiting awaiting(held, ahead_);
        // Woken by a signal, or looking again now and then for one that
        // came just before the sleep.
        timespec slice{0, kAwaitSlice.count()};
        SleepWhile(job.state, static_cast<int>(Job::kAwaited), &slice);
      }
      // The worker may be held in the kernel for good (a file system whose
      // server stopped answering): an ending signal ends the run here.
      EndRunIfStopped();
      continue;
    }
    if (!job.state.compare_exchange_strong(state, Job::kGone)) continue;
    Done();
    if (state == Job::kQueued && ahead_->HasRoom()) ahead_->Wake();  // the workers may be asleep, with work to do
    if (state != Job::kReady) return nullptr;
    break;
  }
  std::shared_ptr<ReadAheadListing> listing = std::move(job.listing);
  if (!listing) return nullptr;
  ahead_->Release(listing->entries.size());
  if (checked_at) {
    const int64_t at = job.checked_at.load(std::memory_order_relaxed);
    if (at != 0 && NowNs() - at < std::chrono::nanoseconds(kCheckStands).count()) *checked_at = at;
  }
  return listing;
}

// A worker: reads the earliest queued directory in walk order while the
// window has room, and otherwise sleeps. The checking worker first checks
// again what the walk comes to next, and sleeps no longer than a finding
// stands.
void ReadAheadPool::Work(bool checker) {
  const timespec every{0, std::chrono::nanoseconds(kCheckEvery).count()};
  // The subdirectories of what the worker read last are queued as it claims
  // its next job, under the same hold of the lock: the lock of the queues
  // is the most fought over part of the pool.
  Found found;
  Jobs read;  // read by this worker, not yet with the read jobs
  DiskWatch watch;
  for (;;) {
    TheGraveyard().Clear();
    uint32_t seen = ahead_->Wakes();
    if (ahead_->stopping()) return;
    read.merge(found.read);
    found.read.clear();
    // Checking first: what the walk comes to next cannot wait.
    if (checker) {
      PutRead(read, true);
      Enqueue(std::exchange(found.jobs, {}));
      if (CheckNext()) continue;
    } else {
      PutRead(read, false);
    }
    if (std::shared_ptr<Job> job = Claim(found.jobs)) {
      ReadFor(job, &found, &watch);
      continue;
    }
    // What it read must not wait for the worker to wake.
    PutRead(read, true);
    ahead_->Sleep(seen, checker ? &every : nullptr);
  }
}

// Checks again the listings read ahead that the walk comes to next, whose
// last finding is half gone; true when it checked any. Those the walk has
// taken or gone past leave the set on the way.
bool ReadAheadPool::CheckNext() {
  // Looked at again when the first finding is half gone, so that the lock
  // the workers share is taken no more often than it must be.
  static thread_local int64_t next_look = 0;
  static thread_local std::vector<std::shared_ptr<Job>> due;
  const int64_t now = NowNs();
  if (now < next_look) return false;
  constexpr int64_t kHalf = std::chrono::nanoseconds(kCheckStands).count() / 2;
  next_look = now + std::chrono::nanoseconds(kCheckEvery).count();
  due.clear();
  {
    ReadAhead::LockedRead lock(*ahead_);
    Jobs& read = ahead_->read;
    size_t ahead = 0;
    for (auto at = read.begin(); at != read.end() && ahead < kCheckedAhead;) {
      const Job& job = **at;
      if (job.state.load() == Job::kGone || job.walk != ahead_->walk()) {
        at = read.erase(at);
        continue;
      }
      ++ahead;
      const int64_t half_gone = job.checked_at.load(std::memory_order_relaxed) + kHalf;
      if (half_gone <= now)
        due.push_back(*at);
      else
        next_look = std::min(next_look, half_gone);
      ++at;
    }
  }
  // Asked of the reader a few at a time, each finding dated from before its
  // batch, so that none is taken for newer than it is.
  static thread_local std::vector<std::shared_ptr<ReadAheadListing>> held;
  static thread_local std::vector<const ReadAheadListing*> listings;
  static thread_local std::vector<Job*> of;
  static thread_local std::vector<char> as_read;
  for (size_t from = 0; from < due.size(); from += kCheckedTogether) {
    held.clear();
    listings.clear();
    of.clear();
    for (size_t i = from; i < std::min(due.size(), from + kCheckedTogether); ++i) {
      if (due[i]->state.load() == Job::kGone) continue;
      std::shared_ptr<ReadAheadListing> listing = due[i]->read.lock();
      if (!listing) continue;
      listings.push_back(listing.get());
      of.push_back(due[i].get());
      held.push_back(std::move(listing));
    }
    const int64_t at = NowNs();
    reader_.StillAsRead(listings, &as_read);
    for (size_t k = 0; k < of.size(); ++k) of[k]->checked_at.store(as_read[k] ? at : 0, std::memory_order_relaxed);
  }
  held.clear();
  const bool checked = !due.empty();
  due.clear();  // holds no job past its time
  return checked;
}

// Queues what the worker found, which leaves `found` empty, then claims the
// earliest queued job, now being read; null when there is none or no room.
// Jobs given up or of another walk leave the queue on the way.
std::shared_ptr<Job> ReadAheadPool::Claim(Jobs& found) {
  std::shared_ptr<Job> job;
  bool more = false;
  {
    ReadAhead::Locked lock(*ahead_);
    PutQueued(found);
    for (;;) {
      Jobs& queue = ahead_->large.empty() ? ahead_->queue : ahead_->large;
      if (job || queue.empty() || !ahead_->HasRoom()) break;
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
    more = !(ahead_->queue.empty() && ahead_->large.empty()) && ahead_->HasRoom();
  }
  // A worker that starts wakes the next in turn, so that waking the pool
  // costs the walk's thread one wake-up, not one per worker.
  if (job && more) ahead_->Wake();
  return job;
}

// Reads the directory of `job`, which this worker has claimed, and hands
// its listing to the walk; what it found is left in *found, to be queued.
void ReadAheadPool::ReadFor(const std::shared_ptr<Job>& job, Found* found, DiskWatch* watch) {
  std::shared_ptr<ReadAheadListing> listing;
  bool starved = false;
  if (std::shared_ptr<ReadAheadListing> parent = job->parent.lock()) {
    const int64_t began = watch_cold_ ? NowNs() : 0;
    listing = reader_.ReadAheadChild(*parent, job->index, &starved);
    if (began != 0 && watch->Note(NowNs() - began)) ahead_->NoteCold();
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
  if (listing && job->state.load() != Job::kGone) {
    // The walk waits for it: found as read now, it need not ask itself.
    // Others are checked as the walk comes near.
    if (job->state.load() == Job::kAwaited) {
      const int64_t at = NowNs();
      if (reader_.StillAsRead(*listing)) job->checked_at.store(at, std::memory_order_relaxed);
    }
    job->read = listing;
    found->jobs = ChildJobs(listing);
    found->read.insert(job);
  }
  size_t entries = listing ? listing->entries.size() : 0;
  if (listing)
    ahead_->Read(entries);
  else
    ahead_->Release(0);  // nothing to hold a place for: the walk reads it again for its error
  job->listing = std::move(listing);
  if (HandOver(*job, Job::kReady)) return;
  // Given up while it was being read.
  std::shared_ptr<ReadAheadListing> gone = std::move(job->listing);
  if (gone) ahead_->Release(entries);
}

}  // namespace dorvex
