/*
 * Builds a throwaway directory tree for a test, gives its entries chosen sizes, times and
 * attributes, and deletes it all on destruction. Names passed in are relative to the root, and
 * missing parent directories are created on the way. Creating an entry changes its directory's
 * modification time, so directory times have to be set after the last addition. A textual snapshot
 * taken before and after a run shows whether anything was touched.
 */
#include "testing/temp_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

namespace dorvex {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void MakeParents(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw std::system_error(ec, "create_directories " + parent.string());
}

// Every path below `root`, parents before their children, links not followed.
std::vector<fs::path> Everything(const std::string& root) {
  std::vector<fs::path> all;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    all.push_back(it->path());
  // Paths compare component by component and a prefix sorts first, which puts D0 ahead of D0/D3.
  // The sort also makes the order independent of how the file system lists entries.
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace

TempTree::TempTree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dorvex-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the string holds the real name only after
  // this call.
  if (!mkdtemp(pattern.data())) Fail("mkdtemp " + pattern);
  root_ = pattern;
}

TempTree::~TempTree() {
  // Directories without write or search permission would keep their
  // contents; open each one up before going into it.
  std::error_code ec;
  chmod(root_.c_str(), 0700);
  fs::recursive_directory_iterator it(root_, ec), end;
  // The iterator descends into a directory on increment, so the chmod in the body comes just in
  // time. The lstat check keeps chmod from following a link out of the tree.
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(root_, ec);
}

std::string TempTree::Path(std::string_view rel) const { return rel.empty() ? root_ : root_ + "/" + std::string(rel); }

void TempTree::AddDir(std::string_view rel) {
  std::error_code ec;
  fs::create_directories(Path(rel), ec);
  if (ec) throw std::system_error(ec, "create_directories " + Path(rel));
}

void TempTree::AddFile(std::string_view rel, uint64_t size) {
  std::string path = Path(rel);
  MakeParents(path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("open " + path);
  // No data is written: the file is extended with zero bytes to `size`. An existing file of that
  // name was already emptied by O_TRUNC.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    Fail("ftruncate " + path);
  }
  close(fd);
}

void TempTree::AddLink(std::string_view rel, const std::string& target) {
  std::string path = Path(rel);
  MakeParents(path);
  if (symlink(target.c_str(), path.c_str()) != 0) Fail("symlink " + path);
}

// Returns false when the file system stored a different second than the one asked for, for example
// because its timestamps are coarser; failed calls throw instead.
bool TempTree::SetTime(std::string_view rel, const LocalTime& time) {
  tm t{};
  t.tm_year = time.year - 1900;
  t.tm_mon = time.month - 1;
  t.tm_mday = time.day;
  t.tm_hour = time.hour;
  t.tm_min = time.minute;
  t.tm_sec = time.second;
  // Lets mktime decide whether daylight saving applies on that date.
  t.tm_isdst = -1;
  time_t seconds = mktime(&t);
  if (seconds == -1) Fail("mktime");
  // The access time is left alone, and only the modification time is set, with zero nanoseconds.
  timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  std::string path = Path(rel);
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) Fail("utimensat " + path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) Fail("lstat " + path);
  return st.st_mtim.tv_sec == seconds;
}

// Covers links themselves, not their targets. The root is not in the list and keeps its time.
void TempTree::SetAllTimes(const LocalTime& time) {
  std::vector<fs::path> all = Everything(root_);
  for (auto it = all.rbegin(); it != all.rend(); ++it) SetTime(it->lexically_relative(root_).string(), time);
}

// Stores the value as hexadecimal text without a terminator, so 0x12 becomes four bytes. False
// means that the file system does not support the attribute; other errors throw.
bool TempTree::SetDosAttributes(std::string_view rel, uint8_t attr) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", attr);
  std::string path = Path(rel);
  if (lsetxattr(path.c_str(), "user.DOSATTRIB", text, std::char_traits<char>::length(text), 0) == 0) return true;
  if (errno == ENOTSUP) return false;
  Fail("lsetxattr " + path);
}

void TempTree::MakeReadOnly(std::string_view rel) {
  std::string path = Path(rel);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) Fail("lstat " + path);
  // The mask drops the three write bits and keeps the rest: 0644 becomes 0444.
  if (chmod(path.c_str(), st.st_mode & 07555) != 0) Fail("chmod " + path);
}

