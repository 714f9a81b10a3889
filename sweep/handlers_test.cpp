#include "sweep/handlers.h"

#include <gtest/gtest.h>

#include <string>

#include "sweep/command.h"
#include "testing/console_capture.h"
#include "testing/memory_drive.h"
#include "walk/walk.h"

namespace dorvex {
namespace {

// Appears in report lines as "14:05:08 1992/07/30". A DOS time stamp keeps seconds in steps of
// two, so the seconds must be even to come back unchanged.
const uint32_t kJuly30 = PackDosTime({1992, 7, 30, 14, 5, 8});

class SweepTest : public ::testing::Test {
 protected:
  // Runs before each test, and looping tests call it again for each case so that totals and drive
  // contents do not carry over. It leaves the entry mark alone; only TearDown clears that.
  void SetUp() override {
    // Static, so the object outlives every test and Tool never dangles. TreatAsKind dereferences
    // Tool to unpack the time of each file it reports.
    static ToolScreen tool(1);
    Tool = &tool;
    SweepTotals = Totals();
    OptionText = "!";
    drive_ = &MountMemoryDrive();
  }
  void TearDown() override {
    UnmountDrive();
    // The mark function is global state. Left set, it would make later walks take their kinds from
    // marks instead of from the entries.
    SetEntryMark(nullptr);
  }

  // Runs a whole walk with the handler and mask that `option` selects and
  // returns what the screen was sent.
  std::string Sweep(const std::string& option) {
    // Must be set before the walk: EraseOrSimulate reads OptionText for each file and erases
    // unless it is exactly "X".
    OptionText = option;
    const SweepOption* selected = FindSweepOption(option);
    // The ASSERT macros need a function returning void, so a failed lookup is reported here and
    // the next line returns before the null pointer is used.
    EXPECT_NE(nullptr, selected) << option;
    if (!selected) return {};
    // With kAttrAll, hidden and system files and directories reach the handler as well; the
    // handler itself decides which of them to pass over.
    WalkTree("C:\\", selected->mask, kAttrAll, selected->handler);
    // Looping tests share one screen_ and compare whole texts, so this must hand back only what
    // was written since the last call.
    return screen_.Take();
  }

