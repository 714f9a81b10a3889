#include "sweep/handlers.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "kit/text.h"
#include "platform/console/console.h"

namespace dorvex {

ToolScreen* Tool = nullptr;

namespace {

// The time stamp of the file being reported, shared by all handlers.
DateTimeParts FileTimeParts;

// The full path of the entry being treated and the line being written, kept
// from entry to entry, so that a report costs no allocation.
std::string EntryPath;
std::string LineText;
std::string ShortenedPath;

std::string_view FullPath(std::string_view dir, std::string_view name) {
  EntryPath.assign(dir).append(name);
  return EntryPath;
}

constexpr const char* kErase = "Error trying to erase -> ";
constexpr const char* kKill = "Error trying to kill -> ";

const KindInfo kKinds[] = {
    {"NulFile ", " killed!", kKill, &Totals::NulCount, nullptr, PathShown::kShortened, nullptr, ""},
    {"BakFile ", " erased!", kErase, &Totals::BakCount, &Totals::BakBytes, PathShown::kShortened,
     " BAK files for a saving of ", ".BAK"},
    {"TmpFile ", " erased!", kErase, &Totals::TmpCount, &Totals::TmpBytes, PathShown::kWhole,
     " TMP files for a saving of ", ".TMP"},
    {"OldFile ", " erased!", kErase, &Totals::OldCount, &Totals::OldBytes, PathShown::kWhole,
     " OLD files for a saving of ", ".OLD"},
    {"~File   ", " erased!", kErase, &Totals::TildeCount, &Totals::TildeBytes, PathShown::kWhole,
     " ~   files for a saving of ", ""},
    {"LogFile ", " erased!", kErase, &Totals::LogCount, &Totals::LogBytes, PathShown::kWhole,
     " LOGGER.LOG files for a saving of ", ""},
    {"SavFile ", " erased!", kErase, &Totals::SavCount, &Totals::SavBytes, PathShown::kShortened,
     " SAV files for saving of ", ".SAV"},
    {"SymFile ", " erased!", kErase, &Totals::SymCount, &Totals::SymBytes, PathShown::kShortened,
     " SYM files for saving of ", ".SYM"},
    {"LckFile ", " erased!", kErase, &Totals::LckCount, &Totals::LckBytes, PathShown::kShortened,
     " LCK files for saving of ", ".LCK"},
};

// Directories and the volume label whose attribute byte is exactly theirs
// are passed over; with any other bit set they go on like files.
bool IsPlainDirectoryOrLabel(uint8_t attr) { return attr == kAttrDirectory || attr == kAttrVolumeLabel; }
bool IsPlainDirectoryOrLabel(const FindRecord& entry) { return IsPlainDirectoryOrLabel(entry.attr); }

bool IsNulFile(uint64_t size, std::string_view name) { return size == 0 && name != "SCANVAL.VAL"; }
bool IsNulFile(const FindRecord& entry) { return IsNulFile(entry.size, entry.name); }

// The kind the all-kinds sweep takes an entry for; false when none.
bool KindForAll(uint8_t attr, uint64_t size, std::string_view short_name, std::string_view long_name, Kind* kind) {
  if (IsPlainDirectoryOrLabel(attr)) return false;
  if (IsNulFile(size, short_name)) {
    *kind = Kind::kNul;
    return true;
  }
  // A name holds no backslash or colon, so splitting it alone gives the
  // same name part and extension as splitting the whole path.
  std::string_view d, name, ext;
  SplitPath(short_name, d, name, ext);
  // The first kind that both the short name and the long name are of.
  constexpr Kind kByName[] = {Kind::kBak, Kind::kTmp, Kind::kOld, Kind::kTilde,
                              Kind::kLog, Kind::kSav, Kind::kSym, Kind::kLck};
  const Kind* found = std::find_if(std::begin(kByName), std::end(kByName), [&](Kind k) {
    return NameIsOfKind(k, name, ext) && LongNameIsOfKind(k, long_name);
  });
  if (found == std::end(kByName)) return false;
  *kind = *found;
  return true;
}

// The all-kinds sweep's marks: no kind, or each kind after it. A file of no
// kind is of none whatever its attribute bits, which only a directory's
// (exactly 10h, or not) changes, and the walk enters no file: the run
// passes it over whatever they are.
constexpr uint8_t kMarkOfNoKind = 1;
constexpr uint8_t kMarkOfNoKindWhateverAttributes = kMarkOfNoKind | kMarkWhateverAttributes;

// The steps every single-kind handler shares; `of_kind` is its test of the
// short name beyond the walk's mask.
void SweepOneKind(Kind kind, bool (*of_kind)(const FindRecord&), const FindRecord& entry, std::string_view dir) {
  dir = dir.substr(0, kMaxPath);
  ++SweepTotals.FilesSearched;
  if (IsPlainDirectoryOrLabel(entry)) return;
  if (of_kind && !of_kind(entry)) return;
  if (!LongNameIsOfKind(kind, entry.long_name)) return;
  TreatAsKind(kind, entry, FullPath(dir, entry.name), PathShown::kShortened);
}

bool TildeTest(const FindRecord& entry) {
  std::string_view d, name, ext;
  SplitPath(entry.name, d, name, ext);
  return IsTildeName(name, ext);
}

}  // namespace

const KindInfo& InfoOf(Kind kind) { return kKinds[static_cast<int>(kind)]; }

bool IsTildeName(std::string_view name_part, std::string_view ext) {
  return (!name_part.empty() && name_part[0] == '~') || (ext.size() > 1 && ext[1] == '~');
}

bool NameIsOfKind(Kind kind, std::string_view name_part, std::string_view ext) {
  switch (kind) {
    case Kind::kNul:
      return true;
    case Kind::kTilde:
      return IsTildeName(name_part, ext);
    case Kind::kLog:
      return name_part == "LOGGER" && ext == ".LOG";
    default:
      return ext == InfoOf(kind).ext;
  }
}

bool LongNameIsOfKind(Kind kind, std::string_view long_name) {
  if (long_name.empty()) return true;
  // Capitals of the ASCII letters alone: the bytes of a UTF-8 character
  // other than ASCII stay as they are, and none of them spells a kind.
  std::string upper(long_name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  size_t dot = upper.rfind('.');
  std::string_view whole = upper;
  return NameIsOfKind(kind, whole.substr(0, dot),
                      dot == std::string_view::npos ? std::string_view() : whole.substr(dot));
}

void EraseOrSimulate(std::string_view path) {
  if (OptionText != "X") {
    EraseFile(path);  // a path too long for DOS is refused there, never cut
    return;
  }
  WriteText("X-> ");
  TestErase(path);  // the line that follows tells what the real run would do
}

void TreatAsKind(Kind kind, const FindRecord& entry, std::string_view path, PathShown shown) {
  const KindInfo& info = InfoOf(kind);
  EraseOrSimulate(path);
  std::string& line = LineText;
  if (TakeIoResult() != 0) {
    line.assign(info.error_prefix);
    AppendName(path, &line);
    line += "\r\n";
    WriteText(line);
    return;
  }
  ++(SweepTotals.*info.count);
  if (info.bytes) SweepTotals.*info.bytes += entry.size;
  Tool->UnpackFileTime(entry.time, FileTimeParts);
  const DateTimeParts& t = FileTimeParts;
  line.assign(info.label);
  // Cut before the name's control codes are marked, so that it counts
  // what the screen shows.
  if (shown == PathShown::kWhole) {
    AppendName(path, &line);
  } else {
    ShortenedPath.clear();
    AbbreviatePath(path, 31, &ShortenedPath);
    AppendName(ShortenedPath, &line);
  }
  line += ' ';
  line += std::to_string(entry.size);
  line += ' ';
  line.append(TwoDigits(t.hour)).append(":").append(TwoDigits(t.min)).append(":").append(TwoDigits(t.sec));
  line += ' ';
  line.append(std::to_string(t.year)).append("/").append(TwoDigits(t.month)).append("/").append(TwoDigits(t.day));
  line += info.success;
  line += "\r\n";
  WriteText(line);
}

void SweepBak(const FindRecord& e, std::string_view dir) { SweepOneKind(Kind::kBak, nullptr, e, dir); }
void SweepNul(const FindRecord& e, std::string_view dir) { SweepOneKind(Kind::kNul, IsNulFile, e, dir); }
void SweepTmp(const FindRecord& e, std::string_view dir) { SweepOneKind(Kind::kTmp, nullptr, e, dir); }
void SweepOld(const FindRecord& e, std::string_view dir) { SweepOneKind(Kind::kOld, nullptr, e, dir); }
void SweepTilde(const FindRecord& e, std::string_view dir) { SweepOneKind(Kind::kTilde, TildeTest, e, dir); }
void SweepLog(const FindRecord& e, std::string_view dir) {
  SweepOneKind(
      Kind::kLog, [](const FindRecord& f) { return f.name == "LOGGER.LOG"; }, e, dir);
}
void SweepSav(const FindRecord& e, std::string_view dir) { SweepOneKind(Kind::kSav, nullptr, e, dir); }
void SweepSym(const FindRecord& e, std::string_view dir) { SweepOneKind(Kind::kSym, nullptr, e, dir); }
void SweepLck(const FindRecord& e, std::string_view dir) { SweepOneKind(Kind::kLck, nullptr, e, dir); }

uint8_t MarkForAll(const DirEntry& entry) {
  Kind kind;
  if (!KindForAll(entry.attr, entry.size, entry.name, entry.long_name, &kind))
    return entry.attr & (kAttrDirectory | kAttrVolumeLabel) ? kMarkOfNoKind : kMarkOfNoKindWhateverAttributes;
  return static_cast<uint8_t>(kMarkOfNoKind + 1 + static_cast<int>(kind));
}

// The simulation takes the same marks as the sweep: the read-only bit of a
// file of a kind decides its line, and is read with its directory, on the
// thread that reads it, rather than on the walk's as the file is treated.
EntryMark MarkTakenBy(void (*handler)(const FindRecord& entry, std::string_view dir)) {
  return handler == SweepAll ? MarkForAll : nullptr;
}

void SweepAll(const FindRecord& entry, std::string_view dir) {
  dir = dir.substr(0, kMaxPath);
  ++SweepTotals.FilesSearched;
  Kind kind;
  // Worked out already, as the entry's directory was read, when it is marked.
  const uint8_t mark = entry.mark & ~kMarkWhateverAttributes;
  if (mark > kMarkOfNoKind)
    kind = static_cast<Kind>(mark - kMarkOfNoKind - 1);
  else if (mark == kMarkOfNoKind || !KindForAll(entry.attr, entry.size, entry.name, entry.long_name, &kind))
    return;
  TreatAsKind(kind, entry, FullPath(dir, entry.name), InfoOf(kind).path_in_all);
}

}  // namespace dorvex
