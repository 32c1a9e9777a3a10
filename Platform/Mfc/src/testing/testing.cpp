// Test support: pumping, synthetic input and screenshots.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tarn/clock.h"
#include "tarn/ui_test.h"
#include "user_internal.h"

namespace tarn::ui {
namespace {

// The simulated keyboard's own state; input messages carry a copy.
void AsyncKey(int vkey, bool down) {
  // Bit 0x80 of a key's byte means it is down, and the low bit is its toggle state, as on Windows.
  // From 0x00 a press gives 0x81, the release 0x01 and the next press 0x80.
  std::lock_guard<std::recursive_mutex> g(UserLock());
  uint8_t& k = Input().keys[vkey & 0xFF];
  // The toggle flips on the change from up to down, so a repeated press of a held key leaves it
  // alone.
  if (down && !(k & 0x80)) k ^= 1;
  k = uint8_t(down ? (k | 0x80) : (k & ~0x80));
}

bool AsyncDown(int vkey) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return Input().keys[vkey & 0xFF] & 0x80;
}

// Walks down from h one level at a time until no child holds the point; the first match in a child
// list wins over later ones. HitTest already holds UserLock, so no lock is taken here.
HWND DeepestChild(HWND h, POINT screen) {
  for (;;) {
    auto w = RefWindowLocked(h);
    if (!w) return h;
    HWND found = nullptr;
    for (HWND c : w->children) {
      auto cw = RefWindowLocked(c);
      if (!cw || !(cw->style & WS_VISIBLE)) continue;
      // Group boxes and plain static text let the mouse through (HTTRANSPARENT).
      if (cw->cls && ((cw->cls->name == u"Button" && (cw->style & BS_TYPEMASK) == BS_GROUPBOX) ||
                      (cw->cls->name == u"Static" && !(cw->style & SS_NOTIFY))))
        continue;
      RECT r = ScreenRect(*cw);
      if (screen.x >= r.left && screen.x < r.right && screen.y >= r.top && screen.y < r.bottom) {
        found = c;
        break;
      }
    }
    if (!found) return h;
    h = found;
  }
}

// Windows numbers a button's down, up and double-click messages consecutively, so the kind is an
// offset: Right with kind 2 is 0x204 + 2 = 0x206, WM_RBUTTONDBLCLK.
UINT ButtonMessage(Button b, int kind) {  // kind 0 down, 1 up, 2 double
  UINT base = b == Button::Left ? WM_LBUTTONDOWN : b == Button::Right ? WM_RBUTTONDOWN : WM_MBUTTONDOWN;
  return base + UINT(kind);
}

int ButtonKey(Button b) {
  return b == Button::Left ? VK_LBUTTON : b == Button::Right ? VK_RBUTTON : VK_MBUTTON;
}

WPARAM MouseKeys() {
  WPARAM k = 0;
  if (AsyncDown(VK_LBUTTON)) k |= MK_LBUTTON;
  if (AsyncDown(VK_RBUTTON)) k |= MK_RBUTTON;
  if (AsyncDown(VK_MBUTTON)) k |= MK_MBUTTON;
  if (AsyncDown(VK_SHIFT)) k |= MK_SHIFT;
  if (AsyncDown(VK_CONTROL)) k |= MK_CONTROL;
  return k;
}

// Posts a mouse message to the window under the point (or the capture).
void MouseEvent(HWND hwnd, int x, int y, UINT down_or_move, Button b, int kind) {
  // x and y are in hwnd's client area, but hwnd serves just to place the point; the receiver is
  // chosen below and may be another window.
  POINT p{x, y};
  ClientToScreen(hwnd, &p);
  SetCursorPos(p.x, p.y);
  HWND target = GetCapture();
  if (!target) target = HitTest(p);
  if (!target) return;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    auto w = RefWindowLocked(target);
    if (!w) return;
    // Input for a disabled window is dropped, unless the capture is set.
    if ((w->style & WS_DISABLED) && !Input().capture) return;
  }
  POINT c = p;
  ScreenToClient(target, &c);
  UINT msg = down_or_move;
  // The window under the mouse sets the cursor shape first (its owner's
  // thread answers; another thread's window keeps the current shape).
  if (auto tw = RefWindow(target); tw && IsOwnerThread(*tw))
    SendMessageW(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target), MAKELPARAM(HTCLIENT, down_or_move));
  if (kind == 0) {
    // A second press inside the double-click time and distance on a
    // CS_DBLCLKS window is a double click.
    std::lock_guard<std::recursive_mutex> g(UserLock());
    InputState& in = Input();
    auto w = RefWindowLocked(target);
    int64_t now = clock::Now();
    // Both presses must have the same down message, so left then right stays two single clicks.
    bool dbl = w && (w->cls->style & CS_DBLCLKS) && in.last_click_hwnd == target &&
               in.last_click_msg == msg && in.last_click_ns >= 0 &&
               now - in.last_click_ns <= int64_t(GetDoubleClickTime()) * clock::kNsPerMs &&
               std::abs(in.last_click_pt.x - p.x) <= 2 && std::abs(in.last_click_pt.y - p.y) <= 2;
    if (dbl) {
      msg = ButtonMessage(b, 2);
      // -1 uses the pair up: a third quick press counts as a new first click, not as a second
      // double click.
      in.last_click_ns = -1;
    } else {
      in.last_click_hwnd = target;
      in.last_click_msg = msg;
      in.last_click_ns = now;
      in.last_click_pt = p;
    }
  }
  if (kind == 0) {
    HWND top;
    bool activates;
    {
      std::lock_guard<std::recursive_mutex> g(UserLock());
      auto w = RefWindowLocked(target);
      Window* t = TopLevelOf(w.get());
      top = t->handle;
      activates = !(t->ex_style & WS_EX_NOACTIVATE);  // a drop-down list leaves its dialog active
    }
    // Activates before the press is posted, and just for a window of the calling thread that is
    // not active yet.
    if (activates && GetActiveWindow() != top && IsOwnerThread(*RefWindow(top))) SetActiveWindow(top);
  }
  PostInput(target, msg, MouseKeys(), MAKELPARAM(c.x, c.y));
}

