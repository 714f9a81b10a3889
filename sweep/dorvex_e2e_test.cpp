// End to end, the way a user starts dorvex: the built binary in a
// pseudo-terminal, its screen read back through a terminal emulator. The
// banner and its colours, the help screen, where the output goes, break keys,
// odd command lines and drives that cannot serve.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testing/screen.h"
#include "testing/temp_tree.h"

namespace dorvex {
namespace {

const std::vector<std::string> kHelpLines = {
    "Usage: DORVEX opt",
    "",
    "where opt is:",
    "B to erase all BAK files...",
    "N to kill all NUL files...",
    "T to kill all TMP files...",
    "O to kill all OLD files...",
    "I to kill all ~ files...",
    "L to kill all LOGGER.LOG files...",
    "S to kill all .SAV files...",
    "Y to kill all .SYM files...",
    "C to kill all .LCK files...",
    "! to do all eight.",
    "? to obtain this help screen.",
    "X to only simulate.",
};
constexpr size_t kBannerLines = 4;  // three lines and the empty line after them
constexpr LocalTime kStamp = {1992, 7, 30, 14, 5, 8};

// The date as the banner's clock line shows it.
std::string Today() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[64];
  strftime(text, sizeof text, "%a %B %d, %Y", &local);
  return text;
}

// The banner as Lines() and Runs() give it: yellow name line, light cyan
// build line, memory text in light magenta and clock text in light red on
// one line, then an empty line. `dates` are the days the run may have seen.
void ExpectBanner(const TerminalScreen& screen, const std::vector<std::string>& dates) {
  std::vector<std::string> lines = screen.Lines();
  ASSERT_GE(lines.size(), kBannerLines);
  EXPECT_EQ(0u, lines[0].rfind("Dorvex  Version 1.12  ", 0)) << lines[0];
  EXPECT_GT(lines[0].size(), 22u) << "no maker's statement";
  EXPECT_EQ(std::vector<TextRun>({{lines[0], DosColour(14), Colour::Default()}}), screen.Runs(0));
  EXPECT_FALSE(lines[1].empty()) << "the build line is empty";
  EXPECT_EQ(std::vector<TextRun>({{lines[1], DosColour(11), Colour::Default()}}), screen.Runs(1));
  static const std::regex kThirdLine(
      R"(^(Real mode memory: (\d+)(?:, Max memory: \d+\.)?)(  It's: \d\d:\d\d:\d\d\.\d\d ([A-Z][a-z]{2} [A-Z][a-z]+ \d\d, \d{4})\.)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[2], m, kThirdLine)) << lines[2];
  EXPECT_EQ(std::vector<TextRun>({{m[1], DosColour(13), Colour::Default()}, {m[3], DosColour(12), Colour::Default()}}),
            screen.Runs(2));
  long long memory = std::stoll(m[2]);
  EXPECT_GT(memory, 0);
  EXPECT_LE(memory, 2147483647);
  EXPECT_NE(dates.end(), std::find(dates.begin(), dates.end(), m[4].str())) << m[4];
  EXPECT_EQ("", lines[3]);
}

// Every line of `bytes` ends in CR LF, and there are `count` of them.
void ExpectCrLfLines(std::string bytes, size_t count) {
  size_t found = 0;
  for (size_t at; (at = bytes.find("\r\n")) != std::string::npos; ++found) bytes.erase(at, 2);
  EXPECT_EQ(count, found);
  EXPECT_EQ(std::string::npos, bytes.find_first_of("\r\n")) << "a lone CR or LF";
}

std::vector<std::string> Tail(const std::vector<std::string>& lines, size_t from) {
  return from < lines.size() ? std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end())
                             : std::vector<std::string>();
}

// A drive holding a file of every kind, so that a run that sweeps when it
// should not shows on the disk.
class E2eStart : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"NOTES.BAK", "A.TMP", "A.OLD", "~A.TXT", "LOGGER.LOG", "A.SAV", "A.SYM", "A.LCK"})
      tree_.AddFile(name, 10);
    tree_.AddFile("EMPTY.TXT", 0);
    tree_.SetAllTimes(kStamp);
    before_ = tree_.Snapshot();
  }
  RunOptions Options(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = tree_.Root();
    o.drive = tree_.Root();
    return o;
  }
  RunResult Start(const RunOptions& options) {
    dates_ = {Today()};
    RunResult r = RunProgram(options);
    dates_.push_back(Today());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(r.modes_before, r.modes_after) << "the terminal's modes were not put back";
    return r;
  }
  void ExpectHelpScreen(const RunResult& r) {
    ExpectBanner(r.screen, dates_);
    std::vector<std::string> lines = r.Lines();
    EXPECT_EQ(kHelpLines, Tail(lines, kBannerLines));
    for (size_t i = kBannerLines; i < lines.size(); ++i)
      for (const TextRun& run : r.screen.Runs(i)) {
        EXPECT_EQ(Colour::Default(), run.fg) << "line " << i;
        EXPECT_EQ(Colour::Default(), run.bg) << "line " << i;
      }
    EXPECT_EQ(before_, tree_.Snapshot()) << "the help screen swept the drive";
  }

  TempTree tree_;
  std::string before_;
  std::vector<std::string> dates_;
};

