#pragma once
// Where a FAT volume lies in an image and how it is laid out: its boot
// sector, found bare or in a partition of an MBR, and the geometry that
// every offset of the volume follows from.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fat/fat_image.h"

namespace dorvex {

/// The bytes of one directory entry.
constexpr size_t kSlotBytes = 32;

enum class FatType { kFat12, kFat16, kFat32 };

// Where everything of a checked volume lies; offsets are from the start of
// the image.
struct Geometry {
  FatType type = FatType::kFat12;
  uint32_t bytes_per_sector = 0;
  uint32_t cluster_bytes = 0;
  uint32_t cluster_count = 0;
  uint32_t fat_count = 0;
  uint64_t fat_bytes = 0;  // one FAT copy
  uint64_t first_fat = 0;
  uint32_t active_fat = 0;   // the copy that is read
  bool mirrored = true;      // every copy is written
  uint64_t root_offset = 0;  // FAT12/16: the fixed root area
  uint32_t root_entries = 0;
  uint32_t root_cluster = 0;   // FAT32
  uint64_t data_offset = 0;    // cluster 2
  uint64_t fsinfo_offset = 0;  // FAT32, 0 when there is none

  /// Whether `n` numbers a cluster of the volume.
  bool IsCluster(uint32_t n) const { return n >= 2 && n <= cluster_count + 1; }
  /// Where cluster `c` begins.
  uint64_t ClusterOffset(uint32_t c) const { return data_offset + static_cast<uint64_t>(c - 2) * cluster_bytes; }
};

/// Finds the volume in `io`: the image itself, or the first primary FAT
/// partition of an MBR, and fills *g from its boot sector. False with *why
/// set when there is none that can be used safely.
bool LocateVolume(ImageIo& io, Geometry* g, std::string* why);

}  // namespace dorvex
