// DrawDib: part of a bottom-up 32-bit bitmap stretched into a window, the
// right way up, with the DC's stretch mode; bad headers and rectangles drawn
// nothing.
#include <gtest/gtest.h>
#include <vfw.h>
#include <windows.h>

#include <functional>
#include <set>
#include <vector>

#include "tarn/ui_test.h"

namespace {

constexpr int kWidth = 64, kHeight = 48, kBlock = 4;

// The colour of picture pixel (x, y), counted from the top-left as shown.
uint32_t PictureColour(int x, int y) {
  // Colours are 0xRRGGBB, with red stepping by 16 per block column and green by 20 per block row,
  // so no two blocks share one. Pixel (20, 8) lies in block (5, 2) and gives red 80, green 40:
  // 0x502880.
  return uint32_t(x / kBlock * 16) << 16 | uint32_t(y / kBlock * 20) << 8 | 0x80;
}

// The test picture, 16 by 12 blocks of flat colour, with the header that describes it.
struct Bitmap {
  BITMAPINFOHEADER header{};
  std::vector<uint32_t> bits;
  Bitmap() {
    header.biSize = sizeof header;
    header.biWidth = kWidth;
    header.biHeight = kHeight;  // bottom-up
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    bits.resize(kWidth * kHeight);
    // The first stored row is the bottom of the picture, so picture row 0 goes to stored row 47. A
    // drawing that ignored this would come out upside down and fail the colour checks.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) bits[size_t(kHeight - 1 - y) * kWidth + x] = PictureColour(x, y);
  }
};

class DrawDibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static initialiser registers the class once for the whole run; a second RegisterClass
    // under the same name would fail in the next test.
    static bool registered = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = DefWindowProcA;
      wc.lpszClassName = "DrawDibTestWindow";
      wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
      return RegisterClassA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    hwnd_ = CreateWindowExA(0, "DrawDibTestWindow", "", WS_POPUP | WS_VISIBLE, 0, 0, 200, 150, nullptr,
                            nullptr, nullptr, nullptr);
    tarn::ui::PumpUntilIdle();
    hdd_ = DrawDibOpen();
    ASSERT_NE(hdd_, nullptr);
  }
  void TearDown() override {
    EXPECT_TRUE(DrawDibClose(hdd_));
    DestroyWindow(hwnd_);
    tarn::ui::PumpUntilIdle();
  }
  HWND hwnd_ = nullptr;
  HDRAWDIB hdd_ = nullptr;
  Bitmap bitmap_;
};

// The middle quarter (and a corner) stretched four times: each block's
// centre shows its colour with and without HALFTONE, the top of the picture
// at the top; only HALFTONE blends the block edges; nothing outside the
// destination changes.
TEST_F(DrawDibTest, SourceRectangleStretchedRightWayUp) {
  // Four times the 32 by 24 source rectangles in both directions, with a margin left inside the
  // window to catch stray pixels.
  const RECT dest{10, 10, 138, 106};  // 128 x 96
  struct Case {
    const char* name;
    RECT src;  // x, y, x + w, y + h in picture coordinates
    int mode;
  };
  const Case cases[] = {
      {"middle quarter", {16, 12, 48, 36}, COLORONCOLOR},
      {"middle quarter, halftone", {16, 12, 48, 36}, HALFTONE},
      {"top-left corner", {0, 0, 32, 24}, COLORONCOLOR},
      {"bottom-right corner, halftone", {32, 24, 64, 48}, HALFTONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HDC dc = GetDC(hwnd_);
    RECT client{0, 0, 200, 150};
    // Repainted for each case, so that a pixel left from the previous drawing cannot pass for a
    // new one.
    FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetStretchBltMode(dc, c.mode);
    const int sw = c.src.right - c.src.left, sh = c.src.bottom - c.src.top;
    ASSERT_TRUE(DrawDibDraw(hdd_, dc, dest.left, dest.top, dest.right - dest.left, dest.bottom - dest.top,
                            &bitmap_.header, bitmap_.bits.data(), c.src.left, c.src.top, sw, sh, 0));
    ReleaseDC(hwnd_, dc);
    tarn::ui::Image shot = tarn::ui::CaptureClient(hwnd_);
    const int scale = (dest.right - dest.left) / sw;
    for (int by = c.src.top / kBlock; by < c.src.bottom / kBlock; ++by)
      for (int bx = c.src.left / kBlock; bx < c.src.right / kBlock; ++bx) {
        // The centre of the block after scaling: for block (5, 3) of the middle quarter, px is 10
        // + (20 - 16) * 4 + 8 = 34. Halftone blending stays near the block edges, so the centre
        // keeps its exact colour.
        int px = dest.left + (bx * kBlock - c.src.left) * scale + kBlock * scale / 2;
        int py = dest.top + (by * kBlock - c.src.top) * scale + kBlock * scale / 2;
        EXPECT_EQ(shot.At(px, py), PictureColour(bx * kBlock, by * kBlock)) << "block " << bx << "," << by;
      }
    // Collects the distinct colours inside the destination while checking that everything outside
    // is still white.
    std::set<uint32_t> colours;
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) {
        bool inside = x >= dest.left && x < dest.right && y >= dest.top && y < dest.bottom;
        if (inside)
          colours.insert(shot.At(x, y));
        else
          ASSERT_EQ(shot.At(x, y), 0xFFFFFFu) << x << "," << y;
      }
    // The source holds 8 by 6 blocks, so plain stretching must show exactly 48 colours. Blended
    // edges add colours between them, hence more than 48 for HALFTONE.
    size_t blocks = size_t(sw / kBlock) * (sh / kBlock);
    if (c.mode == HALFTONE)
      EXPECT_GT(colours.size(), blocks);
    else
      EXPECT_EQ(colours.size(), blocks);
  }
}

