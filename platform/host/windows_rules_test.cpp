// The Windows host drive's decisions on what Windows volumes answer, case by
// case: run natively and under wine, as no wine shows most of these answers.

#include "platform/host/windows_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvex {
namespace {

TEST(WindowsRules, AReparsePointListsWithTheSizeItsKindGives) {
  constexpr uint32_t kSymlink = 0xA000000C, kMountPoint = 0xA0000003, kLxSymlink = 0xA000001D, kCloud = 0x9000001A,
                     kDedup = 0x80000013, kWof = 0x80000017, kOneDrive = 0x80000021;
  struct {
    const char* what;
    uint32_t tag;
    int64_t end_of_file;
    bool data_read;
    uint32_t data_length;
    bool seen;
    uint64_t size;
  } cases[] = {
      {"a file symbolic link", kSymlink, 0, true, 36, true, 36},
      {"a junction-like mount point", kMountPoint, 0, true, 50, true, 50},
      {"a WSL link", kLxSymlink, 0, true, 12, true, 12},
      {"an app execution alias", kReparseTagAppExecLink, 0, true, 240, true, 240},
      {"a link whose data cannot be read", kSymlink, 0, false, 0, false, 0},
      {"a link with no data", kSymlink, 0, true, 0, false, 0},
      {"a cloud placeholder", kCloud, 5000, true, 80, true, 5000},
      {"an empty cloud file", kCloud, 0, false, 0, true, 0},
      {"a deduplicated file", kDedup, 123456, true, 100, true, 123456},
      {"a WOF-compressed file", kWof, 77, false, 0, true, 77},
      {"a OneDrive file", kOneDrive, 9, true, 16, true, 9},
      {"an AF_UNIX socket", kReparseTagAfUnix, 0, true, 4, false, 0},
      {"a WSL FIFO", kReparseTagLxFifo, 0, true, 4, false, 0},
      {"a WSL character device", kReparseTagLxChr, 0, true, 4, false, 0},
      {"a WSL block device", kReparseTagLxBlk, 0, true, 4, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t size = 999;
    EXPECT_EQ(ReparseEntrySize(c.tag, c.end_of_file, c.data_read, c.data_length, &size), c.seen);
    if (c.seen) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(WindowsRules, OnlyDataInANamedStreamOtherThanTheZoneMarkKeepsAnEmptyFile) {
  struct {
    const char* what;
    std::vector<StreamRecord> streams;
    bool data;
  } cases[] = {
      {"no stream at all", {}, false},
      {"the empty unnamed stream", {{L"::$DATA", 0}}, false},
      {"the unnamed stream with data (not asked of it)", {{L"::$DATA", 10}}, false},
      {"a download's zone mark", {{L"::$DATA", 0}, {L":Zone.Identifier:$DATA", 26}}, false},
      {"the zone mark in other capitals", {{L"::$DATA", 0}, {L":zone.identifier:$data", 26}}, false},
      {"an empty named stream", {{L"::$DATA", 0}, {L":notes:$DATA", 0}}, false},
      {"a named stream with data", {{L"::$DATA", 0}, {L":notes:$DATA", 1}}, true},
      {"data after the zone mark", {{L":Zone.Identifier:$DATA", 26}, {L":summary:$DATA", 400}}, true},
      {"a stream named like the mark, longer", {{L":Zone.Identifier2:$DATA", 3}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OtherStreamsHoldData(c.streams), c.data);
  }
}

TEST(WindowsRules, TimesOfAFatFileAgreeWithinTheGrainOnDisk) {
  constexpr int64_t kSecond = 10'000'000, kMilli = 10'000, t = 133'000'000'000'000'000;
  EXPECT_EQ(TimeGrainOf(L"NTFS"), TimeGrain::kExact);
  EXPECT_EQ(TimeGrainOf(L"ReFS"), TimeGrain::kExact);
  EXPECT_EQ(TimeGrainOf(L"FAT"), TimeGrain::kFat);
  EXPECT_EQ(TimeGrainOf(L"FAT32"), TimeGrain::kFat);
  EXPECT_EQ(TimeGrainOf(L"exFAT"), TimeGrain::kExFat);
  struct {
    const char* what;
    TimeGrain grain;
    int64_t listed, now;
    bool same;
  } cases[] = {
      {"NTFS: the same", TimeGrain::kExact, t, t, true},
      {"NTFS: one tick apart", TimeGrain::kExact, t + 1, t, false},
      {"FAT: the same", TimeGrain::kFat, t, t, true},
      {"FAT: the disk rounded up by a second", TimeGrain::kFat, t + kSecond, t, true},
      {"FAT: rounded up by just under 2 s", TimeGrain::kFat, t + 2 * kSecond - 1, t, true},
      {"FAT: 2 s later on disk", TimeGrain::kFat, t + 2 * kSecond, t, false},
      {"FAT: the disk earlier than the memory", TimeGrain::kFat, t - 1, t, false},
      {"FAT: written again a second later", TimeGrain::kFat, t, t + kSecond, false},
      {"exFAT: the same", TimeGrain::kExFat, t, t, true},
      {"exFAT: 9 ms later on disk", TimeGrain::kExFat, t + 9 * kMilli, t, true},
      {"exFAT: 9 ms earlier on disk", TimeGrain::kExFat, t - 9 * kMilli, t, true},
      {"exFAT: 10 ms apart", TimeGrain::kExFat, t + 10 * kMilli, t, false},
      {"exFAT: a second apart", TimeGrain::kExFat, t, t + kSecond, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SameTime(c.listed, c.now, c.grain), c.same);
  }
}

TEST(WindowsRules, TheAncestorsOfAPathReachUpToItsVolumesRoot) {
  using Paths = std::vector<std::wstring>;
  struct {
    std::wstring path;
    Paths ancestors;
  } cases[] = {
      {L"\\\\?\\C:\\Windows\\System32", {L"\\\\?\\C:\\", L"\\\\?\\C:\\Windows", L"\\\\?\\C:\\Windows\\System32"}},
      {L"\\\\?\\C:\\Windows\\Temp\\", {L"\\\\?\\C:\\", L"\\\\?\\C:\\Windows", L"\\\\?\\C:\\Windows\\Temp"}},
      {L"\\\\?\\E:\\", {L"\\\\?\\E:\\"}},
      {L"\\\\?\\E:", {L"\\\\?\\E:\\"}},
      {L"\\\\?\\UNC\\server\\share\\dos", {L"\\\\?\\UNC\\server\\share\\", L"\\\\?\\UNC\\server\\share\\dos"}},
      {L"\\\\?\\unc\\server\\share", {L"\\\\?\\unc\\server\\share\\"}},
      {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\Games",
       {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\",
        L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\Games"}},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\Windows\\Temp",
       {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\Windows",
        L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\Windows\\Temp"}},
      // Paths whose root cannot be told have no ancestors to compare.
      {L"C:\\Windows", {}},
      {L"\\Device\\HarddiskVolume3\\Windows", {}},
      {L"\\\\?\\UNC\\server", {}},
      {L"\\\\?\\C:\\Windows\\\\System32", {}},
      {L"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(AncestorPaths(c.path), c.ancestors);
  }
}

TEST(WindowsRules, NoFileAtTheFirstQueryIsAnEmptyDirectory) {
  constexpr uint32_t kAccessDenied = 5, kInvalidParameter = 87, kReadFault = 30;
  struct {
    uint32_t error;
    bool first, ends;
  } cases[] = {
      {kWindowsErrorNoMoreFiles, true, true},
      {kWindowsErrorNoMoreFiles, false, true},
      {kWindowsErrorFileNotFound, true, true},
      {kWindowsErrorFileNotFound, false, false},
      {kAccessDenied, true, false},
      {kInvalidParameter, true, false},
      {kReadFault, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "error " << c.error << (c.first ? " first" : " later"));
    EXPECT_EQ(EndsTheListing(c.error, c.first), c.ends);
  }
}

TEST(WindowsRules, AFileIdOfZeroIsUnknown) {
  FileId wide{};
  wide[15] = 1;  // a ReFS ID beyond 64 bits
  struct {
    const char* what;
    FileId listed, now;
    bool same;
  } cases[] = {
      {"the same 64-bit ID", FileIdOf64(0x1234), FileIdOf64(0x1234), true},
      {"another 64-bit ID", FileIdOf64(0x1234), FileIdOf64(0x1235), false},
      {"the same wide ID", wide, wide, true},
      {"a wide ID and its low half", wide, FileIdOf64(0), false},
      {"listed as 0 by a server", FileId{}, FileIdOf64(77), true},
      {"0 from the handle only", FileIdOf64(77), FileId{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SameFileId(c.listed, c.now), c.same);
  }
  EXPECT_EQ(FileIdOf64(0x0102030405060708)[0], 0x08);
  EXPECT_EQ(FileIdOf64(0x0102030405060708)[7], 0x01);
  EXPECT_EQ(FileIdOf64(0x0102030405060708)[8], 0x00);
}

}  // namespace
}  // namespace dorvex
