// Reads and writes over NBD with libnbd's asynchronous calls.
//
// Servers may set a minimum block (512 bytes for VHDX, say) and a maximum
// request; the volume code reads and writes single bytes and whole FATs, so
// requests are widened to whole blocks, with read-modify-write, and cut to
// the maximum. Reads that the volume announces (the directories the walk
// enters next) are sent at once, many in flight, and kept until they are
// read, so that the walk does not wait on the server for each directory in
// turn; the volume is told which have arrived, without waiting, so that it
// can announce what they list.
//
// Writes are sent without waiting for their answers, as a file's writes
// go to the page cache: a failed one fails the next write and the next
// flush, as a file's failed write-back fails its next fdatasync. What the
// order of erases needs stays: a flush goes only once every write before it
// is answered (a server flushes only what it has answered), a read waits for
// the writes it overlaps, and writes near each other are answered in turn,
// as a server may take requests in any order. A flush begun need not be
// waited for at once: the volume goes on, and asks later whether it was
// answered.
//
// No wait on the server is unbounded: a server that is stopped or hung must
// not hold the run for ever, nor keep an ending signal from ending it. A
// request may go without any progress on the connection for a while (a
// flush, which may write back much, for longer), and a signal cuts that to
// a short grace. Then the drive is given up at once: the server we started
// is killed, the connection is cut with its unsent requests, and the run
// ends. What the server already received may still land, so the erases
// shown since the last flush are named as possibly undone.

#include <libnbd.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/disk/nbd_io.h"
#include "platform/console/shown_path.h"
#include "platform/run/stop.h"

namespace dorvex {
namespace {

constexpr uint64_t kLargestRequest = 32 << 20;
// What announced reads may hold at once.
constexpr uint64_t kPrefetchBytes = 8 << 20;
// How many writes may be unanswered at once.
constexpr size_t kWritesInFlight = 64;
// Writes within this many bytes of each other are never in flight together:
// a server that writes less than a block by reading it first could lose one.
// qemu-nbd, which we start, does not: it orders the requests that share a
// block it must read to write, as a virtual disk must for its guest, so only
// writes of the same bytes wait for each other there.
constexpr uint64_t kWriteGrain = 4096;
// How often a wait looks for a signal that came just before it began.
constexpr int kPollSliceMs = 100;
// How long a killed server may take to go.
constexpr int64_t kKillBoundMs = 5000;

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t NowMs() { return NowUs() / 1000; }

// How long a wait on qemu-nbd, which we start beside us, looks for the
// answer without sleeping, in microseconds: it answers most requests sooner
// than a sleeping client can be woken (a wake-up costs both sides much, in a
// virtual machine most), so the wait goes to sleep only after that. None
// with a single CPU to run on, where looking would keep the server from the
// CPU; nor for a server a URI names, which may be far.
int64_t SpinUs() {
  static const int64_t spin = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2 ? int64_t{100} : 0;
  }();
  return spin;
}

// How long a request waits on the server without progress: 30 s, a flush
// 5 minutes, and once an ending signal has come a grace of 2 s. Tests set
// shorter (or longer) bounds in DORVEX_NBD_WAITS_MS, "request,flush,grace".
struct WaitBounds {
  int64_t request_ms = 30000, flush_ms = 300000, grace_ms = 2000;
};

const WaitBounds& Bounds() {
  static const WaitBounds bounds = [] {
    WaitBounds b;
    const char* text = std::getenv("DORVEX_NBD_WAITS_MS");
    long long request = 0, flush = 0, grace = 0;
    constexpr long long kHour = 3600 * 1000;
    if (text && std::sscanf(text, "%lld,%lld,%lld", &request, &flush, &grace) == 3 && request > 0 && request <= kHour &&
        flush > 0 && flush <= kHour && grace > 0 && grace <= kHour)
      b = {request, flush, grace};
    return b;
  }();
  return bounds;
}

std::string Seconds(int64_t ms) {
  char text[32];
  if (ms % 1000 == 0)
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms / 1000));
  else
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  return text;
}

// Waits up to `bound_ms` for `server` to end; whether it did. A pidfd
// wakes the wait as the server goes, which most runs wait for at their
// end; without one (a kernel before 5.3) it looks every 10 ms.
bool ReapWithin(pid_t server, int64_t bound_ms) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
  bool gone = false;
  for (int64_t start = NowMs();;) {
    pid_t got = waitpid(server, nullptr, WNOHANG);
    if (got == server || (got < 0 && errno != EINTR)) {
      gone = true;
      break;
    }
    int64_t left = start + bound_ms - NowMs();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(std::min<int64_t>(left, kPollSliceMs)));
    } else {
      timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return gone;
}

