#pragma once
// The PC screen's way with text, shared by the consoles of every host: a
// character in the last column moves the cursor to the next line at once,
// and no control code reaches the screen but CR, LF, BEL and BS.

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvex {

/// Appends `text` to *run as the PC screen lays it out on a screen `width`
/// columns wide (0: no wrapping), from the cursor column *column, which it
/// moves on. The column is counted without a width too: a backspace needs it.
void LayOutText(std::string_view text, size_t width, int* column, std::string* run);

}  // namespace dorvex
