#pragma once

#include <string_view>

#include "walk/walk.h"

namespace dorvex {

/// A sweep that an option selects.
struct SweepOption {
  char letter;         ///< matched against the first character after UpCaseIntl; 0 for none
  const char* whole;   ///< matched against the whole option, exactly; nullptr for none
  SweepHandler handler;
  const char* mask;
};

/// The sweep that `option` selects, or nullptr for the help screen.
const SweepOption* FindSweepOption(std::string_view option);

/// True when the command line selects a sweep rather than the help screen.
bool CommandSelectsSweep();

/// True when the command line selects the simulation, which erases nothing.
bool CommandSimulates();

/// The run: banner, then the help screen or one sweep and its summary. Ends
/// the program.
[[noreturn]] void RunDorvex();

/// Writes the summary of SweepTotals.
void WriteSummary();

}  // namespace dorvex
