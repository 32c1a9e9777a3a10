// GDI over cairo image surfaces. Pixels are 32-bit XRGB (cairo's RGB24);
// rectangles, 1-pixel lines, blits and blends are computed on exact pixels,
// shapes that cairo fills are drawn without antialiasing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "user_internal.h"

namespace tarn::ui {

// Implements GDI calls on 32-bit pixel surfaces. Handles lead to shared objects, so an object in
// use outlives the removal of its handle. A DC draws into its target: a surface given for a
// window, or that of the bitmap selected into a memory DC. Logical points plus the DC's origin and
// viewport give surface pixels, the space in which the clip is kept. Direct pixel writes sit
// between a cairo flush and a mark-dirty. Most blits read the source into a buffer, scale it if
// needed and store it through Compose.
Surface::Surface(int w, int h, bool alpha) : width(std::max(1, w)), height(std::max(1, h)) {
  s = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(s);
  std::memset(cairo_image_surface_get_data(s), 0, size_t(Stride()) * height);
  cairo_surface_mark_dirty(s);
}
Surface::~Surface() { cairo_surface_destroy(s); }

namespace {

// COLORREF keeps red in the low byte and a pixel keeps it in bits 16 to 23, so the channels are
// reordered: RGB(255, 0, 0) is 0xFF0000 here.
inline uint32_t ToPixel(COLORREF c) {
  return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | GetBValue(c);
}
inline COLORREF ToColor(uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }

struct StockTable {
  // Indexed by the stock object constants; entries that Stock() does not fill stay null.
  HGDIOBJ objects[20] = {};
  HBITMAP default_bitmap = nullptr;
  // Filled one by one by GetSysColorBrush, under UserLock.
  HBRUSH sys_brushes[32] = {};
};

HGDIOBJ AddStock(std::shared_ptr<GdiObject> o) {
  // The flag makes DeleteObject report success and keep the object, so shared handles survive
  // callers that delete them.
  o->stock = true;
  return tarn::win32::InsertObject(o);
}

HBRUSH MakeBrush(COLORREF c, bool null, bool stock) {
  auto b = std::make_shared<Brush>();
  b->color = c;
  // A null brush is a real object that paints nothing, which FillDev and CairoFill test for.
  b->null = null;
  if (stock) return static_cast<HBRUSH>(AddStock(b));
  return static_cast<HBRUSH>(tarn::win32::InsertObject(b));
}

HPEN MakePen(int style, int width, COLORREF c, bool stock) {
  auto p = std::make_shared<Pen>();
  p->style = style;
  // A width of 0 or less becomes one pixel.
  p->width = std::max(1, width);
  p->color = c;
  if (stock) return static_cast<HPEN>(AddStock(p));
  return static_cast<HPEN>(tarn::win32::InsertObject(p));
}

StockTable& Stock() {
  // A static initialiser runs once even with several threads. Nothing inside may call Stock()
  // again, since re-entering the initialiser is undefined.
  static StockTable* t = [] {
    auto* s = new StockTable;
    s->objects[WHITE_BRUSH] = MakeBrush(RGB(255, 255, 255), false, true);
    s->objects[LTGRAY_BRUSH] = MakeBrush(RGB(192, 192, 192), false, true);
    s->objects[GRAY_BRUSH] = MakeBrush(RGB(128, 128, 128), false, true);
    s->objects[DKGRAY_BRUSH] = MakeBrush(RGB(64, 64, 64), false, true);
    s->objects[BLACK_BRUSH] = MakeBrush(RGB(0, 0, 0), false, true);
    s->objects[NULL_BRUSH] = MakeBrush(0, true, true);
    s->objects[WHITE_PEN] = MakePen(PS_SOLID, 1, RGB(255, 255, 255), true);
    s->objects[BLACK_PEN] = MakePen(PS_SOLID, 1, RGB(0, 0, 0), true);
    s->objects[NULL_PEN] = MakePen(PS_NULL, 1, 0, true);
    s->objects[DC_BRUSH] = MakeBrush(RGB(255, 255, 255), false, true);
    s->objects[DC_PEN] = MakePen(PS_SOLID, 1, RGB(0, 0, 0), true);
    // The bitmap that each new memory DC starts with. Its depth of 1 is what makes
    // CreateCompatibleBitmap return a monochrome bitmap for such a DC.
    auto bm = std::make_shared<Bitmap>();
    bm->surface = std::make_shared<Surface>(1, 1);
    bm->bits_per_pixel = 1;
    s->default_bitmap = static_cast<HBITMAP>(AddStock(bm));
    for (int f : {OEM_FIXED_FONT, ANSI_FIXED_FONT, ANSI_VAR_FONT, SYSTEM_FONT, DEVICE_DEFAULT_FONT,
                  SYSTEM_FIXED_FONT, DEFAULT_GUI_FONT}) {
      auto font = std::make_shared<Font>();
      bool fixed = f == OEM_FIXED_FONT || f == ANSI_FIXED_FONT || f == SYSTEM_FIXED_FONT;
      // Negative heights are em sizes, so the system font is 12 pixels and bold and the others 11
      // and normal.
      font->log.lfHeight = f == SYSTEM_FONT ? -12 : -11;
      font->log.lfWeight = f == SYSTEM_FONT ? FW_BOLD : FW_NORMAL;
      std::u16string face = fixed ? u"DejaVu Sans Mono" : u"DejaVu Sans";
      std::copy(face.begin(), face.end(), font->log.lfFaceName);
      s->objects[f] = AddStock(font);
    }
    return s;
  }();
  return *t;
}

std::shared_ptr<Bitmap> SelectedBitmap(DeviceContext& dc) { return RefAs<Bitmap>(dc.bitmap, OBJ_BITMAP); }

// Device point -> target pixel.
inline POINT Dev(const DeviceContext& dc, int x, int y) {
  // Logical 5 with origin 100 and viewport -20 lands on pixel 85.
  return POINT{x + dc.origin.x + dc.viewport.x, y + dc.origin.y + dc.viewport.y};
}
inline RECT DevRect(const DeviceContext& dc, RECT r) {
  // Both corners move by the same offset, as there is no scaling.
  POINT o = Dev(dc, 0, 0);
  return Offset(r, o.x, o.y);
}

void PutPixel(Surface& s, const RECT& clip, int x, int y, uint32_t px, int rop2) {
  // Clips each pixel, so callers may pass points anywhere. The clip itself has to lie within the
  // surface.
  if (x < clip.left || y < clip.top || x >= clip.right || y >= clip.bottom) return;
  uint32_t& d = s.Row(y)[x];
  // Inverting and XOR act on the 24 colour bits only; any other mode simply stores the pen's
  // colour.
  switch (rop2) {
    case R2_NOT:
      d = ~d & 0xFFFFFF;
      break;
    case R2_XORPEN:
      d = (d ^ px) & 0xFFFFFF;
      break;
    default:
      d = px | (s.HasAlpha() ? 0xFF000000u : 0);
  }
}

// A line from (x0, y0) to (x1, y1), the last point left out, as GDI draws it.
void Line(DeviceContext& dc, int x0, int y0, int x1, int y1) {
  auto pen = RefAs<Pen>(dc.pen, OBJ_PEN);
  // A null pen, or a handle that is no pen, draws nothing.
  if (!pen || pen->style == PS_NULL) return;
  Surface& s = *dc.target;
  POINT a = Dev(dc, x0, y0), b = Dev(dc, x1, y1);
  uint32_t px = ToPixel(pen->color);
  // Wide lines are stroked by cairo as solid lines with round caps; dash patterns and the raster
  // mode belong to the one-pixel path below.
  if (pen->width > 1) {
    cairo_surface_flush(s.s);
    cairo_t* cr = cairo_create(s.s);
    cairo_rectangle(cr, dc.clip.left, dc.clip.top, dc.clip.right - dc.clip.left,
                    dc.clip.bottom - dc.clip.top);
    cairo_clip(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, GetRValue(pen->color) / 255.0, GetGValue(pen->color) / 255.0,
                         GetBValue(pen->color) / 255.0);
    cairo_set_line_width(cr, pen->width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Half a pixel moves the end points from pixel corners to pixel centres.
    cairo_move_to(cr, a.x + 0.5, a.y + 0.5);
    cairo_line_to(cr, b.x + 0.5, b.y + 0.5);
    cairo_stroke(cr);
    cairo_destroy(cr);
    cairo_surface_mark_dirty(s.s);
    return;
  }
  cairo_surface_flush(s.s);
  // Bresenham's algorithm, with dy kept negative so that err balances both axes. From (0, 0) to
  // (3, 1) err starts at 2 and the pixels are (0, 0), (1, 0) and (2, 1); the loop stops on
  // reaching (3, 1).
  int dx = std::abs(b.x - a.x), sx = a.x < b.x ? 1 : -1;
  int dy = -std::abs(b.y - a.y), sy = a.y < b.y ? 1 : -1;
  int err = dx + dy;
  int x = a.x, y = a.y, step = 0;
  while (!(x == b.x && y == b.y)) {
    bool on = true;
    // The pattern counts pixels from the line's start: dashes are 18 on and 6 off, dots 3 on and 3
    // off.
    if (pen->style == PS_DASH) on = (step % 24) < 18;
    if (pen->style == PS_DOT) on = (step % 6) < 3;
    if (on) PutPixel(s, dc.clip, x, y, px, dc.rop2);
    ++step;
    // Taken before either correction, so that both tests see the same error and a diagonal step
    // can move x and y together.
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
  cairo_surface_mark_dirty(s.s);
}

HBRUSH ResolveBrush(HBRUSH b) {
  ULONG_PTR v = reinterpret_cast<ULONG_PTR>(b);
  // Callers may pass a system colour index plus one in place of a brush: 6 means index 5. This
  // relies on real handles having larger values than that range.
  if (v > 0 && v <= COLOR_INFOBK + 1) return GetSysColorBrush(int(v) - 1);
  return b;
}

void FillDev(DeviceContext& dc, RECT r, HBRUSH brush) {
  auto b = RefAs<Brush>(ResolveBrush(brush), OBJ_BRUSH);
  // Nothing is painted for a null brush or an unknown handle.
  if (!b || b->null) return;
  RECT d = Intersect(DevRect(dc, r), dc.clip);
  if (Empty(d)) return;
  FillSurfaceRect(*dc.target, d, b->color);
}

// Applies a binary raster operation of a source pixel to a destination pixel.
inline uint32_t Rop(DWORD rop, uint32_t s, uint32_t d) {
  // Works on 24-bit colours. A code not listed here is treated as a plain copy of the source.
  switch (rop) {
    case SRCCOPY:
      return s;
    case SRCPAINT:
      return s | d;
    case SRCAND:
      return s & d;
    case SRCINVERT:
      return s ^ d;
    case NOTSRCCOPY:
      return ~s & 0xFFFFFF;
    case DSTINVERT:
      return ~d & 0xFFFFFF;
    case BLACKNESS:
      return 0;
    case WHITENESS:
      return 0xFFFFFF;
  }
  return s;
}

// Copies `src` pixels (already sized to the destination) onto the target with a ROP.
void Compose(DeviceContext& dst, int x, int y, const std::vector<uint32_t>& src, int w, int h, DWORD rop) {
  // src must hold w * h pixels in rows of w. The clipped box never leaves the destination
  // rectangle, so the indices below stay inside src.
  Surface& s = *dst.target;
  cairo_surface_flush(s.s);
  RECT d = Intersect(DevRect(dst, RECT{x, y, x + w, y + h}), dst.clip);
  POINT o = Dev(dst, x, y);
  uint32_t alpha = s.HasAlpha() ? 0xFF000000u : 0;
  for (int yy = d.top; yy < d.bottom; ++yy) {
    uint32_t* row = s.Row(yy);
    // Offsets are taken from the unclipped corner: if o.x is -2 and the clip starts at 0, the
    // first pixel written comes from srow[2].
    const uint32_t* srow = &src[size_t(yy - o.y) * w];
    // The top byte is masked off before and after the operation, then alpha is set again where the
    // surface has it.
    for (int xx = d.left; xx < d.right; ++xx)
      row[xx] = (Rop(rop, srow[xx - o.x] & 0xFFFFFF, row[xx] & 0xFFFFFF) & 0xFFFFFF) | alpha;
  }
  cairo_surface_mark_dirty(s.s);
}

// Reads a block of source pixels; pixels outside the source read as black.
std::vector<uint32_t> Read(DeviceContext& src, int sx, int sy, int w, int h) {
  // A copy, so that a blit within one surface cannot read pixels it has already overwritten.
  std::vector<uint32_t> out(size_t(w) * h, 0);
  Surface& s = *src.target;
  cairo_surface_flush(s.s);
  POINT o = Dev(src, sx, sy);
  for (int y = 0; y < h; ++y) {
    int yy = o.y + y;
    // Tests the surface's bounds and not the source DC's clip, which does not limit reading.
    if (yy < 0 || yy >= s.height) continue;
    const uint32_t* row = s.Row(yy);
    for (int x = 0; x < w; ++x) {
      int xx = o.x + x;
      if (xx >= 0 && xx < s.width) out[size_t(y) * w + x] = row[xx];
    }
  }
  return out;
}

int BytesPerRow(int width, int bpp) {
  // Rounds up to 16 bits: 10 pixels at 1 bit take 2 bytes, and 3 pixels at 24 bits take 10 rather
  // than 9.
  return ((width * bpp + 15) / 16) * 2;
}  // device bitmaps: WORD-aligned rows

void StoreBits(Bitmap& b, const uint8_t* bits, size_t bytes) {
  Surface& s = *b.surface;
  int row_bytes = BytesPerRow(s.width, b.bits_per_pixel);
  cairo_surface_flush(s.s);
  for (int y = 0; y < s.height; ++y) {
    // Stops before a row that the input does not hold in full; that row and the ones below keep
    // their pixels.
    if (size_t(y + 1) * row_bytes > bytes) break;
    const uint8_t* in = bits + size_t(y) * row_bytes;
    uint32_t* out = s.Row(y);
    for (int x = 0; x < s.width; ++x) {
      switch (b.bits_per_pixel) {
        case 1:
          // The leftmost pixel is the highest bit of its byte; a set bit is white.
          out[x] = (in[x / 8] & (0x80 >> (x % 8))) ? 0xFFFFFF : 0;
          break;
        case 16: {
          // Low byte first, with 5 bits of red, 6 of green and 5 of blue. Scaling by 255 / 31 and
          // 255 / 63 takes the full value to exactly 255.
          uint16_t v = uint16_t(in[2 * x] | (in[2 * x + 1] << 8));
          uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, bl = v & 31;
          out[x] = ((r * 255 / 31) << 16) | ((g * 255 / 63) << 8) | (bl * 255 / 31);
          break;
        }
        case 24:
          // Bytes are stored blue, green, red.
          out[x] = (uint32_t(in[3 * x + 2]) << 16) | (uint32_t(in[3 * x + 1]) << 8) | in[3 * x];
          break;
        default: {
          uint32_t v;
          // Copied through memcpy because the input need not be aligned for a 32-bit read.
          std::memcpy(&v, in + 4 * x, 4);
          out[x] = s.HasAlpha() ? v : (v & 0xFFFFFF);
        }
      }
    }
  }
  cairo_surface_mark_dirty(s.s);
}

}  // namespace

void FillSurfaceRect(Surface& s, RECT r, COLORREF color) {
  // Cut to the surface, so callers may pass a rectangle that reaches outside it.
  r = Intersect(r, RECT{0, 0, s.width, s.height});
  if (Empty(r)) return;
  cairo_surface_flush(s.s);
  uint32_t px = ToPixel(color) | (s.HasAlpha() ? 0xFF000000u : 0);
  for (int y = r.top; y < r.bottom; ++y) std::fill(s.Row(y) + r.left, s.Row(y) + r.right, px);
  cairo_surface_mark_dirty(s.s);
}

std::shared_ptr<GdiObject> RefGdi(HGDIOBJ h) {
  if (!h) return nullptr;
  // Gives null for a handle to an object that is not a GDI object, so callers need only the one
  // null test.
  return std::dynamic_pointer_cast<GdiObject>(tarn::win32::ReferenceObject(h));
}

std::shared_ptr<DeviceContext> RefDC(HDC h) {
  auto o = RefGdi(h);
  // The type is checked before the static cast, which does no check of its own.
  if (!o || (o->type != OBJ_DC && o->type != OBJ_MEMDC)) return nullptr;
  return std::static_pointer_cast<DeviceContext>(o);
}

HDC MakeWindowDC(HWND hwnd, std::shared_ptr<Surface> target, POINT origin, RECT clip) {
  // Builds the stock objects before UserLock is taken further down.
  Stock();
  auto dc = std::make_shared<DeviceContext>(OBJ_DC);
  dc->hwnd = hwnd;
  dc->target = std::move(target);
  dc->origin = origin;
  // base_clip is the area the DC may ever touch; SelectClipRgn goes back to it and DeleteDC marks
  // it dirty.
  dc->clip = dc->base_clip = clip;
  dc->pen = static_cast<HPEN>(Stock().objects[BLACK_PEN]);
  dc->brush = static_cast<HBRUSH>(Stock().objects[WHITE_BRUSH]);
  dc->font = static_cast<HFONT>(Stock().objects[SYSTEM_FONT]);
  if (hwnd) {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    auto w = RefWindowLocked(hwnd);
    // The window's own font, when it has one, replaces the system font.
    if (w && w->font) dc->font = w->font;
  }
  return static_cast<HDC>(tarn::win32::InsertObject(dc));
}

}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

HDC WINAPI CreateCompatibleDC(HDC) {
  // The DC argument is not used. The new DC draws on the 1 by 1 stock bitmap, so a larger bitmap
  // has to be selected before there is room to draw.
  auto dc = std::make_shared<DeviceContext>(OBJ_MEMDC);
  auto& st = Stock();
  dc->bitmap = st.default_bitmap;
  dc->target = RefAs<Bitmap>(st.default_bitmap, OBJ_BITMAP)->surface;
  dc->clip = dc->base_clip = RECT{0, 0, 1, 1};
  dc->pen = static_cast<HPEN>(st.objects[BLACK_PEN]);
  dc->brush = static_cast<HBRUSH>(st.objects[WHITE_BRUSH]);
  dc->font = static_cast<HFONT>(st.objects[SYSTEM_FONT]);
  return static_cast<HDC>(tarn::win32::InsertObject(dc));
}

BOOL WINAPI DeleteDC(HDC hdc) {
  auto dc = RefDC(hdc);
  if (!dc) return FALSE;
  // Releases the bitmap, so that it can be deleted or selected into another DC.
  if (auto b = SelectedBitmap(*dc)) --b->selected;
  // A window DC reports its whole area as changed, whatever was really drawn.
  if (dc->hwnd && dc->target) dc->target->MarkDirty(dc->base_clip);
  tarn::win32::RemoveHandle(hdc);
  return TRUE;
}

int WINAPI SaveDC(HDC hdc) {
  auto dc = RefDC(hdc);
  if (!dc) return 0;
  // The values are matched by position, so this order must stay in step with the saved structure.
  // RestoreDC copies them back by name.
  dc->saved.push_back({dc->clip, dc->pen, dc->brush, dc->font, dc->text_color, dc->bk_color, dc->bk_mode,
                       dc->text_align, dc->stretch_mode, dc->pos, dc->viewport});
  // The depth after the push names this state, so the first save returns 1.
  return int(dc->saved.size());
}

BOOL WINAPI RestoreDC(HDC hdc, int saved) {
  auto dc = RefDC(hdc);
  if (!dc) return FALSE;
  int n = int(dc->saved.size());
  // Positive numbers are levels from SaveDC and negative ones count back from the newest: with
  // three saved, -1 and 3 both give index 2. Zero gives -1 and is refused.
  int index = saved < 0 ? n + saved : saved - 1;
  if (index < 0 || index >= n) return FALSE;
  // Must be a copy, because the resize below destroys the entry along with those saved after it.
  auto s = dc->saved[size_t(index)];
  dc->saved.resize(size_t(index));
  dc->clip = s.clip;
  dc->pen = s.pen;
  dc->brush = s.brush;
  dc->font = s.font;
  dc->text_color = s.text_color;
  dc->bk_color = s.bk_color;
  dc->bk_mode = s.bk_mode;
  dc->text_align = s.text_align;
  dc->stretch_mode = s.stretch_mode;
  dc->pos = s.pos;
  dc->viewport = s.viewport;
  return TRUE;
}

// The DC is ignored: each DC reports the same screen. The 96 dots per inch match the aspect values
// in the text metrics.
int WINAPI GetDeviceCaps(HDC, int index) {
  switch (index) {
    case HORZRES:
      return GetSystemMetrics(SM_CXSCREEN);
    case VERTRES:
      return GetSystemMetrics(SM_CYSCREEN);
    case BITSPIXEL:
      return 32;
    case PLANES:
      return 1;
    case LOGPIXELSX:
    case LOGPIXELSY:
      return 96;
  }
  return 0;
}

HBITMAP WINAPI CreateBitmap(int width, int height, UINT planes, UINT bpp, const void* bits) {
  // The size limit also keeps the row arithmetic within int: 32767 pixels of 32 bits are about a
  // million bits.
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767 || planes != 1 ||
      (bpp != 1 && bpp != 16 && bpp != 24 && bpp != 32)) {
    SetLastError(87);
    return nullptr;
  }
  auto b = std::make_shared<Bitmap>();
  // The surface has 32-bit pixels at any depth; bits_per_pixel tells how StoreBits reads its
  // input.
  b->surface = std::make_shared<Surface>(width, height);
  b->bits_per_pixel = int(bpp);
  if (bits) StoreBits(*b, static_cast<const uint8_t*>(bits), size_t(BytesPerRow(width, int(bpp))) * height);
  return static_cast<HBITMAP>(tarn::win32::InsertObject(b));
}

HBITMAP WINAPI CreateBitmapIndirect(const BITMAP* bm) {
  if (!bm) return nullptr;
  return CreateBitmap(bm->bmWidth, bm->bmHeight, bm->bmPlanes, bm->bmBitsPixel, bm->bmBits);
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int width, int height) {
  auto dc = RefDC(hdc);
  // A memory DC holding a monochrome bitmap, as a fresh one does, yields another monochrome
  // bitmap. To get colour, pass a window DC or select a colour bitmap first.
  if (dc && dc->type == OBJ_MEMDC) {
    auto cur = SelectedBitmap(*dc);
    if (cur && cur->bits_per_pixel == 1) return CreateBitmap(width, height, 1, 1, nullptr);
  }
  // Sizes below 1 become 1 here, so an empty area still gets a bitmap.
  return CreateBitmap(std::max(1, width), std::max(1, height), 1, 32, nullptr);
}

HBITMAP WINAPI CreateDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, HANDLE, DWORD) {
  // 32-bit top-down sections only: their rows are the surface's rows.
  if (!info || info->bmiHeader.biBitCount != 32 || info->bmiHeader.biHeight >= 0 ||
      info->bmiHeader.biWidth <= 0) {
    SetLastError(50);  // ERROR_NOT_SUPPORTED
    return nullptr;
  }
  auto b = std::make_shared<Bitmap>();
  b->surface = std::make_shared<Surface>(info->bmiHeader.biWidth, -info->bmiHeader.biHeight);
  // The caller writes straight into the surface's memory, so this pointer is good only while the
  // bitmap exists.
  b->dib_bits = cairo_image_surface_get_data(b->surface->s);
  if (bits) *bits = b->dib_bits;
  return static_cast<HBITMAP>(tarn::win32::InsertObject(b));
}

