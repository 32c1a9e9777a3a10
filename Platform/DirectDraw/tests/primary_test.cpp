// The primary surface with a clipper bound to a preview child: a blit lands in
// the window's pixels, only where the preview's client area shows (an
// overlapping sibling, the parent and other windows keep theirs), as the
// preview's paint code draws it.
#include <algorithm>
#include <string>

#include "ddraw_fixture.h"
#include "tarn/ui_test.h"

namespace ddraw_test {
namespace {

// Colour bars over the top two thirds, a luma ramp below, as UYVY.
std::vector<uint8_t> Bars(int width, int height) {
  const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                              {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
  std::vector<uint8_t> out(size_t(width) * 2 * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; x += 2) {
      uint8_t* p = &out[(size_t(y) * width + x) * 2];
      if (y < height * 2 / 3) {
        const uint8_t* b = bars[x * 8 / width];
        p[0] = b[1], p[1] = b[0], p[2] = b[2], p[3] = b[0];
      } else {
        uint8_t luma = uint8_t(16 + 219 * x / (width - 1));
        p[0] = 128, p[1] = luma, p[2] = 128, p[3] = luma;
      }
    }
  return out;
}

struct Preview {
  IDirectDraw7* dd = nullptr;
  IDirectDrawSurface7* primary = nullptr;
  IDirectDrawClipper* clipper = nullptr;
  IDirectDrawSurface7* screen = nullptr;  // what the paint code copies
};
Preview* g_preview = nullptr;

// The preview's paint: the invalid part of the client area, one blit from
// the screen buffer at the same client position.
LRESULT CALLBACK PreviewProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg != WM_PAINT || !g_preview) return DefWindowProcA(hwnd, msg, w, l);
  PAINTSTRUCT ps;
  BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  RECT u;
  if (IntersectRect(&u, &ps.rcPaint, &client)) {
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    RECT dest = u;
    OffsetRect(&dest, origin.x, origin.y);
    EXPECT_EQ(g_preview->primary->Blt(&dest, g_preview->screen, &u, 0, nullptr), DD_OK);
  }
  EndPaint(hwnd, &ps);
  return 0;
}

class PrimaryTest : public DirectDrawTest {
 protected:
  void SetUp() override {
    DirectDrawTest::SetUp();
    static bool registered = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = DefWindowProcA;
      wc.lpszClassName = "DDrawTestFrame";
      wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
      RegisterClassA(&wc);
      wc.lpszClassName = "DDrawTestSibling";
      wc.hbrBackground = CreateSolidBrush(RGB(40, 120, 60));
      RegisterClassA(&wc);
      wc.lpszClassName = "DDrawTestPreview";
      wc.lpfnWndProc = PreviewProc;
      wc.hbrBackground = nullptr;
      return RegisterClassA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    RECT r{0, 0, 600, 400};
    AdjustWindowRect(&r, WS_POPUP | WS_CAPTION, FALSE);
    frame_ = CreateWindowExA(0, "DDrawTestFrame", "Preview test", WS_POPUP | WS_CAPTION | WS_VISIBLE, 60, 50,
                             r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    // The sibling first: the first child created is on top.
    sibling_ = CreateWindowExA(0, "DDrawTestSibling", "", WS_CHILD | WS_VISIBLE, 380, 260, 180, 100, frame_,
                               reinterpret_cast<HMENU>(2), nullptr, nullptr);
    preview_ = CreateWindowExA(0, "DDrawTestPreview", "", WS_CHILD | WS_VISIBLE, 100, 40, 400, 320, frame_,
                               reinterpret_cast<HMENU>(32830), nullptr, nullptr);
    ASSERT_TRUE(frame_ && sibling_ && preview_);

    p_.dd = dd_;
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS;
    d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    ASSERT_EQ(dd_->CreateSurface(&d, &p_.primary, nullptr), DD_OK);
    surfaces_.push_back(p_.primary);
    ASSERT_EQ(dd_->CreateClipper(0, &p_.clipper, nullptr), DD_OK);
    ASSERT_EQ(p_.clipper->SetHWnd(0, preview_), DD_OK);
    ASSERT_EQ(p_.primary->SetClipper(p_.clipper), DD_OK);
    p_.clipper->Release();  // the primary holds it

    IDirectDrawSurface7* picture = Make(Kind::UYVY, 720, 288);
    WriteRows(picture, Bars(720, 288), 720 * 2);
    p_.screen = Make(Kind::Display, 400, 320);
    ASSERT_EQ(p_.screen->Blt(nullptr, picture, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    g_preview = &p_;
  }
  void TearDown() override {
    g_preview = nullptr;
    DestroyWindow(frame_);
    tarn::ui::PumpUntilIdle();
    DirectDrawTest::TearDown();
  }
  void FillScreen(uint32_t colour) {
    DDBLTFX fx{};
    fx.dwSize = sizeof fx;
    fx.dwFillColor = colour;
    ASSERT_EQ(p_.screen->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx), DD_OK);
  }
  // The screen position of a client point of `hwnd`.
  static POINT Screen(HWND hwnd, int x, int y) {
    POINT p{x, y};
    ClientToScreen(hwnd, &p);
    return p;
  }

  HWND frame_ = nullptr, sibling_ = nullptr, preview_ = nullptr;
  Preview p_;
};

TEST_F(PrimaryTest, PaintedPreviewMatchesReviewedScreenshot) {
  tarn::ui::PumpUntilIdle();
  std::string message;
  EXPECT_TRUE(tarn::ui::MatchesReference(
      tarn::ui::CaptureWindow(frame_), std::string(TARN_DDRAW_TEST_DATA) + "/screenshots/primary_clipper.png",
      0, &message))
      << message;
}

// A blit over the whole screen changes exactly the preview's visible client
// area: not the frame, not the sibling over it, not another window above.
TEST_F(PrimaryTest, BlitIsConfinedToTheVisibleClientArea) {
  tarn::ui::PumpUntilIdle();
  HWND above = CreateWindowExA(0, "DDrawTestSibling", "", WS_POPUP | WS_VISIBLE, 60 + 150, 50 + 100, 60, 60,
                               nullptr, nullptr, nullptr, nullptr);
  tarn::ui::PumpUntilIdle();
  tarn::ui::Image before = tarn::ui::CaptureWindow(frame_);
  FillScreen(0xFF00FF);
  RECT whole{0, 0, 400, 320};
  POINT o = Screen(preview_, 0, 0);
  RECT dest{o.x, o.y, o.x + 400, o.y + 320};
  // A destination larger than the preview (a single colour stretches to
  // itself): the clipper cuts it to what shows of the client area.
  RECT wide{o.x - 50, o.y - 30, o.x + 450, o.y + 350};
  ASSERT_EQ(p_.primary->Blt(&wide, p_.screen, &whole, DDBLT_WAIT, nullptr), DD_OK);
  tarn::ui::Image after = tarn::ui::CaptureWindow(frame_);
  RECT wr;
  GetWindowRect(frame_, &wr);
  RECT sib;
  GetWindowRect(sibling_, &sib);
  int wrong = 0;
  for (int y = 0; y < after.height; ++y)
    for (int x = 0; x < after.width; ++x) {
      POINT s{wr.left + x, wr.top + y};
      bool in_preview = PtInRect(&dest, s) && !PtInRect(&sib, s);
      uint32_t want = in_preview ? 0xFF00FFu : before.At(x, y);
      if (after.At(x, y) != want && wrong++ < 5)
        ADD_FAILURE() << "screen " << s.x << "," << s.y << " is " << std::hex << after.At(x, y);
    }
  EXPECT_EQ(wrong, 0);
  // On the desktop the window above still shows over the preview.
  tarn::ui::Image desk = tarn::ui::CaptureDesktop();
  EXPECT_EQ(desk.At(60 + 150 + 30, 50 + 100 + 30), 0x28783Cu);  // RGB(40, 120, 60)
  EXPECT_EQ(desk.At(o.x + 10, o.y + 10), 0xFF00FFu);
  DestroyWindow(above);
}

// A partial repaint copies exactly the update rectangle's part of the client
// area, less what the sibling covers.
TEST_F(PrimaryTest, PartialUpdateCopiesExactlyTheIntersection) {
  tarn::ui::PumpUntilIdle();
  tarn::ui::Image before = tarn::ui::CaptureClient(preview_);
  FillScreen(0x2040E0);
  RECT update{250, 200, 420, 300};  // past the right edge and under the sibling
  InvalidateRect(preview_, &update, FALSE);
  tarn::ui::PumpUntilIdle();
  tarn::ui::Image after = tarn::ui::CaptureClient(preview_);
  ASSERT_EQ(after.width, 400);
  ASSERT_EQ(after.height, 320);
  RECT sib;
  GetWindowRect(sibling_, &sib);
  POINT o = Screen(preview_, 0, 0);
  OffsetRect(&sib, -o.x, -o.y);
  int changed = 0, wrong = 0;
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 400; ++x) {
      POINT p{x, y};
      bool copied = PtInRect(&update, p) && !PtInRect(&sib, p);
      uint32_t want = copied ? 0x2040E0u : before.At(x, y);
      changed += copied;
      if (after.At(x, y) != want && wrong++ < 5)
        ADD_FAILURE() << "client " << x << "," << y << " is " << std::hex << after.At(x, y);
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(changed, 150 * 20 + 30 * 80);  // above the sibling's top, and left of it
}

}  // namespace
}  // namespace ddraw_test
