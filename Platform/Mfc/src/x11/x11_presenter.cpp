// The X11 presenter: with DISPLAY set, each visible top-level window is an X
// window of the same place and size; what was drawn goes out with XPutImage
// (the dirty rectangle of the window's surface), and the X server's buttons,
// motion, keys, focus changes and close requests come back as the window
// layer's input and messages. Its own thread owns the display connection.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <string_view>
#include <thread>
#include <utility>

#include "presenter.h"
#include "tarn/ui_test.h"
#include "user_internal.h"

// X11 names that collide with the layer's.
#undef Status

namespace tarn::ui {
namespace {

struct Shown {
  ::Window xw = 0;
  std::shared_ptr<Surface> surface;
  RECT rect{};
  bool mapped = false;
  std::string title;
};

class Presenter : public PresenterDriver {
 public:
  bool Start(const char* display) override {
    std::lock_guard<std::mutex> g(m_);
    if (running_) return true;
    if (!display || !*display) return false;
    XInitThreads();
    d_ = XOpenDisplay(display);
    if (!d_) return false;
    wm_delete_ = XInternAtom(d_, "WM_DELETE_WINDOW", False);
    // A server that goes away ends the presenter, not the program.
    XSetIOErrorHandler([](Display*) { return 0; });
    XSetIOErrorExitHandler(
        d_, [](Display*, void* self) { static_cast<Presenter*>(self)->lost_ = true; }, this);
    running_ = true;
    stop_ = false;
    lost_ = false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  // Closes the X windows and the connection.
  void Stop() override {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!thread_.joinable()) return;
      stop_ = true;
    }
    thread_.join();
    std::lock_guard<std::mutex> g(m_);
    for (auto& [h, s] : shown_) XDestroyWindow(d_, s.xw);
    shown_.clear();
    by_xw_.clear();
    stacked_.clear();
    if (!lost_) XCloseDisplay(d_);
    d_ = nullptr;
    running_ = false;
    flush_done_ = flush_asked_;
    cv_.notify_all();
  }
  bool Running() override {
    std::lock_guard<std::mutex> g(m_);
    return running_;
  }
  // Waits until every window drawn so far is on the X server.
  void Flush() override {
    std::unique_lock<std::mutex> g(m_);
    if (!running_) return;
    uint64_t want = ++flush_asked_;
    cv_.wait(g, [&] { return flush_done_ >= want; });
  }
  unsigned long WindowOf(HWND h) override {
    std::lock_guard<std::mutex> g(m_);
    auto it = shown_.find(h);
    return it == shown_.end() ? 0 : it->second.xw;
  }

 private:
  void Loop() {
    while (!lost_ && !stop_) {
      uint64_t asked;
      {
        std::lock_guard<std::mutex> g(m_);
        asked = flush_asked_;
      }
      Sync();
      XSync(d_, False);  // every event sent before now is in the queue
      while (!lost_ && XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        Handle(e);
      }
      XSync(d_, False);
      {
        std::lock_guard<std::mutex> g(m_);
        flush_done_ = asked;
      }
      cv_.notify_all();
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
    }
    if (!lost_) return;  // stopped: Stop closes the rest
    // The connection is gone: windows stay headless from here on.
    std::lock_guard<std::mutex> g(m_);
    running_ = false;
    flush_done_ = flush_asked_;
    shown_.clear();
    by_xw_.clear();
    stacked_.clear();
    cv_.notify_all();
  }

