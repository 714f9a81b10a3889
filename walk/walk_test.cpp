/*
 * Runs WalkTree over directory trees built on an in-memory drive and checks which entries reach
 * the handler, and in what order. The handlers append to a shared list, which the tests then
 * compare with the expected sequence. The fixture clears that list and mounts a drive before each
 * of its tests, so entries must be added before the walk starts. The predicate that picks out
 * subdirectories is checked separately, on hand-made records.
 */
#include "walk/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/memory_drive.h"

namespace dorvex {
namespace {

std::vector<std::string> g_seen;  // "DIR|NAME" for each handler call
MemoryDrive* g_drive = nullptr;

// SweepHandler is a plain function pointer and cannot carry captured state, so results go to a
// global. The text is copied because the record is valid only during the call.
void Record(const FindRecord& entry, std::string_view dir) { g_seen.push_back(std::string(dir) + "|" + entry.name); }

// Directories are recorded but not erased. Since `dir` ends in a backslash, adding the name gives
// the full path.
void RecordAndErase(const FindRecord& entry, std::string_view dir) {
  Record(entry, dir);
  if (!(entry.attr & kAttrDirectory)) {
    EraseFile(std::string(dir) + entry.name);
    EXPECT_EQ(0, TakeIoResult()) << entry.name;
  }
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_drive = &MountMemoryDrive();
  }
  void TearDown() override { UnmountDrive(); }
  MemoryDrive& drive() { return *g_drive; }
};

TEST_F(WalkTest, DepthFirstInSearchOrder) {
  drive().Add("A.BAK");
  drive().Add("DOS", kAttrDirectory);
  drive().Add("WORK", kAttrDirectory);
  drive().Add("DOS\\B.BAK");
  drive().Add("DOS\\SUB", kAttrDirectory);
  drive().Add("DOS\\SUB\\C.BAK");
  drive().Add("WORK\\D.BAK");
  drive().Add("WORK\\D.TXT");
  // The mask search of a directory finishes before its subdirectories are entered, so A.BAK
  // precedes everything in DOS, and DOS\SUB is done before WORK.
  WalkTree("C:\\", "*.BAK", kAttrAll, Record);
  EXPECT_EQ((std::vector<std::string>{"C:\\|A.BAK", "C:\\DOS\\|B.BAK", "C:\\DOS\\SUB\\|C.BAK", "C:\\WORK\\|D.BAK"}),
            g_seen);
  // Each directory is searched twice, but read once.
  EXPECT_EQ(4, drive().listings_read);
}

TEST_F(WalkTest, EmptySubdirectoryGivesDotEntries) {
  drive().Add("SUB", kAttrDirectory);
  WalkTree("C:\\", "*.*", kAttrAll, Record);
  // The dot entries match "*.*" and reach the handler, but IsSubDir rejects them during the
  // descent; otherwise the walk would keep re-entering SUB.
  EXPECT_EQ((std::vector<std::string>{"C:\\|SUB", "C:\\SUB\\|.", "C:\\SUB\\|.."}), g_seen);
}

TEST_F(WalkTest, DirectoryMatchingTheMaskIsHandedInAndEntered) {
  drive().Add("OLD.BAK", kAttrDirectory);
  drive().Add("OLD.BAK\\X.BAK");
  WalkTree("C:\\", "*.BAK", kAttrAll, Record);
  // Both searches of the root find OLD.BAK, but the second hands it to DescendDir, so it is
  // recorded once.
  EXPECT_EQ((std::vector<std::string>{"C:\\|OLD.BAK", "C:\\OLD.BAK\\|X.BAK"}), g_seen);
}

TEST_F(WalkTest, HiddenDirectoriesAreEnteredOnlyDirectlyBelowTheStart) {
  drive().Add("TOP", kAttrDirectory | kAttrHidden);
  drive().Add("TOP\\A.BAK");
  drive().Add("TOP\\DEEP", kAttrDirectory | kAttrHidden);
  drive().Add("TOP\\DEEP\\B.BAK");
  drive().Add("TOP\\SYS", kAttrDirectory | kAttrSystem);
  drive().Add("TOP\\SYS\\C.BAK");
  drive().Add("TOP\\PLAIN", kAttrDirectory | kAttrArchive | kAttrReadOnly);
  drive().Add("TOP\\PLAIN\\D.BAK");
  // The start is searched for subdirectories with the caller's attributes, which let the hidden
  // TOP through. Deeper searches ask only for directory and archive, so DEEP and SYS are not
  // found, while read-only does not keep PLAIN out.
  WalkTree("C:\\", "*.BAK", kAttrAll, Record);
  EXPECT_EQ((std::vector<std::string>{"C:\\TOP\\|A.BAK", "C:\\TOP\\PLAIN\\|D.BAK"}), g_seen);
}

TEST_F(WalkTest, HandlerMayEraseItsEntry) {
  for (const char* name : {"A.BAK", "B.BAK", "C.BAK"}) drive().Add(name);
  drive().Add("SUB", kAttrDirectory);
  drive().Add("SUB\\D.BAK");
  drive().Add("SUB\\E.BAK");
  // SUB's files are erased while the root's "*.*" search is still open, which works because each
  // level has its own find record.
  WalkTree("C:\\", "*.BAK", kAttrAll, RecordAndErase);
  EXPECT_EQ((std::vector<std::string>{"C:\\|A.BAK", "C:\\|B.BAK", "C:\\|C.BAK", "C:\\SUB\\|D.BAK", "C:\\SUB\\|E.BAK"}),
            g_seen);
  EXPECT_EQ((std::vector<std::string>{"A.BAK", "B.BAK", "C.BAK", "SUB\\D.BAK", "SUB\\E.BAK"}), drive().erased);
}

TEST_F(WalkTest, DirectoryBeyondTheDosPathLimitIsNotEntered) {
  // C:\ and seven levels of 9 + 6 * 8 characters with six backslashes between
  // them: 66, the longest directory path DOS allows. An eighth level passes it.
  std::string path;
  for (int level = 0; level < 8; ++level) {
    if (!path.empty()) path += "\\";
    path += level == 0 ? "DIRNAM0.A" : "DIRNAME" + std::to_string(level);
    drive().Add(path, kAttrDirectory);
    drive().Add(path + "\\F.BAK");
  }
  WalkTree("C:\\", "*.BAK", kAttrAll, Record);
  ASSERT_EQ(7u, g_seen.size());
  std::string deepest = g_seen.back().substr(0, g_seen.back().find('|'));
  // The recorded directory includes its trailing backslash, hence 66 + 1. The eighth level would
  // need 66 + 1 + 8 = 75 characters.
  EXPECT_EQ(67u, deepest.size()) << deepest;
}

// A directory that could not be read is noted once, and nothing below it is
// searched; one that is not there, or not entered by design (3), is passed
// over without a note. Either way the walk goes on with the next one.
TEST_F(WalkTest, DirectoriesThatCannotBeReadAreNotedOnce) {
  struct {
    const char* failing;
    uint16_t error;
    uint64_t noted;
    std::vector<std::string> seen;
  } cases[] = {
      {"A", kDosAccessDenied, 1, {"C:\\|1.BAK", "C:\\B\\|3.BAK"}},
      {"A", kDosReadFault, 1, {"C:\\|1.BAK", "C:\\B\\|3.BAK"}},
      {"A", kDosPathNotFound, 0, {"C:\\|1.BAK", "C:\\B\\|3.BAK"}},
      {"A\\SUB", kDosReadFault, 1, {"C:\\|1.BAK", "C:\\A\\|2.BAK", "C:\\B\\|3.BAK"}},
      {"", kDosReadFault, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " error " + std::to_string(c.error));
    g_seen.clear();
    // SetUp runs once for the whole test, so each case mounts its own drive and clears the list
    // itself.
    g_drive = &MountMemoryDrive();
    drive().Add("1.BAK");
    drive().Add("A", kAttrDirectory);
    drive().Add("A\\2.BAK");
    drive().Add("A\\SUB", kAttrDirectory);
    drive().Add("A\\SUB\\DEEP", kAttrDirectory);
    drive().Add("A\\SUB\\DEEP\\4.BAK");
    drive().Add("B", kAttrDirectory);
    drive().Add("B\\3.BAK");
    // The key is a path below the root, and "" makes the root itself fail, which ends the walk
    // before anything is seen.
    drive().unreadable[c.failing] = c.error;
    uint64_t before = UnreadDirectoryCount();
    WalkTree("C:\\", "*.BAK", kAttrAll, Record);
    EXPECT_EQ(c.seen, g_seen);
    // The count carries over between cases, so only its growth is compared. A failed mask search
    // skips the subdirectory search, which would otherwise note the same directory again.
    EXPECT_EQ(c.noted, UnreadDirectoryCount() - before);
  }
}

TEST(IsSubDir, Samples) {
  struct {
    const char* name;
    uint8_t attr;
    bool sub;
  } cases[] = {
      {"SUB", kAttrDirectory, true},  {"SUB", kAttrDirectory | kAttrHidden | kAttrArchive, true},
      {".", kAttrDirectory, false},   {"..", kAttrDirectory, false},
      {"FILE", kAttrArchive, false},  {"LABEL", kAttrVolumeLabel, false},
  };
  for (auto c : cases) {
    FindRecord r;
    r.name = c.name;
    r.attr = c.attr;
    EXPECT_EQ(c.sub, IsSubDir(r)) << c.name;
  }
}

}  // namespace
}  // namespace dorvex
