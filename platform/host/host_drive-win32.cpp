// A Windows directory, or a whole drive such as E:\, standing as a DOS drive.
//
// Each directory is read once, through its own handle, into a listing: its
// entries whose long names DOS can hold, in the byte order of their DOS
// names, with Windows' attributes, which are DOS's. The short 8.3 aliases of
// other names are never used: they are made up by Windows, differ from one
// copy of a tree to the next, and would let DOS reach a file that it cannot
// name. Each directory is opened relative to its parent's handle without
// following a reparse point, and must be the directory that the listing saw
// (the same file ID on the same volume); symbolic links and junctions to
// directories are listed and never entered, those to files are files of their
// own. An erase opens the entry relative to its directory's handle, checks it
// against the listing, and marks that very handle for deletion: no path is
// ever resolved again between the check and the erase.

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/text.h"
#include "platform/charset-win32.h"
#include "platform/dos.h"
#include "platform/drive.h"
#include "platform/host/seen_names.h"
#include "platform/open_drive.h"

namespace dorvex {
namespace {

// Where a file is, and whether it is still the one that was listed.
struct Identity {
  DWORD volume = 0;
  uint64_t file_id = 0;
  bool operator==(const Identity&) const = default;
};

// What the listing saw of a host entry.
struct HostEntry {
  std::wstring host_name;
  uint64_t file_id = 0;
  DWORD attributes = 0;
  int64_t size = 0;
  int64_t write_time = 0;
  int64_t change_time = 0;
};

class HostListing : public Listing {
 public:
  ~HostListing() override {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  Identity self;
  std::wstring final_path;  // where the system says the directory is
  int64_t write_time = 0;
  std::vector<HostEntry> host;  // beside entries; empty names for "." and ".."
};

constexpr DWORD kDosAttributeBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE;

uint8_t DosAttributes(DWORD windows) { return static_cast<uint8_t>(windows & kDosAttributeBits); }

// The DOS stamp of a FILETIME in ticks; a listing keeps the ticks, and only
// a stamp that is shown is converted.
uint32_t DosTimeOf(int64_t ticks) {
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME universal{}, local{};
  DateTimeParts parts;
  if (ticks < 0 || !FileTimeToSystemTime(&utc, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    parts.year = ticks < 0 ? 0 : 65535;  // clamped to the nearer end
    return PackDosTime(parts);
  }
  parts.year = local.wYear;
  parts.month = local.wMonth;
  parts.day = local.wDay;
  parts.hour = local.wHour;
  parts.min = local.wMinute;
  parts.sec = std::min<uint16_t>(local.wSecond, 59);
  return PackDosTime(parts);
}

// Opens `name` (one path component; empty for `dir` itself) relative to the
// directory handle `dir`, never following a reparse point. Returns the NT
// status.
NTSTATUS OpenRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG options, HANDLE* out) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.data());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  *out = INVALID_HANDLE_VALUE;
  NTSTATUS status = NtCreateFile(out, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) *out = INVALID_HANDLE_VALUE;
  return status;
}

constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

// The DOS error for a directory that could not be opened or read, by Windows
// error code: one gone or no longer a directory is not there for DOS, while
// one that may not be read, or whose reading failed, is a failure the run
// reports.
uint16_t DirectoryError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      return kDosPathNotFound;
    case ERROR_ACCESS_DENIED:
      return kDosAccessDenied;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kDosTooManyOpenFiles;
    case ERROR_READ_FAULT:
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_IO_DEVICE:
      return kDosReadFault;
    default:
      return kDosGeneralFailure;
  }
}

// What a handle's file is now: identity, attributes, size and times.
struct Status {
  Identity identity;
  DWORD attributes = 0;
  int64_t size = 0;
  int64_t write_time = 0;
  int64_t change_time = 0;
};

bool StatusOf(HANDLE handle, Status* status) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return false;
  status->identity = {info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  status->attributes = basic.FileAttributes;
  status->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  status->write_time = basic.LastWriteTime.QuadPart;
  status->change_time = basic.ChangeTime.QuadPart;
  return true;
}

