// Power loss during a sweep of a FAT image. The volume runs over an image in
// memory that records every write and every flush; a sweep erases the files
// of the kinds, then each moment of it (after a write, before the flush that
// may follow it) is played back as a power loss would leave the disk: the
// writes before the last flush answered before the cut landed, and of those
// after it any may be lost while later ones land (none, all, each one alone,
// all but each one, every other one). Flushes are answered at once, as a
// file's fdatasync is, or only when the volume waits for them, the latest a
// server may answer, so that writes made while one is unanswered may land on
// either side of it. Each such image is checked with fsck.fat -n,
// whose findings may only be those of a cut-short erase, its FAT copies may
// differ only where the sweep changes them, and every file that is not of the
// kinds is read back with mtools and must be byte for byte what it was. The
// same playback with a write that fails, at each write in turn, must leave
// only such states too, with nothing written after the failed write; every
// file reported erased must be gone, and every file gone reported erased.
//
// The cut points, and the writes that fail, are dealt out to shards that
// CTest runs side by side, each on a volume of its own made the same way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libnbd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/disk/nbd_io.h"
#include "platform/dos/dos.h"
#include "platform/dos/drive.h"
#include "platform/fat/fat_image.h"
#include "testing/image_workspace.h"

namespace dorvex {
namespace {

using Bytes = std::vector<uint8_t>;

struct Write {
  uint64_t offset;
  Bytes bytes;
  size_t flushes_before;  // how many flushes were begun before it
  size_t answered_before;  // how many of those were answered
};

// When the store answers a flush begun without waiting.
enum class Answers { kAtOnce, kWhenAwaited };

// An image in memory that keeps every write in order, and fails the write
// numbered `fail_at` (from 0) when that is set.
class RecordingIo : public ImageIo {
 public:
  RecordingIo(Bytes image, size_t fail_at, Answers answers = Answers::kAtOnce)
      : image_(std::move(image)), fail_at_(fail_at), answers_(answers) {}
  uint64_t Size() const override { return image_.size(); }
  bool ReadAt(uint64_t offset, void* buf, size_t n) override {
    if (offset > image_.size() || n > image_.size() - offset) return false;
    std::memcpy(buf, &image_[offset], n);
    return true;
  }
  bool PrepareToWrite() override { return true; }
  bool WriteAt(uint64_t offset, const void* buf, size_t n) override {
    if (offset > image_.size() || n > image_.size() - offset) return false;
    if (writes_->size() == fail_at_) {
      fail_at_ = SIZE_MAX;
      return false;
    }
    const auto* p = static_cast<const uint8_t*>(buf);
    writes_->push_back({offset, Bytes(p, p + n), *flushes_, answered_});
    std::memcpy(&image_[offset], buf, n);
    return true;
  }
  bool Sync() override {
    answered_ = ++*flushes_;
    return true;
  }
  bool BeginSyncData() override {
    ++*flushes_;
    if (answers_ == Answers::kAtOnce) answered_ = *flushes_;
    begun_.push_back(*flushes_);
    return true;
  }
  bool SyncDataAnswered() override { return begun_.empty() || answers_ == Answers::kAtOnce; }
  bool AwaitSyncData() override {
    if (!begun_.empty()) answered_ = std::max(answered_, begun_.front());
    if (!begun_.empty()) begun_.pop_front();
    return true;
  }
  // Where the writes and flushes are counted; the drive owns the object.
  std::vector<Write>* writes_ = &own_writes_;
  size_t* flushes_ = &own_flushes_;