TEST_F(DrawDibTest, BadInputDrawsNothing) {
  struct Case {
    const char* name;
    // Alters one thing in an otherwise valid call; the arguments are the header, the source
    // rectangle and the handle.
    std::function<void(BITMAPINFOHEADER&, RECT&, HDRAWDIB&)> change;
  };
  // Kept after closing as the stale handle for the last case; closing it a second time has to
  // fail.
  HDRAWDIB closed = DrawDibOpen();
  ASSERT_TRUE(DrawDibClose(closed));
  EXPECT_FALSE(DrawDibClose(closed));
  const Case cases[] = {
      {"header size", [](BITMAPINFOHEADER& h, RECT&, HDRAWDIB&) { h.biSize = 108; }},
      {"24 bits", [](BITMAPINFOHEADER& h, RECT&, HDRAWDIB&) { h.biBitCount = 24; }},
      {"compressed", [](BITMAPINFOHEADER& h, RECT&, HDRAWDIB&) { h.biCompression = 1; }},
      {"zero height", [](BITMAPINFOHEADER& h, RECT&, HDRAWDIB&) { h.biHeight = 0; }},
      {"source past the right", [](BITMAPINFOHEADER&, RECT& r, HDRAWDIB&) { r.right = kWidth + 1; }},
      {"source past the bottom", [](BITMAPINFOHEADER&, RECT& r, HDRAWDIB&) { r.bottom = kHeight + 1; }},
      {"negative source", [](BITMAPINFOHEADER&, RECT& r, HDRAWDIB&) { r.left = -1; }},
      {"empty source", [](BITMAPINFOHEADER&, RECT& r, HDRAWDIB&) { r.bottom = r.top; }},
      {"closed handle", [&](BITMAPINFOHEADER&, RECT&, HDRAWDIB& h) { h = closed; }},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so that a change made for one does not carry over and cause the
    // next refusal.
    BITMAPINFOHEADER header = bitmap_.header;
    RECT src{0, 0, kWidth, kHeight};
    HDRAWDIB h = hdd_;
    c.change(header, src, h);
    HDC dc = GetDC(hwnd_);
    EXPECT_FALSE(DrawDibDraw(h, dc, 0, 0, 100, 100, &header, bitmap_.bits.data(), src.left, src.top,
                             src.right - src.left, src.bottom - src.top, 0))
        << c.name;
    ReleaseDC(hwnd_, dc);
    tarn::ui::Image shot = tarn::ui::CaptureClient(hwnd_);
    // Two points near opposite corners of the 100 by 100 target, both still white when nothing was
    // drawn.
    EXPECT_EQ(shot.At(5, 5), 0xFFFFFFu) << c.name;
    EXPECT_EQ(shot.At(95, 95), 0xFFFFFFu) << c.name;
  }
}

}  // namespace
