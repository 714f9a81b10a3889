// End to end, disk servers that stop answering or fail in the middle of a
// sweep: nbdkit servers whose shell scripts stop the server (SIGSTOP, as a
// user might) at a chosen request or fail its flushes, and a qemu-nbd stopped
// once the first erase reaches its disk. The run must end, say why, and name
// what its report may have shown wrongly; it must never report success.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/image_workspace.h"
#include "testing/in_child.h"
#include "testing/screen.h"
#include "testing/watchdog.h"

namespace dorvex {
namespace {

// Short bounds on the waits for the server ("request,flush,grace" in ms), so
// that a stalled server ends a run soon, yet long enough that the script
// server, a shell and dd for each request, is never taken for a stalled one
// on a loaded machine.
const std::string kShortWaits = "DORVEX_NBD_WAITS_MS=2500,3500,300";
// Bounds too long for a test to reach: only the grace of a signal ends it.
const std::string kOnlyGrace = "DORVEX_NBD_WAITS_MS=100000,100000,300";

// The lines after the banner and its empty line, trailing empty lines dropped.
std::vector<std::string> Report(const std::vector<std::string>& screen) {
  auto blank = std::find(screen.begin(), screen.end(), "");
  std::vector<std::string> rest(blank == screen.end() ? screen.end() : blank + 1, screen.end());
  while (!rest.empty() && rest.back().empty()) rest.pop_back();
  return rest;
}

// Whether process `pid` is stopped (state T in /proc/PID/stat).
bool IsStopped(pid_t pid) {
  std::string stat;
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n > 0) stat.assign(buf, static_cast<size_t>(n));
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

class NbdServerTest : public ::testing::Test, protected ImageWorkspace {
 protected:
  // A wait on a server or a run that never ends ends the test with its name.
  Watchdog watchdog_{
      "the runs and the NBD servers of " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
      std::chrono::seconds(50)};

  // The floppy that every server serves: KEEP.TXT, R.BAK in the root, and
  // A.BAK, B.BAK and C.BAK in SUB. The sweep erases R.BAK, then A, B and C;
  // one write marks each, and a flush ends each directory's batch, before
  // the two FAT copies are written: the writes are R, FAT, FAT, A, B, C.
  void MakeFloppy(const std::string& name) const {
    Sh("mkfs.fat -C " + name + " 1440 >/dev/null; printf keep > KEEP.TXT; printf x > R.BAK; mmd -i " + name +
       " ::SUB; mcopy -i " + name + " KEEP.TXT R.BAK ::; for f in A B C; do printf x > $f.BAK; mcopy -i " + name +
       " $f.BAK ::SUB/; done");
  }

  // fsck.fat -n on raw image `name` finds nothing worse than a cut-short
  // erase leaves.
  void ExpectNoWorseThanACut(const std::string& name) const {
    std::string out = Sh("fsck.fat -n " + name + " 2>&1 || true");
    EXPECT_EQ(WorseThanACut(out), std::vector<std::string>()) << out;
  }

