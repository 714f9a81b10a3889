// Tests of the console's decisions on Windows, for the consoles that wine
// does not make: a hidden one without a window, a ConPTY whose window is
// never visible, a window narrower than its screen buffer, and the control
// events of log-off and shut-down.

#include "platform/console-win32.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace dorvex {
namespace {

TEST(WinConsole, TheReportGoesToAConsoleOnlyWhereItCanBeSeen) {
  struct Case {
    const char* what;
    ConsoleFacts facts;
    ReportScreen screen;
  };
  const Case cases[] = {
      {"a console window, standard output redirected", {true, true, false}, ReportScreen::kConsole},
      {"a console window on standard output", {true, true, true}, ReportScreen::kConsole},
      {"a ConPTY, whose window is not visible but not NULL", {true, true, false}, ReportScreen::kConsole},
      {"CREATE_NO_WINDOW, standard output captured", {true, false, false}, ReportScreen::kStandardOutput},
      {"a console without a window, standard output on it", {true, false, true}, ReportScreen::kConsole},
      {"no console at all", {false, false, false}, ReportScreen::kStandardOutput},
      {"a console handle inherited, no console to open", {false, false, true}, ReportScreen::kStandardOutput},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseReportScreen(c.facts), c.screen) << c.what;
}

TEST(WinConsole, LinesBreakAtTheWindowsWidth) {
  struct Case {
    const char* what;
    SHORT buffer_width, left, right;
    int width;
  };
  const Case cases[] = {
      {"the window as wide as the buffer", 80, 0, 79, 80},
      {"a window narrower than its buffer", 120, 0, 79, 80},
      {"a window scrolled to the right", 200, 40, 119, 80},
      {"a window said to be wider than its buffer", 80, 0, 99, 80},
      {"no window to speak of", 132, 5, 0, 132},
      {"neither window nor buffer", 0, 0, -1, 1},
  };
  for (const Case& c : cases) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    info.dwSize = {c.buffer_width, 300};
    info.srWindow = {c.left, 10, c.right, 34};
    EXPECT_EQ(WindowWidth(info), c.width) << c.what;
  }
}

TEST(WinConsole, OnlyTheBreakKeysAndTheConsolesEndReachTheRun) {
  struct Case {
    DWORD event;
    ConsoleEventAction action;
  };
  const Case cases[] = {
      {CTRL_C_EVENT, ConsoleEventAction::kBreakKey},    {CTRL_BREAK_EVENT, ConsoleEventAction::kBreakKey},
      {CTRL_CLOSE_EVENT, ConsoleEventAction::kEndRun},  {CTRL_SHUTDOWN_EVENT, ConsoleEventAction::kEndRun},
      {CTRL_LOGOFF_EVENT, ConsoleEventAction::kIgnore}, {7, ConsoleEventAction::kEndRun},
  };
  for (const Case& c : cases) EXPECT_EQ(ActionForConsoleEvent(c.event), c.action) << "event " << c.event;
}

}  // namespace
}  // namespace dorvex
