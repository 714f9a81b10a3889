#pragma once
// Runs a piece of a test in a forked child, for what the test process itself
// must not do: lower its own limits, or become another user.

#include <functional>
#include <string>

namespace dorvex {

/// Runs `body` in a child of the test process and returns what it returned.
/// The child ends with _exit once `body` returns, so no test teardown runs
/// twice; a failing pipe or fork throws std::system_error.
std::string InChild(const std::function<std::string()>& body);

}  // namespace dorvex
