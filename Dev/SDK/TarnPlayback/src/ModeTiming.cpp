#include "ModeTiming.h"

#include "loomset_defs.h"

namespace playback {

namespace {

// Frame rate of a mode; 25 frames/s for a mode outside the numbering.
void Rate(uint32_t videoMode, uint32_t& num, uint32_t& den) {
  const loomset::VideoModeInfo* row = loomset::VideoModeRow(videoMode);
  num = row ? row->rate_num : 25;
  den = row ? row->rate_den : 1;
}

// The cadences the cards' audio follows for the 1000/1001 rates whose frames
// hold no whole number of samples.
struct Cadence {
  uint32_t rateNum;
  uint32_t rateDen;
  uint32_t samples[5];
};
constexpr Cadence kCadences[] = {
    {30000, 1001, {1602, 1601, 1602, 1601, 1602}},
    {60000, 1001, {801, 800, 801, 801, 801}},
    {15000, 1001, {3204, 3203, 3203, 3203, 3203}},
};

}  // namespace

uint32_t AudioSamplesPerFrame(uint32_t videoMode, uint32_t index) {
  uint32_t num = 0, den = 0;
  Rate(videoMode, num, den);
  const uint64_t scaled = 48000ull * den;
  if (scaled % num == 0) return static_cast<uint32_t>(scaled / num);
  for (const Cadence& c : kCadences)
    if (c.rateNum == num && c.rateDen == den) return c.samples[index % 5];
  // Any other rate: spread the remainder over the cadence.
  const uint64_t k = index % 5;
  return static_cast<uint32_t>(((k + 1) * scaled + num / 2) / num - (k * scaled + num / 2) / num);
}

int64_t AudioSampleOfFrame(uint32_t videoMode, int64_t frame) {
  uint32_t num = 0, den = 0;
  Rate(videoMode, num, den);
  // frame x (1000 x den / num) ms x 48 samples per ms
  return frame * 48000 * static_cast<int64_t>(den) / static_cast<int64_t>(num);
}

FrameDuration FrameDurationMs(uint32_t videoMode) {
  uint32_t num = 0, den = 0;
  Rate(videoMode, num, den);
  return FrameDuration{1000 * den, num};
}

}  // namespace playback
