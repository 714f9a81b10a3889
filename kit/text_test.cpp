#include "kit/text.h"

#include <gtest/gtest.h>

namespace dorvex {
namespace {

TEST(TwoDigits, Samples) {
  EXPECT_EQ("00", TwoDigits(0));
  EXPECT_EQ("09", TwoDigits(9));
  EXPECT_EQ("10", TwoDigits(10));
  EXPECT_EQ("99", TwoDigits(99));
  EXPECT_EQ("100", TwoDigits(100));
  EXPECT_EQ("65535", TwoDigits(65535));
}

TEST(UpCaseIntl, AsciiAndUnchangedRanges) {
  EXPECT_EQ('A', UpCaseIntl('a'));
  EXPECT_EQ('Z', UpCaseIntl('z'));
  for (int c : {0x00, 0x41, 0x60, 0x7B, 0x7F}) EXPECT_EQ(c, UpCaseIntl(static_cast<unsigned char>(c))) << c;
  for (int c = 0xA6; c <= 0xFF; ++c) EXPECT_EQ(c, UpCaseIntl(static_cast<unsigned char>(c))) << c;
  for (int c = 0x9B; c <= 0x9F; ++c) EXPECT_EQ(c, UpCaseIntl(static_cast<unsigned char>(c))) << c;
}

TEST(UpCaseIntl, CodePage437Letters) {
  struct {
    unsigned char in, out;
  } cases[] = {
      {0x82, 'E'},
      {0x94, 0x99},
      {0xA4, 0xA5},
      {0x81, 0x9A},
      {0x84, 0x8E},
      {0x86, 0x8F},
      {0x87, 0x80},
      {0x91, 0x92},
      {0x93, 'O'},
      {0x98, 'Y'},
      {0xA0, 'A'},
      {0xA1, 'I'},
      {0x8D, 'I'},
      {0x8C, 'I'},
      {0x8B, 'I'},
      {0xA2, 'O'},
      {0x95, 'O'},
      {0x80, 0x80},
      {0x90, 0x90},
      {0xA5, 0xA5},
      // The rest of the 38, so that every character from 80h to A5h is here.
      {0x83, 'A'},
      {0x85, 'A'},
      {0x88, 'E'},
      {0x89, 'E'},
      {0x8A, 'E'},
      {0x8E, 0x8E},
      {0x8F, 0x8F},
      {0x92, 0x92},
      {0x96, 'U'},
      {0x97, 'U'},
      {0x99, 0x99},
      {0x9A, 0x9A},
      {0x9B, 0x9B},
      {0x9C, 0x9C},
      {0x9D, 0x9D},
      {0x9E, 0x9E},
      {0x9F, 0x9F},
      {0xA3, 'U'},
  };
  bool seen[38] = {};
  for (auto c : cases) {
    EXPECT_EQ(c.out, UpCaseIntl(c.in)) << int(c.in);
    seen[c.in - 0x80] = true;
  }
  for (int i = 0; i < 38; ++i) EXPECT_TRUE(seen[i]) << "no row for " << 0x80 + i;
}

TEST(AbbreviatePath, Samples) {
  struct {
    const char* in;
    uint8_t width;
    const char* out;
  } cases[] = {
      {"", 31, ""},
      {"C:\\WORK\\ARCHIVES\\OLD\\LETTERS\\NOTES07.BAK", 31, "C:...ES\\OLD\\LETTERS\\NOTES07.BAK"},
      {"C:\\TEMP\\REPORT.BAK", 31, "C:\\TEMP\\REPORT.BAK"},
      {"0123456789012345678901234567890", 31, "0123456789012345678901234567890"},   // n = w
      {"01234567890123456789012345678901", 31, "01...67890123456789012345678901"},  // n = w + 1
      {"ABCDEFGH", 5, "AB..."},
  };
  for (auto c : cases) EXPECT_EQ(c.out, AbbreviatePath(c.in, c.width)) << c.in;
}

}  // namespace
}  // namespace dorvex
