/*
 * Runs a callback in a forked copy of the process and carries its string back through a pipe, so
 * that a changed user or mount namespace ends with that child. BecomeNobody and
 * EnterPrivateMountNamespace change the calling process for good, so they belong inside such a
 * callback.
 */
#include "testing/in_child.h"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace dorvex {

std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t child = fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    close(fds[0]);
    std::string out = body();
    for (size_t at = 0; at < out.size();) {
      ssize_t n = write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // While the parent still held a write end, the read loop would never see end of file.
  close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  // Reaped only after the pipe is drained: a child with much output would block on a full pipe.
  waitpid(child, nullptr, 0);
  return out;
}

bool BecomeNobody() {
  if (geteuid() != 0) return true;
  // The groups go first, since after setuid the process may no longer change them.
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

bool EnterPrivateMountNamespace() {
  // Without the private propagation a mount made in the new namespace would
  // still reach the host's.
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

ProgramForNobody::ProgramForNobody() : path_(dir_.Path("dorvex")) {
  chmod(dir_.Root().c_str(), 0755);
  std::filesystem::copy_file(DORVEX_BINARY, path_);
}

void ProgramForNobody::Use() const {
  if (!std::getenv("DORVEX_TEST_PROGRAM")) setenv("DORVEX_TEST_PROGRAM", path_.c_str(), 1);
}

}  // namespace dorvex
