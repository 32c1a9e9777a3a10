// Painting: invalid areas kept as one rectangle per window (the union of what
// was invalidated), WM_PAINT coalesced through the queue, BeginPaint and the
// window DCs drawing into the top-level window's surface.
#include <algorithm>

#include "user_internal.h"

namespace tarn::ui {
namespace {

RECT ClientBox(const Window& w) {
  return RECT{0, 0, w.client.right - w.client.left, w.client.bottom - w.client.top};
}

// Adds r, given in w's client coordinates, to the invalid area of w and of the visible children
// below it. An empty intersection ends the descent, so children outside the area are left alone.
// The caller holds UserLock.
void InvalidateTree(Window& w, RECT r, bool erase, bool all_children) {
  r = Intersect(r, ClientBox(w));
  if (Empty(r)) return;
  w.invalid = Union(w.invalid, r);
  // Once set, the erase request stays until BeginPaint takes it, even if later calls ask for no
  // erase.
  w.erase = w.erase || erase;
  // Windows below one top-level window share its surface, so painting a parent without
  // WS_CLIPCHILDREN can cover its children and they must be painted again.
  if (!all_children && (w.style & WS_CLIPCHILDREN)) return;
  for (HWND c : w.children) {
    auto cw = RefWindowLocked(c);
    if (!cw || !(cw->style & WS_VISIBLE)) continue;
    // From the parent's client coordinates to the child's: with the child at {20, 20} and no
    // border, {10, 10, 50, 50} becomes {-10, -10, 30, 30}, which the recursive call clips to {0,
    // 0, 30, 30}.
    RECT cr = Offset(r, -cw->rect.left - cw->client.left, -cw->rect.top - cw->client.top);
    InvalidateTree(*cw, cr, erase, all_children);
  }
}

// With an invalid area of {10, 10, 50, 50}, r = {0, 0, 60, 60} empties it, while r = {0, 0, 40,
// 60} leaves all of it invalid.
void ValidateTree(Window& w, RECT r, bool children) {
  if (Empty(r)) return;
  RECT inv = w.invalid;
  // A rectangle that covers the invalid area validates it; a partial one leaves
  // the (single-rectangle) area as it is.
  if (r.left <= inv.left && r.top <= inv.top && r.right >= inv.right && r.bottom >= inv.bottom)
    w.invalid = RECT{0, 0, 0, 0};
  if (!children) return;
  for (HWND c : w.children) {
    auto cw = RefWindowLocked(c);
    if (cw)
      ValidateTree(*cw, Offset(r, -cw->rect.left - cw->client.left, -cw->rect.top - cw->client.top), true);
  }
}

// Posts no message: the paint stays recorded in the invalid area and the owner's queue is only
// woken.
void WakeOwner(Window& w) { w.queue->Wake(); }

// The part of the window's client area that its ancestors leave visible, in
// surface pixels, and the surface position of its client origin.
bool VisibleClient(Window& w, std::shared_ptr<Surface>* surface, POINT* origin, RECT* clip,
                   bool whole_window) {
  Window* top = TopLevelOf(&w);
  if (!top) return false;
  EnsureSurface(*top);
  RECT top_screen = ScreenRect(*top);
  POINT o = ClientOrigin(w);
  RECT box;
  if (whole_window) {
    // For a window DC the origin is the window's outer corner, so the frame is part of the box.
    RECT sr = ScreenRect(w);
    o = POINT{sr.left, sr.top};
    box = Offset(sr, -top_screen.left, -top_screen.top);
  } else {
    box = Offset(ClientBox(w), o.x - top_screen.left, o.y - top_screen.top);
  }
  *origin = POINT{o.x - top_screen.left, o.y - top_screen.top};
  // Each ancestor's client area cuts the box further, up to the first window without WS_CHILD. A
  // child scrolled half out of its parent thus keeps only the half inside.
  Window* cur = &w;
  while ((cur->style & WS_CHILD) && cur->parent) {
    auto p = RefWindowLocked(cur->parent);
    if (!p) break;
    POINT po = ClientOrigin(*p);
    box = Intersect(box, Offset(ClientBox(*p), po.x - top_screen.left, po.y - top_screen.top));
    cur = p.get();
  }
  box = Intersect(box, RECT{0, 0, top->surface->width, top->surface->height});
  *surface = top->surface;
  *clip = box;
  return true;
}

}  // namespace

// Draws frame, caption and close box in surface coordinates, where the window's outer corner is
// {0, 0}. Child windows have no surface of their own and return at once. BeginPaint calls this
// with UserLock held.
void DrawNonClient(Window& w) {
  if ((w.style & WS_CHILD) || !w.surface) return;
  Surface& s = *w.surface;
  int width = s.width, height = s.height;
  // A client area that starts at the left edge means there is no border to draw.
  if (w.client.left > 0) {
    COLORREF frame = GetSysColor(COLOR_ACTIVEBORDER);
    FillSurfaceRect(s, RECT{0, 0, width, w.client.top}, frame);
    FillSurfaceRect(s, RECT{0, 0, w.client.left, height}, frame);
    FillSurfaceRect(s, RECT{w.client.right, 0, width, height}, frame);
    FillSurfaceRect(s, RECT{0, w.client.bottom, width, height}, frame);
    // The one-pixel outline goes over the frame strips just filled, so it has to come after them.
    FillSurfaceRect(s, RECT{0, 0, width, 1}, RGB(64, 64, 64));
    FillSurfaceRect(s, RECT{0, height - 1, width, height}, RGB(64, 64, 64));
    FillSurfaceRect(s, RECT{0, 0, 1, height}, RGB(64, 64, 64));
    FillSurfaceRect(s, RECT{width - 1, 0, width, height}, RGB(64, 64, 64));
  }
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME; comparing with the whole mask keeps
  // a merely bordered window from getting a caption.
  if ((w.style & WS_CAPTION) == WS_CAPTION) {
    int b = w.client.left;
    RECT cap{b, b, width - b, b + GetSystemMetrics(SM_CYCAPTION)};
    bool active = Input().active == w.handle;
    FillSurfaceRect(s, cap, GetSysColor(active ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION));
    // The clip is the caption rectangle, so neither the text nor the cross can spill into the
    // client area.
    HDC dc = MakeWindowDC(nullptr, w.surface, POINT{0, 0}, cap);
    static HFONT caption_font = CreateFontW(-12, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
    SelectObject(dc, caption_font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
    RECT tr{cap.left + 6, cap.top, cap.right - 6, cap.bottom};
    DrawTextW(dc, w.text.c_str(), int(w.text.size()), &tr,
              DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    // Drawn after the text, so the box covers the end of a long caption that reaches under it.
    if (w.style & WS_SYSMENU) {
      // The close box.
      RECT x{cap.right - 20, cap.top + 3, cap.right - 4, cap.bottom - 3};
      FillSurfaceRect(s, x, GetSysColor(COLOR_BTNFACE));
      HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
      HGDIOBJ old = SelectObject(dc, pen);
      MoveToEx(dc, x.left + 4, x.top + 4, nullptr);
      LineTo(dc, x.right - 4, x.bottom - 4);
      // LineTo leaves out its end point, hence the shifted ends: for a box from 100 to 116 both
      // strokes cover columns 104 to 111.
      MoveToEx(dc, x.right - 5, x.top + 4, nullptr);
      LineTo(dc, x.left + 3, x.bottom - 4);
      SelectObject(dc, old);
      DeleteObject(pen);
    }
    DeleteDC(dc);
  }
  s.MarkDirty(RECT{0, 0, width, height});  // after drawing: the presenter's copy is taken here
}

}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

BOOL WINAPI RedrawWindow(HWND hwnd, const RECT* rect, HRGN region, UINT flags) {
  // The references keep the windows alive after the lock is released, for the wake-ups and updates
  // below.
  std::vector<std::shared_ptr<Window>> targets;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    if (!hwnd) {
      for (HWND h : TopLevelWindows())
        if (auto w = RefWindowLocked(h)) targets.push_back(w);
    } else {
      auto w = RefWindowLocked(hwnd);
      if (!w) return FALSE;
      targets.push_back(w);
    }
    // Without a rectangle or region this stands for the whole window; InvalidateTree cuts it down
    // to the client area.
    RECT r{-100000, -100000, 100000, 100000};
    if (rect) r = *rect;
    // A region takes precedence over the rectangle and counts only by its bounding box.
    if (region) GetRgnBox(region, &r);
    for (auto& w : targets) {
      if (flags & RDW_FRAME) {
        Window* top = TopLevelOf(w.get());
        // One invalid pixel is enough: it brings on a WM_PAINT, and BeginPaint then redraws the
        // whole frame of a top-level window.
        if (top == w.get() && w->surface && w->client.top > 0) {
          // The frame is drawn with the next paint of the client.
          w->invalid = Union(w->invalid, Intersect(RECT{0, 0, 1, 1}, ClientBox(*w)));
        }
      }
      if (flags & RDW_INVALIDATE) InvalidateTree(*w, r, flags & RDW_ERASE, flags & RDW_ALLCHILDREN);
      if (flags & RDW_VALIDATE) ValidateTree(*w, r, flags & RDW_ALLCHILDREN);
    }
  }
  for (auto& w : targets) WakeOwner(*w);
  // This runs window procedures, so it comes after the lock is released. Windows of other threads
  // are skipped and paint when their own thread gets to it.
  if (flags & RDW_UPDATENOW)
    for (auto& w : targets)
      if (IsOwnerThread(*w)) UpdateWindow(w->handle);
  return TRUE;
}

BOOL WINAPI InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  // A null handle passes through and invalidates the top-level windows; only a stale handle fails.
  if (hwnd && !IsWindow(hwnd)) return FALSE;
  return RedrawWindow(hwnd, rect, nullptr, RDW_INVALIDATE | (erase ? RDW_ERASE : 0));
}

// Leaves the children's invalid areas untouched. A null rectangle stands for the whole client
// area.
BOOL WINAPI ValidateRect(HWND hwnd, const RECT* rect) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return FALSE;
  ValidateTree(*w, rect ? *rect : ClientBox(*w), false);
  return TRUE;
}