// The low bits hold a repeat count of 1, bit 29 says Alt is down, and a release sets bits 30 and
// 31: a release without Alt gives 0xC0000001.
LPARAM KeyLParam(int vkey, bool up) {
  LPARAM l = 1;
  if (AsyncDown(VK_MENU)) l |= LPARAM(1) << 29;
  if (up) l |= (LPARAM(1) << 30) | (LPARAM(1) << 31);
  return l;
}

// Updates the key state before anything else, so an Alt press already carries its own Alt bit.
// With neither a focus nor an active window the state still changes, but no message is posted.
void KeyEvent(int vkey, bool down, char16_t typed = 0) {
  AsyncKey(vkey, down);
  HWND target = GetFocus();
  if (!target) target = GetActiveWindow();
  if (!target) return;
  bool alt = AsyncDown(VK_MENU);
  // Alt's own release finds Alt already up, so the vkey test is what keeps it a system key.
  bool sys = alt || vkey == VK_MENU || vkey == VK_F10;
  // Ctrl and Alt together give ordinary key messages, as on Windows, where AltGr arrives as that
  // pair.
  if (alt && (AsyncDown(VK_CONTROL))) sys = false;
  UINT msg = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
  if (typed && down)
    PostTypedKey(target, msg, WPARAM(vkey), KeyLParam(vkey, !down), typed);
  else
    PostInput(target, msg, WPARAM(vkey), KeyLParam(vkey, !down));
}

// Copies the part of r that lies on the surface and drops the top byte, leaving 0xRRGGBB pixels
// that compare directly with those from ReadPng.
Image FromSurface(Surface& s, RECT r) {
  Image img;
  r = Intersect(r, RECT{0, 0, s.width, s.height});
  img.width = r.right - r.left;
  img.height = r.bottom - r.top;
  img.pixels.resize(size_t(img.width) * img.height);
  cairo_surface_flush(s.s);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      img.pixels[size_t(y) * img.width + x] = s.Row(r.top + y)[r.left + x] & 0xFFFFFF;
  return img;
}

}  // namespace

// The first visible window in the list that holds the point wins, the same front-to-back order
// that CaptureDesktop paints in reverse.
HWND HitTest(POINT screen) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  for (HWND h : TopLevelWindows()) {
    auto w = RefWindowLocked(h);
    if (!w || !(w->style & WS_VISIBLE)) continue;
    RECT r = ScreenRect(*w);
    if (screen.x >= r.left && screen.x < r.right && screen.y >= r.top && screen.y < r.bottom)
      return DeepestChild(h, screen);
  }
  return nullptr;
}

