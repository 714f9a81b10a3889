#pragma once
// The erase of files on a FAT volume: each erase checked against the
// listing, the FAT and the owners of clusters, then written in the order
// that a power loss at any write leaves harmless.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos/drive.h"
#include "platform/fat/cluster_owners.h"
#include "platform/fat/fat_image.h"
#include "platform/fat/fat_layout.h"
#include "platform/fat/fat_table.h"

namespace dorvex {

/// Erases the files of a volume, as Drive::Erase and Drive::Flush do.
class FatEraser {
 public:
  /// The erases on the volume `g` in `io`, whose FAT is `fat`; `io` and
  /// `fat` outlive them.
  FatEraser(ImageIo* io, const Geometry& g, FatTable& fat);

  /// Erases entry `index` of `dir_listing`, a FatListing; a DOS error code.
  uint16_t Erase(Listing& dir_listing, size_t index);
  /// As Drive::ForeseeErase.
  uint16_t ForeseeErase(const Listing& dir_listing, size_t index);

  /// As the Drive functions of the same names.
  std::string WhyErasesWereRefused() const { return refused_because_; }
  std::vector<std::string> ErasesNotYetDurable() const { return not_durable_; }
  bool Flush();

 private:
  // The cluster that holds image offset `offset`, 0 outside the data area.
  uint32_t ClusterAt(uint64_t offset) const {
    if (offset < g_.data_offset) return 0;
    return static_cast<uint32_t>((offset - g_.data_offset) / g_.cluster_bytes + 2);
  }

  // 0, or the refusal that needs nothing read: of what the entry is, or
  // of a store that cannot be written at all.
  uint16_t PlainRefusal(const Listing& dir, size_t index);
  bool EndBatch();
  bool SettleFlush();
  std::vector<std::pair<size_t, size_t>> FatRuns(const std::vector<uint32_t>& chain) const;
  void FreeChain(const std::vector<uint32_t>& chain);
  void ReadFsInfo();

  ImageIo* io_;
  Geometry g_;
  FatTable& fat_;
  ClusterOwners owners_{io_, g_, fat_};
  uint32_t free_count_ = 0;
  bool free_count_known_ = false;
  bool batch_open_ = false;       // entries are marked whose chains are not yet freed
  uint32_t batch_directory_ = 0;  // the first cluster of their directory
  std::vector<uint32_t> batch_chains_;
  // The batches whose flush is begun and not yet answered, oldest first: the
  // chains to free once it is, and how many of not_durable_ it makes durable.
  struct Flushing {
    std::vector<uint32_t> chains;
    size_t names = 0;
  };
  std::deque<Flushing> flushing_;
  std::vector<std::string> not_durable_;  // erased, their marks not known to be on the disk
  bool writable_ = false;                 // PrepareToWrite has succeeded
  std::string refused_because_;           // why PrepareToWrite failed, if it did
  bool wrote_ = false;
  bool broken_ = false;  // a write failed: nothing more is written
};

}  // namespace dorvex