 private:
  std::vector<Write> own_writes_;
  size_t own_flushes_ = 0;
  Bytes image_;
  size_t fail_at_;
  Answers answers_;
  size_t answered_ = 0;       // flushes answered, all those begun before each too
  std::deque<size_t> begun_;  // the flushes begun and not yet awaited, by number
};

// The kinds, by short name, as the all-kinds sweep takes them.
bool OfTheKinds(const DirEntry& e) {
  if (e.size == 0) return e.name != "SCANVAL.VAL";
  size_t dot = e.name.find('.');
  std::string ext = dot == std::string::npos ? "" : e.name.substr(dot + 1);
  if (e.name[0] == '~' || (!ext.empty() && ext[0] == '~')) return true;
  for (const char* k : {"BAK", "TMP", "OLD", "SAV", "SYM", "LCK"})
    if (ext == k) return true;
  return e.name == "LOGGER.LOG";
}

// Erases the files of the kinds in each directory, then enters its
// subdirectories, as the sweep does; the names of those reported erased go
// to *erased.
void Sweep(Drive& drive, Listing& dir, const std::string& path, std::vector<std::string>* erased) {
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    const DirEntry& e = dir.entries[i];
    if (e.attr & (kAttrDirectory | kAttrVolumeLabel | kAttrReadOnly) || !OfTheKinds(e)) continue;
    if (drive.Erase(dir, i) == kDosOk) erased->push_back(path + e.name);
  }
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    const DirEntry& e = dir.entries[i];
    if (!(e.attr & kAttrDirectory) || e.name == "." || e.name == "..") continue;
    uint16_t error = 0;
    std::shared_ptr<Listing> child = drive.OpenChild(dir, i, &error);
    if (child) Sweep(drive, *child, path + e.name + "/", erased);
  }
}

struct Recorded {
  std::vector<Write> writes;
  size_t flushes = 0;
  std::vector<std::string> erased;
  bool flushed = false;
};

// Sweeps the volume in `io` whole; what it erased and whether the last
// flush went well go to *r.
void SweepVolume(std::unique_ptr<ImageIo> io, Recorded* r) {
  std::string why;
  std::unique_ptr<Drive> drive = OpenFatVolume(std::move(io), &why);
  EXPECT_TRUE(drive) << why;
  if (!drive) return;
  uint16_t error = 0;
  std::shared_ptr<Listing> root = drive->OpenRoot(&error);
  if (root) Sweep(*drive, *root, "/", &r->erased);
  r->flushed = drive->Flush();
}

Recorded RecordSweep(const Bytes& image, size_t fail_at, Answers answers) {
  Recorded r;
  auto io = std::make_unique<RecordingIo>(image, fail_at, answers);
  io->writes_ = &r.writes;
  io->flushes_ = &r.flushes;
  SweepVolume(std::move(io), &r);
  return r;
}

// The volumes: FAT12, FAT16 and FAT32 (with its free count), each holding
// files of the kinds with and without long names beside files that must
// stay, a directory of several clusters, a file whose chain spans more
// than one FAT sector, and a long name of five entries whose first four end
// the root's first sector (or cluster) while the fifth and its short entry
// begin the next.
const char* const kFormats[] = {"-F 12 -C disk.img 1440", "-F 16 -s 1 -C disk.img 8192",
                                "-F 32 -s 1 -C disk.img 34000"};
const char* const kFill =
    "mkdir -p keep/SUB/INNER keep/WORK;"
    "head -c 2500 /dev/urandom > keep/KEEP.TXT; head -c 700 /dev/urandom > 'keep/Letter to the bank.txt';"
    "head -c 100 /dev/urandom > keep/SUB/KEEP2.DAT; head -c 1200 /dev/urandom > keep/SUB/INNER/NOTES.DOC;"
    ": > keep/SCANVAL.VAL; for i in 1 2 3 4 5 6 7 8 9; do echo $i > keep/WORK/F$i.TXT; done;"
    "cp -r keep tree; head -c 1500 /dev/urandom > 'tree/A rather long name.bak';"
    "head -c 180000 /dev/urandom > tree/HUGE.TMP; : > tree/EMPTY.DAT; head -c 600 /dev/urandom > tree/SUB/DEEP.OLD;"
    "head -c 900 /dev/urandom > 'tree/SUB/~$report.docx'; head -c 50 /dev/urandom > tree/SUB/INNER/LOGGER.LOG;"
    "for i in 1 2 3 4 5 6 7 8 9; do echo $i > tree/WORK/G$i.TMP; echo $i > 'tree/WORK/a long name '$i.sav; done;"
    "mcopy -s -m -i disk.img tree/* ::; head -c 800 /dev/urandom > minutes;"
    "mcopy -m -i disk.img minutes '::Minutes of the meeting held before the power went out.bak'";

const uint8_t kMinutes[] = "MINUTE~1BAK";

// The volumes checked with flushes answered one way: all three at once, and
// when awaited the FAT32 one, with its free count; the others differ from it
// in how a FAT packs its entries, which the answers do not touch.
std::vector<const char*> FormatsFor(Answers answers) {
  if (answers == Answers::kWhenAwaited) return {kFormats[2]};
  return {std::begin(kFormats), std::end(kFormats)};
}