  // dorvex `option` on `drive`, in a pseudo-terminal, with standard error
  // apart; `keys` as RunOptions has them.
  RunResult Run(const std::string& option, const std::string& drive, std::vector<std::string> env,
                std::vector<Keystroke> keys = {}) const {
    RunOptions o;
    o.args = {option};
    o.drive = drive;
    o.cwd = Dir();
    o.env = std::move(env);
    o.err = Stream::kPipe;
    o.keys = std::move(keys);
    RunResult r = RunProgram(o);
    EXPECT_FALSE(r.timed_out) << "dorvex " << option << " hangs";
    return r;
  }
};

// nbdkit serving served.img of the workspace through shell scripts, one
// request at a time. The `stop_at`-th call of request `stop_on` ("pread",
// "pwrite", "flush"; empty for none) stops the server with SIGSTOP once it
// has done its work, so that its answer never comes. The script then waits
// (up to 10 s) while the server lives and the object stands, so that no
// answer comes even when the stop lands only after the server has seen the
// script end. `flush` is the
// flush script. The server is ended when the object goes, and resumed until
// it has gone: a request's script that was under way may stop it again.
class ScriptedNbdkit {
 public:
  ScriptedNbdkit(const ImageWorkspace& workspace, const std::string& name, const std::string& stop_on, int stop_at,
                 const std::string& flush = "true")
      : workspace_(workspace), name_(name) {
    const std::string file = Quote(workspace.Path("served.img"));
    auto hook = [&](const std::string& request) {
      if (request != stop_on) return std::string();
      const std::string count = Quote(workspace.Path(name + "." + request));
      return "; n=$(( $(cat " + count + " 2>/dev/null || echo 0) + 1 )); echo $n > " + count + "; [ $n -lt " +
             std::to_string(stop_at) + " ] || [ -e " + Quote(workspace.Path(name + ".end")) + " ] || { p=$(cat " +
             Quote(workspace.Path(name + ".pid")) + "); kill -STOP $p; i=0; while [ $i -lt 100 ] && [ ! -e " +
             Quote(workspace.Path(name + ".end")) + " ] && kill -0 $p 2>/dev/null; do sleep 0.1; i=$((i+1)); done; }";
    };
    workspace.Sh(
        "nbdkit -U " + name + ".sock -P " + name +
        ".pid eval thread_model='echo serialize_all_requests' get_size='echo 1474560' can_write='exit 0'"
        " can_flush='exit 0' pread=" +
        Quote("dd if=" + file + " skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none" + hook("pread")) +
        " pwrite=" + Quote("dd of=" + file + " seek=$4 oflag=seek_bytes conv=notrunc status=none" + hook("pwrite")) +
        " flush=" + Quote(flush + hook("flush")));
    pid_ = std::stoi(workspace.Sh("cat " + name + ".pid"));
  }
  ~ScriptedNbdkit() {
    workspace_.Sh("touch " + name_ + ".end; p=" + std::to_string(pid_) +
                  "; kill $p; while kill -CONT $p 2>/dev/null; do sleep 0.02; done");
  }
  std::string Uri() const { return "nbd+unix:///?socket=" + workspace_.Path(name_ + ".sock"); }
  bool Stopped() const { return IsStopped(pid_); }
  void Stop() const { kill(pid_, SIGSTOP); }

