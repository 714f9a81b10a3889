// A disk image file as the byte store of a FAT volume: positioned reads and
// writes on one descriptor, under an open-file-description lock for as long
// as the drive lives.
//
// The lock is a shared one over the whole file while the image is only read,
// turned into an exclusive one before the first write. QEMU marks the images
// it has open with locks on bytes 100 to 299 (shared ones, which our shared
// lock would not meet), so those bytes are tested for any lock at all.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fat_image.h"
#include "platform/open_drive.h"

namespace dorvex {
namespace {

// Sets (or tests, with F_OFD_GETLK) a lock of `type` on `length` bytes from
// `start`; 0 length runs to the end of the file and beyond.
int Lock(int fd, int command, short type, off_t start, off_t length, struct flock* lock) {
  *lock = {};
  lock->l_type = type;
  lock->l_whence = SEEK_SET;
  lock->l_start = start;
  lock->l_len = length;
  return fcntl(fd, command, lock);
}

enum class Access { kReadOnly, kReadWrite };

class FileImageIo : public ImageIo {
 public:
  FileImageIo(int fd, uint64_t size, Access access) : fd_(fd), size_(size), access_(access) {}
  ~FileImageIo() override { close(fd_); }

  uint64_t Size() const override { return size_; }

  bool ReadAt(uint64_t offset, void* buf, size_t n) override {
    if (offset > size_ || n > size_ - offset) return false;
    auto* out = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t got = pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // an error, or the file has shrunk
      out += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  bool PrepareToWrite() override {
    if (access_ != Access::kReadWrite) return false;
    struct flock lock {};
    return Lock(fd_, F_OFD_SETLK, F_WRLCK, 0, 0, &lock) == 0;
  }

  bool WriteAt(uint64_t offset, const void* buf, size_t n) override {
    // Writes stay inside the image as it was opened; it never grows.
    if (offset > size_ || n > size_ - offset) return false;
    auto* in = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t put = pwrite(fd_, in, n, static_cast<off_t>(offset));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      in += put;
      offset += static_cast<uint64_t>(put);
      n -= static_cast<size_t>(put);
    }
    return true;
  }

  bool Sync() override { return fsync(fd_) == 0; }

 private:
  int fd_;
  uint64_t size_;
  Access access_;
};

}  // namespace

std::unique_ptr<Drive> OpenImageDrive(const std::string& path, std::string* why) {
  Access access = Access::kReadWrite;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // Still good for a simulation; erases are then refused.
    access = Access::kReadOnly;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  }
  if (fd < 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    close(fd);
    return nullptr;
  }
  // Our own lock first, so that no program that tests for locks can start
  // on the image between the test below and the lock.
  struct flock lock {};
  if (Lock(fd, F_OFD_SETLK, F_RDLCK, 0, 0, &lock) != 0) {
    int err = errno;
    *why = err == EAGAIN || err == EACCES ? "the image is in use by another program"
                                          : std::string("cannot lock the image: ") + std::strerror(err);
    close(fd);
    return nullptr;
  }
  if (Lock(fd, F_OFD_GETLK, F_WRLCK, 100, 200, &lock) != 0) {
    *why = std::string("cannot test the image's locks: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  if (lock.l_type != F_UNLCK) {
    *why = "the image is in use by another program";
    close(fd);
    return nullptr;
  }
  auto io = std::make_unique<FileImageIo>(fd, static_cast<uint64_t>(st.st_size), access);
  return OpenFatVolume(std::move(io), why);
}

}  // namespace dorvex
