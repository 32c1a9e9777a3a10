// DrawDib over StretchBlt; see vfw.h.
#include <vfw.h>

#include <cstring>

#include "user_internal.h"

namespace tarn::ui {
namespace {

// Draws a block of 32-bit uncompressed pixels, stretched, onto a DC. An open handle is an empty
// object whose type is what closing and drawing test, so a handle of another kind is refused.
// Drawing validates the header and the source rectangle, copies that rectangle into a temporary
// top-down section and leaves clipping and scaling to StretchBlt. The section lives for one call.
class DrawDibObject : public win32::Object {
 public:
  DrawDibObject() : win32::Object(win32::ObjectKind::Other) {}
};

}  // namespace
}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

HDRAWDIB WINAPI DrawDibOpen(void) { return tarn::win32::InsertObject(std::make_shared<DrawDibObject>()); }

BOOL WINAPI DrawDibClose(HDRAWDIB hdd) {
  if (!std::dynamic_pointer_cast<DrawDibObject>(tarn::win32::ReferenceObject(hdd))) return FALSE;
  return tarn::win32::RemoveHandle(hdd);
}

BOOL WINAPI DrawDibDraw(HDRAWDIB hdd, HDC hdc, int x, int y, int width, int height, LPBITMAPINFOHEADER header,
                        LPVOID bits, int sx, int sy, int swidth, int sheight, UINT) {
  if (!std::dynamic_pointer_cast<DrawDibObject>(tarn::win32::ReferenceObject(hdd))) return FALSE;
  if (!header || !bits || header->biSize != sizeof(BITMAPINFOHEADER) || header->biPlanes != 1 ||
      header->biBitCount != 32 || header->biCompression != BI_RGB || header->biWidth <= 0 ||
      header->biHeight == 0)
    return FALSE;
  // Widened to 64 bits before negating, since the lowest 32-bit height has no positive
  // counterpart.
  const int64_t bw = header->biWidth,
                bh = header->biHeight < 0 ? -int64_t(header->biHeight) : header->biHeight;
  // The sums are 64-bit so that a large offset cannot wrap round and pass the bounds test.
  if (width <= 0 || height <= 0 || swidth <= 0 || sheight <= 0 || sx < 0 || sy < 0 ||
      sx + int64_t(swidth) > bw || sy + int64_t(sheight) > bh)
    return FALSE;
  // The source rectangle as a top-down section, then the DC's own stretch.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = swidth;
  info.bmiHeader.biHeight = -sheight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* section_bits = nullptr;
  HBITMAP section = CreateDIBSection(hdc, &info, DIB_RGB_COLORS, &section_bits, nullptr, 0);
  if (!section) return FALSE;
  auto b = RefAs<Bitmap>(section, OBJ_BITMAP);
  const size_t stride = size_t(bw) * 4;
  for (int r = 0; r < sheight; ++r) {
    int64_t picture_row = sy + r;
    // A positive height means bottom-up rows: with bh 10, picture row 0 is stored row 9.
    int64_t stored_row = header->biHeight > 0 ? bh - 1 - picture_row : picture_row;
    std::memcpy(b->surface->Row(r),
                static_cast<const uint8_t*>(bits) + size_t(stored_row) * stride + size_t(sx) * 4,
                size_t(swidth) * 4);
  }
  cairo_surface_mark_dirty(b->surface->s);
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, section);
  BOOL ok = StretchBlt(hdc, x, y, width, height, mem, 0, 0, swidth, sheight, SRCCOPY);
  // The section must be out of the DC before DeleteObject, which refuses a selected bitmap.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(section);
  return ok;
}

}  // extern "C"
