// The deck's frame rate for the card's video mode.
#include <loomset_defs.h>

#include "SonyTimecode.h"

namespace {
struct ModeRate {
  int mode;
  int rate;
};
constexpr ModeRate kVideoModeFrameRate[] = {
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
    // Decks run these too: progressive 50 and 60 count timecode frames in
    // pairs, segmented-frame and low-rate 720p modes run at their frame rate.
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
    // The HSDL film-scan modes (14.98 and 15) have no deck rate: 0.
};
}  // namespace

int VideoModeFrameRate(int videoMode) {
  for (const ModeRate& row : kVideoModeFrameRate) {
    if (row.mode == videoMode) return row.rate;
  }
  return 0;
}