class E2eHelp : public E2eStart, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(E2eHelp, BannerThenHelpScreen) {
  RunResult r = Start(Options(GetParam()));
  EXPECT_EQ(0, r.exit_code);
  ExpectHelpScreen(r);
  ExpectCrLfLines(r.terminal_bytes, kBannerLines + kHelpLines.size());
  EXPECT_TRUE(r.modes_before.echo_control);
  EXPECT_EQ(r.modes_before, r.modes_after);
}

INSTANTIATE_TEST_SUITE_P(OptionsThatSelectNoSweep, E2eHelp,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"?"},
                                           std::vector<std::string>{"?", "B"}, std::vector<std::string>{"?B"},
                                           std::vector<std::string>{"x"}, std::vector<std::string>{"XX"},
                                           std::vector<std::string>{"!!"}, std::vector<std::string>{"!X"},
                                           std::vector<std::string>{"unknown"}, std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"", ""}));

TEST_F(E2eStart, RedirectedOutputStaysEmpty) {
  RunOptions o = Options({});
  o.out = Stream::kPipe;
  o.err = Stream::kPipe;
  RunResult help = Start(o);
  EXPECT_EQ(0, help.exit_code);
  EXPECT_EQ("", help.out);
  EXPECT_EQ("", help.err);
  ExpectHelpScreen(help);

  o.args = {"B"};
  RunResult sweep = Start(o);
  EXPECT_EQ(0, sweep.exit_code);
  EXPECT_EQ("", sweep.out);
  EXPECT_EQ("", sweep.err);
  std::vector<std::string> lines = sweep.Lines();
  ASSERT_GT(lines.size(), kBannerLines);
  EXPECT_EQ("BakFile C:\\NOTES.BAK 10 14:05:08 1992/07/30 erased!", lines[kBannerLines]);
}

TEST_F(E2eStart, WithoutATerminalTheScreenIsStandardOutput) {
  RunOptions o = Options({"?"});
  o.terminal = Terminal::kNone;
  RunResult r = Start(o);
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << "colour codes on a pipe";
  ExpectCrLfLines(r.out, kBannerLines + kHelpLines.size());
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = r.out.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(r.out.substr(at, end - at));
  ASSERT_EQ(kBannerLines + kHelpLines.size(), lines.size());
  EXPECT_EQ(0u, lines[0].rfind("Dorvex  Version 1.12  ", 0)) << lines[0];
  EXPECT_FALSE(lines[1].empty());
  EXPECT_EQ(0u, lines[2].rfind("Real mode memory: ", 0)) << lines[2];
  EXPECT_NE(std::string::npos, lines[2].find("  It's: ")) << lines[2];
  EXPECT_EQ("", lines[3]);
  EXPECT_EQ(kHelpLines, Tail(lines, kBannerLines));
  EXPECT_EQ(before_, tree_.Snapshot());
}

