// The DOS layer over a mounted drive. It resolves DOS paths one directory at a
// time and keeps the listings of the directories on the current path open, so
// that a walk reads each directory once however often it searches it; a
// listing off the current path is dropped as soon as a search leaves it.

#include "platform/dos/dos.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "kit/text.h"
#include "platform/console/console.h"
#include "platform/dos/drive.h"
#include "platform/dos/erase_refusal.h"
#include "platform/run/landlock.h"
#include "platform/run/stop.h"

namespace dorvex {
namespace {

struct OpenDir {
  std::string name;  // the DOS name of this directory in its parent
  std::shared_ptr<Listing> listing;
  size_t lookup_hint = 0;  // just past the last entry looked up by name
};

std::unique_ptr<Drive> g_drive;
std::vector<OpenDir> g_open;  // root first, then each directory of the current path
EntryMark g_entry_mark = nullptr;
uint16_t g_search_error = 0;
uint16_t g_io_result = 0;

// The characters a DOS name may hold: capitals, digits, a few signs, and
// everything from 80h up. A table, since every host name is checked.
constexpr std::array<bool, 256> kNameChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x80; c < 256; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'()-@^_`{}~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsValidNameChar(unsigned char c) { return kNameChars[c]; }

// Whether one field of a name, as DOS keeps it (`width` characters padded
// with blanks), matches the same field of a search template.
bool FieldMatches(const char* pattern, std::string_view field, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    char c = i < field.size() ? field[i] : ' ';
    if (pattern[i] != '?' && pattern[i] != c) return false;
  }
  return true;
}

// Which entries a look-up by name considers: a volume label may share its
// name with a file or directory, and is never taken for one.
enum class Seek { kFileOrDirectory, kVolumeLabel };

// The position of a live entry named `name`, or npos; starts at `hint`
// because a walk looks entries up in listing order.
size_t FindEntry(const Listing& dir, std::string_view name, size_t hint, Seek seek = Seek::kFileOrDirectory) {
  size_t n = dir.entries.size();
  bool label = seek == Seek::kVolumeLabel;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (hint + k) % n;
    const DirEntry& e = dir.entries[i];
    if (!e.erased && e.name == name && ((e.attr & kAttrVolumeLabel) != 0) == label) return i;
  }
  return std::string::npos;
}

// DOS takes these names, with any extension, for its devices: an erase of
// CON.BAK reaches the console, never a file of that name.
bool IsDeviceName(std::string_view name) {
  static constexpr std::string_view kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                  "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
  std::string_view base = name.substr(0, name.find('.'));
  return std::find(std::begin(kDevices), std::end(kDevices), base) != std::end(kDevices);
}

