#include "testing/console_capture.h"

#include <sys/mman.h>
#include <unistd.h>

namespace dorvex {

ConsoleCapture::ConsoleCapture(ConsoleColour colour, int width) : fd_(memfd_create("console", MFD_CLOEXEC)) {
  StartConsoleOn(fd_, colour, width);
}

ConsoleCapture::~ConsoleCapture() {
  ConsoleExit();
  close(fd_);
}

std::string ConsoleCapture::Take() {
  SendKeptText();
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = pread(fd_, buffer, sizeof buffer, taken_);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    taken_ += n;
  }
  return out;
}

}  // namespace dorvex
