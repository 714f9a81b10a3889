#pragma once
// The sweep handlers: for each entry the walk hands in, decide whether it is
// a leftover file of a kind, erase it (or only say so), count it and report.

#include <cstdint>
#include <string_view>

#include "kit/tool_screen.h"
#include "platform/dos/dos.h"
#include "sweep/totals.h"

namespace dorvex {

/// The program's one tool object.
extern ToolScreen* Tool;

/// The kinds, in the order in which the all-kinds sweep tries them.
enum class Kind { kNul, kBak, kTmp, kOld, kTilde, kLog, kSav, kSym, kLck };

/// How a report line shows the path.
enum class PathShown { kShortened, kWhole };

struct KindInfo {
  const char* label;         ///< 8 characters
  const char* success;       ///< " erased!" or " killed!"
  const char* error_prefix;  ///< ends in a blank
  uint64_t Totals::*count;
  uint64_t Totals::*bytes;   ///< nullptr for zero-length files
  PathShown path_in_all;     ///< how the all-kinds sweep shows the path
  const char* summary_text;  ///< between the count and the byte total; nullptr for zero-length files
  std::string_view ext;      ///< the extension, dot included, that makes a file of the kind; empty if none alone does
};

/// The table row of `kind`.
const KindInfo& InfoOf(Kind kind);

/// Erases the file at `path`, or when the option is "X" writes "X-> " and
/// only tests the erase. The outcome is the pending I/O result.
void EraseOrSimulate(std::string_view path);

/// Erases (or simulates) the file `entry` at `path` as a file of `kind`, then
/// counts it and writes its report line, or writes the error line.
void TreatAsKind(Kind kind, const FindRecord& entry, std::string_view path, PathShown shown);

/// True when the name part begins with "~" or the extension's first
/// character after its dot is "~".
bool IsTildeName(std::string_view name_part, std::string_view ext);

/// True when a name split into `name_part` and `ext` (its dot included), in
/// capitals, is one that makes a file of `kind`; the zero-length kind goes by
/// size, so every name is of it.
bool NameIsOfKind(Kind kind, std::string_view name_part, std::string_view ext);

/// True when `long_name` is empty or is of `kind` too: its extension is what
/// follows its last dot, and the case of letters does not count.
bool LongNameIsOfKind(Kind kind, std::string_view long_name);

void SweepBak(const FindRecord& entry, std::string_view dir);
void SweepNul(const FindRecord& entry, std::string_view dir);
void SweepTmp(const FindRecord& entry, std::string_view dir);
void SweepOld(const FindRecord& entry, std::string_view dir);
void SweepTilde(const FindRecord& entry, std::string_view dir);
void SweepLog(const FindRecord& entry, std::string_view dir);
void SweepSav(const FindRecord& entry, std::string_view dir);
void SweepSym(const FindRecord& entry, std::string_view dir);
void SweepLck(const FindRecord& entry, std::string_view dir);
/// All nine kinds in one walk; simulates when the option is "X". Takes the
/// kind from the entry's mark when it carries MarkForAll's.
void SweepAll(const FindRecord& entry, std::string_view dir);
/// The mark of SweepAll: the kind it takes `entry` for, or none, worked out
/// from the entry alone (SetEntryMark).
uint8_t MarkForAll(const DirEntry& entry);
/// The mark that `handler` takes from the entries it is handed, the same
/// whether it sweeps or simulates; nullptr when it takes none.
EntryMark MarkTakenBy(void (*handler)(const FindRecord& entry, std::string_view dir));

}  // namespace dorvex
