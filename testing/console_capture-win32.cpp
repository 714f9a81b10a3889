#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "testing/console_capture.h"

namespace dorvex {
namespace {

// A temporary file that goes when its last handle closes.
int TemporaryFile() {
  wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
  if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"con", 0, name)) return -1;
  HANDLE handle =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
}

}  // namespace

ConsoleCapture::ConsoleCapture(ConsoleColour colour, int width) : fd_(TemporaryFile()) {
  StartConsoleOn(fd_, colour, width);
}

ConsoleCapture::~ConsoleCapture() {
  ConsoleExit();
  _close(fd_);
}

std::string ConsoleCapture::Take() {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  std::string out;
  char buffer[4096];
  for (;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(taken_);
    DWORD n = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &n, &at) || n == 0) break;
    out.append(buffer, n);
    taken_ += static_cast<long>(n);
  }
  return out;
}

}  // namespace dorvex