// Kills `server` and waits a bounded time for it; false when it did not go
// (stuck in the kernel on a hung disk, say).
bool KillServer(pid_t server) {
  kill(server, SIGKILL);
  return ReapWithin(server, kKillBoundMs);
}

// Cuts the connection without waiting for the server: its end of the
// socket is shut first, since nbd_shutdown waits until the server closes
// the connection, which a stopped server never does.
void CutConnection(nbd_handle* nbd) {
  int fd = nbd_aio_get_fd(nbd);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (nbd_aio_is_ready(nbd) > 0 || nbd_aio_is_processing(nbd) > 0) nbd_shutdown(nbd, LIBNBD_SHUTDOWN_ABANDON_PENDING);
  nbd_close(nbd);
}

// What a request waits for, as the user is told.
enum class Request { kRead, kWrite, kFlush };

class NbdImageIo : public ImageIo {
 public:
  NbdImageIo(nbd_handle* nbd, pid_t server, uint64_t size, uint64_t block, uint64_t largest, std::string unwritable,
             std::string never_writable)
      : nbd_(nbd),
        server_(server),
        size_(size),
        block_(block),
        largest_(largest),
        write_grain_(server > 0 ? 1 : kWriteGrain),
        spin_us_(server > 0 ? SpinUs() : 0),
        writable_(unwritable.empty()),
        unwritable_(std::move(unwritable)),
        never_writable_(std::move(never_writable)) {}
  ~NbdImageIo() override { CloseNbd(nbd_, server_); }
  NbdImageIo(const NbdImageIo&) = delete;
  NbdImageIo& operator=(const NbdImageIo&) = delete;

  uint64_t Size() const override { return size_; }

  bool ReadAt(uint64_t offset, void* buf, size_t n) override {
    if (offset > size_ || n > size_ - offset) return false;
    if (TakePrefetched(offset, buf, n)) return true;
    if (offset % block_ == 0 && n % block_ == 0) return ReadWhole(offset, buf, n);
    uint64_t start = offset / block_ * block_, end = std::min(size_, (offset + n + block_ - 1) / block_ * block_);
    std::vector<char> whole(end - start);
    if (!ReadWhole(start, whole.data(), whole.size())) return false;
    std::memcpy(buf, whole.data() + (offset - start), n);
    return true;
  }

  bool PrepareToWrite() override { return writable_; }
  std::string WhyNotWritable() const override { return unwritable_; }
  std::string WhyNeverWritable() const override { return never_writable_; }

  bool WriteAt(uint64_t offset, const void* buf, size_t n) override {
    if (!writable_ || write_failed_ || offset > size_ || n > size_ - offset) return false;
    DropPrefetched(offset, n);
    if (offset % block_ == 0 && n % block_ == 0) return WriteWhole(offset, buf, n);
    uint64_t start = offset / block_ * block_, end = std::min(size_, (offset + n + block_ - 1) / block_ * block_);
    std::vector<char> whole(end - start);
    if (!ReadWhole(start, whole.data(), whole.size())) return false;
    std::memcpy(whole.data() + (offset - start), buf, n);
    return WriteWhole(start, whole.data(), whole.size());
  }

  void Prefetch(uint64_t offset, size_t n) override {
    if (n == 0 || offset % block_ != 0 || n % block_ != 0 || n > largest_ || offset > size_ || n > size_ - offset ||
        prefetched_bytes_ + n > kPrefetchBytes || ahead_.count(offset) || Overlapped(offset, offset + n, 1))
      return;
    Ahead& a = ahead_[offset];
    a.data.resize(n);
    a.cookie = nbd_aio_pread(nbd_, a.data.data(), n, offset, NBD_NULL_COMPLETION, 0);
    if (a.cookie < 0) {
      ahead_.erase(offset);
      return;
    }
    in_flight_[a.cookie] = offset;
    prefetched_bytes_ += n;
  }

  bool TellsArrivals() const override { return true; }

  const std::vector<uint8_t>* NextArrival(uint64_t* offset) override {
    // The server is asked once for each run of calls that ends in false.
    if (arrived_.empty() && !collected_) {
      CollectArrivals();
      collected_ = true;
    }
    while (!arrived_.empty()) {
      auto it = ahead_.find(arrived_.front());
      arrived_.pop_front();
      if (it == ahead_.end() || !it->second.done || !it->second.ok) continue;
      *offset = it->first;
      return &it->second.data;
    }
    collected_ = false;
    return nullptr;
  }