// Only reports the area; it neither validates it nor sends an erase message, whatever the last
// argument says.
BOOL WINAPI GetUpdateRect(HWND hwnd, LPRECT rect, BOOL) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return FALSE;
  if (rect) *rect = w->invalid;
  return !Empty(w->invalid);
}

BOOL WINAPI UpdateWindow(HWND hwnd) {
  // Paints the window and then its children that wait for it, at once.
  for (int guard = 0; guard < 10000; ++guard) {
    // Asked anew each round, since a paint handler may change which windows are waiting. The limit
    // on rounds ends the loop if a handler never validates its window.
    HWND h = FindPaintWindow(GetCurrentThreadId(), hwnd);
    if (!h) return TRUE;
    MSG m{h, WM_PAINT, 0, 0, 0, {0, 0}};
    DispatchMessageW(&m);
  }
  return TRUE;
}

HDC WINAPI BeginPaint(HWND hwnd, LPPAINTSTRUCT ps) {
  if (!ps) return nullptr;
  std::shared_ptr<Window> w = RefWindow(hwnd);
  if (!w) return nullptr;
  RECT update;
  bool erase;
  std::shared_ptr<Surface> surface;
  POINT origin;
  RECT clip;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    // Area and erase flag are taken and cleared under one lock, so an invalidation that arrives
    // during painting is kept for the next WM_PAINT.
    update = w->invalid;
    erase = w->erase;
    w->invalid = RECT{0, 0, 0, 0};
    w->erase = false;
    if (!VisibleClient(*w, &surface, &origin, &clip, false)) return nullptr;
    if (TopLevelOf(w.get()) == w.get()) DrawNonClient(*w);
  }
  // The update area moves from client to surface coordinates: with the origin at {4, 23}, {10, 10,
  // 60, 40} becomes {14, 33, 64, 63}.
  clip = Intersect(clip, Offset(update, origin.x, origin.y));
  HDC dc = MakeWindowDC(hwnd, surface, origin, clip);
  *ps = PAINTSTRUCT{};
  ps->hdc = dc;
  ps->rcPaint = update;
  ps->fErase = TRUE;
  // Sent after the lock is released, as it runs the window procedure. A nonzero answer means the
  // background was erased and clears fErase.
  if (erase && !Empty(update)) ps->fErase = !Send(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0, true);
  return dc;
}

