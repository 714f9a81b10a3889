// The host directory drive on real trees: which host entries DOS sees and how,
// what the DOS layer refuses, and that nothing outside the drive, behind a
// link, behind a mount point of any kind or below the path limit is ever
// touched. Mounts are made in a mount namespace of the test's own, which goes
// away with it.

#include "platform/host/host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/drive.h"
#include "platform/dos/open_drive.h"
#include "platform/host/read_ahead-posix.h"
#include "testing/dos_search.h"
#include "testing/in_child.h"
#include "testing/read_ahead_watchdog.h"
#include "testing/scoped_time_zone.h"
#include "testing/seccomp.h"
#include "testing/temp_tree.h"
#include "walk/walk.h"

namespace dorvex {
namespace {

// A change made in the moment before the walk comes to a directory read
// ahead may go unseen, as one made just after it would: tests that change a
// directory read ahead let that moment pass before the walk comes.
void LetFindingsLapse() { std::this_thread::sleep_for(ReadAheadPool::kCheckStands * 5); }

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

time_t Utc(int year, int month, int day, int hour, int min, int sec) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return timegm(&t);
}

std::string Unpacked(TimeStamp stamp) {
  DateTimeParts p;
  UnpackDosTime(stamp, p);
  char text[40];
  std::snprintf(text, sizeof text, "%u/%02u/%02u %02u:%02u:%02u", p.year, p.month, p.day, p.hour, p.min, p.sec);
  return text;
}

// Each walk handler call of EraseEverything: "C:\DIR\NAME=code".
std::vector<std::string> g_walked;

void EraseEverything(const FindRecord& entry, std::string_view dir) {
  if (entry.attr & kAttrDirectory) return;
  std::string path = std::string(dir) + entry.name;
  EraseFile(path);
  g_walked.push_back(path + "=" + std::to_string(TakeIoResult()));
}

// Mounts the host drive at `root` as drive C:; false with *why when it
// cannot be opened.
bool MountHostAt(const std::string& root, std::string* why) {
  std::unique_ptr<Drive> drive = OpenHostDrive(root, why);
  if (!drive) return false;
  MountDrive(std::move(drive));
  return true;
}

class HostDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dorvex-host-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(tmpl.data())) << std::strerror(errno);
    base_ = tmpl;
    root_ = base_ + "/drive";
    outside_ = base_ + "/outside";
    fs::create_directory(root_);
    fs::create_directory(outside_);
    cwd_ = fs::current_path();
    g_walked.clear();
  }

  void TearDown() override {
    UnmountDrive();
    fs::current_path(cwd_);
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }

  void File(const std::string& rel, const std::string& content = "") const {
    std::ofstream out(Host(rel), std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << rel;
  }
  void Dir(const std::string& rel) const { ASSERT_TRUE(fs::create_directory(Host(rel))) << rel; }

  // False when the file system keeps no user extended attributes.
  bool SetDosAttrib(const std::string& rel, const std::string& value) const {
    return setxattr(Host(rel).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) == 0;
  }

  static void SetTime(const std::string& path, time_t when, int flags = 0) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, flags)) << path << ": " << std::strerror(errno);
  }

  void MountHost() const {
    std::string why;
    ASSERT_TRUE(MountHostAt(root_, &why)) << why;
  }

  // The record of the one entry at `path`, if a search finds it.
  static std::optional<FindRecord> Find(std::string_view path) {
    FindRecord record;
    FindFirstEntry(path, kAttrAll, record);
    if (SearchError() != 0) return std::nullopt;
    return record;
  }

  static uint16_t Erase(std::string_view path) {
    EraseFile(path);
    return TakeIoResult();
  }

  bool Exists(const std::string& rel) const {
    struct stat st {};
    return lstat(Host(rel).c_str(), &st) == 0;
  }

  std::string base_, root_, outside_, mounted_;
  fs::path cwd_;
};

TEST_F(HostDriveTest, SeesOnlyNamesDosCanHold) {
  for (const char* name : {"NOTES.BAK", "notes.txt", "caf\xc3\xa9.txt", "\xc2\xa3.txt", "noext", "A.BAK", "a.bak",
                           "b.bak", "B.bak", "Long file name.txt", "REPORT.BAKUP", "LONGFILENAME.BAK", "has blank.bak",
                           ".hidden", ".BAK", "a+b.bak", "x.y.bak", "\xe6\x97\xa5\xe6\x9c\xac.bak", "\xe9t\xe9.bak"})
    File(name, "x");
  MountHost();
  // Capitals as DOS shows them; "café" loses its accent as UpCaseIntl folds
  // it, and "£" (9Ch) sorts after the letters.
  EXPECT_EQ((Names{"A.BAK", "CAFE.TXT", "NOEXT", "NOTES.BAK", "NOTES.TXT", "\x9C.TXT"}), SearchNames("C:\\*.*"));
  EXPECT_EQ((Names{"A.BAK", "NOTES.BAK"}), SearchNames("C:\\*.BAK"));

  WalkTree("C:\\", "*.BAK", kAttrAll, EraseEverything);
  EXPECT_EQ((Names{"C:\\A.BAK=0", "C:\\NOTES.BAK=0"}), g_walked);
  // Of "a.bak" and "A.BAK" only the capitals went; nothing DOS cannot name did.
  EXPECT_FALSE(Exists("A.BAK"));
  EXPECT_FALSE(Exists("NOTES.BAK"));
  for (const char* kept : {"a.bak", "b.bak", "B.bak", "REPORT.BAKUP", "LONGFILENAME.BAK", "has blank.bak", ".BAK",
                           "a+b.bak", "x.y.bak", "\xe6\x97\xa5\xe6\x9c\xac.bak", "\xe9t\xe9.bak"})
    EXPECT_TRUE(Exists(kept)) << kept;
}

TEST_F(HostDriveTest, FoldedDirectoryNamesLeadToTheCapitalOne) {
  Dir("sub");
  Dir("SUB");
  File("sub/lower.txt");
  File("SUB/upper.txt");
  Dir("Mixed");
  Dir("MIXED.");  // no DOS name of its own: a trailing dot
  MountHost();
  EXPECT_EQ((Names{"MIXED", "SUB"}), SearchNames("C:\\*.*"));
  EXPECT_EQ((Names{".", "..", "UPPER.TXT"}), SearchNames("C:\\SUB\\*.*"));
}

TEST_F(HostDriveTest, DotsFirstThenDosNameOrder) {
  Dir("sub");
  for (const char* name : {"zeta", "alpha.txt", "A-B", "A!", "AB", "a.bak", "\xc3\x87.txt"})
    File(std::string("sub/") + name);
  Dir("sub/Deep");
  MountHost();
  EXPECT_EQ((Names{"SUB"}), SearchNames("C:\\*.*"));
  EXPECT_EQ((Names{".", "..", "A!", "A-B", "A.BAK", "AB", "ALPHA.TXT", "DEEP", "ZETA", "\x80.TXT"}),
            SearchNames("C:\\SUB\\*.*"));
  EXPECT_EQ((Names{".", ".."}), SearchNames("C:\\SUB\\DEEP\\*.*"));
  FindRecord record;
  FindFirstEntry("C:\\SUB\\DEEP\\*.*", kAttrAll, record);
  for (const char* dots : {".", ".."}) {
    ASSERT_EQ(0, SearchError());
    EXPECT_EQ(dots, record.name);
    EXPECT_EQ(kAttrDirectory, record.attr) << dots;
    EXPECT_EQ(0u, record.size) << dots;
    FindNextEntry(record);
  }
}

