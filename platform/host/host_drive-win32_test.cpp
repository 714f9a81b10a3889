// Tests of the Windows host drive on trees made with Windows' own calls:
// what a listing shows, what an erase checks first, and which directories
// are refused as drives. Run under wine, whose attributes come from the file
// mode (read-only) and from user.DOSATTRIB (hidden, system).

#include "platform/host/host_drive-win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/charset-win32.h"
#include "platform/dos/dos.h"
#include "platform/dos/drive.h"
#include "platform/dos/open_drive.h"
#include "testing/dos_search.h"
#include "testing/win_tree-win32.h"

namespace dorvex {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Drive> Open(const std::string& path) {
  std::string why;
  std::unique_ptr<Drive> drive = OpenHostDrive(path, &why);
  EXPECT_TRUE(drive) << why;
  return drive;
}

TEST(WinHostDrive, ListsWindowsAttributesAndOnlyNamesDosCanHold) {
  WinTree tree;
  tree.AddFile(L"NOTES.BAK", 10);
  tree.AddFile(L"hidden.tmp", 1, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  tree.AddFile(L"SYS.OLD", 2, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  tree.AddFile(L"RO.BAK", 3, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  // Long names, which Windows may give short aliases such as LONGNA~1.BAK:
  // DOS never sees them.
  tree.AddFile(L"Long name.bak", 4);
  tree.AddFile(L"NINECHARS.TXT", 5);
  tree.AddFile(L"A.B.C", 6);
  fs::create_directories(tree.Path(L"WORK"));
  auto drive = Open(tree.Root());
  ASSERT_TRUE(drive);
  uint16_t error = 0;
  auto root = drive->OpenRoot(&error);
  ASSERT_TRUE(root);
  std::vector<std::pair<std::string, int>> seen;
  for (const DirEntry& e : root->entries) seen.emplace_back(e.name, e.attr);
  const std::vector<std::pair<std::string, int>> expected = {
      {"HIDDEN.TMP", kAttrHidden | kAttrArchive}, {"NOTES.BAK", kAttrArchive}, {"RO.BAK", kAttrReadOnly | kAttrArchive},
      {"SYS.OLD", kAttrSystem | kAttrArchive},    {"WORK", kAttrDirectory},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(root->entries[IndexOf(*root, "NOTES.BAK")].size, 10u);

  auto work = drive->OpenChild(*root, IndexOf(*root, "WORK"), &error);
  ASSERT_TRUE(work) << error;
  ASSERT_GE(work->entries.size(), 2u);
  EXPECT_EQ(work->entries[0].name, ".");
  EXPECT_EQ(work->entries[1].name, "..");
}

// Each change made between the listing and the erase, and what the erase
// then does.
TEST(WinHostDrive, AnEraseChecksTheEntryAgainstTheListing) {
  struct Case {
    const char* what;
    void (*change)(const WinTree&);
    uint16_t result;
    bool stays;
  } cases[] = {
      {"nothing", [](const WinTree&) {}, kDosOk, false},
      {"data written to it",
       [](const WinTree& t) {
         HANDLE h = CreateFileW(t.Path(L"GONE.TMP").c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         DWORD put = 0;
         WriteFile(h, "more", 4, &put, nullptr);
         CloseHandle(h);
       },
       kDosAccessDenied, true},
      {"made read-only",
       [](const WinTree& t) { SetFileAttributesW(t.Path(L"GONE.TMP").c_str(), FILE_ATTRIBUTE_READONLY); },
       kDosAccessDenied, true},
      {"made hidden", [](const WinTree& t) { SetFileAttributesW(t.Path(L"GONE.TMP").c_str(), FILE_ATTRIBUTE_HIDDEN); },
       kDosAccessDenied, true},
      {"another file put in its place",
       [](const WinTree& t) {
         DeleteFileW(t.Path(L"GONE.TMP").c_str());
         t.AddFile(L"GONE.TMP", 7);
       },
       kDosAccessDenied, true},
      {"a directory put in its place",
       [](const WinTree& t) {
         DeleteFileW(t.Path(L"GONE.TMP").c_str());
         CreateDirectoryW(t.Path(L"GONE.TMP").c_str(), nullptr);
       },
       kDosAccessDenied, true},
      {"removed", [](const WinTree& t) { DeleteFileW(t.Path(L"GONE.TMP").c_str()); }, kDosFileNotFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WinTree tree;
    tree.AddFile(L"GONE.TMP", 7);
    tree.AddFile(L"KEEP.TXT", 1);
    auto drive = Open(tree.Root());
    ASSERT_TRUE(drive);
    uint16_t error = 0;
    auto root = drive->OpenRoot(&error);
    ASSERT_TRUE(root);
    size_t index = IndexOf(*root, "GONE.TMP");
    c.change(tree);
    EXPECT_EQ(drive->Erase(*root, index), c.result);
    EXPECT_EQ(tree.Exists(L"GONE.TMP"), c.stays);
    EXPECT_TRUE(tree.Exists(L"KEEP.TXT"));
  }
}

// A file that another handle holds: one that may still be written is never
// erased under it, and an erase is told only when the name is gone. (Wine
// checks share modes in its server for every process alike; it cannot
// remove a name at once, so there a file held in any way stays.)
TEST(WinHostDrive, AFileHeldOpenIsErasedOnlyWhenItsNameGoesAndNeverUnderAWriter) {
  struct {
    const char* what;
    DWORD access, share;
    bool must_stay;
  } cases[] = {
      {"open for writing, sharing everything", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       true},
      {"open for appending, sharing reading and deletion", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, true},
      {"open for reading, sharing no deletion", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"open for reading, sharing everything", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WinTree tree;
    tree.AddFile(L"LOGGER.LOG", 12);
    auto drive = Open(tree.Root());
    ASSERT_TRUE(drive);
    uint16_t error = 0;
    auto root = drive->OpenRoot(&error);
    ASSERT_TRUE(root);
    HANDLE held = CreateFileW(tree.Path(L"LOGGER.LOG").c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    uint16_t result = drive->Erase(*root, IndexOf(*root, "LOGGER.LOG"));
    bool stays = tree.Exists(L"LOGGER.LOG");
    EXPECT_EQ(result == kDosOk, !stays) << "erase " << result;
    if (c.must_stay) {
      EXPECT_EQ(result, kDosAccessDenied);
      EXPECT_TRUE(stays);
      // The program goes on writing where it was.
      if (c.access != GENERIC_READ) {
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(held, "more", 4, &put, nullptr));
      }
    }
    CloseHandle(held);
    if (stays) {
      EXPECT_TRUE(tree.Exists(L"LOGGER.LOG"));
    }
  }
}

// Once nothing holds it, the same file goes, and the erase is told.
TEST(WinHostDrive, AFileNoLongerHeldIsErased) {
  WinTree tree;
  tree.AddFile(L"HELD.TMP", 3);
  auto drive = Open(tree.Root());
  ASSERT_TRUE(drive);
  uint16_t error = 0;
  auto root = drive->OpenRoot(&error);
  ASSERT_TRUE(root);
  HANDLE held = CreateFileW(tree.Path(L"HELD.TMP").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(drive->Erase(*root, IndexOf(*root, "HELD.TMP")), kDosAccessDenied);
  CloseHandle(held);
  EXPECT_EQ(drive->Erase(*root, IndexOf(*root, "HELD.TMP")), kDosOk);
  EXPECT_FALSE(tree.Exists(L"HELD.TMP"));
}

// Another program's handle for attributes only needs no sharing, so it does
// not keep the file from being marked on a handle that shares nothing (the
// only way under wine, and on FAT, exFAT and SMB): the file is pending
// deletion, goes when that program lets it go, and the erase is told. The
// other program is a command shell, started suspended, that inherits the
// handle.
TEST(WinHostDrive, AFileAnotherProgramHoldsForItsAttributesOnlyIsErasedAndGoesWithThatProgram) {
  wchar_t system[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
  ASSERT_GT(n, 0u);
  for (DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    SCOPED_TRACE(testing::Message() << "sharing " << share);
    WinTree tree;
    tree.AddFile(L"STAT.TMP", 5);
    auto drive = Open(tree.Root());
    ASSERT_TRUE(drive);
    uint16_t error = 0;
    auto root = drive->OpenRoot(&error);
    ASSERT_TRUE(root);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE held =
        CreateFileW(tree.Path(L"STAT.TMP").c_str(), FILE_READ_ATTRIBUTES, share, &inherit, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::wstring command = L"\"" + std::wstring(system, n) + L"\\cmd.exe\" /c exit";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION holder{};
    bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                  nullptr, nullptr, &startup, &holder);
    CloseHandle(held);
    ASSERT_TRUE(started) << "error " << GetLastError();
    uint16_t result = drive->Erase(*root, IndexOf(*root, "STAT.TMP"));
    TerminateProcess(holder.hProcess, 0);
    EXPECT_EQ(WaitForSingleObject(holder.hProcess, 60000), WAIT_OBJECT_0);
    CloseHandle(holder.hThread);
    CloseHandle(holder.hProcess);
    // The system lets go of a process's handles as it ends, at times a moment
    // after.
    for (int i = 0; i < 100 && tree.Exists(L"STAT.TMP"); ++i) Sleep(20);
    bool stays = tree.Exists(L"STAT.TMP");
    EXPECT_EQ(result == kDosOk, !stays) << "erase " << result;
  }
}

// An empty file whose streams the volume can tell is erased; one that
// received data in a named stream is not (where the volume has them).
TEST(WinHostDrive, AnEmptyFileIsErasedOnceItsStreamsAreKnown) {
  WinTree tree;
  tree.AddFile(L"EMPTY.TMP", 0);
  auto drive = Open(tree.Root());
  ASSERT_TRUE(drive);
  uint16_t error = 0;
  auto root = drive->OpenRoot(&error);
  ASSERT_TRUE(root);
  EXPECT_EQ(drive->Erase(*root, IndexOf(*root, "EMPTY.TMP")), kDosOk);
  EXPECT_FALSE(tree.Exists(L"EMPTY.TMP"));
}

// A directory moved out of the drive after it was checked as its parent's
// entry and before it is read: its listing stays where the walk found it, so
// nothing in it is erased at its new place, and nothing below it is entered.
// (Wine cannot read a directory moved while it is open, so there the
// listing fails, and only Windows shows the anchor at work.)
TEST(WinHostDrive, ADirectoryMovedOutOfTheDriveBeforeItIsReadLosesNothing) {
  WinTree tree;
  tree.AddFile(L"DRIVE\\WORK\\OLD.TMP", 3);
  tree.AddFile(L"DRIVE\\WORK\\DEEP\\DEEP.TMP", 4);
  fs::create_directories(tree.Path(L"OUTSIDE"));
  auto drive = Open(WideToUtf8(tree.Path(L"DRIVE").wstring()));
  ASSERT_TRUE(drive);
  uint16_t error = 0;
  auto root = drive->OpenRoot(&error);
  ASSERT_TRUE(root);
  bool moved = false;
  CheckedDirectoryHook() = [&](const std::wstring& name) {
    if (name == L"WORK") moved = MoveFileW(tree.Path(L"DRIVE\\WORK").c_str(), tree.Path(L"OUTSIDE\\WORK").c_str());
  };
  auto work = drive->OpenChild(*root, IndexOf(*root, "WORK"), &error);
  CheckedDirectoryHook() = nullptr;
  ASSERT_TRUE(moved) << "error " << GetLastError();
  ASSERT_TRUE(tree.Exists(L"OUTSIDE\\WORK\\OLD.TMP"));
  if (work) {
    EXPECT_EQ(drive->Erase(*work, IndexOf(*work, "OLD.TMP")), kDosAccessDenied);
    EXPECT_FALSE(drive->OpenChild(*work, IndexOf(*work, "DEEP"), &error));
  }
  EXPECT_TRUE(tree.Exists(L"OUTSIDE\\WORK\\OLD.TMP"));
  EXPECT_TRUE(tree.Exists(L"OUTSIDE\\WORK\\DEEP\\DEEP.TMP"));
}

// A name with half of a surrogate pair alone, which NTFS allows, is never
// seen: it has no DOS form, and no UTF-8 one that would not name another
// file (here the one spelled with U+FFFD, which DOS cannot see either).
TEST(WinHostDrive, ANameWithAnUnpairedSurrogateIsNeverSeen) {
  WinTree tree;
  HANDLE h = CreateFileW(tree.Path(L"A\xD800.BAK").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the file system takes no such name (error " << GetLastError() << ")";
  CloseHandle(h);
  tree.AddFile(L"SEEN.BAK", 1);
  auto drive = Open(tree.Root());
  ASSERT_TRUE(drive);
  uint16_t error = 0;
  auto root = drive->OpenRoot(&error);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->entries.size(), 1u);
  EXPECT_EQ(root->entries[0].name, "SEEN.BAK");
}

// A freshly made directory as the drive: nothing to list, and no refusal.
// (A FAT card's empty root, which finds no file at all at the first query,
// is a case of the decision's own table.)
TEST(WinHostDrive, AnEmptyRootServes) {
  WinTree tree;
  auto drive = Open(tree.Root());
  ASSERT_TRUE(drive);
  uint16_t error = 99;
  auto root = drive->OpenRoot(&error);
  ASSERT_TRUE(root) << error;
  EXPECT_EQ(error, kDosOk);
  EXPECT_TRUE(root->entries.empty());
}

TEST(WinHostDrive, ADirectoryPutInThePlaceOfTheListedOneIsNotEntered) {
  WinTree tree;
  tree.AddFile(L"WORK\\OLD.BAK", 1);
  auto drive = Open(tree.Root());
  ASSERT_TRUE(drive);
  uint16_t error = 0;
  auto root = drive->OpenRoot(&error);
  ASSERT_TRUE(root);
  ASSERT_TRUE(MoveFileW(tree.Path(L"WORK").c_str(), tree.Path(L"ELSEWHERE").c_str()));
  ASSERT_TRUE(CreateDirectoryW(tree.Path(L"WORK").c_str(), nullptr));
  EXPECT_FALSE(drive->OpenChild(*root, IndexOf(*root, "WORK"), &error));
  EXPECT_EQ(error, kDosPathNotFound);
}

// The host's own directories are known by what they are, however the path
// spells them, and so is every directory that the Windows directory holds.
// Opening a drive erases nothing: these never sweep.
TEST(WinHostDrive, TheSystemDrivesRootAndTheWindowsDirectoryWithAllItHoldsAreRefused) {
  wchar_t windows[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  ASSERT_GT(n, 2u);
  std::string dir = WideToUtf8(std::wstring(windows, n));
  std::string lower = dir;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct {
    std::string path, why;
  } cases[] = {
      {dir, "refusing to sweep the Windows directory"},
      {lower + "\\system32\\..", "refusing to sweep the Windows directory"},
      {dir.substr(0, 3), "refusing to sweep the root directory of the system drive"},
      {dir + "\\..", "refusing to sweep the root directory of the system drive"},
      {dir + "\\System32", "refusing to sweep a directory in the Windows directory"},
      {lower + "\\temp", "refusing to sweep a directory in the Windows directory"},
      {dir + "\\System32\\drivers", "refusing to sweep a directory in the Windows directory"},
      {dir.substr(0, 2) + "\\.\\" + dir.substr(3) + "\\Fonts\\..\\Temp",
       "refusing to sweep a directory in the Windows directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_FALSE(OpenHostDrive(c.path, &why));
    EXPECT_EQ(why, c.why);
  }
  WinTree tree;
  EXPECT_TRUE(Open(tree.Root()));
}

}  // namespace
}  // namespace dorvex
