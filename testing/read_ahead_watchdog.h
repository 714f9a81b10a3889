#pragma once
// A watchdog for tests of the host drive's read-ahead, which would otherwise
// hang until CTest's timeout on a wake-up that never comes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/host/read_ahead-posix.h"

namespace dorvex {

// Ends the test process, with what the walk waited for, once the walk has
// waited on the read-ahead for kStall with no job done with anywhere: a
// wake-up that never comes would otherwise hang the test until CTest's
// timeout. It bounds a hang, not the time a test takes: a walk under a
// sanitizer waits longer, but jobs are done with while it does.
class ReadAheadWatchdog {
 public:
  static constexpr std::chrono::seconds kStall{5};

  ReadAheadWatchdog() {
    WatchReadAhead();
    thread_ = std::thread([this] { Watch(); });
  }
  ~ReadAheadWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
  }
  ReadAheadWatchdog(const ReadAheadWatchdog&) = delete;
  ReadAheadWatchdog& operator=(const ReadAheadWatchdog&) = delete;

 private:
  void Watch() {
    uint64_t done = 0;
    auto since = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
      ReadAheadProgress now = ReadAheadProgressNow();
      if (now.awaited.empty() || now.done != done) {
        done = now.done;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= kStall) {
        std::fprintf(stderr, "The walk waited %lld s on the read-ahead with no job done with: it waits for %s\n",
                     static_cast<long long>(kStall.count()), now.awaited.c_str());
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace dorvex