TEST_F(HostDriveTest, AttributesWithoutStoredBits) {
  File("plain.txt");
  Dir("dir");
  File("ro.txt");
  fs::permissions(Host("ro.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Dir("rodir");
  fs::permissions(Host("rodir"), fs::perms::owner_read | fs::perms::owner_exec);
  MountHost();
  struct Case {
    const char* path;
    uint8_t attr;
  } cases[] = {{"C:\\PLAIN.TXT", 0x20}, {"C:\\DIR", 0x10}, {"C:\\RO.TXT", 0x21}, {"C:\\RODIR", 0x10}};
  for (const Case& c : cases) {
    std::optional<FindRecord> record = Find(c.path);
    ASSERT_TRUE(record) << c.path;
    EXPECT_EQ(c.attr, record->attr) << c.path;
  }
  // Read-only by permission is refused as DOS refuses it.
  EXPECT_EQ(kDosAccessDenied, Erase("C:\\RO.TXT"));
  EXPECT_EQ(kDosAccessDenied, Erase("C:\\DIR"));
  EXPECT_TRUE(Exists("ro.txt"));
  EXPECT_TRUE(Exists("dir"));
}

// Samba's form: the text "0x2", a NUL and a binary block (in octal escapes)
// that holds the digits "21" too, which must not be read as attributes.
constexpr char kSambaBlock[] = "0x2\0\4\0\4\00021\21\0\0\0";

TEST_F(HostDriveTest, AttributesFromDosAttrib) {
  File("probe");
  if (!SetDosAttrib("probe", "0x20"))
    GTEST_SKIP() << "no user extended attributes on " << base_ << ": " << std::strerror(errno);
  struct Case {
    const char* name;
    bool dir;
    std::string value;
    uint8_t attr;
  } cases[] = {
      {"F1", false, "0x21", 0x21},
      {"F2", false, std::string("0x21\0", 5), 0x21},
      {"F3", false, std::string(kSambaBlock, sizeof kSambaBlock - 1), 0x02},
      {"F4", false, "0x26", 0x26},
      {"F5", false, "0x0", 0x00},
      {"F6", false, "0x2a", 0x22},  // no label on a host drive
      {"F7", false, "0x30", 0x20},  // the directory bit follows the file type
      {"F8", false, "hello", 0x20},
      {"F9", false, "0x", 0x20},
      {"F10", false, "0xZZ", 0x20},
      {"F11", false, std::string("0x21\0", 5) + std::string(2000, '\x5a'), 0x21},
      {"D1", true, "0x12", 0x12},
      {"D2", true, "0x10", 0x10},
      {"D3", true, "0x0", 0x10},
      {"D4", true, "0x16", 0x16},
  };
  for (const Case& c : cases) {
    if (c.dir)
      Dir(c.name);
    else
      File(c.name);
    ASSERT_TRUE(SetDosAttrib(c.name, c.value)) << c.name << ": " << std::strerror(errno);
  }
  File("RO");
  ASSERT_TRUE(SetDosAttrib("RO", "0x20"));
  fs::permissions(Host("RO"), fs::perms::owner_read);
  MountHost();
  for (const Case& c : cases) {
    std::optional<FindRecord> record = Find(std::string("C:\\") + c.name);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(c.attr, record->attr) << c.name;
  }
  std::optional<FindRecord> ro = Find("C:\\RO");
  ASSERT_TRUE(ro);
  EXPECT_EQ(0x21, ro->attr);
  // A hidden directory is found only when hidden entries are asked for.
  EXPECT_EQ((Names{"D2", "D3", "F1", "F10", "F11", "F2", "F5", "F7", "F8", "F9", "PROBE", "RO"}),
            SearchNames("C:\\*.*", kAttrDirectory | kAttrArchive));
}

TEST_F(HostDriveTest, SizesAreWholeAbove4GiB) {
  struct Case {
    const char* name;
    off_t size;
  } cases[] = {{"ONE", 1}, {"FOURGIB", off_t{1} << 32}, {"FOURGIB1", (off_t{1} << 32) + 1}, {"EMPTY", 0}};
  for (const Case& c : cases) {
    File(c.name);
    if (truncate(Host(c.name).c_str(), c.size) != 0)
      GTEST_SKIP() << "cannot make a sparse file of " << c.size << " bytes: " << std::strerror(errno);
  }
  MountHost();
  for (const Case& c : cases) {
    std::optional<FindRecord> record = Find(std::string("C:\\") + c.name);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(static_cast<uint64_t>(c.size), record->size) << c.name;
  }
}

TEST_F(HostDriveTest, TimeStampsAreLocalAndClamped) {
  ScopedTimeZone zone("XST-3");  // three hours east of UTC, no summer time
  struct Case {
    const char* name;
    time_t mtime;
    const char* shown;
  } cases[] = {
      {"T1992", Utc(1992, 7, 30, 11, 5, 9), "1992/07/30 14:05:08"},
      {"T1970", 0, "1980/01/01 00:00:00"},
      // Local time is already 1980 here, so nothing is clamped.
      {"T1979", Utc(1979, 12, 31, 22, 0, 0), "1980/01/01 01:00:00"},
      {"T2107", Utc(2107, 12, 31, 20, 59, 59), "2107/12/31 23:59:58"},
      {"T2108", Utc(2107, 12, 31, 22, 0, 0), "2107/12/31 23:59:58"},
      {"T2200", Utc(2200, 1, 1, 0, 0, 0), "2107/12/31 23:59:58"},
  };
  std::vector<const Case*> held;  // the times this file system can hold
  for (const Case& c : cases) {
    File(c.name);
    timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    struct stat st {};
    if (utimensat(AT_FDCWD, Host(c.name).c_str(), times, 0) == 0 && stat(Host(c.name).c_str(), &st) == 0 &&
        st.st_mtime == c.mtime)
      held.push_back(&c);
  }
  ASSERT_GE(held.size(), 3u) << "1970 to 2038 is within every file system's reach";
  MountHost();
  for (const Case* c : held) {
    std::optional<FindRecord> record = Find(std::string("C:\\") + c->name);
    ASSERT_TRUE(record) << c->name;
    EXPECT_EQ(c->shown, Unpacked(record->time)) << c->name;
  }
}

TEST_F(HostDriveTest, TimesBeyondTheHostCalendarAreClamped) {
  // tmpfs keeps 64-bit times, further off than localtime can convert.
  if (mount("dorvex-test", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounted_ = root_;
  struct Case {
    const char* name;
    time_t mtime;
    const char* shown;
  } cases[] = {
      {"FAR", time_t{1} << 40, "2107/12/31 23:59:58"},
      {"FARTHER", time_t{100000000000000000}, "2107/12/31 23:59:58"},
      {"LONGAGO", -time_t{100000000000000000}, "1980/01/01 00:00:00"},
  };
  for (const Case& c : cases) {
    File(c.name);
    SetTime(Host(c.name), c.mtime);
    struct stat st {};
    ASSERT_EQ(0, stat(Host(c.name).c_str(), &st));
    if (st.st_mtime != c.mtime) GTEST_SKIP() << "the file system cannot hold the time of " << c.name;
  }
  MountHost();
  for (const Case& c : cases) {
    std::optional<FindRecord> record = Find(std::string("C:\\") + c.name);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(c.shown, Unpacked(record->time)) << c.name;
  }
}

TEST_F(HostDriveTest, LinksAreFilesOfTheirOwn) {
  ScopedTimeZone zone("UTC0");
  std::ofstream(outside_ + "/victim.bak") << "keep";
  fs::create_directory(outside_ + "/dir");
  std::ofstream(outside_ + "/dir/X.BAK") << "keep";
  SetTime(outside_ + "/victim.bak", Utc(1995, 6, 1, 12, 0, 0));
  std::string target = outside_ + "/victim.bak";
  fs::create_symlink(target, Host("LINK.BAK"));
  SetTime(Host("LINK.BAK"), Utc(2001, 6, 1, 12, 0, 0), AT_SYMLINK_NOFOLLOW);
  fs::create_directory_symlink(outside_ + "/dir", Host("DIRLINK"));
  Dir("sub");
  File("sub/Y.BAK", "y");
  fs::create_directory_symlink("sub", Host("INLINK"));
  fs::create_symlink("nowhere", Host("DANGLE.BAK"));
  MountHost();

  std::optional<FindRecord> link = Find("C:\\LINK.BAK");
  ASSERT_TRUE(link);
  EXPECT_EQ(kAttrArchive, link->attr);
  EXPECT_EQ(target.size(), link->size);  // the link's own size, not the file's 4 bytes
  EXPECT_EQ("2001/06/01 12:00:00", Unpacked(link->time));
  for (const char* dir_link : {"C:\\DIRLINK", "C:\\INLINK"}) {
    std::optional<FindRecord> record = Find(dir_link);
    ASSERT_TRUE(record) << dir_link;
    EXPECT_EQ(kAttrArchive, record->attr) << dir_link;
  }
  EXPECT_EQ((Names{"error 3"}), SearchNames("C:\\DIRLINK\\*.*"));
  EXPECT_EQ((Names{"error 3"}), SearchNames("C:\\INLINK\\*.*"));
  EXPECT_EQ(kDosPathNotFound, Erase("C:\\DIRLINK\\X.BAK"));

  WalkTree("C:\\", "*.BAK", kAttrAll, EraseEverything);
  EXPECT_EQ((Names{"C:\\DANGLE.BAK=0", "C:\\LINK.BAK=0", "C:\\SUB\\Y.BAK=0"}), g_walked);
  EXPECT_FALSE(Exists("LINK.BAK"));
  EXPECT_FALSE(Exists("DANGLE.BAK"));
  EXPECT_TRUE(Exists("INLINK"));
  std::ifstream victim(target);
  std::string content;
  victim >> content;
  EXPECT_EQ("keep", content);
  EXPECT_TRUE(fs::exists(outside_ + "/dir/X.BAK"));
}

TEST_F(HostDriveTest, SpecialFilesAreNotSeen) {
  File("REAL.BAK");
  ASSERT_EQ(0, mkfifo(Host("PIPE.BAK").c_str(), 0644));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = Host("SOCK.BAK");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << std::strerror(errno);
  close(sock);
  bool device = mknod(Host("DEV.BAK").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
  MountHost();
  EXPECT_EQ((Names{"REAL.BAK"}), SearchNames("C:\\*.*"));
  EXPECT_EQ(kDosFileNotFound, Erase("C:\\PIPE.BAK"));
  WalkTree("C:\\", "*.BAK", kAttrAll, EraseEverything);
  EXPECT_EQ((Names{"C:\\REAL.BAK=0"}), g_walked);
  EXPECT_TRUE(Exists("PIPE.BAK"));
  EXPECT_TRUE(Exists("SOCK.BAK"));
  if (device) {
    EXPECT_TRUE(Exists("DEV.BAK"));
  }
}

TEST_F(HostDriveTest, OtherFileSystemIsSeenButNotSearched) {
  Dir("mnt");
  if (mount("dorvex-test", Host("mnt").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounted_ = Host("mnt");
  File("mnt/IN.BAK", "in");
  File("OUT.BAK", "out");
  MountHost();
  std::optional<FindRecord> mnt = Find("C:\\MNT");
  ASSERT_TRUE(mnt);
  EXPECT_EQ(kAttrDirectory, mnt->attr);
  EXPECT_EQ((Names{"error 3"}), SearchNames("C:\\MNT\\*.*"));
  EXPECT_EQ(kDosPathNotFound, Erase("C:\\MNT\\IN.BAK"));
  WalkTree("C:\\", "*.BAK", kAttrAll, EraseEverything);
  EXPECT_EQ((Names{"C:\\OUT.BAK=0"}), g_walked);
  EXPECT_TRUE(Exists("mnt/IN.BAK"));
}

TEST_F(HostDriveTest, UnreadableDirectoryIsSeenButNotSearched) {
  Dir("locked");
  File("locked/IN.BAK");
  Dir("noexec");  // its names can be read, but not what they are
  File("noexec/IN.BAK");
  File("OUT.BAK");
  fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  fs::permissions(root_, fs::perms::all);
  fs::permissions(Host("locked"), fs::perms::none);
  fs::permissions(Host("noexec"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Permissions do not bind root, so a root test looks as nobody, in a child.
  const std::string seen_as_nobody = InChild([this] {
    std::string seen;
    if (!BecomeNobody()) {
      seen = "skip";
    } else {
      std::string why;
      std::unique_ptr<Drive> drive = OpenHostDrive(root_, &why);
      if (drive) {
        MountDrive(std::move(drive));
        std::optional<FindRecord> locked = Find("C:\\LOCKED");
        seen += locked ? "LOCKED " + std::to_string(locked->attr) : "no LOCKED";
        for (const char* pattern : {"C:\\LOCKED\\*.*", "C:\\NOEXEC\\*.*"})
          for (const std::string& name : SearchNames(pattern)) seen += "|" + name;
        WalkTree("C:\\", "*.BAK", kAttrAll, EraseEverything);
        for (const std::string& walked : g_walked) seen += "|" + walked;
        UnmountDrive();
      } else {
        seen = why;
      }
    }
    return seen;
  });
  fs::permissions(Host("locked"), fs::perms::owner_all);
  fs::permissions(Host("noexec"), fs::perms::owner_all);
  if (seen_as_nobody == "skip") GTEST_SKIP() << "cannot become nobody";
  EXPECT_EQ("LOCKED 16|error 5|error 5|C:\\OUT.BAK=0", seen_as_nobody);
  EXPECT_TRUE(Exists("locked/IN.BAK"));
  EXPECT_TRUE(Exists("noexec/IN.BAK"));
  EXPECT_FALSE(Exists("OUT.BAK"));
}

TEST_F(HostDriveTest, BindMountsAreSeenButNotEntered) {
  std::ofstream(outside_ + "/KEEP.BAK") << "keep";
  std::ofstream(outside_ + "/VICTIM.BAK") << "keep";
  Dir("BOUND");
  File("FILE.BAK", "mount point");
  File("OUT.BAK", "out");
  struct stat inside {
  }, outside{};
  ASSERT_EQ(0, stat(root_.c_str(), &inside));
  ASSERT_EQ(0, stat(outside_.c_str(), &outside));
  ASSERT_EQ(inside.st_dev, outside.st_dev) << "the bind mount must not differ by its device number";
  const std::string seen = InChild([this] {
    if (!EnterPrivateMountNamespace()) return std::string("skip: no mount namespace: ") + std::strerror(errno);
    if (mount(outside_.c_str(), Host("BOUND").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount((outside_ + "/VICTIM.BAK").c_str(), Host("FILE.BAK").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("skip: cannot bind mount: ") + std::strerror(errno);
    std::string why;
    if (!MountHostAt(root_, &why)) return why;
    std::optional<FindRecord> bound = Find("C:\\BOUND");
    std::string out = bound ? "BOUND " + std::to_string(bound->attr) : "no BOUND";
    for (const std::string& name : SearchNames("C:\\BOUND\\*.*")) out += "|" + name;
    out += "|erase " + std::to_string(Erase("C:\\BOUND\\KEEP.BAK"));
    WalkTree("C:\\", "*.BAK", kAttrAll, EraseEverything);
    for (const std::string& walked : g_walked) out += "|" + walked;
    UnmountDrive();
    return out;
  });
  if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
  // The file that is a mount point cannot be unlinked; only the drive's own went.
  EXPECT_EQ("BOUND 16|error 3|erase 3|C:\\FILE.BAK=5|C:\\OUT.BAK=0", seen);
  EXPECT_TRUE(fs::exists(outside_ + "/KEEP.BAK"));
  EXPECT_TRUE(fs::exists(outside_ + "/VICTIM.BAK"));
  EXPECT_TRUE(Exists("FILE.BAK"));
  EXPECT_FALSE(Exists("OUT.BAK"));
}

TEST_F(HostDriveTest, HostRootIsRefusedHoweverReached) {
  Dir("HOST");
  // Only opened, never walked, so that a regression could not sweep the machine.
  const std::string why = InChild([this] {
    if (!EnterPrivateMountNamespace()) return std::string("skip: no mount namespace: ") + std::strerror(errno);
    if (mount("/", Host("HOST").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("skip: cannot bind mount: ") + std::strerror(errno);
    std::string reason;
    return OpenHostDrive(Host("HOST"), &reason) ? std::string("opened") : reason;
  });
  if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
  EXPECT_EQ("refusing to sweep the host's root directory", why);
}

// The host's root is told by its device and inode together: the root of
// another file system has the same inode number (here, in a root moved to
// one tmpfs, the root of a second tmpfs), and is a drive like any other.
TEST_F(HostDriveTest, HostRootIsToldByDeviceAndInodeTogether) {
  Dir("ROOT");
  const std::string opened = InChild([this] {
    if (!EnterPrivateMountNamespace()) return std::string("skip: no mount namespace: ") + std::strerror(errno);
    const std::string root = Host("ROOT");
    if (mount("dorvex-test", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0 ||
        mkdir((root + "/OTHER").c_str(), 0755) != 0 ||
        mount("dorvex-test", (root + "/OTHER").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
      return std::string("skip: cannot mount a tmpfs here: ") + std::strerror(errno);
    // A drive is told from the system's directories through the mount table.
    if (mkdir((root + "/proc").c_str(), 0755) != 0 ||
        mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      return std::string("skip: cannot mount /proc here: ") + std::strerror(errno);
    if (chroot(root.c_str()) != 0 || chdir("/") != 0)
      return std::string("skip: cannot chroot: ") + std::strerror(errno);
    struct stat host_root {};
    struct stat other {};
    if (stat("/", &host_root) != 0 || stat("/OTHER", &other) != 0 || host_root.st_ino != other.st_ino ||
        host_root.st_dev == other.st_dev)
      return std::string("skip: the two roots do not share an inode number");
    std::string out;
    for (const char* path : {"/", "/OTHER"}) {
      std::string why;
      out += std::string(path) + ": " + (OpenHostDrive(path, &why) ? std::string("opened") : why) + "\n";
    }
    return out;
  });
  if (opened.rfind("skip: ", 0) == 0) GTEST_SKIP() << opened.substr(6);
  EXPECT_EQ("/: refusing to sweep the host's root directory\n/OTHER: opened\n", opened);
}

TEST_F(HostDriveTest, RootThatCannotBeSearchedOrReadCannotServe) {
  Dir("READABLE");
  File("READABLE/IN.BAK");
  Dir("SEARCHABLE");
  File("SEARCHABLE/IN.BAK");
  Dir("EMPTY");  // nothing in it to stat, so only the check itself can tell
  fs::permissions(base_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(Host("READABLE"), fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(Host("EMPTY"), fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(Host("SEARCHABLE"), fs::perms::owner_exec | fs::perms::others_exec);
  // Permissions do not bind root, so the drives are opened as nobody.
  const std::string seen = InChild([this] {
    if (!BecomeNobody()) return std::string("skip");
    std::string out;
    for (const char* rel : {"READABLE", "EMPTY", "SEARCHABLE"}) {
      std::string why;
      out += std::string(rel) + ": " + (OpenHostDrive(Host(rel), &why) ? "opened" : why) + "\n";
    }
    return out;
  });
  for (const char* rel : {"READABLE", "EMPTY", "SEARCHABLE"}) fs::permissions(Host(rel), fs::perms::owner_all);
  if (seen == "skip") GTEST_SKIP() << "cannot become nobody";
  EXPECT_EQ(
      "READABLE: cannot search the directory: permission denied\n"
      "EMPTY: cannot search the directory: permission denied\n"
      "SEARCHABLE: cannot read the directory: permission denied\n",
      seen);
}

TEST_F(HostDriveTest, DirectoriesBeyondThePathLimitAreNotEntered) {
  // "C:\" and these make 59 characters; a leaf of 6 makes 66, one of 7 makes 67.
  std::string path;
  for (const char* part : {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd", "eeeeee", "ffffff", "gggggg"}) {
    path += path.empty() ? part : std::string("/") + part;
    Dir(path);
  }
  Dir(path + "/hhhhhh");
  File(path + "/hhhhhh/F.BAK");
  Dir(path + "/hhhhhhh");
  File(path + "/hhhhhhh/F.BAK");
  Dir(path + "/hhhhhhh/deeper");
  File(path + "/hhhhhhh/deeper/G.BAK");
  MountHost();
  std::string dos = "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEE\\FFFFFF\\GGGGGG\\";
  ASSERT_EQ(59u, dos.size() - 1);
  EXPECT_EQ((Names{"HHHHHH", "HHHHHHH"}), SearchNames(dos + "H*.*"));
  EXPECT_EQ((Names{"error 3"}), SearchNames(dos + "HHHHHHH\\*.*"));
  EXPECT_EQ(kDosPathNotFound, Erase(dos + "HHHHHHH\\F.BAK"));

  WalkTree("C:\\", "*.BAK", kAttrAll, EraseEverything);
  EXPECT_EQ((Names{dos + "HHHHHH\\F.BAK=0"}), g_walked);
  EXPECT_TRUE(Exists(path + "/hhhhhhh/F.BAK"));
  EXPECT_TRUE(Exists(path + "/hhhhhhh/deeper/G.BAK"));
}

TEST_F(HostDriveTest, CurrentDirectoryBelowTheRoot) {
  Dir("sub");
  Dir("sub/Deep");
  Dir("Long name");
  File("sub/IN.BAK");
  MountHost();
  struct Case {
    std::string where;
    const char* shown;
  } cases[] = {
      {base_, "C:\\"},
      {outside_, "C:\\"},
      {root_, "C:\\"},
      {Host("sub"), "C:\\SUB"},
      {Host("sub/Deep"), "C:\\SUB\\DEEP"},
      {Host("Long name"), "C:\\"},
  };
  for (const Case& c : cases) {
    fs::current_path(c.where);
    EXPECT_EQ(c.shown, CurrentDirectory()) << c.where;
  }
  // A path without the root is taken from the current directory.
  fs::current_path(Host("sub"));
  EXPECT_EQ((Names{"IN.BAK"}), SearchNames("*.BAK"));
  // Reading a directory leaves the working directory where it was.
  EXPECT_EQ((Names{"SUB"}), SearchNames("C:\\*.*"));
  EXPECT_EQ(fs::path(Host("sub")), fs::current_path());
}

TEST_F(HostDriveTest, CurrentDirectoryThatDosCannotNameIsTheRoot) {
  Dir("sub");
  Dir("SUB");
  MountHost();
  fs::current_path(Host("SUB"));
  EXPECT_EQ("C:\\SUB", CurrentDirectory());
  // "sub" is not what DOS calls SUB: that is the other directory.
  fs::current_path(Host("sub"));
  EXPECT_EQ("C:\\", CurrentDirectory());
}

TEST_F(HostDriveTest, ChangedEntriesAreNotErased) {
  for (const char* name : {"FILLED.TMP", "SWAPPED.TMP", "TOUCHED.TMP", "GONE.TMP", "SAME.TMP"}) File(name);
  MountHost();
  EXPECT_EQ((Names{"FILLED.TMP", "GONE.TMP", "SAME.TMP", "SWAPPED.TMP", "TOUCHED.TMP"}), SearchNames("C:\\*.TMP"));
  struct stat old {};
  ASSERT_EQ(0, stat(Host("SWAPPED.TMP").c_str(), &old));
  std::ofstream(Host("FILLED.TMP"), std::ios::app) << "data written since the listing";
  // Another empty file of the same time under the same name.
  File("swap.new");
  timespec times[2] = {old.st_mtim, old.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, Host("swap.new").c_str(), times, 0));
  ASSERT_EQ(0, rename(Host("swap.new").c_str(), Host("SWAPPED.TMP").c_str()));
  SetTime(Host("TOUCHED.TMP"), Utc(2001, 1, 1, 0, 0, 0));
  ASSERT_EQ(0, unlink(Host("GONE.TMP").c_str()));

  EXPECT_EQ(kDosAccessDenied, Erase("C:\\FILLED.TMP"));
  EXPECT_EQ(kDosAccessDenied, Erase("C:\\SWAPPED.TMP"));
  EXPECT_EQ(kDosAccessDenied, Erase("C:\\TOUCHED.TMP"));
  EXPECT_EQ(kDosFileNotFound, Erase("C:\\GONE.TMP"));
  EXPECT_EQ(kDosOk, Erase("C:\\SAME.TMP"));
  EXPECT_TRUE(Exists("FILLED.TMP"));
  EXPECT_EQ(30u, fs::file_size(Host("FILLED.TMP")));
  EXPECT_TRUE(Exists("SWAPPED.TMP"));
  EXPECT_TRUE(Exists("TOUCHED.TMP"));
  EXPECT_FALSE(Exists("SAME.TMP"));
}

TEST_F(HostDriveTest, ChangesDosWouldSeeAreNotErased) {
  File("probe");
  const bool xattrs = SetDosAttrib("probe", "0x20");
  auto set_attrib = [](const char* value) {
    return [value](const std::string& path) {
      ASSERT_EQ(0, setxattr(path.c_str(), "user.DOSATTRIB", value, std::strlen(value), 0)) << std::strerror(errno);
    };
  };
  // New data, with the modification time put back as it was.
  auto write_back_dated = [](std::ios::openmode mode, const char* data) {
    return [mode, data](const std::string& path) {
      struct stat before {};
      ASSERT_EQ(0, stat(path.c_str(), &before));
      std::ofstream(path, std::ios::out | mode) << data;
      timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    };
  };
  struct Case {
    const char* name;
    bool needs_xattrs;
    std::function<void(const std::string& path)> change;
    uint16_t result;
  } cases[] = {
      {"CHMOD.TMP", false, [](const std::string& path) { ASSERT_EQ(0, chmod(path.c_str(), 0444)); }, kDosAccessDenied},
      {"READONLY.TMP", true, set_attrib("0x21"), kDosAccessDenied},
      {"HIDDEN.TMP", true, set_attrib("0x22"), kDosAccessDenied},
      {"GREW.TMP", false, write_back_dated(std::ios::app, "more"), kDosAccessDenied},
      {"REWRITE.TMP", false, write_back_dated(std::ios::trunc, "xyz"), kDosAccessDenied},
      // Reading changes nothing DOS sees.
      {"READ.TMP", false, [](const std::string& path) { std::ifstream(path).get(); }, kDosOk},
      {"SAME.TMP", false, [](const std::string&) {}, kDosOk},
  };
  for (const Case& c : cases) File(c.name, "abc");
  MountHost();
  EXPECT_EQ((Names{"CHMOD.TMP", "GREW.TMP", "HIDDEN.TMP", "READ.TMP", "READONLY.TMP", "REWRITE.TMP", "SAME.TMP"}),
            SearchNames("C:\\*.TMP"));
  // A change within the clock tick of the listing could keep its change time.
  timespec listed{}, now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &listed);
  do clock_gettime(CLOCK_REALTIME_COARSE, &now);
  while (now.tv_sec == listed.tv_sec && now.tv_nsec == listed.tv_nsec);
  for (const Case& c : cases) {
    if (c.needs_xattrs && !xattrs) continue;
    c.change(Host(c.name));
    EXPECT_EQ(c.result, Erase(std::string("C:\\") + c.name)) << c.name;
    EXPECT_EQ(c.result != kDosOk, Exists(c.name)) << c.name;
  }
}

TEST_F(HostDriveTest, DirectorySwappedSinceTheListingIsNotEntered) {
  Dir("SUB");
  File("SUB/KEEP.BAK", "x");
  MountHost();
  EXPECT_EQ((Names{"SUB"}), SearchNames("C:\\*.*"));
  // Another directory now stands under the listed name.
  ASSERT_EQ(0, rename(Host("SUB").c_str(), Host("OLDSUB").c_str()));
  Dir("SUB");
  File("SUB/OTHER.BAK", "y");
  LetFindingsLapse();
  FindRecord record;
  FindFirstEntry("C:\\SUB\\*.*", kAttrAll, record);
  EXPECT_EQ(kDosPathNotFound, SearchError());
  EXPECT_EQ(kDosPathNotFound, Erase("C:\\SUB\\OTHER.BAK"));
  EXPECT_TRUE(Exists("SUB/OTHER.BAK"));
}

TEST_F(HostDriveTest, OpenRefusesRootAndMissingPaths) {
  fs::create_directory_symlink("/", base_ + "/to-root");
  std::ofstream(base_ + "/plain") << "x";
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {"/", "root directory"},
      {"//", "root directory"},
      {"/tmp/..", "root directory"},
      {base_ + "/to-root", "root directory"},
      {base_ + "/missing", "no such file or directory"},
      {base_ + "/plain", "not a directory"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(nullptr, OpenHostDrive(c.path, &why)) << c.path;
    EXPECT_NE(std::string::npos, why.find(c.reason)) << c.path << ": " << why;
  }
  std::string why;
  EXPECT_NE(nullptr, OpenHostDrive(root_, &why)) << why;
}

TEST_F(HostDriveTest, ConfiguredDriveNamesThePathInItsRefusal) {
  const char* old = std::getenv("DORVEX_DRIVE");
  std::string saved = old ? old : "";
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {base_ + "/missing", "cannot use " + base_ + "/missing as drive C: no such file or directory"},
      {"/", "cannot use / as drive C: refusing to sweep the host's root directory"},
  };
  for (const Case& c : cases) {
    setenv("DORVEX_DRIVE", c.value.c_str(), 1);
    std::string why;
    EXPECT_EQ(nullptr, OpenConfiguredDrive(&why)) << c.value;
    EXPECT_EQ(c.message, why);
  }
  setenv("DORVEX_DRIVE", root_.c_str(), 1);
  std::string why;
  EXPECT_NE(nullptr, OpenConfiguredDrive(&why)) << why;
  if (old)
    setenv("DORVEX_DRIVE", saved.c_str(), 1);
  else
    unsetenv("DORVEX_DRIVE");
}

}  // namespace
}  // namespace dorvex

namespace dorvex {
namespace {

// Every entry a walk of "*.*" hands over, as "C:\DIR\NAME attr size time",
// with the result of erasing each .BAK file on the way.
std::vector<std::string> g_seen;

void RecordAndEraseBak(const FindRecord& entry, std::string_view dir) {
  std::string path = std::string(dir) + entry.name;
  std::string line = path + " " + std::to_string(entry.attr) + " " + std::to_string(entry.size) + " " +
                     std::to_string(entry.time.Packed());
  if (!(entry.attr & kAttrDirectory) && entry.name.ends_with(".BAK")) {
    EraseFile(path);
    line += " erased " + std::to_string(TakeIoResult());
  }
  g_seen.push_back(line);
}

// Fixes the read-ahead threads of the drives opened in its scope, and
// watches that no walk there hangs on them.
class ScopedReadAheadThreads {
 public:
  explicit ScopedReadAheadThreads(int threads) { SetHostReadAheadThreads(threads); }
  ~ScopedReadAheadThreads() { SetHostReadAheadThreads(-1); }
  ScopedReadAheadThreads(const ScopedReadAheadThreads&) = delete;
  ScopedReadAheadThreads& operator=(const ScopedReadAheadThreads&) = delete;

 private:
  ReadAheadWatchdog watchdog_;
};

// A mark that passes over files not named *.KEP whatever their attributes,
// as the all-kinds sweep passes over files of no kind.
uint8_t PassOverAllButKep(const DirEntry& entry) {
  if (entry.attr & kAttrDirectory || entry.name.ends_with(".KEP")) return 2;
  return kMarkWhateverAttributes | 1;
}

// Under a mark that passes a file over whatever its attributes, the drive
// may leave its stored attributes unread; they are read before an erase of
// it is decided, for every other file before a search tells it by them, and
// for all once a mark that does not pass them over comes into force.
TEST_F(HostDriveTest, AttributesLeftUnreadAreReadBeforeTheyCount) {
  File("probe");
  if (!SetDosAttrib("probe", "0x20"))
    GTEST_SKIP() << "no user extended attributes on " << base_ << ": " << std::strerror(errno);
  fs::remove(Host("probe"));
  for (int threads : {0, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    for (const std::string dir : {"", "SUB/"}) {
      if (!dir.empty()) Dir("SUB");
      for (const auto& [name, value] :
           {std::pair{"RO.TXT", "0x21"}, {"HIDDEN.TXT", "0x22"}, {"RO.KEP", "0x21"}, {"HIDDEN.KEP", "0x22"}}) {
        File(dir + name);
        ASSERT_TRUE(SetDosAttrib(dir + name, value)) << name << ": " << std::strerror(errno);
      }
    }
    ScopedReadAheadThreads fixed(threads);
    SetEntryMark(PassOverAllButKep);
    MountHost();
    for (const std::string dir : {"C:\\", "C:\\SUB\\"}) {
      SCOPED_TRACE(dir);
      std::optional<FindRecord> kept = Find(dir + "RO.KEP");
      ASSERT_TRUE(kept);
      EXPECT_EQ(0x21, kept->attr);
      // Not passed over: found by what is stored.
      EXPECT_EQ(Names{"RO.KEP"}, SearchNames(dir + "*.KEP", kAttrArchive));
      // Passed over: found by its mode, with nothing read for it.
      std::optional<FindRecord> passed = Find(dir + "RO.TXT");
      ASSERT_TRUE(passed);
      EXPECT_EQ(kAttrArchive, passed->attr);
      EXPECT_EQ(kDosAccessDenied, Erase(dir + "RO.TXT"));
      EXPECT_EQ(kDosOk, Erase(dir + "HIDDEN.TXT"));
    }
    EXPECT_TRUE(Exists("RO.TXT"));
    EXPECT_TRUE(Exists("SUB/RO.TXT"));
    EXPECT_FALSE(Exists("HIDDEN.TXT"));
    EXPECT_FALSE(Exists("SUB/HIDDEN.TXT"));
    SetEntryMark(nullptr);
    std::optional<FindRecord> ro = Find("C:\\SUB\\RO.TXT");
    ASSERT_TRUE(ro);
    EXPECT_EQ(0x21, ro->attr);
    EXPECT_EQ((Names{"RO.KEP", "RO.TXT"}), SearchNames("C:\\SUB\\*.*", kAttrArchive));
    UnmountDrive();
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path(), ignored);
  }
}

// What a walk of `root` that erases .BAK files sees, with `threads` reading
// ahead; {"why"} when the drive does not open. `opened` runs once the drive
// is open, before the walk.
std::vector<std::string> WalkWithThreads(const std::string& root, int threads,
                                         const std::function<void()>& opened = {}) {
  ScopedReadAheadThreads fixed(threads);
  std::string why;
  if (!MountHostAt(root, &why)) return {why};
  if (opened) opened();
  g_seen.clear();
  WalkTree("C:\\", "*.*", kAttrAll, RecordAndEraseBak);
  UnmountDrive();
  return g_seen;
}

TEST(HostReadAhead, TheSameWalkWithAnyNumberOfThreads) {
  ScopedTimeZone zone("XST-3");
  std::vector<std::string> alone;
  for (int threads : {0, 1, 2, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TempTree tree;
    tree.AddBusyTree(400);
    std::vector<std::string> seen = WalkWithThreads(tree.Root(), threads);
    if (threads == 0) {
      alone = seen;
      // The tree is deep, wide and has directories the walk does not enter.
      auto has = [&seen](const std::string& text) {
        return std::any_of(seen.begin(), seen.end(),
                           [&text](const std::string& line) { return line.find(text) != std::string::npos; });
      };
      EXPECT_GT(seen.size(), 1000u);
      EXPECT_TRUE(has("\\HHHH\\IN.BAK 32 1 "));
      EXPECT_FALSE(has("OUT.BAK"));
      EXPECT_TRUE(has(" 18 0 ")) << "no hidden directory";
      EXPECT_TRUE(has(" erased 0"));
    } else {
      // The first line that differs says more than the whole of both.
      auto [a, b] = std::mismatch(alone.begin(), alone.end(), seen.begin(), seen.end());
      EXPECT_TRUE(a == alone.end() && b == seen.end())
          << "alone: " << (a == alone.end() ? "(end)" : *a) << "\nwith threads: " << (b == seen.end() ? "(end)" : *b);
    }
    EXPECT_FALSE(tree.Exists("AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGG/HHHH/IN.BAK"));
  }
}

// Directories changed after they were read ahead and before the walk comes
// to them: each is treated as the walk alone would treat it then.
TEST(HostReadAhead, DirectoriesChangedSinceTheReadAheadAreReadAgain) {
  auto scenario = [](int threads) {
    TempTree tree;
    for (const char* file :
         {"LOCKED/IN.BAK", "NOREAD/IN.BAK", "DEEP/LOCKED/IN.BAK", "SWAPPED/IN.BAK", "FILLED/KEEP.TXT", "SAME/IN.BAK"})
      tree.AddFile(file, 1);
    tree.AddDir("SWAPPED.NEW");
    tree.AddFile("SWAPPED.NEW/OTHER.BAK", 1);
    // Owned by nobody, who can change them; permissions bind nobody.
    for (const char* rel : {"", "LOCKED", "LOCKED/IN.BAK", "NOREAD", "NOREAD/IN.BAK", "DEEP", "DEEP/LOCKED",
                            "DEEP/LOCKED/IN.BAK", "SWAPPED", "SWAPPED/IN.BAK", "SWAPPED.NEW", "SWAPPED.NEW/OTHER.BAK",
                            "FILLED", "FILLED/KEEP.TXT", "SAME", "SAME/IN.BAK"})
      if (chown(tree.Path(rel).c_str(), 65534, 65534) != 0) return std::string("skip: chown");
    return InChild([&] {
      if (!BecomeNobody()) return std::string("skip: cannot become nobody");
      ScopedReadAheadThreads fixed(threads);
      std::string why;
      if (!MountHostAt(tree.Root(), &why)) return why;
      std::string out;
      for (const std::string& name : SearchNames("C:\\*.*")) out += name + " ";
      // Time for the read-ahead, and for the clock to move on from it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      chmod(tree.Path("LOCKED").c_str(), 0);
      chmod(tree.Path("NOREAD").c_str(), 0300);
      chmod(tree.Path("DEEP/LOCKED").c_str(), 0);
      rename(tree.Path("SWAPPED").c_str(), tree.Path("SWAPPED.OLD").c_str());
      rename(tree.Path("SWAPPED.NEW").c_str(), tree.Path("SWAPPED").c_str());
      std::ofstream(tree.Path("FILLED/NEW.BAK")) << "x";
      LetFindingsLapse();
      g_walked.clear();
      WalkTree("C:\\", "*.BAK", kAttrAll, EraseEverything);
      for (const std::string& walked : g_walked) out += "| " + walked;
      UnmountDrive();
      for (const char* rel : {"LOCKED", "NOREAD", "DEEP/LOCKED"}) chmod(tree.Path(rel).c_str(), 0700);
      return out;
    });
  };
  const std::string alone = scenario(0);
  if (alone.rfind("skip: ", 0) == 0) GTEST_SKIP() << alone.substr(6);
  EXPECT_EQ("DEEP FILLED LOCKED NOREAD SAME SWAPPED SWAPPED.NEW | C:\\FILLED\\NEW.BAK=0| C:\\SAME\\IN.BAK=0", alone);
  EXPECT_EQ(alone, scenario(4));
}

// A walk that stops early, with listings read ahead that it never took:
// unmounting the drive lets go of every directory it held open.
TEST(HostReadAhead, AWalkCutShortLeavesNoDirectoryOpen) {
  TempTree tree;
  tree.AddBusyTree(300);
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto before = open_descriptors();
  {
    ScopedReadAheadThreads fixed(4);
    std::string why;
    ASSERT_TRUE(MountHostAt(tree.Root(), &why)) << why;
    // Into one directory and out again, and time for the workers to fill the window.
    EXPECT_FALSE(SearchNames("C:\\*.*").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    UnmountDrive();
  }
  EXPECT_EQ(before, open_descriptors());
}

// Two marks told apart by every entry, and a walk that checks each entry
// against the one in force.
uint8_t MarkByLength(const DirEntry& entry) { return static_cast<uint8_t>(1 + entry.name.size()); }
uint8_t MarkByLastLetter(const DirEntry& entry) { return static_cast<uint8_t>(entry.name.back()); }
EntryMark g_mark_in_force = nullptr;
std::vector<std::string> g_mismarked;
size_t g_marked_entries = 0;

void CheckMark(const FindRecord& entry, std::string_view dir) {
  DirEntry as_listed;
  as_listed.name = entry.name;
  ++g_marked_entries;
  if (entry.mark != g_mark_in_force(as_listed))
    g_mismarked.push_back(std::string(dir) + entry.name + " " + std::to_string(entry.mark));
}

// The marks the entries carry are worked out by the workers that read
// their directories; a walk sees every entry with the mark in force, even
// where what was read ahead was marked by the one before.
TEST(HostReadAhead, EntriesCarryTheMarkInForce) {
  for (int threads : {0, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TempTree tree;
    tree.AddBusyTree(300);
    ScopedReadAheadThreads fixed(threads);
    std::string why;
    ASSERT_TRUE(MountHostAt(tree.Root(), &why)) << why;
    g_mismarked.clear();
    g_marked_entries = 0;
    for (EntryMark mark : {MarkByLength, MarkByLastLetter}) {
      SetEntryMark(mark);
      g_mark_in_force = mark;
      // Into the root, and time for the workers to read ahead with this mark.
      EXPECT_FALSE(SearchNames("C:\\*.*").empty());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      WalkTree("C:\\", "*.*", kAttrAll, CheckMark);
    }
    // Read ahead with the second mark; walked with the first.
    SetEntryMark(MarkByLength);
    g_mark_in_force = MarkByLength;
    WalkTree("C:\\", "*.*", kAttrAll, CheckMark);
    SetEntryMark(nullptr);
    UnmountDrive();
    EXPECT_GT(g_marked_entries, 2000u);
    EXPECT_EQ(std::vector<std::string>{}, g_mismarked);
  }
}

// A handler slow enough that the finding of a directory's place lapses
// while the walk is in it: a subdirectory changed since it was read ahead is
// read again when the walk comes to it, not taken as it was read.
void SlowlyEraseEverything(const FindRecord& entry, std::string_view dir) {
  std::this_thread::sleep_for(ReadAheadPool::kCheckStands * 2);
  EraseEverything(entry, dir);
}

TEST(HostReadAhead, ASubdirectoryChangedWhileTheWalkDwellsInItsParentIsReadAgain) {
  for (int threads : {0, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TempTree tree;
    for (const char* file : {"P/A.BAK", "P/B.BAK", "P/FILLED/KEEP.TXT"}) tree.AddFile(file, 1);
    ScopedReadAheadThreads fixed(threads);
    std::string why;
    ASSERT_TRUE(MountHostAt(tree.Root(), &why)) << why;
    EXPECT_EQ((Names{"P"}), SearchNames("C:\\*.*"));
    // Time for the read-ahead of P and what lies below it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(tree.Path("P/FILLED/NEW.BAK")) << "x";
    LetFindingsLapse();
    g_walked.clear();
    WalkTree("C:\\", "*.BAK", kAttrAll, SlowlyEraseEverything);
    UnmountDrive();
    EXPECT_EQ((Names{"C:\\P\\A.BAK=0", "C:\\P\\B.BAK=0", "C:\\P\\FILLED\\NEW.BAK=0"}), g_walked);
    EXPECT_FALSE(tree.Exists("P/FILLED/NEW.BAK"));
  }
}

// The descriptors open in this process below `limit`.
int OpenBelow(int limit) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int open = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != dirfd(dir) && fd < limit) ++open;
  }
  closedir(dir);
  return open;
}

// A drive opens only with the descriptors to spare that a walk as deep as
// DOS allows holds: at the lowest limit that opens it, such a walk still
// erases at its deepest, and a limit one lower is refused with how many
// descriptors the walk needs.
TEST(HostDrive, OpensWithDescriptorsEnoughForTheDeepestWalk) {
  TempTree tree;
  // 32 levels: "C:\\A\\B..." reaches the 66 characters of a DOS path.
  std::string deep, dos = "C:";
  for (int level = 0; level < 32; ++level) {
    const std::string name(1, static_cast<char>('A' + level % 26));
    deep += name + "/";
    dos += "\\" + name;
  }
  tree.AddFile(deep + "IN.BAK", 1);
  const std::string seen = InChild([&] {
    ScopedReadAheadThreads fixed(0);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    std::string why, refusal;
    std::unique_ptr<Drive> drive;
    int spare = 0;  // descriptors free below the limit: the root's own, and those a walk needs
    int at = 1;
    for (; at < 1024; ++at) {
      limit.rlim_cur = static_cast<rlim_t>(at);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
      spare = at - OpenBelow(at);
      drive = OpenHostDrive(tree.Root(), &why);
      if (drive) break;
      refusal = why;
    }
    if (!drive) return "never opened: " + why;
    const int needed = spare - 1;
    std::string out = "opened needing " + std::to_string(needed) + "; below: " + refusal + " |";
    out += refusal == "too few file descriptors: a walk needs " + std::to_string(needed) + " more, and the limit of " +
                          std::to_string(at - 1) + " leaves " + std::to_string(needed - 1)
               ? " as expected"
               : " unexpected";
    MountDrive(std::move(drive));
    out += " |";
    for (const std::string& name : SearchNames(dos + "\\*.*")) out += " " + name;
    EraseFile(dos + "\\IN.BAK");
    out += " erased " + std::to_string(TakeIoResult());
    UnmountDrive();
    return out;
  });
  EXPECT_NE(std::string::npos, seen.find("| as expected | . .. IN.BAK erased 0")) << seen;
  EXPECT_FALSE(tree.Exists(deep + "IN.BAK"));
}

// Reading ahead with few descriptors to spare: a directory that cannot be
// opened for want of one is opened again later, never passed over.
TEST(HostReadAhead, LackOfDescriptorsMissesNothing) {
  TempTree tree;
  tree.AddBusyTree(300);
  TempTree copy;
  copy.AddBusyTree(300);
  const std::vector<std::string> alone = WalkWithThreads(tree.Root(), 0);
  const std::string seen = InChild([&copy] {
    // The drive opens with room for a walk as deep as DOS allows, and a
    // window read ahead sized by it; then the limit leaves room for the
    // directories on the walk's path, the look-up that checks where each
    // lies, and a few more.
    int lowest = dup(0);
    close(lowest);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest + 64);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
    bool lowered = true;
    auto lower = [&] {
      limit.rlim_cur = static_cast<rlim_t>(lowest + 14);
      lowered = setrlimit(RLIMIT_NOFILE, &limit) == 0;
    };
    std::string out;
    for (const std::string& line : WalkWithThreads(copy.Root(), 8, lower)) out += line + "\n";
    return lowered ? out : std::string("setrlimit failed");
  });
  std::string expected;
  for (const std::string& line : alone) expected += line + "\n";
  EXPECT_EQ(expected, seen);
}

}  // namespace
}  // namespace dorvex

namespace dorvex {
namespace {

// Where the kernel lacks the system call that reads an attribute relative
// to a directory, or a seccomp filter refuses it, the attributes are read
// through /proc, on the workers' threads as on the walk's.
TEST(HostReadAhead, AttributesWithoutGetxattrat) {
  for (int refused_with : {ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(refused_with));
    TempTree tree;
    for (const char* name : {"RO.TXT", "HIDDEN.TXT", "PLAIN.BAK", "SUB/RO.BAK", "SUB/PLAIN.BAK"}) tree.AddFile(name, 1);
    if (!tree.SetDosAttributes("RO.TXT", 0x21) || !tree.SetDosAttributes("HIDDEN.TXT", 0x22) ||
        !tree.SetDosAttributes("SUB/RO.BAK", 0x21))
      GTEST_SKIP() << "no user extended attributes here";
    const std::string seen = InChild([&tree, refused_with] {
      constexpr unsigned kGetxattrat = 464;
      if (!RefuseSystemCall(kGetxattrat, refused_with))
        return std::string("skip: no seccomp filter: ") + std::strerror(errno);
      std::string out;
      for (const std::string& line : WalkWithThreads(tree.Root(), 4)) out += line + "\n";
      return out;
    });
    if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
    // The line of `path`, less its time stamp.
    const std::string lines = "\n" + seen;
    auto line_of = [&lines](const std::string& path) {
      size_t at = lines.find("\n" + path + " ");
      if (at == std::string::npos) return std::string("none");
      std::string line = lines.substr(at + 1, lines.find('\n', at + 1) - at - 1);
      size_t time = line.find(' ', line.find(' ', path.size() + 1) + 1);
      size_t after = line.find(' ', time + 1);
      return line.substr(0, time) + (after == std::string::npos ? "" : line.substr(after));
    };
    EXPECT_EQ("C:\\RO.TXT 33 1", line_of("C:\\RO.TXT"));
    EXPECT_EQ("C:\\HIDDEN.TXT 34 1", line_of("C:\\HIDDEN.TXT"));
    EXPECT_EQ("C:\\PLAIN.BAK 32 1 erased 0", line_of("C:\\PLAIN.BAK"));
    EXPECT_EQ("C:\\SUB\\RO.BAK 33 1 erased 5", line_of("C:\\SUB\\RO.BAK"));
    EXPECT_EQ("C:\\SUB\\PLAIN.BAK 32 1 erased 0", line_of("C:\\SUB\\PLAIN.BAK"));
    EXPECT_TRUE(tree.Exists("SUB/RO.BAK"));
    EXPECT_FALSE(tree.Exists("SUB/PLAIN.BAK"));
  }
}

// How a drive can tell where a directory lies: by looking it up from the
// root with openat2, or, where a kernel lacks it or a seccomp filter refuses
// it, by going up from the directory through "..".
struct LookUp {
  const char* name;
  int openat2_refused_with;  // 0: openat2 works
};
constexpr LookUp kLookUps[] = {{"openat2", 0}, {"openat2 missing", ENOSYS}, {"openat2 refused", EPERM}};

// For a child of InChild: sets up the look-up; false when it cannot be had here.
bool UseLookUp(const LookUp& look_up) {
  return look_up.openat2_refused_with == 0 || RefuseSystemCall(SYS_openat2, look_up.openat2_refused_with);
}

// What stands at a directory's old path once it has moved out of the drive.
enum class LeftBehind {
  kNothing,
  kNewDirectory,  // a new one of the same name, with a subdirectory of the same name
  kMountedBack,   // the directory itself, bind-mounted back at its old path
};
struct LeftCase {
  const char* name;
  LeftBehind left;
};
constexpr LeftCase kLeftBehind[] = {{"nothing left", LeftBehind::kNothing},
                                    {"a new directory in its place", LeftBehind::kNewDirectory},
                                    {"mounted back in its place", LeftBehind::kMountedBack}};

// A directory moved out of the drive while the walk is in it: the files
// left in it are not erased, and no directory below it is entered, whether
// the walk reads it itself or takes what was read ahead before the move,
// and whatever stands at its old path since.
TEST(HostReadAhead, DirectoryMovedOutOfTheDriveIsSweptNoFurther) {
  for (int threads : {0, 4}) {
    for (const LookUp& look_up : kLookUps) {
      for (const LeftCase& left : kLeftBehind) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + look_up.name + ", " + left.name);
        TempTree tree, outside;
        for (const char* file : {"D/FIRST.BAK", "D/SECOND.BAK", "D/SUB/IN.BAK", "D/SUB/DEEP/IN.BAK"})
          tree.AddFile(file, 1);
        const std::string seen = InChild([&] {
          if (left.left == LeftBehind::kMountedBack && !EnterPrivateMountNamespace())
            return std::string("skip: no mount namespace: ") + std::strerror(errno);
          if (!UseLookUp(look_up)) return std::string("skip: no seccomp filter: ") + std::strerror(errno);
          ScopedReadAheadThreads fixed(threads);
          std::string why;
          if (!MountHostAt(tree.Root(), &why)) return why;
          std::string out;
          for (const std::string& name : SearchNames("C:\\D\\*.*")) out += name + " ";
          // Time for the read-ahead of what lies below D.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          EraseFile("C:\\D\\FIRST.BAK");
          out += "| FIRST=" + std::to_string(TakeIoResult());
          if (rename(tree.Path("D").c_str(), outside.Path("D").c_str()) != 0) return std::string("rename failed");
          if (left.left == LeftBehind::kNewDirectory) {
            std::filesystem::create_directories(tree.Path("D/SUB/DEEP"));
          } else if (left.left == LeftBehind::kMountedBack) {
            std::filesystem::create_directory(tree.Path("D"));
            if (mount(outside.Path("D").c_str(), tree.Path("D").c_str(), nullptr, MS_BIND, nullptr) != 0)
              return std::string("skip: cannot bind mount: ") + std::strerror(errno);
          }
          LetFindingsLapse();
          EraseFile("C:\\D\\SECOND.BAK");
          out += " SECOND=" + std::to_string(TakeIoResult()) + " |";
          for (const char* dir : {"C:\\D\\SUB\\*.*", "C:\\D\\SUB\\DEEP\\*.*"})
            for (const std::string& name : SearchNames(dir)) out += " " + name;
          UnmountDrive();
          return out;
        });
        if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
        EXPECT_EQ(". .. FIRST.BAK SECOND.BAK SUB | FIRST=0 SECOND=3 | error 3 error 3", seen);
        EXPECT_FALSE(outside.Exists("D/FIRST.BAK"));
        for (const char* file : {"D/SECOND.BAK", "D/SUB/IN.BAK", "D/SUB/DEEP/IN.BAK"})
          EXPECT_TRUE(outside.Exists(file)) << file;
      }
    }
  }
}

// A directory moved out of the drive after what lies below it was read
// ahead, and a link put in its place to where it went, or a new directory
// whose subdirectory is a link to where the old one's went: the walk, which
// is in the directory, follows no link into what was read ahead there.
TEST(HostReadAhead, DirectoryReplacedByALinkToWhereItWentIsNotEntered) {
  enum class Link { kToTheDirectory, kToItsSubdirectory };
  for (Link link : {Link::kToTheDirectory, Link::kToItsSubdirectory}) {
    for (const LookUp& look_up : kLookUps) {
      SCOPED_TRACE(std::string(link == Link::kToTheDirectory ? "D" : "D\\SUB") + " a link, " + look_up.name);
      TempTree tree, outside;
      tree.AddFile("D/SUB/IN.BAK", 1);
      tree.AddFile("D/SUB/DEEP/IN.BAK", 1);
      const std::string seen = InChild([&] {
        if (!UseLookUp(look_up)) return std::string("skip: no seccomp filter: ") + std::strerror(errno);
        ScopedReadAheadThreads fixed(4);
        std::string why;
        if (!MountHostAt(tree.Root(), &why)) return why;
        std::string out;
        for (const std::string& name : SearchNames("C:\\D\\*.*")) out += name + " ";
        // Time for the read-ahead of what lies below D.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (rename(tree.Path("D").c_str(), outside.Path("D").c_str()) != 0) return std::string("rename failed");
        const bool linked = link == Link::kToTheDirectory
                                ? symlink(outside.Path("D").c_str(), tree.Path("D").c_str()) == 0
                                : mkdir(tree.Path("D").c_str(), 0755) == 0 &&
                                      symlink(outside.Path("D/SUB").c_str(), tree.Path("D/SUB").c_str()) == 0;
        if (!linked) return std::string("symlink failed");
        LetFindingsLapse();
        out += "|";
        for (const char* dir : {"C:\\D\\SUB\\*.*", "C:\\D\\SUB\\DEEP\\*.*"})
          for (const std::string& name : SearchNames(dir)) out += " " + name;
        EraseFile("C:\\D\\SUB\\IN.BAK");
        out += " IN=" + std::to_string(TakeIoResult());
        UnmountDrive();
        return out;
      });
      if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
      EXPECT_EQ(". .. SUB | error 3 error 3 IN=3", seen);
      EXPECT_TRUE(outside.Exists("D/SUB/IN.BAK"));
      EXPECT_TRUE(outside.Exists("D/SUB/DEEP/IN.BAK"));
    }
  }
}

// The walk enters a directory looked up by name in a parent found in place a
// moment ago as in place as of the parent's finding, not of its own look-up:
// below a directory moved out of the drive, it goes down only while that
// first finding stands, however short each step.
TEST(HostReadAhead, AFindingOfPlaceIsNotHandedDownPastItsTime) {
  TempTree tree, outside;
  std::string deep = "A";
  for (char level = 'B'; level <= 'P'; ++level) deep += std::string("/") + level;
  tree.AddFile(deep + "/IN.BAK", 1);
  ScopedReadAheadThreads fixed(0);
  std::string why;
  ASSERT_TRUE(MountHostAt(tree.Root(), &why)) << why;
  EXPECT_EQ((Names{".", "..", "B"}), SearchNames("C:\\A\\*.*"));
  ASSERT_EQ(0, rename(tree.Path("A").c_str(), outside.Path("A").c_str())) << std::strerror(errno);
  // Down a level at a time, each step well within a finding's time, the
  // whole well beyond it from the fourth on: "+" entered, "3" not found.
  std::string path = "C:\\A", steps;
  for (char level = 'B'; level <= 'P'; ++level) {
    std::this_thread::sleep_for(ReadAheadPool::kCheckStands * 3 / 10);
    path += std::string("\\") + level;
    const Names names = SearchNames(path + "\\*.*");
    steps += names == Names{"error 3"} ? "3" : names.size() >= 2 && names[0] == "." ? "+" : "?";
  }
  UnmountDrive();
  EXPECT_EQ(std::string(12, '3'), steps.substr(3)) << steps;
  EXPECT_TRUE(outside.Exists(deep + "/IN.BAK"));
}

// A directory that a bind mount covers after it was read ahead, the same
// directory mounted on itself, which keeps its device, inode and times: the
// walk does not take what was read ahead, and does not enter the mount.
TEST(HostReadAhead, DirectoryMountedOverSinceTheReadAheadIsNotEntered) {
  for (const LookUp& look_up : kLookUps) {
    SCOPED_TRACE(look_up.name);
    TempTree tree;
    tree.AddFile("D/IN.BAK", 1);
    tree.AddFile("D/SUB/IN.BAK", 1);
    const std::string seen = InChild([&] {
      if (!EnterPrivateMountNamespace()) return std::string("skip: no mount namespace: ") + std::strerror(errno);
      if (!UseLookUp(look_up)) return std::string("skip: no seccomp filter: ") + std::strerror(errno);
      ScopedReadAheadThreads fixed(4);
      std::string why;
      if (!MountHostAt(tree.Root(), &why)) return why;
      std::string out;
      for (const std::string& name : SearchNames("C:\\*.*")) out += name + " ";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string d = tree.Path("D");
      if (mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("skip: cannot bind mount: ") + std::strerror(errno);
      LetFindingsLapse();
      out += "|";
      for (const std::string& name : SearchNames("C:\\D\\*.*")) out += " " + name;
      UnmountDrive();
      return out;
    });
    if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
    EXPECT_EQ("D | error 3", seen);
  }
}

// For a child of InChild: the first `count` opens of a directory below
// another (those made with O_NOFOLLOW, which is how a drive opens them) fail
// with `error`, on any thread, and the rest go through. False when that
// cannot be had here.
bool FailFirstDirectoryOpens(int error, int count) {
  auto failed = std::make_shared<int>(0);
  return AnswerCalls(NotifyDirectoryOpens, [failed, error, count](const seccomp_notif&) {
    if (*failed >= count) return CallAnswer{};
    ++*failed;
    return CallAnswer{CallAnswer::Kind::kFail, error};
  });
}

// Descriptors that lack for a moment, in the process (EMFILE) or in the
// whole system (ENFILE): the directories that could not be opened then are
// opened again, never passed over.
TEST(HostReadAhead, DescriptorsLackingForAMomentMissNothing) {
  TempTree tree;
  tree.AddBusyTree(60);
  const std::vector<std::string> alone = WalkWithThreads(tree.Root(), 0);
  for (int error : {EMFILE, ENFILE}) {
    for (int threads : {0, 4}) {
      SCOPED_TRACE(std::string(std::strerror(error)) + ", " + std::to_string(threads) + " threads");
      TempTree copy;
      copy.AddBusyTree(60);
      const std::string seen = InChild([&] {
        if (!FailFirstDirectoryOpens(error, 5))
          return std::string("skip: no seccomp listener: ") + std::strerror(errno);
        std::string out;
        for (const std::string& line : WalkWithThreads(copy.Root(), threads)) out += line + "\n";
        return out;
      });
      if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
      std::string expected;
      for (const std::string& line : alone) expected += line + "\n";
      EXPECT_EQ(expected, seen);
    }
  }
}

}  // namespace
}  // namespace dorvex