// The components of a directory part such as "C:\DOS\SUB\" below the root,
// or false when it names no place on drive C:.
bool DirComponents(std::string_view dir, std::vector<std::string>* out) {
  out->clear();
  bool absolute = false;
  if (dir.size() >= 2 && dir[1] == ':') {
    if (dir[0] != 'C') return false;
    dir.remove_prefix(2);
  }
  if (!dir.empty() && dir[0] == '\\') {
    absolute = true;
    dir.remove_prefix(1);
  }
  if (!absolute && g_drive) {
    std::string current = g_drive->CurrentPath();
    std::string_view rest = current;
    while (!rest.empty()) {
      size_t cut = rest.find('\\');
      out->emplace_back(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
  }
  while (!dir.empty()) {
    size_t cut = dir.find('\\');
    if (cut == std::string_view::npos) return false;  // the directory part ends in "\"
    std::string_view part = dir.substr(0, cut);
    dir.remove_prefix(cut + 1);
    if (part == ".") continue;
    if (part == "..") {
      if (out->empty()) return false;
      out->pop_back();
      continue;
    }
    if (!IsValidDosName(part)) return false;
    out->emplace_back(part);
  }
  return true;
}

// Reads the pending attributes of entry `index` of `dir`.
void CompleteAttributes(Listing& dir, size_t index) {
  if (!dir.entries[index].attr_pending) return;
  if (g_drive)
    g_drive->CompleteAttributes(dir, index);
  else
    dir.entries[index].attr_pending = false;
}

// Marks `dir` by `mark`; what a mark may depend on is read first.
void Remark(Listing& dir, EntryMark mark) {
  for (size_t i = 0; i < dir.entries.size(); ++i) CompleteAttributes(dir, i);
  MarkEntries(dir, mark);
}

// The listing of the directory at `components`, reusing the open listings of
// the path they share with the current one.
// The listing stays open, and this pointer good, until the next directory
// is resolved: a caller that keeps it beyond that takes a share of
// g_open's. Not copied here: the workers that read its subdirectories
// share its count, and each copy waits on their cache.
Listing* ResolveDirectory(const std::vector<std::string>& components, uint16_t* error) {
  if (!g_drive) {
    *error = kDosPathNotFound;
    return nullptr;
  }
  if (g_open.empty()) {
    std::shared_ptr<Listing> root = g_drive->OpenRoot(error);
    if (!root) return nullptr;
    if (root->marked_with != g_entry_mark) Remark(*root, g_entry_mark);
    g_open.push_back({"", std::move(root)});
  }
  size_t common = 0;
  while (common < components.size() && common + 1 < g_open.size() &&
         g_open[common + 1].name == components[common])
    ++common;
  g_open.resize(common + 1);
  for (size_t i = common; i < components.size(); ++i) {
    OpenDir& parent = g_open.back();
    size_t index = FindEntry(*parent.listing, components[i], parent.lookup_hint);
    if (index == std::string::npos || !(parent.listing->entries[index].attr & kAttrDirectory) ||
        components[i] == "." || components[i] == "..") {
      *error = kDosPathNotFound;
      return nullptr;
    }
    parent.lookup_hint = index + 1;
    std::shared_ptr<Listing> child = g_drive->OpenChild(*parent.listing, index, error);
    if (!child) return nullptr;
    // Marked by the drive as it read it, unless it read it for another mark.
    if (child->marked_with != g_entry_mark) Remark(*child, g_entry_mark);
    g_open.push_back({components[i], std::move(child)});
  }
  return g_open.back().listing.get();
}

// Splits a path into its directory part and its last component without
// cutting anything; false when a part is longer than DOS allows.
bool SplitWhole(std::string_view path, std::string_view* dir, std::string_view* last) {
  size_t start = DirPartLength(path);
  *dir = path.substr(0, start);
  *last = path.substr(start);
  return dir->size() <= kMaxDirPart;
}

// The listing of the directory part of `path`, which is put in capitals in
// *upper; *last is the rest after it. Refuses a path or directory part that
// DOS would have to cut.
Listing* OpenDirectoryOf(std::string_view path, std::string* upper, std::string_view* last, uint16_t* error) {
  UpCaseText(path, upper);
  std::string_view dir;
  // Kept from search to search, like the callers' *upper: DOS names are short
  // enough to stay inside their strings, so that no search allocates here.
  static std::vector<std::string> components;
  if (upper->size() > kMaxPath || !SplitWhole(*upper, &dir, last) || !DirComponents(dir, &components)) {
    *error = kDosPathNotFound;
    return nullptr;
  }
  return ResolveDirectory(components, error);
}

void Advance(FindRecord& record) {
  SearchState& s = record.reserved;
  if (!s.listing) {
    g_search_error = kDosNoMoreFiles;
    return;
  }
  std::vector<DirEntry>& entries = s.listing->entries;
  for (size_t i = s.next; i < entries.size(); ++i) {
    DirEntry& e = entries[i];
    // Attributes the drive left unread are read before a search tells the
    // entry by them, unless the run passes it over whatever they are.
    if (e.attr_pending && !(e.mark & kMarkWhateverAttributes)) CompleteAttributes(*s.listing, i);
    if (e.erased || !AttributesMatch(e.attr, s.attr) || (!s.every_name && !MatchesTemplate(s.pattern, e.name)))
      continue;
    s.next = i + 1;
    record.attr = e.attr;
    record.time = e.time;
    record.size = e.size;
    record.name = e.name;
    record.long_name = e.long_name;
    record.mark = e.mark;
    g_search_error = kDosOk;
    return;
  }
  s.next = entries.size();
  s.listing.reset();  // the search is over; let the listing go
  g_search_error = kDosNoMoreFiles;
}

}  // namespace

void MountDrive(std::unique_ptr<Drive> drive) {
  UnmountDrive();
  g_drive = std::move(drive);
  if (g_drive) g_drive->SetEntryMark(g_entry_mark);
}

void SetEntryMark(EntryMark mark) {
  g_entry_mark = mark;
  if (g_drive) g_drive->SetEntryMark(mark);
  // The open listings carry the marks of the one before.
  for (OpenDir& open : g_open)
    if (open.listing->marked_with != mark) Remark(*open.listing, mark);
}

bool UnmountDrive() {
  g_open.clear();
  bool ok = true;
  if (g_drive) ok = g_drive->Flush();
  if (g_drive && g_drive->ThreadsLeft()) {
    static Drive* left_running = nullptr;  // kept, and kept reachable, for its threads
    left_running = g_drive.release();
    static_cast<void>(left_running);
  }
  g_drive.reset();
  return ok;
}

void GuardMountedDrive(bool erases) { RestrictChangesToDrive(erases && g_drive ? g_drive->EraseRoot() : -1); }

std::string WhyDriveRefusedErases() { return g_drive ? g_drive->WhyErasesWereRefused() : std::string(); }

std::vector<std::string> DriveErasesNotYetDurable() {
  return g_drive ? g_drive->ErasesNotYetDurable() : std::vector<std::string>();
}

bool IsValidDosName(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 3) return false;
    for (unsigned char c : ext)
      if (!IsValidNameChar(c)) return false;
  }
  for (unsigned char c : base)
    if (!IsValidNameChar(c)) return false;
  return true;
}