void TempTree::AddBusyTree(int dirs) {
  // The fixed seed makes the draws repeat from run to run, so a failing tree can be built again.
  uint32_t seed = 19920730;
  auto next = [&seed](uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat after short periods, so they are shifted out
    // before the remainder is taken.
    return (seed >> 8) % below;
  };
  static const char* const kExtensions[] = {"BAK", "TMP", "OLD", "SAV", "SYM", "LCK", "TXT", "EXE", "DOC", ""};
  // The two vectors run in parallel: entry i of `depths` is the depth of entry i of `open_dirs`.
  // They start with the root, so the first directory made is D0.
  std::vector<std::string> open_dirs = {""};
  std::vector<int> depths = {0};
  for (int made = 0; made < dirs; ++made) {
    size_t at = next(static_cast<uint32_t>(open_dirs.size()));
    std::string dir = open_dirs[at] + (open_dirs[at].empty() ? "D" : "/D") + std::to_string(made);
    AddDir(dir);
    // Hidden directories at the top are entered by a walk, deeper ones not.
    if (next(12) == 0) SetDosAttributes(dir, 0x12);
    // Directories down to depth 6 can become parents, so the random part ends at depth 7.
    if (depths[at] + 1 < 7) {
      open_dirs.push_back(dir);
      depths.push_back(depths[at] + 1);
    }
    for (uint32_t f = next(6); f > 0; --f) {
      const char* ext = kExtensions[next(10)];
      // Some names need converting from UTF-8 to code page 437 (an e acute).
      std::string base = "F" + std::to_string(next(100000)) + (next(8) == 0 ? "\xc3\xa9" : "");
      std::string name = dir + "/" + base + (*ext ? "." : "") + ext;
      AddFile(name, next(4) == 0 ? 0 : next(5000));
      // Days stop at 28 so that each drawn date exists in every month.
      SetTime(name, {1985 + static_cast<int>(next(20)), 1 + static_cast<int>(next(12)), 1 + static_cast<int>(next(28)),
                     static_cast<int>(next(24)), static_cast<int>(next(60)), static_cast<int>(next(60))});
    }
  }
  // 66 characters of DOS path and one more: the walk enters the first only.
  std::string deep = "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGG";
  // `deep` is 58 characters long and "/HHHH" makes it 63; a three-character drive prefix brings
  // that to 66, and the longer sibling to 67.
  AddFile(deep + "/HHHH/IN.BAK", 1);
  AddFile(deep + "/HHHHH/OUT.BAK", 1);
  SetTime(deep + "/HHHH/IN.BAK", {1999, 9, 9, 9, 9, 9});
  SetTime(deep + "/HHHHH/OUT.BAK", {1999, 9, 9, 9, 9, 9});
  // The link points back at the root, so a walk that followed it would come round to the same
  // directories again.
  AddLink("D0/LINKED", "..");
  SetTime("D0/LINKED", {1999, 9, 9, 9, 9, 9});
  // Directories keep a time of their own too, innermost first.
  std::vector<fs::path> all = Everything(root_);
  // Runs after the last file and link are in place, since adding them would have changed these
  // times again. symlink_status keeps links out of this pass.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (fs::is_directory(fs::symlink_status(*it)))
      SetTime(it->lexically_relative(root_).string(), {1999, 9, 9, 9, 9, 9});
  SetTime("", {1999, 9, 9, 9, 9, 9});
}

bool TempTree::Exists(std::string_view rel) const {
  struct stat st {};
  // A dangling link counts as existing, and any lstat failure reads as absent.
  return lstat(Path(rel).c_str(), &st) == 0;
}

// The inode reveals a file replaced under the same name, and the change time reveals an edit whose
// modification time was put back. Access times are left out because merely reading can alter them.
// File contents and the root itself are not recorded.
std::string TempTree::Snapshot() const {
  std::ostringstream out;
  for (const fs::path& p : Everything(root_)) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) Fail("lstat " + p.string());
    out << p.lexically_relative(root_).string() << " type " << (st.st_mode & S_IFMT) << " size " << st.st_size
        << " mode " << std::oct << (st.st_mode & 07777) << std::dec << " inode " << st.st_ino << " mtime "
        << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " ctime " << st.st_ctim.tv_sec << "."
        << st.st_ctim.tv_nsec;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(p.c_str(), target, sizeof target);
      // readlink adds no terminator, so the returned length bounds the string.
      if (n >= 0) out << " -> " << std::string(target, static_cast<size_t>(n));
    }
    char attr[256];
    ssize_t n = lgetxattr(p.c_str(), "user.DOSATTRIB", attr, sizeof attr);
    if (n >= 0) out << " DOSATTRIB " << std::string(attr, static_cast<size_t>(n));
    out << "\n";
  }
  return out.str();
}

}  // namespace dorvex