LONG WINAPI SetBitmapBits(HBITMAP bitmap, DWORD bytes, const void* bits) {
  auto b = RefAs<Bitmap>(bitmap, OBJ_BITMAP);
  if (!b || !bits) return 0;
  // Extra input beyond the whole bitmap is ignored.
  size_t need = size_t(BytesPerRow(b->surface->width, b->bits_per_pixel)) * b->surface->height;
  StoreBits(*b, static_cast<const uint8_t*>(bits), std::min<size_t>(bytes, need));
  return LONG(std::min<size_t>(bytes, need));
}

LONG WINAPI GetBitmapBits(HBITMAP bitmap, LONG bytes, LPVOID bits) {
  auto b = RefAs<Bitmap>(bitmap, OBJ_BITMAP);
  if (!b || !bits || bytes <= 0) return 0;
  Surface& s = *b->surface;
  int row_bytes = BytesPerRow(s.width, 32);
  cairo_surface_flush(s.s);
  LONG done = 0;
  // Copies whole rows only: with rows of 16 bytes, a buffer of 40 receives 32.
  for (int y = 0; y < s.height && done + row_bytes <= bytes; ++y) {
    std::memcpy(static_cast<uint8_t*>(bits) + done, s.Row(y), size_t(row_bytes));
    done += row_bytes;
  }
  return done;
}

