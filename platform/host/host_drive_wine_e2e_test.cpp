// End-to-end tests of dorvex.exe under wine on Linux trees: the attributes
// that wine reads from user.DOSATTRIB, and Unix symbolic links, which wine
// shows as what they point to. They run when tools/test windows sets
// DORVEX_TEST_PROGRAM to wine64 dorvex.exe, and are skipped otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/screen.h"
#include "testing/temp_tree.h"

namespace dorvex {
namespace {

bool UnderWine() {
  const char* program = std::getenv("DORVEX_TEST_PROGRAM");
  return program && std::string(program).find("wine") != std::string::npos;
}

// What dorvex `option` shows after its banner on `tree`, run by the program
// that DORVEX_TEST_PROGRAM names or, with `native`, by the Linux build.
std::vector<std::string> ReportOf(const TempTree& tree, const std::string& option, bool native) {
  std::string program = std::getenv("DORVEX_TEST_PROGRAM");
  if (native) unsetenv("DORVEX_TEST_PROGRAM");
  RunOptions o;
  o.args = {option};
  o.cwd = tree.Root();
  o.drive = tree.Root();
  RunResult r = RunProgram(o);
  if (native) setenv("DORVEX_TEST_PROGRAM", program.c_str(), 1);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> lines = r.Lines();
  constexpr size_t kBannerLines = 4;  // name, build, memory and clock, empty
  if (lines.size() < kBannerLines) return {};
  return std::vector<std::string>(lines.begin() + kBannerLines, lines.end());
}

// The paths below the root of `tree`, sorted.
std::vector<std::string> PathsIn(const TempTree& tree) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.Root()))
    paths.push_back(std::filesystem::relative(entry.path(), tree.Root()).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Hidden and system files and directories, marked in user.DOSATTRIB as Samba
// and wine write it: dorvex.exe simulates and sweeps them exactly as the
// Linux build does, with the same lines, leaving the same files.
TEST(WineE2e, DosAttributesFromTheExtendedAttributeAsOnLinux) {
  if (!UnderWine()) GTEST_SKIP() << "only for dorvex.exe under wine";
  auto make = [](TempTree& tree) {
    for (const char* rel : {"HIDDEN.TMP", "SYSTEM.OLD", "PLAIN.BAK", "HID/IN.BAK", "SYS/IN.TMP", "WORK/HID/DEEP.BAK",
                            "WORK/SYS/DEEP.TMP", "WORK/NOTES.SAV"})
      tree.AddFile(rel, 5);
    tree.AddFile("EMPTY.DAT", 0);
    const std::pair<const char*, uint8_t> marks[] = {{"HIDDEN.TMP", 0x22}, {"SYSTEM.OLD", 0x24}, {"EMPTY.DAT", 0x06},
                                                     {"HID", 0x12},        {"SYS", 0x14},        {"WORK/HID", 0x12},
                                                     {"WORK/SYS", 0x14}};
    bool all = true;
    for (const auto& [rel, attr] : marks) all = tree.SetDosAttributes(rel, attr) && all;
    tree.SetAllTimes({1992, 7, 30, 14, 5, 8});
    return all;
  };
  TempTree on_linux, on_windows;
  if (!make(on_linux) || !make(on_windows)) GTEST_SKIP() << "no user extended attributes here";
  std::vector<std::string> simulated = ReportOf(on_linux, "X", true);
  EXPECT_GT(simulated.size(), 8u);
  EXPECT_EQ(ReportOf(on_windows, "X", false), simulated);
  EXPECT_EQ(ReportOf(on_windows, "!", false), ReportOf(on_linux, "!", true));
  EXPECT_EQ(PathsIn(on_windows), PathsIn(on_linux));
  EXPECT_TRUE(on_windows.Exists("WORK/HID/DEEP.BAK")) << "a hidden directory below the first level was entered";
}

// Wine opens a link's target for an erase: dorvex.exe must see that the file
// it holds is not the entry it listed, and refuse, and never enter a linked
// directory. Nothing on the other side may change.
TEST(WineE2e, UnixLinksOutOfTheDriveAreNeitherErasedThroughNorEntered) {
  if (!UnderWine()) GTEST_SKIP() << "only for dorvex.exe under wine";
  TempTree outside, tree;
  outside.AddFile("KEEP.BAK", 100);
  outside.AddFile("DIR/INNER.BAK", 5);
  outside.AddFile("DIR/EMPTY.TXT", 0);
  tree.AddLink("X.BAK", outside.Path("KEEP.BAK"));
  tree.AddLink("LINKDIR", outside.Path("DIR"));
  tree.AddFile("WORK/Z.BAK", 1);
  const std::string before = outside.Snapshot();
  for (const char* option : {"B", "N", "!"}) {
    SCOPED_TRACE(option);
    RunOptions o;
    o.args = {option};
    o.cwd = tree.Root();
    o.drive = tree.Root();
    RunResult r = RunProgram(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    for (const std::string& line : r.Lines()) {
      EXPECT_EQ(line.find("LINKDIR\\"), std::string::npos) << "a linked directory was entered: " << line;
      if (line.find("X.BAK") != std::string::npos) {
        EXPECT_EQ(line, "Error trying to erase -> C:\\X.BAK");
      }
    }
    EXPECT_EQ(outside.Snapshot(), before);
    EXPECT_TRUE(tree.Exists("X.BAK"));
  }
  EXPECT_FALSE(tree.Exists("WORK/Z.BAK"));
}

// A card in a reader stands as a whole drive, such as M:\, whose root path
// ends in a backslash. Wine's prefix maps the letter to a directory of the
// test's own.
TEST(WineE2e, AWholeDriveByItsLetter) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (!UnderWine() || !prefix) GTEST_SKIP() << "only for dorvex.exe under wine";
  TempTree card;
  card.AddFile("DCIM/OLD.BAK", 2);
  card.AddFile("EMPTY.TMP", 0);
  card.AddFile("KEEP.TXT", 1);
  card.SetAllTimes({1992, 7, 30, 14, 5, 8});
  const std::filesystem::path letter = std::filesystem::path(prefix) / "dosdevices" / "m:";
  std::filesystem::create_directory_symlink(card.Root(), letter);
  RunOptions o;
  o.args = {"!"};
  o.cwd = card.Root();
  o.drive = "M:\\";
  RunResult r = RunProgram(o);
  std::filesystem::remove(letter);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> lines = r.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "BakFile C:\\DCIM\\OLD.BAK 2 14:05:08 1992/07/30 erased!"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "NulFile C:\\EMPTY.TMP 0 14:05:08 1992/07/30 killed!"), lines.end());
  EXPECT_FALSE(card.Exists("DCIM/OLD.BAK"));
  EXPECT_TRUE(card.Exists("KEEP.TXT"));
}