void MaskTemplate(std::string_view name, std::string_view ext, char out[11]) {
  auto fill = [](std::string_view part, char* field, size_t width) {
    std::fill(field, field + width, ' ');
    for (size_t i = 0; i < part.size() && i < width; ++i) {
      if (part[i] == '*') {
        std::fill(field + i, field + width, '?');
        return;
      }
      field[i] = part[i];
    }
  };
  if (!ext.empty() && ext[0] == '.') ext.remove_prefix(1);
  fill(name, out, 8);
  fill(ext, out + 8, 3);
}

bool MatchesTemplate(const char pattern[11], std::string_view name) {
  // DOS keeps "." and ".." as names of their own, with no extension.
  size_t dot = name == "." || name == ".." ? std::string_view::npos : name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  return FieldMatches(pattern, base, 8) && FieldMatches(pattern + 8, ext, 3);
}

bool AttributesMatch(uint8_t entry, uint8_t search) {
  if (entry & kAttrVolumeLabel) return (search & kAttrVolumeLabel) != 0;
  uint8_t guarded = entry & (kAttrHidden | kAttrSystem | kAttrDirectory);
  return (guarded & ~search) == 0;
}

size_t DirPartLength(std::string_view path) {
  // Backwards by hand: find_last_of would search its set once per character.
  size_t length = path.size();
  while (length > 0 && path[length - 1] != '\\' && path[length - 1] != ':') --length;
  return length;
}

void SplitPath(std::string_view path, std::string_view& dir, std::string_view& name, std::string_view& ext) {
  size_t start = DirPartLength(path);
  std::string_view rest = path.substr(start);
  size_t dot = rest.find('.');
  dir = path.substr(0, std::min<size_t>(start, kMaxDirPart));
  name = rest.substr(0, std::min<size_t>(dot, 8));
  ext = dot == std::string_view::npos ? std::string_view() : rest.substr(dot, 4);
}

void UnpackDosTime(TimeStamp stamp, DateTimeParts& parts) {
  uint32_t packed = stamp.Packed();
  uint32_t time = packed & 0xFFFF, date = packed >> 16;
  parts.hour = static_cast<uint16_t>(time >> 11);
  parts.min = static_cast<uint16_t>((time >> 5) & 0x3F);
  parts.sec = static_cast<uint16_t>((time & 0x1F) * 2);
  parts.year = static_cast<uint16_t>(1980 + (date >> 9));
  parts.month = static_cast<uint16_t>((date >> 5) & 0x0F);
  parts.day = static_cast<uint16_t>(date & 0x1F);
}