  void Forget(uint64_t offset) override {
    auto it = ahead_.find(offset);
    if (it == ahead_.end()) return;
    if (!it->second.done) {
      it->second.forgotten = true;  // its buffer is the server's until it is done
      return;
    }
    prefetched_bytes_ -= it->second.data.size();
    ahead_.erase(it);
  }

  bool Sync() override {
    SettleWrites(0, size_, 1);
    if (write_failed_) return false;
    int64_t cookie = nbd_aio_flush(nbd_, NBD_NULL_COMPLETION, 0);
    return cookie >= 0 && Await(cookie, Request::kFlush);
  }

  // The flush goes once the writes before it are answered, as Sync's does,
  // and is not waited for: a write sent after it is one it may not cover.
  bool BeginSyncData() override {
    SettleWrites(0, size_, 1);
    if (write_failed_) return false;
    int64_t cookie = nbd_aio_flush(nbd_, NBD_NULL_COMPLETION, 0);
    if (cookie < 0) return false;
    flushes_.push_back({cookie});
    return true;
  }

  bool SyncDataAnswered() override { return flushes_.empty() || Answered(flushes_.front()); }

  bool AwaitSyncData() override {
    if (flushes_.empty()) return true;
    Flushing f = flushes_.front();
    flushes_.pop_front();
    return Answered(f) ? f.ok : Await(f.cookie, Request::kFlush);
  }

 private:
  // Runs `call` (done, part, offset) over the requests that `n` bytes at
  // `offset` take; false at the first that fails.
  template <typename Call>
  bool InRequests(uint64_t offset, size_t n, Call call) {
    for (size_t done = 0; done < n;) {
      size_t part = static_cast<size_t>(std::min<uint64_t>(n - done, largest_));
      if (call(done, part, offset + done) != 0) return false;
      done += part;
    }
    return true;
  }

  bool ReadWhole(uint64_t offset, void* buf, size_t n) {
    auto* out = static_cast<char*>(buf);
    return InRequests(offset, n, [&](size_t done, size_t part, uint64_t at) {
      SettleWrites(at, at + part, 1);
      int64_t cookie = nbd_aio_pread(nbd_, out + done, part, at, NBD_NULL_COMPLETION, 0);
      return cookie >= 0 && Await(cookie, Request::kRead) ? 0 : -1;
    });
  }

  // Sends the writes without waiting for their answers.
  bool WriteWhole(uint64_t offset, const void* buf, size_t n) {
    auto* in = static_cast<const uint8_t*>(buf);
    return InRequests(offset, n, [&](size_t done, size_t part, uint64_t at) {
      SettleWrites(at, at + part, write_grain_);
      if (writes_.size() >= kWritesInFlight) Settle(writes_.front());
      DropSettled();
      if (write_failed_) return -1;
      writes_.push_back({-1, at, at + part, std::vector<uint8_t>(in + done, in + done + part)});
      Sent& w = writes_.back();
      w.cookie = nbd_aio_pwrite(nbd_, w.data.data(), part, at, NBD_NULL_COMPLETION, 0);
      if (w.cookie < 0) {
        writes_.pop_back();
        write_failed_ = true;
        return -1;
      }
      return 0;
    });
  }

  // A write sent, answered or not.
  struct Sent {
    int64_t cookie;
    uint64_t offset, end;
    std::vector<uint8_t> data;  // the server's until answered
    bool done = false;
  };

  // Whether a write in flight comes within `grain` of [from, to).
  bool Overlapped(uint64_t from, uint64_t to, uint64_t grain) const {
    for (const Sent& w : writes_)
      if (!w.done && w.offset / grain * grain < to && from / grain * grain < w.end) return true;
    return false;
  }

  // Waits for the answer to `w`; a failure is kept for the next write and
  // flush.
  void Settle(Sent& w) {
    if (w.done) return;
    if (!Await(w.cookie, Request::kWrite)) write_failed_ = true;
    w.done = true;
  }

  // Waits for the writes in flight that come within `grain` of [from, to).
  void SettleWrites(uint64_t from, uint64_t to, uint64_t grain) {
    for (Sent& w : writes_)
      if (!w.done && w.offset / grain * grain < to && from / grain * grain < w.end) Settle(w);
    DropSettled();
  }

  void DropSettled() {
    while (!writes_.empty() && writes_.front().done) writes_.pop_front();
  }

