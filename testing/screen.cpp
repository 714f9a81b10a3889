#include "testing/screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace dorvex {
namespace {

// Encodes one code point, six bits to each trailing byte: 0x20AC takes the three-byte branch and
// gives E2 82 AC.
void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// libvterm flags a default colour on top of an ordinary colour value, so the default is asked for
// first; otherwise that value would be reported.
Colour ColourOf(const VTermColor& c, bool is_default) {
  if (is_default) return Colour::Default();
  if (VTERM_COLOR_IS_INDEXED(&c)) return Colour::Indexed(c.indexed.idx);
  return {Colour::Kind::kRgb, 0, c.rgb.red, c.rgb.green, c.rgb.blue};
}

// A cell never written becomes a space, while the right half of a wide character keeps empty text.
// Joined text thus shows the wide character once, and the cells still line up with the columns.
Cell CellOf(const VTermScreenCell& v) {
  Cell cell;
  if (v.chars[0] == 0) {
    cell.text = " ";
  } else if (v.chars[0] != static_cast<uint32_t>(-1)) {  // -1: the right half of a wide character
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && v.chars[i] != 0; ++i) AppendUtf8(v.chars[i], &cell.text);
  }
  cell.fg = ColourOf(v.fg, VTERM_COLOR_IS_DEFAULT_FG(&v.fg));
  cell.bg = ColourOf(v.bg, VTERM_COLOR_IS_DEFAULT_BG(&v.bg));
  return cell;
}

// Looks at the text alone, so trailing spaces go even when they have a background colour.
void TrimBlanks(std::vector<Cell>* cells) {
  while (!cells->empty() && (cells->back().text == " " || cells->back().text.empty())) cells->pop_back();
}

// Reads errno, so nothing that could change it may run between the failed call and this one.
[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

TerminalModes ModesOf(const termios& t) {
  TerminalModes m;
  m.input_flags = t.c_iflag;
  m.output_flags = t.c_oflag;
  m.control_flags = t.c_cflag;
  m.local_flags = t.c_lflag;
  // The length is given because the array may hold zero bytes.
  m.control_chars.assign(reinterpret_cast<const char*>(t.c_cc), NCCS);
  m.echo_control = (t.c_lflag & ECHOCTL) != 0;
  return m;
}

TerminalModes ModesOf(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) Fail("tcgetattr");
  return ModesOf(t);
}

// Repeats after short writes and interrupts; on any other error it drops the rest without a word.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The command that runs the program: DORVEX_BINARY, or the words of
// DORVEX_TEST_PROGRAM when set (the Windows build sets "wine64 dorvex.exe").
std::vector<std::string> ProgramCommand() {
  // An empty variable counts as unset. Words are split at spaces alone, with no quoting, so a path
  // that contains a space cannot be given.
  const char* program = std::getenv("DORVEX_TEST_PROGRAM");
  if (!program || !*program) return {DORVEX_BINARY};
  std::vector<std::string> words;
  for (const char* p = program; *p;) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end && *end != ' ') ++end;
    if (end > p) words.emplace_back(p, end);
    p = end;
  }
  return words;
}

// The -1 makes a second call harmless, and RunProgram's loop reads it as "closed".
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

// Swaps bits 1 and 4 and keeps 2 and 8, the bright bit: 1 becomes 4, and 14 (8+4+2) becomes 11
// (8+2+1).
Colour DosColour(int dos) {
  // DOS numbers blue=1, green=2, red=4; the terminal's palette red=1, green=2, blue=4.
  int ansi = ((dos & 1) << 2) | (dos & 2) | ((dos & 4) >> 2) | (dos & 8);
  return Colour::Indexed(static_cast<uint8_t>(ansi));
}

void PrintTo(const Colour& colour, std::ostream* os) {
  switch (colour.kind) {
    case Colour::Kind::kDefault:
      *os << "default";
      break;
    case Colour::Kind::kIndexed:
      *os << "index " << int{colour.index};
      break;
    case Colour::Kind::kRgb:
      *os << "rgb(" << int{colour.red} << "," << int{colour.green} << "," << int{colour.blue} << ")";
      break;
  }
}

void PrintTo(const TextRun& run, std::ostream* os) {
  *os << '"' << run.text << "\" fg ";
  PrintTo(run.fg, os);
  *os << " bg ";
  PrintTo(run.bg, os);
}