int WINAPI GetObjectW(HGDIOBJ object, int size, LPVOID out) {
  auto o = RefGdi(object);
  if (!o) return 0;
  switch (o->type) {
    case OBJ_BITMAP: {
      auto b = std::static_pointer_cast<Bitmap>(o);
      // Without a buffer the size needed is returned; the brush and pen cases do the same. A
      // buffer smaller than the structure gets nothing and 0.
      if (!out) return sizeof(BITMAP);
      if (size < int(sizeof(BITMAP))) return 0;
      BITMAP bm{
          0, b->surface->width,       b->surface->height, BytesPerRow(b->surface->width, b->bits_per_pixel),
          1, WORD(b->bits_per_pixel), b->dib_bits};
      std::memcpy(out, &bm, sizeof bm);
      return sizeof bm;
    }
    case OBJ_BRUSH: {
      auto b = std::static_pointer_cast<Brush>(o);
      if (!out) return sizeof(LOGBRUSH);
      if (size < int(sizeof(LOGBRUSH))) return 0;
      LOGBRUSH lb{UINT(b->null ? BS_NULL : BS_SOLID), b->color, 0};
      std::memcpy(out, &lb, sizeof lb);
      return sizeof lb;
    }
    case OBJ_PEN: {
      auto p = std::static_pointer_cast<Pen>(o);
      if (!out) return sizeof(LOGPEN);
      if (size < int(sizeof(LOGPEN))) return 0;
      LOGPEN lp{UINT(p->style), POINT{p->width, 0}, p->color};
      std::memcpy(out, &lp, sizeof lp);
      return sizeof lp;
    }
    case OBJ_FONT: {
      auto f = std::static_pointer_cast<Font>(o);
      if (!out) return sizeof(LOGFONTW);
      int n = std::min<int>(size, sizeof(LOGFONTW));
      std::memcpy(out, &f->log, size_t(n));
      return n;
    }
  }
  return 0;
}

