#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace dorvex {
namespace {

// The console on a packet pipe: each read returns exactly one write, so a
// test sees both what was sent and in how many writes.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, pipe2(fds_, O_DIRECT | O_CLOEXEC));
    ASSERT_EQ(0, fcntl(fds_[0], F_SETFL, O_NONBLOCK));
  }
  void TearDown() override {
    ConsoleExit();
    close(fds_[0]);
    close(fds_[1]);
  }
  void Start(ConsoleColour colour, int width = 0) { StartConsoleOn(fds_[1], colour, width); }

  std::vector<std::string> Writes() {
    std::vector<std::string> writes;
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      writes.emplace_back(buffer, static_cast<size_t>(n));
    }
    return writes;
  }
  // What the screen shows: the text kept back for its line included.
  std::string Text() {
    SendKeptText();
    std::string all;
    for (const std::string& w : Writes()) all += w;
    return all;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(ConsoleTest, DosColoursBecomeAnsiColours) {
  struct Case {
    uint8_t colour;
    const char* sent;
  } cases[] = {
      // The banner's colours: yellow, light cyan, light magenta, light red.
      {14, "\x1b[93;49;25mx"},
      {11, "\x1b[96;49;25mx"},
      {13, "\x1b[95;49;25mx"},
      {12, "\x1b[91;49;25mx"},
      // DOS blue=1, green=2, red=4; ANSI red=1, green=2, blue=4.
      {0, "\x1b[30;49;25mx"},
      {1, "\x1b[34;49;25mx"},
      {2, "\x1b[32;49;25mx"},
      {3, "\x1b[36;49;25mx"},
      {4, "\x1b[31;49;25mx"},
      {5, "\x1b[35;49;25mx"},
      {6, "\x1b[33;49;25mx"},
      {8, "\x1b[90;49;25mx"},
      {9, "\x1b[94;49;25mx"},
      {10, "\x1b[92;49;25mx"},
      {15, "\x1b[97;49;25mx"},
      // The start-up colour is the terminal's own: nothing to change.
      {7, "x"},
      // Above 15, blink.
      {30, "\x1b[93;49;5mx"},
      {23, "\x1b[39;49;5mx"},
      {16, "\x1b[30;49;5mx"},
  };
  for (const Case& c : cases) {
    Start(ConsoleColour::kOn);
    SetTextColor(c.colour);
    WriteText("x");
    EXPECT_EQ(c.sent, Text()) << int{c.colour};
    ConsoleExit();
    Writes();
  }
}

TEST_F(ConsoleTest, Backgrounds) {
  struct Case {
    uint8_t attr;
    const char* sent;
  } cases[] = {
      {0x1E, "\x1b[93;44;25mx"},
      {0x4F, "\x1b[97;41;25mx"},
      {0x6E, "\x1b[93;43;25mx"},
      {0x70, "\x1b[30;47;25mx"},
      {0x20, "\x1b[30;42;25mx"},
      {0x9E, "\x1b[93;44;5mx"},
      // The start-up background stays the terminal's own.
      {0x0E, "\x1b[93;49;25mx"},
      {0x07, "x"},
  };
  for (const Case& c : cases) {
    Start(ConsoleColour::kOn);
    TextAttribute = c.attr;
    WriteText("x");
    EXPECT_EQ(c.sent, Text()) << std::hex << int{c.attr};
    ConsoleExit();
    Writes();
  }
}

TEST_F(ConsoleTest, SetTextColorKeepsTheBackground) {
  Start(ConsoleColour::kOn);
  EXPECT_EQ(0x07, TextAttribute);
  TextAttribute = 0x17;
  SetTextColor(14);
  EXPECT_EQ(0x1E, TextAttribute);
  SetTextColor(30);
  EXPECT_EQ(0x9E, TextAttribute);
  SetTextColor(4);
  EXPECT_EQ(0x14, TextAttribute);
}

TEST_F(ConsoleTest, RestoringTheStartAttributeReturnsToTerminalColours) {
  Start(ConsoleColour::kOn);
  uint8_t saved = TextAttribute;
  SetTextColor(14);
  WriteText("Dorvex");
  SetTextColor(11);
  WriteText("build");
  TextAttribute = saved;
  WriteText("help");
  WriteLineEnd();
  EXPECT_EQ((std::vector<std::string>{"\x1b[93;49;25mDorvex\x1b[96;49;25mbuild\x1b[39;49;25mhelp\r\n"}), Writes());
  // Nothing is left to put back at the end.
  ConsoleExit();
  EXPECT_EQ("", Text());
}

TEST_F(ConsoleTest, ExitPutsColoursBack) {
  Start(ConsoleColour::kOn);
  SetTextColor(12);
  WriteText("x");
  WriteLineEnd();
  Writes();
  ConsoleExit();
  EXPECT_EQ("\x1b[0m", Text());
  // After the exit step the screen is closed.
  WriteText("late");
  EXPECT_EQ("", Text());
  // Text kept for a line that never ended goes out before the colours are
  // put back.
  Start(ConsoleColour::kOn);
  SetTextColor(12);
  WriteText("x");
  ConsoleExit();
  EXPECT_EQ((std::vector<std::string>{"\x1b[91;49;25mx", "\x1b[0m"}), Writes());
}

TEST_F(ConsoleTest, WithoutColourNoEscapes) {
  Start(ConsoleColour::kOff);
  SetTextColor(14);
  WriteText("a");
  SetTextColor(30);
  WriteText("b");
  ConsoleExit();
  EXPECT_EQ("ab", Text());
}

TEST_F(ConsoleTest, CodePage437BecomesUtf8) {
  struct Case {
    const char* cp437;
    const char* utf8;
  } cases[] = {
      {"\x93", "ô"},      {"\xC9\xCD\xBB", "╔═╗"}, {"\xB3\xC4\xC5", "│─┼"},        {"\x82\xE1\x9C", "éß£"},
      {"\xDB\xB0", "█░"}, {"\x80\x9A\xA5", "ÇÜÑ"}, {"Dorvex 1.12", "Dorvex 1.12"},
  };
  for (const Case& c : cases) {
    Start(ConsoleColour::kOff);
    WriteText(c.cp437);
    EXPECT_EQ(c.utf8, Text()) << c.utf8;
  }
}

TEST_F(ConsoleTest, OnlyCrLfBsBelReachTheTerminal) {
  Start(ConsoleColour::kOff);
  WriteText("A\001B\033[31mC\tD\177E\014F\033c");
  EXPECT_EQ("AB[31mCDEFc", Text());
  WriteText("ab\bc\a\r\n");
  EXPECT_EQ("ab\bc\a\r\n", Text());
  // A backspace at the left edge goes nowhere.
  WriteText("\bX");
  EXPECT_EQ("X", Text());

  Start(ConsoleColour::kOn);
  SetTextColor(14);
  WriteText("\x1b[2J");
  EXPECT_EQ("\x1b[93;49;25m[2J", Text());
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  WriteText(all);
  for (unsigned char c : Text()) EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n' || c == '\b' || c == '\a') << int{c};
}

TEST_F(ConsoleTest, LastColumnWrapsAsOnThePc) {
  Start(ConsoleColour::kOff, 10);
  // Ten characters fill the line; the cursor is already on the next, so the
  // line end that follows leaves an empty line.
  WriteText("0123456789");
  WriteLineEnd();
  EXPECT_EQ((std::vector<std::string>{"0123456789\r\n", "\r\n"}), Writes());
  struct Case {
    std::vector<std::string> texts;
    std::string sent;
  } cases[] = {
      {{"0123456789AB"}, "0123456789\r\nAB"},
      {{"01234", "56789", "X"}, "0123456789\r\nX"},
      {{"01234\r", "56789", "ABCDE"}, "01234\r56789ABCDE\r\n"},
      {{"012345678\b9A"}, "012345678\b9A\r\n"},
      {{"01234\n56789"}, "01234\n56789\r\n"},
      {{"01234", "\x01", "56789"}, "0123456789\r\n"},
      {{std::string(10, '\xC4')}, "──────────\r\n"},
  };
  for (const Case& c : cases) {
    Start(ConsoleColour::kOff, 10);
    for (const std::string& t : c.texts) WriteText(t);
    EXPECT_EQ(c.sent, Text()) << c.sent;
  }
  // Colour codes take no column.
  Start(ConsoleColour::kOn, 10);
  SetTextColor(14);
  WriteText("0123456789");
  EXPECT_EQ("\x1b[93;49;25m0123456789\r\n", Text());
  // Width 0: the console leaves wrapping to the terminal.
  Start(ConsoleColour::kOff, 0);
  WriteText(std::string(200, '-'));
  EXPECT_EQ(std::string(200, '-'), Text());
}

// Text that leaves the cursor inside a line waits for the statement that ends
// the line: the simulation's marker and its line, the banner's pieces in their
// colours, a line that wraps.
TEST_F(ConsoleTest, EachScreenLineIsOneWrite) {
  Start(ConsoleColour::kOn, 80);
  SetTextColor(14);
  WriteText("Dorvex  Version 1.12  \x93");
  WriteNumber(-42);
  WriteNumber(123456789012);
  WriteChar('x', 3);
  WriteText("ab", 5);
  WriteText("abc", 2);
  WriteText("");
  WriteLineEnd();
  TextAttribute = 0x07;
  WriteText("X-> ");
  WriteText("TmpFile C:\\A.TMP 1 14:05:08 1992/07/30 erased!\r\n");
  WriteText("Error trying to erase -> C:\\B.TMP\r\n");
  WriteText(std::string(170, '-'));
  WriteLineEnd();
  std::string dashes = std::string(80, '-') + "\r\n" + std::string(80, '-') + "\r\n" + std::string(10, '-') + "\r\n";
  EXPECT_EQ((std::vector<std::string>{"\x1b[93;49;25mDorvex  Version 1.12  ô-42123456789012  x   ababc\r\n",
                                      "\x1b[39;49;25mX-> TmpFile C:\\A.TMP 1 14:05:08 1992/07/30 erased!\r\n",
                                      "Error trying to erase -> C:\\B.TMP\r\n", dashes}),
            Writes());
}

TEST(ConsoleOnANonBlockingPipe, LosesNothing) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string received;
  std::thread reader([&] {
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(n));
      usleep(100);
    }
  });
  StartConsoleOn(fds[1], ConsoleColour::kOff, 0);
  std::string expected;
  for (int line = 0; line < 200; ++line) {
    std::string text = "Line " + std::to_string(line) + std::string(100, '.');
    WriteText(text);
    WriteLineEnd();
    expected += text + "\r\n";
  }
  ConsoleExit();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(expected.size(), received.size());
  EXPECT_TRUE(expected == received);
}

}  // namespace
}  // namespace dorvex
