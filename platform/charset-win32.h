#pragma once
// Code page 437 and Windows' UTF-16, for the Windows host files: file names,
// the console and the command line are UTF-16 there.

#include <string>
#include <string_view>

#include "platform/charset.h"

namespace dorvex {

/// Code page 437 text as UTF-16.
std::wstring Cp437ToWide(std::string_view text);

/// Converts UTF-16 text to code page 437. With kFail, returns false when some
/// character has no code page 437 form of its own; with kByteWise, such a
/// character becomes "?".
bool WideToCp437(std::wstring_view text, Unconvertible mode, std::string* out);

/// UTF-16 text as UTF-8, for messages on standard error and for paths that
/// pass through the portable interfaces; and back.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

/// Windows' text for the system error code `error` (from GetLastError), in
/// UTF-8, lower case and without a full stop, to stand inside a sentence.
std::string SystemErrorText(unsigned long error);

}  // namespace dorvex
