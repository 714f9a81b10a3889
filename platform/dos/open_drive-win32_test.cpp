// Tests of the drive that DORVEX_DRIVE names on Windows: the name is taken
// from the process's environment exactly as it is spelled. Under wine they
// cannot show the fault of the C runtime's copy of the environment (on
// Windows it passes through the ANSI code page, which turns a name outside it
// into "?" or folds it into another by best fit; wine's runtime makes the
// wide environment directly), but a value set with SetEnvironmentVariableW
// reaches only a program that reads the environment itself.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/console/charset-win32.h"
#include "platform/dos/drive.h"
#include "platform/dos/open_drive.h"
#include "testing/win_tree-win32.h"

namespace dorvex {
namespace {

// Sets DORVEX_DRIVE in the process's environment (nothing: unsets it) and
// unsets it again at the end.
class DriveVariable {
 public:
  explicit DriveVariable(const std::optional<std::wstring>& value) {
    SetEnvironmentVariableW(L"DORVEX_DRIVE", value ? value->c_str() : nullptr);
  }
  ~DriveVariable() { SetEnvironmentVariableW(L"DORVEX_DRIVE", nullptr); }
};

// The names in the root of the drive that DORVEX_DRIVE names, or why it was
// refused.
std::vector<std::string> RootNames(std::string* why) {
  std::vector<std::string> names;
  std::unique_ptr<Drive> drive = OpenConfiguredDrive(why, DriveAccess::kReadOnly);
  if (!drive) return names;
  uint16_t error = 0;
  std::shared_ptr<Listing> root = drive->OpenRoot(&error);
  EXPECT_TRUE(root) << "DOS error " << error;
  if (root)
    for (const DirEntry& entry : root->entries) names.push_back(entry.name);
  return names;
}

// A drive named outside ASCII is that directory, never "DOS" beside it,
// which a full-width name folds into by best fit. The long name needs more
// than a first guess of the value's length.
TEST(WinOpenDrive, TheDriveIsTheDirectorySpelledExactly) {
  const std::wstring cases[] = {
      L"\u0394\u03bf\u03ba\u03b9\u03bc\u03ae",  // Greek
      L"\u65e5\u672c\u8a9e",                    // Japanese
      L"\uff24\uff2f\uff33",                    // full-width DOS
      std::wstring(120, L'\u03ba'),
  };
  for (const std::wstring& name : cases) {
    SCOPED_TRACE(WideToUtf8(name));
    WinTree folder;
    folder.AddFile(L"DOS\\KEEP.BAK", 0);
    folder.AddFile(name + L"\\GO.BAK", 0);
    DriveVariable drive(folder.Path(name).wstring());
    std::string why;
    EXPECT_EQ(RootNames(&why), std::vector<std::string>{"GO.BAK"}) << why;
  }
}

// A name with half of a surrogate pair alone would become U+FFFD on its way
// to the drive, and so the name of the directory beside it: it is refused.
TEST(WinOpenDrive, ANameWithAnUnpairedSurrogateIsRefused) {
  WinTree folder;
  folder.AddFile(L"ab\uFFFD\\KEEP.BAK", 0);
  DriveVariable drive(folder.Path(L"ab").wstring() + L"\xD800");
  std::string why;
  EXPECT_TRUE(RootNames(&why).empty());
  EXPECT_NE(why.find(" as drive C: its name holds an unpaired UTF-16 surrogate"), std::string::npos) << why;
}

// Set but empty is refused; only a variable that is not set at all means the
// current directory.
TEST(WinOpenDrive, AnEmptyNameIsRefusedAndNoNameIsTheCurrentDirectory) {
  WinTree folder;
  folder.AddFile(L"HERE.BAK", 0);
  {
    DriveVariable drive{std::wstring()};
    std::string why;
    EXPECT_TRUE(RootNames(&why).empty());
    EXPECT_EQ(why, "DORVEX_DRIVE is set but empty");
  }
  std::wstring before(MAX_PATH + 1, L'\0');
  before.resize(GetCurrentDirectoryW(MAX_PATH + 1, before.data()));
  ASSERT_TRUE(SetCurrentDirectoryW(folder.Path(L"").c_str()));
  {
    DriveVariable drive(std::nullopt);
    std::string why;
    EXPECT_EQ(RootNames(&why), std::vector<std::string>{"HERE.BAK"}) << why;
  }
  SetCurrentDirectoryW(before.c_str());
}

}  // namespace
}  // namespace dorvex
