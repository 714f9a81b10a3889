#pragma once
// Windows' hang-up: the console's control routine learns that the window is
// closing, the user logging off or the system shutting down.

namespace dorvex {

/// Notes that the console is going away, for the main thread's next stop
/// point, and never returns: the system ends the process when the routine
/// that calls this returns, so the run ends first, between two erases.
[[noreturn]] void NoteConsoleClosing();

}  // namespace dorvex
