// The deck rate of each card video mode.
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <cmath>

#include "SonyTimecode.h"

// A deck counts whole frames: the card mode's frame rate rounded (29.97 -> 30,
// 59.94 -> 60, 23.976 -> 24). The film-scan modes and modes that do not exist
// have no deck rate.
TEST(VideoModeFrameRate, EveryModeHasItsFrameRateRounded) {
  for (int mode = -1; mode <= int(VID_INVALID) + 1; ++mode) {
    int expected = 0;
    const loomset::VideoModeInfo* row = mode >= 0 ? loomset::VideoModeRow(uint32_t(mode)) : nullptr;
    if (row != nullptr && mode != VID_FMT_HSDL_1498 && mode != VID_FMT_HSDL_1500)
      expected = int(std::lround(double(row->rate_num) / row->rate_den));
    EXPECT_EQ(VideoModeFrameRate(mode), expected) << "mode " << mode << (row ? row->name : "");
  }
}
