// The video modes a simulated card runs at: raster, scan and the exact
// rational frame rate of each, by the system's mode numbers (0-31). A card
// paces its fields from these numbers, never from a rounded period.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnhw {

enum class Scan : uint8_t { Interlaced, SegmentedFrame, Progressive };

struct VideoTiming {
  int mode;
  const char* name;  // "1080i59.94", the bench's name for it
  uint16_t width;
  uint16_t lines;
  uint32_t rateNum;  // frames per second = rateNum / rateDen
  uint32_t rateDen;
  Scan scan;
};

// No mode, or no signal.
constexpr int kNoVideoMode = 32;

// The row of a mode, or null for a number without one.
const VideoTiming* FindVideoTiming(int mode);
// By name ("1080i59.94", "576i50", "720p60", "1080psf23.98") or by number.
const VideoTiming* FindVideoTiming(std::string_view name);

// Field events per frame: 2 for interlaced and segmented frames, 1 for progressive.
int EventsPerFrame(const VideoTiming& timing);

// Nanoseconds from a clock's start to its n-th field event, computed from the
// rational rate for every n (no accumulated rounding).
int64_t FieldEventTime(const VideoTiming& timing, uint64_t n);

}  // namespace tarnhw