// Shard k checks the cut points (and the failing writes) numbered k,
// k + kShards, k + 2 * kShards, ... of each volume, with flushes answered
// one way. Every shard lists the states of all cut points the same way, so
// a state that more than one cut point leaves is checked once, by the shard
// of the first.
constexpr size_t kShards = 8;

struct Shard {
  size_t index;
  Answers answers;
  bool Owns(size_t n) const { return n % kShards == index; }
};

void PrintTo(const Shard& shard, std::ostream* os) {
  *os << "shard " << shard.index + 1 << " of " << kShards
      << (shard.answers == Answers::kAtOnce ? ", flushes answered at once" : ", flushes answered when awaited");
}

std::vector<Shard> AllShards() {
  std::vector<Shard> all;
  for (Answers answers : {Answers::kAtOnce, Answers::kWhenAwaited})
    for (size_t k = 0; k < kShards; ++k) all.push_back({k, answers});
  return all;
}

// The volumes of the tests, and the check of a state a cut leaves.
class LossVolumes : protected ImageWorkspace {
 protected:
  // Loads the volume made by `format` and kFill, and the places of its FATs.
  void Make(const std::string& format) {
    Sh("rm -rf keep tree disk.img; mkfs.fat " + format + " >/dev/null;" + kFill);
    original_ = Read("disk.img");
    uint32_t bps = Le(original_, 11, 2);
    fat0_ = Le(original_, 14, 2) * uint64_t{bps};
    uint32_t sectors = Le(original_, 22, 2);
    if (sectors == 0) sectors = Le(original_, 36, 4);
    fat_bytes_ = sectors * uint64_t{bps};
    fats_ = original_[16];
    kept_ = Sh("cd keep && find . -type f | sed 's|^\\./||' | sort");
    // The twelve slots the root holds before it put the long name's short
    // entry on the second slot of a sector, after one of its five entries.
    const uint8_t* found = std::search(original_.data(), original_.data() + original_.size(), kMinutes, kMinutes + 11);
    ASSERT_NE(found, original_.data() + original_.size());
    ASSERT_EQ((found - original_.data()) % bps, 32) << format;
    ASSERT_EQ(found[-32], 0x01) << format;
  }

  // Writes `state` to state.img and checks it against the original and
  // `final_image`, the image after the whole sweep; `repair` also mends it
  // with fsck.fat -a. Returns what is worse than a cut, empty when nothing.
  std::string Check(const Bytes& state, const Bytes& final_image, bool repair) {
    std::string faults;
    for (uint64_t i = 0; i < fat_bytes_; ++i) {
      for (uint32_t copy = 1; copy < fats_; ++copy) {
        uint64_t a = fat0_ + i, b = fat0_ + copy * fat_bytes_ + i;
        if (state[a] != state[b] && final_image[a] == original_[a] && final_image[b] == original_[b])
          faults += "FAT copies differ at a byte the sweep leaves as it is\n";
      }
    }
    std::ofstream(Path("state.img"), std::ios::binary)
        .write(reinterpret_cast<const char*>(state.data()), static_cast<std::streamsize>(state.size()));
    std::string fsck = Sh("fsck.fat -n state.img 2>&1 || true");
    for (const std::string& line : WorseThanACut(fsck)) faults += line + "\n";
    // Every file that is not of the kinds reads back as it was, under its
    // own (long) name.
    faults +=
        Sh("rm -rf back; mkdir back; mcopy -s -n -Q -i state.img ::* back/ 2>&1 || true;"
           "cd keep; while read -r f; do cmp -s \"$f\" \"../back/$f\" || echo \"changed: $f\"; done <<'EOF'\n" +
           kept_ + "EOF\n");
    if (repair) {
      // What a cut leaves, fsck.fat -a mends by itself.
      std::string after = Sh("fsck.fat -a state.img >/dev/null 2>&1 || true; fsck.fat -n state.img 2>&1; echo rc=$?");
      if (after.find("rc=0") == std::string::npos) faults += "fsck.fat -a leaves faults:\n" + after;
    }
    return faults;
  }

  Bytes original_;
  uint64_t fat0_ = 0, fat_bytes_ = 0;
  uint32_t fats_ = 0;
  std::string kept_;
};

class PowerLossTest : public ::testing::TestWithParam<Shard>, protected LossVolumes {};