// Returns how many messages were taken off the queue, counting those that pre claims by returning
// true, which skip translation and dispatch. The limit ends the loop when handling keeps producing
// new messages.
int PumpUntilIdle(std::function<bool(MSG&)> pre, int limit) {
  int n = 0;
  MSG m;
  // Looks without removing, so a WM_QUIT stays queued for the caller's own loop.
  while (n < limit && PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE)) {
    if (m.message == WM_QUIT) break;
    PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
    ++n;
    if (pre && pre(m)) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return n;
}

// Kind -1 skips the double-click and activation steps, and with them the use of the button.
void MouseMove(HWND hwnd, int x, int y) { MouseEvent(hwnd, x, y, WM_MOUSEMOVE, Button::Left, -1); }
void MouseDown(HWND hwnd, int x, int y, Button b) {
  // Set before the post so the message's MK_ flags include this button; MouseUp likewise clears it
  // first.
  AsyncKey(ButtonKey(b), true);
  MouseEvent(hwnd, x, y, ButtonMessage(b, 0), b, 0);
}
void MouseUp(HWND hwnd, int x, int y, Button b) {
  AsyncKey(ButtonKey(b), false);
  MouseEvent(hwnd, x, y, ButtonMessage(b, 1), b, 1);
}
void Click(HWND hwnd, int x, int y, Button b) {
  MouseDown(hwnd, x, y, b);
  MouseUp(hwnd, x, y, b);
}

void Wheel(HWND hwnd, int x, int y, int delta) {
  POINT p{x, y};
  ClientToScreen(hwnd, &p);
  HWND target = GetFocus();
  if (!target) target = HitTest(p);
  if (!target) return;
  // Unlike the other mouse messages here, WM_MOUSEWHEEL carries screen coordinates. The delta goes
  // in the high word: -120 becomes 0xFF88.
  PostInput(target, WM_MOUSEWHEEL, MAKEWPARAM(MouseKeys(), delta), MAKELPARAM(p.x, p.y));
}

// Sets the state directly and posts no key messages. Shift, Ctrl and Alt change the down bit, Caps
// Lock the toggle bit.
void MatchModifiers(bool shift, bool ctrl, bool alt, bool caps) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  for (auto [vk, down] : {std::pair{VK_SHIFT, shift}, {VK_CONTROL, ctrl}, {VK_MENU, alt}}) {
    uint8_t& k = Input().keys[vk];
    k = uint8_t(down ? (k | 0x80) : (k & ~0x80));
  }
  uint8_t& c = Input().keys[VK_CAPITAL];
  c = uint8_t(caps ? (c | 1) : (c & ~1));
}

void DisplayKey(int vkey, bool down, char16_t typed) { KeyEvent(vkey, down, typed); }

void KeyDown(int vkey) { KeyEvent(vkey, true); }
void KeyUp(int vkey) { KeyEvent(vkey, false); }
void PressKeys(std::initializer_list<int> keys) {
  for (int k : keys) KeyDown(k);
  // Released in reverse, so {VK_CONTROL, 'C'} keeps Ctrl down around the whole of C.
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) KeyUp(*it);
}

// Cuts the window out of its top-level window's surface. With the top at (100, 50) and a child at
// (130, 90), the copy starts at (30, 40).
Image CaptureWindow(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return {};
  Window* top = TopLevelOf(w.get());
  EnsureSurface(*top);
  RECT ts = ScreenRect(*top), ws = ScreenRect(*w);
  return FromSurface(*top->surface, Offset(ws, -ts.left, -ts.top));
}

Image CaptureClient(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return {};
  Window* top = TopLevelOf(w.get());
  EnsureSurface(*top);
  RECT ts = ScreenRect(*top);
  POINT o = ClientOrigin(*w);
  RECT c{o.x, o.y, o.x + w->client.right - w->client.left, o.y + w->client.bottom - w->client.top};
  return FromSurface(*top->surface, Offset(c, -ts.left, -ts.top));
}

Image CaptureDesktop() {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  Surface desk(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  FillSurfaceRect(desk, RECT{0, 0, desk.width, desk.height}, GetSysColor(COLOR_BACKGROUND));
  auto& tops = TopLevelWindows();
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    auto w = RefWindowLocked(*it);
    if (!w || !(w->style & WS_VISIBLE) || w->minimized) continue;
    EnsureSurface(*w);
    RECT r = ScreenRect(*w);
    cairo_surface_flush(w->surface->s);
    // Clipped to the desktop: a window at left = -20 starts at column 0 with its own column 20.
    for (int y = std::max<LONG>(0, r.top); y < std::min<LONG>(desk.height, r.bottom); ++y)
      for (int x = std::max<LONG>(0, r.left); x < std::min<LONG>(desk.width, r.right); ++x)
        desk.Row(y)[x] = w->surface->Row(y - r.top)[x - r.left];
  }
  cairo_surface_mark_dirty(desk.s);
  return FromSurface(desk, RECT{0, 0, desk.width, desk.height});
}

