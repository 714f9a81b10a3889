// Reads and writes over NBD with libnbd's synchronous calls.
//
// Servers may set a minimum block (512 bytes for VHDX, say) and a maximum
// request; the volume code reads and writes single bytes and whole FATs, so
// requests are widened to whole blocks, with read-modify-write, and cut to
// the maximum. Reads that the volume announces (the subdirectories of a
// listing) are sent at once, many in flight, and kept until they are read,
// so that the walk does not wait on the server for each directory in turn.

#include <libnbd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/fat/nbd_io.h"

namespace dorvex {
namespace {

constexpr uint64_t kLargestRequest = 32 << 20;
// What announced reads may hold at once.
constexpr uint64_t kPrefetchBytes = 8 << 20;

class NbdImageIo : public ImageIo {
 public:
  NbdImageIo(nbd_handle* nbd, pid_t server, uint64_t size, uint64_t block, uint64_t largest, std::string unwritable)
      : nbd_(nbd),
        server_(server),
        size_(size),
        block_(block),
        largest_(largest),
        writable_(unwritable.empty()),
        unwritable_(std::move(unwritable)) {}
  ~NbdImageIo() override { CloseNbd(nbd_, server_); }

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

  bool WriteAt(uint64_t offset, const void* buf, size_t n) override {
    if (!writable_ || offset > size_ || n > size_ - offset) return false;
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
        prefetched_bytes_ + n > kPrefetchBytes || ahead_.count(offset))
      return;
    Ahead& a = ahead_[offset];
    a.data.resize(n);
    a.cookie = nbd_aio_pread(nbd_, a.data.data(), n, offset, NBD_NULL_COMPLETION, 0);
    if (a.cookie < 0) {
      ahead_.erase(offset);
      return;
    }
    prefetched_bytes_ += n;
  }

  bool Sync() override { return nbd_flush(nbd_, 0) == 0; }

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
    return InRequests(offset, n,
                      [&](size_t done, size_t part, uint64_t at) { return nbd_pread(nbd_, out + done, part, at, 0); });
  }

  bool WriteWhole(uint64_t offset, const void* buf, size_t n) {
    auto* in = static_cast<const char*>(buf);
    return InRequests(offset, n,
                      [&](size_t done, size_t part, uint64_t at) { return nbd_pwrite(nbd_, in + done, part, at, 0); });
  }

  // An announced read, in flight or done.
  struct Ahead {
    int64_t cookie = -1;
    std::vector<char> data;
  };

  // Waits for announced read `a`; false when it failed.
  bool Complete(const Ahead& a) {
    for (;;) {
      int done = nbd_aio_command_completed(nbd_, a.cookie);
      if (done != 0) return done == 1;
      // A signal that a run notes only interrupts the wait; its buffer is
      // the server's until the read is done.
      if (nbd_poll(nbd_, -1) < 0 && nbd_get_errno() != EINTR) return false;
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
  void DropPrefetched(uint64_t offset, size_t n) {
    for (auto it = ahead_.begin(); it != ahead_.end();) {
      if (it->first < offset + n && offset < it->first + it->second.data.size()) {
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
  bool writable_;
  std::string unwritable_;
  std::map<uint64_t, Ahead> ahead_;  // by offset
  uint64_t prefetched_bytes_ = 0;
};

}  // namespace

std::string NbdError() {
  const char* text = nbd_get_error();
  std::string s = text ? text : "unknown error";
  // "nbd_connect_uri: ..." names our call, not the reason.
  if (s.rfind("nbd_", 0) == 0 && s.find(": ") != std::string::npos) s = s.substr(s.find(": ") + 2);
  return s;
}

void CloseNbd(nbd_handle* nbd, pid_t server) {
  if (nbd_aio_is_ready(nbd) > 0 || nbd_aio_is_processing(nbd) > 0) nbd_shutdown(nbd, 0);
  nbd_close(nbd);
  if (server > 0)
    while (waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
    }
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
  std::string unwritable;
  if (access != DriveAccess::kReadWrite)
    unwritable = "the disk was opened only for reading";
  else if (nbd_is_read_only(nbd) != 0)
    unwritable = "the server exports the disk read-only";
  else if (nbd_can_flush(nbd) != 1)
    unwritable = "the server cannot flush, so erases could not reach the disk in order";
  return std::make_unique<NbdImageIo>(nbd, server, static_cast<uint64_t>(size), unit, most, unwritable);
}

}  // namespace dorvex