// The stream is set back to decimal for whatever is printed next. The control characters are not
// shown, so two modes that print alike may still differ in them.
void PrintTo(const TerminalModes& modes, std::ostream* os) {
  *os << std::hex << "iflag " << modes.input_flags << " oflag " << modes.output_flags << " cflag "
      << modes.control_flags << " lflag " << modes.local_flags << std::dec
      << (modes.echo_control ? " (ECHOCTL)" : " (no ECHOCTL)");
}

// libvterm keeps pointers to this object and to its callbacks, so it must stay at one address.
// TerminalScreen holds it by unique_ptr, and a move passes on only the pointer.
struct TerminalScreen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  int rows = 0, cols = 0;
  std::vector<std::vector<Cell>> scrollback;
  VTermScreenCallbacks callbacks{};

  // Called by libvterm for a line that scrolls off the top. The cells are converted at once
  // because they are only lent for the call; returning 1 says the line was taken.
  static int PushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::vector<Cell> line;
    for (int i = 0; i < cols; ++i) line.push_back(CellOf(cells[i]));
    TrimBlanks(&line);
    self->scrollback.push_back(std::move(line));
    return 1;
  }

  std::vector<Cell> Row(int row) const {
    std::vector<Cell> line;
    for (int col = 0; col < cols; ++col) {
      VTermScreenCell v{};
      vterm_screen_get_cell(screen, VTermPos{row, col}, &v);
      line.push_back(CellOf(v));
    }
    TrimBlanks(&line);
    return line;
  }

  // Gives the scrolled-off lines, then the rows above the cursor, then the cursor's row unless it
  // is blank. With 3 lines scrolled off and the cursor on row 2 that makes 5 lines, or 6 if its
  // row has text. Rows below the cursor are left out.
  std::vector<std::vector<Cell>> All() const {
    std::vector<std::vector<Cell>> all = scrollback;
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    for (int row = 0; row < cursor.row; ++row) all.push_back(Row(row));
    std::vector<Cell> last = Row(cursor.row);
    if (!last.empty()) all.push_back(std::move(last));
    return all;
  }
};

TerminalScreen::TerminalScreen(int rows, int cols) : impl_(std::make_unique<Impl>()) {
  impl_->rows = rows;
  impl_->cols = cols;
  impl_->vt = vterm_new(rows, cols);
  vterm_set_utf8(impl_->vt, 1);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  impl_->callbacks.sb_pushline = &Impl::PushLine;
  vterm_screen_set_callbacks(impl_->screen, &impl_->callbacks, impl_.get());
  // A libvterm screen needs a reset before its first use.
  vterm_screen_reset(impl_->screen, 1);
}

TerminalScreen::~TerminalScreen() {
  // Null after a move. Freeing the VTerm also frees its screen, which needs no call of its own.
  if (impl_) vterm_free(impl_->vt);
}

TerminalScreen::TerminalScreen(TerminalScreen&&) noexcept = default;