  // A flush begun and not waited for.
  struct Flushing {
    int64_t cookie;
    bool done = false, ok = false;
  };

  // Whether flush `f` is answered, without waiting.
  bool Answered(Flushing& f) {
    if (!f.done) {
      int done = nbd_aio_command_completed(nbd_, f.cookie);
      f.done = done != 0;
      f.ok = done == 1;
    }
    return f.done;
  }

  // Whether a flush begun is not yet answered.
  bool FlushUnanswered() {
    for (Flushing& f : flushes_)
      if (!Answered(f)) return true;
    return false;
  }

  // Waits for command `cookie`; false when it failed. A wait that goes
  // past its bound without progress gives the drive up and ends the run.
  // While a flush is unanswered, a server may answer nothing else (one
  // that takes requests in turn), so any wait has a flush's bound.
  bool Await(int64_t cookie, Request what) {
    const WaitBounds& bounds = Bounds();
    int64_t progress_at = NowMs(), signal_at = -1, spin_until = -1;
    for (;;) {
      int done = nbd_aio_command_completed(nbd_, cookie);
      if (done != 0) return done == 1;
      const int64_t bound = what == Request::kFlush || FlushUnanswered() ? bounds.flush_ms : bounds.request_ms;
      int64_t now = NowMs();
      if (signal_at < 0 && EndingSignalNoted()) signal_at = now;
      int64_t left = signal_at >= 0 ? signal_at + bounds.grace_ms - now : progress_at + bound - now;
      if (left <= 0) GiveUp(what, signal_at >= 0 ? bounds.grace_ms : bound, signal_at >= 0);
      // A signal interrupts the poll (SA_RESTART does not restart poll);
      // one that came just before it is seen at the next slice. The buffer
      // of a request is the server's until it is done.
      // The answer comes only with an event that a poll handles, which it
      // then counts: asking for the command meanwhile would retire it
      // unseen by the look at the top.
      int polled = 0;
      if (spin_until < 0) spin_until = NowUs() + spin_us_;
      while (polled == 0 && NowUs() < spin_until) polled = nbd_poll(nbd_, 0);
      if (polled == 0) polled = nbd_poll(nbd_, static_cast<int>(std::min<int64_t>(left, kPollSliceMs)));
      if (polled > 0) progress_at = NowMs();
      if (polled < 0 && nbd_get_errno() != EINTR && nbd_aio_command_completed(nbd_, cookie) == 0) return false;
    }
  }

  // Gives the drive up and ends the run: the server we started is killed
  // (first, so that it can do nothing more with what it holds), the
  // connection is cut, and the run ends as a stop point would, but with
  // nothing more written.
  [[noreturn]] void GiveUp(Request what, int64_t waited_ms, bool after_signal) {
    const char* request = what == Request::kRead ? "a read" : what == Request::kWrite ? "a write" : "a flush";
    std::string who = server_ > 0 ? "qemu-nbd" : "the NBD server";
    std::string why = after_signal ? who + " did not answer " + request + " within " + Seconds(waited_ms) +
                                         " of the signal, so the drive was given up"
                                   : who + " stopped answering (" + request + " went unanswered for " +
                                         Seconds(waited_ms) + "), so the drive was given up";
    if (server_ > 0) {
      if (!KillServer(server_))
        why += "; qemu-nbd (pid " + std::to_string(server_) + ") did not end when killed and may still hold the disk";
      server_ = 0;
    }
    CutConnection(nbd_);
    nbd_ = nullptr;
    EndRunForLostDrive(why);
  }

  // An announced read, in flight or done.
  struct Ahead {
    int64_t cookie = -1;
    std::vector<uint8_t> data;
    bool done = false, ok = false;
    bool forgotten = false;  // to be let go once done
  };

  // Waits for announced read `a`; false when it failed.
  bool Complete(Ahead& a) {
    if (!a.done) {
      a.ok = Await(a.cookie, Request::kRead);
      a.done = true;
      in_flight_.erase(a.cookie);
    }
    return a.ok;
  }

