// A FAT12/16/32 volume read and written the way DOS does it.
//
// The volume is found and its boot sector checked first (fat_layout.cpp). The
// FAT in use is read once and kept in memory; a directory is read when the
// DOS layer opens it, each run of adjacent clusters in one read, and its
// entries are kept in slot order beside where each one lives, so an erase
// needs no second look-up. Every
// cluster chain is followed with a bound and a loop check: a damaged chain
// ends a directory's listing or refuses an erase, it never hangs the walk.
//
// Before the first erase the volume learns who owns every cluster, reading
// each directory and following each chain once: on a damaged volume two
// entries may stand on one cluster, and freeing it for one would take it from
// the other.
//
// Erases are done in batches, one per directory, in the order that leaves at
// worst lost clusters, a wrong free count, FAT copies that differ in the
// chains being freed and orphaned long-name entries, whatever part of the
// writes a power loss keeps: each entry is marked (the short entry, then its
// long-name entries from the one next to it back to the first), and only once
// the marks of the whole batch are on the disk are their chains freed in each
// FAT copy and the free count set. A batch ends when an erase comes in
// another directory, and at Flush.

#include "platform/fat/fat_image.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/fat/cluster_owners.h"
#include "platform/fat/fat_directory.h"
#include "platform/fat/fat_layout.h"
#include "platform/fat/fat_table.h"
#include "platform/fat/little_endian.h"

namespace dorvex {
namespace {

// What a disk writes whole or not at all: a sector, counted from the start
// of the image.
constexpr uint64_t kAtomicBytes = 512;

class FatVolume : public Drive {
 public:
  FatVolume(std::unique_ptr<ImageIo> io, const Geometry& g, std::vector<uint8_t> fat)
      : io_(std::move(io)), g_(g), fat_(g, std::move(fat)) {
    if (g_.fsinfo_offset != 0) ReadFsInfo();
  }

  std::shared_ptr<Listing> OpenRoot(uint16_t* error) override {
    if (g_.type == FatType::kFat32) return ReadChainDirectory(g_.root_cluster, error);
    std::vector<uint8_t> area;
    if (!ReadRootArea(*io_, g_, &area)) {
      *error = kDosReadFault;
      return nullptr;
    }
    auto listing = std::make_shared<FatListing>();
    auto where = [this](size_t pos) { return g_.root_offset + pos; };
    listing->first_cluster = 0;
    ParseDirectory(area, g_.type, where, listing.get());
    *error = kDosOk;
    return listing;
  }

  std::shared_ptr<Listing> OpenChild(Listing& parent, size_t index, uint16_t* error) override {
    auto& dir = static_cast<FatListing&>(parent);
    *error = kDosPathNotFound;
    if (!(dir.entries[index].attr & kAttrDirectory) || (dir.entries[index].attr & kAttrVolumeLabel)) return nullptr;
    uint32_t first = dir.slots[index].first_cluster;
    if (!IsCluster(first)) return nullptr;
    std::shared_ptr<Listing> child = ReadChainDirectory(first, error);
    // A subdirectory opens with its own "." and its "..". Clusters that do
    // not are no directory (a cross-link into a file, say), and what they
    // would list must not be erased.
    auto* listing = static_cast<FatListing*>(child.get());
    if (listing && (listing->entries.size() < 2 || listing->entries[0].name != "." ||
                    listing->entries[1].name != ".." || !(listing->entries[0].attr & kAttrDirectory) ||
                    !(listing->entries[1].attr & kAttrDirectory) || listing->slots[0].first_cluster != first)) {
      *error = kDosPathNotFound;
      return nullptr;
    }
    if (listing) listing->path = dir.path + dir.entries[index].name + "\\";
    return child;
  }