int WINAPI GetObjectA(HGDIOBJ object, int size, LPVOID out) {
  auto o = RefGdi(object);
  // Only fonts differ between the two versions, because of the face name; other kinds are passed
  // on to GetObjectW.
  if (o && o->type == OBJ_FONT) {
    auto f = std::static_pointer_cast<Font>(o);
    if (!out) return sizeof(LOGFONTA);
    LOGFONTA a{};
    // Everything before the name has the same layout in both structures.
    std::memcpy(&a, &f->log, offsetof(LOGFONTA, lfFaceName));
    std::string face = Narrow(f->log.lfFaceName);
    // The structure was zeroed, so stopping one short of the array leaves a terminator.
    std::strncpy(a.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    int n = std::min<int>(size, sizeof(LOGFONTA));
    std::memcpy(out, &a, size_t(n));
    return n;
  }
  return GetObjectW(object, size, out);
}

DWORD WINAPI GetObjectType(HGDIOBJ object) {
  auto o = RefGdi(object);
  return o ? o->type : 0;
}

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ object) {
  auto dc = RefDC(hdc);
  auto o = RefGdi(object);
  if (!dc || !o) return nullptr;
  HGDIOBJ old = nullptr;
  // The object's kind decides which slot of the DC it goes into, and the previous handle of that
  // slot is returned so the caller can put it back.
  switch (o->type) {
    case OBJ_PEN:
      old = dc->pen;
      dc->pen = static_cast<HPEN>(object);
      break;
    case OBJ_BRUSH:
      old = dc->brush;
      dc->brush = static_cast<HBRUSH>(object);
      break;
    case OBJ_FONT:
      old = dc->font;
      dc->font = static_cast<HFONT>(object);
      break;
    case OBJ_BITMAP: {
      // A window DC has no replaceable bitmap.
      if (dc->type != OBJ_MEMDC) return nullptr;
      auto b = std::static_pointer_cast<Bitmap>(o);
      // A bitmap belongs to one DC at a time; the stock bitmap is exempt, as many memory DCs hold
      // it at once.
      if (b->selected > 0 && dc->bitmap != object && !b->stock) return nullptr;  // in another DC
      // Counting down before counting up leaves the number unchanged when the same bitmap is
      // selected again.
      if (auto cur = SelectedBitmap(*dc)) --cur->selected;
      ++b->selected;
      old = dc->bitmap;
      dc->bitmap = static_cast<HBITMAP>(object);
      dc->target = b->surface;
      // The old clip described another surface, so it is replaced by the full area of the new one.
      dc->clip = dc->base_clip = RECT{0, 0, b->surface->width, b->surface->height};
      break;
    }
    case OBJ_REGION:
      // A region is used up at once to set the clip; the result is a region code and not a
      // previous handle.
      return HGDIOBJ(uintptr_t(SelectClipRgn(hdc, static_cast<HRGN>(object))));
    default:
      return nullptr;
  }
  return old;
}

HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type) {
  auto dc = RefDC(hdc);
  if (!dc) return nullptr;
  switch (type) {
    case OBJ_PEN:
      return dc->pen;
    case OBJ_BRUSH:
      return dc->brush;
    case OBJ_FONT:
      return dc->font;
    case OBJ_BITMAP:
      return dc->bitmap;
  }
  return nullptr;
}

BOOL WINAPI DeleteObject(HGDIOBJ object) {
  auto o = RefGdi(object);
  // DCs have to go through DeleteDC, which also releases their bitmap.
  if (!o || o->type == OBJ_DC || o->type == OBJ_MEMDC) return FALSE;
  if (o->stock) return TRUE;
  if (o->type == OBJ_BITMAP && o->selected > 0) return FALSE;  // still selected into a DC
  tarn::win32::RemoveHandle(object);
  return TRUE;
}

HGDIOBJ WINAPI GetStockObject(int index) {
  // The range matches the size of the table; an index inside it may still have no object and give
  // null.
  if (index < 0 || index >= 20) return nullptr;
  return Stock().objects[index];
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) { return MakeBrush(color, false, false); }
HBRUSH WINAPI CreateBrushIndirect(const LOGBRUSH* lb) {
  if (!lb) return nullptr;
  return MakeBrush(lb->lbColor, lb->lbStyle == BS_NULL, false);
}
HPEN WINAPI CreatePen(int style, int width, COLORREF color) { return MakePen(style, width, color, false); }

DWORD WINAPI GetSysColor(int index) {
  static const COLORREF colors[] = {
      RGB(200, 200, 200), RGB(58, 110, 165),  RGB(10, 36, 106),   RGB(128, 128, 128), RGB(212, 208, 200),
      RGB(255, 255, 255), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(255, 255, 255),
      RGB(212, 208, 200), RGB(212, 208, 200), RGB(128, 128, 128), RGB(10, 36, 106),   RGB(255, 255, 255),
      RGB(212, 208, 200), RGB(128, 128, 128), RGB(128, 128, 128), RGB(0, 0, 0),       RGB(212, 208, 200),
      RGB(255, 255, 255), RGB(64, 64, 64),    RGB(212, 208, 200), RGB(0, 0, 0),       RGB(255, 255, 225)};
  // The table is indexed by the COLOR_ constants 0 to 24; any other index gives 0, which is black.
  if (index < 0 || index >= int(std::size(colors))) return 0;
  return colors[index];
}