std::vector<size_t> Upto(size_t n) {
  std::vector<size_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

// The paths of the files in `image`, by their short names.
void Collect(Drive& drive, Listing& dir, const std::string& path, std::set<std::string>* out) {
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    const DirEntry& e = dir.entries[i];
    if (e.name == "." || e.name == "..") continue;
    out->insert(path + e.name);
    uint16_t error = 0;
    std::shared_ptr<Listing> child = (e.attr & kAttrDirectory) ? drive.OpenChild(dir, i, &error) : nullptr;
    if (child) Collect(drive, *child, path + e.name + "/", out);
  }
}

std::set<std::string> Files(const Bytes& image) {
  std::set<std::string> out;
  std::string why;
  std::unique_ptr<Drive> drive = OpenFatVolume(std::make_unique<RecordingIo>(image, SIZE_MAX), &why);
  uint16_t error = 0;
  std::shared_ptr<Listing> root = drive ? drive->OpenRoot(&error) : nullptr;
  if (root) Collect(*drive, *root, "/", &out);
  return out;
}

Bytes Apply(Bytes image, const std::vector<Write>& writes, const std::vector<size_t>& which) {
  for (size_t w : which) std::memcpy(&image[writes[w].offset], writes[w].bytes.data(), writes[w].bytes.size());
  return image;
}

TEST_P(PowerLossTest, APowerLossAtAnyWriteLeavesOnlyHarmlessStates) {
  const Shard shard = GetParam();
  size_t cut_points = 0, states = 0, failures = 0;
  for (const char* format : FormatsFor(shard.answers)) {
    ASSERT_NO_FATAL_FAILURE(Make(format));
    Recorded sweep = RecordSweep(original_, SIZE_MAX, shard.answers);
    ASSERT_TRUE(sweep.flushed) << format;
    ASSERT_EQ(sweep.erased.size(), 25u) << format << ::testing::PrintToString(sweep.erased);
    Bytes final_image = Apply(original_, sweep.writes, Upto(sweep.writes.size()));
    // The image after the whole sweep is checked by the first shard.
    if (shard.Owns(0)) {
      std::set<std::string> left = Files(final_image);
      for (const std::string& name : sweep.erased) EXPECT_EQ(left.count(name), 0u) << format << " " << name;
      EXPECT_EQ(Check(final_image, final_image, false), "") << format;
      EXPECT_EQ(Sh("fsck.fat -n state.img >/dev/null && echo clean"), "clean\n") << format;
    }
    std::set<std::vector<size_t>> seen;
    for (size_t cut = 0; cut <= sweep.writes.size(); ++cut) {
      const bool owned = shard.Owns(cut);
      if (owned) ++cut_points;
      // The cut comes after write cut-1 and before any flush that follows
      // it, or any answer: the writes before the last flush answered ahead
      // of that write have landed.
      size_t flushed = 0;
      size_t flushes_at_cut = cut > 0 ? sweep.writes[cut - 1].answered_before : 0;
      while (flushed < cut && sweep.writes[flushed].flushes_before < flushes_at_cut) ++flushed;
      std::vector<size_t> open;
      for (size_t w = flushed; w < cut; ++w) open.push_back(w);
      std::vector<std::vector<size_t>> kept_sets = {{}, open};
      for (size_t w : open) {
        kept_sets.push_back({w});
        std::vector<size_t> but_one;
        for (size_t v : open)
          if (v != w) but_one.push_back(v);
        kept_sets.push_back(but_one);
      }
      for (size_t parity : {0u, 1u}) {
        std::vector<size_t> every_other;
        for (size_t k = parity; k < open.size(); k += 2) every_other.push_back(open[k]);
        kept_sets.push_back(every_other);
      }
      for (const std::vector<size_t>& kept : kept_sets) {
        std::vector<size_t> which;
        for (size_t w = 0; w < flushed; ++w) which.push_back(w);
        which.insert(which.end(), kept.begin(), kept.end());
        if (!seen.insert(which).second || !owned) continue;
        ++states;
        // In-order cuts are also mended with fsck.fat -a.
        std::string faults = Check(Apply(original_, sweep.writes, which), final_image, kept == open);
        if (!faults.empty()) {
          ++failures;
          ADD_FAILURE() << format << ", cut before write " << cut << ", " << kept.size() << " of " << open.size()
                        << " unflushed writes kept:\n"
                        << faults;
        }
      }
    }
  }
  std::printf(
      "power loss, shard %zu of %zu (cut points %zu, %zu, %zu, ... of each volume): %zu cut points, %zu states "
      "checked, %zu failures\n",
      shard.index + 1, kShards, shard.index, shard.index + kShards, shard.index + 2 * kShards, cut_points, states,
      failures);
}