  MemoryDrive& drive() { return *drive_; }
  ConsoleCapture screen_;
  // Points at the drive SetUp mounted last. The fixture does not delete it; UnmountDrive ends its
  // use, so the erased list is read before that call.
  MemoryDrive* drive_ = nullptr;
};

TEST_F(SweepTest, RoadOfOneFile) {
  drive().Add("WORK", kAttrDirectory);
  drive().Add("WORK\\NOTES.BAK", kAttrArchive, 1536, kJuly30);
  drive().Add("WORK\\NOTES.TXT", kAttrArchive, 10, kJuly30);
  EXPECT_EQ("BakFile C:\\WORK\\NOTES.BAK 1536 14:05:08 1992/07/30 erased!\r\n", Sweep("B"));
  EXPECT_EQ(1u, SweepTotals.BakCount);
  EXPECT_EQ(1536u, SweepTotals.BakBytes);
  // The handler counts what it is handed, before any test of its own. The mask of "B" has already
  // kept back WORK and NOTES.TXT, so only NOTES.BAK is counted.
  EXPECT_EQ(1u, SweepTotals.FilesSearched);
  EXPECT_EQ(std::vector<std::string>{"WORK\\NOTES.BAK"}, drive().erased);
}

TEST_F(SweepTest, LongPathsAreShortenedForFiveKindsAndWholeForFour) {
  drive().Add("WORK", kAttrDirectory);
  drive().Add("WORK\\ARCHIVES", kAttrDirectory);
  drive().Add("WORK\\ARCHIVES\\OLD", kAttrDirectory);
  drive().Add("WORK\\ARCHIVES\\OLD\\LETTERS", kAttrDirectory);
  // The expected text lists the files in this same order, so a name moved here must be moved there
  // too.
  for (const char* name : {"NOTES07.TMP", "NOTES07.BAK", "NOTES07.OLD", "NOTES07.SAV", "~OTES07.TXT", "LOGGER.LOG",
                           "NOTES07.SYM", "NOTES07.LCK"})
    drive().Add(std::string("WORK\\ARCHIVES\\OLD\\LETTERS\\") + name, kAttrArchive, 1536, kJuly30);
  // With size 0 it is taken as a zero-length file, because that test comes before the one for
  // .BAK.
  drive().Add("WORK\\ARCHIVES\\OLD\\LETTERS\\EMPTY.BAK", kAttrArchive, 0, kJuly30);
  std::string out = Sweep("!");
  const char* tail = " 1536 14:05:08 1992/07/30 erased!\r\n";
  // Shortened paths come out at 31 characters: the full BAK path has 40, and "C:" plus "..." plus
  // its last 26 makes 31. NUL, BAK, SAV, SYM and LCK have kShortened as path_in_all; TMP, OLD,
  // tilde and LOG have kWhole.
  EXPECT_EQ(std::string("TmpFile C:\\WORK\\ARCHIVES\\OLD\\LETTERS\\NOTES07.TMP") + tail +
                "BakFile C:...ES\\OLD\\LETTERS\\NOTES07.BAK" + tail +
                "OldFile C:\\WORK\\ARCHIVES\\OLD\\LETTERS\\NOTES07.OLD" + tail +
                "SavFile C:...ES\\OLD\\LETTERS\\NOTES07.SAV" + tail +
                "~File   C:\\WORK\\ARCHIVES\\OLD\\LETTERS\\~OTES07.TXT" + tail +
                "LogFile C:\\WORK\\ARCHIVES\\OLD\\LETTERS\\LOGGER.LOG" + tail +
                "SymFile C:...ES\\OLD\\LETTERS\\NOTES07.SYM" + tail + "LckFile C:...ES\\OLD\\LETTERS\\NOTES07.LCK" + tail +
                "NulFile C:...IVES\\OLD\\LETTERS\\EMPTY.BAK 0 14:05:08 1992/07/30 killed!\r\n",
            out);
}

// A single-kind sweep shortens every long path, also for the four kinds whose
// paths the all-kinds sweep shows whole.
TEST_F(SweepTest, SingleKindSweepsShortenEveryLongPath) {
  // SweepOneKind passes kShortened whatever the table row says. The kept tail has a fixed length,
  // so the shorter name LOGGER.LOG leaves room for one more letter of ARCHIVES: "VES" instead of
  // "ES".
  struct {
    const char* option;
    const char* name;
    const char* line;
  } cases[] = {
      {"T", "NOTES07.TMP", "TmpFile C:...ES\\OLD\\LETTERS\\NOTES07.TMP"},
      {"O", "NOTES07.OLD", "OldFile C:...ES\\OLD\\LETTERS\\NOTES07.OLD"},
      {"I", "~OTES07.TXT", "~File   C:...ES\\OLD\\LETTERS\\~OTES07.TXT"},
      {"L", "LOGGER.LOG", "LogFile C:...VES\\OLD\\LETTERS\\LOGGER.LOG"},
      {"B", "NOTES07.BAK", "BakFile C:...ES\\OLD\\LETTERS\\NOTES07.BAK"},
      {"S", "NOTES07.SAV", "SavFile C:...ES\\OLD\\LETTERS\\NOTES07.SAV"},
      {"Y", "NOTES07.SYM", "SymFile C:...ES\\OLD\\LETTERS\\NOTES07.SYM"},
      {"C", "NOTES07.LCK", "LckFile C:...ES\\OLD\\LETTERS\\NOTES07.LCK"},
  };
  for (auto c : cases) {
    // On the first pass this mounts over the drive that the fixture's own SetUp mounted, and after
    // the last pass TearDown unmounts once more, so both calls have to bear being repeated.
    SetUp();
    drive().Add("WORK", kAttrDirectory);
    drive().Add("WORK\\ARCHIVES", kAttrDirectory);
    drive().Add("WORK\\ARCHIVES\\OLD", kAttrDirectory);
    drive().Add("WORK\\ARCHIVES\\OLD\\LETTERS", kAttrDirectory);
    drive().Add(std::string("WORK\\ARCHIVES\\OLD\\LETTERS\\") + c.name, kAttrArchive, 1536, kJuly30);
    EXPECT_EQ(std::string(c.line) + " 1536 14:05:08 1992/07/30 erased!\r\n", Sweep(c.option)) << c.option;
    UnmountDrive();
  }
}

// Which kind the all-kinds sweep takes an entry for, by the order of its tests.
TEST_F(SweepTest, AllKindsDecidesByOrder) {
  // Size is tested first, then names in the order BAK, TMP, OLD, tilde, LOG, SAV, SYM, LCK. So
  // ~A.BAK is a BAK file, but ~A.SAV is a tilde file. SCANVAL.VAL is exempt from the size test and
  // its name fits no kind. DIR.BAK drops out before either test, its attribute byte being exactly
  // that of a directory.
  struct {
    const char* name;
    uint64_t size;
    uint8_t attr;
    const char* label;  // nullptr: no line at all
  } cases[] = {
      {"EMPTY.BAK", 0, kAttrArchive, "NulFile "},  {"LOGGER.LOG", 0, kAttrArchive, "NulFile "},
      {"~A.TMP", 0, kAttrArchive, "NulFile "},     {"~A.SAV", 100, kAttrArchive, "~File   "},
      {"~A.BAK", 100, kAttrArchive, "BakFile "},   {"~A.OLD", 100, kAttrArchive, "OldFile "},
      {"REPORT.~DO", 5, kAttrArchive, "~File   "}, {"README", 5, kAttrArchive, nullptr},
      {"A~B.TXT", 5, kAttrArchive, nullptr},       {"REPORT.D~C", 5, kAttrArchive, nullptr},
      {"ERRORS.LOG", 5, kAttrArchive, nullptr},    {"LOGGER.TXT", 5, kAttrArchive, nullptr},
      {"LOGGER1.LOG", 5, kAttrArchive, nullptr},   {"LOGGE.LOG", 5, kAttrArchive, nullptr},
      {"XLOGGER.LOG", 5, kAttrArchive, nullptr},   {"SCANVAL.VAL", 0, kAttrArchive, nullptr},
      {"SCANVAL.VAL", 9, kAttrArchive, nullptr},   {"X.LCK", 1, kAttrHidden | kAttrSystem, "LckFile "},
      {"DIR.BAK", 0, kAttrDirectory, nullptr},     {"LABEL", 0, kAttrVolumeLabel, nullptr},
  };
  for (auto c : cases) {
    SetUp();
    drive().Add(c.name, c.attr, c.size, kJuly30);
    std::string out = Sweep("!");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: 0 when the line begins with the label, npos otherwise.
    if (c.label)
      EXPECT_EQ(0u, out.rfind(c.label, 0)) << c.name << ": " << out;
    else
      EXPECT_EQ("", out) << c.name;
    // A directory is entered too, and its "." and ".." are handed in.
    EXPECT_EQ(c.attr == kAttrDirectory ? 3u : 1u, SweepTotals.FilesSearched) << c.name;
    UnmountDrive();
  }
}

// The all-kinds sweep takes the kind from the mark its directory was given
// as it was read, and decides as it does from the entry alone.
TEST_F(SweepTest, AllKindsDecidesTheSameFromTheMark) {
  struct {
    const char* name;
    uint64_t size;
    uint8_t attr;
    const char* long_name;
  } cases[] = {
      {"EMPTY.BAK", 0, kAttrArchive, ""},
      {"SCANVAL.VAL", 0, kAttrArchive, ""},
      {"NOTES.BAK", 9, kAttrArchive, ""},
      {"DATA.TMP", 9, kAttrReadOnly, ""},
      {"LETTER.OLD", 9, kAttrArchive, ""},
      {"~A.SAV", 9, kAttrArchive, ""},
      {"REPORT.~DO", 9, kAttrArchive, ""},
      {"LOGGER.LOG", 9, kAttrArchive, ""},
      {"GAME.SAV", 9, kAttrArchive, ""},
      {"PROG.SYM", 9, kAttrArchive, ""},
      {"X.LCK", 9, kAttrHidden | kAttrSystem, ""},
      {"README", 9, kAttrArchive, ""},
      {"REPORT~1.BAK", 9, kAttrArchive, "report.bakup"},
      {"DATA~1.TMP", 9, kAttrArchive, "Data.Tmp"},
      {"DIR.BAK", 0, kAttrDirectory, ""},
      {"DIR.TMP", 0, kAttrDirectory | kAttrArchive, ""},
      {"LABEL", 0, kAttrVolumeLabel, ""},
  };
  for (const std::string option : {"!", "X"}) {
    for (auto c : cases) {
      std::string out[2];
      Totals totals[2];
      std::vector<std::string> erased[2];
      for (int marked : {0, 1}) {
        SetUp();
        drive().Add(c.name, c.attr, c.size, kJuly30, c.long_name);
        OptionText = option;
        SetEntryMark(marked ? MarkTakenBy(SweepAll) : nullptr);
        out[marked] = Sweep(option);
        totals[marked] = SweepTotals;
        erased[marked] = drive().erased;
        TearDown();
      }
      EXPECT_EQ(out[0], out[1]) << option << " " << c.name;
      EXPECT_EQ(totals[0].FilesSearched, totals[1].FilesSearched) << option << " " << c.name;
      EXPECT_EQ(erased[0], erased[1]) << option << " " << c.name;
    }
  }
  // The mark says it stands whatever the read-only, hidden, system and
  // archive bits only for a file the sweep passes over, in the simulation
  // too, whose lines for files of a kind go by the read-only bit; and then
  // it does: a drive may leave those unread.
  for (const std::string option : {"!", "X"}) {
    OptionText = option;
    const EntryMark mark_of = MarkTakenBy(SweepAll);
    std::vector<std::string> whatever;
    for (auto c : cases) {
      DirEntry e;
      e.name = c.name;
      e.attr = c.attr;
      e.size = c.size;
      e.long_name = c.long_name;
      const uint8_t mark = mark_of(e);
      EXPECT_EQ(MarkForAll(e) & ~kMarkWhateverAttributes, mark & ~kMarkWhateverAttributes) << option << " " << c.name;
      if (!(mark & kMarkWhateverAttributes)) continue;
      whatever.push_back(c.name);
      constexpr uint8_t kBits = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
      for (int bits = 0; bits <= kBits; ++bits) {
        if (bits & ~kBits) continue;
        DirEntry other = e;
        other.attr = static_cast<uint8_t>((c.attr & ~kBits) | bits);
        EXPECT_EQ(mark, mark_of(other)) << option << " " << c.name << " " << bits;
      }
    }
    EXPECT_EQ((std::vector<std::string>{"SCANVAL.VAL", "README", "REPORT~1.BAK"}), whatever) << option;
  }
  OptionText = "!";
  EXPECT_EQ(nullptr, MarkTakenBy(SweepBak));
  EXPECT_EQ(MarkTakenBy(SweepAll), MarkTakenBy(FindSweepOption("X")->handler));
  // A mark is no kind's name test: a file whose mark says no kind is not taken.
  SetUp();
  drive().Add("NOTES.BAK", kAttrArchive, 9, kJuly30);
  SetEntryMark([](const DirEntry&) {
    DirEntry of_no_kind;
    of_no_kind.name = "README";
    of_no_kind.size = 9;
    return MarkForAll(of_no_kind);
  });
  EXPECT_EQ("", Sweep("!"));
  EXPECT_EQ(1u, SweepTotals.FilesSearched);
}

// Each file adds to one kind only, the first that fits: ~A.SAV goes to the tilde totals and leaves
// SAV at zero, while ~A.BAK goes to BAK.
TEST_F(SweepTest, TildeAndSizeCountInTheRightTotals) {
  drive().Add("~A.SAV", kAttrArchive, 100, kJuly30);
  drive().Add("~A.BAK", kAttrArchive, 100, kJuly30);
  Sweep("!");
  EXPECT_EQ(1u, SweepTotals.TildeCount);
  EXPECT_EQ(100u, SweepTotals.TildeBytes);
  EXPECT_EQ(0u, SweepTotals.SavCount);
  EXPECT_EQ(1u, SweepTotals.BakCount);
  EXPECT_EQ(100u, SweepTotals.BakBytes);
}

TEST_F(SweepTest, RefusedEraseWritesTheWholePathAndCountsNothing) {
  drive().Add("WORK", kAttrDirectory);
  drive().Add("WORK\\ARCHIVES", kAttrDirectory);
  drive().Add("WORK\\ARCHIVES\\READONLY.TMP", kAttrArchive | kAttrReadOnly, 10, kJuly30);
  drive().Add("WORK\\ARCHIVES\\EMPTYRO.DAT", kAttrReadOnly, 0, kJuly30);
  // The hidden bit means the attribute byte is no longer exactly that of a directory, so the entry
  // goes on like a file. Its size of zero makes it a zero-length one, and the drive refuses to
  // erase it.
  drive().Add("WORK\\ARCHIVES\\HIDDEN.DIR", kAttrDirectory | kAttrHidden);
  EXPECT_EQ(
      "Error trying to erase -> C:\\WORK\\ARCHIVES\\READONLY.TMP\r\n"
      "Error trying to kill -> C:\\WORK\\ARCHIVES\\EMPTYRO.DAT\r\n"
      "Error trying to kill -> C:\\WORK\\ARCHIVES\\HIDDEN.DIR\r\n",
      Sweep("!"));
  // TreatAsKind returns right after the error line, before it touches a count or byte total. The
  // counts are unsigned, so a zero sum shows both to be zero.
  EXPECT_EQ(0u, SweepTotals.TmpCount + SweepTotals.NulCount);
  EXPECT_TRUE(drive().erased.empty());
}

// The simulation tells what the real sweep would do: DOS's own refusals (a
// read-only file, a directory that reached the erase) give their error
// lines, and only what would go is counted.
TEST_F(SweepTest, SimulationReportsWhatTheSweepWouldDoAndErasesNothing) {
  drive().Add("A.TMP", kAttrArchive | kAttrReadOnly, 10, kJuly30);
  drive().Add("HIDDEN", kAttrDirectory | kAttrHidden, 0, kJuly30);
  drive().Add("HIDDEN\\B.BAK", kAttrArchive, 7, kJuly30);
  drive().Add("HIDDEN\\CON.BAK", kAttrArchive, 7, kJuly30);
  std::string out = Sweep("X");
  EXPECT_EQ(
      "X-> Error trying to erase -> C:\\A.TMP\r\n"
      "X-> Error trying to kill -> C:\\HIDDEN\r\n"
      "X-> BakFile C:\\HIDDEN\\B.BAK 7 14:05:08 1992/07/30 erased!\r\n"
      "X-> Error trying to erase -> C:\\HIDDEN\\CON.BAK\r\n",
      out);
  EXPECT_TRUE(drive().erased.empty());
  EXPECT_EQ(0u, SweepTotals.TmpCount);
  EXPECT_EQ(0u, SweepTotals.NulCount);
  EXPECT_EQ(1u, SweepTotals.BakCount);
}

// How many stamps were packed, by a host time that is the seconds, in steps
// of two, after kJuly30.
int g_stamps_packed = 0;
uint32_t CountedPack(int64_t raw) {
  ++g_stamps_packed;
  // The lowest bits of a DOS stamp hold the seconds divided by two, so adding raw moves the time
  // on by two seconds each. Here 8 seconds is 4, and raw 1 makes it 5, shown as 14:05:10.
  return kJuly30 + static_cast<uint32_t>(raw);
}

TEST_F(SweepTest, OnlyTheStampsOfReportedFilesAreConverted) {
  // The counter is global and would keep its value if the test were run again in the same process.
  g_stamps_packed = 0;
  drive().Add("WORK", kAttrDirectory, 0, {0, CountedPack});
  for (int i = 0; i < 200; ++i) drive().Add("WORK\\F" + std::to_string(i) + ".TXT", kAttrArchive, 10, {i, CountedPack});
  drive().Add("WORK\\A.BAK", kAttrArchive, 10, {1, CountedPack});
  drive().Add("WORK\\B.TMP", kAttrArchive | kAttrReadOnly, 10, {2, CountedPack});
  EXPECT_EQ(
      "BakFile C:\\WORK\\A.BAK 10 14:05:10 1992/07/30 erased!\r\n"
      "Error trying to erase -> C:\\WORK\\B.TMP\r\n",
      Sweep("!"));
  // Only A.BAK is converted. The .TXT files are of no kind, and for the read-only B.TMP the error
  // line is written and TreatAsKind returns before it unpacks the time.
  EXPECT_EQ(1, g_stamps_packed);
}

TEST_F(SweepTest, SingleKindTests) {
  // A single-kind sweep asks only about its own kind, so results differ from the all-kinds sweep:
  // EMPTY.BAK under "B" is a BAK file of 0 bytes, and ~WRL0001.TMP under "I" is a tilde file. SUB
  // is tried only when its attribute byte has another bit besides the directory one.
  struct {
    const char* option;
    const char* name;
    uint64_t size;
    uint8_t attr;
    const char* line;  // "" for none
  } cases[] = {
      {"N", "SCANVAL.VAL", 0, kAttrArchive, ""},
      {"N", "EMPTY.TXT", 0, kAttrArchive, "NulFile C:\\EMPTY.TXT 0 14:05:08 1992/07/30 killed!\r\n"},
      {"N", "FULL.TXT", 1, kAttrArchive, ""},
      {"N", "SUB", 0, kAttrDirectory | kAttrArchive, "Error trying to kill -> C:\\SUB\r\n"},
      {"N", "SUB", 0, kAttrDirectory, ""},
      {"B", "EMPTY.BAK", 0, kAttrArchive, "BakFile C:\\EMPTY.BAK 0 14:05:08 1992/07/30 erased!\r\n"},
      {"b", "OLD.BAK", 0, kAttrDirectory | kAttrHidden, "Error trying to erase -> C:\\OLD.BAK\r\n"},
      {"BAK", "OLD.BAK", 0, kAttrDirectory, ""},
      {"L", "LOGGER.LOG", 9, kAttrArchive, "LogFile C:\\LOGGER.LOG 9 14:05:08 1992/07/30 erased!\r\n"},
      {"L", "ERRORS.LOG", 9, kAttrArchive, ""},
      {"L", "LOGGER1.LOG", 9, kAttrArchive, ""},
      {"L", "LOGGE.LOG", 9, kAttrArchive, ""},
      {"L", "XLOGGER.LOG", 9, kAttrArchive, ""},
      {"I", "~WRL0001.TMP", 9, kAttrArchive, "~File   C:\\~WRL0001.TMP 9 14:05:08 1992/07/30 erased!\r\n"},
      {"I", "REPORT.~DO", 9, kAttrArchive, "~File   C:\\REPORT.~DO 9 14:05:08 1992/07/30 erased!\r\n"},
      {"I", "A~B.TXT", 9, kAttrArchive, ""},
      {"I", "REPORT.D~C", 9, kAttrArchive, ""},
      {"I", "README", 9, kAttrArchive, ""},
      {"t", "A.TMP", 9, kAttrHidden | kAttrSystem, "TmpFile C:\\A.TMP 9 14:05:08 1992/07/30 erased!\r\n"},
      {"o", "A.OLD", 9, kAttrArchive, "OldFile C:\\A.OLD 9 14:05:08 1992/07/30 erased!\r\n"},
      {"\x93", "A.OLD", 9, kAttrArchive, "OldFile C:\\A.OLD 9 14:05:08 1992/07/30 erased!\r\n"},
      {"s", "A.SAV", 9, kAttrArchive, "SavFile C:\\A.SAV 9 14:05:08 1992/07/30 erased!\r\n"},
      {"y", "A.SYM", 9, kAttrArchive, "SymFile C:\\A.SYM 9 14:05:08 1992/07/30 erased!\r\n"},
      {"c", "A.LCK", 9, kAttrArchive, "LckFile C:\\A.LCK 9 14:05:08 1992/07/30 erased!\r\n"},
  };
  for (auto c : cases) {
    SetUp();
    drive().Add(c.name, c.attr, c.size, kJuly30);
    EXPECT_EQ(c.line, Sweep(c.option)) << c.option << " " << c.name;
    UnmountDrive();
  }
}

// On an image a file may carry a long name beside its short one; it is of a
// kind by name only when the long name is of that kind too. Either way it is
// counted as searched, and a report line names the short name.
TEST_F(SweepTest, LongNamesMustBeOfTheKindToo) {
  // Long names are split at their last dot after ASCII letters are capitalised. "logger.log.log"
  // gives the name part "LOGGER.LOG", which is not "LOGGER". ".~lock.report.odt#" gives
  // ".~LOCK.REPORT" and ".ODT#", and neither has a tilde in the deciding place. When a long name
  // rules out one kind, the all-kinds sweep goes on to the next, so "~report.bakup" ends as a
  // tilde file.
  struct {
    const char* option;
    const char* name;
    const char* long_name;
    uint64_t size;
    const char* line;  // "" for none
  } cases[] = {
      {"B", "REPORT~1.BAK", "report.bakup", 9, ""},
      {"!", "REPORT~1.BAK", "report.bakup", 9, ""},
      {"B", "LETTER~1.BAK", "Letter to the bank.bak", 9, "BakFile C:\\LETTER~1.BAK 9 14:05:08 1992/07/30 erased!\r\n"},
      {"!", "LETTER~1.BAK", "Letter to the bank.bak", 9, "BakFile C:\\LETTER~1.BAK 9 14:05:08 1992/07/30 erased!\r\n"},
      // The extension is what follows the last dot, in either case.
      {"B", "REPORT~1.BAK", "report.txt.Bak", 9, "BakFile C:\\REPORT~1.BAK 9 14:05:08 1992/07/30 erased!\r\n"},
      {"B", "REPORT~1.BAK", "report.bak.txt", 9, ""},
      {"!", "NGSTR~1.BAK", "\xc3\x85ngstr\xc3\xb6m.bak", 9,
       "BakFile C:\\NGSTR~1.BAK 9 14:05:08 1992/07/30 erased!\r\n"},
      {"T", "DATA~1.TMP", "data.tmpx", 9, ""},
      {"!", "DATA~1.TMP", "Data.Tmp", 9, "TmpFile C:\\DATA~1.TMP 9 14:05:08 1992/07/30 erased!\r\n"},
      {"O", "LETTER~1.OLD", "letter.older", 9, ""},
      {"!", "LETTER~1.OLD", "letter.older", 9, ""},
      {"S", "GAME~1.SAV", "game.save", 9, ""},
      {"!", "GAME~1.SAV", "game.save", 9, ""},
      {"Y", "PROG~1.SYM", "prog.symbols", 9, ""},
      {"C", "DB~1.LCK", "db.lcks", 9, ""},
      {"!", "DB~1.LCK", "db.Lck", 9, "LckFile C:\\DB~1.LCK 9 14:05:08 1992/07/30 erased!\r\n"},
      {"L", "LOGGER.LOG", "Logger.Log", 9, "LogFile C:\\LOGGER.LOG 9 14:05:08 1992/07/30 erased!\r\n"},
      {"L", "LOGGER.LOG", "logger1.log", 9, ""},
      {"!", "LOGGER.LOG", "logger.log.log", 9, ""},
      // A "~" begins the long name's name part or its extension.
      {"I", "~$REPORT.DOC", "~$report.docx", 9, "~File   C:\\~$REPORT.DOC 9 14:05:08 1992/07/30 erased!\r\n"},
      {"!", "~$REPORT.DOC", "~$report.docx", 9, "~File   C:\\~$REPORT.DOC 9 14:05:08 1992/07/30 erased!\r\n"},
      {"I", "REPORT~1.~DO", "report.~docx", 9, "~File   C:\\REPORT~1.~DO 9 14:05:08 1992/07/30 erased!\r\n"},
      {"I", "~LOCKR~1.ODT", ".~lock.report.odt#", 9, ""},
      {"!", "~LOCKR~1.ODT", ".~lock.report.odt#", 9, ""},
      // Not a .BAK file by its long name, but a tilde file by both.
      {"!", "~REPOR~1.BAK", "~report.bakup", 9, "~File   C:\\~REPOR~1.BAK 9 14:05:08 1992/07/30 erased!\r\n"},
      // Zero-length files go by their size alone; the other kinds still
      // look at the long name.
      {"N", "REPORT~1.BAK", "report.bakup", 0, "NulFile C:\\REPORT~1.BAK 0 14:05:08 1992/07/30 killed!\r\n"},
      {"!", "REPORT~1.BAK", "report.bakup", 0, "NulFile C:\\REPORT~1.BAK 0 14:05:08 1992/07/30 killed!\r\n"},
      {"B", "REPORT~1.BAK", "report.bakup", 0, ""},
  };
  for (auto c : cases) {
    SetUp();
    drive().Add(c.name, kAttrArchive, c.size, kJuly30, c.long_name);
    EXPECT_EQ(c.line, Sweep(c.option)) << c.option << " " << c.long_name;
    EXPECT_EQ(1u, SweepTotals.FilesSearched) << c.option << " " << c.long_name;
    // The left side is true when no line is expected, so the check works both ways: no line means
    // nothing was erased, and a line means something was.
    EXPECT_EQ(*c.line == 0, drive().erased.empty()) << c.option << " " << c.long_name;
    UnmountDrive();
  }
}

TEST(FindSweepOption, OnlyExactTextsSelectAllKinds) {
  struct {
    const char* option;
    bool sweeps;
  } cases[] = {
      {"X", true},  {"!", true},   {"x", false},  {"XX", false}, {"!!", false}, {"?", false},
      {"Q", false}, {"BAK", true}, {"\x8B", true}, {"\x94", false}, {"\x98", true}, {"", false},
  };
  // A null result is how an unknown option shows itself. "x" and "XX" must not be taken for "X",
  // nor "!!" for "!".
  for (auto c : cases) EXPECT_EQ(c.sweeps, FindSweepOption(c.option) != nullptr) << c.option;
}

TEST(WriteSummary, Samples) {
  // Designated initialisers must follow the order in which Totals declares its members, so the
  // counts stand before the byte totals here. A kind with a count of zero gets no line, and with
  // nothing erased the EraKil line is left out as well.
  struct {
    Totals totals;
    const char* text;
  } cases[] = {
      {{.BakCount = 3, .NulCount = 2, .BakBytes = 12288, .FilesSearched = 1500},
       "\r\nErased 3 BAK files for a saving of 12288 bytes!\r\nKilled 2 NUL length files!\r\n\r\n"
       "EraKil 5 Files saving 12288 bytes!\r\nFinished searching 1500 files.\r\n\r\n"},
      {{.FilesSearched = 7}, "\r\n\r\nFinished searching 7 files.\r\n\r\n"},
      // A kind's line stands for the files that went, whatever they saved.
      {{.BakCount = 1, .FilesSearched = 1},
       "\r\nErased 1 BAK files for a saving of 0 bytes!\r\n\r\nEraKil 1 Files saving 0 bytes!\r\n"
       "Finished searching 1 files.\r\n\r\n"},
      {{.TmpCount = 1, .LckCount = 2, .TmpBytes = 0, .LckBytes = 0, .FilesSearched = 3},
       "\r\nErased 1 TMP files for a saving of 0 bytes!\r\nErased 2 LCK files for saving of 0 bytes!\r\n\r\n"
       "EraKil 3 Files saving 0 bytes!\r\nFinished searching 3 files.\r\n\r\n"},
      {{.NulCount = 2, .FilesSearched = 2},
       "\r\nKilled 2 NUL length files!\r\n\r\nEraKil 2 Files saving 0 bytes!\r\nFinished searching 2 files.\r\n\r\n"},
      {{.TildeCount = 1,
        .LogCount = 1,
        .SavCount = 1,
        .SymCount = 1,
        .LckCount = 1,
        .TildeBytes = 1,
        .LogBytes = 2,
        .SavBytes = 3,
        .SymBytes = 4,
        .LckBytes = 5,
        .FilesSearched = 5},
       "\r\nErased 1 ~   files for a saving of 1 bytes!\r\nErased 1 LOGGER.LOG files for a saving of 2 bytes!\r\n"
       "Erased 1 SAV files for saving of 3 bytes!\r\nErased 1 SYM files for saving of 4 bytes!\r\n"
       "Erased 1 LCK files for saving of 5 bytes!\r\n\r\nEraKil 5 Files saving 15 bytes!\r\n"
       "Finished searching 5 files.\r\n\r\n"},
      // Past 255 files and 2 GiB the figures are still whole.
      {{.TmpCount = 300, .OldCount = 1, .TmpBytes = 3000000000ull, .OldBytes = 2147483648ull, .FilesSearched = 70000},
       "\r\nErased 300 TMP files for a saving of 3000000000 bytes!\r\n"
       "Erased 1 OLD files for a saving of 2147483648 bytes!\r\n\r\nEraKil 301 Files saving 5147483648 bytes!\r\n"
       "Finished searching 70000 files.\r\n\r\n"},
  };
  for (auto& c : cases) {
    // A new capture for each case, so every comparison starts from an empty screen.
    ConsoleCapture screen;
    // Replaces the whole global, so nothing is left from the case before. The fixture tests clear
    // it again in SetUp.
    SweepTotals = c.totals;
    WriteSummary();
    EXPECT_EQ(c.text, screen.Take());
  }
}

}  // namespace
}  // namespace dorvex