  uint16_t Erase(Listing& dir_listing, size_t index) override {
    auto& dir = static_cast<FatListing&>(dir_listing);
    const DirEntry& entry = dir.entries[index];
    const Slot& slot = dir.slots[index];
    if (broken_ || (entry.attr & (kAttrDirectory | kAttrVolumeLabel))) return kDosAccessDenied;
    // What DOS could not erase stays, as under a device's name.
    if (!DosCanName(slot.raw)) return kDosAccessDenied;
    // The chain is checked whole before anything is written: a chain that
    // cannot be freed cleanly, or that is longer or shorter than the file
    // (so may run into another file's clusters), leaves the file as it is.
    std::vector<uint32_t> chain;
    if (slot.first_cluster != 0 &&
        (!IsCluster(slot.first_cluster) || !fat_.FollowChain(slot.first_cluster, g_.cluster_count, &chain)))
      return kDosAccessDenied;
    if (chain.size() != (entry.size + g_.cluster_bytes - 1) / g_.cluster_bytes) return kDosAccessDenied;
    // Nor may the erase touch what another entry stands on: neither the
    // clusters freed nor those holding the entries marked.
    if (!owners_.Learn()) {
      refused_because_ = "a directory could not be read, so which files share clusters is not known";
      return kDosAccessDenied;
    }
    for (uint32_t c : chain)
      if (owners_.IsShared(c)) return kDosAccessDenied;
    if (owners_.IsShared(ClusterAt(slot.offset))) return kDosAccessDenied;
    for (uint64_t offset : slot.long_name)
      if (owners_.IsShared(ClusterAt(offset))) return kDosAccessDenied;
    // The image is locked, but tools that ignore locks may have written to
    // it; an entry that is no longer the one listed stays.
    uint8_t now[kSlotBytes];
    if (!io_->ReadAt(slot.offset, now, sizeof now) || std::memcmp(now, slot.raw, sizeof now) != 0)
      return kDosAccessDenied;
    if (batch_open_ && batch_directory_ != dir.first_cluster && !EndBatch()) return kDosAccessDenied;
    if (!writable_) {
      if (!io_->PrepareToWrite()) {
        refused_because_ = io_->WhyNotWritable();
        return kDosAccessDenied;
      }
      writable_ = true;
    }
    wrote_ = true;
    // The short entry goes first, then its long-name entries from the one
    // next to it back to the first, so that a cut leaves at worst the start
    // of a name that no short entry ends, which checkers remove by
    // themselves. A disk may keep any part of the writes since the last
    // flush, so the marks that share a sector go in one write and a flush
    // comes between sectors.
    std::vector<uint64_t> marks{slot.offset};
    uint8_t checksum = ShortNameChecksum(slot.raw);
    for (auto it = slot.long_name.rbegin(); it != slot.long_name.rend(); ++it) {
      uint8_t lfn[kSlotBytes];
      if (!io_->ReadAt(*it, lfn, sizeof lfn)) break;
      if ((lfn[11] & 0x3F) != kLongNameBits || lfn[13] != checksum) break;
      marks.push_back(*it);
    }
    for (size_t i = 0; i < marks.size();) {
      size_t n = 1;
      while (i + n < marks.size() && marks[i + n] / kAtomicBytes == marks[i] / kAtomicBytes) ++n;
      uint64_t low = *std::min_element(&marks[i], &marks[i] + n);
      uint64_t high = *std::max_element(&marks[i], &marks[i] + n) + 1;
      uint8_t bytes[kAtomicBytes];
      bool ok = (i == 0 || io_->SyncData()) && io_->ReadAt(low, bytes, high - low);
      for (size_t k = i; k < i + n && ok; ++k) bytes[marks[k] - low] = kDeleted;
      if (!ok || !io_->WriteAt(low, bytes, high - low)) {
        // Before the short entry is marked, the file stands as it was; from
        // then on it is gone from its directory, and a failure costs lost
        // clusters only. Either way nothing more is written.
        broken_ = true;
        if (i != 0) not_durable_.push_back(dir.path + entry.name);
        return i == 0 ? kDosAccessDenied : kDosOk;
      }
      i += n;
    }
    batch_open_ = true;
    batch_directory_ = dir.first_cluster;
    batch_chains_.insert(batch_chains_.end(), chain.begin(), chain.end());
    not_durable_.push_back(dir.path + entry.name);
    return kDosOk;
  }

