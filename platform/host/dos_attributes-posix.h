#pragma once
// What DOS sees of a host entry besides its name: its attribute byte and the
// DOS stamp of its modification time.

#include <sys/stat.h>

#include <cstdint>

namespace dorvex {

/// The DOS attribute byte of entry `name` of the directory open on `dir_fd`,
/// whose status is `st`: the bits that user.DOSATTRIB holds (archive for a
/// file without it), and read-only for a file its owner cannot write. Clears *xattrs when the file system has no extended
/// attributes, so that they are not asked for again. Safe on any thread.
uint8_t DosAttributesOf(int dir_fd, const char* name, const struct stat& st, bool* xattrs);

/// The DOS stamp of a modification time in seconds, in local time; one too
/// far from now for the host's calendar is clamped to its nearer end.
uint32_t DosTimeOf(int64_t host_seconds);

}  // namespace dorvex