uint32_t PackDosTime(const DateTimeParts& parts) {
  // Outside what a FAT time stamp can hold, the nearest end of its range.
  if (parts.year < 1980) return (((0u << 9) | (1u << 5) | 1u) << 16);
  if (parts.year > 2107) return (((127u << 9) | (12u << 5) | 31u) << 16) | (23u << 11) | (59u << 5) | 29u;
  uint32_t date = (static_cast<uint32_t>(parts.year - 1980) << 9) | (parts.month << 5) | parts.day;
  uint32_t time = (static_cast<uint32_t>(parts.hour) << 11) | (parts.min << 5) | (parts.sec / 2u);
  return (date << 16) | time;
}

void FindFirstEntry(std::string_view pattern, uint8_t attr, FindRecord& record) {
  EndRunIfStopped();
  record.reserved = SearchState();
  static std::string upper;
  std::string_view mask;
  uint16_t error = 0;
  if (!OpenDirectoryOf(pattern, &upper, &mask, &error)) {
    g_search_error = error;
    return;
  }
  size_t dot = mask.find('.');
  std::string_view name = mask.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : mask.substr(dot);
  SearchState& s = record.reserved;
  MaskTemplate(name, ext, s.pattern);
  s.every_name = std::all_of(std::begin(s.pattern), std::end(s.pattern), [](char c) { return c == '?'; });
  s.attr = attr;
  s.listing = g_open.back().listing;  // held while the search goes on, wherever the walk goes meanwhile
  Advance(record);
}

void FindNextEntry(FindRecord& record) {
  EndRunIfStopped();
  Advance(record);
}

uint16_t SearchError() { return g_search_error; }

namespace {

// The entry that an erase of `path` would take, after DOS's own refusals:
// its listing in *listing (good until another directory is resolved) and
// its place in *index, or the DOS error.
uint16_t EntryToErase(std::string_view path, Listing** listing, size_t* index) {
  static std::string upper;
  std::string_view name;
  uint16_t error = 0;
  *listing = OpenDirectoryOf(path, &upper, &name, &error);
  if (!*listing) return error;
  if (IsDeviceName(name)) return kDosAccessDenied;
  OpenDir& open = g_open.back();
  *index = FindEntry(**listing, name, open.lookup_hint);
  if (*index == std::string::npos) {
    // A volume label is no file, but it is there: access denied, not missing.
    bool label = FindEntry(**listing, name, 0, Seek::kVolumeLabel) != std::string::npos;
    return label ? kDosAccessDenied : kDosFileNotFound;
  }
  open.lookup_hint = *index + 1;
  CompleteAttributes(**listing, *index);
  if ((*listing)->entries[*index].attr & (kAttrReadOnly | kAttrDirectory | kAttrVolumeLabel)) return kDosAccessDenied;
  return kDosOk;
}

}  // namespace

void EraseFile(std::string_view path) {
  // What the report holds so far gets out before anything more is erased.
  SendHeldLines();
  EndRunIfStopped();
  Listing* listing = nullptr;
  size_t index = 0;
  g_io_result = EntryToErase(path, &listing, &index);
  if (g_io_result == kDosOk) {
    g_io_result = g_drive->Erase(*listing, index);
    if (g_io_result == kDosOk) listing->entries[index].erased = true;
  }
  NoteRefusedErase(g_io_result, EraseTried::kTried);
}

void TestErase(std::string_view path) {
  Listing* listing = nullptr;
  size_t index = 0;
  g_io_result = EntryToErase(path, &listing, &index);
  if (g_io_result == kDosOk) g_io_result = g_drive->ForeseeErase(*listing, index);
  NoteRefusedErase(g_io_result, EraseTried::kForeseen);
}

uint16_t TakeIoResult() {
  uint16_t result = g_io_result;
  g_io_result = 0;
  return result;
}

std::string CurrentDirectory() {
  std::string path = g_drive ? g_drive->CurrentPath() : std::string();
  // DOS gives no path longer than its own limit.
  if (path.size() + 3 > 66) path.clear();
  return "C:\\" + path;
}

}  // namespace dorvex
