// End-to-end tests of dorvex.exe under wine on Linux trees, where wine shows
// things otherwise than either system: a Unix symbolic link appears as what
// it points to. They run when tools/test windows sets DORVEX_TEST_PROGRAM to
// wine64 dorvex.exe, and are skipped otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/screen.h"
#include "testing/temp_tree.h"

namespace dorvex {
namespace {

bool UnderWine() {
  const char* program = std::getenv("DORVEX_TEST_PROGRAM");
  return program && std::string(program).find("wine") != std::string::npos;
}

// Wine opens a link's target for an erase: dorvex.exe must see that the file
// it holds is not the entry it listed, and refuse, and never enter a linked
// directory. Nothing on the other side may change.
TEST(WineE2e, UnixLinksOutOfTheDriveAreNeitherErasedThroughNorEntered) {
  if (!UnderWine()) GTEST_SKIP() << "only for dorvex.exe under wine";
  TempTree outside, tree;
  outside.AddFile("KEEP.BAK", 100);
  outside.AddFile("DIR/INNER.BAK", 5);
  outside.AddFile("DIR/EMPTY.TXT", 0);
  tree.AddLink("X.BAK", outside.Path("KEEP.BAK"));
  tree.AddLink("LINKDIR", outside.Path("DIR"));
  tree.AddFile("WORK/Z.BAK", 1);
  const std::string before = outside.Snapshot();
  for (const char* option : {"B", "N", "!"}) {
    SCOPED_TRACE(option);
    RunOptions o;
    o.args = {option};
    o.cwd = tree.Root();
    o.drive = tree.Root();
    RunResult r = RunProgram(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    for (const std::string& line : r.Lines()) {
      EXPECT_EQ(line.find("LINKDIR\\"), std::string::npos) << "a linked directory was entered: " << line;
      if (line.find("X.BAK") != std::string::npos) {
        EXPECT_EQ(line, "Error trying to erase -> C:\\X.BAK");
      }
    }
    EXPECT_EQ(outside.Snapshot(), before);
    EXPECT_TRUE(tree.Exists("X.BAK"));
  }
  EXPECT_FALSE(tree.Exists("WORK/Z.BAK"));
}

}  // namespace
}  // namespace dorvex