HBRUSH WINAPI GetSysColorBrush(int index) {
  if (index < 0 || index > COLOR_INFOBK) return nullptr;
  auto& st = Stock();
  // Two threads asking for the same colour must not both create its brush.
  std::lock_guard<std::recursive_mutex> g(UserLock());
  // Made as a stock object, because the handle is handed to every caller and must survive
  // DeleteObject.
  if (!st.sys_brushes[index]) st.sys_brushes[index] = MakeBrush(GetSysColor(index), false, true);
  return st.sys_brushes[index];
}

COLORREF WINAPI SetTextColor(HDC hdc, COLORREF c) {
  auto dc = RefDC(hdc);
  if (!dc) return CLR_INVALID;
  // The swap leaves the previous value in the parameter, which is then returned. The setters below
  // work the same way.
  std::swap(dc->text_color, c);
  return c;
}
COLORREF WINAPI GetTextColor(HDC hdc) {
  auto dc = RefDC(hdc);
  return dc ? dc->text_color : CLR_INVALID;
}
COLORREF WINAPI SetBkColor(HDC hdc, COLORREF c) {
  auto dc = RefDC(hdc);
  if (!dc) return CLR_INVALID;
  std::swap(dc->bk_color, c);
  return c;
}
COLORREF WINAPI GetBkColor(HDC hdc) {
  auto dc = RefDC(hdc);
  return dc ? dc->bk_color : CLR_INVALID;
}
int WINAPI SetBkMode(HDC hdc, int mode) {
  auto dc = RefDC(hdc);
  // An unknown mode is refused and changes nothing, as the drawing code only compares with OPAQUE.
  if (!dc || (mode != OPAQUE && mode != TRANSPARENT)) return 0;
  std::swap(dc->bk_mode, mode);
  return mode;
}
int WINAPI GetBkMode(HDC hdc) {
  auto dc = RefDC(hdc);
  return dc ? dc->bk_mode : 0;
}
UINT WINAPI SetTextAlign(HDC hdc, UINT align) {
  auto dc = RefDC(hdc);
  if (!dc) return 0xFFFFFFFF;
  std::swap(dc->text_align, align);
  return align;
}
UINT WINAPI GetTextAlign(HDC hdc) {
  auto dc = RefDC(hdc);
  return dc ? dc->text_align : 0xFFFFFFFF;
}
int WINAPI SetStretchBltMode(HDC hdc, int mode) {
  auto dc = RefDC(hdc);
  // Accepts the consecutive values from BLACKONWHITE to HALFTONE; StretchBlt picks its scaling
  // method from them.
  if (!dc || mode < BLACKONWHITE || mode > HALFTONE) return 0;
  std::swap(dc->stretch_mode, mode);
  return mode;
}
int WINAPI GetStretchBltMode(HDC hdc) {
  auto dc = RefDC(hdc);
  return dc ? dc->stretch_mode : 0;
}
int WINAPI SetROP2(HDC hdc, int mode) {
  auto dc = RefDC(hdc);
  if (!dc) return 0;
  std::swap(dc->rop2, mode);
  return mode;
}
BOOL WINAPI SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT old) {
  auto dc = RefDC(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->viewport;
  // Moves later drawing but not the clip, which is stored in surface pixels.
  dc->viewport = POINT{x, y};
  return TRUE;
}
BOOL WINAPI GetViewportOrgEx(HDC hdc, LPPOINT org) {
  auto dc = RefDC(hdc);
  if (!dc || !org) return FALSE;
  *org = dc->viewport;
  return TRUE;
}

int WINAPI IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
  auto dc = RefDC(hdc);
  if (!dc) return ERROR;
  // The result is stored in surface pixels and can only shrink. Widening needs RestoreDC or
  // SelectClipRgn.
  dc->clip = Intersect(dc->clip, DevRect(*dc, RECT{left, top, right, bottom}));
  return Empty(dc->clip) ? NULLREGION : SIMPLEREGION;
}

int WINAPI ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom) {
  // One rectangle of clip: an excluded band along an edge shrinks it; anything
  // else leaves the clip as it is.
  auto dc = RefDC(hdc);
  if (!dc) return ERROR;
  RECT e = DevRect(*dc, RECT{left, top, right, bottom});
  RECT& c = dc->clip;
  // Covers the full height, so only the left or right edge can move. With a clip from 0 to 100,
  // excluding -10 to 30 moves the left edge to 30, while excluding 40 to 60 changes nothing.
  if (e.top <= c.top && e.bottom >= c.bottom) {
    if (e.left <= c.left && e.right > c.left)
      c.left = std::min(e.right, c.right);
    else if (e.right >= c.right && e.left < c.right)
      c.right = std::max(e.left, c.left);
  } else if (e.left <= c.left && e.right >= c.right) {
    if (e.top <= c.top && e.bottom > c.top)
      c.top = std::min(e.bottom, c.bottom);
    else if (e.bottom >= c.bottom && e.top < c.bottom)
      c.bottom = std::max(e.top, c.top);
  }
  // An emptied clip is reduced to one standard form.
  if (Empty(c)) c = RECT{0, 0, 0, 0};
  return Empty(c) ? NULLREGION : SIMPLEREGION;
}

int WINAPI GetClipBox(HDC hdc, LPRECT rect) {
  auto dc = RefDC(hdc);
  if (!dc || !rect) return ERROR;
  POINT o = Dev(*dc, 0, 0);
  *rect = Empty(dc->clip) ? RECT{0, 0, 0, 0} : Offset(dc->clip, -o.x, -o.y);
  return Empty(dc->clip) ? NULLREGION : SIMPLEREGION;
}

HRGN WINAPI CreateRectRgn(int left, int top, int right, int bottom) {
  auto r = std::make_shared<Region>();
  r->rect = RECT{left, top, right, bottom};
  return static_cast<HRGN>(tarn::win32::InsertObject(r));
}
HRGN WINAPI CreateRectRgnIndirect(const RECT* rect) {
  return rect ? CreateRectRgn(rect->left, rect->top, rect->right, rect->bottom) : nullptr;
}
int WINAPI SelectClipRgn(HDC hdc, HRGN region) {
  auto dc = RefDC(hdc);
  if (!dc) return ERROR;
  if (!region) {
    // A null region removes the restrictions made so far, but not the DC's own bounds.
    dc->clip = dc->base_clip;
    return SIMPLEREGION;
  }
  auto r = RefAs<Region>(region, OBJ_REGION);
  if (!r) return ERROR;
  // Region coordinates are device units, so only the origin is added and not the viewport.
  // Starting from base_clip replaces the old clip and does not narrow it further.
  dc->clip = Intersect(dc->base_clip, Offset(r->rect, dc->origin.x, dc->origin.y));
  return Empty(dc->clip) ? NULLREGION : SIMPLEREGION;
}
int WINAPI GetRgnBox(HRGN region, LPRECT rect) {
  auto r = RefAs<Region>(region, OBJ_REGION);
  if (!r || !rect) return ERROR;
  *rect = r->rect;
  return Empty(r->rect) ? NULLREGION : SIMPLEREGION;
}

COLORREF WINAPI SetPixel(HDC hdc, int x, int y, COLORREF color) {
  auto dc = RefDC(hdc);
  if (!dc) return CLR_INVALID;
  POINT p = Dev(*dc, x, y);
  // Tested here as well as in PutPixel, because the caller must be told when nothing was drawn.
  if (p.x < dc->clip.left || p.y < dc->clip.top || p.x >= dc->clip.right || p.y >= dc->clip.bottom)
    return CLR_INVALID;
  cairo_surface_flush(dc->target->s);
  // Stores the colour directly, whatever raster mode the DC has.
  PutPixel(*dc->target, dc->clip, p.x, p.y, ToPixel(color), R2_COPYPEN);
  cairo_surface_mark_dirty(dc->target->s);
  return color;
}

COLORREF WINAPI GetPixel(HDC hdc, int x, int y) {
  auto dc = RefDC(hdc);
  if (!dc) return CLR_INVALID;
  POINT p = Dev(*dc, x, y);
  // Keeps the read within the target as well, since the clip lies inside it.
  if (p.x < dc->clip.left || p.y < dc->clip.top || p.x >= dc->clip.right || p.y >= dc->clip.bottom)
    return CLR_INVALID;
  cairo_surface_flush(dc->target->s);
  return ToColor(dc->target->Row(p.y)[p.x]);
}

