// Audio samples per frame, the sequence's mode and the progressive 1080 modes.
#include <gtest/gtest.h>

#include "VideoModes.h"

namespace {

TEST(PremiereVideoModes, AudioSamplesForFrameByModeAndCadence) {
  struct Case {
    int mode;
    long long frame;
    int samples;
  };
  const Case cases[] = {
      {1, 0, 1602},
      {1, 1, 1601},
      {1, 7, 1602},
      {1, 9, 1602},
      {9, 3, 1601},
      {12, 4, 1602},
      {24, 5, 1602},
      {2, 0, 801},
      {2, 1, 800},
      {2, 10, 801},
      {2, 6, 800},
      {3, 2, 800},
      {4, 3, 2002},
      {6, 0, 2002},
      {19, 1, 2002},
      {21, 4, 2002},
      {5, 0, 2000},
      {7, 2, 2000},
      {20, 3, 2000},
      {22, 4, 2000},
      {10, 1, 1600},
      {13, 2, 1600},
      {25, 3, 1600},
      {16, 4, 960},
      {0, 0, 1920},
      {8, 123, 1920},
      {11, 4, 1920},
      {23, 1, 1920},
      // The 720p film rates and the 2K rates run at their own rate.
      {17, 0, 2002},
      {17, 4, 2002},
      {18, 2, 2000},
      {14, 0, 3204},
      {14, 1, 3203},
      {15, 3, 3200},
      // No row: the 25 fps count.
      {26, 0, 1920},
      {32, 0, 1920},
      {-1, 0, 1920},
      // Negative frame numbers stay on the cadence.
      {1, -1, 1602},
      {1, -4, 1601},
      {2, -4, 800},
  };
  for (const Case& c : cases)
    EXPECT_EQ(audioSamplesForFrame(c.mode, c.frame), c.samples) << "mode " << c.mode << " frame " << c.frame;
}

// Every mode of the table: five frames carry exactly five frames of its rate,
// and the average count agrees.
TEST(PremiereVideoModes, EveryModesFiveFrameSumIsTheExactRate) {
  const VideoModeInfo* rows = VideoModeTable::rows();
  for (int i = 0; i < VideoModeTable::kRows; ++i) {
    const VideoModeInfo& row = rows[i];
    SCOPED_TRACE(row.videoMode);
    long long sum = 0;
    for (long long frame = 1000; frame < 1005; ++frame) sum += audioSamplesForFrame(row.videoMode, frame);
    ASSERT_EQ(sum * row.rateNumerator, 5LL * 48000 * row.rateDenominator);
    EXPECT_EQ(audioSamplesPerFrame(row.videoMode), int(48000LL * row.rateDenominator / row.rateNumerator));
    EXPECT_DOUBLE_EQ(audioSamplesPerFrameExact(row.videoMode), sum / 5.0);
  }
  EXPECT_EQ(audioSamplesPerFrame(26), 0);
  EXPECT_EQ(audioSamplesPerFrame(kInvalidVideoMode), 0);
}

TEST(PremiereVideoModes, ModeForSequences) {
  struct Case {
    int width, height;
    double fps;
    int scan, mode;
  };
  const Case cases[] = {
      {1920, 1080, 23.976, 0, 4},  // scan 0 is not kept at film rates: the first 23.97 row
      {1920, 1080, 23.976, 2, 6},
      {1920, 1080, 23.976, 3, 4},
      {1920, 1080, 24, 2, 7},
      {1920, 1080, 29.97, 0, 9},
      {1920, 1080, 29.97, 2, 12},
      {1920, 1080, 29.97, 3, 24},
      {1920, 1080, 25, 1, 8},   // scan 1 is not kept at 1080 25: the first 25 row
      {720, 486, 29.97, 2, 1},  // the scan is ignored at that size
      {720, 576, 25, 0, 0},
      {1280, 720, 23.976, 2, 17},
      {1280, 720, 24, 0, 18},
      {1280, 720, 59.94, 2, 2},
      {2048, 1080, 24, 2, 22},
      {2048, 1556, 15, 3, 15},
      {1920, 1080, 10, 2, kInvalidVideoMode},
      {640, 480, 29.97, 0, kInvalidVideoMode},
  };
  for (const Case& c : cases)
    EXPECT_EQ(modeFor(c.width, c.height, c.fps, -1, -1, c.scan), c.mode)
        << c.width << "x" << c.height << " @" << c.fps << " scan " << c.scan;
}

TEST(PremiereVideoModes, Progressive1080Modes) {
  const std::pair<int, bool> cases[] = {{0, false},  {3, false}, {4, true},   {7, true},   {8, false},
                                        {10, false}, {11, true}, {13, true},  {14, false}, {18, false},
                                        {19, true},  {25, true}, {26, false}, {32, false}, {-1, false}};
  for (const auto& [mode, progressive] : cases) EXPECT_EQ(isProgressive1080Mode(mode), progressive) << mode;
}

}  // namespace
