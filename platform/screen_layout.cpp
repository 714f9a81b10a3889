#include "platform/screen_layout.h"

#include <algorithm>

namespace dorvex {
namespace {

// Characters that the screen shows as they are and that take one column.
bool IsPlain(unsigned char c) { return c >= 0x20 && c != 0x7F; }

}  // namespace

void LayOutText(std::string_view text, size_t width, int* column, std::string* run) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsPlain(c)) {
      size_t end = i + 1;
      while (end < text.size() && IsPlain(static_cast<unsigned char>(text[end]))) ++end;
      while (i < end) {
        // Up to the last column; a character there moves the cursor to the
        // next line at once.
        size_t at = static_cast<size_t>(*column);
        size_t take = width > 0 ? std::min(end - i, width - at) : end - i;
        run->append(text.substr(i, take));
        i += take;
        *column = static_cast<int>(at + take);
        if (width > 0 && at + take >= width) {
          *run += "\r\n";
          *column = 0;
        }
      }
      continue;
    }
    switch (c) {
      case '\r':
        *column = 0;
        *run += '\r';
        break;
      case '\n':
      case '\a':
        *run += static_cast<char>(c);
        break;
      case '\b':
        if (*column > 0) {
          --*column;
          *run += '\b';
        }
        break;
      default:
        break;  // never hand the screen a control code
    }
    ++i;
  }
}

}  // namespace dorvex
