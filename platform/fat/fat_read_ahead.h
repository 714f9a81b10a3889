#pragma once
// Which directories of a FAT volume are announced to its byte store ahead of
// the walk. The walk enters directories depth first, in the order of their
// entries, so each directory has a place in that order: the index of its
// entry in each listing on the way down from the root. The directories the
// walk is yet to enter are announced in that order, a bounded window at a
// time, to a store that says when an announced read has arrived (one that
// waits on a server): the directory is searched then, and its own
// subdirectories join the queue, so that the walk seldom waits for the
// first subdirectory of a level. A store that does not say (a file, which
// the kernel reads ahead) is told of the subdirectories of each listing as
// the walk reads it.
//
// What is announced only decides what the store fetches early: the store
// keeps the bytes by their offset and drops those that a write overlaps,
// and every listing the walk gets is read through ReadAt as before.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fat/fat_directory.h"
#include "platform/fat/fat_image.h"
#include "platform/fat/fat_layout.h"
#include "platform/fat/fat_table.h"

namespace dorvex {

/// Where a directory stands in the walk's order: the index of its entry in
/// each listing from the root's down (empty for the root), two bytes each,
/// high byte first, so that places compare as the walk meets them. Short
/// enough for the string to hold in itself at the depths of most trees.
using TreePlace = std::string;

/// The place of the entry at `index` of the listing at `parent`; empty when
/// a directory could not hold as many entries.
TreePlace ChildPlace(const TreePlace& parent, size_t index);

/// The bounds of the read-ahead window.
struct ReadAheadBounds {
  size_t in_flight = 16;          // announced reads not yet arrived; more only wait longer on the server
  uint64_t held_bytes = 4 << 20;  // announced and not yet read by the walk
  size_t planned = 1 << 16;       // directories known ahead, past which arrivals are not parsed
  size_t depth = 32;              // levels below the root (DOS paths allow fewer)
};

/// The read-ahead of the directories of one volume, for its one thread.
class DirectoryReadAhead {
 public:
  DirectoryReadAhead(ImageIo* io, const Geometry& g, const FatTable& fat, ReadAheadBounds bounds = {});

  /// The walk has read the directory at `place`, listed in `listing`: what
  /// stands before it in the walk's order is let go, its subdirectories are
  /// queued, and the window is filled.
  void Listed(const TreePlace& place, const FatListing& listing);

  /// Takes in the announced reads that have arrived and fills the window.
  void Pump();

 private:
  enum class State { kQueued, kSent, kArrived, kUnsent };
  struct Planned {
    uint32_t first = 0;  // cluster
    uint64_t offset = 0;
    size_t bytes = 0;  // the first run of the chain
    State state = State::kQueued;
  };

  using Entry = std::map<TreePlace, Planned>::iterator;
  struct ByPlace {
    bool operator()(Entry a, Entry b) const { return a->first < b->first; }
  };

  template <typename Found>
  void ForEachSubdirectory(const FatListing& listing, Found found) const;
  size_t FirstRunBytes(uint32_t first) const;
  void Queue(const TreePlace& place, const FatListing& listing);
  void Plan(TreePlace place, uint32_t first);
  void LetGo(Entry it);
  void TakeArrivals();
  void Send();

  ImageIo* io_;
  Geometry g_;
  const FatTable& fat_;
  ReadAheadBounds bounds_;
  std::map<TreePlace, Planned> planned_;           // in the walk's order
  std::set<Entry, ByPlace> queued_;                // those not yet sent
  std::unordered_map<uint64_t, Entry> sent_;       // by offset, sent or arrived
  std::vector<SubdirectoryEntry> found_;           // in the directory that arrived last
  size_t in_flight_ = 0;
  uint64_t held_bytes_ = 0;
};

}  // namespace dorvex
