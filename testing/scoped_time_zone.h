#pragma once
// Sets TZ for the life of the object, so that a test knows the local times
// it reads and writes, and gives the old value back afterwards.

#include <cstdlib>
#include <ctime>
#include <string>

namespace dorvex {

/// TZ as a test sets it, until the object goes.
class ScopedTimeZone {
 public:
  /// Sets TZ to `tz` ("XST-3", "UTC0") and makes the C library read it.
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  /// Puts TZ back as it was, unset if it was unset.
  ~ScopedTimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace dorvex
