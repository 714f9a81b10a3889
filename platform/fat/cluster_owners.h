#pragma once
// Who owns every cluster of a FAT volume. On a damaged volume two entries
// may stand on one cluster, and freeing it for one would take it from the
// other: before the first erase, the volume reads each directory and
// follows each chain once to learn which clusters are shared.

#include <cstdint>
#include <vector>

#include "platform/fat/fat_image.h"
#include "platform/fat/fat_layout.h"
#include "platform/fat/fat_table.h"

namespace dorvex {

/// The owners of the clusters of a volume, learnt once.
class ClusterOwners {
 public:
  /// The owners of the clusters of the volume `g` in `io`, whose FAT is
  /// `fat`; `io` and `fat` outlive them.
  ClusterOwners(ImageIo* io, const Geometry& g, FatTable& fat) : io_(io), g_(g), fat_(fat) {}

  /// Learns who owns every cluster the first time it is called; false when
  /// a directory could not be read, then and every time after.
  bool Learn();

  /// Whether more than one entry stands on cluster `c`, as Learn found.
  bool IsShared(uint32_t c) const;

 private:
  static bool TestBit(const std::vector<uint64_t>& bits, uint32_t n) { return (bits[n / 64] >> (n % 64)) & 1; }
  static void SetBit(std::vector<uint64_t>& bits, uint32_t n) { bits[n / 64] |= uint64_t{1} << (n % 64); }

  // Notes one more entry standing on cluster `c`.
  void Claim(uint32_t c);

  ImageIo* io_;
  Geometry g_;
  FatTable& fat_;
  enum class Owners { kUnknown, kKnown, kUnreadable };
  Owners owners_ = Owners::kUnknown;
  std::vector<uint64_t> owned_;   // one bit per cluster: an entry stands on it
  std::vector<uint64_t> shared_;  // and another one too
};

}  // namespace dorvex
