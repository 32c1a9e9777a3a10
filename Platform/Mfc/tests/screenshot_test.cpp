// A small window tree (skin blits, text, lines, an open popup menu) drawn
// headless and compared with its reviewed screenshot.
#include <atlimage.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "data/test_resource.h"
#include "tarn/clock.h"
#include "tarn/ui_test.h"

namespace {

// Decodes the skin on the first call and keeps it until the process ends, so repeated drawings
// share the same pixels. The resource is copied into global memory because the stream is built on
// a memory handle.
CImage& Skin() {
  static CImage* skin = [] {
    auto* image = new CImage;
    HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(IDR_SKIN), "JPEG");
    DWORD size = SizeofResource(nullptr, r);
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, size);
    memcpy(GlobalLock(g), LockResource(LoadResource(nullptr, r)), size);
    GlobalUnlock(g);
    IStream* s = nullptr;
    CreateStreamOnHGlobal(g, TRUE, &s);
    image->Load(s);
    // The stream owns the global memory, so this frees both; the decoded image no longer needs
    // them.
    s->Release();
    return image;
  }();
  return *skin;
}

// Paints the panels of DrawTree, which share one window class and are told apart by their child
// id, 1 to 3. Other messages get default handling.
LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg != WM_PAINT) return DefWindowProcA(hwnd, msg, w, l);
  PAINTSTRUCT ps;
  // EndPaint below must be reached for every id, even one that draws nothing: the pair validates
  // the window, and without it WM_PAINT would keep coming.
  HDC dc = BeginPaint(hwnd, &ps);
  RECT rc;
  GetClientRect(hwnd, &rc);
  switch (GetDlgCtrlID(hwnd)) {
    case 1: {  // the skin, stretched and at its own size
      SetStretchBltMode(dc, COLORONCOLOR);
      Skin().StretchBlt(dc, 0, 0, rc.right, 120);
      Skin().BitBlt(dc, 10, 130);
      // Draws the 40 x 40 part of the skin that starts at (20, 5). The full copy, 96 wide, starts
      // at 10 and ends at 106, so the two don't overlap.
      Skin().BitBlt(dc, 110, 130, 40, 40, 20, 5);
      break;
    }
    case 2: {  // text on a dark panel
      HBRUSH dark = CreateSolidBrush(RGB(30, 34, 40));
      FillRect(dc, &rc, dark);
      DeleteObject(dark);
      // A negative height asks for 13 pixels of character height, without the internal leading a
      // positive one would include.
      HFONT font = CreateFontA(-13, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
      HGDIOBJ old = SelectObject(dc, font);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(240, 240, 240));
      RECT box{8, 8, rc.right - 8, 60};
      DrawTextA(dc, "Please insert tape: A001 and press OK to continue", -1, &box, DT_WORDBREAK | DT_CENTER);
      SetTextColor(dc, RGB(255, 200, 40));
      SetTextAlign(dc, TA_RIGHT | TA_BASELINE);
      TextOutA(dc, rc.right - 8, 90, "00:01:02:03", 11);
      SelectObject(dc, old);
      DeleteObject(font);
      RECT path{8, 96, rc.right - 8, 116};
      // DrawText expects left and top alignment, so the right and baseline setting used for the
      // timecode is undone first.
      SetTextAlign(dc, TA_LEFT | TA_TOP);
      SetTextColor(dc, RGB(160, 200, 255));
      DrawTextA(dc, "C:\\Media\\Clips\\Project\\reel_A001_take_12.arv", -1, &path,
                DT_SINGLELINE | DT_PATH_ELLIPSIS | DT_NOPREFIX);
      break;
    }
    case 3: {  // pens, frames and fills
      FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      HPEN pen = CreatePen(PS_SOLID, 1, RGB(200, 0, 0));
      HGDIOBJ old_pen = SelectObject(dc, pen);
      HBRUSH fill = CreateSolidBrush(RGB(90, 160, 90));
      HGDIOBJ old_brush = SelectObject(dc, fill);
      Rectangle(dc, 10, 10, 70, 50);
      Ellipse(dc, 90, 10, 150, 50);
      POINT zig[] = {{10, 100}, {40, 70}, {70, 100}, {100, 70}, {130, 100}, {160, 70}};
      Polyline(dc, zig, 6);
      RECT frame{170, 10, 190, 110};
      FrameRect(dc, &frame, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      // Pen and brush must be out of the DC before they can be deleted.
      SelectObject(dc, old_pen);
      SelectObject(dc, old_brush);
      DeleteObject(pen);
      DeleteObject(fill);
      break;
    }
  }
  EndPaint(hwnd, &ps);
  return 0;
}