BOOL WINAPI MoveToEx(HDC hdc, int x, int y, LPPOINT old) {
  auto dc = RefDC(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->pos;
  dc->pos = POINT{x, y};
  return TRUE;
}

BOOL WINAPI LineTo(HDC hdc, int x, int y) {
  auto dc = RefDC(hdc);
  if (!dc) return FALSE;
  // The end point is not drawn, so the next LineTo draws it as its first pixel and it is not drawn
  // twice. That matters for the inverting modes, where a second pass would undo the first.
  Line(*dc, dc->pos.x, dc->pos.y, x, y);
  dc->pos = POINT{x, y};
  return TRUE;
}

BOOL WINAPI Polyline(HDC hdc, const POINT* points, int count) {
  auto dc = RefDC(hdc);
  if (!dc || !points || count < 2) return FALSE;
  // The joints are drawn once each and the very last point is left out. The current position is
  // neither used nor moved.
  for (int i = 1; i < count; ++i) Line(*dc, points[i - 1].x, points[i - 1].y, points[i].x, points[i].y);
  return TRUE;
}

static void CairoFill(DeviceContext& dc, const std::function<void(cairo_t*)>& path, HBRUSH brush) {
  // The path callback works in logical coordinates and need not deal with brush, clip or offset.
  auto b = RefAs<Brush>(ResolveBrush(brush), OBJ_BRUSH);
  if (!b || b->null) return;
  Surface& s = *dc.target;
  cairo_surface_flush(s.s);
  cairo_t* cr = cairo_create(s.s);
  // The clip is set before the translation, since it is already in surface pixels while the path
  // is not.
  cairo_rectangle(cr, dc.clip.left, dc.clip.top, dc.clip.right - dc.clip.left, dc.clip.bottom - dc.clip.top);
  cairo_clip(cr);
  // Without antialiasing each pixel is either the exact brush colour or untouched.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_source_rgb(cr, GetRValue(b->color) / 255.0, GetGValue(b->color) / 255.0,
                       GetBValue(b->color) / 255.0);
  POINT o = Dev(dc, 0, 0);
  cairo_translate(cr, o.x, o.y);
  path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_mark_dirty(s.s);
}

BOOL WINAPI Polygon(HDC hdc, const POINT* points, int count) {
  auto dc = RefDC(hdc);
  if (!dc || !points || count < 2) return FALSE;
  CairoFill(
      *dc,
      [&](cairo_t* cr) {
        cairo_move_to(cr, points[0].x, points[0].y);
        for (int i = 1; i < count; ++i) cairo_line_to(cr, points[i].x, points[i].y);
        cairo_close_path(cr);
      },
      dc->brush);
  // The outline goes on top of the fill. The modulo joins the last point to the first, so no
  // corner is left open by the missing end points.
  for (int i = 0; i < count; ++i) {
    const POINT& a = points[i];
    const POINT& b = points[(i + 1) % count];
    Line(*dc, a.x, a.y, b.x, b.y);
  }
  return TRUE;
}

BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  auto dc = RefDC(hdc);
  if (!dc) return FALSE;
  auto pen = RefAs<Pen>(dc->pen, OBJ_PEN);
  bool outline = pen && pen->style != PS_NULL;
  if (!outline) {
    // Without a pen the filled area is one pixel smaller on the right and bottom.
    FillDev(*dc, RECT{left, top, right - 1, bottom - 1}, dc->brush);
    return TRUE;
  }
  // The frame lies wholly inside the rectangle and the fill only inside the frame. For (0, 0, 10,
  // 10) and a pen of width 2 the brush covers 2 to 8 on both axes.
  int pw = pen->width;
  FillDev(*dc, RECT{left + pw, top + pw, right - pw, bottom - pw}, dc->brush);
  RECT edges[4] = {{left, top, right, top + pw},
                   {left, bottom - pw, right, bottom},
                   {left, top, left + pw, bottom},
                   {right - pw, top, right, bottom}};
  for (auto& e : edges) {
    RECT d = Intersect(DevRect(*dc, e), dc->clip);
    FillSurfaceRect(*dc->target, d, pen->color);
  }
  return TRUE;
}

BOOL WINAPI Ellipse(HDC hdc, int left, int top, int right, int bottom) {
  auto dc = RefDC(hdc);
  if (!dc) return FALSE;
  double cx = (left + right) / 2.0, cy = (top + bottom) / 2.0, rx = (right - left) / 2.0,
         ry = (bottom - top) / 2.0;
  // An empty or reversed box draws nothing and still counts as success.
  if (rx <= 0 || ry <= 0) return TRUE;
  CairoFill(
      *dc,
      [&](cairo_t* cr) {
        // A unit circle scaled to the radii makes the ellipse. The path keeps its shape when the
        // matrix is restored, and only later steps lose the scaling.
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
      },
      dc->brush);
  auto pen = RefAs<Pen>(dc->pen, OBJ_PEN);
  if (pen && pen->style != PS_NULL) {
    Surface& s = *dc->target;
    cairo_surface_flush(s.s);
    cairo_t* cr = cairo_create(s.s);
    cairo_rectangle(cr, dc->clip.left, dc->clip.top, dc->clip.right - dc->clip.left,
                    dc->clip.bottom - dc->clip.top);
    cairo_clip(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, GetRValue(pen->color) / 255.0, GetGValue(pen->color) / 255.0,
                         GetBValue(pen->color) / 255.0);
    POINT o = Dev(*dc, 0, 0);
    cairo_translate(cr, o.x + cx, o.y + cy);
    // Half a pixel less on each radius keeps a one-pixel stroke inside the box.
    cairo_scale(cr, rx - 0.5, ry - 0.5);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    // The path is already fixed in surface pixels; resetting the matrix before the stroke keeps
    // the scaling from distorting the pen's width.
    cairo_identity_matrix(cr);
    cairo_set_line_width(cr, pen->width);
    cairo_stroke(cr);
    cairo_destroy(cr);
    cairo_surface_mark_dirty(s.s);
  }
  return TRUE;
}

int WINAPI FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  auto dc = RefDC(hdc);
  if (!dc || !rect) return 0;
  // The brush may be a system colour index plus one, which FillDev resolves.
  FillDev(*dc, *rect, brush);
  return 1;
}

int WINAPI FrameRect(HDC hdc, const RECT* r, HBRUSH brush) {
  auto dc = RefDC(hdc);
  if (!dc || !r || Empty(*r)) return 0;
  // The frame is one pixel thick on each side, drawn inside the rectangle; the corners are painted
  // twice, which a solid colour does not show.
  FillDev(*dc, RECT{r->left, r->top, r->right, r->top + 1}, brush);
  FillDev(*dc, RECT{r->left, r->bottom - 1, r->right, r->bottom}, brush);
  FillDev(*dc, RECT{r->left, r->top, r->left + 1, r->bottom}, brush);
  FillDev(*dc, RECT{r->right - 1, r->top, r->right, r->bottom}, brush);
  return 1;
}

BOOL WINAPI InvertRect(HDC hdc, const RECT* rect) {
  if (!rect) return FALSE;
  // Needs no brush or source, and a second call restores the original pixels.
  return PatBlt(hdc, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, DSTINVERT);
}

BOOL WINAPI DrawFocusRect(HDC hdc, const RECT* r) {
  auto dc = RefDC(hdc);
  if (!dc || !r) return FALSE;
  Surface& s = *dc->target;
  cairo_surface_flush(s.s);
  // Each dot inverts what is under it, so drawing the same rectangle again erases it.
  auto dot = [&](int x, int y) { PutPixel(s, dc->clip, Dev(*dc, x, y).x, Dev(*dc, x, y).y, 0, R2_NOT); };
  for (int x = r->left; x < r->right; x += 2) {
    dot(x, r->top);
    dot(x, r->bottom - 1);
  }
  // Starts two below the top and ends before the bottom row, so that no corner dot is inverted
  // twice and cancelled.
  for (int y = r->top + 2; y < r->bottom - 1; y += 2) {
    dot(r->left, y);
    dot(r->right - 1, y);
  }
  cairo_surface_mark_dirty(s.s);
  return TRUE;
}

