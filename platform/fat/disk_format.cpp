#include "platform/fat/disk_format.h"

#include <cstring>

namespace dorvex {
namespace {

bool Has(const std::vector<uint8_t>& bytes, size_t offset, const char* magic, size_t n) {
  return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, magic, n) == 0;
}

}  // namespace

DiskFormat FormatOfDisk(const std::vector<uint8_t>& head, const std::vector<uint8_t>& tail) {
  if (Has(head, 0, "QFI\xfb", 4)) return DiskFormat::kQcow2;
  if (Has(head, 0, "KDMV", 4)) return DiskFormat::kVmdk;
  if (Has(head, 0, "# Disk DescriptorFile", 21)) return DiskFormat::kVmdkDescriptor;
  if (Has(head, 0x40, "\x7f\x10\xda\xbe", 4)) return DiskFormat::kVdi;
  if (Has(head, 0, "vhdxfile", 8)) return DiskFormat::kVhdx;
  // A dynamic VHD opens with a copy of its footer; a fixed one has only the
  // footer, after the data.
  if (Has(head, 0, "conectix", 8)) return DiskFormat::kVhd;
  if (tail.size() == 512 && Has(tail, 0, "conectix", 8)) return DiskFormat::kFixedVhd;
  return DiskFormat::kRaw;
}

const char* QemuFormatName(DiskFormat format) {
  switch (format) {
    case DiskFormat::kQcow2:
      return "qcow2";
    case DiskFormat::kVmdk:
    case DiskFormat::kVmdkDescriptor:
      return "vmdk";
    case DiskFormat::kVdi:
      return "vdi";
    case DiskFormat::kVhd:
      return "vpc";
    case DiskFormat::kVhdx:
      return "vhdx";
    case DiskFormat::kRaw:
    case DiskFormat::kFixedVhd:
      break;
  }
  return "";
}

}  // namespace dorvex