Image Crop(const Image& image, RECT r) {
  r = Intersect(r, RECT{0, 0, image.width, image.height});
  Image out;
  out.width = r.right - r.left;
  out.height = r.bottom - r.top;
  // A negative extent counts as zero here, and the loops below then copy nothing.
  out.pixels.resize(size_t(std::max(0, out.width)) * std::max(0, out.height));
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      out.pixels[size_t(y) * out.width + x] = image.At(r.left + x, r.top + y);
  return out;
}

bool WritePng(const Image& image, const std::string& path) {
  if (image.width <= 0 || image.height <= 0) return false;
  Surface s(image.width, image.height);
  cairo_surface_flush(s.s);
  // Goes row by row, since a surface row may be longer than width * 4 bytes.
  for (int y = 0; y < image.height; ++y)
    std::memcpy(s.Row(y), &image.pixels[size_t(y) * image.width], size_t(image.width) * 4);
  cairo_surface_mark_dirty(s.s);
  return cairo_surface_write_to_png(s.s, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

bool ReadPng(const std::string& path, Image* image) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return false;
  }
  cairo_surface_flush(s);
  image->width = cairo_image_surface_get_width(s);
  image->height = cairo_image_surface_get_height(s);
  image->pixels.resize(size_t(image->width) * image->height);
  const uint8_t* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      uint32_t v;
      std::memcpy(&v, data + size_t(y) * stride + size_t(x) * 4, 4);
      image->pixels[size_t(y) * image->width + x] = v & 0xFFFFFF;
    }
  cairo_surface_destroy(s);
  return true;
}

// Outside update mode a pass writes nothing, while a mismatch or a missing reference leaves the
// actual image in the working directory.
bool MatchesReference(const Image& image, const std::string& reference, int tolerance, std::string* message) {
  std::string path = reference;
  if (const char* dir = std::getenv("TARN_SCREENSHOT_DIR"); dir && *dir && reference[0] != '/')
    path = std::string(dir) + "/" + reference;
  const char* update = std::getenv("TARN_UPDATE_SCREENSHOTS");
  // Update mode replaces the reference and reports just whether the write succeeded; nothing is
  // compared.
  if (update && std::string(update) == "1") return WritePng(image, path);
  // shots/button.png becomes button; without a slash, npos + 1 is 0 and the whole name is kept.
  std::string base = reference.substr(reference.find_last_of('/') + 1);
  base = base.substr(0, base.rfind('.'));
  Image ref;
  if (!ReadPng(path, &ref)) {
    WritePng(image, base + ".actual.png");
    if (message) *message = "no reference image " + path + "; wrote " + base + ".actual.png";
    return false;
  }
  if (ref.width != image.width || ref.height != image.height) {
    WritePng(image, base + ".actual.png");
    if (message)
      *message = "size " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                 " differs from " + std::to_string(ref.width) + "x" + std::to_string(ref.height);
    return false;
  }
  Image diff = image;
  size_t bad = 0;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    uint32_t a = image.pixels[i], b = ref.pixels[i];
    int worst = 0;
    // Takes the largest difference of the three channels: 0x102030 against 0x102533 gives 0, 5 and
    // 3, so the pixel passes from tolerance 5 up.
    for (int shift = 0; shift <= 16; shift += 8)
      worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    if (worst > tolerance) {
      ++bad;
      diff.pixels[i] = 0xFF0000;
    } else {
      // Matching pixels fade to a grey between 128 (black) and 255 (white: 765 / 6 + 128), so the
      // red ones stand out.
      uint32_t grey = (((a >> 16) & 0xFF) + ((a >> 8) & 0xFF) + (a & 0xFF)) / 6 + 128;
      diff.pixels[i] = (grey << 16) | (grey << 8) | grey;
    }
  }
  if (!bad) return true;
  WritePng(image, base + ".actual.png");
  WritePng(diff, base + ".diff.png");
  if (message) *message = std::to_string(bad) + " pixels differ; see " + base + ".diff.png";
  return false;
}

}  // namespace tarn::ui
