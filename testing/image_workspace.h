#pragma once
// A scoped directory for tests on FAT disk images: the images are made,
// looked at and checked there by dosfstools and mtools, run from bash
// scripts with those tools on the path and times taken as UTC.

#include <string>

#include "testing/temp_tree.h"

namespace dorvex {

/// `s` quoted for bash, as one word.
std::string Quote(const std::string& s);

class ImageWorkspace {
 public:
  /// The directory, empty, under $TMPDIR (or /tmp); removed with the object.
  ImageWorkspace() = default;

  /// The directory's absolute host path.
  const std::string& Dir() const { return tree_.Root(); }
  /// The host path of `name` in the directory.
  std::string Path(const std::string& name) const { return tree_.Path(name); }

  /// Runs `script` under `set -e` in the directory and returns its standard
  /// output; a failing script fails the test.
  std::string Sh(const std::string& script) const;
  /// The exit code of `script`, its output thrown away; -1 when a signal
  /// ended it.
  int ShCode(const std::string& script) const;

 private:
  TempTree tree_;
};

}  // namespace dorvex