// With no controlling terminal, a terminal on standard output is the screen,
// colours, width and all.
TEST_F(E2eStart, WithoutAControllingTerminalATerminalOnStandardOutputIsTheScreen) {
  RunOptions o = Options({"?"});
  o.terminal = Terminal::kPtyNotControlling;
  RunResult r = Start(o);
  EXPECT_EQ(0, r.exit_code);
  ExpectHelpScreen(r);
  ExpectCrLfLines(r.terminal_bytes, kBannerLines + kHelpLines.size());

  o.args = {"B"};
  o.cols = 30;
  std::vector<std::string> lines = Start(o).Lines();
  auto at = std::find(lines.begin(), lines.end(), "BakFile C:\\NOTES.BAK 10 14:05:");
  ASSERT_NE(lines.end(), at);
  ASSERT_NE(lines.end(), at + 1);
  EXPECT_EQ("08 1992/07/30 erased!", at[1]);
  EXPECT_FALSE(tree_.Exists("NOTES.BAK"));
}

// Break keys typed while a long simulated sweep is writing its report.
class E2eBreakKeys : public ::testing::Test {
 protected:
  static constexpr int kDirs = 20, kFilesPerDir = 200;
  void SetUp() override {
    for (int d = 0; d < kDirs; ++d)
      for (int f = 0; f < kFilesPerDir; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "D%02d/SUBDIR/F%04d.TMP", d, f);
        tree_.AddFile(name, 1);
      }
    before_ = tree_.Snapshot();
  }
  // A simulated sweep of the tree in a terminal.
  RunOptions SweepOptions() {
    RunOptions o;
    o.args = {"X"};
    o.cwd = tree_.Root();
    o.drive = tree_.Root();
    return o;
  }
  RunResult Sweep(std::vector<Keystroke> keys) {
    RunOptions o = SweepOptions();
    o.keys = std::move(keys);
    return RunProgram(o);
  }
  TempTree tree_;
  std::string before_;
};

// The first Ctrl-C comes while the terminal is not read, so that report lines
// are still queued in it: they must not be thrown away for the key.
TEST_F(E2eBreakKeys, CtrlCAndCtrlBackslashChangeNothing) {
  Keystroke queued{"\x03", "X-> "};
  queued.hold_reading = true;
  queued.delay = std::chrono::milliseconds(300);
  RunResult r = Sweep({queued, {"\x1c", "C:\\D05\\"}, {"\x03", "C:\\D10\\"}});
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(3, r.keys_typed_while_running) << "the sweep ended before the keys were typed";
  EXPECT_EQ(0, r.signal);
  EXPECT_EQ(0, r.exit_code);
  std::vector<std::string> lines = r.Lines();
  size_t reported = 0;
  for (const std::string& line : lines) {
    if (line.rfind("X-> TmpFile C:\\D", 0) == 0) ++reported;
    EXPECT_EQ(std::string::npos, line.find("^C")) << line;
    EXPECT_EQ(std::string::npos, line.find("^\\")) << line;
  }
  EXPECT_EQ(size_t{kDirs * kFilesPerDir}, reported);
  EXPECT_EQ(std::string::npos, r.terminal_bytes.find("^C"));
  EXPECT_EQ(std::string::npos, r.terminal_bytes.find("^\\"));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>({"", "Erased 4000 TMP files for a saving of 4000 bytes!", "",
                                      "EraKil 4000 Files saving 4000 bytes!", "Finished searching 4120 files.", ""}),
            Tail(lines, lines.size() - 6));
  EXPECT_TRUE(r.modes_before.echo_control);
  EXPECT_EQ(r.modes_before, r.modes_after) << "the terminal's modes were not put back";
  EXPECT_EQ(before_, tree_.Snapshot());
}

TEST_F(E2eBreakKeys, TerminalPutBackWhenEndedBySignal) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Keystroke end;
    end.after_text = "C:\\D03\\";
    end.signal = sig;
    RunResult r = Sweep({end});
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(1, r.keys_typed_while_running);
    EXPECT_EQ(sig, r.signal);
    EXPECT_EQ(r.modes_before, r.modes_after) << "the terminal's modes were not put back";
    EXPECT_EQ(before_, tree_.Snapshot());
  }
}

