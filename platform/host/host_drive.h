#pragma once
// Host directory drives: what tests may fix about them. OpenHostDrive itself
// is declared with the other drives in open_drive.h.

namespace dorvex {

/// Fixes how many threads read directories ahead of the walk on host drives
/// opened from now on: 0 has the walk read each directory itself when it
/// needs it; a negative number puts back the default, one thread per CPU the
/// process may run on, at most 64 (none on a single CPU). For tests: the
/// program never calls it.
void SetHostReadAheadThreads(int threads);

}  // namespace dorvex
