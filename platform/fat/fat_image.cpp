// A FAT12/16/32 volume read and written the way DOS does it.
//
// An image comes from outside, so the boot sector is checked strictly before
// anything else is read: once it passes, every offset derived from it lies
// inside the image. The FAT type follows from the cluster count, as
// Microsoft's FAT documentation (fatgen103) has it, except on a boot sector
// that can only be FAT32's (mkfs.fat makes such volumes with fewer clusters,
// and other readers take them as FAT32). The FAT in use is read once and kept
// in memory; a directory is read when the DOS layer opens it, each run of
// adjacent clusters in one read, and its entries are kept in slot order
// beside where each one lives, so an erase needs no second look-up. Every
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
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dos.h"

namespace dorvex {
namespace {

constexpr size_t kSlotBytes = 32;
constexpr uint64_t kMbrSectorBytes = 512;
// A directory holds at most 65536 entries; a longer chain is damage.
constexpr uint64_t kMaxDirectoryBytes = 65536 * kSlotBytes;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kLongNameBits = 0x0F;
// What a disk writes whole or not at all: a sector, counted from the start
// of the image.
constexpr uint64_t kAtomicBytes = 512;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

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
};

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A jump instruction opens every FAT boot sector; a partition table's boot
// code and an empty MBR do not open with one.
bool OpensWithJump(const uint8_t* sector) { return sector[0] == 0xEB || sector[0] == 0xE9; }

// Checks the boot sector of a volume at `base` that may take `room` bytes and
// fills `g`; false with *why naming the first impossible value.
bool CheckBootSector(const uint8_t* bs, uint64_t base, uint64_t room, Geometry* g, std::string* why) {
  auto fail = [why](std::string text) {
    *why = std::move(text);
    return false;
  };
  *g = Geometry();  // nothing stays from a boot sector tried before
  uint32_t bps = Le16(bs + 11);
  if (bps < 512 || bps > 4096 || !IsPowerOfTwo(bps))
    return fail("bytes per sector " + std::to_string(bps) + " is not a power of two from 512 to 4096");
  uint32_t spc = bs[13];
  if (!IsPowerOfTwo(spc)) return fail("sectors per cluster " + std::to_string(spc) + " is not a power of two");
  if (bps * spc > 65536) return fail("clusters of " + std::to_string(bps * spc) + " bytes are larger than 64 KiB");
  uint32_t reserved = Le16(bs + 14);
  if (reserved == 0) return fail("there are no reserved sectors");
  uint32_t fats = bs[16];
  if (fats == 0) return fail("the number of FATs is 0");
  uint32_t root_entries = Le16(bs + 17);
  uint8_t media = bs[21];
  if (media != 0xF0 && media < 0xF8) {
    const char* hex = "0123456789ABCDEF";
    return fail(std::string("media byte ") + hex[media >> 4] + hex[media & 15] + "h is not one FAT allows");
  }
  uint32_t total16 = Le16(bs + 19);
  uint64_t total = total16 != 0 ? total16 : Le32(bs + 32);
  if (total == 0) return fail("the volume has no sectors");
  uint32_t fat16_size = Le16(bs + 22);
  uint64_t fat_sectors = fat16_size != 0 ? fat16_size : Le32(bs + 36);
  if (fat_sectors == 0) return fail("the FAT has no sectors");
  uint64_t root_sectors = (static_cast<uint64_t>(root_entries) * kSlotBytes + bps - 1) / bps;
  uint64_t first_data = reserved + fats * fat_sectors + root_sectors;
  if (first_data >= total || (total - first_data) / spc == 0)
    return fail("the FATs and the root directory leave no room for data");
  uint64_t clusters = (total - first_data) / spc;
  if (clusters > 0x0FFFFFF5) return fail("more clusters than FAT32 can number");
  // No 16-bit FAT size, no root entries and a root cluster: that boot sector
  // holds no usable FAT12/16 volume, whatever the count says.
  bool only_fat32 = fat16_size == 0 && root_entries == 0 && Le32(bs + 44) != 0;
  g->type = only_fat32 || clusters >= 65525 ? FatType::kFat32 : clusters < 4085 ? FatType::kFat12 : FatType::kFat16;
  std::string count_text = std::to_string(clusters) + " clusters";
  if (total * bps > room) {
    return fail("the volume (" + std::to_string(total * bps) + " bytes) is larger than the " + std::to_string(room) +
                " bytes of the image that can hold it");
  }
  uint64_t entries = clusters + 2;
  uint64_t fat_needs = g->type == FatType::kFat12   ? (entries * 3 + 1) / 2
                       : g->type == FatType::kFat16 ? entries * 2
                                                    : entries * 4;
  if (fat_needs > fat_sectors * bps)
    return fail("a FAT of " + std::to_string(fat_sectors) + " sectors cannot hold " + count_text);

  g->bytes_per_sector = bps;
  g->cluster_bytes = bps * spc;
  g->cluster_count = static_cast<uint32_t>(clusters);
  g->fat_count = fats;
  g->fat_bytes = fat_sectors * bps;
  g->first_fat = base + static_cast<uint64_t>(reserved) * bps;
  g->data_offset = base + first_data * bps;
  if (g->type == FatType::kFat32) {
    if (root_entries != 0 || fat16_size != 0)
      return fail("a FAT32 volume (" + count_text + ") has the fields of a FAT12/16 one");
    if (Le16(bs + 42) != 0) return fail("FAT32 version " + std::to_string(Le16(bs + 42)) + " is unknown");
    uint16_t flags = Le16(bs + 40);
    g->mirrored = (flags & 0x80) == 0;
    g->active_fat = g->mirrored ? 0 : flags & 0x0F;
    if (g->active_fat >= fats) return fail("the active FAT " + std::to_string(g->active_fat) + " does not exist");
    g->root_cluster = Le32(bs + 44);
    if (g->root_cluster < 2 || g->root_cluster > clusters + 1)
      return fail("the root directory cluster " + std::to_string(g->root_cluster) + " lies outside the volume");
    uint32_t fsinfo = Le16(bs + 48);
    // An FSInfo sector outside the reserved area would overlay a FAT.
    if (fsinfo != 0 && fsinfo < reserved) g->fsinfo_offset = base + static_cast<uint64_t>(fsinfo) * bps;
  } else {
    if (root_entries == 0) return fail("a FAT12/16 volume (" + count_text + ") has no root directory");
    g->root_entries = root_entries;
    g->root_offset = g->first_fat + fats * g->fat_bytes;
  }
  return true;
}

bool IsFatPartitionType(uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x11:
    case 0x14:
    case 0x16:
    case 0x1B:
    case 0x1C:
    case 0x1E:
      return true;
    default:
      return false;
  }
}

