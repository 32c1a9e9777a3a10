// The preview's conversions of one field (every second line) of a card frame
// into the byte layout of a preview surface. Plain code, one function per
// memory format; the converter picks by the frame's memory format.
#pragma once

#include <windows.h>

#include <cstddef>

// The surface a memory format is drawn into: 1 (8-bit 4:2:2 in the LS8
// order), 2 (UYVY), 3 (B, G, R and a fourth byte); 0 for formats not drawn.
int previewSurfaceOf(int memoryFormat);
// Bytes of one source line of P pixels, as the card lays it out.
size_t previewSourceLineBytes(int memoryFormat, int pixels);

// Three 1024-entry tables, R, G and B, applied to 10-bit RGB; null for none.
struct PreviewLut {
  const BYTE* red;
  const BYTE* green;
  const BYTE* blue;
};

// Writes `rows` rows of P pixels into the target (row i at i × pitch), row i
// from source line 2i. False for a memory format that is not drawn.
bool convertPreviewField(int memoryFormat, const BYTE* picture, int pixels, int rows, BYTE* target,
                         LONG pitch, const PreviewLut* lut);

// As convertPreviewField, for a field that a nearest-pixel stretch shows at
// shownWidth x shownHeight: only the rows and pixels the stretch takes (the
// source pixel under the centre of each shown pixel) are written, whole
// pixel pairs for the 4:2:2 surfaces. Other rows and pixels of the target
// keep what they held. A shown size of 0, or one at least the field's in
// both directions, converts the whole field.
bool convertPreviewFieldShown(int memoryFormat, const BYTE* picture, int pixels, int rows, BYTE* target,
                              LONG pitch, const PreviewLut* lut, int shownWidth, int shownHeight);
// The source index a nearest-pixel stretch of `source` onto `shown` pixels
// takes for shown pixel i.
int previewSampledIndex(int i, int source, int shown);
