// Helpers shared by the codec layer's tests: the allocator look-up, pictures
// whose brightness names their frame, and scratch paths.
#pragma once

#include <codec/codec_base.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/scratch.h"

namespace codec_test {

inline void* allocatorLookup(const char* name) {
  if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&std::malloc);
  if (std::strcmp(name, "free") == 0) return reinterpret_cast<void*>(&std::free);
  return nullptr;
}

inline std::string scratchPath(const std::string& name) {
  return testing_support::ScratchRoot() + "/" + name;
}

// Luma level of frame `index`: far enough apart to survive coding.
inline int lumaFor(int index) { return 32 + (index * 37) % 180; }

// A flat 8-bit 4:2:2 picture of one luma level, mid grey chroma.
inline std::vector<uint8_t> flatPicture(int width, int height, int luma, uint32_t fourcc) {
  std::vector<uint8_t> p(size_t(width) * size_t(height) * 2);
  for (size_t i = 0; i < p.size(); i += 4) {
    if (fourcc == CODEC_FOURCC_UYVY) {
      p[i] = 128, p[i + 1] = uint8_t(luma), p[i + 2] = 128, p[i + 3] = uint8_t(luma);
    } else {
      p[i] = uint8_t(luma), p[i + 1] = 128, p[i + 2] = uint8_t(luma), p[i + 3] = 128;
    }
  }
  return p;
}

// Mean luma of the first `lines` lines of a 4:2:2 picture.
inline double meanLuma(const uint8_t* p, int width, int lines, uint32_t fourcc) {
  const size_t offset = fourcc == CODEC_FOURCC_UYVY ? 1 : 0;
  double sum = 0;
  const size_t n = size_t(width) * size_t(lines);
  for (size_t i = 0; i < n; ++i) sum += p[i * 2 + offset];
  return sum / double(n);
}

}  // namespace codec_test
