// The 4096-byte data header at the start of the library's own movies: a
// 'wide' atom, an open 'mdat' header and, from byte 16, the marker block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace txqt {

// Field positions below count from the marker block, so kBlockAt has to be added for a position in
// the file: the width at 62 lies at file byte 78.
constexpr size_t kHeaderBytes = 4096;
constexpr size_t kBlockAt = 16;
constexpr size_t kBlockBytes = 1024;

namespace block {
constexpr size_t kMarker = 0, kKind = 50, kBits = 54, kWord = 58, kWidth = 62, kHeight = 66, kTimeScale = 70,
                 kFrameDuration = 74, kFrameBytes = 78, kSlotBytes = 82, kFieldMode = 90, kZeroOrOne = 94,
                 kFrameCount = 102, kPixelAspect = 110, kHasVideo = 114, kStreams = 118, kStreamPos = 122,
                 kAudio = 250, kStreamLength = 282, kTimeCode = 346, kTimeCode2 = 364, kTape = 382, kName2 = 422,
                 kText5 = 462;
}

enum class Marker { None, V12, V14, V16, V17 };

// Needs at least 40 readable bytes, 16 before the block and 24 compared. Each text has 23
// characters, so the terminating zero is compared too, and a longer version text such as "1.70"
// matches none.
inline Marker markerOf(const uint8_t* header) {
  static const struct {
    const char* text;
    Marker marker;
  } kMarkers[] = {{"ZELK QUICKTIME FILE 1.7", Marker::V17},
                  {"ZELK QUICKTIME FILE 1.6", Marker::V16},
                  {"ZELK QUICKTIME FILE 1.4", Marker::V14},
                  {"ZELK QUICKTIME FILE 1.2", Marker::V12}};
  for (const auto& m : kMarkers)
    if (std::memcmp(header + kBlockAt, m.text, 24) == 0) return m.marker;
  return Marker::None;
}

// Goes byte by byte because fields such as 54 and 62 are not 4-byte aligned; 0x1234 is stored as
// 34 12 00 00 on any host.
inline void putLe32(uint8_t* block, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) block[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t le32(const uint8_t* block, size_t at) {
  return uint32_t(block[at]) | uint32_t(block[at + 1]) << 8 | uint32_t(block[at + 2]) << 16 |
         uint32_t(block[at + 3]) << 24;
}

}  // namespace txqt