// Finds the volume: the image itself, or the first primary FAT partition.
bool LocateVolume(ImageIo& io, Geometry* g, std::string* why) {
  uint64_t size = io.Size();
  uint8_t sector[kMbrSectorBytes];
  if (size < sizeof sector) {
    *why = "the image is too short to hold a FAT volume";
    return false;
  }
  if (!io.ReadAt(0, sector, sizeof sector)) {
    *why = "cannot read the boot sector: I/O error";
    return false;
  }
  std::string bare_why;
  if (OpensWithJump(sector) && CheckBootSector(sector, 0, size, g, &bare_why)) return true;
  if (sector[510] == 0x55 && sector[511] == 0xAA) {
    for (int i = 0; i < 4; ++i) {
      const uint8_t* p = sector + 446 + 16 * i;
      if ((p[0] != 0x00 && p[0] != 0x80) || !IsFatPartitionType(p[4])) continue;
      uint64_t start = uint64_t{Le32(p + 8)} * io.SectorBytes(), length = uint64_t{Le32(p + 12)} * io.SectorBytes();
      std::string where = "partition " + std::to_string(i + 1) + ": ";
      uint8_t boot[kMbrSectorBytes];
      if (length == 0 || start == 0 || start >= size || size - start < sizeof boot) {
        *why = where + "it lies outside the image";
        return false;
      }
      if (!io.ReadAt(start, boot, sizeof boot)) {
        *why = where + "cannot read its boot sector: I/O error";
        return false;
      }
      if (!OpensWithJump(boot)) {
        *why = where + "no FAT boot sector";
        return false;
      }
      if (!CheckBootSector(boot, start, std::min(length, size - start), g, why)) {
        *why = where + *why;
        return false;
      }
      return true;
    }
    // A GPT disk shows DOS one partition of type EEh that covers the disk.
    for (int i = 0; i < 4; ++i) {
      if (sector[446 + 16 * i + 4] != 0xEE) continue;
      *why = "a GPT disk: DOS reads only MBR partition tables";
      return false;
    }
  }
  *why = OpensWithJump(sector) ? bare_why : "neither a FAT boot sector nor a partition table with a FAT partition";
  return false;
}

