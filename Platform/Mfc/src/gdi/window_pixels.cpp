// Window pixels for drawing past GDI; see tarn/window_pixels.h.
#include "tarn/window_pixels.h"

#include "user_internal.h"

namespace tarn::ui {
namespace {

// `rects` less `cut`.
void Subtract(std::vector<RECT>& rects, RECT cut) {
  std::vector<RECT> out;
  for (const RECT& r : rects) {
    RECT i = Intersect(r, cut);
    if (Empty(i)) {
      out.push_back(r);
      continue;
    }
    // The bands above and below take the full width of r, and the side pieces only the height of
    // the overlap, so the pieces never overlap each other. {0,0,100,100} less {20,30,60,50} leaves
    // {0,0,100,30}, {0,50,100,100}, {0,30,20,50} and {60,30,100,50}.
    if (r.top < i.top) out.push_back(RECT{r.left, r.top, r.right, i.top});
    if (i.bottom < r.bottom) out.push_back(RECT{r.left, i.bottom, r.right, r.bottom});
    if (r.left < i.left) out.push_back(RECT{r.left, i.top, i.left, i.bottom});
    if (i.right < r.right) out.push_back(RECT{i.right, i.top, r.right, i.bottom});
  }
  rects.swap(out);
}

}  // namespace

// The lock is held until draw returns, so the surface and the window tree stay put under it;
// px.bits must not be kept afterwards. False means draw was not called. Visible rectangles are in
// screen coordinates: subtract px.origin to index the pixels.
bool WithWindowPixels(HWND hwnd, const std::function<void(const WindowPixels&)>& draw) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return false;
  Window* top = TopLevelOf(w.get());
  if (!top) return false;
  POINT o = ClientOrigin(*w);
  std::vector<RECT> visible{
      RECT{o.x, o.y, o.x + (w->client.right - w->client.left), o.y + (w->client.bottom - w->client.top)}};
  std::shared_ptr<Window> cur = w;
  while (true) {
    if (!(cur->style & WS_VISIBLE) || cur->minimized) return false;
    if (!(cur->style & WS_CHILD) || !cur->parent) break;
    auto p = RefWindowLocked(cur->parent);
    if (!p) return false;
    POINT po = ClientOrigin(*p);
    RECT pc{po.x, po.y, po.x + (p->client.right - p->client.left), po.y + (p->client.bottom - p->client.top)};
    for (RECT& r : visible) r = Intersect(r, pc);
    // Siblings above this one (the children list runs from the top down).
    for (HWND s : p->children) {
      // Siblings from here on lie below this window and hide nothing of it.
      if (s == cur->handle) break;
      auto sw = RefWindowLocked(s);
      if (sw && (sw->style & WS_VISIBLE)) Subtract(visible, ScreenRect(*sw));
    }
    cur = p;
  }
  EnsureSurface(*top);
  if (!top->surface) return false;
  RECT ts = ScreenRect(*top);
  WindowPixels px;
  px.bits = reinterpret_cast<uint8_t*>(top->surface->Row(0));
  px.pitch = top->surface->Stride();
  px.width = top->surface->width;
  px.height = top->surface->height;
  px.origin = POINT{ts.left, ts.top};
  RECT surface_rect{ts.left, ts.top, ts.left + px.width, ts.top + px.height};
  for (const RECT& r : visible) {
    RECT c = Intersect(r, surface_rect);
    if (!Empty(c)) px.visible.push_back(c);
  }
  // Cairo requires a flush before its pixels are touched directly and a mark_dirty after, or it
  // may work from stale contents.
  cairo_surface_flush(top->surface->s);
  draw(px);
  cairo_surface_mark_dirty(top->surface->s);
  return true;
}

}  // namespace tarn::ui
