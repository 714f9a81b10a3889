// The read-ahead pool alone, over a tree that exists only in memory: what the
// walk takes is the listing of the directory it comes to, the window bounds
// the listings held however far the workers could run ahead, and nothing read
// ahead outlives the walk.

#include "platform/host/read_ahead-posix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/read_ahead_watchdog.h"

namespace dorvex {
namespace {

// Listings alive now, and the most that were alive at once.
std::atomic<int> g_live{0};
std::atomic<int> g_most_live{0};

struct MemoryListing : ReadAheadListing {
  MemoryListing() {
    int live = g_live.fetch_add(1) + 1;
    for (int most = g_most_live.load(); live > most && !g_most_live.compare_exchange_weak(most, live);) {
    }
  }
  ~MemoryListing() override { g_live.fetch_sub(1); }
  MemoryListing(const MemoryListing&) = delete;
  MemoryListing& operator=(const MemoryListing&) = delete;
  std::string path;  // the indexes on the way down, as "/1/4"
  int depth = 0;
};

// A tree `kDepth` levels deep below the root, where every directory has
// kWidth entries, all directories; the walk enters all but every fifth.
class MemoryTree : public ReadAheadReader {
 public:
  static constexpr int kWidth = 14;
  static constexpr int kDepth = 3;

  std::shared_ptr<MemoryListing> Root() const {
    auto root = ReadAheadPool::NewListing<MemoryListing>();
    root->entries.resize(kWidth);
    return root;
  }
  std::shared_ptr<MemoryListing> Child(const MemoryListing& parent, size_t index) const {
    auto listing = ReadAheadPool::NewListing<MemoryListing>();
    listing->path = parent.path + "/" + std::to_string(index);
    listing->depth = parent.depth + 1;
    listing->entries.resize(listing->depth < kDepth ? kWidth : 0);
    listing->PlaceInWalk(parent, index);
    return listing;
  }
  std::shared_ptr<ReadAheadListing> ReadAheadChild(const ReadAheadListing& parent, size_t index,
                                                   bool* starved) override {
    *starved = false;
    const std::string path = static_cast<const MemoryListing&>(parent).path + "/" + std::to_string(index);
    if (path == starved_path) {
      int left = starve.load();
      while (left > 0 && !starve.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0) {
        *starved = true;
        return nullptr;
      }
    }
    if (path == gated) {
      gate_reached = true;
      while (!gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (slow_read.count() > 0) {
      // As a read that waits on the disk, with one that does.
      std::this_thread::sleep_for(slow_read);
      alignas(4096) static thread_local char block[4096];
      if (direct_fd >= 0 && pread(direct_fd, block, sizeof block, 0) < 0) direct_failed = true;
    }
    auto child = Child(static_cast<const MemoryListing&>(parent), index);
    std::lock_guard<std::mutex> lock(read_mutex);
    read_order.push_back(child->path);
    readers.insert(std::this_thread::get_id());
    return child;
  }
  bool LooksLarge(const ReadAheadListing& dir, size_t index) const override {
    return static_cast<const MemoryListing&>(dir).path + "/" + std::to_string(index) == large;
  }
  // The directory that looks large, and the paths of those read ahead, in turn.
  std::string large;
  // A directory whose reading waits until the gate opens, and one that
  // cannot be opened for want of a descriptor the first `starve` times.
  std::string gated, starved_path;
  std::atomic<bool> gate_open{true}, gate_reached{false};
  std::atomic<int> starve{0};
  bool WasRead(const std::string& path) {
    std::lock_guard<std::mutex> lock(read_mutex);
    return std::find(read_order.begin(), read_order.end(), path) != read_order.end();
  }
  // How long each read takes, and a file read past the caches (O_DIRECT)
  // as it does, when it is open.
  std::chrono::microseconds slow_read{0};
  int direct_fd = -1;
  std::atomic<bool> direct_failed{false};
  std::mutex read_mutex;
  std::vector<std::string> read_order;
  std::set<std::thread::id> readers;  // the threads that read ahead
  bool WillEnter(const ReadAheadListing&, size_t index) const override { return index % 5 != 4; }
  bool StillAsRead(const ReadAheadListing&) const override { return as_read.load(); }
  // Whether every directory is found as it was read.
  std::atomic<bool> as_read{true};
};

// Walks `dir` depth first as a drive's walk would: each directory entered is
// taken from the pool or read there and then. It enters not quite those the
// pool was told of: it passes by every sixth, which the pool may have read
// ahead, and enters every fifth, which it was not. Appends the paths of those
// that came out of the pool as another directory's, and counts the entered.
// Counts in *checked those taken as found as read, when it is given.
void Walk(ReadAheadPool& pool, MemoryTree& tree, MemoryListing& dir, std::vector<std::string>* wrong, int* entered,
          int* checked = nullptr) {
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    if (i % 6 == 5) continue;
    int64_t found_as_read = 0;
    auto child = std::static_pointer_cast<MemoryListing>(pool.Take(dir, i, &found_as_read));
    if (checked && found_as_read != 0) ++*checked;
    const std::string expected = dir.path + "/" + std::to_string(i);
    if (!child) {
      child = tree.Child(dir, i);
      pool.ReadBelow(child);
    } else if (child->path != expected) {
      wrong->push_back(expected + " took " + child->path);
    }
    ++*entered;
    Walk(pool, tree, *child, wrong, entered, checked);
  }
}

// The directories a walk enters below the root: 12 of each 14.
constexpr int kEntered = 12 + 12 * 12 + 12 * 12 * 12;

TEST(HostReadAhead, PoolHandsEachDirectoryItsOwnListingAndHoldsAWindow) {
  for (int threads : {0, 1, 4, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ReadAheadWatchdog watchdog;
    g_most_live = 0;
    MemoryTree tree;
    std::vector<std::string> wrong;
    int entered = 0;
    {
      ReadAheadPool pool(tree, threads);
      for (int walk = 0; walk < 2; ++walk) {
        std::shared_ptr<MemoryListing> root = tree.Root();
        pool.StartWalk(root);
        // Time for the workers to run as far ahead as they may.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Walk(pool, tree, *root, &wrong, &entered);
      }
      pool.Stop();
    }
    ReadAheadPool::ClearGraveyard();
    EXPECT_EQ(2 * kEntered, entered);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first " << wrong.front();
    // The window (at most 256 listings), as many buried for the workers to
    // let go of, and the walk's own path: far fewer than the tree.
    EXPECT_LE(g_most_live.load(), 2 * 256 + MemoryTree::kDepth + 2 + threads);
    EXPECT_EQ(0, g_live.load()) << "listings left after the walk";
  }
}

// A pool made to wait reads nothing ahead, of the walk's first directories
// or of those it reads itself, until it is roused; then it reads ahead below
// those the walk reads from then on, and the walk takes each in its turn.
TEST(HostReadAhead, APoolMadeToWaitReadsAheadOnlyOnceRoused) {
  ReadAheadWatchdog watchdog;
  MemoryTree tree;
  std::vector<std::string> wrong;
  int entered = 0;
  {
    ReadAheadPool pool(tree, 4, ReadAheadPool::Start::kWhenRoused);
    std::shared_ptr<MemoryListing> root = tree.Root();
    pool.StartWalk(root);
    EXPECT_EQ(nullptr, pool.Take(*root, 0));
    std::shared_ptr<MemoryListing> first = tree.Child(*root, 0);
    pool.ReadBelow(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nullptr, pool.Take(*first, 0));
    {
      std::lock_guard<std::mutex> lock(tree.read_mutex);
      EXPECT_EQ(std::vector<std::string>{}, tree.read_order);
    }
    EXPECT_TRUE(pool.dormant());
    pool.Rouse();
    EXPECT_FALSE(pool.dormant());
    EXPECT_EQ(nullptr, pool.Take(*root, 1));
    std::shared_ptr<MemoryListing> second = tree.Child(*root, 1);
    pool.ReadBelow(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard<std::mutex> lock(tree.read_mutex);
      EXPECT_FALSE(tree.read_order.empty());
      for (const std::string& path : tree.read_order) EXPECT_EQ(0u, path.rfind("/1/", 0)) << path;
    }
    Walk(pool, tree, *second, &wrong, &entered);
    pool.Stop();
  }
  ReadAheadPool::ClearGraveyard();
  EXPECT_EQ(12 + 12 * 12, entered);
  EXPECT_EQ(std::vector<std::string>{}, wrong);
  EXPECT_EQ(0, g_live.load());
}

// Most reads slow, and reading from the disk: the caches are cold, and the
// pool starts the workers it keeps for that, which read beside the others.
// Reads as slow that read nothing from the disk (a loaded machine, a large
// directory) start none.
TEST(HostReadAhead, ReadsThatWaitOnTheDiskStartTheWorkersKeptForAColdCache) {
  // O_DIRECT needs a file system that reads past its cache: not tmpfs.
  char path[] = "/var/tmp/dorvex-cold-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<char> data(65536, 'x');
  ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
  close(fd);
  const int direct_fd = open(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
  unlink(path);
  if (direct_fd < 0) GTEST_SKIP() << "no O_DIRECT on /var/tmp";
  for (const bool from_disk : {false, true}) {
    ReadAheadWatchdog watchdog;
    MemoryTree tree;
    tree.slow_read = std::chrono::microseconds(400);
    tree.direct_fd = from_disk ? direct_fd : -1;
    std::vector<std::string> wrong;
    int entered = 0;
    {
      ReadAheadPool pool(tree, 2, ReadAheadPool::Start::kWithTheWalk, 2);
      std::shared_ptr<MemoryListing> root = tree.Root();
      pool.StartWalk(root);
      Walk(pool, tree, *root, &wrong, &entered);
      pool.Stop();
    }
    ReadAheadPool::ClearGraveyard();
    EXPECT_FALSE(tree.direct_failed.load());
    EXPECT_EQ(from_disk ? 4u : 2u, tree.readers.size()) << (from_disk ? "from the disk" : "slow alone");
    EXPECT_EQ(std::vector<std::string>{}, wrong);
    EXPECT_EQ(0, g_live.load());
  }
  close(direct_fd);
}

// A walk that enters one directory and turns back, with the window full of
// listings it never takes, and a new walk begun over an old one, whose root
// is let go of only after the pool has gone: every listing goes.
TEST(HostReadAhead, PoolLetsGoOfWhatTheWalkNeverTook) {
  ReadAheadWatchdog watchdog;
  MemoryTree tree;
  std::shared_ptr<MemoryListing> second;
  {
    ReadAheadPool pool(tree, 4);
    std::shared_ptr<MemoryListing> first = tree.Root();
    pool.StartWalk(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Into the first directory and out again, taking nothing below it.
    std::shared_ptr<ReadAheadListing> taken = pool.Take(*first, 0);
    taken.reset();
    second = tree.Root();
    pool.StartWalk(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.reset();
    pool.Stop();
  }
  second.reset();
  ReadAheadPool::ClearGraveyard();
  EXPECT_EQ(0, g_live.load());
}

// A directory that looks large is read as soon as it is known, before those
// that come before it in the walk; the walk still takes every directory in
// its turn.
TEST(HostReadAhead, ALargeDirectoryIsReadFirst) {
  ReadAheadWatchdog watchdog;
  MemoryTree tree;
  tree.large = "/11";
  {
    ReadAheadPool pool(tree, 1);
    std::shared_ptr<MemoryListing> root = tree.Root();
    pool.StartWalk(root);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> wrong;
    int entered = 0;
    Walk(pool, tree, *root, &wrong, &entered);
    EXPECT_EQ(kEntered, entered);
    EXPECT_TRUE(wrong.empty());
    pool.Stop();
  }
  std::lock_guard<std::mutex> lock(tree.read_mutex);
  ASSERT_FALSE(tree.read_order.empty());
  EXPECT_EQ("/11", tree.read_order.front());
  ReadAheadPool::ClearGraveyard();
}

// A listing is taken as checked only on a finding that it is as read, made
// less than kCheckStands before: a change found since, or made since a
// finding that has lapsed, leaves the checking to the walk.
TEST(HostReadAhead, ListingsAreTakenAsCheckedOnlyWhileTheFindingStands) {
  ReadAheadWatchdog watchdog;
  MemoryTree tree;
  {
    ReadAheadPool pool(tree, 4);
    for (bool found_as_read_first : {true, false}) {
      SCOPED_TRACE(found_as_read_first ? "found as read, then changed" : "changed from the first");
      tree.as_read = found_as_read_first;
      std::shared_ptr<MemoryListing> root = tree.Root();
      pool.StartWalk(root);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tree.as_read = false;
      // Any finding made before the change has lapsed.
      std::this_thread::sleep_for(ReadAheadPool::kCheckStands * 10);
      std::vector<std::string> wrong;
      int entered = 0, checked = 0;
      Walk(pool, tree, *root, &wrong, &entered, &checked);
      EXPECT_EQ(kEntered, entered);
      EXPECT_TRUE(wrong.empty());
      EXPECT_EQ(0, checked);
    }
    pool.Stop();
  }
  ReadAheadPool::ClearGraveyard();
  EXPECT_EQ(0, g_live.load());
}

// Whether `done` comes true within a bound that only a hang reaches.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !done();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    ReadAheadPool::ClearGraveyard();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every listing that leaves the window gives its place and its entries back,
// however it leaves: taken by the walk, passed by, given up while a worker
// reads it, or put back for want of a descriptor. A place not given back
// would shrink the window for good, and the read-ahead would lose its use
// without a word. The walk takes what it asks for.
TEST(HostReadAhead, EveryListingGivesItsPlaceInTheWindowBack) {
  ReadAheadWatchdog watchdog;
  MemoryTree tree;
  // Read first, so that the walk passes it by while it is being read.
  tree.large = tree.gated = "/3";
  tree.gate_open = false;
  tree.starved_path = "/0/0";
  tree.starve = 3;
  {
    ReadAheadPool pool(tree, 4);
    // However the test ends, the worker at the gate goes on before the pool stops.
    struct OpenTheGate {
      MemoryTree& tree;
      ~OpenTheGate() { tree.gate_open = true; }
    } open_the_gate{tree};
    std::shared_ptr<MemoryListing> root = tree.Root();
    pool.StartWalk(root);
    ASSERT_TRUE(Eventually([&] { return tree.gate_reached.load() && tree.WasRead("/0") && tree.WasRead("/1"); }))
        << pool.Account();
    // Time for what is being read to be handed over.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::shared_ptr<ReadAheadListing> first = pool.Take(*root, 0);
    ASSERT_TRUE(first) << "the walk did not get what it asked for";
    EXPECT_EQ("/0", static_cast<MemoryListing&>(*first).path);
    std::vector<std::string> wrong;
    int entered = 0;
    Walk(pool, tree, static_cast<MemoryListing&>(*first), &wrong, &entered);
    EXPECT_TRUE(wrong.empty());
    first.reset();
    // Past /1 to /12, read, being read or queued, to the last, which the
    // walk may find still queued and read itself.
    pool.Take(*root, 13).reset();
    tree.gate_open = true;
    EXPECT_EQ(0, tree.starve.load());
    EXPECT_TRUE(Eventually([&] { return pool.Account().rfind("window 0 of ", 0) == 0; })) << pool.Account();
    EXPECT_NE(std::string::npos, pool.Account().find(" holding 0 entries")) << pool.Account();
    pool.Stop();
  }
  ReadAheadPool::ClearGraveyard();
  EXPECT_EQ(0, g_live.load());
}

}  // namespace
}  // namespace dorvex