BOOL WINAPI DrawEdge(HDC hdc, LPRECT rect, UINT edge, UINT flags) {
  auto dc = RefDC(hdc);
  if (!dc || !rect) return FALSE;
  RECT r = *rect;
  // Draws one ring a pixel thick, with one colour for top and left and another for bottom and
  // right, then shrinks r so that the next ring falls inside it. The second pair is drawn later
  // and so owns the shared corners.
  auto band = [&](COLORREF tl, COLORREF br) {
    HBRUSH a = CreateSolidBrush(tl), b = CreateSolidBrush(br);
    if (flags & BF_TOP) FillDev(*dc, RECT{r.left, r.top, r.right, r.top + 1}, a);
    if (flags & BF_LEFT) FillDev(*dc, RECT{r.left, r.top, r.left + 1, r.bottom}, a);
    if (flags & BF_BOTTOM) FillDev(*dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, b);
    if (flags & BF_RIGHT) FillDev(*dc, RECT{r.right - 1, r.top, r.right, r.bottom}, b);
    DeleteObject(a);
    DeleteObject(b);
    InflateRect(&r, -1, -1);
  };
  // The outer ring must come first, as the inner one uses the shrunken r. With an outer style
  // missing, the inner ring takes the outer position.
  if (edge & (BDR_RAISEDOUTER | BDR_SUNKENOUTER))
    (edge & BDR_RAISEDOUTER) ? band(GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DDKSHADOW))
                             : band(GetSysColor(COLOR_3DSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
  if (edge & (BDR_RAISEDINNER | BDR_SUNKENINNER))
    (edge & BDR_RAISEDINNER) ? band(GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_3DSHADOW))
                             : band(GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT));
  return TRUE;
}

BOOL WINAPI PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop) {
  auto dc = RefDC(hdc);
  if (!dc) return FALSE;
  // A negative extent reaches back from x: x = 10 with width -4 becomes x = 6 with width 4.
  if (width < 0) x += width, width = -width;
  if (height < 0) y += height, height = -height;
  if (rop == PATCOPY) {
    FillDev(*dc, RECT{x, y, x + width, y + height}, dc->brush);
    return TRUE;
  }
  // DSTINVERT, BLACKNESS and WHITENESS do not look at the source, but Compose needs a buffer of
  // the right size.
  std::vector<uint32_t> none(size_t(width) * height, 0);
  Compose(*dc, x, y, none, width, height, rop);
  return TRUE;
}

BOOL WINAPI BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD rop) {
  auto d = RefDC(dst);
  // An empty area succeeds without drawing, provided the destination is a valid DC.
  if (!d || width <= 0 || height <= 0) return d != nullptr;
  // These need no source, so they are handled before src is looked up and it may be null.
  if (rop == BLACKNESS || rop == WHITENESS || rop == DSTINVERT || rop == PATCOPY)
    return PatBlt(dst, x, y, width, height, rop);
  auto s = RefDC(src);
  if (!s) return FALSE;
  // Only for two different surfaces: within one, overlapping areas could be overwritten before
  // they are read, so that case goes through the buffer below.
  if (s->target != d->target && (rop == SRCCOPY || rop == SRCPAINT || rop == SRCAND || rop == SRCINVERT)) {
    // Straight from surface to surface, row by row.
    Surface& from = *s->target;
    Surface& to = *d->target;
    POINT so = Dev(*s, sx, sy), dpt = Dev(*d, x, y);
    RECT box = Intersect(DevRect(*d, RECT{x, y, x + width, y + height}), d->clip);
    // Limits the box to where source pixels exist, expressed in destination coordinates. Source x
    // 5 drawn at 20 from a surface 50 wide allows 15 to 65. Without this the row pointers could
    // leave the source.
    box = Intersect(box,
                    RECT{dpt.x - so.x, dpt.y - so.y, dpt.x - so.x + from.width, dpt.y - so.y + from.height});
    if (Empty(box)) return TRUE;
    cairo_surface_flush(from.s);
    cairo_surface_flush(to.s);
    // Adding dx and dy to a destination position gives the source position.
    int dx = so.x - dpt.x, dy = so.y - dpt.y, n = box.right - box.left;
    uint32_t alpha = to.HasAlpha() ? 0xFF000000u : 0;
    for (int yy = box.top; yy < box.bottom; ++yy) {
      uint32_t* out = to.Row(yy) + box.left;
      const uint32_t* in = from.Row(yy + dy) + box.left + dx;
      switch (rop) {
        case SRCCOPY:
          // Rows can be copied whole only if neither surface uses the top byte; otherwise it is
          // set pixel by pixel.
          if (!alpha && !from.HasAlpha()) {
            std::memcpy(out, in, size_t(n) * 4);
          } else {
            for (int i = 0; i < n; ++i) out[i] = (in[i] & 0xFFFFFF) | alpha;
          }
          break;
        case SRCPAINT:
          for (int i = 0; i < n; ++i) out[i] = ((out[i] | in[i]) & 0xFFFFFF) | alpha;
          break;
        case SRCAND:
          for (int i = 0; i < n; ++i) out[i] = (out[i] & in[i] & 0xFFFFFF) | alpha;
          break;
        case SRCINVERT:
          for (int i = 0; i < n; ++i) out[i] = ((out[i] ^ in[i]) & 0xFFFFFF) | alpha;
          break;
      }
    }
    cairo_surface_mark_dirty(to.s);
    return TRUE;
  }
  Compose(*d, x, y, Read(*s, sx, sy, width, height), width, height, rop);
  return TRUE;
}

BOOL WINAPI StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, int swidth,
                       int sheight, DWORD rop) {
  auto d = RefDC(dst);
  auto s = RefDC(src);
  if (!d || !s) return FALSE;
  // Without scaling or mirroring BitBlt gives the same picture and may use its direct path.
  if (width == swidth && height == sheight && width > 0 && height > 0)
    return BitBlt(dst, x, y, width, height, src, sx, sy, rop);
  // Mirroring: a negative extent flips that axis.
  bool flip_x = (width < 0) != (swidth < 0), flip_y = (height < 0) != (sheight < 0);
  // Each rectangle is made positive by moving its corner. The flips were worked out above, while
  // the signs were still there; two negative extents on one axis cancel out.
  if (width < 0) x += width, width = -width;
  if (height < 0) y += height, height = -height;
  if (swidth < 0) sx += swidth, swidth = -swidth;
  if (sheight < 0) sy += sheight, sheight = -sheight;
  if (!width || !height || !swidth || !sheight) return TRUE;
  // Read before anything is written, so source and destination may share a surface.
  std::vector<uint32_t> in = Read(*s, sx, sy, swidth, sheight);
  std::vector<uint32_t> out(size_t(width) * height);
  int mode = d->stretch_mode;
  if (mode == HALFTONE) {
    // Filtered through cairo.
    cairo_surface_t* from = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(in.data()), CAIRO_FORMAT_RGB24, swidth, sheight, swidth * 4);
    cairo_surface_t* to = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(out.data()),
                                                              CAIRO_FORMAT_RGB24, width, height, width * 4);
    cairo_t* cr = cairo_create(to);
    cairo_scale(cr, double(width) / swidth, double(height) / sheight);
    cairo_set_source_surface(cr, from, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Pixels beyond the edge repeat the edge, so that the filter does not mix in blank
    // surroundings at the border.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    // The result must be in out before it is read below, and both cairo surfaces only borrow the
    // vectors' memory.
    cairo_surface_flush(to);
    cairo_surface_destroy(to);
    cairo_surface_destroy(from);
  } else {
    for (int yy = 0; yy < height; ++yy) {
      // The source rows that fall on this row, at least one. Shrinking 6 to 3, row 1 covers rows 2
      // and 3; enlarging 2 to 4, row 1 covers row 0 alone. The products are 64-bit to avoid
      // overflow.
      int y0 = int(int64_t(yy) * sheight / height),
          y1 = std::max(y0 + 1, int(int64_t(yy + 1) * sheight / height));
      for (int xx = 0; xx < width; ++xx) {
        int x0 = int(int64_t(xx) * swidth / width),
            x1 = std::max(x0 + 1, int(int64_t(xx + 1) * swidth / width));
        // The first covered pixel; without a combining mode it is the result.
        uint32_t v = in[size_t(y0) * swidth + x0];
        if (mode == BLACKONWHITE || mode == WHITEONBLACK) {
          // Eliminated pixels are combined: AND keeps black, OR keeps white.
          for (int a = y0; a < y1; ++a)
            for (int b = x0; b < x1; ++b)
              v = mode == BLACKONWHITE ? (v & in[size_t(a) * swidth + b]) : (v | in[size_t(a) * swidth + b]);
        }
        out[size_t(yy) * width + xx] = v;
      }
    }
  }
  // Mirroring works on the scaled picture, so each scaling method above can ignore it.
  if (flip_x || flip_y) {
    std::vector<uint32_t> f(out.size());
    for (int yy = 0; yy < height; ++yy)
      for (int xx = 0; xx < width; ++xx)
        f[size_t(yy) * width + xx] =
            out[size_t(flip_y ? height - 1 - yy : yy) * width + (flip_x ? width - 1 - xx : xx)];
    out.swap(f);
  }
  // Clipping and the raster operation happen only now, at the final size.
  Compose(*d, x, y, out, width, height, rop);
  return TRUE;
}

