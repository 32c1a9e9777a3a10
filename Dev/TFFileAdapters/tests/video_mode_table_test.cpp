/*
 * Checks the table of video modes and the frame-size arithmetic against fixed numbers. The first
 * test walks all rows and confirms that each states its rate consistently and is found by its own
 * number. The next two search by picture size, rate and scan, once for a single mode number and
 * once with a cursor that steps through the matches one after another. The last covers bytes per
 * frame, where an unusable format or size answers 0, and rounding up.
 */
#include <gtest/gtest.h>

#include <set>

#include "VideoModeTable.h"

namespace {

TEST(VideoModeTable, RowsDescribeOneRateEach) {
  // 26 different numbers from 0 to 25 leave no gap. A number used twice would fail the find check,
  // which must return the very row it came from.
  std::set<int> modes;
  for (int i = 0; i < VideoModeTable::kRows; ++i) {
    const VideoModeInfo& row = VideoModeTable::rows()[i];
    SCOPED_TRACE(row.videoMode);
    modes.insert(row.videoMode);
    const double rate = double(row.rateNumerator) / row.rateDenominator;
    EXPECT_NEAR(rate, double(row.timeScale) / row.frameDuration, 1e-9);
    EXPECT_LT(std::abs(rate - row.framesPerSecond), 0.01);
    EXPECT_EQ(VideoModeTable::find(row.videoMode), &row);
  }
  EXPECT_EQ(modes.size(), 26u);
  EXPECT_EQ(*modes.begin(), 0);
  EXPECT_EQ(*modes.rbegin(), 25);
  EXPECT_EQ(VideoModeTable::find(26), nullptr);
  EXPECT_EQ(VideoModeTable::find(32), nullptr);
  EXPECT_EQ(VideoModeTable::find(-1), nullptr);
}

TEST(VideoModeTable, ModeForProperties) {
  // A -1 leaves a field out of the search, as does a rate of 0; 32 is the answer when no row fits.
  const struct {
    int width, height;
    double fps;
    int num, den, scan;
    int mode;
  } cases[] = {
      {1920, 1080, 25.0, -1, -1, -1, 8},  // first 25-frame 1080 row
      {1920, 1080, 25.0, -1, -1, 2, 11},
      {1920, 1080, 25.0, -1, -1, 3, 23},
      {1920, 1080, 25.0, -1, -1, 0, 8},
      {1920, 1080, 25.0, -1, -1, 1, 8},     // not a filter here
      {2048, 1080, 23.976, -1, -1, 0, 19},  // 0 is not a filter at film rates
      {2048, 1080, 23.976, -1, -1, 2, 21},
      {1920, 1080, 24.0, -1, -1, 2, 7},
      {1920, 1080, 29.97, -1, -1, 2, 12},
      {1280, 720, 59.94, -1, -1, 3, 2},  // 720 lines: scan never a criterion
      {1280, 720, 0, -1, -1, -1, 17},    // any rate
      {720, 486, 0, 30000, 1001, -1, 1},
      {-1, -1, 50.0, -1, -1, -1, 16},
      {1920, 1080, 26.0, -1, -1, -1, 32},  // no row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps << " scan " << c.scan);
    EXPECT_EQ(VideoModeTable::modeFor(c.width, c.height, c.fps, c.num, c.den, c.scan, nullptr), c.mode);
  }
}

TEST(VideoModeTable, CursorEnumeratesMatches) {
  int cursor = 0;
  std::vector<int> found;
  while (const VideoModeInfo* row = VideoModeTable::match(1920, 1080, 29.97, -1, -1, -1, &cursor))
    found.push_back(row->videoMode);
  EXPECT_EQ(found, (std::vector<int>{9, 12, 24}));
  // Everything is a wildcard here, so only the cursor, past the last row or below 0, can end the
  // search.
  cursor = 26;
  EXPECT_EQ(VideoModeTable::match(-1, -1, 0, -1, -1, -1, &cursor), nullptr);
  cursor = -3;
  EXPECT_EQ(VideoModeTable::match(-1, -1, 0, -1, -1, -1, &cursor), nullptr);
}

TEST(FormatUtils, FrameBytesAndRounding) {
  // Format 3 packs 48 pixels into 128 bytes: 1280 is rounded up to 1296, which is 27 groups or
  // 3456 bytes.
  EXPECT_EQ(frameBytesByMemoryFormat(3, 1920, 1), 5120u);
  EXPECT_EQ(frameBytesByMemoryFormat(3, 1280, 1), 3456u);
  EXPECT_EQ(frameBytesByMemoryFormat(0, 1920, 1080), 1920u * 1080 * 4);
  EXPECT_EQ(frameBytesByMemoryFormat(1, 1920, 1080), 1920u * 1080 * 5 / 2);
  EXPECT_EQ(frameBytesByMemoryFormat(2, 720, 486), 720u * 486 * 2);
  EXPECT_EQ(frameBytesByMemoryFormat(8, 720, 486), 720u * 486 * 2);
  EXPECT_EQ(frameBytesByMemoryFormat(10, 720, 486), 0u);
  EXPECT_EQ(frameBytesByMemoryFormat(-1, 720, 486), 0u);
  // Sizes past 32 bits are no frame: 0, not the size cut to 32 bits.
  EXPECT_EQ(frameBytesByMemoryFormat(0, 65535, 65535), 0u);
  EXPECT_EQ(frameBytesByMemoryFormat(3, 65535, 65535), 0u);
  // 65535 * 32769 * 2 = 4295032830 is just over 32 bits; one line fewer gives 4294901760, which
  // still fits.
  EXPECT_EQ(frameBytesByMemoryFormat(2, 65535, 32769), 0u);
  EXPECT_EQ(frameBytesByMemoryFormat(2, 65535, 32768), 65535u * 32768 * 2);
  EXPECT_EQ(frameBytesByMemoryFormat(0, -1920, 1080), 0u);
  EXPECT_EQ(roundUpToMultiple(1280, 48), 1296u);
  EXPECT_EQ(roundUpToMultiple(1920, 48), 1920u);
  EXPECT_EQ(roundUpToMultiple(0, 512), 0u);
  EXPECT_EQ(roundUpToMultiple(7, 0), 7u);
}

}  // namespace
