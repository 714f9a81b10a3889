#pragma once
// Runs a piece of a test in a forked child, for what the test process itself
// must not do: lower its own limits, become another user, or mount.

#include <functional>
#include <string>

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

}  // namespace dorvex