  // Top-level windows to X windows: made, placed, shown or hidden, drawn.
  void Sync() {
    struct Top {
      HWND h;
      RECT rect;
      std::shared_ptr<Surface> surface;
      std::string title;
    };
    std::vector<Top> tops;
    {
      std::lock_guard<std::recursive_mutex> g(UserLock());
      for (HWND h : TopLevelWindows()) {
        auto w = RefWindowLocked(h);
        if (!w || !(w->style & WS_VISIBLE) || !w->surface) continue;
        tops.push_back({h, ScreenRect(*w), w->surface, Narrow(w->text)});
      }
    }
    std::lock_guard<std::mutex> g(m_);
    for (auto it = shown_.begin(); it != shown_.end();) {
      bool still = false;
      for (auto& t : tops) still |= t.h == it->first;
      if (!still) {
        XDestroyWindow(d_, it->second.xw);
        it = shown_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : tops) {
      Shown& s = shown_[t.h];
      int w = std::max<LONG>(1, t.rect.right - t.rect.left),
          hgt = std::max<LONG>(1, t.rect.bottom - t.rect.top);
      if (!s.xw) {
        XSetWindowAttributes a{};
        a.override_redirect = True;  // placed where the layer says
        a.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                       KeyReleaseMask | FocusChangeMask | ExposureMask;
        s.xw =
            XCreateWindow(d_, DefaultRootWindow(d_), t.rect.left, t.rect.top, unsigned(w), unsigned(hgt), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XSetWMProtocols(d_, s.xw, &wm_delete_, 1);
        by_xw_[s.xw] = t.h;
      }
      if (s.title != t.title) {
        XStoreName(d_, s.xw, t.title.c_str());  // the window's title, as a window manager shows it
        s.title = t.title;
      }
      if (!EqualRect(&s.rect, &t.rect)) {
        XMoveResizeWindow(d_, s.xw, t.rect.left, t.rect.top, unsigned(w), unsigned(hgt));
        s.rect = t.rect;
      }
      if (!s.mapped) {
        XMapRaised(d_, s.xw);
        s.mapped = true;
      }
      s.surface = t.surface;
    }
    // The X stacking follows the layer's z-order (windows made in one pass
    // would otherwise stack in the order they were made), before drawing:
    // what is drawn where another window lies is lost.
    std::vector<::Window> order;
    for (auto& t : tops) order.push_back(shown_[t.h].xw);
    if (order != stacked_ && !order.empty()) {
      XRestackWindows(d_, order.data(), int(order.size()));
      stacked_ = order;
    }
    for (auto& t : tops) {
      std::vector<uint32_t> pixels;
      RECT dirty = t.surface->TakeDirty(&pixels);
      Put(shown_[t.h], dirty, pixels);
    }
  }

  void Put(Shown& s, RECT r, std::vector<uint32_t>& pixels) {
    int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0 || pixels.size() != size_t(w) * size_t(h)) return;
    XImage* img = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), unsigned(w), unsigned(h), 32, w * 4);
    if (!img) return;
    XPutImage(d_, s.xw, DefaultGC(d_, DefaultScreen(d_)), img, 0, 0, r.left, r.top, unsigned(w), unsigned(h));
    img->data = nullptr;  // ours, not the image's
    XDestroyImage(img);
  }

  void Handle(const XEvent& e) {
    HWND h = nullptr;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = by_xw_.find(e.xany.window);
      if (it != by_xw_.end()) h = it->second;
    }
    if (!h || !IsWindow(h)) return;
    // X positions are in the whole window; the layer's input takes client points.
    POINT origin{0, 0};
    {
      std::lock_guard<std::recursive_mutex> g(UserLock());
      if (auto w = RefWindowLocked(h)) origin = POINT{w->client.left, w->client.top};
    }
    switch (e.type) {
      case ButtonPress:
      case ButtonRelease: {
        int x = e.xbutton.x - origin.x, y = e.xbutton.y - origin.y;
        unsigned b = e.xbutton.button;
        if (b == 4 || b == 5) {
          if (e.type == ButtonPress) Wheel(h, x, y, b == 4 ? WHEEL_DELTA : -WHEEL_DELTA);
          return;
        }
        Button button = b == 3 ? Button::Right : b == 2 ? Button::Middle : Button::Left;
        if (e.type == ButtonPress)
          MouseDown(h, x, y, button);
        else
          MouseUp(h, x, y, button);
        return;
      }
      case MotionNotify:
        MouseMove(h, e.xmotion.x - origin.x, e.xmotion.y - origin.y);
        return;
      case KeyPress:
      case KeyRelease: {
        // The key as the X keyboard mapping has it: its plain keysym, and
        // the keysym and text it makes with the modifiers held.
        XKeyEvent k = e.xkey;
        KeySym base = XLookupKeysym(&k, 0), sym = NoSymbol;
        char text[16] = {};
        int n = XLookupString(&k, text, int(sizeof text) - 1, &sym, nullptr);
        int vk = VirtualKeyOfX(base, sym, std::string_view(text, size_t(std::max(n, 0))));
        if (!vk) return;
        // The modifiers may have changed while another X window had the
        // keyboard: the layer's state follows the server's before a key.
        if (vk != VK_SHIFT && vk != VK_CONTROL && vk != VK_MENU && vk != VK_CAPITAL)
          MatchModifiers(k.state & ShiftMask, k.state & ControlMask, k.state & Mod1Mask, k.state & LockMask);
        // The character typed (Latin-1), when the key typed one.
        auto c = static_cast<unsigned char>(text[0]);
        char16_t typed = n == 1 && (c >= 0xA0 || (c >= 0x20 && c < 0x7F)) ? char16_t(c) : 0;
        DisplayKey(vk, e.type == KeyPress, typed);
        return;
      }
      // The server's focus follows the pointer where no window manager
      // moves it: only a change of the active window is told.
      case FocusIn:
        if (GetActiveWindow() != h) PostMessageW(h, WM_ACTIVATE, WA_ACTIVE, 0);
        return;
      case FocusOut:
        if (GetActiveWindow() != h) PostMessageW(h, WM_ACTIVATE, WA_INACTIVE, 0);
        return;
      case Expose: {
        std::lock_guard<std::mutex> g(m_);
        auto it = shown_.find(h);
        if (it != shown_.end() && it->second.surface)
          it->second.surface->MarkDirty(
              RECT{e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width, e.xexpose.y + e.xexpose.height},
              false);
        return;
      }
      case ClientMessage:
        if (Atom(e.xclient.data.l[0]) == wm_delete_) PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
        return;
    }
  }

  std::atomic<bool> lost_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool running_ = false;
  Display* d_ = nullptr;
  Atom wm_delete_ = 0;
  std::map<HWND, Shown> shown_;
  std::map<::Window, HWND> by_xw_;
  std::vector<::Window> stacked_;  // top first, as last restacked
  uint64_t flush_asked_ = 0, flush_done_ = 0;
};

}  // namespace

