// Any bytes as an AVI file: parsing ends without overrunning, and every chunk
// it lists lies inside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../src/avi/AviFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tffa::avi;
  MemorySource source(data, size);
  ParsedAvi avi;
  const char* error = nullptr;
  if (!parseAvi(source, avi, &error)) {
    if (error == nullptr) __builtin_trap();
    return 0;
  }
  if (avi.video.present && (avi.frameBytes == 0 || avi.frameBytes > kMaxFrameBytes)) __builtin_trap();
  for (const ParsedStream* s : {&avi.video, &avi.audio}) {
    for (const ChunkPosition& c : s->chunks)
      if (c.offset > size || c.size > size - c.offset) __builtin_trap();
  }
  // Read the first frames as the reader does: a frame that the input cannot hold is a short read.
  std::vector<uint8_t> frame;
  for (size_t i = 0; i < avi.video.chunks.size() && i < 4; ++i) {
    frame.resize(avi.frameBytes);
    const DWORD got = source.read(avi.video.chunks[i].offset, frame.data(), avi.frameBytes);
    if (got > avi.frameBytes) __builtin_trap();
  }
  return 0;
}