 private:
  const ImageWorkspace& workspace_;
  std::string name_;
  pid_t pid_ = 0;
};

constexpr const char* kR = "BakFile C:\\R.BAK 1 ";
constexpr const char* kA = "BakFile C:\\SUB\\A.BAK 1 ";
constexpr const char* kB = "BakFile C:\\SUB\\B.BAK 1 ";
constexpr const char* kC = "BakFile C:\\SUB\\C.BAK 1 ";

// The file parts of the report's lines ("BakFile C:\R.BAK 1 " of the whole
// line with its time and "erased!"), and its other lines as they are.
std::vector<std::string> Shown(const RunResult& run) {
  std::vector<std::string> shown;
  for (const std::string& line : Report(run.Lines())) {
    bool erased = line.size() > 8 && line.compare(line.size() - 8, 8, " erased!") == 0;
    shown.push_back(erased ? line.substr(0, line.find(' ', line.find(' ', 8) + 1) + 1) : line);
  }
  return shown;
}

const std::string kInDoubt =
    "dorvex: these files were shown as erased, but the drive may not have kept their erase, so they may still be "
    "there:\n";

// Where a server stops: the request that stops it, and which of its kind.
struct ServerStop {
  std::string stop_on;
  int stop_at;
  std::vector<std::string> shown;
  std::string err;
};
const ServerStop kServerStops[] = {
    // The boot sector, before the banner.
    {"pread",
     1,
     {},
     "dorvex: the NBD server stopped answering (a read went unanswered for 2.5 s), so the drive "
     "was given up\n"},
    // B.BAK's mark: its line is shown once the mark is sent, and the
    // look at C.BAK's entry is what goes unanswered.
    {"pwrite",
     5,
     {kR, kA, kB},
     "dorvex: the NBD server stopped answering (a read went unanswered for 2.5 s), so the drive was given up\n" +
         kInDoubt + "  C:\\SUB\\A.BAK\n  C:\\SUB\\B.BAK\n"},
    // The last flush, after the summary.
    {"flush",
     2,
     {kR, kA, kB, kC, "", "Erased 4 BAK files for a saving of 4 bytes!", "", "EraKil 4 Files saving 4 bytes!",
      "Finished searching 8 files."},
     "dorvex: the NBD server stopped answering (a flush went unanswered for 3.5 s), so the drive was given up\n" +
         kInDoubt + "  C:\\SUB\\A.BAK\n  C:\\SUB\\B.BAK\n  C:\\SUB\\C.BAK\n"},
};

// Named by its request, in the tests' names too.
void PrintTo(const ServerStop& stop, std::ostream* out) { *out << stop.stop_on; }

// Each stop a case of its own, so that their waits for the server run side
// by side.
class NbdServerStopTest : public NbdServerTest, public ::testing::WithParamInterface<ServerStop> {};

// A server that stops answering ends the run: the drive is given up with
// the reason, exit code 2, and the files whose lines say "erased!" since the
// last flush are named as possibly still there. Those of a batch already
// flushed (R.BAK, once SUB's first erase came) are not.
TEST_P(NbdServerStopTest, AStoppedNbdServerEndsTheRunAndNamesTheErasesItMayNotHaveKept) {
  const ServerStop& c = GetParam();
  MakeFloppy("served.img");
  {
    ScriptedNbdkit server(*this, "nbd", c.stop_on, c.stop_at);
    RunResult run = Run("!", server.Uri(), {kShortWaits});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, c.err);
    if (c.shown.empty())
      EXPECT_EQ(run.Lines(), std::vector<std::string>());
    else
      EXPECT_EQ(Shown(run), c.shown);
    EXPECT_TRUE(server.Stopped()) << "the server was not stopped where the case needs it";
  }
  // Whatever the server received before it stopped has landed.
  ExpectNoWorseThanACut("served.img");
}

INSTANTIATE_TEST_SUITE_P(Requests, NbdServerStopTest, ::testing::ValuesIn(kServerStops));

// An ending signal while the server does not answer ends the run after a
// short grace, the same way, and then by the signal; the bound without the
// signal is far beyond the test's patience.
TEST_F(NbdServerTest, ASignalWhileAnNbdServerDoesNotAnswerEndsTheRunByTheSignal) {
  MakeFloppy("floppy.img");
  int servers = 0;
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Sh("cp floppy.img served.img");
    ScriptedNbdkit server(*this, "nbd" + std::to_string(++servers), "pwrite", 5);
    Keystroke end;
    end.after_text = "B.BAK";
    end.delay = std::chrono::milliseconds(200);
    end.signal = sig;
    RunResult run = Run("!", server.Uri(), {kOnlyGrace}, {end});
    EXPECT_EQ(run.signal, sig);
    EXPECT_EQ(run.err,
              "dorvex: the NBD server did not answer a read within 0.3 s of the signal, so the drive was given up\n" +
                  kInDoubt + "  C:\\SUB\\A.BAK\n  C:\\SUB\\B.BAK\n");
    EXPECT_EQ(Shown(run), (std::vector<std::string>{kR, kA, kB}));
    EXPECT_EQ(run.modes_before, run.modes_after) << "the terminal's modes were not put back";
  }
}

