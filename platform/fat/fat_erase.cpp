// The ordered erase of a FAT volume, its batches and its flushes.
//
// Erases are done in batches, one per directory, in the order that leaves at
// worst lost clusters, a wrong free count, FAT copies that differ in the
// chains being freed and orphaned long-name entries, whatever part of the
// writes a power loss keeps: each entry is marked (the short entry, then its
// long-name entries from the one next to it back to the first), and only once
// the marks of the whole batch are on the disk are their chains freed in each
// FAT copy and the free count set. A batch ends when an erase comes in
// another directory, and at Flush.
//
// A batch's end begins the flush of its marks and does not wait for it: the
// next directory's erases go on, their marks landing before or after that
// flush (either is harmless, as every mark is), and the batch's chains are
// freed once the flush is answered, which a file's fdatasync is at once and
// a server's flush a while later. Until then its files count as not yet
// durable.

#include "platform/fat/fat_erase.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/dos/dos.h"
#include "platform/fat/fat_directory.h"
#include "platform/fat/little_endian.h"

namespace dorvex {
namespace {

// What a disk writes whole or not at all: a sector, counted from the start
// of the image.
constexpr uint64_t kAtomicBytes = 512;
// How many batches may wait for their flush at once.
constexpr size_t kBatchesFlushing = 4;

}  // namespace

FatEraser::FatEraser(ImageIo* io, const Geometry& g, FatTable& fat) : io_(io), g_(g), fat_(fat) {
  if (g_.fsinfo_offset != 0) ReadFsInfo();
}

uint16_t FatEraser::PlainRefusal(const Listing& dir_listing, size_t index) {
  const auto& dir = static_cast<const FatListing&>(dir_listing);
  if (dir.entries[index].attr & (kAttrDirectory | kAttrVolumeLabel)) return kDosAccessDenied;
  // What DOS could not erase stays, as under a device's name.
  if (!DosCanName(dir.slots[index].raw)) return kDosAccessDenied;
  if (!writable_) {
    std::string why = io_->WhyNeverWritable();
    if (!why.empty()) {
      refused_because_ = std::move(why);
      return kDosWriteProtected;
    }
  }
  return kDosOk;
}

uint16_t FatEraser::ForeseeErase(const Listing& dir_listing, size_t index) { return PlainRefusal(dir_listing, index); }

uint16_t FatEraser::Erase(Listing& dir_listing, size_t index) {
  auto& dir = static_cast<FatListing&>(dir_listing);
  const DirEntry& entry = dir.entries[index];
  const Slot& slot = dir.slots[index];
  if (broken_) return kDosWriteFault;
  if (uint16_t refused = PlainRefusal(dir, index); refused != kDosOk) return refused;
  // The batches whose flush has been answered meanwhile have their chains
  // freed first.
  while (!flushing_.empty() && io_->SyncDataAnswered())
    if (!SettleFlush()) return kDosWriteFault;
  // The chain is checked whole before anything is written: a chain that
  // cannot be freed cleanly, or that is longer or shorter than the file
  // (so may run into another file's clusters), leaves the file as it is.
  std::vector<uint32_t> chain;
  if (slot.first_cluster != 0 &&
      (!g_.IsCluster(slot.first_cluster) || !fat_.FollowChain(slot.first_cluster, g_.cluster_count, &chain)))
    return kDosAccessDenied;
  if (chain.size() != (entry.size + g_.cluster_bytes - 1) / g_.cluster_bytes) return kDosAccessDenied;
  // Nor may the erase touch what another entry stands on: neither the
  // clusters freed nor those holding the entries marked.
  if (!owners_.Learn()) {
    refused_because_ = "a directory could not be read, so which files share clusters is not known";
    return kDosGeneralFailure;
  }
  for (uint32_t c : chain)
    if (owners_.IsShared(c)) return kDosAccessDenied;
  if (owners_.IsShared(ClusterAt(slot.offset))) return kDosAccessDenied;
  for (uint64_t offset : slot.long_name)
    if (owners_.IsShared(ClusterAt(offset))) return kDosAccessDenied;
  // The image is locked, but tools that ignore locks may have written to
  // it; an entry that is no longer the one listed stays. One read takes the
  // short entry with the long-name entries before it in its sector: the
  // bytes that the first write below marks, each read once, as over a
  // server every read is a round trip.
  const uint64_t sector = slot.offset / kAtomicBytes * kAtomicBytes;
  uint64_t first = slot.offset;
  for (uint64_t offset : slot.long_name)
    if (offset / kAtomicBytes * kAtomicBytes == sector && offset < first) first = offset;
  uint8_t here[kAtomicBytes + kSlotBytes];
  const size_t here_bytes = static_cast<size_t>(slot.offset + kSlotBytes - first);
  // The batch of another directory ends first; over a server the read is
  // asked for beside its flush, as the entry was looked at before the
  // flush before now too.
  if (batch_open_ && batch_directory_ != dir.first_cluster) {
    if (io_->TellsArrivals()) io_->Prefetch(first, here_bytes);
    if (!EndBatch()) return kDosWriteFault;
  }
  if (here_bytes > sizeof here || !io_->ReadAt(first, here, here_bytes) ||
      std::memcmp(here + (slot.offset - first), slot.raw, kSlotBytes) != 0)
    return kDosAccessDenied;
  if (!writable_) {
    if (!io_->PrepareToWrite()) {
      // Not written for a cause of the store's: another program has taken
      // it since it was opened, or it cannot be locked.
      refused_because_ = io_->WhyNotWritable();
      return kDosSharingViolation;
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
    if (*it >= first && *it < slot.offset)
      std::memcpy(lfn, here + (*it - first), sizeof lfn);
    else if (!io_->ReadAt(*it, lfn, sizeof lfn))
      break;
    if ((lfn[11] & 0x3F) != kLongNameBits || lfn[13] != checksum) break;
    marks.push_back(*it);
  }
  for (size_t i = 0; i < marks.size();) {
    size_t n = 1;
    while (i + n < marks.size() && marks[i + n] / kAtomicBytes == marks[i] / kAtomicBytes) ++n;
    uint64_t low = *std::min_element(&marks[i], &marks[i] + n);
    uint64_t high = *std::max_element(&marks[i], &marks[i] + n) + 1;
    uint8_t bytes[kAtomicBytes];
    // The first sector's bytes were read just above; a later one's are
    // read once the flush before it is done.
    bool read = i == 0 && low >= first && high <= first + here_bytes;
    if (read) std::memcpy(bytes, here + (low - first), high - low);
    bool ok = read || ((i == 0 || io_->SyncData()) && io_->ReadAt(low, bytes, high - low));
    for (size_t k = i; k < i + n && ok; ++k) bytes[marks[k] - low] = kDeleted;
    if (!ok || !io_->WriteAt(low, bytes, high - low)) {
      // Before the short entry is marked, the file stands as it was; from
      // then on it is gone from its directory, and a failure costs lost
      // clusters only. Either way nothing more is written.
      broken_ = true;
      if (i != 0) not_durable_.push_back(dir.path + entry.name);
      return i == 0 ? kDosWriteFault : kDosOk;
    }
    i += n;
  }
  batch_open_ = true;
  batch_directory_ = dir.first_cluster;
  batch_chains_.insert(batch_chains_.end(), chain.begin(), chain.end());
  not_durable_.push_back(dir.path + entry.name);
  return kDosOk;
}

bool FatEraser::Flush() {
  if (!wrote_) return true;
  if (batch_open_ && !broken_) EndBatch();
  while (!flushing_.empty() && !broken_) SettleFlush();
  bool synced = io_->Sync();
  return synced && !broken_;
}

// Begins the flush that makes the batch's marks durable; its chains are
// freed once that flush is answered.
bool FatEraser::EndBatch() {
  batch_open_ = false;
  // Over a server, the other FAT copies' sectors that FreeChain reads are
  // asked for beside the flush.
  if (io_->TellsArrivals() && !batch_chains_.empty())
    for (uint32_t copy = 0; copy < g_.fat_count; ++copy) {
      if (!g_.mirrored || copy == g_.active_fat) continue;
      for (const auto& [from, bytes] : FatRuns(batch_chains_))
        io_->Prefetch(g_.first_fat + copy * g_.fat_bytes + from, bytes);
    }
  if (!io_->BeginSyncData()) {
    broken_ = true;
    return false;
  }
  size_t names = not_durable_.size();
  for (const Flushing& f : flushing_) names -= f.names;
  flushing_.push_back({std::move(batch_chains_), names});
  batch_chains_.clear();
  while (!flushing_.empty() && (flushing_.size() > kBatchesFlushing || io_->SyncDataAnswered()))
    if (!SettleFlush()) return false;
  return true;
}

// Waits for the oldest batch's flush, then frees its chains.
bool FatEraser::SettleFlush() {
  if (broken_) return false;
  Flushing oldest = std::move(flushing_.front());
  flushing_.pop_front();
  if (!io_->AwaitSyncData()) {
    broken_ = true;
    return false;
  }
  not_durable_.erase(not_durable_.begin(), not_durable_.begin() + static_cast<std::ptrdiff_t>(oldest.names));
  if (!oldest.chains.empty()) FreeChain(oldest.chains);
  return !broken_;
}

// The runs of FAT sectors that hold the entries of `chain`, as offsets in a
// FAT copy and lengths.
std::vector<std::pair<size_t, size_t>> FatEraser::FatRuns(const std::vector<uint32_t>& chain) const {
  uint32_t bps = g_.bytes_per_sector;
  std::vector<uint32_t> sectors;
  for (uint32_t c : chain) {
    sectors.push_back(static_cast<uint32_t>(fat_.EntryOffset(c) / bps));
    sectors.push_back(static_cast<uint32_t>((fat_.EntryOffset(c) + fat_.EntryWidth() - 1) / bps));
  }
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < sectors.size();) {
    size_t run = 1;
    while (i + run < sectors.size() && sectors[i + run] == sectors[i] + run) ++run;
    runs.push_back({sectors[i] * size_t{bps}, run * size_t{bps}});
    i += run;
  }
  return runs;
}

// Frees `chain` in the in-memory FAT, then writes the touched sectors to
// each FAT copy that is kept, then the free count.
void FatEraser::FreeChain(const std::vector<uint32_t>& chain) {
  std::vector<uint32_t> sorted = chain;  // in the order of their entries
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t c : sorted) fat_.Free(c);
  const std::vector<std::pair<size_t, size_t>> runs = FatRuns(sorted);
  std::vector<uint8_t> other;
  for (uint32_t copy = 0; copy < g_.fat_count; ++copy) {
    if (!g_.mirrored && copy != g_.active_fat) continue;
    uint64_t fat_start = g_.first_fat + copy * g_.fat_bytes;
    size_t next = 0;  // the first entry of `sorted` not yet freed in this copy
    for (const auto& [from, bytes] : runs) {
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

void FatEraser::ReadFsInfo() {
  uint8_t s[512];
  if (!io_->ReadAt(g_.fsinfo_offset, s, sizeof s)) return;
  if (Le32(s) != 0x41615252 || Le32(s + 484) != 0x61417272 || Le32(s + 508) != 0xAA550000) return;
  free_count_ = Le32(s + 488);
  free_count_known_ = free_count_ <= g_.cluster_count;
}

}  // namespace dorvex
