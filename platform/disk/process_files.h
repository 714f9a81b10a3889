#pragma once
// What other processes hold, as /proc shows it: their open descriptors and
// their shared mappings of files. Read by the checks that keep a disk
// another program uses from being swept, and by the check of the files a
// disk's server opened. Each caller keeps its own rule for what cannot be
// read: a process whose tables this user may not read can be passed over,
// or make the caller refuse.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace dorvex {

/// One descriptor that a process holds open.
class ProcessFile {
 public:
  ProcessFile(const std::string& pid, const std::string& number) : pid_(pid), number_(number) {}

  const std::string& Pid() const { return pid_; }
  const std::string& Number() const { return number_; }
  /// The status of the open file itself (of a device node's device, its
  /// number in st_rdev); false with errno (ENOENT: closed meanwhile).
  bool Stat(struct stat* st) const;
  /// Whether it was opened for writing (O_WRONLY or O_RDWR).
  bool OpenForWriting() const;
  /// What the kernel names it ("/dev/sdb", "pipe:[1234]"); empty when it
  /// cannot tell.
  std::string Target() const;

 private:
  std::string pid_, number_;
};

/// Calls `visit` with each descriptor that process `pid` (its number as
/// /proc knows it) holds, until `visit` returns false. Returns 0, or the
/// errno of what stopped the listing: the process gone or not this user's
/// to read (opening its table), or a failed read of the table.
int ForEachProcessFile(const std::string& pid, const std::function<bool(const ProcessFile&)>& visit);

/// One shared mapping of a file, as /proc/PID/maps shows it.
class ProcessMapping {
 public:
  ProcessMapping(const std::string& pid, uint64_t start, uint64_t end, dev_t dev, ino_t ino, bool writable)
      : pid_(pid), start_(start), end_(end), dev_(dev), ino_(ino), writable_(writable) {}

  const std::string& Pid() const { return pid_; }
  /// The file's device and inode: of a device node, the node's own.
  dev_t Dev() const { return dev_; }
  ino_t Ino() const { return ino_; }
  /// The status of the mapped file itself, as ProcessFile::Stat, through
  /// /proc/PID/map_files (which the kernel shows to CAP_SYS_ADMIN alone);
  /// false with errno.
  bool Stat(struct stat* st) const;
  /// Whether the process may write the file through it: mapped writable,
  /// or mapped read-only from a descriptor open for writing, so that
  /// mprotect can make it writable.
  bool MayWrite() const;

 private:
  std::string pid_;
  uint64_t start_, end_;
  dev_t dev_;
  ino_t ino_;
  bool writable_;
};

/// Calls `visit` with each shared mapping of a file that process `pid`
/// holds, until `visit` returns false. Returns 0, or the errno of what
/// stopped the reading, as ForEachProcessFile.
int ForEachSharedMapping(const std::string& pid, const std::function<bool(const ProcessMapping&)>& visit);

/// Calls `visit` with the number of each process that /proc lists, but this
/// one, until `visit` returns false.
void ForEachOtherProcess(const std::function<bool(const std::string& pid)>& visit);

/// The first line of `file`, one of the texts the kernel shows in /proc or
/// /sys; empty when it cannot be read.
std::string FirstLine(const std::string& file);

/// The name of process `pid` (its comm: "qemu-system-x86"), empty when it
/// cannot be read.
std::string ProcessName(const std::string& pid);

/// Whether process `pid` was started by this one.
bool StartedByUs(const std::string& pid);

}  // namespace dorvex
