#pragma once
// What a run counts, and the option it was started with. The counts and byte
// totals are 64 bits wide: a sweep of 256 files or of 2 GiB must not wrap.

#include <cstdint>
#include <string>

namespace dorvex {

struct Totals {
  uint64_t BakCount = 0, NulCount = 0, TmpCount = 0, OldCount = 0, TildeCount = 0;
  uint64_t LogCount = 0, SavCount = 0, SymCount = 0, LckCount = 0;
  uint64_t BakBytes = 0, TmpBytes = 0, OldBytes = 0, TildeBytes = 0;
  uint64_t LogBytes = 0, SavBytes = 0, SymBytes = 0, LckBytes = 0;
  uint64_t FilesSearched = 0;  ///< entries handed to a sweep handler
};

/// The erased files of the run, by kind.
extern Totals SweepTotals;

/// The first command-line word as typed, at most 255 characters.
extern std::string OptionText;

}  // namespace dorvex
