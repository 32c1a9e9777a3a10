// The card's video modes as the filters see them: one table for the video
// renderer and the video source.
#pragma once

#include <windows.h>

// A mode's raster, the VBI lines the renderer's output carries, its frame
// rate, how early before a frame's time the source wakes for it, and the rate
// of its time code. A mode the table does not know has a raster of 0 x 0.
struct TFVideoModeRow {
  int width, height, vbiLines;
  LONGLONG numerator, denominator;
  double earlyMs;
  float timecodeRate;
};
TFVideoModeRow tfVideoModeRow(int mode);
