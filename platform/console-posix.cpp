// The console on a POSIX terminal. It writes to the controlling terminal, so
// redirecting standard output captures nothing; colours become SGR codes,
// code page 437 becomes UTF-8, and a character in the last column moves the
// cursor to the next line at once, as on the PC screen. Whatever it changes
// in the terminal it puts back at the end, also on SIGTERM and SIGHUP.

#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/charset.h"
#include "platform/dos.h"

namespace dorvex {

uint8_t TextAttribute = 0;

namespace {

constexpr uint8_t kStartAttribute = 0x07;  // stands for the terminal's own colours

struct Screen {
  int fd = -1;
  bool own_fd = false;
  bool colour = false;
  int width = 0;   // 0: the console does not wrap
  int column = 0;  // where the cursor stands, counted by the console
  uint8_t shown_attr = kStartAttribute;  // the colours the terminal is set to
  bool termios_saved = false;
  termios saved_termios{};
};

Screen g_screen;
volatile sig_atomic_t g_break_check = 0;
volatile sig_atomic_t g_break_pressed = 0;
const char kResetColours[] = "\x1b[0m";

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Standard output may have been left non-blocking by whoever opened
        // it: wait until it takes more, rather than lose report lines.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // the screen driver never fails: what cannot be shown is dropped
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void RestoreTerminal() {
  if (g_screen.colour && g_screen.shown_attr != kStartAttribute)
    WriteAll(g_screen.fd, kResetColours, sizeof kResetColours - 1);
  if (g_screen.termios_saved) tcsetattr(g_screen.fd, TCSANOW, &g_screen.saved_termios);
}

void OnTerminate(int sig) {
  RestoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnBreak(int) {
  if (g_break_check) g_break_pressed = 1;
}

// DOS numbers colours blue=1, green=2, red=4; ANSI red=1, green=2, blue=4.
int AnsiColour(int dos) { return ((dos & 1) << 2) | (dos & 2) | ((dos & 4) >> 2); }

void AppendSgr(std::string& out, uint8_t attr) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  out += "\x1b[";
  if (fg == (kStartAttribute & 0x0F))
    out += "39";
  else
    out += std::to_string((fg & 8 ? 90 : 30) + AnsiColour(fg));
  out += ';';
  if (bg == ((kStartAttribute >> 4) & 0x07))
    out += "49";
  else
    out += std::to_string(40 + AnsiColour(bg));
  out += attr & 0x80 ? ";5m" : ";25m";
}

// Characters that the screen shows as they are and that take one column.
bool IsPlain(unsigned char c) { return (c >= 0x20 && c != 0x7F); }

// Lays out `text` as the PC screen would and sends it in one write.
void Emit(std::string_view text) {
  if (g_screen.fd < 0 || text.empty()) return;
  // Kept from call to call, so that a line costs no allocation.
  static std::string out, run;  // run: code page 437 text waiting for conversion
  out.clear();
  run.clear();
  if (g_screen.colour && g_screen.shown_attr != TextAttribute) {
    AppendSgr(out, TextAttribute);
    g_screen.shown_attr = TextAttribute;
  }
  const size_t width = g_screen.width > 0 ? static_cast<size_t>(g_screen.width) : 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsPlain(c)) {
      size_t end = i + 1;
      while (end < text.size() && IsPlain(static_cast<unsigned char>(text[end]))) ++end;
      while (i < end) {
        // Up to the last column; a character there moves the cursor to the
        // next line at once. The column is counted without a width too: a
        // backspace needs it.
        size_t column = static_cast<size_t>(g_screen.column);
        size_t take = width > 0 ? std::min(end - i, width - column) : end - i;
        run.append(text.substr(i, take));
        i += take;
        g_screen.column = static_cast<int>(column + take);
        if (width > 0 && column + take >= width) {
          run += "\r\n";
          g_screen.column = 0;
        }
      }
      continue;
    }
    switch (c) {
      case '\r':
        g_screen.column = 0;
        run += '\r';
        break;
      case '\n':
      case '\a':
        run += static_cast<char>(c);
        break;
      case '\b':
        if (g_screen.column > 0) {
          --g_screen.column;
          run += '\b';
        }
        break;
      default:
        break;  // never hand a terminal a control code
    }
    ++i;
  }
  AppendCp437AsUtf8(run, &out);
  WriteAll(g_screen.fd, out.data(), out.size());
  if (g_break_check && g_break_pressed) {
    // What DOS does after a break key while the check is on.
    WriteAll(g_screen.fd, "^C\r\n", 4);
    EndProgram(255);
  }
}

void InstallSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnBreak;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
  sa.sa_handler = OnTerminate;
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A closed pipe must not end a sweep half way.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void StartConsoleOn(int fd, ConsoleColour colour, int width) {
  g_screen = Screen();
  g_screen.fd = fd;
  g_screen.colour = colour == ConsoleColour::kOn;
  g_screen.width = width;
  TextAttribute = kStartAttribute;
  g_break_pressed = 0;
  SetBreakCheck(true);
}

void StartConsole() {
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  bool own = fd >= 0;
  if (!own) fd = STDOUT_FILENO;
  bool tty = isatty(fd) != 0;
  winsize ws{};
  int width = tty && ioctl(fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  StartConsoleOn(fd, tty ? ConsoleColour::kOn : ConsoleColour::kOff, width);
  g_screen.own_fd = own;
  InstallSignals();
  if (tty && tcgetattr(fd, &g_screen.saved_termios) == 0) {
    termios t = g_screen.saved_termios;
    // No "^C" echoed for a break key, and no output thrown away for it.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    t.c_lflag |= NOFLSH;
    g_screen.termios_saved = tcsetattr(fd, TCSANOW, &t) == 0;
  }
}

void SetBreakCheck(bool on) {
  g_break_check = on ? 1 : 0;
  if (!on) g_break_pressed = 0;
}

bool BreakCheck() { return g_break_check != 0; }

void SetTextColor(uint8_t c) {
  if (c <= 15)
    TextAttribute = static_cast<uint8_t>((TextAttribute & 0x70) | c);
  else
    TextAttribute = static_cast<uint8_t>((TextAttribute & 0x70) | (c & 0x0F) | 0x80);
}

void WriteText(std::string_view text, int width) {
  if (width > static_cast<int>(text.size())) {
    std::string padded(static_cast<size_t>(width) - text.size(), ' ');
    padded += text;
    Emit(padded);
    return;
  }
  Emit(text);
}

void WriteChar(char c, int width) { WriteText(std::string_view(&c, 1), width); }

void WriteNumber(int64_t value, int width) { WriteText(std::to_string(value), width); }

void WriteLineEnd() { Emit("\r\n"); }

void ConsoleExit() {
  if (g_screen.fd < 0) return;
  RestoreTerminal();
  g_screen.termios_saved = false;
  g_screen.shown_attr = kStartAttribute;
  if (g_screen.own_fd) close(g_screen.fd);
  g_screen.fd = -1;
}

}  // namespace dorvex