// The DOS name of the host name `name`, or false when DOS cannot hold it;
// *exact when the host already spells it so, capitals and all.
bool HostDosName(std::wstring_view name, std::string* dos, bool* exact) {
  if (name.empty() || name[0] == L'.') return false;  // ".", ".." and names DOS cannot hold
  std::string cp437;
  if (!WideToCp437(name, Unconvertible::kFail, &cp437)) return false;
  *dos = UpCaseText(cp437);
  if (!IsValidDosName(*dos)) return false;
  *exact = *dos == cp437;
  return true;
}

bool SameTextIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The full path of the file open on `handle`, "\\?\" and all. Some file
// systems give no normalized name; the name as opened serves there, for the
// directory and its entries alike.
std::wstring FinalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD form = FILE_NAME_NORMALIZED;
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), form);
    if (n == 0 && form == FILE_NAME_NORMALIZED) {
      form = FILE_NAME_OPENED;
      continue;
    }
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
}

// Whether the file open on `handle` is the entry `name` of the directory at
// `dir_path`, and not what it leads to. Windows opens a reparse point itself
// with FILE_OPEN_REPARSE_POINT; Wine shows a Unix symbolic link as what it
// points to and opens that, so there the path is what tells them apart.
bool IsEntryOf(HANDLE handle, const std::wstring& dir_path, std::wstring_view name) {
  std::wstring path = FinalPath(handle);
  if (dir_path.empty() || path.size() != dir_path.size() + 1 + name.size()) return false;
  return SameTextIgnoringCase(std::wstring_view(path).substr(0, dir_path.size()), dir_path) &&
         path[dir_path.size()] == L'\\' &&
         SameTextIgnoringCase(std::wstring_view(path).substr(dir_path.size() + 1), name);
}

class HostDrive : public Drive {
 public:
  HostDrive(HANDLE root, Identity identity) : root_(root), identity_(identity) {}
  ~HostDrive() override { CloseHandle(root_); }

  std::shared_ptr<Listing> OpenRoot(uint16_t* error) override {
    HANDLE handle;
    NTSTATUS opened = OpenRelative(root_, L"", kListAccess, FILE_DIRECTORY_FILE, &handle);
    if (opened < 0) {
      *error = DirectoryError(RtlNtStatusToDosError(opened));
      return nullptr;
    }
    return Read(handle, nullptr, identity_.file_id, error);
  }

