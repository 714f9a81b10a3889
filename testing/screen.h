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
  /// Makes the window `cols` columns wide, as a terminal that does not
  /// reflow its lines does: they are cut, and the cursor goes no further right
  /// than the last column.
  void Resize(int cols);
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
/// For test messages: the flags in hexadecimal, and whether ECHOCTL is on.
void PrintTo(const TerminalModes& modes, std::ostream* os);

/// Where one of the program's standard streams goes. kTerminal: the
/// terminal, or with none, /dev/null for input and a pipe for output and
/// error. kPipe: a pipe read into RunResult (output and error only). kClosed:
/// no descriptor at all. kDevFull: /dev/full, which takes no byte (output and
/// error only).
enum class Stream { kTerminal, kPipe, kClosed, kDevFull };
/// kPty: a pseudo-terminal is the controlling terminal. kPtyNotControlling:
/// the same terminal on the standard streams, but the program has no
/// controlling terminal. kNone: no terminal at all. The program always runs
/// in a session of its own.
enum class Terminal { kPty, kPtyNotControlling, kNone };
/// How the program stands to the terminal's job control (kPty only). With
/// kForeground the program is the session leader and its process group the
/// foreground. The other two run it as a job of a stand-in shell, which leads
/// the session and whose own modes (RunResult::shell_modes) are those of the
/// terminal before the run with ICANON off, as a line-editing shell keeps
/// them at its prompt (echo stays on, so a break key echoes as "^C" under
/// them). kJob starts the program in the foreground, with
/// the terminal as it was; kBackgroundJob as "dorvex &" does, with the
/// shell's modes on the terminal. A job stopped by SIGTTOU or SIGTTIN is
/// killed and the run ends with exit code kStoppedForTerminal. Signals of
/// keystrokes go to the shell, not to the job.
enum class Job { kForeground, kJob, kBackgroundJob };
constexpr int kStoppedForTerminal = 125;

/// What the stand-in shell does to a job (Job::kJob or kBackgroundJob).
/// The keys after a step wait until the shell has done it.
enum class ShellStep {
  kNone,
  kSuspendToBackground,  ///< Ctrl-Z, the shell's own modes back, then "bg"
  kSuspend,              ///< Ctrl-Z, the shell's own modes back; the job stays stopped
  kForeground,           ///< "fg": the job gets the terminal and SIGCONT
  kKillJob,              ///< "kill %1": the shell sends Keystroke::signal to the job
};

/// Bytes typed into the terminal once `after_text` has appeared in the output
/// (at once when empty) and `delay` has passed since; or, when `signal` is not
/// 0, that signal sent to the program instead; or the shell's `step`.
struct Keystroke {
  std::string bytes;
  std::string after_text;
  std::chrono::milliseconds delay{0};
  int signal = 0;
  ShellStep step = ShellStep::kNone;
  /// The terminal is not read from the moment `after_text` appears until the
  /// key is typed, so that what the program writes meanwhile is still queued
  /// in the terminal when the key arrives.
  bool hold_reading = false;
  /// The window's new size, set when the key is typed (0: unchanged); the
  /// program gets SIGWINCH from the terminal.
  int resize_cols = 0;
  /// Instead of typing, the terminal goes away, as a closed terminal window
  /// does: its master side is closed, the program gets SIGHUP and its writes
  /// fail. Nothing more is read, and modes_after stays empty.
  bool hang_up = false;
  /// Instead of typing, looks at what the program's descriptors 0, 1 and 2
  /// stand for (Job::kForeground only), into RunResult::descriptors.
  bool look_at_descriptors = false;
  /// Instead of typing, looks at the terminal's modes, into
  /// RunResult::modes_seen.
  bool look_at_modes = false;
};

struct RunOptions {
  std::vector<std::string> args;
  /// DORVEX_DRIVE; unset when empty. Any inherited value is dropped.
  std::optional<std::string> drive;
  /// More environment entries ("TERM=dumb"), set over the inherited ones.
  std::vector<std::string> env;
  /// The working directory; always give one, the program sweeps it by default.
  std::string cwd;
  int rows = 25, cols = 80;
  Terminal terminal = Terminal::kPty;
  Job job = Job::kForeground;
  Stream in = Stream::kTerminal, out = Stream::kTerminal, err = Stream::kTerminal;
  std::vector<Keystroke> keys;
  /// With `out` a pipe: the bytes read from it before it is closed, as by
  /// "| head -c N"; the pipe then holds at most a page more (0: read it all).
  size_t out_limit = 0;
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
  TerminalModes shell_modes;      ///< what the stand-in shell put on the terminal, if it ran
  /// What /proc/PID/fd/0, 1 and 2 named when the program's descriptors were
  /// looked at ("" for one that was closed); empty when they were not.
  std::vector<std::string> descriptors;
  std::optional<TerminalModes> modes_seen;  ///< the terminal's modes when they were looked at
  TerminalScreen screen{25, 80};  ///< terminal_bytes as the terminal shows them

  std::vector<std::string> Lines() const { return screen.Lines(); }
};

/// Runs DORVEX_BINARY with `options` and waits for it to end.
RunResult RunProgram(const RunOptions& options);

}  // namespace dorvex
