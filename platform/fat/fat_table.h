#pragma once
// The FAT in use, kept in memory: the entry of each cluster, the chains the
// entries link, and entries freed. A chain is followed with a bound and a
// loop check, so a damaged FAT cannot hang whoever follows it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fat/fat_layout.h"

namespace dorvex {

/// The FAT copy in use of a volume.
class FatTable {
 public:
  /// The FAT of the volume `g`; `fat` holds the entries of every cluster,
  /// in whole sectors.
  FatTable(const Geometry& g, std::vector<uint8_t> fat);

  /// The entry of cluster `n`.
  uint32_t FatEntry(uint32_t n) const;

  /// Appends the chain from cluster `first` to *out, at most `limit`
  /// clusters; false when it is not whole.
  bool FollowChain(uint32_t first, uint64_t limit, std::vector<uint32_t>* out);

  /// Where entry `n` begins in a FAT, and how many bytes hold it.
  size_t EntryOffset(uint32_t n) const;
  size_t EntryWidth() const;

  /// Marks entry `n` free in `fat`, the bytes of a FAT from its byte `from`.
  void FreeEntry(uint8_t* fat, size_t from, uint32_t n) const;

  /// Marks entry `n` free in the FAT in memory.
  void Free(uint32_t n) { FreeEntry(fat_.data(), 0, n); }

  /// The FAT in memory, whole sectors.
  const std::vector<uint8_t>& bytes() const { return fat_; }

 private:
  Geometry g_;
  std::vector<uint8_t> fat_;  // the FAT in use, whole sectors
  uint32_t end_of_chain_ = 0;
  std::vector<uint64_t> seen_;  // one bit per cluster, set while a chain is followed
};

}  // namespace dorvex