// What a listing keeps beside each entry to erase it.
struct Slot {
  uint64_t offset = 0;  // the short entry in the image
  uint8_t raw[kSlotBytes] = {};
  uint32_t first_cluster = 0;
  std::vector<uint64_t> long_name;  // its long-name entries
};

class FatListing : public Listing {
 public:
  std::vector<Slot> slots;     // beside entries
  uint32_t first_cluster = 0;  // 0 for the fixed root of FAT12/16
  std::string path = "C:\\";   // as the lines of its erases show it
};

uint8_t ShortNameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// The DOS name of a short entry (a volume label reads the same way, split
// 8.3), or false when it holds characters that would lead a path elsewhere.
bool ShortName(const uint8_t* p, std::string* out) {
  char raw[11];
  std::memcpy(raw, p, 11);
  if (p[0] == 0x05) raw[0] = static_cast<char>(kDeleted);
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '\\' || c == ':') return false;
  }
  size_t base = 8, ext = 3;
  while (base > 0 && raw[base - 1] == ' ') --base;
  while (ext > 0 && raw[8 + ext - 1] == ' ') --ext;
  if (base == 0 && ext == 0) return false;
  out->assign(raw, base);
  if (ext != 0) {
    out->push_back('.');
    out->append(raw + 8, ext);
  }
  return true;
}

// Whether DOS could name the stored short name `p` in a call, field by field
// (8 name bytes, 3 extension bytes). Other tools write names it cannot: a
// blank before a non-blank, a name that opens with a blank, a control byte
// or a character DOS keeps out of names. DOS could not erase such a file.
bool DosCanName(const uint8_t* p) {
  static constexpr std::string_view kNotInNames = "\"*+,./:;<=>?[\\]|";
  if (p[0] == ' ') return false;
  for (size_t start : {size_t{0}, size_t{8}}) {
    size_t end = start == 0 ? 8 : 11;
    for (size_t i = start; i < end; ++i) {
      if (p[i] < 0x20 && !(i == 0 && p[i] == 0x05)) return false;  // 05h stands for E5h
      if (p[i] == ' ' && i + 1 < end && p[i + 1] != ' ') return false;
      if (kNotInNames.find(static_cast<char>(p[i])) != std::string_view::npos) return false;
    }
  }
  return true;
}

class FatVolume : public Drive {
 public:
  FatVolume(std::unique_ptr<ImageIo> io, const Geometry& g, std::vector<uint8_t> fat)
      : io_(std::move(io)), g_(g), fat_(std::move(fat)) {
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
    if (g_.fsinfo_offset != 0) ReadFsInfo();
  }

