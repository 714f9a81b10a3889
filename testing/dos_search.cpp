#include "testing/dos_search.h"

#include <gtest/gtest.h>

namespace dorvex {

std::vector<std::string> SearchNames(std::string_view pattern, uint8_t attr) {
  std::vector<std::string> names;
  FindRecord record;
  FindFirstEntry(pattern, attr, record);
  if (SearchError() != 0 && SearchError() != kDosNoMoreFiles) return {"error " + std::to_string(SearchError())};
  while (SearchError() == 0) {
    names.push_back(record.name);
    FindNextEntry(record);
  }
  EXPECT_EQ(kDosNoMoreFiles, SearchError());
  return names;
}

size_t IndexOf(const Listing& listing, const std::string& name) {
  for (size_t i = 0; i < listing.entries.size(); ++i)
    if (listing.entries[i].name == name) return i;
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

}  // namespace dorvex
