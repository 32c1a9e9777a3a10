// The card's video modes and memory formats as the filters see them: one
// table and one set of byte counts for the video renderer and the video
// source.
#pragma once

#include <windows.h>

#include <cstdint>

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

// Bytes of pixel runs and lines of a memory format (V210 by the card's
// group rule); 0 for a format the filters do not carry.
uint32_t tfLineBytes(int memoryFormat, int pixels);
uint32_t tfRunBytes(int memoryFormat, int pixels);
// Pixels in one packing group of a memory format.
int tfGroupPixels(int memoryFormat);
