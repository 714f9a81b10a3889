#pragma once
// The end of a run, the same on every host: the program's normal end, and
// the steps of an early end at a stop point. Each host's EndRunIfStopped
// decides when to stop and how the process then ends.

namespace dorvex {

/// Whether NoteReportLost has been called.
bool ReportLost();

/// An early end's steps, between two erases: the drive's pending writes are
/// finished, flushed and unlocked, an open line is ended, the console is put
/// back, and what went wrong with the drive, and which directories could not
/// be read, is said on standard error.
void FinishRunEarly();

/// Ends a run whose report was lost: says so on standard error, exit code 2.
[[noreturn]] void EndForLostReport();

}  // namespace dorvex
