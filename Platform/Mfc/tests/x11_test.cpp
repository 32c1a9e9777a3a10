// The X11 presenter under Xvfb (started here on a free display number; the
// test skips when Xvfb is not installed): the test dialog read back from the
// X server equals its reviewed headless picture, and a key and a click sent
// as X events arrive as the window layer's messages.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "afx_clip_dialog.h"
#include "ui_fixture.h"

// X11 after the rest: its macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef None
#undef Status

extern char** environ;

namespace {

bool OnPath(const char* tool) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

class XvfbTest : public ui_test::UiTest {
 protected:
  void SetUp() override {
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the X11 presenter test needs it";
    for (int n = 90; n < 200 && !display_; ++n) {
      if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
      std::string name = ":" + std::to_string(n);
      const char* argv[] = {"Xvfb", name.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr};
      if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) continue;
      // Waits for the server to take connections (it may also lose a race for the number).
      for (int tries = 0; tries < 200 && !display_; ++tries) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
        display_ = XOpenDisplay(name.c_str());
        if (!display_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (!display_) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        continue;
      }
      setenv("DISPLAY", name.c_str(), 1);
    }
    if (!display_) GTEST_SKIP() << "Xvfb did not start";
    UiTest::SetUp();
  }
  void TearDown() override {
    if (display_) {
      UiTest::TearDown();
      tarn::ui::StopPresenter();
      XCloseDisplay(display_);
    }
    if (pid_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Send(::Window xw, int type, unsigned detail, int x, int y) {
    XEvent e{};
    if (type == ButtonPress || type == ButtonRelease) {
      e.xbutton =
          XButtonEvent{type, 0, True, display_, xw,  DefaultRootWindow(display_), 0, CurrentTime, x, y,
                       x,    y, 0,    detail,   True};
    } else {
      e.xkey = XKeyEvent{type, 0, True, display_, xw,  DefaultRootWindow(display_), 0, CurrentTime, x, y,
                         x,    y, 0,    detail,   True};
    }
    XSendEvent(display_, xw, False, 0, &e);
    XSync(display_, False);
  }
  Display* display_ = nullptr;
  pid_t pid_ = 0;
};

TEST_F(XvfbTest, TheTestDialogOnTheServerAndInputBack) {
  ClipDialog dlg;
  tarn::ui::Image from_server;
  std::string typed;
  UINT loop = 0;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    HWND name = GetDlgItem(b.window, IDC_NAME);
    SetFocus(name);
    tarn::ui::PumpUntilIdle();
    tarn::ui::FlushPresenter();
    EXPECT_TRUE(tarn::ui::PresenterRunning());
    ::Window xw = tarn::ui::PresenterWindow(b.window);
    EXPECT_NE(xw, 0u);
    if (!xw) return IDCANCEL;
    RECT wr;
    GetWindowRect(b.window, &wr);
    int w = wr.right - wr.left, h = wr.bottom - wr.top;
    XImage* img = XGetImage(display_, xw, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    EXPECT_NE(img, nullptr);
    if (!img) return IDCANCEL;
    from_server.width = w, from_server.height = h;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) from_server.pixels.push_back(uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF);
    XDestroyImage(img);

    // A key to the focused field, then a click on Loop, as X events.
    KeyCode q = XKeysymToKeycode(display_, XK_q);
    Send(xw, KeyPress, q, 10, 10);
    Send(xw, KeyRelease, q, 10, 10);
    RECT lr;
    GetWindowRect(GetDlgItem(b.window, IDC_LOOP), &lr);
    int x = lr.left - wr.left + 3, y = (lr.top + lr.bottom) / 2 - wr.top;
    Send(xw, ButtonPress, 1, x, y);
    Send(xw, ButtonRelease, 1, x, y);
    tarn::ui::FlushPresenter();
    tarn::ui::PumpUntilIdle();
    char buf[64] = {};
    GetWindowTextA(name, buf, sizeof buf);
    typed = buf;
    loop = IsDlgButtonChecked(b.window, IDC_LOOP);
    return IDCANCEL;
  });
  dlg.DoModal();
  std::string message;
  EXPECT_TRUE(tarn::ui::MatchesReference(
      from_server, std::string(TARN_MFC_TEST_DATA) + "/screenshots/afx_test_dialog.png", 0, &message))
      << message;
  EXPECT_EQ(typed, "qclip");
  EXPECT_EQ(loop, UINT(BST_CHECKED));
}

}  // namespace
