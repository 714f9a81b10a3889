#include "testing/image_workspace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace dorvex {

namespace {

// mkfs.fat and fsck.fat live in sbin; MTOOLS_SKIP_CHECK keeps mtools from
// refusing images whose geometry it doubts; touch and mtools stamp files in
// local time, here UTC.
constexpr const char* kToolEnvironment = "export MTOOLS_SKIP_CHECK=1 TZ=UTC PATH=\"$PATH:/usr/sbin:/sbin\"; ";

}  // namespace

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ImageWorkspace::Sh(const std::string& script) const {
  std::string full = std::string("set -e; ") + kToolEnvironment + "cd " + Quote(Dir()) + "; " + script;
  FILE* p = popen(("bash -c " + Quote(full)).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << script << "\n" << out;
  return out;
}

int ImageWorkspace::ShCode(const std::string& script) const {
  std::string full = kToolEnvironment + std::string("cd ") + Quote(Dir()) + "; " + script + " >/dev/null 2>&1";
  int rc = std::system(("bash -c " + Quote(full)).c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace dorvex
