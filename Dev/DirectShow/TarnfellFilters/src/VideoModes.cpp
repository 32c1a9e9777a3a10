/*
 * Holds the fixed facts about each video mode and the byte arithmetic of the memory formats.
 * Callers take a mode's raster and rate from tfVideoModeRow, then size runs and lines with
 * tfRunBytes and tfLineBytes, which differ for V210 because its lines are padded while its runs
 * are not.
 */
#include "VideoModes.h"

#include <Loomset3.h>

TFVideoModeRow tfVideoModeRow(int mode) {
  switch (mode) {
    case 0: return {720, 576, 32, 25, 1, 38.0, 25};
    case 1: return {720, 486, 19, 30000, 1001, 31.3, 29.97003f};
    case 2: return {1280, 720, 0, 60000, 1001, 14.67, 29.97003f};
    case 3: return {1280, 720, 0, 60, 1, 14.67, 30};
    case 4: case 6: return {1920, 1080, 0, 24000, 1001, 39.7, 24};
    case 5: case 7: return {1920, 1080, 0, 24, 1, 39.7, 24};
    case 8: case 11: return {1920, 1080, 0, 25, 1, 38.0, 25};
    case 9: case 12: return {1920, 1080, 0, 30000, 1001, 31.3, 29.97003f};
    case 10: case 13: return {1920, 1080, 0, 30, 1, 31.3, 30};
    case 16: return {1280, 720, 0, 50, 1, 18.0, 25};
    case 17: return {1280, 720, 0, 24000, 1001, 39.7, 24};
    case 18: return {1280, 720, 0, 24, 1, 39.7, 24};
    case 29: return {1280, 720, 0, 25, 1, 38.0, 25};
    case 30: return {1280, 720, 0, 30000, 1001, 31.3, 29.97003f};
    case 31: return {1280, 720, 0, 30, 1, 31.3, 30};
    // Even an unknown mode gets a rate of 25/1, so callers can divide by it.
    default: return {0, 0, 0, 25, 1, 38.0, 25};
  }
}

int tfGroupPixels(int memoryFormat) {
  return memoryFormat == MEM_FMT_V210 ? 6 : (memoryFormat == MEM_FMT_LS8 || memoryFormat == MEM_FMT_2VUY) ? 2 : 1;
}

uint32_t tfRunBytes(int memoryFormat, int pixels) {
  if (pixels <= 0) return 0;
  switch (memoryFormat) {
    // A V210 group packs 6 pixels into 16 bytes, and pixels beyond the last whole group are
    // dropped: 1280 pixels make 213 groups or 3408 bytes.
    case MEM_FMT_V210: return uint32_t(pixels / 6) * 16;
    case MEM_FMT_LS8:
    case MEM_FMT_2VUY: return uint32_t(pixels) * 2;
    case MEM_FMT_ARGB_PC: return uint32_t(pixels) * 4;
    default: return 0;
  }
}

uint32_t tfLineBytes(int memoryFormat, int pixels) {
  if (pixels <= 0) return 0;
  // V210 lines are whole 48-pixel blocks of 128 bytes (1280 pixels: 3456).
  if (memoryFormat == MEM_FMT_V210) return uint32_t(LoomsetBytesForGroupPixels(MEM_FMT_V210, unsigned(pixels)));
  return tfRunBytes(memoryFormat, pixels);
}