// A server stopped before the handshake has the drive refused once the
// bound has passed, and an ending signal meanwhile ends the run by the
// signal after the grace. Only simulations: nothing would be erased.
TEST_F(NbdServerTest, AnNbdServerStoppedBeforeTheHandshakeHoldsNoRun) {
  MakeFloppy("served.img");
  int servers = 0;
  for (int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig);
    ScriptedNbdkit server(*this, "nbd" + std::to_string(++servers), "", 0);
    server.Stop();
    std::vector<Keystroke> keys(sig ? 1 : 0);
    if (sig) {
      keys[0].signal = sig;
      keys[0].delay = std::chrono::milliseconds(300);
    }
    RunResult run = Run("X", server.Uri(), {sig ? kOnlyGrace : kShortWaits}, keys);
    EXPECT_EQ(run.Lines(), std::vector<std::string>());
    if (sig) {
      EXPECT_EQ(run.signal, sig);
      EXPECT_EQ(run.err, "dorvex: the NBD server did not finish the handshake within 0.3 s of the signal\n");
    } else {
      EXPECT_EQ(run.exit_code, 2);
      EXPECT_EQ(run.err, "dorvex: cannot use " + server.Uri() +
                             " as drive C: cannot connect to the NBD server: the server did not finish the handshake "
                             "in 2.5 s\n");
    }
  }
}

// A server whose flushes fail: the marks it took may never reach its disk,
// so the sweep may not pass for a success. A store that sent no flush would.
// R.BAK's batch ends at SUB's first erase, which does not wait for its
// flush: SUB's erases may go on until the failure is answered, and from
// then on nothing more is written. Every file shown erased is named as
// possibly still there, and every file refused is still on the disk.
TEST_F(NbdServerTest, AnNbdServerWhoseFlushFailsGetsTheSweepReportedAsFailed) {
  MakeFloppy("served.img");
  ScriptedNbdkit server(*this, "nbd", "", 0, "echo 'EIO the disk is gone' >&2; exit 1");
  RunResult run = Run("!", server.Uri(), {});
  EXPECT_EQ(run.exit_code, 2);
  const std::vector<std::string> shown = Shown(run), sub = {kA, kB, kC};
  size_t went = 0;  // of SUB's files, shown erased before the failure came
  while (went < sub.size() && 1 + went < shown.size() && shown[1 + went] == sub[went]) ++went;
  std::vector<std::string> want{kR}, in_doubt{"C:\\R.BAK"};
  for (size_t i = 0; i < sub.size(); ++i) {
    const std::string file = std::string(1, "ABC"[i]) + ".BAK", name = "C:\\SUB\\" + file;
    if (i < went) {
      want.push_back(sub[i]);
      in_doubt.push_back(name);
    } else {
      want.push_back("Error trying to erase -> " + name);
      EXPECT_EQ(Sh("mtype -i served.img ::SUB/" + file), "x") << name << " was refused, yet is gone";
    }
  }
  const std::string n = std::to_string(1 + went);
  want.insert(want.end(), {"", "Erased " + n + " BAK files for a saving of " + n + " bytes!", "",
                           "EraKil " + n + " Files saving " + n + " bytes!", "Finished searching 8 files."});
  EXPECT_EQ(shown, want);
  std::string named;
  for (const std::string& name : in_doubt) named += "  " + name + "\n";
  EXPECT_EQ(run.err, "dorvex: the drive could not be written back completely\n" + kInDoubt + named);
}

// The qemu-nbd that holds file `path` open; 0 when none does.
pid_t QemuNbdHolding(const std::string& path) {
  struct stat disk {};
  if (stat(path.c_str(), &disk) != 0) return 0;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(proc.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "qemu-nbd") continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      struct stat st {};
      if (stat(fd.path().c_str(), &st) == 0 && st.st_dev == disk.st_dev && st.st_ino == disk.st_ino)
        return static_cast<pid_t>(std::stoi(pid));
    }
  }
  return 0;
}

