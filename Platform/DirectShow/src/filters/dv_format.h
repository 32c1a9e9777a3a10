// DV (IEC 61834, 25 Mbit/s) frames: the two systems, their DIF structure and
// the media types of DV video and of the interleaved DV stream.
#pragma once

#include <streams.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::ds::dv {

struct System {
  int lines;               // 480 or 576
  int sequences;           // DIF sequences a frame: 10 or 12
  size_t frame_bytes;      // 120000 or 144000
  REFERENCE_TIME period;   // one frame in 100 ns units
  int rate_num, rate_den;  // frames a second as a fraction
};

inline constexpr System kSystem525{480, 10, 120000, 333667, 30000, 1001};
inline constexpr System kSystem625{576, 12, 144000, 400000, 25, 1};
inline constexpr size_t kBlockBytes = 80;
inline constexpr size_t kBlocksPerSequence = 150;

// The system of a frame of this many bytes or lines; null for none.
inline const System* SystemForBytes(size_t n) {
  return n == kSystem525.frame_bytes ? &kSystem525 : n == kSystem625.frame_bytes ? &kSystem625 : nullptr;
}
inline const System* SystemForLines(long lines) {
  return lines == 480 ? &kSystem525 : lines == 576 ? &kSystem625 : nullptr;
}

// What a frame's check found.
enum class FrameCheck { kOk, kWrongSize, kWrongSystem, kBadBlock };
inline const char* FrameCheckName(FrameCheck c) {
  switch (c) {
    case FrameCheck::kOk:
      return "ok";
    case FrameCheck::kWrongSize:
      return "wrong size";
    case FrameCheck::kWrongSystem:
      return "header names the other system";
    case FrameCheck::kBadBlock:
      return "block out of place";
  }
  return "?";
}

// Checks a whole DIF frame before anything decodes it: its size is one of
// the two systems', its header block names that system, and every block
// carries the section type and sequence number of its place in the frame.
FrameCheck CheckFrame(const uint8_t* data, size_t size);

// The sound of one checked frame through FFmpeg's DV demuxer: 16-bit stereo
// of the first audio block pair, empty when the frame carries none.
HRESULT SoundOfFrame(const uint8_t* frame, size_t size, std::vector<uint8_t>* sound);

// DV video: dvsd in a VIDEOINFOHEADER of the system's picture.
CMediaType VideoType(const System& system);
// The interleaved DV stream: dvsd in a DVINFO format block; `audio` says
// whether the frames carry sound (a source pack in the DVINFO).
CMediaType InterleavedType(const System& system, bool audio);
// The system of a DV video or interleaved type, or null.
const System* SystemOfType(const CMediaType& mt);

}  // namespace tarn::ds::dv
