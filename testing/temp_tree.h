#pragma once
// A scoped temporary directory tree for tests that work on real files. Paths
// below the root are given with "/" ("WORK/NOTES.BAK"); a failing system call
// throws std::system_error, which fails the test.

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvex {

/// A local date and time, as a file's modification time.
struct LocalTime {
  int year, month, day, hour, minute, second;
};

class TempTree {
 public:
  /// Creates an empty directory under $TMPDIR (or /tmp).
  TempTree();
  /// Removes the tree and everything in it, read-only parts included.
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  /// The absolute host path of the root.
  const std::string& Root() const { return root_; }
  /// The host path of `rel` below the root; "" gives the root.
  std::string Path(std::string_view rel) const;

  /// Creates directory `rel` and its missing parents.
  void AddDir(std::string_view rel);
  /// Creates file `rel` of `size` bytes (sparse) and its missing parents.
  void AddFile(std::string_view rel, uint64_t size = 0);
  /// Creates a symbolic link `rel` pointing at `target`, and its missing parents.
  void AddLink(std::string_view rel, const std::string& target);

  /// Sets the modification time of `rel` itself (a link is not followed).
  /// Returns false when the file system cannot hold that time (many stop in
  /// 2038).
  bool SetTime(std::string_view rel, const LocalTime& time);
  /// Sets the modification time of every entry below the root, innermost
  /// first, so that making the tree leaves no other times behind.
  void SetAllTimes(const LocalTime& time);
  /// Stores DOS attributes in user.DOSATTRIB as Samba writes them ("0x21").
  /// Returns false when the file system keeps no user extended attributes.
  bool SetDosAttributes(std::string_view rel, uint8_t attr);
  /// Takes every write permission away from `rel` (chmod a-w).
  void MakeReadOnly(std::string_view rel);

  /// Fills the root with a tree that is the same on every run: about
  /// `dirs` directories up to seven levels deep, some of them hidden, one past
  /// the DOS path limit, each with a few files of every swept kind and of
  /// none, of varied sizes and times, some with names not in ASCII. For walks that must come out the same
  /// however the tree is read.
  void AddBusyTree(int dirs);

  /// Whether `rel` exists; a link counts whatever it points at.
  bool Exists(std::string_view rel) const;
  /// One sorted line per entry below the root with everything a sweep could
  /// change: type, size, mode, inode, modification and change times, link
  /// target and user.DOSATTRIB.
  std::string Snapshot() const;

 private:
  std::string root_;
};

}  // namespace dorvex