// Stops the qemu-nbd that serves file `watched` once the file is first
// modified (or gives up after `patience`); the pid of the one it stopped,
// or 0.
pid_t StopOnFirstChange(const std::string& watched, std::chrono::seconds patience) {
  int in = inotify_init1(IN_CLOEXEC);
  if (in < 0 || inotify_add_watch(in, watched.c_str(), IN_MODIFY) < 0) return 0;
  pollfd p{in, POLLIN, 0};
  bool changed = poll(&p, 1, static_cast<int>(patience.count() * 1000)) == 1;
  close(in);
  if (!changed) return 0;
  pid_t server = QemuNbdHolding(watched);
  return server > 0 && kill(server, SIGSTOP) == 0 ? server : 0;
}

// A qemu-nbd that stops in the middle of a sweep is killed, not waited for
// for ever, and the run ends with the reason and exit code 2.
TEST_F(NbdServerTest, AStoppedQemuNbdIsKilledAndTheRunEnds) {
  // A hundred and twenty directories of ten files, each directory's batch
  // flushed: the sweep goes on long after its first write, when qemu-nbd is
  // stopped.
  Sh("mkfs.fat -C floppy.img 1440 >/dev/null; mkdir src; for d in $(seq 100 219); do mkdir src/D$d;"
     "  for f in $(seq 10 19); do printf x > src/D$d/F$f.BAK; done; done; mcopy -s -i floppy.img src/* ::;"
     "qemu-img convert -f raw -O qcow2 floppy.img disk.qcow2");
  std::atomic<pid_t> server{0};
  std::thread stopper([&] { server = StopOnFirstChange(Path("disk.qcow2"), std::chrono::seconds(60)); });
  RunResult run = Run("!", Path("disk.qcow2"), {kShortWaits});
  stopper.join();
  const bool stopped = server != 0;
  bool left = stopped && kill(server, 0) == 0;
  if (left) {  // ours, and not to be left behind whatever the test finds
    kill(server, SIGKILL);
    kill(server, SIGCONT);
  }
  ASSERT_TRUE(stopped) << "qemu-nbd was not stopped: " << run.err;
  for (const std::string& line : run.Lines())
    ASSERT_EQ(line.find("Finished searching"), std::string::npos) << "qemu-nbd was stopped only after the sweep";
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err.rfind("dorvex: qemu-nbd stopped answering (a ", 0), 0u) << run.err;
  EXPECT_FALSE(left) << "qemu-nbd is left behind";
  Sh("qemu-img convert -f qcow2 -O raw disk.qcow2 after.img");
  ExpectNoWorseThanACut("after.img");
}

// A stand-in for `tool` in directory bin of the workspace, a shell script
// of `body`, where $REAL names the real tool; PATH=... to find it first.
std::string StandIn(const ImageWorkspace& workspace, const std::string& tool, const std::string& body) {
  const std::string real = workspace.Sh("command -v " + tool + " | tr -d '\\n'");
  workspace.Sh("mkdir -p bin");
  {
    std::ofstream script(workspace.Path("bin/" + tool));
    script << "#!/bin/sh\nexport REAL=" << Quote(real) << "\n" << body << "\n";
  }
  workspace.Sh("chmod +x bin/" + tool);
  return "PATH=" + workspace.Path("bin") + ":" + std::getenv("PATH");
}

// The floppy of many files on a qcow2: forty directories of ten files.
void MakeBusyQcow2(const ImageWorkspace& workspace, const std::string& name) {
  workspace.Sh(
      "mkfs.fat -C busy.img 1440 >/dev/null; mkdir busy; for d in $(seq 10 49); do mkdir busy/D$d;"
      "  for f in $(seq 10 19); do printf x > busy/D$d/F$f.BAK; done; done; mcopy -s -i busy.img busy/* ::;"
      "qemu-img convert -f raw -O qcow2 busy.img " +
      name);
}

// A qemu-nbd that serves until its client goes, as qemu-nbd does, then
// stays on holding the disk: the process that the run started runs the real
// one and then sleeps for a time no other program sleeps, by which it is
// found (the run lets its server write no file, a pid file included).
constexpr const char* kLeftServer = "sleep 60.0625";