TEST_P(PowerLossTest, AFailedWriteStopsTheSweepHarmlessly) {
  const Shard shard = GetParam();
  size_t failures = 0, runs = 0;
  for (const char* format : FormatsFor(shard.answers)) {
    ASSERT_NO_FATAL_FAILURE(Make(format));
    Recorded whole = RecordSweep(original_, SIZE_MAX, shard.answers);
    Bytes final_image = Apply(original_, whole.writes, Upto(whole.writes.size()));
    std::set<std::string> before = Files(original_);
    for (size_t fail_at = 0; fail_at < whole.writes.size(); ++fail_at) {
      if (!shard.Owns(fail_at)) continue;
      ++runs;
      Recorded sweep = RecordSweep(original_, fail_at, shard.answers);
      EXPECT_FALSE(sweep.flushed) << format << " " << fail_at;
      Bytes state = Apply(original_, sweep.writes, Upto(sweep.writes.size()));
      std::string faults = Check(state, final_image, true);
      if (sweep.writes.size() != fail_at) faults += "writes went on after the failed one\n";
      std::set<std::string> left = Files(state);
      for (const std::string& name : sweep.erased)
        if (left.count(name)) faults += name + " was reported erased and is still there\n";
      for (const std::string& name : before)
        if (!left.count(name) && std::find(sweep.erased.begin(), sweep.erased.end(), name) == sweep.erased.end())
          faults += name + " is gone and was not reported erased\n";
      if (!faults.empty()) {
        ++failures;
        ADD_FAILURE() << format << ", write " << fail_at << " fails:\n" << faults;
      }
    }
  }
  std::printf(
      "failed writes, shard %zu of %zu (writes %zu, %zu, %zu, ... of each volume fail): %zu runs, %zu failures\n",
      shard.index + 1, kShards, shard.index, shard.index + kShards, shard.index + 2 * kShards, runs, failures);
}

// The same sweeps over NBD, served by nbdkit from a file through shell
// scripts that take requests side by side (the server may answer them in any
// order), and answer each write only after a pause, then log it once it is
// in the file; a write is also logged as it comes. A flush is logged as it
// comes and again as it is answered, after a pause of its own, while the
// volume goes on with the next directory. A write logged after a flush comes
// is one that the flush does not cover.
//
// Every state a power loss can leave over NBD is then one of those the test
// above checks, with flushes answered at once or when awaited: the writes
// and flushes are those on the file, each flush covers every write sent
// before it, and no write that frees (to a FAT or the free count) comes
// before the flushes begun ahead of it on the file are answered. Marks may
// land on either side of a flush not yet answered, as on the file whose
// flushes are answered when awaited.
class PowerLossOverNbdTest : public ::testing::Test, protected LossVolumes {
 protected:
  // Serves served.img, recording into log and the files in rec/.
  void Serve() {
    const std::string file = Quote(Path("served.img")), log = Quote(Path("log"));
    Sh("rm -rf rec log nbd.sock; mkdir rec; : > log; nbdkit -U nbd.sock -P nbd.pid eval thread_model='echo parallel'"
       " get_size=" +
       Quote("stat -c %s " + file) +
       " can_write='exit 0' can_flush='exit 0'"
       " pread=" +
       Quote("dd if=" + file + " skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none") + " pwrite=" +
       Quote("f=$(mktemp -p " + Quote(Path("rec")) + "); echo \"S $f\" >> " + log +
             "; cat > $f; sleep 0.02; dd if=$f of=" + file +
             " seek=$4 oflag=seek_bytes conv=notrunc status=none; echo \"W $4 $f\" >> " + log) +
       " flush=" + Quote("echo F >> " + log + "; sleep 0.05; echo A >> " + log));
  }
  void TearDown() override {
    Sh("[ ! -e nbd.pid ] || { p=$(cat nbd.pid); kill $p; while kill -0 $p 2>/dev/null; do sleep 0.02; done; rm "
       "nbd.pid; }");
  }