BOOL WINAPI AlphaBlend(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, int swidth,
                       int sheight, BLENDFUNCTION blend) {
  auto d = RefDC(dst);
  auto s = RefDC(src);
  if (!d || !s || width < 0 || height < 0 || swidth < 0 || sheight < 0 || blend.BlendOp != AC_SRC_OVER) {
    SetLastError(87);
    return FALSE;
  }
  if (!width || !height || !swidth || !sheight) return TRUE;
  std::vector<uint32_t> in = Read(*s, sx, sy, swidth, sheight);
  // Per-pixel alpha needs both the caller's flag and a surface that stores alpha; otherwise the
  // constant alone applies.
  bool per_pixel = (blend.AlphaFormat & AC_SRC_ALPHA) && s->target->HasAlpha();
  uint32_t ca = blend.SourceConstantAlpha;
  Surface& t = *d->target;
  cairo_surface_flush(t.s);
  RECT box = Intersect(DevRect(*d, RECT{x, y, x + width, y + height}), d->clip);
  POINT o = Dev(*d, x, y);
  // Multiplies two values on a 0 to 255 scale and rounds, so that 255 acts as exactly 1.
  auto mul = [](uint32_t a, uint32_t b) { return (a * b + 127) / 255; };
  for (int yy = box.top; yy < box.bottom; ++yy) {
    uint32_t* row = t.Row(yy);
    // Nearest source row, measured from the unclipped top so that clipping does not shift the
    // picture.
    int syy = int(int64_t(yy - o.y) * sheight / height);
    for (int xx = box.left; xx < box.right; ++xx) {
      int sxx = int(int64_t(xx - o.x) * swidth / width);
      uint32_t sp = in[size_t(syy) * swidth + sxx], dp = row[xx];
      // The constant also scales the pixel's own alpha.
      uint32_t sa = per_pixel ? mul(sp >> 24, ca) : ca;
      uint32_t res = 0;
      for (int shift = 0; shift <= 16; shift += 8) {
        uint32_t sc = (sp >> shift) & 0xFF, dc = (dp >> shift) & 0xFF;
        // Source colours count as already multiplied by their alpha, so only the constant is
        // applied to them. With alpha 128, colour 64, constant 255 and 200 underneath: 64 + 100 =
        // 164.
        uint32_t v = per_pixel ? mul(sc, ca) + mul(dc, 255 - sa) : mul(sc, ca) + mul(dc, 255 - ca);
        // A colour larger than its alpha could push the sum past 255 and spill into the next
        // channel.
        res |= std::min<uint32_t>(v, 255) << shift;
      }
      row[xx] = res | (t.HasAlpha() ? 0xFF000000u : 0);
    }
  }
  cairo_surface_mark_dirty(t.s);
  return TRUE;
}

int WINAPI StretchDIBits(HDC hdc, int x, int y, int width, int height, int sx, int sy, int swidth,
                         int sheight, const void* bits, const BITMAPINFO* info, UINT, DWORD rop) {
  auto dc = RefDC(hdc);
  if (!dc || !bits || !info) return 0;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  int bpp = h.biBitCount;
  const bool fields = h.biCompression == BI_BITFIELDS && bpp == 32;
  if ((bpp != 24 && bpp != 32) || h.biWidth <= 0 || h.biHeight == 0 || (h.biCompression != BI_RGB && !fields))
    return 0;
  int bw = h.biWidth, bh = std::abs(h.biHeight);
  if (bw > 32767 || bh > 32767) return 0;
  // Bit fields: the red, green and blue masks follow the header; each
  // channel is the top 8 bits of its mask's field.
  uint32_t masks[3] = {0xFF0000, 0xFF00, 0xFF};
  int shifts[3] = {16, 8, 0};
  if (fields) {
    std::memcpy(masks, reinterpret_cast<const uint8_t*>(info) + h.biSize, sizeof masks);
    for (int c = 0; c < 3; ++c) {
      // An empty mask has no top bit, and __builtin_clz is undefined for 0.
      if (!masks[c]) return 0;
      int top = 31 - __builtin_clz(masks[c]);
      // Brings the highest mask bit to bit 7. Mask 0xFF0000 has top bit 23 and shift 16; mask 0x1F
      // has top bit 4 and shift -3, meaning three to the left, so a full field gives 0xF8.
      shifts[c] = top - 7;
    }
  }
  auto field = [&](uint32_t v, int c) -> uint32_t {
    uint32_t m = v & masks[c];
    return (shifts[c] >= 0 ? m >> shifts[c] : m << -shifts[c]) & 0xFF;
  };
  // DIB rows are padded to 4 bytes, unlike the 2 bytes of BytesPerRow: 3 pixels of 24 bits take
  // 12.
  size_t row_bytes = ((size_t(bw) * bpp + 31) / 32) * 4;
  auto b = std::make_shared<Bitmap>();
  b->surface = std::make_shared<Surface>(bw, bh);
  Surface& s = *b->surface;
  cairo_surface_flush(s.s);
  for (int yy = 0; yy < bh; ++yy) {
    // A positive height means the first stored row is the bottom one, so rows are read from the
    // end; the temporary surface is top-down either way.
    const uint8_t* in =
        static_cast<const uint8_t*>(bits) + row_bytes * size_t(h.biHeight > 0 ? bh - 1 - yy : yy);
    uint32_t* out = s.Row(yy);
    for (int xx = 0; xx < bw; ++xx)
      if (fields) {
        uint32_t v;
        std::memcpy(&v, in + 4 * xx, 4);
        out[xx] = (field(v, 0) << 16) | (field(v, 1) << 8) | field(v, 2);
      } else {
        out[xx] = bpp == 32 ? (uint32_t(in[4 * xx + 2]) << 16) | (uint32_t(in[4 * xx + 1]) << 8) | in[4 * xx]
                            : (uint32_t(in[3 * xx + 2]) << 16) | (uint32_t(in[3 * xx + 1]) << 8) | in[3 * xx];
      }
  }
  cairo_surface_mark_dirty(s.s);
  // Wrapped in a bitmap handle and a memory DC so that StretchBlt can do the scaling, clipping and
  // raster operation.
  HBITMAP hb = static_cast<HBITMAP>(tarn::win32::InsertObject(b));
  HDC mem = CreateCompatibleDC(hdc);
  SelectObject(mem, hb);
  StretchBlt(hdc, x, y, width, height, mem, sx, sy, swidth, sheight, rop);
  // The DC goes first, as DeleteObject refuses a bitmap that is still selected.
  DeleteDC(mem);
  DeleteObject(hb);
  return sheight;
}

int WINAPI SetDIBitsToDevice(HDC hdc, int x, int y, DWORD width, DWORD height, int sx, int sy, UINT,
                             UINT lines, const void* bits, const BITMAPINFO* info, UINT usage) {
  return StretchDIBits(hdc, x, y, int(width), int(height), sx, sy, int(width), int(height), bits, info, usage,
                       SRCCOPY)
             ? int(lines)
             : 0;
}

// Drawing goes straight to the surfaces and no calls are queued, so there is nothing to flush.
BOOL WINAPI GdiFlush(void) { return TRUE; }

}  // extern "C"