std::string ServerThatOutlivesItsClient(const ImageWorkspace& workspace) {
  return StandIn(workspace, "qemu-nbd",
                 std::string("exec sh -c 'sh -c \"export LISTEN_PID=\\$\\$; exec \\\"\\$REAL\\\" \\\"\\$@\\\"\" sh \"$@\"; "
                             "exec ") +
                     kLeftServer + "' sh \"$@\"");
}

// Whether the server that ServerThatOutlivesItsClient makes is left; it is
// ended if so.
bool EndIfLeft(const ImageWorkspace& workspace) {
  return workspace.Sh(std::string("pkill -KILL -x -f '") + kLeftServer + "' && echo left || true") == "left\n";
}

// A server that stays on once its client has gone is killed at the run's
// end, after the bound of a request, or after the grace once an ending
// signal came: none is left holding the disk, and no run waits out a bound
// meant for a server at work. Only simulations.
TEST_F(NbdServerTest, AServerThatOutlivesItsClientIsKilledAtTheEnd) {
  MakeBusyQcow2(*this, "disk.qcow2");
  const std::string path = ServerThatOutlivesItsClient(*this);
  for (int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::vector<Keystroke> keys;
    if (sig) {
      // Held with Ctrl-S in mid-report, so that the signal surely comes in the sweep.
      Keystroke hold, end, go;
      hold.bytes = "\x13";
      hold.after_text = "C:\\D2";
      end.signal = sig;
      end.delay = std::chrono::milliseconds(200);
      go.bytes = "\x11";
      go.delay = std::chrono::milliseconds(200);
      keys = {hold, end, go};
    }
    RunOptions o;
    o.args = {"X"};
    o.drive = Path("disk.qcow2");
    o.cwd = Dir();
    o.env = {sig ? kOnlyGrace : kShortWaits, path};
    o.err = Stream::kPipe;
    o.keys = keys;
    // Far short of the bound of a request without the signal.
    o.timeout = std::chrono::seconds(sig ? 30 : 60);
    RunResult run = RunProgram(o);
    EXPECT_FALSE(run.timed_out) << "the run waited out the server";
    if (sig) {
      EXPECT_EQ(run.signal, sig) << run.err
                                 << run.terminal_bytes.substr(
                                        run.terminal_bytes.size() > 300 ? run.terminal_bytes.size() - 300 : 0);
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.err, "");
    }
    EXPECT_FALSE(EndIfLeft(*this)) << "the server was left behind";
  }
}

// The metadata of a disk that qemu-img finds compressed (append only) when
// it reads it again, while the volume is read, though it was not at the
// first check: the drive is refused, since it was opened for writing.
TEST_F(NbdServerTest, ADiskCompressedSinceTheFirstCheckIsRefused) {
  MakeBusyQcow2(*this, "disk.qcow2");
  const std::string path =
      StandIn(*this, "qemu-img",
              "case \" $* \" in *\" --force-share \"*) printf '%s' '{\"filename\": \"/proc/self/fd/4\", \"format\": "
              "\"vmdk\", \"format-specific\": {\"type\": \"vmdk\", \"data\": {\"extents\": [{\"filename\": "
              "\"/proc/self/fd/4\", \"compressed\": true}]}}}'; exit 0;; esac\nexec \"$REAL\" \"$@\"");
  RunResult run = Run("X", Path("disk.qcow2"), {kShortWaits, path});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err,
            "dorvex: cannot use " + Path("disk.qcow2") + " as drive C: the disk changed while it was opened\n");
  EXPECT_EQ(run.Lines(), std::vector<std::string>());
}