  std::string WhyErasesWereRefused() const override { return refused_because_; }
  std::vector<std::string> ErasesNotYetDurable() const override { return not_durable_; }

  bool Flush() override {
    if (!wrote_) return true;
    if (batch_open_ && !broken_) EndBatch();
    bool synced = io_->Sync();
    return synced && !broken_;
  }

 private:
  bool IsCluster(uint32_t n) const { return g_.IsCluster(n); }
  uint32_t FatEntry(uint32_t n) const { return fat_.FatEntry(n); }

  // The cluster that holds image offset `offset`, 0 outside the data area.
  uint32_t ClusterAt(uint64_t offset) const {
    if (offset < g_.data_offset) return 0;
    return static_cast<uint32_t>((offset - g_.data_offset) / g_.cluster_bytes + 2);
  }

  // Marks the batch's entries durable, then frees their chains.
  bool EndBatch() {
    batch_open_ = false;
    if (!io_->SyncData()) {
      broken_ = true;
      return false;
    }
    not_durable_.clear();
    std::vector<uint32_t> chains = std::move(batch_chains_);
    batch_chains_.clear();
    if (!chains.empty()) FreeChain(chains);
    return !broken_;
  }


  uint64_t ClusterOffset(uint32_t c) const { return g_.ClusterOffset(c); }

  // A directory kept in a cluster chain; a broken chain ends it after the
  // clusters it has. A failed read fails it whole: a listing cut short
  // would pass for the whole directory.
  std::shared_ptr<Listing> ReadChainDirectory(uint32_t first, uint16_t* error) {
    std::vector<uint32_t> chain;
    fat_.FollowChain(first, (kMaxDirectoryBytes + g_.cluster_bytes - 1) / g_.cluster_bytes, &chain);
    std::vector<uint8_t> data;
    if (!ReadClusters(*io_, g_, chain, &data)) {
      *error = kDosReadFault;
      return nullptr;
    }
    if (data.empty()) {
      *error = kDosPathNotFound;
      return nullptr;
    }
    auto listing = std::make_shared<FatListing>();
    listing->first_cluster = first;
    auto where = [this, &chain](size_t pos) {
      return ClusterOffset(chain[pos / g_.cluster_bytes]) + pos % g_.cluster_bytes;
    };
    ParseDirectory(data, g_.type, where, listing.get());
    PrefetchSubdirectories(*listing);
    *error = kDosOk;
    return listing;
  }

  // The walk enters every subdirectory next: a store that waits on a server
  // can fetch their clusters meanwhile, all at once.
  void PrefetchSubdirectories(const FatListing& listing) {
    for (size_t i = 0; i < listing.entries.size(); ++i) {
      const DirEntry& e = listing.entries[i];
      uint32_t first = listing.slots[i].first_cluster;
      if (!(e.attr & kAttrDirectory) || (e.attr & kAttrVolumeLabel) || e.name == "." || e.name == ".." ||
          !IsCluster(first))
        continue;
      uint32_t run = 1;  // the first run of the chain is most directories' whole
      while (run < kMaxDirectoryBytes / g_.cluster_bytes && IsCluster(first + run) &&
             FatEntry(first + run - 1) == first + run)
        ++run;
      io_->Prefetch(ClusterOffset(first), size_t{run} * g_.cluster_bytes);
    }
  }

