// A program of the suite at a display of the test's own: an X server (Xvfb)
// on a free display it picks, the program's top-level windows found by
// their names, input made by the server through its XTEST extension, and
// windows read back from the server as images. Users link x11, xtst and
// the window layer (for the image and PNG helpers).
//
//   testing_support::XDisplay x;
//   if (!x.Start()) GTEST_SKIP() << x.Problem();
//   setenv("DISPLAY", x.Name().c_str(), 1);  // in the program's process
//   auto dialog = x.WaitFor("AurexFlash", 60);
//   x.Click(dialog->x + 250, dialog->y + 240);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarn/ui_test.h"

// X11 after the rest: its macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Status

namespace testing_support {

// A shown top-level window: its X window and where it is on the screen.
struct XShown {
  ::Window xw = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

class XDisplay {
 public:
  XDisplay() = default;
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay() { Stop(); }

  static bool Installed() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

  // Starts the server and connects to it; false (with Problem()) when it
  // could not.
  bool Start(const char* screen = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0) return Fail("no pipe for the server's display number");
    server_ = fork();
    if (server_ == 0) {
      // The server keeps none of our descriptors but the number's pipe (as
      // its descriptor 3), so that a test killed at its time limit leaves no
      // server holding the output pipe of whoever runs the tests, and it
      // ends with the test that started it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      dup2(fds[1], 3);
      close_range(4, ~0U, 0);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) return Fail("Xvfb did not start");
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) return Fail("cannot connect to Xvfb at " + name_);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return true;
  }

  void Stop() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    server_ = -1;
  }

  const std::string& Name() const { return name_; }
  const std::string& Problem() const { return problem_; }
  Display* Connection() const { return display_; }

  // The shown top-level window named `title` (with `part`: whose name holds
  // it), once it is there.
  std::optional<XShown> WaitFor(const std::string& title, int seconds, bool part = false) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < limit) {
      if (auto s = Find(title, part)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
  bool Gone(const std::string& title, int seconds = 20) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < limit) {
      if (!Find(title)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::optional<XShown> Find(const std::string& title, bool part = false) {
    std::optional<XShown> found;
    ForEachShown([&](::Window w, const XWindowAttributes& a) {
      char* name = nullptr;
      if (!found && XFetchName(display_, w, &name) && name) {
        if (part ? std::string(name).find(title) != std::string::npos : name == title)
          found = XShown{w, a.x, a.y, a.width, a.height};
        XFree(name);
      }
    });
    return found;
  }
  // The topmost shown top-level window holding a screen point.
  std::optional<XShown> TopAt(int x, int y) {
    std::optional<XShown> found;
    ForEachShown([&](::Window w, const XWindowAttributes& a) {  // bottom to top
      if (x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height)
        found = XShown{w, a.x, a.y, a.width, a.height};
    });
    return found;
  }

  // The window as the server holds it, or the part of it at (x, y) of
  // `width` by `height`.
  tarn::ui::Image Grab(const XShown& s) { return Grab(s, 0, 0, s.width, s.height); }
  tarn::ui::Image Grab(const XShown& s, int x, int y, int width, int height) {
    tarn::ui::Image out;
    XImage* img = XGetImage(display_, s.xw, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!img) return out;
    out.width = width, out.height = height;
    for (int row = 0; row < height; ++row)
      for (int column = 0; column < width; ++column)
        out.pixels.push_back(uint32_t(XGetPixel(img, column, row)) & 0xFFFFFF);
    XDestroyImage(img);
    return out;
  }

  void PointerTo(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
    XSync(display_, False);
  }
  void Click(int x, int y, unsigned button = 1) {
    PointerTo(x, y);
    XTestFakeButtonEvent(display_, button, True, 0);
    XTestFakeButtonEvent(display_, button, False, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A key pressed and let go, with Shift held where the keyboard mapping
  // gives the keysym only shifted.
  void Key(KeySym k) {
    const KeyCode c = XKeysymToKeycode(display_, k);
    const bool shift = KeysymAt(c, 0) != k && KeysymAt(c, 1) == k;
    const KeyCode shiftKey = XKeysymToKeycode(display_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(display_, shiftKey, True, 0);
    XTestFakeKeyEvent(display_, c, True, 0);
    XTestFakeKeyEvent(display_, c, False, 0);
    if (shift) XTestFakeKeyEvent(display_, shiftKey, False, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void Chord(KeySym modifier, KeySym k) {
    const KeyCode m = XKeysymToKeycode(display_, modifier), c = XKeysymToKeycode(display_, k);
    XTestFakeKeyEvent(display_, m, True, 0);
    XTestFakeKeyEvent(display_, c, True, 0);
    XTestFakeKeyEvent(display_, c, False, 0);
    XTestFakeKeyEvent(display_, m, False, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Printable ASCII, each character as its keysym.
  void Type(const std::string& text) {
    for (char ch : text) Key(KeySym(static_cast<unsigned char>(ch)));
  }

 private:
  bool Fail(std::string problem) {
    problem_ = std::move(problem);
    return false;
  }
  KeySym KeysymAt(KeyCode c, int index) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, c, 1, &per);
    const KeySym k = syms && index < per ? syms[index] : 0;
    if (syms) XFree(syms);
    return k;
  }
  template <typename F>
  void ForEachShown(F each) {
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable) each(children[i], a);
    }
    if (children) XFree(children);
  }

  pid_t server_ = -1;
  std::string name_, problem_;
  Display* display_ = nullptr;
};

}  // namespace testing_support