// The invalid area was already cleared in BeginPaint, so only the DC is left to release.
BOOL WINAPI EndPaint(HWND, const PAINTSTRUCT* ps) {
  if (ps && ps->hdc) DeleteDC(ps->hdc);
  return TRUE;
}

HDC WINAPI GetDC(HWND hwnd) {
  if (!hwnd) {
    // One screen-sized surface serves all calls with a null handle; drawing into it reaches no
    // window.
    static std::shared_ptr<Surface> desktop =
        std::make_shared<Surface>(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    return MakeWindowDC(nullptr, desktop, POINT{0, 0}, RECT{0, 0, desktop->width, desktop->height});
  }
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return nullptr;
  std::shared_ptr<Surface> surface;
  POINT origin;
  RECT clip;
  // Unlike BeginPaint, the clip is the whole visible client area, and the invalid area stays as it
  // is.
  if (!VisibleClient(*w, &surface, &origin, &clip, false)) return nullptr;
  return MakeWindowDC(hwnd, surface, origin, clip);
}

HDC WINAPI GetWindowDC(HWND hwnd) {
  if (!hwnd) return GetDC(nullptr);
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return nullptr;
  std::shared_ptr<Surface> surface;
  POINT origin;
  RECT clip;
  if (!VisibleClient(*w, &surface, &origin, &clip, true)) return nullptr;
  return MakeWindowDC(hwnd, surface, origin, clip);
}

// GetDC and GetWindowDC make a new DC on each call, so releasing one means deleting it.
int WINAPI ReleaseDC(HWND, HDC hdc) { return DeleteDC(hdc); }

}  // extern "C"
