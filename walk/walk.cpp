// The walk searches every directory twice: once with the mask for the
// handler, then once with "*.*" for the subdirectories to enter. Each level of
// the recursion holds its own find record, so a handler may erase the entry it
// was given without disturbing the searches around it.
//
// DOS keeps a directory path to 66 characters with the drive and the root
// backslash. A directory whose path would be longer is not entered: no path
// is ever cut short, since a cut path could name another file.
//
// A directory that is not there, or that the drive does not enter by design
// (a mount point, a link), answers 3 and is passed over, as DOS did. One that
// could not be read (access denied, an I/O error) is noted for the run's
// end, once, and its subdirectories are not searched for: a sweep that
// missed part of the tree must not pass for a whole one.

#include "walk/walk.h"

#include <string>

namespace dorvex {
namespace {

std::string WalkMask;
uint8_t WalkAttr = 0;
SweepHandler WalkHandler = nullptr;

bool CouldNotRead(uint16_t error) {
  return error != kDosOk && error != kDosNoMoreFiles && error != kDosFileNotFound && error != kDosPathNotFound;
}

// One search of the directory of `path`; false when the directory could not
// be read, which is then noted.
bool SearchDir(std::string_view path, uint8_t attr, SweepHandler handler) {
  if (path.size() > kMaxPath || DirPartLength(path) > kMaxDirPart) return true;
  std::string_view dir, name, ext;
  SplitPath(path, dir, name, ext);
  std::string pattern;
  pattern.reserve(kMaxPath);
  pattern.append(dir).append(name).append(ext);
  FindRecord record;
  FindFirstEntry(pattern, attr, record);
  if (CouldNotRead(SearchError())) {
    // Named as DOS names a directory: no backslash after it, but after C:.
    bool root = dir.size() < 2 || dir[dir.size() - 2] == ':';
    NoteUnreadDirectory(root ? dir : dir.substr(0, dir.size() - 1), SearchError());
    return false;
  }
  while (SearchError() == 0) {
    handler(record, dir);
    FindNextEntry(record);
  }
  return true;
}

void DescendDir(const FindRecord& entry, std::string_view dir) {
  if (!IsSubDir(entry)) return;
  std::string path;
  path.reserve(kMaxPath);
  path.append(dir).append(entry.name);
  if (path.size() > kMaxDirPath) return;
  size_t sub = path.size();
  path.append("\\").append(WalkMask);
  if (!SearchDir(path, WalkAttr, WalkHandler)) return;
  path.resize(sub);
  path.append("\\*.*");
  SearchDir(path, kAttrDirectory | kAttrArchive, DescendDir);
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
  if (!SearchDir(dir + WalkMask, attr, handler)) return;
  SearchDir(dir + "*.*", attr | kAttrDirectory, DescendDir);
}

}  // namespace dorvex
