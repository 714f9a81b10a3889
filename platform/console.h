#pragma once
// The console: the screen the program writes to. Texts are code page 437;
// the console converts them for the terminal as it writes them.

#include <cstdint>
#include <string_view>

namespace dorvex {

/// Bits 0-3 foreground, 4-6 background, 7 blink. The start-up value stands
/// for the terminal's own colours.
extern uint8_t TextAttribute;

/// Opens the screen: the controlling terminal, or standard output when the
/// process has none. Sets TextAttribute and turns BreakCheck on; from here
/// to the end, Ctrl-C and Ctrl-\ print nothing.
void StartConsole();

/// Whether the screen should colour its text.
enum class ConsoleColour { kOff, kOn };
/// Starts the console on `fd` instead of the terminal (for tests); `width`
/// 0 means no wrapping.
void StartConsoleOn(int fd, ConsoleColour colour, int width);

/// Turns the break check on or off. While it is off a break key is not noted.
void SetBreakCheck(bool on);
/// Whether the break check is on.
bool BreakCheck();

/// TextAttribute := its background with colour c (blink when c > 15).
void SetTextColor(uint8_t c);

/// Writes `text` with blanks in front up to `width`; flushed.
void WriteText(std::string_view text, int width = 0);
/// Writes one character with blanks in front up to `width`; flushed.
void WriteChar(char c, int width = 0);
/// Writes `value` in decimal ("-" when negative); flushed.
void WriteNumber(int64_t value, int width = 0);
/// Writes CR LF; flushed.
void WriteLineEnd();

/// The console's exit step: puts back what the console changed in the terminal.
void ConsoleExit();

}  // namespace dorvex
