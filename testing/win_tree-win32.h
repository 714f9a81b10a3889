#pragma once
// A directory tree of a Windows test's own, made with Windows' own calls in
// the temporary directory and removed with all it holds at the end.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/console/charset-win32.h"

namespace dorvex {

class WinTree {
 public:
  WinTree() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    root_ = std::filesystem::path(temp) / (L"dorvex-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                           std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter_++));
    std::filesystem::create_directories(root_);
  }
  ~WinTree() {
    // Read-only files must become writable before they can go.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path Path(const std::wstring& rel) const { return root_ / rel; }
  std::string Root() const { return WideToUtf8(root_.wstring()); }

  void AddFile(const std::wstring& rel, size_t size, DWORD attributes = 0) const {
    std::filesystem::create_directories(Path(rel).parent_path());
    HANDLE h = CreateFileW(Path(rel).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string data(size, 'x');
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(size), &put, nullptr));
    CloseHandle(h);
    if (attributes) {
      ASSERT_TRUE(SetFileAttributesW(Path(rel).c_str(), attributes));
    }
  }
  bool Exists(const std::wstring& rel) const { return std::filesystem::exists(Path(rel)); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

}  // namespace dorvex