// Under job control the sweep goes on to its end wherever it is sent, and
// leaves the terminal's modes to whoever has the terminal at the end.
TEST_F(E2eBreakKeys, AJobInTheBackgroundFinishes) {
  auto count_lines = [](const RunResult& r) {
    size_t reported = 0;
    for (const std::string& line : r.Lines()) reported += line.rfind("X-> TmpFile C:\\D", 0) == 0;
    return reported;
  };
  RunOptions o = SweepOptions();

  // A SIGCONT with no stop before it leaves the modes to be put back as they
  // were.
  Keystroke cont;
  cont.after_text = "C:\\D02\\";
  cont.signal = SIGCONT;
  o.keys = {cont};
  RunResult continued = RunProgram(o);
  ASSERT_FALSE(continued.timed_out);
  ASSERT_EQ(1, continued.keys_typed_while_running);
  EXPECT_EQ(0, continued.exit_code);
  EXPECT_EQ(continued.modes_before, continued.modes_after);
  o.keys.clear();

  // Started as "dorvex X &": the terminal is the shell's from the start.
  o.job = Job::kBackgroundJob;
  RunResult started = RunProgram(o);
  ASSERT_FALSE(started.timed_out);
  EXPECT_EQ(0, started.exit_code) << "stopped for the terminal: " << (started.exit_code == kStoppedForTerminal);
  EXPECT_EQ(size_t{kDirs * kFilesPerDir}, count_lines(started));
  EXPECT_EQ(started.shell_modes, started.modes_after) << "the shell's modes were written over";

  // Ctrl-Z and "bg" in the middle: the shell has put its own modes back.
  o.job = Job::kJob;
  Keystroke to_background;
  to_background.after_text = "C:\\D02\\";
  to_background.step = ShellStep::kSuspendToBackground;
  o.keys = {to_background};
  RunResult sent = RunProgram(o);
  ASSERT_FALSE(sent.timed_out);
  ASSERT_EQ(1, sent.keys_typed_while_running);
  EXPECT_EQ(0, sent.exit_code) << "stopped for the terminal: " << (sent.exit_code == kStoppedForTerminal);
  EXPECT_EQ(size_t{kDirs * kFilesPerDir}, count_lines(sent));
  EXPECT_EQ(sent.shell_modes, sent.modes_after) << "the shell's modes were written over";

  // And "fg" again: the job takes the terminal's modes again, so a break key
  // shows nothing, and puts back at the end the modes it found on its return.
  Keystroke to_foreground, key{"\x03", "C:\\D10\\"};
  to_foreground.after_text = "C:\\D06\\";
  to_foreground.step = ShellStep::kForeground;
  o.keys = {to_background, to_foreground, key};
  RunResult back = RunProgram(o);
  ASSERT_FALSE(back.timed_out);
  ASSERT_EQ(3, back.keys_typed_while_running);
  EXPECT_EQ(0, back.exit_code);
  EXPECT_EQ(size_t{kDirs * kFilesPerDir}, count_lines(back));
  EXPECT_EQ(std::string::npos, back.terminal_bytes.find("^C")) << "the modes were not taken again";
  EXPECT_EQ(back.shell_modes, back.modes_after);
  EXPECT_EQ(before_, tree_.Snapshot());
}