// A freshly formatted card has nothing in its root, not even "." and ".."
// on FAT: the drive serves, with nothing to erase.
TEST(WineE2e, AnEmptyCardByItsLetterServes) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (!UnderWine() || !prefix) GTEST_SKIP() << "only for dorvex.exe under wine";
  TempTree card;
  const std::filesystem::path letter = std::filesystem::path(prefix) / "dosdevices" / "n:";
  std::filesystem::create_directory_symlink(card.Root(), letter);
  RunOptions o;
  o.args = {"!"};
  o.cwd = card.Root();
  o.drive = "N:\\";
  RunResult r = RunProgram(o);
  std::filesystem::remove(letter);
  ASSERT_FALSE(r.timed_out);
  std::vector<std::string> lines = r.Lines();
  EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Finished searching 0 files."), lines.end())
      << testing::PrintToString(lines);
  for (const std::string& line : lines) EXPECT_EQ(line.find("cannot"), std::string::npos) << line;
}

// Another Windows program, a command shell waiting at a prompt that it writes
// to LOGGER.LOG, holds the log open for writing: L leaves it, says so, and
// the program's data is still there when it lets the file go.
TEST(WineE2e, AFileAnotherProgramWritesIsNeitherErasedNorToldErased) {
  if (!UnderWine()) GTEST_SKIP() << "only for dorvex.exe under wine";
  const std::string program = std::getenv("DORVEX_TEST_PROGRAM");
  const std::string wine = program.substr(0, program.find(' '));
  TempTree tree;
  tree.AddFile("LOGGER.LOG", 1);
  tree.AddFile("OLD/LOGGER.LOG", 2);
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (chdir(tree.Root().c_str()) != 0 || null < 0) _exit(127);
    dup2(input[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    close(input[1]);
    execl(wine.c_str(), wine.c_str(), "cmd", "/c", "set /p answer=held>>LOGGER.LOG", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  // The prompt is in the file once the shell holds it open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::file_size(tree.Path("LOGGER.LOG")) < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool held = std::filesystem::file_size(tree.Path("LOGGER.LOG")) == 5;
  RunResult r;
  if (held) {
    RunOptions o;
    o.args = {"L"};
    o.cwd = tree.Root();
    o.drive = tree.Root();
    r = RunProgram(o);
  }
  close(input[1]);  // the shell reads the end of its input and exits
  int status = 0;
  for (int i = 0; i < 600 && waitpid(holder, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (waitpid(holder, &status, WNOHANG) == 0) {
    kill(holder, SIGKILL);
    waitpid(holder, &status, 0);
  }
  ASSERT_TRUE(held) << "the shell never wrote its prompt to the file";
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> lines = r.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error trying to erase -> C:\\LOGGER.LOG"), lines.end())
      << testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Erased 1 LOGGER.LOG files for a saving of 2 bytes!"), lines.end())
      << testing::PrintToString(lines);
  ASSERT_TRUE(tree.Exists("LOGGER.LOG"));
  std::ifstream log(tree.Path("LOGGER.LOG"), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(data, std::string("\0held", 5));
  EXPECT_FALSE(tree.Exists("OLD/LOGGER.LOG"));
}

}  // namespace
}  // namespace dorvex
