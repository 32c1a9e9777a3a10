// The stored configuration record as the device reads it back (44 bytes,
// taken as they are), placing a rendered image on the card's frame: the
// placement, offsets, scaling and border colour it holds, at frame and image
// sizes the input gives.
//
// Input: the record (bytes 0-43), the frame's width and height (bytes 44-47,
// 1 to 2048 and 1 to 1200), the image's (bytes 48-51, 0 to 1023 each); the
// image's pixels are the rest of the input, repeated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "placement.h"

namespace {

int Word(const uint8_t* p) { return p[0] | p[1] << 8; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = sizeof(tfxio::TFXConfig) + 8;
  if (size < kHead) return 0;
  tfxio::TFXConfig config;
  std::memcpy(&config, data, sizeof config);
  const uint8_t* sizes = data + sizeof config;
  const int W = Word(sizes) % 2048 + 1, H = Word(sizes + 2) % 1200 + 1;
  const int w = Word(sizes + 4) % 1024, h = Word(sizes + 6) % 1024;
  std::vector<uint8_t> image(size_t(w) * size_t(h) * 4);
  const size_t rest = size - kHead;
  for (size_t i = 0; rest > 0 && i < image.size(); ++i) image[i] = data[kHead + i % rest];
  std::vector<uint8_t> frame(size_t(W) * size_t(H) * 4);
  tfxio::PlaceImage(frame.data(), W, H, image.empty() ? nullptr : image.data(), w, h, config);
  return 0;
}