  // A write as the server logged it.
  struct Logged {
    uint64_t offset = 0;
    Bytes bytes;
    size_t flushes_before_it_came = 0, answers_before_it_came = 0;
    size_t flushes_before_it_landed = 0;
  };

  // The server's log: the writes in the order they came, and the flushes.
  std::vector<Logged> LoggedWrites(size_t* flushes) const {
    std::vector<Logged> writes;
    std::map<std::string, size_t> by_file;
    size_t came = 0, answered = 0;
    std::istringstream log(Sh("cat log"));
    for (std::string line; std::getline(log, line);) {
      std::istringstream fields(line);
      std::string kind, path;
      fields >> kind;
      if (kind == "F") ++came;
      if (kind == "A") ++answered;
      if (kind == "S") {
        fields >> path;
        by_file[path] = writes.size();
        writes.push_back({0, {}, came, answered, 0});
      }
      if (kind == "W") {
        uint64_t offset = 0;
        fields >> offset >> path;
        Logged& w = writes.at(by_file.at(path));
        w.offset = offset;
        std::ifstream in(path, std::ios::binary);
        w.bytes.assign(std::istreambuf_iterator<char>(in), {});
        w.flushes_before_it_landed = came;
      }
    }
    *flushes = came;
    EXPECT_EQ(answered, came) << "a flush was not answered";
    return writes;
  }
};

TEST_F(PowerLossOverNbdTest, EveryStateAPowerLossLeavesIsOneOnAFile) {
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    ASSERT_NO_FATAL_FAILURE(Make(format));
    Recorded on_file = RecordSweep(original_, SIZE_MAX, Answers::kAtOnce);
    Sh("cp disk.img served.img");
    Serve();
    nbd_handle* nbd = nbd_create();
    ASSERT_TRUE(nbd);
    ASSERT_EQ(nbd_connect_uri(nbd, ("nbd+unix:///?socket=" + Path("nbd.sock")).c_str()), 0) << NbdError();
    std::string why;
    std::unique_ptr<ImageIo> io = MakeNbdImageIo(nbd, 0, DriveAccess::kReadWrite, &why);
    ASSERT_TRUE(io) << why;
    Recorded over_nbd;
    SweepVolume(std::move(io), &over_nbd);
    TearDown();
    EXPECT_TRUE(over_nbd.flushed);
    EXPECT_EQ(over_nbd.erased, on_file.erased);
    size_t flushes = 0;
    std::vector<Logged> logged = LoggedWrites(&flushes);
    EXPECT_EQ(flushes, on_file.flushes);
    // Each flush covers every write that came before it.
    for (const Logged& w : logged)
      EXPECT_EQ(w.flushes_before_it_landed, w.flushes_before_it_came)
          << "a write at " << w.offset << " came before flush " << w.flushes_before_it_came + 1
          << " and landed after it";
    // The same writes as on the file; each that frees came only once the
    // flushes before it there were answered. Those of the same bytes come
    // in the order made.
    const uint64_t directories = fat0_ + fats_ * fat_bytes_;  // where the marks go
    std::map<std::pair<uint64_t, Bytes>, std::deque<size_t>> flushes_before;
    for (const Write& w : on_file.writes) flushes_before[{w.offset, w.bytes}].push_back(w.flushes_before);
    size_t while_flushing = 0;
    for (const Logged& w : logged) {
      auto it = flushes_before.find({w.offset, w.bytes});
      if (it == flushes_before.end() || it->second.empty()) {
        ADD_FAILURE() << "a write at " << w.offset << " that the sweep on a file does not make";
        continue;
      }
      if (w.offset < directories) {
        EXPECT_GE(w.answers_before_it_came, it->second.front())
            << "a write at " << w.offset << " that frees came before the flush of the marks it follows was answered";
      }
      it->second.pop_front();
      if (w.answers_before_it_came < w.flushes_before_it_came) ++while_flushing;
    }
    for (const auto& [write, left] : flushes_before)
      EXPECT_TRUE(left.empty()) << "the sweep over NBD does not make a write at " << write.first;
    EXPECT_TRUE(Read("served.img") == Apply(original_, on_file.writes, Upto(on_file.writes.size())));
    std::printf("%s: %zu writes, %zu flushes, %zu writes sent while a flush was unanswered\n", format, logged.size(),
                flushes, while_flushing);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, PowerLossTest, ::testing::ValuesIn(AllShards()));

}  // namespace
}  // namespace dorvex
