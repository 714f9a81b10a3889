#pragma once
// Runs a piece of a test in a forked child, for what the test process itself
// must not do: lower its own limits, become another user, or mount.

#include <functional>
#include <string>

#include "testing/temp_tree.h"

namespace dorvex {

/// Runs `body` in a child of the test process and returns what it returned.
/// The child ends with _exit once `body` returns, so no test teardown runs
/// twice; a failing pipe or fork throws std::system_error.
std::string InChild(const std::function<std::string()>& body);

/// For a child of InChild: when running as root, becomes user and group
/// nobody (65534), so that permissions bind. False when that failed.
bool BecomeNobody();

/// For a child of InChild: moves into a mount namespace of its own, private
/// from the host's, so that what it mounts is seen by it alone and goes away
/// with it. False when that is not possible here.
bool EnterPrivateMountNamespace();

/// A copy of the program that nobody may run, in a directory of its own: the
/// build directory may lie where nobody cannot reach (a checkout in a private
/// temporary directory).
class ProgramForNobody {
 public:
  ProgramForNobody();
  /// For a child of InChild, before BecomeNobody: RunProgram runs the copy,
  /// unless DORVEX_TEST_PROGRAM already names a program.
  void Use() const;
  const std::string& Path() const { return path_; }

 private:
  TempTree dir_;
  std::string path_;
};

}  // namespace dorvex
