// DrawDib: device-independent bitmaps drawn into a device context, stretched
// by the DC's StretchBlt (so SetStretchBltMode(HALFTONE) smooths them).
// Bitmaps: a 40-byte BITMAPINFOHEADER, one plane, 32 bits, BI_RGB; rows
// bottom-up (positive biHeight) or top-down (negative). The source rectangle
// is in the picture as it is shown: (0, 0) is its top-left pixel.
#pragma once

#include <windows.h>

typedef HANDLE HDRAWDIB;

#define DDF_NOTKEYFRAME 0x0040  // accepted, no effect

extern "C" {
HDRAWDIB WINAPI DrawDibOpen(void);
BOOL WINAPI DrawDibClose(HDRAWDIB hdd);
// FALSE, drawing nothing, for an unknown handle, a header other than the
// above, no bits, an empty destination, or a source rectangle that is empty
// or not inside the bitmap.
BOOL WINAPI DrawDibDraw(HDRAWDIB hdd, HDC hdc, int x, int y, int width, int height, LPBITMAPINFOHEADER header,
                        LPVOID bits, int sx, int sy, int swidth, int sheight, UINT flags);
}