  // Frees `chain` in the in-memory FAT, then writes the touched sectors to
  // each FAT copy that is kept, then the free count.
  void FreeChain(const std::vector<uint32_t>& chain) {
    uint32_t bps = g_.bytes_per_sector;
    std::vector<uint32_t> sorted = chain;  // in the order of their entries
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> sectors;
    for (uint32_t c : sorted) {
      fat_.Free(c);
      sectors.push_back(static_cast<uint32_t>(fat_.EntryOffset(c) / bps));
      sectors.push_back(static_cast<uint32_t>((fat_.EntryOffset(c) + fat_.EntryWidth() - 1) / bps));
    }
    sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
    std::vector<uint8_t> other;
    for (uint32_t copy = 0; copy < g_.fat_count; ++copy) {
      if (!g_.mirrored && copy != g_.active_fat) continue;
      uint64_t fat_start = g_.first_fat + copy * g_.fat_bytes;
      size_t next = 0;  // the first entry of `sorted` not yet freed in this copy
      for (size_t i = 0; i < sectors.size();) {
        size_t run = 1;
        while (i + run < sectors.size() && sectors[i + run] == sectors[i] + run) ++run;
        size_t from = sectors[i] * size_t{bps}, bytes = run * bps;
        const uint8_t* out = &fat_.bytes()[from];
        if (copy != g_.active_fat) {
          // On a damaged volume another copy may differ from the one in use;
          // in it only the entries freed change.
          other.resize(bytes);
          if (!io_->ReadAt(fat_start + from, other.data(), bytes)) {
            broken_ = true;
            return;
          }
          for (; next < sorted.size() && fat_.EntryOffset(sorted[next]) < from + bytes; ++next)
            fat_.FreeEntry(other.data(), from, sorted[next]);
          out = other.data();
        }
        if (!io_->WriteAt(fat_start + from, out, bytes)) {
          broken_ = true;
          return;
        }
        i += run;
      }
    }
    if (free_count_known_) {
      uint64_t free_now = static_cast<uint64_t>(free_count_) + chain.size();
      uint32_t stored = free_now <= g_.cluster_count ? static_cast<uint32_t>(free_now) : 0xFFFFFFFF;
      uint8_t bytes[4];
      PutLe32(bytes, stored);
      if (!io_->WriteAt(g_.fsinfo_offset + 488, bytes, sizeof bytes)) {
        broken_ = true;
        return;
      }
      free_count_ = stored;
      free_count_known_ = stored != 0xFFFFFFFF;
    }
  }

  void ReadFsInfo() {
    uint8_t s[512];
    if (!io_->ReadAt(g_.fsinfo_offset, s, sizeof s)) return;
    if (Le32(s) != 0x41615252 || Le32(s + 484) != 0x61417272 || Le32(s + 508) != 0xAA550000) return;
    free_count_ = Le32(s + 488);
    free_count_known_ = free_count_ <= g_.cluster_count;
  }

  std::unique_ptr<ImageIo> io_;
  Geometry g_;
  FatTable fat_;
  ClusterOwners owners_{io_.get(), g_, fat_};
  uint32_t free_count_ = 0;
  bool free_count_known_ = false;
  bool batch_open_ = false;       // entries are marked whose chains are not yet freed
  uint32_t batch_directory_ = 0;  // the first cluster of their directory
  std::vector<uint32_t> batch_chains_;
  std::vector<std::string> not_durable_;  // erased since the marks last reached the disk
  bool writable_ = false;        // PrepareToWrite has succeeded
  std::string refused_because_;  // why PrepareToWrite failed, if it did
  bool wrote_ = false;
  bool broken_ = false;  // a write failed: nothing more is written
};

}  // namespace

std::unique_ptr<Drive> OpenFatVolume(std::unique_ptr<ImageIo> io, std::string* why) {
  Geometry g;
  if (!LocateVolume(*io, &g, why)) return nullptr;
  // The whole sectors that hold the entries of every cluster.
  uint64_t entries = static_cast<uint64_t>(g.cluster_count) + 2;
  uint64_t needs = g.type == FatType::kFat12   ? (entries * 3 + 1) / 2
                   : g.type == FatType::kFat16 ? entries * 2
                                               : entries * 4;
  uint64_t bytes = (needs + g.bytes_per_sector - 1) / g.bytes_per_sector * g.bytes_per_sector;
  std::vector<uint8_t> fat(bytes);
  if (!io->ReadAt(g.first_fat + g.active_fat * g.fat_bytes, fat.data(), fat.size())) {
    *why = "cannot read the FAT: I/O error";
    return nullptr;
  }
  return std::make_unique<FatVolume>(std::move(io), g, std::move(fat));
}

}  // namespace dorvex
