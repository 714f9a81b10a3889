#pragma once
// What a DOS directory search on the mounted drive returns, as a list a test
// can compare in one go.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace dorvex {

/// The names FindFirstEntry and FindNextEntry return for `pattern` and
/// `attr`, in order, or {"error N"} when the search fails at once. A search
/// that ends on anything but "no more files" fails the test.
std::vector<std::string> SearchNames(std::string_view pattern, uint8_t attr = kAttrAll);

}  // namespace dorvex
