#pragma once

namespace dorvex {

/// The kit's start-up steps, run after the console has started: the break
/// check off, then the console's attribute saved.
void StartKit();

}  // namespace dorvex