  // Takes in the answers that have come, without waiting, and notes the
  // announced reads they finish.
  void CollectArrivals() {
    if (in_flight_.empty() || nbd_poll(nbd_, 0) < 0) return;
    for (int64_t cookie; (cookie = nbd_aio_peek_command_completed(nbd_)) > 0;) {
      bool ok = nbd_aio_command_completed(nbd_, cookie) == 1;
      auto f = in_flight_.find(cookie);
      if (f == in_flight_.end()) {
        for (Sent& w : writes_)
          if (w.cookie == cookie && !w.done) {
            w.done = true;
            if (!ok) write_failed_ = true;
          }
        for (Flushing& flush : flushes_)
          if (flush.cookie == cookie) {
            flush.done = true;
            flush.ok = ok;
          }
        continue;
      }
      uint64_t offset = f->second;
      in_flight_.erase(f);
      auto it = ahead_.find(offset);
      if (it == ahead_.end()) continue;
      it->second.done = true;
      it->second.ok = ok;
      if (it->second.forgotten) {
        prefetched_bytes_ -= it->second.data.size();
        ahead_.erase(it);
      } else if (ok) {
        arrived_.push_back(offset);
      }
    }
  }

  // Takes the announced read at `offset` out, once done; whether it held
  // the `n` bytes asked for, now in `buf`.
  bool TakePrefetched(uint64_t offset, void* buf, size_t n) {
    auto it = ahead_.find(offset);
    if (it == ahead_.end()) return false;
    bool ok = Complete(it->second) && it->second.data.size() >= n;
    if (ok) std::memcpy(buf, it->second.data.data(), n);
    prefetched_bytes_ -= it->second.data.size();
    ahead_.erase(it);
    return ok;
  }

  // Drops the announced reads that a write to `n` bytes at `offset` makes
  // stale, once they are done (their buffers are the server's until then).
  // None is longer than the largest request, so only those that begin that
  // close before `offset` may reach it.
  void DropPrefetched(uint64_t offset, size_t n) {
    for (auto it = ahead_.lower_bound(offset >= largest_ ? offset - largest_ + 1 : 0);
         it != ahead_.end() && it->first < offset + n;) {
      if (offset < it->first + it->second.data.size()) {
        Complete(it->second);
        prefetched_bytes_ -= it->second.data.size();
        it = ahead_.erase(it);
      } else {
        ++it;
      }
    }
  }

  nbd_handle* nbd_;
  pid_t server_;
  uint64_t size_, block_, largest_;
  uint64_t write_grain_;
  int64_t spin_us_;
  bool writable_;
  std::string unwritable_;
  std::string never_writable_;
  std::map<uint64_t, Ahead> ahead_;                  // by offset
  std::unordered_map<int64_t, uint64_t> in_flight_;  // their offsets, by cookie
  std::deque<uint64_t> arrived_;                     // done since the volume last asked
  bool collected_ = false;                           // since NextArrival last found none
  uint64_t prefetched_bytes_ = 0;
  std::deque<Sent> writes_;    // in the order sent
  std::deque<Flushing> flushes_;  // begun and not yet waited for, in the order begun
  bool write_failed_ = false;  // a write was refused: no more are sent
};

}  // namespace

std::string NbdError() {
  const char* text = nbd_get_error();
  std::string s = text ? text : "unknown error";
  // "nbd_connect_uri: ..." names our call, not the reason.
  if (s.rfind("nbd_", 0) == 0 && s.find(": ") != std::string::npos) s = s.substr(s.find(": ") + 2);
  // It may quote what a server said, or a name from the URI.
  return EscapedText(s);
}

// The bound of the waits at the end, cut to the grace once a signal came.
int64_t EndingBoundMs() { return EndingSignalNoted() ? Bounds().grace_ms : Bounds().request_ms; }

void CloseNbd(nbd_handle* nbd, pid_t server) {
  if (nbd) {
    // The server is told we go once the reads still in flight are answered,
    // as nbd_shutdown would, but the wait is bounded; then the connection
    // is cut.
    if ((nbd_aio_is_ready(nbd) > 0 || nbd_aio_is_processing(nbd) > 0) && nbd_aio_disconnect(nbd, 0) == 0) {
      for (int64_t start = NowMs(); nbd_aio_is_closed(nbd) == 0 && nbd_aio_is_dead(nbd) == 0;) {
        int64_t left = start + EndingBoundMs() - NowMs();
        if (left <= 0) break;
        if (nbd_poll(nbd, static_cast<int>(std::min<int64_t>(left, kPollSliceMs))) < 0 && nbd_get_errno() != EINTR)
          break;
      }
    }
    CutConnection(nbd);
  }
  // A server whose client is gone ends by itself, having closed the disk;
  // one that does not is killed, so that none is left holding the disk.
  if (server > 0 && !ReapWithin(server, EndingBoundMs())) KillServer(server);
}

void StopServer(pid_t server) {
  kill(server, SIGTERM);
  if (!ReapWithin(server, EndingBoundMs())) KillServer(server);
}

