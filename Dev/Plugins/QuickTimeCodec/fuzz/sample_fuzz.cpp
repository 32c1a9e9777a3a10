// A sample of any bytes through one of the codec's decompressors in the
// component host, at a frame size the input gives, as QuickTime draws it.
// The host's size query and draw; the host's books must balance after each
// sample.
//
// Input: the decompressor (byte 0), the width (bytes 1-2, 1 to 1024), the
// height (byte 3, 1 to 64), slack added to the destination's row bytes
// (byte 4, in pixels), then the sample.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qthost/host.h"

namespace {

const char* const kDecompressors[] = {"TarnCodecDesktop", "TarnDesktopRGBCodec", "TarnCodecDesktopV210"};

qthost::Host& Registered() {
  static qthost::Host* host = [] {
    auto* h = new qthost::Host;
    std::string error;
    if (!h->RegisterModule("Tarnfellcodec.qtx", qthost::CardCodecEntries(), &error)) __builtin_trap();
    return h;
  }();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  qthost::Host& host = Registered();
  const char* entry = kDecompressors[data[0] % 3];
  const int width = (data[1] | data[2] << 8) % 1024 + 1;
  const int height = data[3] % 64 + 1;
  const int rowBytes = (width + data[4] % 16) * 4;
  const std::vector<uint8_t> sample(data + 5, data + size);
  ComponentInstance dec = host.Open(entry);
  if (dec == nullptr) __builtin_trap();
  // The host's size query first, as QuickTime asks it of a sample.
  int32_t bytes = 0;
  host.Select(dec, 8,
              {0, reinterpret_cast<intptr_t>(sample.data()), intptr_t(sample.size()), 0, reinterpret_cast<intptr_t>(&bytes)});
  std::vector<uint8_t> pixels;
  host.Decompress(dec, sample, width, height, rowBytes, &pixels);
  host.Close(dec);
  if (!host.Unbalanced().empty()) __builtin_trap();
  return 0;
}
