// Reads and writes over NBD with libnbd's synchronous calls.
//
// Servers may set a minimum block (512 bytes for VHDX, say) and a maximum
// request; the volume code reads and writes single bytes and whole FATs, so
// requests are widened to whole blocks, with read-modify-write, and cut to
// the maximum. libnbd's calls fail when a signal interrupts their wait, so
// the signals that a run notes are held back during each call and arrive
// after it.

#include <libnbd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/nbd_io.h"

namespace dorvex {
namespace {

constexpr uint64_t kLargestRequest = 32 << 20;

// Holds back the asynchronous signals for as long as it lives.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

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
    if (offset % block_ == 0 && n % block_ == 0) return WriteWhole(offset, buf, n);
    uint64_t start = offset / block_ * block_, end = std::min(size_, (offset + n + block_ - 1) / block_ * block_);
    std::vector<char> whole(end - start);
    if (!ReadWhole(start, whole.data(), whole.size())) return false;
    std::memcpy(whole.data() + (offset - start), buf, n);
    return WriteWhole(start, whole.data(), whole.size());
  }

  bool Sync() override {
    SignalsHeld held;
    return nbd_flush(nbd_, 0) == 0;
  }

 private:
  bool ReadWhole(uint64_t offset, void* buf, size_t n) {
    SignalsHeld held;
    for (auto* out = static_cast<char*>(buf); n > 0;) {
      size_t part = static_cast<size_t>(std::min<uint64_t>(n, largest_));
      if (nbd_pread(nbd_, out, part, offset, 0) != 0) return false;
      out += part;
      offset += part;
      n -= part;
    }
    return true;
  }

  bool WriteWhole(uint64_t offset, const void* buf, size_t n) {
    SignalsHeld held;
    for (auto* in = static_cast<const char*>(buf); n > 0;) {
      size_t part = static_cast<size_t>(std::min<uint64_t>(n, largest_));
      if (nbd_pwrite(nbd_, in, part, offset, 0) != 0) return false;
      in += part;
      offset += part;
      n -= part;
    }
    return true;
  }

  nbd_handle* nbd_;
  pid_t server_;
  uint64_t size_, block_, largest_;
  bool writable_;
  std::string unwritable_;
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
  {
    SignalsHeld held;
    if (nbd_aio_is_ready(nbd) > 0) nbd_shutdown(nbd, 0);
    nbd_close(nbd);
  }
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