int AwaitProgram(pid_t pid, const char* name, int out, std::string* text, std::string* why) {
  const WaitBounds& bounds = Bounds();
  int64_t progress_at = NowMs(), signal_at = -1;
  // What it says, until it closes its end; then its end.
  for (bool open = out >= 0;;) {
    int status = 0;
    pid_t got = open ? 0 : waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0 && errno != EINTR) return -1;
    int64_t now = NowMs();
    if (signal_at < 0 && EndingSignalNoted()) signal_at = now;
    int64_t left = signal_at >= 0 ? signal_at + bounds.grace_ms - now : progress_at + bounds.request_ms - now;
    if (left <= 0) {
      const bool killed = KillServer(pid);
      std::string said = std::string(name) + " did not end within " +
                         Seconds(signal_at >= 0 ? bounds.grace_ms : bounds.request_ms) +
                         (signal_at >= 0 ? " of the signal" : "");
      if (!killed) said += "; it (pid " + std::to_string(pid) + ") did not end when killed";
      if (signal_at >= 0) EndRunForLostDrive(said);
      *why = said;
      return -1;
    }
    const int slice = static_cast<int>(std::min<int64_t>(left, kPollSliceMs));
    if (!open) {  // it goes at once, mostly: looked at every 5 ms
      timespec pause{0, std::min(slice, 5) * 1000 * 1000L};
      nanosleep(&pause, nullptr);
      continue;
    }
    pollfd ready{out, POLLIN, 0};
    if (poll(&ready, 1, slice) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      continue;
    }
    text->append(buf, static_cast<size_t>(n));
    progress_at = NowMs();
  }
}

bool FinishConnecting(nbd_handle* nbd, std::string* why) {
  const WaitBounds& bounds = Bounds();
  int64_t progress_at = NowMs(), signal_at = -1;
  while (nbd_aio_is_connecting(nbd) > 0) {
    int64_t now = NowMs();
    if (signal_at < 0 && EndingSignalNoted()) signal_at = now;
    int64_t left = signal_at >= 0 ? signal_at + bounds.grace_ms - now : progress_at + bounds.request_ms - now;
    if (left <= 0 && signal_at >= 0) {
      CutConnection(nbd);
      EndRunForLostDrive("the NBD server did not finish the handshake within " + Seconds(bounds.grace_ms) +
                         " of the signal");
    }
    if (left <= 0) {
      *why = "the server did not finish the handshake in " + Seconds(bounds.request_ms);
      return false;
    }
    int polled = nbd_poll(nbd, static_cast<int>(std::min<int64_t>(left, kPollSliceMs)));
    if (polled > 0) progress_at = NowMs();
    if (polled < 0 && nbd_get_errno() != EINTR) {
      *why = NbdError();
      return false;
    }
  }
  if (nbd_aio_is_ready(nbd) > 0) return true;
  *why = NbdError();
  return false;
}

std::unique_ptr<ImageIo> MakeNbdImageIo(nbd_handle* nbd, pid_t server, DriveAccess access, std::string* why) {
  int64_t size = nbd_get_size(nbd);
  if (size < 0) {
    *why = "cannot read the disk's size: " + NbdError();
    CloseNbd(nbd, server);
    return nullptr;
  }
  int64_t block = nbd_get_block_size(nbd, LIBNBD_SIZE_MINIMUM);
  int64_t largest = nbd_get_block_size(nbd, LIBNBD_SIZE_MAXIMUM);
  uint64_t unit = block > 0 ? static_cast<uint64_t>(block) : 1;
  uint64_t most = largest > 0 ? std::min<uint64_t>(static_cast<uint64_t>(largest), kLargestRequest) : kLargestRequest;
  most = std::max(unit, most / unit * unit);
  // Erases need writes and the flushes that order them.
  // A server of our own serves a simulation read-only by our choice; any
  // other says what a sweep that erases would meet.
  std::string never_writable;
  if (access == DriveAccess::kReadWrite || server == 0) {
    if (nbd_is_read_only(nbd) != 0)
      never_writable = "the server exports the disk read-only";
    else if (nbd_can_flush(nbd) != 1)
      never_writable = "the server cannot flush, so erases could not reach the disk in order";
  }
  std::string unwritable = access != DriveAccess::kReadWrite ? "the disk was opened only for reading" : never_writable;
  return std::make_unique<NbdImageIo>(nbd, server, static_cast<uint64_t>(size), unit, most, unwritable, never_writable);
}

}  // namespace dorvex