  std::shared_ptr<Listing> OpenChild(Listing& parent, size_t index, uint16_t* error) override {
    auto& dir = static_cast<HostListing&>(parent);
    const HostEntry& h = dir.host[index];
    *error = kDosPathNotFound;
    // Links and mount points stay shut.
    if (!(h.attributes & FILE_ATTRIBUTE_DIRECTORY) || (h.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return nullptr;
    HANDLE handle;
    NTSTATUS opened = OpenRelative(dir.handle, h.host_name, kListAccess, FILE_DIRECTORY_FILE, &handle);
    if (opened < 0) {
      *error = DirectoryError(RtlNtStatusToDosError(opened));
      return nullptr;
    }
    if (!IsEntryOf(handle, dir.final_path, h.host_name)) {
      CloseHandle(handle);
      return nullptr;
    }
    return Read(handle, &dir, h.file_id, error);
  }

  uint16_t Erase(Listing& dir_listing, size_t index) override {
    auto& dir = static_cast<HostListing&>(dir_listing);
    const HostEntry& h = dir.host[index];
    HANDLE handle;
    NTSTATUS opened =
        OpenRelative(dir.handle, h.host_name, DELETE | FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, &handle);
    if (opened < 0) {
      DWORD why = RtlNtStatusToDosError(opened);
      return why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND ? kDosFileNotFound : kDosAccessDenied;
    }
    uint16_t result = kDosAccessDenied;
    Status now;
    // Another file under the same name, or the same file changed since it
    // was listed (an empty file that has received data, a file made
    // read-only), is not erased.
    if (StatusOf(handle, &now) && IsEntryOf(handle, dir.final_path, h.host_name) &&
        now.identity == Identity{identity_.volume, h.file_id} &&
        !((now.attributes ^ h.attributes) & (kDosAttributeBits | FILE_ATTRIBUTE_REPARSE_POINT)) && now.size == h.size &&
        now.write_time == h.write_time && now.change_time == h.change_time &&
        !(now.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) {
      FILE_DISPOSITION_INFO dispose{};
      dispose.DeleteFile = TRUE;
      if (SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose)) result = kDosOk;
    }
    CloseHandle(handle);
    return result;
  }

  std::string CurrentPath() override {
    HANDLE here = CreateFileW(L".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (here == INVALID_HANDLE_VALUE) return {};
    std::wstring path = FinalPath(here), root = FinalPath(root_);
    CloseHandle(here);
    while (!root.empty() && root.back() == L'\\') root.pop_back();
    if (root.empty() || path.size() < root.size() || !SameTextIgnoringCase(path.substr(0, root.size()), root) ||
        (path.size() > root.size() && path[root.size()] != L'\\'))
      return {};
    // Each directory on the way must be one that its parent's listing shows,
    // under the name DOS sees it by, and that the walk could enter.
    std::string dos;
    uint16_t error = 0;
    std::shared_ptr<Listing> dir = OpenRoot(&error);
    size_t pos = root.size();
    while (dir && pos + 1 < path.size()) {
      size_t next = path.find(L'\\', pos + 1);
      std::wstring_view part =
          std::wstring_view(path).substr(pos + 1, next == std::wstring::npos ? next : next - pos - 1);
      const auto& listing = static_cast<const HostListing&>(*dir);
      size_t index = 0;
      while (index < listing.host.size() &&
             (listing.host[index].host_name.empty() || !SameTextIgnoringCase(listing.host[index].host_name, part)))
        ++index;
      if (index == listing.host.size()) return {};  // DOS cannot name the way there
      if (!dos.empty()) dos += '\\';
      dos += listing.entries[index].name;
      dir = OpenChild(*dir, index, &error);
      pos = next == std::wstring::npos ? path.size() : next;
    }
    if (!dir) return {};
    return dos;
  }

 private:
  using Candidate = NameCandidate<HostEntry>;

  // Reads the directory open on `handle` (which the listing takes over);
  // `parent` is the parent's listing (nullptr for the root) and `listed_id`
  // the file ID under which it listed this directory.
  std::shared_ptr<Listing> Read(HANDLE handle, const HostListing* parent, uint64_t listed_id, uint16_t* error) {
    auto listing = std::make_shared<HostListing>();
    listing->handle = handle;
    *error = kDosPathNotFound;
    Status self;
    // A directory put in the place of the listed one, a reparse point, or
    // a directory of another volume is not entered under its name.
    if (!StatusOf(handle, &self) || self.identity != Identity{identity_.volume, listed_id} ||
        !(self.attributes & FILE_ATTRIBUTE_DIRECTORY) || (self.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return nullptr;
    listing->self = self.identity;
    listing->final_path = FinalPath(handle);
    // The root's path ends in a backslash when it is a whole drive.
    if (!listing->final_path.empty() && listing->final_path.back() == L'\\') listing->final_path.pop_back();
    listing->write_time = self.write_time;
    std::vector<Candidate> found;
    alignas(8) static thread_local char buffer[65536];
    FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!GetFileInformationByHandleEx(handle, what, buffer, sizeof buffer)) {
        // Names without their details would pass for an empty directory.
        DWORD why = GetLastError();
        if (why != ERROR_NO_MORE_FILES) {
          *error = DirectoryError(why);
          return nullptr;
        }
        break;
      }
      what = FileIdBothDirectoryInfo;
      for (size_t at = 0;;) {
        const auto* d = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
        std::wstring_view name(d->FileName, d->FileNameLength / sizeof(wchar_t));
        std::string dos;
        bool exact = false;
        if (HostDosName(name, &dos, &exact) && !(d->FileAttributes & FILE_ATTRIBUTE_DEVICE)) {
          bool is_dir = d->FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
          Candidate c;
          c.exact = exact;
          c.entry.name = std::move(dos);
          c.entry.attr = DosAttributes(d->FileAttributes);
          c.entry.size = is_dir ? 0 : static_cast<uint64_t>(d->EndOfFile.QuadPart);
          c.entry.time = {d->LastWriteTime.QuadPart, DosTimeOf};
          c.host = {std::wstring(name),        static_cast<uint64_t>(d->FileId.QuadPart),
                    d->FileAttributes,         d->EndOfFile.QuadPart,
                    d->LastWriteTime.QuadPart, d->ChangeTime.QuadPart};
          found.push_back(std::move(c));
        }
        if (d->NextEntryOffset == 0) break;
        at += d->NextEntryOffset;
      }
    }
    listing->entries.reserve(found.size() + 2);
    listing->host.reserve(found.size() + 2);
    if (parent) {
      listing->entries.push_back({".", kAttrDirectory, {listing->write_time, DosTimeOf}, 0});
      listing->entries.push_back({"..", kAttrDirectory, {parent->write_time, DosTimeOf}, 0});
      listing->host.resize(2);
    }
    AppendSeenNames(found, &listing->entries, &listing->host);
    *error = kDosOk;
    return listing;
  }

  HANDLE root_;
  Identity identity_;
};

// The identity of the directory at `path`, following links as a user's path
// would; false when it cannot be opened.
bool IdentityOfPath(const std::wstring& path, Identity* identity) {
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  Status status;
  bool ok = StatusOf(handle, &status);
  CloseHandle(handle);
  *identity = status.identity;
  return ok;
}

// Why the directory `identity` may not be swept, or empty: the root of the
// system drive and the Windows directory are the host's own, as / is on
// Linux. They are known by identity, however the path reaches them.
std::string RefusalOf(const Identity& identity) {
  wchar_t windows[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  Identity known;
  if (n > 0 && n <= MAX_PATH) {
    std::wstring dir(windows, n);
    if (IdentityOfPath(dir, &known) && known == identity) return "refusing to sweep the Windows directory";
    std::wstring system_root = dir.size() >= 2 && dir[1] == L':' ? dir.substr(0, 2) + L"\\" : std::wstring();
    const wchar_t* system_drive = _wgetenv(L"SystemDrive");
    for (std::wstring root : {system_root, std::wstring(system_drive ? system_drive : L"") + L"\\"})
      if (root.size() > 1 && IdentityOfPath(root, &known) && known == identity)
        return "refusing to sweep the root directory of the system drive";
  }
  // Under Wine, the root of the Unix host, which the path \\?\unix\ names
  // there and nowhere else.
  if (IdentityOfPath(L"\\\\?\\unix\\", &known) && known == identity)
    return "refusing to sweep the host's root directory";
  return {};
}

}  // namespace

std::unique_ptr<Drive> OpenHostDrive(const std::string& path, std::string* why) {
  std::wstring wide = Utf8ToWide(path);
  HANDLE root = CreateFileW(wide.c_str(), kListAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (root == INVALID_HANDLE_VALUE) {
    *why = SystemErrorText(GetLastError());
    return nullptr;
  }
  Status status;
  if (!StatusOf(root, &status) || !(status.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *why = "not a directory";
    CloseHandle(root);
    return nullptr;
  }
  std::string refusal = RefusalOf(status.identity);
  if (!refusal.empty()) {
    *why = refusal;
    CloseHandle(root);
    return nullptr;
  }
  // A drive whose root cannot be read would sweep as if it were empty.
  alignas(8) char probe[4096];
  if (!GetFileInformationByHandleEx(root, FileIdBothDirectoryRestartInfo, probe, sizeof probe) &&
      GetLastError() != ERROR_NO_MORE_FILES) {
    *why = "cannot read the directory: " + SystemErrorText(GetLastError());
    CloseHandle(root);
    return nullptr;
  }
  return std::make_unique<HostDrive>(root, status.identity);
}

}  // namespace dorvex
