// Other processes' descriptors and mappings, read from /proc: a process's
// entries there are read by its own user or by root, and the links under
// map_files are followed for CAP_SYS_ADMIN alone.

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/disk/process_files.h"

namespace dorvex {

std::string FirstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

namespace {

// This process's number as /proc knows it, which need not be getpid()'s (a
// run in a PID namespace of its own under the host's /proc).
std::string Self() {
  char target[32];
  ssize_t n = readlink("/proc/self", target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool ProcessFile::Stat(struct stat* st) const { return stat(("/proc/" + pid_ + "/fd/" + number_).c_str(), st) == 0; }

bool ProcessFile::OpenForWriting() const {
  std::ifstream in("/proc/" + pid_ + "/fdinfo/" + number_);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("flags:", 0) == 0) return (std::strtoul(line.c_str() + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY;
  return false;
}

std::string ProcessFile::Target() const {
  char target[4096];
  ssize_t n = readlink(("/proc/" + pid_ + "/fd/" + number_).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int ForEachProcessFile(const std::string& pid, const std::function<bool(const ProcessFile&)>& visit) {
  DIR* dir = opendir(("/proc/" + pid + "/fd").c_str());
  if (!dir) return errno;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(dir);
    if (!e) {
      error = errno;
      break;
    }
    if (e->d_name[0] == '.') continue;
    if (!visit(ProcessFile(pid, e->d_name))) break;
  }
  closedir(dir);
  return error;
}

bool ProcessMapping::Stat(struct stat* st) const {
  char range[48];
  std::snprintf(range, sizeof range, "%llx-%llx", static_cast<unsigned long long>(start_),
                static_cast<unsigned long long>(end_));
  return stat(("/proc/" + pid_ + "/map_files/" + range).c_str(), st) == 0;
}

bool ProcessMapping::MayWrite() const {
  if (writable_) return true;
  // maps shows what the mapping allows now; smaps's flags show what it may
  // be made to allow ("mw"). Read only for the mapping in question: smaps
  // walks the process's page tables.
  std::ifstream smaps("/proc/" + pid_ + "/smaps");
  bool in_range = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long start = 0, end = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%llx%c%llx ", &start, &dash, &end) == 3 && dash == '-') {
      in_range = start == start_ && end == end_;
    } else if (in_range && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" mw ") != std::string::npos;
    }
  }
  // Gone meanwhile, or not to be read: what the mapping allowed stands.
  return false;
}

namespace {

// The kernel's query of one mapping (linux/fs.h of Linux 6.11, which older
// headers lack): it picks the shared mappings of files out of the process's
// others without writing them all out as text.
struct ProcmapQuery {
  uint64_t size, query_flags, query_addr;
  uint64_t vma_start, vma_end, vma_flags, vma_page_size, vma_offset, inode;
  uint32_t dev_major, dev_minor, vma_name_size, build_id_size;
  uint64_t vma_name_addr, build_id_addr;
};
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr uint64_t kVmaWritable = 0x02, kVmaShared = 0x08, kCoveringOrNext = 0x10, kFileBacked = 0x20;

// The shared mappings of files in the maps open on `fd`, by the kernel's
// query: 0, or ENOTTY where the kernel has none.
int QuerySharedMappings(int fd, const std::string& pid, const std::function<bool(const ProcessMapping&)>& visit) {
  for (uint64_t from = 0;;) {
    ProcmapQuery q{};
    q.size = sizeof q;
    q.query_flags = kVmaShared | kCoveringOrNext | kFileBacked;
    q.query_addr = from;
    if (ioctl(fd, kProcmapQuery, &q) != 0) return errno == ENOENT ? 0 : errno;  // ENOENT: no more
    if (!visit(ProcessMapping(pid, q.vma_start, q.vma_end, makedev(q.dev_major, q.dev_minor),
                              static_cast<ino_t>(q.inode), (q.vma_flags & kVmaWritable) != 0)))
      return 0;
    from = q.vma_end;
  }
}

// The same, from the text of the maps open on `fd`.
int ReadSharedMappings(int fd, const std::string& pid, const std::function<bool(const ProcessMapping&)>& visit) {
  std::string text;
  char buf[16384];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    unsigned long long start = 0, stop = 0, ino = 0;
    char perms[8];
    unsigned maj = 0, min = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %x:%x %llu", &start, &stop, perms, &maj, &min, &ino) != 6)
      continue;
    // Anonymous memory has no inode; private mappings never reach the file.
    if (ino == 0 || perms[3] != 's') continue;
    if (!visit(ProcessMapping(pid, start, stop, makedev(maj, min), static_cast<ino_t>(ino), perms[1] == 'w'))) break;
  }
  return 0;
}

}  // namespace

int ForEachSharedMapping(const std::string& pid, const std::function<bool(const ProcessMapping&)>& visit) {
  int fd = open(("/proc/" + pid + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = QuerySharedMappings(fd, pid, visit);
  if (error == ENOTTY || error == EINVAL) error = ReadSharedMappings(fd, pid, visit);
  close(fd);
  return error;
}

void ForEachOtherProcess(const std::function<bool(const std::string& pid)>& visit) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  const std::string self = Self();
  while (const dirent* e = readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    if (!visit(pid)) break;
  }
  closedir(proc);
}

std::string ProcessName(const std::string& pid) { return FirstLine("/proc/" + pid + "/comm"); }

bool StartedByUs(const std::string& pid) {
  // The parent's number follows the state, after the name in parentheses,
  // which may hold blanks and parentheses of its own.
  const std::string stat = FirstLine("/proc/" + pid + "/stat");
  const size_t end = stat.rfind(')');
  char state = 0;
  long parent = 0;
  return end != std::string::npos && std::sscanf(stat.c_str() + end + 1, " %c %ld", &state, &parent) == 2 &&
         std::to_string(parent) == Self();
}

}  // namespace dorvex