// Ended by SIGTERM after job control took the terminal away (Ctrl-Z, with
// or without "bg"), and maybe gave it back. The job never sets the terminal's modes from the background,
// where it would be stopped for SIGTTOU or, were SIGTTOU ignored, write over
// the shell's: they are looked at while it writes there, far enough on that
// it has met the SIGCONT of "bg". At the end it leaves the modes it found
// when it last got the terminal: the shell's. With the output held by
// Ctrl-S, the steps and the signal all come while one report line is being
// written, so that the run ends before it has looked at any of them; the
// pause after Ctrl-S only makes that likely, every order of events must give
// the same end.
TEST_F(E2eBreakKeys, EndedBySigtermAfterJobControlLeavesTheShellsModes) {
  Keystroke hold{"\x13", "C:\\D02\\"}, go{"\x11", ""};
  Keystroke to_background, suspend, to_foreground, term, look;
  to_background.step = ShellStep::kSuspendToBackground;
  suspend.step = ShellStep::kSuspend;
  to_foreground.step = ShellStep::kForeground;
  term.step = ShellStep::kKillJob;
  term.signal = SIGTERM;
  look.look_at_modes = true;
  auto after = [](Keystroke key, const char* text) {
    key.after_text = text;
    return key;
  };
  Keystroke held_to_background = to_background, held_suspend = suspend;
  held_to_background.delay = held_suspend.delay = std::chrono::milliseconds(300);
  struct {
    const char* why;
    std::vector<Keystroke> keys;
  } cases[] = {
      {"Ctrl-Z, bg, SIGTERM", {after(to_background, "C:\\D02\\"), after(look, "C:\\D12\\"), after(term, "C:\\D14\\")}},
      {"Ctrl-Z, bg, SIGTERM while a line is held", {hold, held_to_background, term, go}},
      {"Ctrl-Z, bg, fg, SIGTERM",
       {after(to_background, "C:\\D02\\"), after(look, "C:\\D12\\"), to_foreground, after(term, "C:\\D16\\")}},
      {"Ctrl-Z, bg, fg, SIGTERM while a line is held", {hold, held_to_background, to_foreground, term, go}},
      {"Ctrl-Z, fg, SIGTERM", {after(suspend, "C:\\D02\\"), to_foreground, after(term, "C:\\D06\\")}},
      {"Ctrl-Z, fg, SIGTERM while a line is held", {hold, held_suspend, to_foreground, term, go}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RunOptions o = SweepOptions();
    o.job = Job::kJob;
    o.keys = c.keys;
    RunResult r = RunProgram(o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(static_cast<int>(c.keys.size()), r.keys_typed_while_running) << "the sweep ended before the signal";
    EXPECT_NE(kStoppedForTerminal, r.exit_code) << "stopped for setting the terminal from the background";
    EXPECT_EQ(SIGTERM, r.signal);
    if (r.modes_seen) {
      EXPECT_EQ(r.shell_modes, *r.modes_seen) << "the modes set from the background";
    }
    EXPECT_EQ(r.shell_modes, r.modes_after)
        << (r.modes_after == r.modes_before ? "the modes of the start put back" : "the shell's modes written over");
    EXPECT_EQ(before_, tree_.Snapshot());
  }
}

// On SIGWINCH the next line is laid out for the new width.
TEST_F(E2eBreakKeys, LinesFollowTheWindowWidth) {
  RunOptions o = SweepOptions();
  Keystroke narrower;
  narrower.after_text = "C:\\D02\\";
  narrower.resize_cols = 40;
  o.keys = {narrower};
  RunResult r = RunProgram(o);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(1, r.keys_typed_while_running);
  EXPECT_EQ(0, r.exit_code);
  // "X-> TmpFile C:\D19\SUBDIR\F0199.TMP 1 ..." is longer than 40 columns.
  std::string bytes = r.terminal_bytes;
  size_t first = bytes.find("X-> TmpFile C:\\D00\\");
  size_t late = bytes.find("X-> TmpFile C:\\D15\\");
  ASSERT_NE(std::string::npos, first);
  ASSERT_NE(std::string::npos, late);
  EXPECT_GT(bytes.find("\r\n", first) - first, 40u) << "the first lines are broken already";
  std::string wrapped = bytes.substr(late, 40);
  EXPECT_EQ(std::string::npos, wrapped.find('\r')) << wrapped;
  EXPECT_EQ(late + 40, bytes.find("\r\n", late)) << "not broken at the new width";
}

// Plain text where colour is unwanted: TERM=dumb, or a NO_COLOR that is not
// empty.
TEST_F(E2eStart, NoColourWhereItIsUnwanted) {
  struct {
    std::vector<std::string> env;
    bool colour;
  } cases[] = {
      {{"TERM=dumb"}, false},
      {{"NO_COLOR=1"}, false},
      {{"NO_COLOR=", "TERM=xterm"}, true},
      {{"TERM=xterm"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front());
    RunOptions o = Options({"?"});
    o.env = c.env;
    RunResult r = Start(o);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ(c.colour, r.terminal_bytes.find('\x1b') != std::string::npos);
    std::vector<std::string> lines = r.Lines();
    ASSERT_GT(lines.size(), kBannerLines);
    EXPECT_EQ(0u, lines[0].rfind("Dorvex  Version 1.12  ", 0)) << lines[0];
    EXPECT_EQ(kHelpLines, Tail(lines, kBannerLines));
  }
}

// Command lines as a shell hands them over: any bytes, control characters,
// long words. Invalid UTF-8 is taken byte by byte as code page 437.
struct OddCommandLine {
  const char* why;
  std::vector<std::string> args;
  const char* first_line;  // the first line after the banner
};
void PrintTo(const OddCommandLine& c, std::ostream* os) { *os << c.why; }

class E2eCommandLine : public E2eStart, public ::testing::WithParamInterface<OddCommandLine> {};

TEST_P(E2eCommandLine, FirstLineAfterTheBanner) {
  const OddCommandLine& c = GetParam();
  RunResult r = Start(Options(c.args));
  EXPECT_EQ(0, r.exit_code);
  ExpectBanner(r.screen, dates_);
  std::vector<std::string> lines = r.Lines();
  ASSERT_GT(lines.size(), kBannerLines);
  EXPECT_EQ(c.first_line, lines[kBannerLines]);
}

const std::string kLongBak = "B" + std::string(300, 'x');
const std::string kLongX = std::string(300, 'X');
const std::string kLongWords = std::string(256, '?') + " " + std::string(1000, '\xff');

INSTANTIATE_TEST_SUITE_P(
    Bytes, E2eCommandLine,
    ::testing::Values(
        OddCommandLine{"o with circumflex in UTF-8 is 93h, which UpCaseIntl makes O",
                       {"\xc3\xb4"},
                       "OldFile C:\\A.OLD 10 14:05:08 1992/07/30 erased!"},
        OddCommandLine{"a lone byte 93h is taken as 93h", {"\x93"}, "OldFile C:\\A.OLD 10 14:05:08 1992/07/30 erased!"},
        OddCommandLine{"i acute, UTF-8", {"\xc3\xad"}, "~File   C:\\~A.TXT 10 14:05:08 1992/07/30 erased!"},
        OddCommandLine{"y diaeresis, a lone byte 98h", {"\x98"}, "SymFile C:\\A.SYM 10 14:05:08 1992/07/30 erased!"},
        OddCommandLine{"u diaeresis goes to U diaeresis, no option", {"\xc3\xbc"}, "Usage: DORVEX opt"},
        OddCommandLine{"bytes FFh FEh 80h", {"\xff\xfe\x80"}, "Usage: DORVEX opt"},
        OddCommandLine{"a cut UTF-8 sequence", {"\xe2\x82"}, "Usage: DORVEX opt"},
        OddCommandLine{"a control character splits words",
                       {"\x01"
                        "b"},
                       "BakFile C:\\NOTES.BAK 10 14:05:08 1992/07/30 erased!"},
        OddCommandLine{"a quoted blank before X", {" X"}, "X-> LckFile C:\\A.LCK 10 14:05:08 1992/07/30 erased!"},
        OddCommandLine{"X and a second word", {"X", "B"}, "X-> LckFile C:\\A.LCK 10 14:05:08 1992/07/30 erased!"},
        OddCommandLine{"a word of 301 characters", {kLongBak}, "BakFile C:\\NOTES.BAK 10 14:05:08 1992/07/30 erased!"},
        OddCommandLine{"300 capital X", {kLongX}, "Usage: DORVEX opt"},
        OddCommandLine{"long words of odd bytes", {kLongWords}, "Usage: DORVEX opt"}));

// A drive that cannot serve is not an empty sweep: no banner, a message on
// standard error that names the path, exit code 2. Only ever with X: were a
// refusal lost, a real sweep of "/" would erase files all over the machine.
TEST(E2eBadDrive, RefusedBeforeTheBanner) {
  TempTree tree;
  tree.AddFile("JUNK.IMG", 100);
  struct {
    std::string drive, named;
  } cases[] = {
      {tree.Path("MISSING"), tree.Path("MISSING") + " as drive C: no such file or directory\n"},
      {"/", "/"},
      {tree.Path("JUNK.IMG"), tree.Path("JUNK.IMG")},
      {"", "dorvex: DORVEX_DRIVE is set but empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    RunOptions o;
    o.args = {"X"};
    o.cwd = tree.Root();
    o.drive = c.drive;
    o.err = Stream::kPipe;
    RunResult r = RunProgram(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ("", r.terminal_bytes);
    EXPECT_EQ(0u, r.err.rfind("dorvex: ", 0)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.named)) << r.err;
    EXPECT_TRUE(tree.Exists("JUNK.IMG"));
  }
}

}  // namespace
}  // namespace dorvex
