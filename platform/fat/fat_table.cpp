// The entries of a FAT12, FAT16 or FAT32 table, and the chains they link.

#include "platform/fat/fat_table.h"

#include <utility>

#include "platform/fat/little_endian.h"

namespace dorvex {

FatTable::FatTable(const Geometry& g, std::vector<uint8_t> fat) : g_(g), fat_(std::move(fat)) {
  switch (g_.type) {
    case FatType::kFat12:
      end_of_chain_ = 0xFF8;
      break;
    case FatType::kFat16:
      end_of_chain_ = 0xFFF8;
      break;
    case FatType::kFat32:
      end_of_chain_ = 0x0FFFFFF8;
      break;
  }
}

uint32_t FatTable::FatEntry(uint32_t n) const {
  switch (g_.type) {
    case FatType::kFat12: {
      uint16_t v = Le16(&fat_[n + n / 2]);
      return n & 1 ? v >> 4 : v & 0x0FFF;
    }
    case FatType::kFat16:
      return Le16(&fat_[2 * static_cast<size_t>(n)]);
    case FatType::kFat32:
      return Le32(&fat_[4 * static_cast<size_t>(n)]) & 0x0FFFFFFF;
  }
  return 0;
}

// Where entry `n` begins in a FAT, and how many bytes hold it.
size_t FatTable::EntryOffset(uint32_t n) const {
  switch (g_.type) {
    case FatType::kFat12:
      return n + n / 2;
    case FatType::kFat16:
      return 2 * static_cast<size_t>(n);
    case FatType::kFat32:
      return 4 * static_cast<size_t>(n);
  }
  return 0;
}
size_t FatTable::EntryWidth() const { return g_.type == FatType::kFat32 ? 4 : 2; }

// Marks entry `n` free in `fat`, the bytes of a FAT from its byte `from`.
void FatTable::FreeEntry(uint8_t* fat, size_t from, uint32_t n) const {
  uint8_t* p = fat + (EntryOffset(n) - from);
  switch (g_.type) {
    case FatType::kFat12: {
      uint16_t v = Le16(p);
      PutLe16(p, static_cast<uint16_t>(n & 1 ? v & 0x000F : v & 0xF000));
      break;
    }
    case FatType::kFat16:
      PutLe16(p, 0);
      break;
    case FatType::kFat32:
      // The top four bits are reserved and stay as they are.
      PutLe32(p, Le32(p) & 0xF0000000);
      break;
  }
}

// Appends the chain from cluster `first` to *out; false when it loops,
// leaves the volume, meets a free or bad cluster or exceeds `limit`
// clusters. What was followed up to the fault stays in *out.
bool FatTable::FollowChain(uint32_t first, uint64_t limit, std::vector<uint32_t>* out) {
  if (seen_.empty()) seen_.assign((static_cast<size_t>(g_.cluster_count) + 2 + 63) / 64, 0);
  size_t start = out->size();
  bool whole = true;
  for (uint32_t c = first;;) {
    uint64_t& word = seen_[c / 64];
    uint64_t bit = uint64_t{1} << (c % 64);
    if (out->size() - start >= limit || (word & bit)) {
      whole = false;
      break;
    }
    word |= bit;
    out->push_back(c);
    uint32_t next = FatEntry(c);
    if (next >= end_of_chain_) break;
    if (!g_.IsCluster(next)) {
      whole = false;
      break;
    }
    c = next;
  }
  for (size_t i = start; i < out->size(); ++i) seen_[(*out)[i] / 64] &= ~(uint64_t{1} << ((*out)[i] % 64));
  return whole;
}

}  // namespace dorvex
