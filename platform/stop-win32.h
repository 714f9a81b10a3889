#pragma once
// Windows' hang-up: the console's control routine learns that the window is
// closing or, in a service's session only, that the system is shutting down
// (an interactive program is ended at log-off and shut-down with no event).

namespace dorvex {

/// Notes that the console is going away, for the main thread's next stop
/// point, and never returns: the system ends the process when the routine
/// that calls this returns, so the run ends first, between two erases.
[[noreturn]] void NoteConsoleClosing();

}  // namespace dorvex
