// The walk searches every directory twice: once with the mask for the
// handler, then once with "*.*" for the subdirectories to enter. Each level of
// the recursion holds its own find record, so a handler may erase the entry it
// was given without disturbing the searches around it.
//
// DOS keeps a directory path to 66 characters with the drive and the root
// backslash. A directory whose path would be longer is not entered: no path
// is ever cut short, since a cut path could name another file.

#include "walk/walk.h"

#include <string>

namespace dorvex {
namespace {

std::string WalkMask;
uint8_t WalkAttr = 0;
SweepHandler WalkHandler = nullptr;

void SearchDir(const std::string& path, uint8_t attr, SweepHandler handler) {
  size_t cut = path.find_last_of("\\:");
  if (path.size() > kMaxPath || (cut != std::string::npos && cut + 1 > kMaxDirPart)) return;
  std::string dir, name, ext;
  SplitPath(path, dir, name, ext);
  FindRecord record;
  FindFirstEntry(dir + name + ext, attr, record);
  while (SearchError() == 0) {
    handler(record, dir);
    FindNextEntry(record);
  }
}

void DescendDir(const FindRecord& entry, std::string_view dir) {
  if (!IsSubDir(entry)) return;
  std::string sub(dir);
  sub += entry.name;
  if (sub.size() > kMaxDirPath) return;
  SearchDir(sub + "\\" + WalkMask, WalkAttr, WalkHandler);
  SearchDir(sub + "\\*.*", kAttrDirectory | kAttrArchive, DescendDir);
}

}  // namespace

bool IsSubDir(const FindRecord& entry) {
  return entry.name != "." && entry.name != ".." && (entry.attr & kAttrDirectory);
}

void WalkTree(std::string_view start, std::string_view mask, uint8_t attr, SweepHandler handler) {
  std::string dir(start.substr(0, kMaxPath));
  WalkMask = std::string(mask.substr(0, 12));
  WalkHandler = handler;
  WalkAttr = attr;
  SearchDir(dir + WalkMask, attr, handler);
  SearchDir(dir + "*.*", attr | kAttrDirectory, DescendDir);
}

}  // namespace dorvex
