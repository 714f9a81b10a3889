#pragma once
// Small text helpers for what the program prints and reads. Texts are byte
// strings of code page 437 characters.

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvex {

/// The decimal text of `value`, with a "0" in front of a single digit.
std::string TwoDigits(uint16_t value);

/// The capital of `ch`: a to z and the code page 437 letters 80h to A5h.
unsigned char UpCaseIntl(unsigned char ch);

/// `text` with every character put through UpCaseIntl.
std::string UpCaseText(std::string_view text);
/// The same into *out, whose room is kept.
void UpCaseText(std::string_view text, std::string* out);

/// `text` shortened to `width` characters: its first two characters, "..."
/// and its last width - 5 characters. Texts that fit come back unchanged.
std::string AbbreviatePath(std::string_view text, uint8_t width);
/// The same, appended to *out.
void AbbreviatePath(std::string_view text, uint8_t width, std::string* out);

}  // namespace dorvex