  std::shared_ptr<Listing> OpenRoot(uint16_t* error) override {
    if (g_.type == FatType::kFat32) return ReadChainDirectory(g_.root_cluster, error);
    std::vector<uint8_t> area;
    if (!ReadRootArea(&area)) {
      *error = kDosReadFault;
      return nullptr;
    }
    auto listing = std::make_shared<FatListing>();
    auto where = [this](size_t pos) { return g_.root_offset + pos; };
    listing->first_cluster = 0;
    Parse(area, where, listing.get());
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
        (!IsCluster(slot.first_cluster) || !FollowChain(slot.first_cluster, g_.cluster_count, &chain)))
      return kDosAccessDenied;
    if (chain.size() != (entry.size + g_.cluster_bytes - 1) / g_.cluster_bytes) return kDosAccessDenied;
    // Nor may the erase touch what another entry stands on: neither the
    // clusters freed nor those holding the entries marked.
    if (!LearnOwners()) {
      refused_because_ = "a directory could not be read, so which files share clusters is not known";
      return kDosAccessDenied;
    }
    for (uint32_t c : chain)
      if (IsShared(c)) return kDosAccessDenied;
    if (IsShared(ClusterAt(slot.offset))) return kDosAccessDenied;
    for (uint64_t offset : slot.long_name)
      if (IsShared(ClusterAt(offset))) return kDosAccessDenied;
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
  bool IsCluster(uint32_t n) const { return n >= 2 && n <= g_.cluster_count + 1; }

  // The first cluster of the short entry `p`; FAT32 keeps its high word apart.
  uint32_t FirstCluster(const uint8_t* p) const {
    uint32_t first = Le16(p + 26);
    if (g_.type == FatType::kFat32) first |= static_cast<uint32_t>(Le16(p + 20)) << 16;
    return first;
  }

  // Reads the fixed root area of a FAT12/16 volume into *data.
  bool ReadRootArea(std::vector<uint8_t>* data) {
    data->resize(static_cast<size_t>(g_.root_entries) * kSlotBytes);
    return io_->ReadAt(g_.root_offset, data->data(), data->size());
  }

  // The cluster that holds image offset `offset`, 0 outside the data area.
  uint32_t ClusterAt(uint64_t offset) const {
    if (offset < g_.data_offset) return 0;
    return static_cast<uint32_t>((offset - g_.data_offset) / g_.cluster_bytes + 2);
  }

  static bool TestBit(const std::vector<uint64_t>& bits, uint32_t n) { return (bits[n / 64] >> (n % 64)) & 1; }
  static void SetBit(std::vector<uint64_t>& bits, uint32_t n) { bits[n / 64] |= uint64_t{1} << (n % 64); }

  bool IsShared(uint32_t c) const { return IsCluster(c) && TestBit(shared_, c); }

  // Notes one more entry standing on cluster `c`.
  void Claim(uint32_t c) {
    if (TestBit(owned_, c))
      SetBit(shared_, c);
    else
      SetBit(owned_, c);
  }