int VirtualKeyOfX(unsigned long base, unsigned long keysym, std::string_view text) {
  // The keypad's keys as Num Lock makes them.
  KeySym k = IsKeypadKey(keysym) ? keysym : base;
  if (k >= XK_a && k <= XK_z) return int('A' + (k - XK_a));
  if (k >= XK_A && k <= XK_Z) return int('A' + (k - XK_A));
  if (k >= XK_0 && k <= XK_9) return int('0' + (k - XK_0));
  if (k >= XK_KP_0 && k <= XK_KP_9) return int(VK_NUMPAD0 + (k - XK_KP_0));
  if (k >= XK_F1 && k <= XK_F12) return int(VK_F1 + (k - XK_F1));
  static const std::pair<KeySym, int> keys[] = {
      {XK_Return, VK_RETURN},
      {XK_KP_Enter, VK_RETURN},
      {XK_Escape, VK_ESCAPE},
      {XK_Tab, VK_TAB},
      {XK_ISO_Left_Tab, VK_TAB},
      {XK_BackSpace, VK_BACK},
      {XK_Delete, VK_DELETE},
      {XK_KP_Delete, VK_DELETE},
      {XK_Insert, VK_INSERT},
      {XK_KP_Insert, VK_INSERT},
      {XK_space, VK_SPACE},
      {XK_Left, VK_LEFT},
      {XK_KP_Left, VK_LEFT},
      {XK_Right, VK_RIGHT},
      {XK_KP_Right, VK_RIGHT},
      {XK_Up, VK_UP},
      {XK_KP_Up, VK_UP},
      {XK_Down, VK_DOWN},
      {XK_KP_Down, VK_DOWN},
      {XK_Home, VK_HOME},
      {XK_KP_Home, VK_HOME},
      {XK_End, VK_END},
      {XK_KP_End, VK_END},
      {XK_Prior, VK_PRIOR},
      {XK_KP_Prior, VK_PRIOR},
      {XK_Next, VK_NEXT},
      {XK_KP_Next, VK_NEXT},
      {XK_KP_Decimal, VK_DECIMAL},
      {XK_KP_Add, VK_ADD},
      {XK_KP_Subtract, VK_SUBTRACT},
      {XK_KP_Multiply, VK_MULTIPLY},
      {XK_KP_Divide, VK_DIVIDE},
      {XK_Pause, VK_PAUSE},
      {XK_Caps_Lock, VK_CAPITAL},
      {XK_Num_Lock, VK_NUMLOCK},
      {XK_Shift_L, VK_SHIFT},
      {XK_Shift_R, VK_SHIFT},
      {XK_Control_L, VK_CONTROL},
      {XK_Control_R, VK_CONTROL},
      {XK_Alt_L, VK_MENU},
      {XK_Alt_R, VK_MENU},
  };
  for (auto [sym, vk] : keys)
    if (sym == k) return vk;
  // The punctuation keys: the layout's key for the character of the plain
  // keysym (Latin-1 keysyms are their characters), else for the text the key
  // typed.
  bool shift = false;
  if (k >= 0x20 && k < 0x7F)
    if (UINT vk = LayoutKeyOf(char16_t(k), &shift)) return int(vk);
  if (text.size() == 1 && text[0] > 0x20 && text[0] < 0x7F)
    if (UINT vk = LayoutKeyOf(char16_t(text[0]), &shift)) return int(vk);
  return 0;
}

PresenterDriver& X11Presenter() {
  static Presenter* p = new Presenter;  // lives for the process
  return *p;
}

}  // namespace tarn::ui
