// The image into the frame: bands of the rows the host may deliver at once,
// each pixel to four bytes (255 or the fourth plane, then the first three),
// the image at the top left, cropped to the frame.
#include <algorithm>
#include <cstring>

#include "export_globals.h"

namespace tfexport {

namespace {

// True when the user cancels; the result then says so unless it holds an error.
bool Cancelled(ExportGlobals* g) {
  ExportRecord* r = g->record;
  if (!r->abortProc || !r->abortProc()) return false;
  SetResultOnce(g, userCanceledErr);
  return true;
}

}  // namespace

void CopyImageIntoFrame(ExportGlobals* g, uint8_t* frame, int frame_width, int frame_height) {
  ExportRecord* r = g->record;
  const int width = r->imageSizeH, height = r->imageSizeV, planes = r->planes;
  if (width <= 0 || height <= 0 || planes <= 0) return;
  // At least one row a request, even when the host allows less than a row.
  const int rows_per_request = std::max(1, int(r->maxData / width / planes));
  r->theRectLeft = 0;
  r->theRectRight = int16_t(width);
  r->loPlane = 0;
  r->hiPlane = int16_t(planes - 1);
  const int n = std::min(width, frame_width);
  int written = 0;
  for (int top = 0; top < height && written < frame_height; top += rows_per_request) {
    const int bottom = std::min(top + rows_per_request, height);
    r->theRectTop = int16_t(top);
    r->theRectBottom = int16_t(bottom);
    if (Cancelled(g)) return;
    const OSErr err = r->advanceState ? r->advanceState() : OSErr(userCanceledErr);
    if (err != noErr) {
      SetResultOnce(g, err);
      return;
    }
    const uint8_t* src = static_cast<const uint8_t*>(r->data);
    if (!src) {
      SetResultOnce(g, paramErr);
      return;
    }
    for (int y = top; y < bottom && written < frame_height; ++y, ++written) {
      if (Cancelled(g)) return;
      uint8_t* dst = frame + size_t(written) * size_t(frame_width) * 4;
      if (planes == 3 || planes == 4) {
        for (int x = 0; x < n; ++x) {
          const uint8_t* p = src + size_t(x) * size_t(planes);
          dst[4 * x] = planes == 4 ? p[3] : 255;
          dst[4 * x + 1] = p[0];
          dst[4 * x + 2] = p[1];
          dst[4 * x + 3] = p[2];
        }
      }
      src += r->rowBytes;
    }
  }
}

}  // namespace tfexport