  // Reads every directory reachable from the root once and claims the
  // clusters of each directory and of each entry in it, as far as its chain
  // can be followed. Every short entry counts, even one whose name the
  // listing leaves out. False when a directory cannot be read: what it holds
  // is then unknown, and nothing is erased.
  bool LearnOwners() {
    if (owners_ != Owners::kUnknown) return owners_ == Owners::kKnown;
    owners_ = Owners::kUnreadable;
    size_t words = (static_cast<size_t>(g_.cluster_count) + 2 + 63) / 64;
    owned_.assign(words, 0);
    shared_.assign(words, 0);
    std::vector<uint64_t> read_dirs(words, 0);  // directories read, by first cluster
    std::vector<uint32_t> pending{g_.type == FatType::kFat32 ? g_.root_cluster : 0};
    std::vector<uint8_t> data;
    std::vector<uint32_t> chain;
    while (!pending.empty()) {
      uint32_t first = pending.back();
      pending.pop_back();
      if (first == 0) {
        if (!ReadRootArea(&data)) return false;
      } else {
        // A directory met again (two entries, or a loop back to a parent)
        // is read once; the second entry is one more owner of its clusters.
        chain.clear();
        FollowChain(first, g_.cluster_count, &chain);
        for (uint32_t c : chain) Claim(c);
        if (TestBit(read_dirs, first)) continue;
        SetBit(read_dirs, first);
        chain.resize(std::min<size_t>(chain.size(), (kMaxDirectoryBytes + g_.cluster_bytes - 1) / g_.cluster_bytes));
        if (!ReadClusters(chain, &data)) return false;
      }
      for (size_t pos = 0; pos + kSlotBytes <= data.size(); pos += kSlotBytes) {
        const uint8_t* p = &data[pos];
        if (p[0] == 0x00) break;
        if (p[0] == kDeleted || (p[11] & 0x3F) == kLongNameBits) continue;
        if (p[0] == '.' && (std::memcmp(p, ".          ", 11) == 0 || std::memcmp(p, "..         ", 11) == 0)) continue;
        uint32_t start = FirstCluster(p);
        if (!IsCluster(start)) continue;
        if ((p[11] & (kAttrDirectory | kAttrVolumeLabel)) == kAttrDirectory) {
          pending.push_back(start);
        } else {
          chain.clear();
          FollowChain(start, g_.cluster_count, &chain);
          for (uint32_t c : chain) Claim(c);
        }
      }
    }
    owners_ = Owners::kKnown;
    return true;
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

  uint32_t FatEntry(uint32_t n) const {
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
  size_t EntryOffset(uint32_t n) const {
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
  size_t EntryWidth() const { return g_.type == FatType::kFat32 ? 4 : 2; }

  // Marks entry `n` free in `fat`, the bytes of a FAT from its byte `from`.
  void FreeEntry(uint8_t* fat, size_t from, uint32_t n) const {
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
  bool FollowChain(uint32_t first, uint64_t limit, std::vector<uint32_t>* out) {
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
      if (!IsCluster(next)) {
        whole = false;
        break;
      }
      c = next;
    }
    for (size_t i = start; i < out->size(); ++i) seen_[(*out)[i] / 64] &= ~(uint64_t{1} << ((*out)[i] % 64));
    return whole;
  }

  uint64_t ClusterOffset(uint32_t c) const { return g_.data_offset + static_cast<uint64_t>(c - 2) * g_.cluster_bytes; }

  // A directory kept in a cluster chain; a broken chain ends it after the
  // clusters it has. A failed read fails it whole: a listing cut short
  // would pass for the whole directory.
  std::shared_ptr<Listing> ReadChainDirectory(uint32_t first, uint16_t* error) {
    std::vector<uint32_t> chain;
    FollowChain(first, (kMaxDirectoryBytes + g_.cluster_bytes - 1) / g_.cluster_bytes, &chain);
    std::vector<uint8_t> data;
    if (!ReadClusters(chain, &data)) {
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
    Parse(data, where, listing.get());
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

  // Reads `chain` into *data, each run of adjacent clusters in one read; a
  // failed read ends it after the clusters read so far. True when all were
  // read.
  bool ReadClusters(const std::vector<uint32_t>& chain, std::vector<uint8_t>* data) {
    data->resize(chain.size() * static_cast<size_t>(g_.cluster_bytes));
    size_t read = 0;  // clusters read
    while (read < chain.size()) {
      size_t run = 1;
      while (read + run < chain.size() && chain[read + run] == chain[read + run - 1] + 1) ++run;
      if (!io_->ReadAt(ClusterOffset(chain[read]), &(*data)[read * g_.cluster_bytes], run * g_.cluster_bytes)) {
        data->resize(read * g_.cluster_bytes);
        return false;
      }
      read += run;
    }
    return true;
  }

  // Puts the 13 UCS-2 characters of long-name entry `p`, number `order` of
  // its run, in their place in *text.
  static void LongNamePart(const uint8_t* p, int order, std::vector<uint16_t>* text) {
    static constexpr uint8_t kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    uint16_t* out = &(*text)[static_cast<size_t>(order - 1) * 13];
    for (uint8_t at : kAt) *out++ = Le16(p + at);
  }

  // The long name in UTF-8, up to its terminating 0000h. Windows writes
  // UTF-16, so a surrogate pair is one character; a surrogate standing alone
  // becomes U+FFFD.
  static std::string Utf8OfLongName(const std::vector<uint16_t>& text) {
    std::string out;
    for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
      uint32_t c = text[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
      else if (c >= 0xD800 && c <= 0xDFFF)
        c = 0xFFFD;
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  // Reads the entries of a directory's bytes in slot order; `where` gives
  // the image offset of a position in `data`.
  template <typename Where>
  void Parse(const std::vector<uint8_t>& data, Where where, FatListing* out) {
    std::vector<uint64_t> long_name;  // the run of long-name entries just passed
    std::vector<uint16_t> long_text;  // its characters, 13 for each entry, first entry's first
    uint8_t long_checksum = 0;
    int long_left = -1;  // entries still expected in the run, -1 when none is open
    for (size_t pos = 0; pos + kSlotBytes <= data.size(); pos += kSlotBytes) {
      const uint8_t* p = &data[pos];
      if (p[0] == 0x00) break;
      if (p[0] == kDeleted) {
        long_name.clear();
        long_left = -1;
        continue;
      }
      uint8_t attr = p[11];
      if ((attr & 0x3F) == kLongNameBits) {
        int order = p[0] & 0x3F;
        if ((p[0] & 0x40) && order >= 1 && order <= 20) {
          long_name.assign(1, where(pos));
          long_text.assign(static_cast<size_t>(order) * 13, 0);
          LongNamePart(p, order, &long_text);
          long_checksum = p[13];
          long_left = order - 1;
        } else if (long_left > 0 && p[0] == long_left && p[13] == long_checksum) {
          long_name.push_back(where(pos));
          LongNamePart(p, long_left, &long_text);
          --long_left;
        } else {
          long_name.clear();
          long_left = -1;
        }
        continue;
      }
      DirEntry entry;
      if (ShortName(p, &entry.name)) {
        entry.attr = attr;
        entry.time = static_cast<uint32_t>(Le16(p + 24)) << 16 | Le16(p + 22);
        entry.size = Le32(p + 28);
        Slot slot;
        slot.offset = where(pos);
        std::memcpy(slot.raw, p, kSlotBytes);
        slot.first_cluster = FirstCluster(p);
        if (long_left == 0 && long_checksum == ShortNameChecksum(p)) {
          slot.long_name = std::move(long_name);
          entry.long_name = Utf8OfLongName(long_text);
        }
        out->entries.push_back(std::move(entry));
        out->slots.push_back(std::move(slot));
      }
      long_name.clear();
      long_left = -1;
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
      FreeEntry(fat_.data(), 0, c);
      sectors.push_back(static_cast<uint32_t>(EntryOffset(c) / bps));
      sectors.push_back(static_cast<uint32_t>((EntryOffset(c) + EntryWidth() - 1) / bps));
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
        const uint8_t* out = &fat_[from];
        if (copy != g_.active_fat) {
          // On a damaged volume another copy may differ from the one in use;
          // in it only the entries freed change.
          other.resize(bytes);
          if (!io_->ReadAt(fat_start + from, other.data(), bytes)) {
            broken_ = true;
            return;
          }
          for (; next < sorted.size() && EntryOffset(sorted[next]) < from + bytes; ++next)
            FreeEntry(other.data(), from, sorted[next]);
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
  std::vector<uint8_t> fat_;  // the FAT in use, whole sectors
  uint32_t end_of_chain_ = 0;
  std::vector<uint64_t> seen_;  // one bit per cluster, set while a chain is followed
  uint32_t free_count_ = 0;
  bool free_count_known_ = false;
  enum class Owners { kUnknown, kKnown, kUnreadable };
  Owners owners_ = Owners::kUnknown;
  std::vector<uint64_t> owned_;   // one bit per cluster: an entry stands on it
  std::vector<uint64_t> shared_;  // and another one too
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