// Builds the tree, opens the context menu over it, and returns what the
// desktop shows around the window while the menu is open.
tarn::ui::Image DrawTree() {
  // DrawTree runs twice in one process, but a class name can be registered just once, hence the
  // static.
  static bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = PanelProc;
    wc.lpszClassName = "ScreenshotPanel";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    return RegisterClassA(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  RECT r{0, 0, 400, 240};
  // Grows the rectangle so that the client area is 400 x 240, which the three panels fill exactly.
  // Left and top may turn negative, so the size is taken as differences.
  AdjustWindowRect(&r, WS_POPUP | WS_CAPTION | WS_SYSMENU, FALSE);
  HWND main =
      CreateWindowExA(0, "ScreenshotPanel", "Skin test", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 20,
                      20, r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
  CreateWindowExA(0, "ScreenshotPanel", "", WS_CHILD | WS_VISIBLE, 0, 0, 200, 240, main,
                  reinterpret_cast<HMENU>(1), nullptr, nullptr);
  CreateWindowExA(0, "ScreenshotPanel", "", WS_CHILD | WS_VISIBLE, 200, 0, 200, 120, main,
                  reinterpret_cast<HMENU>(2), nullptr, nullptr);
  CreateWindowExA(0, "ScreenshotPanel", "", WS_CHILD | WS_VISIBLE, 200, 120, 200, 120, main,
                  reinterpret_cast<HMENU>(3), nullptr, nullptr);
  tarn::ui::PumpUntilIdle();
  RECT wr;
  GetWindowRect(main, &wr);
  tarn::ui::Image shot;
  // TrackPopupMenu returns after the menu has closed, so the picture has to be taken from this
  // callback while it is open. The crop reaches 90 pixels past the right edge to leave room for
  // the menu.
  tarn::ui::SetMenuChooser([&](HMENU) {
    shot = tarn::ui::Crop(tarn::ui::CaptureDesktop(),
                          RECT{wr.left - 10, wr.top - 10, wr.right + 90, wr.bottom + 10});
    return 0u;
  });
  HMENU menu = LoadMenuA(nullptr, MAKEINTRESOURCEA(IDR_CONTEXT));
  POINT at{300, 160};
  ClientToScreen(main, &at);
  TrackPopupMenu(GetSubMenu(menu, 0), TPM_LEFTALIGN, at.x, at.y, 0, main, nullptr);
  // The callback refers to locals of this function, so it must be removed before they go.
  tarn::ui::SetMenuChooser(nullptr);
  DestroyMenu(menu);
  DestroyWindow(main);
  tarn::ui::PumpUntilIdle();
  return shot;
}

}  // namespace

TEST(Screenshot, WindowTreeWithAnOpenMenuMatchesItsReviewedImage) {
  // Virtual time keeps the real clock from influencing the two drawings. It is switched back
  // before the first ASSERT, which could otherwise leave the test early with it still on.
  tarn::clock::UseVirtual();
  tarn::ui::Image first = DrawTree();
  tarn::ui::Image second = DrawTree();
  tarn::clock::UseReal();
  // Two empty captures would count as equal, so an empty one is ruled out first.
  ASSERT_GT(first.width, 0);
  EXPECT_EQ(first.width, second.width);
  EXPECT_TRUE(first.pixels == second.pixels) << "two runs drew different pictures";
  std::string message;
  EXPECT_TRUE(tarn::ui::MatchesReference(
      first, std::string(TARN_MFC_TEST_DATA) + "/screenshots/window_tree.png", 0, &message))
      << message;
}
