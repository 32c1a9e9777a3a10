// Audio seek positions and samples per frame by video mode, from the modes'
// exact rates.
#include <gtest/gtest.h>

#include "ModeTiming.h"
#include "loomset_defs.h"

namespace {

TEST(ModeTiming, SeekSamplePerMode) {
  struct Case {
    uint32_t mode;
    int64_t frame;
    // One 486I 59.94 frame lasts 1601.6 samples, hence 1601; thirty make exactly 48048, so a
    // rounded frame duration would show there.
    int64_t sample;  // frame x duration (ms) x 48, truncated
  };
  const Case cases[] = {
      {VID_FMT_486I_5994, 1, 1601},  // 1001/30 ms
      {VID_FMT_486I_5994, 30, 48048},
      {VID_FMT_720P_5994, 1, 800},  // 1001/60 ms
      {VID_FMT_720P_5994, 5, 4004},
      {VID_FMT_720P_6000, 3, 2400},    // 1000/60 ms
      {VID_FMT_1080P_2397, 1, 2002},   // 1001/24 ms
      {VID_FMT_720P_2397, 24, 48048},  // 1001/24 ms
      {VID_FMT_1080P_2400, 24, 48000},
      {VID_FMT_1080I_6000, 30, 48000},  // 1000/30 ms
      {VID_FMT_720P_5000, 50, 48000},   // 20 ms
      {VID_FMT_576I_5000, 25, 48000},   // 40 ms
      {VID_FMT_1080P_5000, 50, 48000},  // 20 ms, not 40
      {VID_FMT_1080P_5994, 60, 48048},  // 1001/60 ms
      {VID_FMT_1080P_6000, 60, 48000},  // 1000/60 ms
      {VID_FMT_720P_2997, 30, 48048},   // 1001/30 ms
      {VID_FMT_720P_3000, 30, 48000},
      {VID_FMT_HSDL_1498, 1, 3203},  // 1001/15 ms
      {VID_FMT_HSDL_1500, 15, 48000},
      {VID_FMT_486I_5994, 0, 0},
      {VID_FMT_486I_5994, 4294967295LL, 4294967295LL * 48048 / 30},  // no overflow at the top of the range
  };
  for (const Case& c : cases)
    EXPECT_EQ(playback::AudioSampleOfFrame(c.mode, c.frame), c.sample)
        << "mode " << c.mode << " frame " << c.frame;
  const playback::FrameDuration d = playback::FrameDurationMs(VID_FMT_720P_2397);
  // The cast keeps the fraction, since integer division would give 41. Comparing the quotient
  // leaves the fraction free to be scaled, as in 2002/48.
  EXPECT_EQ(double(d.numerator) / d.denominator, 1001.0 / 24);
}

TEST(ModeTiming, SamplesPerFrameFollowTheCadence) {
  struct Case {
    uint32_t mode;
    // Counts for five successive frames, after which the pattern repeats; five is the shortest run
    // that makes 1601.6 or 800.8 samples a whole number.
    uint32_t samples[5];
  };
  const Case cases[] = {
      {VID_FMT_486I_5994, {1602, 1601, 1602, 1601, 1602}},
      {VID_FMT_1080I_5994, {1602, 1601, 1602, 1601, 1602}},
      {VID_FMT_720P_5994, {801, 800, 801, 801, 801}},
      {VID_FMT_720P_6000, {800, 800, 800, 800, 800}},
      {VID_FMT_1080P_2397, {2002, 2002, 2002, 2002, 2002}},
      {VID_FMT_1080P_2400, {2000, 2000, 2000, 2000, 2000}},
      {VID_FMT_1080I_6000, {1600, 1600, 1600, 1600, 1600}},
      {VID_FMT_720P_5000, {960, 960, 960, 960, 960}},
      {VID_FMT_576I_5000, {1920, 1920, 1920, 1920, 1920}},
      {VID_FMT_1080P_5000, {960, 960, 960, 960, 960}},
      {VID_FMT_1080P_5994, {801, 800, 801, 801, 801}},
      {VID_FMT_1080P_6000, {800, 800, 800, 800, 800}},
      {VID_FMT_720P_2997, {1602, 1601, 1602, 1601, 1602}},
      {VID_FMT_720P_3000, {1600, 1600, 1600, 1600, 1600}},
  };
  for (const Case& c : cases) {
    uint64_t sum = 0;
    // Ten frames run through the pattern twice, so frame 5 must give the count of frame 0 again.
    for (uint32_t i = 0; i < 10; ++i) {
      EXPECT_EQ(playback::AudioSamplesPerFrame(c.mode, i), c.samples[i % 5])
          << "mode " << c.mode << " frame " << i;
      sum += playback::AudioSamplesPerFrame(c.mode, i);
    }
    // Ten frames hold exactly ten frames' worth of samples.
    EXPECT_EQ(sum, uint64_t(playback::AudioSampleOfFrame(c.mode, 10))) << "mode " << c.mode;
  }
}

}  // namespace
