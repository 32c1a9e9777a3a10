// Makes a firmware image of the newest card family in the format the card
// loads, at build time:
//   make_firmware_image OUT CARDTYPE VERSION SIZE [checksum|truncate]
// SIZE is the image's length in bytes (0: an empty file); "checksum" flips
// one content bit, "truncate" writes only the first two thirds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quill/QuillCard.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s OUT CARDTYPE VERSION SIZE [checksum|truncate]\n", argv[0]);
    return 2;
  }
  const uint32_t type = uint32_t(strtoul(argv[2], nullptr, 0));
  const uint32_t version = uint32_t(strtoul(argv[3], nullptr, 0));
  const size_t size = size_t(strtoull(argv[4], nullptr, 0));
  const char* damage = argc > 5 ? argv[5] : "";
  std::vector<uint8_t> image;
  if (size >= tarnhw::kQuillImageHeaderBytes) {
    image = tarnhw::MakeQuillImage(type, version, size - tarnhw::kQuillImageHeaderBytes);
  } else if (size) {
    fprintf(stderr, "%s: an image has at least %zu bytes\n", argv[0], tarnhw::kQuillImageHeaderBytes);
    return 2;
  }
  if (!strcmp(damage, "checksum") && !image.empty()) image[image.size() / 2] ^= 0x04;
  if (!strcmp(damage, "truncate")) image.resize(image.size() * 2 / 3);
  FILE* out = fopen(argv[1], "wb");
  if (!out) {
    perror(argv[1]);
    return 1;
  }
  const bool ok = fwrite(image.data(), 1, image.size(), out) == image.size();
  return fclose(out) == 0 && ok ? 0 : 1;
}