// Descriptors that the run inherits, open on a plain file, do not reach the
// server, which would otherwise hold a file it was not given: the disk is
// served, and swept.
TEST_F(NbdServerTest, DescriptorsTheRunInheritsDoNotReachTheServer) {
  MakeBusyQcow2(*this, "disk.qcow2");
  Sh("printf x > inherited.txt");
  const std::string shown = InChild([this] {
    const int fd = open(Path("inherited.txt").c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 20) != 20) return std::string("cannot open inherited.txt");
    RunResult run = Run("X", Path("disk.qcow2"), {kShortWaits});
    std::string out = "exit " + std::to_string(run.exit_code) + "; " + run.err;
    for (const std::string& line : run.Lines())
      if (line.rfind("Finished searching", 0) == 0) out += line;
    return out;
  });
  EXPECT_EQ("exit 0; Finished searching 520 files.", shown);
}

// The address of UNIX socket `path`.
sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

// A UNIX socket at `at` that passes each connection on to the server at
// `server`: what the client sends at once, and what the server sends back
// slowly but steadily, a kilobyte every 25 ms. Connections are served one
// at a time until the object goes.
class SlowProxy {
 public:
  SlowProxy(const std::string& at, const std::string& server) : server_(server) {
    listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = UnixAddress(at);
    if (listening_ < 0 || bind(listening_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listening_, 4) != 0)
      ADD_FAILURE() << "cannot listen at " << at << ": " << std::strerror(errno);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowProxy() {
    stop_ = true;
    thread_.join();
    if (listening_ >= 0) close(listening_);
  }
  SlowProxy(const SlowProxy&) = delete;
  SlowProxy& operator=(const SlowProxy&) = delete;

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listening_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un addr = UnixAddress(server_);
      if (upstream >= 0 && connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        Pass(client, upstream);
      if (upstream >= 0) close(upstream);
      close(client);
    }
  }

  void Pass(int client, int upstream) {
    std::string back;  // from the server, not yet passed on
    bool upstream_open = true;
    auto next = std::chrono::steady_clock::now();
    char buf[65536];
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      if (!back.empty() && now >= next) {
        const size_t part = std::min<size_t>(1024, back.size());
        if (send(client, back.data(), part, MSG_NOSIGNAL) != static_cast<ssize_t>(part)) return;
        back.erase(0, part);
        next = now + std::chrono::milliseconds(25);
      }
      if (back.empty() && !upstream_open) return;
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, static_cast<short>(upstream_open ? POLLIN : 0), 0}};
      const int wait = back.empty() ? 50 : 5;
      if (poll(p, 2, wait) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0 || send(upstream, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (p[1].revents != 0) {
        const ssize_t n = read(upstream, buf, sizeof buf);
        if (n <= 0)
          upstream_open = false;
        else
          back.append(buf, static_cast<size_t>(n));
      }
    }
  }

  const std::string server_;
  int listening_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that answers a large read slowly but steadily is waited for,
// however long the whole read takes: the bound is on a wait without
// progress. The FAT, 64 KiB read at once, comes in over a second and a half,
// past the bound of a second.
TEST_F(NbdServerTest, AServerAnsweringSlowlyButSteadilyIsWaitedFor) {
  Sh("mkfs.fat -F 16 -s 4 -C big.img 65536 >/dev/null; printf x > R.BAK; mcopy -i big.img R.BAK ::;"
     "nbdkit -U big.sock -P big.pid file big.img");
  struct Ended {
    const ImageWorkspace& workspace;
    ~Ended() { workspace.Sh("p=$(cat big.pid); kill $p; while kill -0 $p 2>/dev/null; do sleep 0.02; done"); }
  } ended{*this};
  RunResult run;
  {
    SlowProxy proxy(Path("proxy.sock"), Path("big.sock"));
    run = Run("X", "nbd+unix:///?socket=" + Path("proxy.sock"), {"DORVEX_NBD_WAITS_MS=1000,1000,300"});
  }
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Shown(run),
            (std::vector<std::string>{"X-> BakFile C:\\R.BAK ", "", "Erased 1 BAK files for a saving of 1 bytes!", "",
                                      "EraKil 1 Files saving 1 bytes!", "Finished searching 1 files."}));
}

}  // namespace
}  // namespace dorvex