// Written out because Impl has no destructor that frees its VTerm: a default move would leak the
// old one.
TerminalScreen& TerminalScreen::operator=(TerminalScreen&& other) noexcept {
  if (this != &other) {
    if (impl_) vterm_free(impl_->vt);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void TerminalScreen::Feed(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(impl_->vt, bytes.data(), bytes.size());
}

void TerminalScreen::Resize(int cols) {
  // Row() walks this many columns, so it has to change together with libvterm's own width.
  impl_->cols = cols;
  vterm_set_size(impl_->vt, impl_->rows, cols);
}

std::vector<std::string> TerminalScreen::Lines() const {
  std::vector<std::string> lines;
  for (const std::vector<Cell>& row : impl_->All()) {
    std::string text;
    for (const Cell& cell : row) text += cell.text;
    lines.push_back(std::move(text));
  }
  return lines;
}

// Counts from the oldest scrolled-off line, as Lines() does; a number past the end gives an empty
// row.
std::vector<Cell> TerminalScreen::Cells(size_t n) const {
  std::vector<std::vector<Cell>> all = impl_->All();
  return n < all.size() ? all[n] : std::vector<Cell>();
}

// Merges neighbouring cells while both colours stay equal: "ab" in the default colours followed by
// "cd" in red gives two runs.
std::vector<TextRun> TerminalScreen::Runs(size_t n) const {
  std::vector<TextRun> runs;
  for (const Cell& cell : Cells(n)) {
    if (runs.empty() || !(runs.back().fg == cell.fg) || !(runs.back().bg == cell.bg))
      runs.push_back({"", cell.fg, cell.bg});
    runs.back().text += cell.text;
  }
  return runs;
}

namespace {

// Holds one step at a time; a second signal would overwrite the first. RunProgram therefore arms
// no further key until the step is answered.
volatile sig_atomic_t g_shell_step = 0;
void NoteShellStep(int sig) { g_shell_step = sig; }
// "kill %1": the signal to send comes as the value of a queued signal.
volatile sig_atomic_t g_job_signal = 0;
void NoteJobSignal(int, siginfo_t* info, void*) { g_job_signal = info->si_value.sival_int; }
// Queued to the stand-in shell for ShellStep::kKillJob.
int KillJobSignal() { return SIGRTMIN; }
// Sent to the stand-in shell for ShellStep::kSuspend.
int SuspendSignal() { return SIGRTMIN + 1; }

// The modes a line-editing shell keeps on its terminal: not line by line.
// Echo stays on, so that a break key shows whose modes are on.
termios ShellModes(termios t) {
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  return t;
}

// The stand-in shell, in the forked child that leads the session: runs the
// program as a job in a process group of its own and does to it what a
// shell's job control does. Only async-signal-safe calls until the exec.
// Each step done is answered with a byte on `done_fd`.
[[noreturn]] void RunAsJob(int tty_fd, int done_fd, Job job, char* const* argv, char* const* envp) {
  signal(SIGTTOU, SIG_IGN);  // a shell may set the terminal from the background
  struct sigaction sa {};
  sa.sa_handler = NoteShellStep;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
  sigaction(SuspendSignal(), &sa, nullptr);
  struct sigaction kill_sa {};
  kill_sa.sa_sigaction = NoteJobSignal;
  kill_sa.sa_flags = SA_SIGINFO;
  sigemptyset(&kill_sa.sa_mask);
  sigaction(KillJobSignal(), &kill_sa, nullptr);
  // RunProgram takes one off its count of open steps for each byte, so every step must be answered
  // exactly once.
  auto done = [done_fd] {
    char byte = 1;
    while (write(done_fd, &byte, 1) < 0 && errno == EINTR) {
    }
  };
  termios before{};
  tcgetattr(tty_fd, &before);
  const termios shell = ShellModes(before);
  // At its prompt, with a job in the background, the shell's modes are on.
  if (job == Job::kBackgroundJob) tcsetattr(tty_fd, TCSANOW, &shell);
  pid_t job_pid = fork();
  if (job_pid < 0) _exit(126);
  if (job_pid == 0) {
    setpgid(0, 0);
    // Setting the foreground group from a background group raises SIGTTOU, so this must run while
    // the signal is still ignored.
    if (job == Job::kJob) tcsetpgrp(tty_fd, getpgrp());
    // An ignored signal stays ignored across exec, and then a background program would not be
    // stopped for setting the terminal.
    for (int sig : {SIGTTOU, SIGUSR1, SIGUSR2}) signal(sig, SIG_DFL);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  // Parent and child both set the group, and both hand over the terminal, so it is done whichever
  // of them runs first.
  setpgid(job_pid, job_pid);
  if (job == Job::kJob) tcsetpgrp(tty_fd, job_pid);
  bool suspending = false;  // Ctrl-Z sent, the stop not yet seen
  bool then_background = false;
  for (;;) {
    int status = 0;
    // WUNTRACED reports stops as well as ends; WNOHANG gives 0 while nothing has changed, which
    // lets the loop go on to the steps.
    pid_t got = waitpid(job_pid, &status, WUNTRACED | WNOHANG);
    if (got == job_pid && WIFSTOPPED(status)) {
      int sig = WSTOPSIG(status);
      // The job touched the terminal from the background. It would stay stopped, so it is killed
      // and the run ends with a code of its own.
      if (sig == SIGTTOU || sig == SIGTTIN) {
        kill(job_pid, SIGKILL);
        waitpid(job_pid, &status, 0);
        _exit(kStoppedForTerminal);
      }
      // The stop that was asked for has come: the shell takes back the terminal and its modes as
      // at a prompt. The answer goes out last, so the next key meets the finished state.
      if (suspending) {
        suspending = false;
        tcsetpgrp(tty_fd, getpgrp());
        tcsetattr(tty_fd, TCSANOW, &shell);
        if (then_background) kill(-job_pid, SIGCONT);
        done();
      }
      continue;
    }
    if (got == job_pid) {
      if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
      // Ended by a signal: the shell ends by the same one, so the run shows it.
      signal(WTERMSIG(status), SIG_DFL);
      kill(getpid(), WTERMSIG(status));
      _exit(126);
    }
    int step = g_shell_step;
    g_shell_step = 0;
    if (step == SIGUSR1 || step == SuspendSignal()) {
      suspending = true;
      then_background = step == SIGUSR1;
      // The negative number reaches the whole process group. SIGTSTP, unlike SIGSTOP, can be
      // caught, so the program may tidy the terminal before it stops. The answer waits until the
      // stop is seen.
      kill(-job_pid, SIGTSTP);
    } else if (step == SIGUSR2) {
      // The terminal is handed over before SIGCONT, so the job wakes up in the foreground. The
      // shell's modes are left on it.
      tcsetpgrp(tty_fd, job_pid);
      kill(-job_pid, SIGCONT);
      done();
    }
    if (int sig = g_job_signal) {
      g_job_signal = 0;
      kill(-job_pid, sig);
      // Answered once the signal is sent, not once it has worked: in a stopped job most signals
      // wait for SIGCONT.
      done();
    }
    usleep(1000);
  }
}

}  // namespace

// Throws std::system_error when the setup in the parent fails. A failure in the child shows as its
// exit code: 126 for the setup, 127 for a failed exec.
RunResult RunProgram(const RunOptions& options) {
  RunResult result;
  result.screen = TerminalScreen(options.rows, options.cols);
  const bool pty = options.terminal != Terminal::kNone;
  const bool controlling = options.terminal == Terminal::kPty;
  // Without a terminal, output meant for one is caught in a pipe instead.
  auto piped = [&](Stream s) { return s == Stream::kPipe || (!pty && s == Stream::kTerminal); };
  const bool out_pipe = piped(options.out);
  const bool err_pipe = piped(options.err);

  // Everything the child needs is built before the fork: between fork and
  // exec it may only make async-signal-safe calls.
  std::vector<std::string> arg_texts = ProgramCommand();
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts;
  // An inherited DORVEX_DRIVE is always dropped, so a run depends only on its options. The
  // comparison takes in the "=", so "TZ=" does not match "TZX=1"; each entry of options.env must
  // have one.
  auto overridden = [&](const char* entry) {
    if (std::strncmp(entry, "DORVEX_DRIVE=", 13) == 0) return true;
    for (const std::string& e : options.env) {
      size_t eq = e.find('=');
      if (std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) env_texts.push_back(*e);
  if (options.drive) env_texts.push_back("DORVEX_DRIVE=" + *options.drive);
  for (const std::string& e : options.env) env_texts.push_back(e);
  std::vector<char*> argv, envp;
  // The pointers lead into the strings, so neither vector of texts may change from here on.
  for (std::string& s : arg_texts) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env_texts) envp.push_back(s.data());
  envp.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  int master = -1, slave = -1;
  char slave_name[128] = {};
  if (pty) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave_name, sizeof slave_name) != 0)
      Fail("pseudo-terminal");
    // The test keeps the terminal open too, to read its modes after the run.
    slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) Fail("open pty");
    termios t{};
    if (tcgetattr(slave, &t) != 0) Fail("tcgetattr");
    // A cooked terminal whose break keys echo as "^C", but with no output
    // processing, so the bytes read back are the program's own (no CR added
    // before each LF).
    t.c_lflag |= ISIG | ICANON | ECHO | ECHOCTL;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(slave, TCSANOW, &t) != 0) Fail("tcsetattr");
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(options.rows);
    ws.ws_col = static_cast<unsigned short>(options.cols);
    if (ioctl(master, TIOCSWINSZ, &ws) != 0) Fail("TIOCSWINSZ");
    result.modes_before = ModesOf(slave);
    if (options.job != Job::kForeground) result.shell_modes = ModesOf(ShellModes(t));
  }
  int out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1};
  if (out_pipe && pipe2(out_fds, O_CLOEXEC) != 0) Fail("pipe");
  // A small pipe makes the program notice soon that its reader has gone, before much more output
  // fits into the buffer.
  if (out_pipe && options.out_limit > 0 && fcntl(out_fds[0], F_SETPIPE_SZ, 4096) < 0) Fail("F_SETPIPE_SZ");
  if (err_pipe && pipe2(err_fds, O_CLOEXEC) != 0) Fail("pipe");
  const bool as_job = pty && controlling && options.job != Job::kForeground;
  int done_fds[2] = {-1, -1};  // the stand-in shell's answers to steps
  // Non-blocking, so that the main loop can look for answers without waiting for them.
  if (as_job && pipe2(done_fds, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe");

  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    // A signal mask is inherited through fork and exec, so signals blocked in the test would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals survive exec; the program must meet the defaults.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP}) signal(sig, SIG_DFL);
    // Only a session leader without a terminal can take one as its controlling terminal.
    setsid();
    int tty_fd = -1;
    if (pty) {
      // A session leader's first terminal becomes its own unless O_NOCTTY.
      tty_fd = open(slave_name, controlling ? O_RDWR : O_RDWR | O_NOCTTY);
      if (tty_fd < 0 || (controlling && ioctl(tty_fd, TIOCSCTTY, 0) != 0)) _exit(126);
    }
    // Every source is opened before any standard descriptor is replaced or
    // closed.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Writes to this device fail with ENOSPC, as on a full disk.
    int full_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || full_fd < 0) _exit(126);
    auto source = [&](Stream s, int fd) {
      switch (s) {
        case Stream::kTerminal:
          if (pty) return tty_fd;
          return fd == 0 ? null_fd : fd == 1 ? out_fds[1] : err_fds[1];
        case Stream::kPipe:
          return fd == 1 ? out_fds[1] : err_fds[1];
        case Stream::kDevFull:
          return full_fd;
        case Stream::kClosed:
          break;
      }
      return -1;
    };
    const Stream streams[3] = {options.in, options.out, options.err};
    for (int fd = 0; fd < 3; ++fd) {
      int from = source(streams[fd], fd);
      if (from >= 0 && dup2(from, fd) < 0) _exit(126);
    }
    for (int fd = 0; fd < 3; ++fd)
      if (streams[fd] == Stream::kClosed) close(fd);
    // Opened without close-on-exec, so it would otherwise reach the program as an extra
    // descriptor.
    if (tty_fd > 2) close(tty_fd);
    if (cwd && chdir(cwd) != 0) _exit(126);
    if (as_job) {
      // The shell needs a descriptor of its own, as the standard ones may be redirected or closed;
      // close-on-exec keeps it from the job.
      int shell_tty = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (shell_tty < 0) _exit(126);
      RunAsJob(shell_tty, done_fds[1], options.job, argv.data(), envp.data());
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  // With these copies open, the reads below would never come to an end of file.
  CloseFd(&out_fds[1]);
  CloseFd(&err_fds[1]);
  CloseFd(&done_fds[1]);
  size_t steps_undone = 0;
  int out_fd = out_fds[0], err_fd = err_fds[0];
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool exited = false;
  int status = 0;
  size_t next_key = 0;
  // When the current key's conditions were met; its delay runs from here.
  std::optional<std::chrono::steady_clock::time_point> key_armed;
  char buffer[65536];

  // Reaps at most once. After that the process ID may belong to another process, which is why the
  // signals sent below check exited first.
  auto reap = [&](int flags) {
    if (!exited && waitpid(pid, &status, flags) == pid) exited = true;
  };
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    bool holding = false;
    for (char done; steps_undone > 0 && done_fds[0] >= 0 && read(done_fds[0], &done, 1) == 1;) --steps_undone;
    if (!exited && next_key < options.keys.size()) {
      const Keystroke& key = options.keys[next_key];
      // The text is sought in all terminal output so far, so an earlier appearance counts; output
      // to pipes does not.
      if (!key_armed && steps_undone == 0 &&
          (key.after_text.empty() || result.terminal_bytes.find(key.after_text) != std::string::npos))
        key_armed = now;
      // While held, the master is not read, so a program that writes much fills the terminal's
      // buffer and blocks.
      holding = key_armed && key.hold_reading;
      if (key_armed && now - *key_armed >= key.delay) {
        // Brings exited up to date, so that a key typed after the end is not counted.
        reap(WNOHANG);
        if (!exited) ++result.keys_typed_while_running;
        // A resize goes together with the key's other action; of the branches below, only the
        // first that fits is taken.
        if (key.resize_cols > 0 && master >= 0) {
          winsize ws{};
          ws.ws_row = static_cast<unsigned short>(options.rows);
          ws.ws_col = static_cast<unsigned short>(key.resize_cols);
          ioctl(master, TIOCSWINSZ, &ws);
        }
        if (key.hang_up) {
          // Closing the master hangs up the terminal. With the slave closed too, modes_after is
          // not filled in.
          CloseFd(&master);
          CloseFd(&slave);
        } else if (key.step == ShellStep::kKillJob) {
          sigval value{};
          value.sival_int = key.signal;
          if (!exited && sigqueue(pid, KillJobSignal(), value) == 0) ++steps_undone;
        } else if (key.step != ShellStep::kNone) {
          int sig = key.step == ShellStep::kSuspendToBackground ? SIGUSR1
                    : key.step == ShellStep::kSuspend           ? SuspendSignal()
                                                                : SIGUSR2;
          if (!exited && kill(pid, sig) == 0) ++steps_undone;
        } else if (key.look_at_modes) {
          if (slave >= 0) result.modes_seen = ModesOf(slave);
        } else if (key.look_at_descriptors) {
          result.descriptors.clear();
          for (int fd = 0; fd < 3; ++fd) {
            std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
            char target[4096];
            ssize_t n = readlink(link.c_str(), target, sizeof target);
            // readlink adds no terminating zero, so the length is passed; a closed descriptor
            // gives an empty string.
            result.descriptors.emplace_back(target, n > 0 ? static_cast<size_t>(n) : 0);
          }
        } else if (key.signal != 0) {
          // Reaches this one process, not the terminal's foreground group as a typed break key
          // would.
          if (!exited) kill(pid, key.signal);
        } else if (master >= 0) {
          WriteAll(master, key.bytes);
        }
        ++next_key;
        key_armed.reset();
        holding = false;
      }
    }
    reap(WNOHANG);
    if (exited && slave >= 0) {
      // The program has put back what it changed; once the last slave is shut,
      // reading the master ends after the last byte the program wrote.
      result.modes_after = ModesOf(slave);
      CloseFd(&slave);
    }
    // The exit alone is not enough, since output may still wait in the terminal or the pipes.
    if (exited && master < 0 && out_fd < 0 && err_fd < 0) break;
    // Also ends a run whose program has gone but left a process holding a pipe open. The kill
    // comes first, as reap(0) blocks until the child is gone.
    if (now > deadline) {
      if (!exited) kill(pid, SIGKILL);
      reap(0);
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int* owners[3];
    nfds_t count = 0;
    for (int* fd : {&master, &out_fd, &err_fd}) {
      if (*fd < 0 || (holding && *fd == master)) continue;
      fds[count] = {*fd, POLLIN, 0};
      owners[count++] = fd;
    }
    // Nothing to read while the master is held or all outputs are closed; the pause keeps the loop
    // from spinning.
    if (count == 0) {
      usleep(10000);
      continue;
    }
    // The 10 ms limit brings the loop back to keys, answers and the deadline. After an interrupt
    // revents are still 0, so nothing is read.
    if (poll(fds, count, 10) < 0 && errno != EINTR) Fail("poll");
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(*owners[i], buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // A master answers EIO once no slave is open and all is read.
        if (*owners[i] != master || slave < 0) CloseFd(owners[i]);
        continue;
      }
      std::string& sink = *owners[i] == master ? result.terminal_bytes : *owners[i] == out_fd ? result.out : result.err;
      sink.append(buffer, static_cast<size_t>(n));
      // With the reading end closed, the program's next write meets a broken pipe, as when "head"
      // has seen enough.
      if (*owners[i] == out_fd && options.out_limit > 0 && result.out.size() >= options.out_limit) CloseFd(&out_fd);
    }
  }
  CloseFd(&slave);
  CloseFd(&master);
  CloseFd(&out_fd);
  CloseFd(&err_fd);
  CloseFd(&done_fds[0]);
  if (exited && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // A run cut off at the deadline usually shows SIGKILL here, so timed_out tells it from a program
  // killed otherwise.
  if (exited && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Fed in one go at the starting width: a resize during the run changes the terminal, not this
  // screen.
  result.screen.Feed(result.terminal_bytes);
  return result;
}

}  // namespace dorvex
