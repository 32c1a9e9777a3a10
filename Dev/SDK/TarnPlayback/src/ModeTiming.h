// Audio samples per frame and frame duration by video mode, both taken from
// the mode's exact frame rate.
#pragma once

#include <cstdint>

namespace playback {

// 48 kHz sample frames of frame `index` of a clip in `videoMode`: a constant
// where a frame holds a whole number of samples, else the 5-frame cadence.
uint32_t AudioSamplesPerFrame(uint32_t videoMode, uint32_t index);

// First 48 kHz sample of frame `frame` (frame x duration x 48, truncated).
int64_t AudioSampleOfFrame(uint32_t videoMode, int64_t frame);

// Frame duration in milliseconds as a fraction.
struct FrameDuration {
  uint32_t numerator;
  uint32_t denominator;
};
FrameDuration FrameDurationMs(uint32_t videoMode);

}  // namespace playback
