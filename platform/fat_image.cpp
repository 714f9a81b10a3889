#include "platform/open_drive.h"

namespace dorvex {

std::unique_ptr<Drive> OpenImageDrive(const std::string&, std::string* why) {
  *why = "disk images are not supported yet";
  return nullptr;
}

}  // namespace dorvex
