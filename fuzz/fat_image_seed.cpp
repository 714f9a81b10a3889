// Makes a fuzz seed of a disk image: its size as 4 bytes, little-endian, and
// its bytes up to the last one that is not zero (see
// platform/fat/fat_image_fuzz.cpp).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fat_image_seed IMAGE SEED\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string image(std::istreambuf_iterator<char>(in), {});
  if (!in.eof() && in.fail()) return 1;
  size_t used = image.find_last_not_of('\0');
  used = used == std::string::npos ? 0 : used + 1;
  auto size = static_cast<uint32_t>(image.size());
  std::ofstream out(argv[2], std::ios::binary);
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>(size >> (8 * i)));
  out.write(image.data(), static_cast<std::streamsize>(used));
  return out ? 0 : 1;
}
