/*
 * Keeps a directory tree as a map from full path to entries and serves it through the Drive
 * interface. Opening a directory hands out a listing that remembers its path, and children and
 * erases are found by joining that path with an entry's name. Tests steer failures and read back
 * what happened through the public fields.
 */
#include "testing/memory_drive.h"

#include <memory>

namespace dorvex {
namespace {

class MemoryListing : public Listing {
 public:
  std::string path;  // "" for the root, else "WORK\LETTERS"
};

std::string Join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "\\" + std::string(name);
}

}  // namespace

void MemoryDrive::Add(std::string_view path, uint8_t attr, uint64_t size, TimeStamp time, std::string_view long_name) {
  // For "WORK\NOTES.BAK" the cut is at 4: the entry NOTES.BAK goes into "WORK". Without a
  // backslash the parent is the root, "".
  size_t cut = path.rfind('\\');
  std::string dir = cut == std::string_view::npos ? "" : std::string(path.substr(0, cut));
  std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
  dirs_.at(dir).push_back({name, attr, time, size, std::string(long_name)});
  // Adding a directory path again resets its contents to the two dot entries.
  if (attr & kAttrDirectory)
    dirs_[std::string(path)] = {{".", kAttrDirectory, time, 0}, {"..", kAttrDirectory, time, 0}};
}

std::shared_ptr<Listing> MemoryDrive::Read(const std::string& path, uint16_t* error) {
  auto it = dirs_.find(path);
  if (it == dirs_.end()) {
    *error = kDosPathNotFound;
    return nullptr;
  }
  if (auto failing = unreadable.find(path); failing != unreadable.end()) {
    *error = failing->second;
    return nullptr;
  }
  ++listings_read;
  auto listing = std::make_shared<MemoryListing>();
  listing->path = path;
  listing->entries = it->second;
  return listing;
}

std::shared_ptr<Listing> MemoryDrive::OpenRoot(uint16_t* error) { return Read("", error); }

std::shared_ptr<Listing> MemoryDrive::OpenChild(Listing& parent, size_t index, uint16_t* error) {
  auto& dir = static_cast<MemoryListing&>(parent);
  return Read(Join(dir.path, dir.entries[index].name), error);
}

uint16_t MemoryDrive::Erase(Listing& dir_listing, size_t index) {
  auto& dir = static_cast<MemoryListing&>(dir_listing);
  std::string path = Join(dir.path, dir.entries[index].name);
  // Refused before anything changes, so the tree and the record of erased paths stay as they were.
  if (path == refuse_path) return refuse_code;
  std::vector<DirEntry>& entries = dirs_.at(dir.path);
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->name == dir.entries[index].name) {
      entries.erase(it);
      break;
    }
  erased.push_back(path);
  return kDosOk;
}

MemoryDrive& MountMemoryDrive() {
  auto drive = std::make_unique<MemoryDrive>();
  // Taken before the move; the object keeps its address when its ownership passes on.
  MemoryDrive& ref = *drive;
  MountDrive(std::move(drive));
  return ref;
}

}  // namespace dorvex
