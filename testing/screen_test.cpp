/*
 * Feeds hand-written escape sequences and text to a TerminalScreen and compares what it reports as
 * lines, colour runs and cells. No program is started and no pseudo-terminal is opened, so a
 * failure here points at the emulator wrapper and not at a run. Most line checks go through one
 * helper that builds a fresh screen for each string, so no cursor position or colour carries over.
 */
#include "testing/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvex {
namespace {

using Lines = std::vector<std::string>;

Lines Shown(std::string_view bytes, int rows = 25, int cols = 80) {
  TerminalScreen screen(rows, cols);
  screen.Feed(bytes);
  return screen.Lines();
}

TEST(TerminalScreen, LinesEndWhereTheOutputEnds) {
  EXPECT_EQ(Lines(), Shown(""));
  EXPECT_EQ(Lines({"A"}), Shown("A"));
  EXPECT_EQ(Lines({"A", "B"}), Shown("A\r\nB\r\n"));
  EXPECT_EQ(Lines({"A", ""}), Shown("A\r\n\r\n"));
  EXPECT_EQ(Lines({"", "", "x"}), Shown("\r\n\r\nx"));
  EXPECT_EQ(Lines({"A  B"}), Shown("A  B   \r\n"));
  // A terminal waits with the wrap until the next character comes.
  EXPECT_EQ(Lines({"ABCD", "E"}), Shown("ABCD\r\nE", 25, 4));
  // Four columns are full after D, so E wraps to a second line without any CR LF.
  EXPECT_EQ(Lines({"ABCD", "E"}), Shown("ABCDE", 25, 4));
}

TEST(TerminalScreen, KeepsWhatScrollsOffTheTop) {
  std::string bytes;
  Lines expected;
  for (int i = 0; i < 12; ++i) {
    bytes += "line " + std::to_string(i) + "\r\n";
    expected.push_back("line " + std::to_string(i));
  }
  EXPECT_EQ(expected, Shown(bytes, 5, 20));
}

TEST(TerminalScreen, ColoursOfEachRun) {
  TerminalScreen screen(5, 40);
  // The blank after D keeps its place in the run because B follows it; only blanks at the line's
  // end are trimmed.
  screen.Feed("\x1b[93;49mY\x1b[96mC\x1b[95mM\x1b[91mR\x1b[39;49;25mD \x1b[34;42mB\x1b[0m\r\n");
  EXPECT_EQ(std::vector<TextRun>({{"Y", DosColour(14), Colour::Default()},
                                  {"C", DosColour(11), Colour::Default()},
                                  {"M", DosColour(13), Colour::Default()},
                                  {"R", DosColour(12), Colour::Default()},
                                  {"D ", Colour::Default(), Colour::Default()},
                                  {"B", DosColour(1), DosColour(2)}}),
            screen.Runs(0));
}

TEST(TerminalScreen, DosColoursInThePalette) {
  EXPECT_EQ(Colour::Indexed(0), DosColour(0));
  EXPECT_EQ(Colour::Indexed(4), DosColour(1));    // blue
  EXPECT_EQ(Colour::Indexed(2), DosColour(2));    // green
  EXPECT_EQ(Colour::Indexed(1), DosColour(4));    // red
  EXPECT_EQ(Colour::Indexed(7), DosColour(7));    // light grey
  EXPECT_EQ(Colour::Indexed(14), DosColour(11));  // light cyan
  EXPECT_EQ(Colour::Indexed(9), DosColour(12));   // light red
  EXPECT_EQ(Colour::Indexed(13), DosColour(13));  // light magenta
  EXPECT_EQ(Colour::Indexed(11), DosColour(14));  // yellow
}

TEST(TerminalScreen, Utf8Characters) {
  TerminalScreen screen(5, 40);
  screen.Feed("C:\\\xc3\x84.BAK \xe2\x94\x9c\r\n");
  EXPECT_EQ(Lines({"C:\\\xc3\x84.BAK \xe2\x94\x9c"}), screen.Lines());
  // Cells count characters, not bytes: C, colon and backslash fill cells 0 to 2, and the two-byte
  // letter fills cell 3 alone.
  EXPECT_EQ("\xc3\x84", screen.Cells(0)[3].text);
}

}  // namespace
}  // namespace dorvex
