#include "kit/text.h"

#include <array>

namespace dorvex {
namespace {

// Capitals of 80h to A5h. Most accented small letters go to the plain
// capital; a few have an accented capital of their own in code page 437.
constexpr std::array<unsigned char, 38> kUpCaseTable = {
    0x80, 0x9A, 0x45, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49,  // 80h-8Ch
    0x49, 0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99,  // 8Dh-99h
    0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5,        // 9Ah-A5h
};

// The capital of every byte, one look-up a character: every path a search
// is given goes through it.
constexpr std::array<unsigned char, 256> kCapitals = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<unsigned char>(c - 0x20);
  for (int c = 0x80; c <= 0xA5; ++c) table[c] = kUpCaseTable[c - 0x80];
  return table;
}();

}  // namespace

std::string TwoDigits(uint16_t value) {
  std::string text = std::to_string(value);
  if (text.size() == 1) text.insert(text.begin(), '0');
  return text;
}

unsigned char UpCaseIntl(unsigned char ch) { return kCapitals[ch]; }

std::string UpCaseText(std::string_view text) {
  std::string out;
  UpCaseText(text, &out);
  return out;
}

void UpCaseText(std::string_view text, std::string* out) {
  out->assign(text);
  for (char& c : *out) c = static_cast<char>(UpCaseIntl(static_cast<unsigned char>(c)));
}

std::string AbbreviatePath(std::string_view text, uint8_t width) {
  std::string out;
  AbbreviatePath(text, width, &out);
  return out;
}

void AbbreviatePath(std::string_view text, uint8_t width, std::string* out) {
  size_t n = text.size();
  if (n <= width) {
    out->append(text);
    return;
  }
  // Below width 5 there is no room for a tail; the head and "..." stand alone.
  size_t tail = width >= 5 ? width - 5u : 0;
  out->append(text.substr(0, 2)).append("...").append(text.substr(n - tail));
}

}  // namespace dorvex
