// The deck rate of each card video mode.
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <map>

#include "SonyTimecode.h"

TEST(VideoModeFrameRate, EveryModeHasItsRate) {
  const std::map<int, int> rated = {
      {VID_FMT_576I_5000, 25},
      {VID_FMT_1080I_5000, 25},
      {VID_FMT_1080P_2500, 25},
      {VID_FMT_486I_5994, 30},
      {VID_FMT_1080I_5994, 30},
      {VID_FMT_1080I_6000, 30},
      {VID_FMT_1080P_2997, 30},
      {VID_FMT_1080P_3000, 30},
      {VID_FMT_720P_5994, 60},
      {VID_FMT_720P_6000, 60},
      {VID_FMT_1080PSF_2397, 24},
      {VID_FMT_1080PSF_2400, 24},
      {VID_FMT_1080P_2397, 24},
      {VID_FMT_1080P_2400, 24},
      {VID_FMT_720P_2397, 24},
      {VID_FMT_720P_2400, 24},
      // A deck at these rates stays controllable.
      {VID_FMT_720P_5000, 50},
      {VID_FMT_1080P_5000, 50},
      {VID_FMT_1080P_5994, 60},
      {VID_FMT_1080P_6000, 60},
      {VID_FMT_1080PSF_2500, 25},
      {VID_FMT_1080PSF_2997, 30},
      {VID_FMT_1080PSF_3000, 30},
      {VID_FMT_720P_2500, 25},
      {VID_FMT_720P_2997, 30},
      {VID_FMT_720P_3000, 30},
      {VID_FMT_2048_1080PSF_2397, 24},
      {VID_FMT_2048_1080PSF_2400, 24},
      {VID_FMT_2048_1080P_2397, 24},
      {VID_FMT_2048_1080P_2400, 24},
  };
  // Only the HSDL modes and modes that do not exist have none.
  for (int mode = -1; mode <= int(VID_INVALID) + 1; ++mode) {
    auto it = rated.find(mode);
    EXPECT_EQ(VideoModeFrameRate(mode), it == rated.end() ? 0 : it->second) << "mode " << mode;
  }
}
