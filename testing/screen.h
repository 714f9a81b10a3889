#pragma once
// Runs the built dorvex the way a user does, in a pseudo-terminal of a fixed
// size that is the program's controlling terminal, and reads the screen back
// through a terminal emulator (libvterm): the text of every line, scrolled-off
// lines included, and the colours of every cell. It can type keys while the
// program runs, and can also run it with no terminal at all.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dorvex {

/// A colour as the terminal holds it: its own default, a palette index (xterm
/// order: 1 red, 4 blue, 8-15 bright) or an RGB value.
struct Colour {
  enum class Kind : uint8_t { kDefault, kIndexed, kRgb };
  Kind kind = Kind::kDefault;
  uint8_t index = 0;
  uint8_t red = 0, green = 0, blue = 0;

  static Colour Default() { return {}; }
  static Colour Indexed(uint8_t i) { return {Kind::kIndexed, i, 0, 0, 0}; }
  bool operator==(const Colour&) const = default;
};
/// The palette colour a terminal shows DOS colour `dos` (0-15) in: DOS 14
/// (yellow) is index 11, DOS 1 (blue) index 4.
Colour DosColour(int dos);
/// For test messages: "default", "index 11" or "rgb(1,2,3)".
void PrintTo(const Colour& colour, std::ostream* os);

/// One screen cell: its character (UTF-8, a blank when empty) and colours.
struct Cell {
  std::string text;
  Colour fg, bg;
};

/// A stretch of one line written in one pair of colours.
struct TextRun {
  std::string text;
  Colour fg, bg;
  bool operator==(const TextRun&) const = default;
};
/// For test messages.
void PrintTo(const TextRun& run, std::ostream* os);

/// A terminal emulator screen that keeps the lines scrolled off its top.
class TerminalScreen {
 public:
  TerminalScreen(int rows, int cols);
  ~TerminalScreen();
  TerminalScreen(TerminalScreen&&) noexcept;
  TerminalScreen& operator=(TerminalScreen&&) noexcept;

  /// Interprets `bytes` as a UTF-8 terminal would.
  void Feed(std::string_view bytes);
  /// Every line written so far, top to bottom, scrolled-off lines first, with
  /// trailing blanks trimmed. The line the cursor stands on counts only when
  /// something is written on it, so output ending in CR LF gives no extra line.
  std::vector<std::string> Lines() const;
  /// The cells of line `n` of Lines(), trailing blanks trimmed.
  std::vector<Cell> Cells(size_t n) const;
  /// Line `n` of Lines() cut where its colours change.
  std::vector<TextRun> Runs(size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// What the terminal's termios says, for comparing before and after a run.
struct TerminalModes {
  uint64_t input_flags = 0, output_flags = 0, control_flags = 0, local_flags = 0;
  std::string control_chars;
  bool echo_control = false;  ///< ECHOCTL: break keys echo as "^C"
  bool operator==(const TerminalModes&) const = default;
};

/// Where the program's standard output or error goes.
enum class Stream { kTerminal, kPipe };
/// kPty: a pseudo-terminal is the controlling terminal. kPtyNotControlling:
/// the same terminal on the standard streams, but the program has no
/// controlling terminal. kNone: no terminal at all, standard input /dev/null,
/// output and error pipes. The program always runs in a session of its own.
enum class Terminal { kPty, kPtyNotControlling, kNone };

/// Bytes typed into the terminal once `after_text` has appeared in the output
/// (at once when empty) and `delay` has passed since; or, when `signal` is not
/// 0, that signal sent to the program instead.
struct Keystroke {
  std::string bytes;
  std::string after_text;
  std::chrono::milliseconds delay{0};
  int signal = 0;
};

struct RunOptions {
  std::vector<std::string> args;
  /// DORVEX_DRIVE; unset when empty. Any inherited value is dropped.
  std::optional<std::string> drive;
  /// The working directory; always give one, the program sweeps it by default.
  std::string cwd;
  int rows = 25, cols = 80;
  Terminal terminal = Terminal::kPty;
  Stream out = Stream::kTerminal, err = Stream::kTerminal;
  std::vector<Keystroke> keys;
  /// A hang fails the run rather than the whole test binary.
  std::chrono::seconds timeout{120};
};

struct RunResult {
  int exit_code = -1;  ///< -1 when the program did not exit by itself
  int signal = 0;      ///< the signal that ended it, if one did
  bool timed_out = false;
  int keys_typed_while_running = 0;  ///< keystrokes (and signals) sent before the program had ended
  std::string terminal_bytes;        ///< everything read from the terminal, raw
  std::string out, err;              ///< what came through the pipes
  TerminalModes modes_before, modes_after;
  TerminalScreen screen{25, 80};  ///< terminal_bytes as the terminal shows them

  std::vector<std::string> Lines() const { return screen.Lines(); }
};

/// Runs DORVEX_BINARY with `options` and waits for it to end.
RunResult RunProgram(const RunOptions& options);

}  // namespace dorvex
