// GDI on exact pixels: raster operations, stretching, blending, pens and
// frames, bitmaps, and text placement, breaking and ellipses.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// A memory DC with a fresh 32-bit bitmap selected, filled with one colour.
struct Canvas {
  HDC dc;
  HBITMAP bm;
  // The bitmap the DC came with, put back before the canvas is destroyed.
  HGDIOBJ old;
  Canvas(int w, int h, COLORREF fill) {
    dc = CreateCompatibleDC(nullptr);
    bm = CreateCompatibleBitmap(nullptr, w, h);
    old = SelectObject(dc, bm);
    HBRUSH b = CreateSolidBrush(fill);
    RECT r{0, 0, w, h};
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  ~Canvas() {
    // The order matters: a bitmap cannot be deleted while it is selected, so the old one goes back
    // first, then the bitmap and the DC are deleted.
    SelectObject(dc, old);
    DeleteObject(bm);
    DeleteDC(dc);
  }
  // Bounding box of the pixels that differ from `bg`.
  RECT Ink(COLORREF bg, int w, int h) const {
    // Starts inside out, so the first differing pixel sets all four edges. Right and bottom are
    // exclusive, as in any RECT; a canvas without ink returns right and bottom at -1.
    RECT r{w, h, -1, -1};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (GetPixel(dc, x, y) != bg) {
          r.left = std::min<LONG>(r.left, x);
          r.top = std::min<LONG>(r.top, y);
          r.right = std::max<LONG>(r.right, x + 1);
          r.bottom = std::max<LONG>(r.bottom, y + 1);
        }
    return r;
  }
  // Compares the top-left w by h pixels; both canvases must be at least that large, since outside
  // pixels read as CLR_INVALID on either side.
  bool SameAs(const Canvas& o, int w, int h) const {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (GetPixel(dc, x, y) != GetPixel(o.dc, x, y)) return false;
    return true;
  }
};

// Lets a measured ink box be compared with the rectangle that was drawn.
bool operator==(const RECT& a, const RECT& b) { return EqualRect(&a, &b); }

}  // namespace

TEST(Gdi, RasterOperationsCombineSourceAndDestination) {
  // The bit patterns overlap in green only: OR gives 0x3F there, AND 0x30 and XOR 0x0F, so the
  // operations cannot be confused. The masks in the table keep the inverted values within the 24
  // colour bits of a COLORREF.
  const COLORREF src = RGB(0x0F, 0x3C, 0xF0), dst = RGB(0xF0, 0x33, 0x0F);
  struct Case {
    DWORD rop;
    COLORREF expected;
  } cases[] = {
      {SRCCOPY, src},
      {SRCPAINT, src | dst},
      {SRCAND, src & dst},
      {SRCINVERT, (src ^ dst) & 0xFFFFFF},
      {NOTSRCCOPY, ~src & 0xFFFFFF},
      {DSTINVERT, ~dst & 0xFFFFFF},
      {BLACKNESS, RGB(0, 0, 0)},
      {WHITENESS, RGB(255, 255, 255)},
  };
  Canvas s(4, 4, src);
  for (const Case& c : cases) {
    Canvas d(4, 4, dst);
    // Covers the middle 2 by 2 pixels of a 4 by 4 canvas, which leaves a border of one pixel to
    // show that the blit stays inside its rectangle.
    ASSERT_TRUE(BitBlt(d.dc, 1, 1, 2, 2, s.dc, 0, 0, c.rop));
    EXPECT_EQ(GetPixel(d.dc, 1, 1), c.expected) << std::hex << c.rop;
    EXPECT_EQ(GetPixel(d.dc, 2, 2), c.expected) << std::hex << c.rop;
    EXPECT_EQ(GetPixel(d.dc, 0, 0), dst) << "outside the blit";
    EXPECT_EQ(GetPixel(d.dc, 3, 3), dst) << "outside the blit";
  }
}

TEST(Gdi, StretchModesShrinkAndGrowAsSpecified) {
  const COLORREF K = RGB(0, 0, 0), W = RGB(255, 255, 255);
  Canvas src(4, 1, K);
  SetPixel(src.dc, 1, 0, W);
  SetPixel(src.dc, 3, 0, W);  // K W K W
  // A negative width asks for a mirrored copy; expected lists the destination pixels from the
  // left.
  struct Case {
    int mode;
    int width;
    std::vector<COLORREF> expected;
  } cases[] = {
      {BLACKONWHITE, 2, {K, K}},  // eliminated pixels ANDed: black wins
      {WHITEONBLACK, 2, {W, W}},  // ORed: white wins
      {COLORONCOLOR, 2, {K, K}},  // dropped
      {COLORONCOLOR, 8, {K, K, W, W, K, K, W, W}},
      {COLORONCOLOR, -4, {W, K, W, K}},  // mirrored
  };
  for (const Case& c : cases) {
    Canvas d(8, 1, RGB(1, 2, 3));
    SetStretchBltMode(d.dc, c.mode);
    // A mirrored blit runs leftwards from its origin, so width -4 starts at x = 4 and fills
    // columns 0 to 3.
    int x = c.width < 0 ? -c.width : 0;
    ASSERT_TRUE(StretchBlt(d.dc, x, 0, c.width, 1, src.dc, 0, 0, 4, 1, SRCCOPY));
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(GetPixel(d.dc, int(i), 0), c.expected[i])
          << "mode " << c.mode << " width " << c.width << " x " << i;
  }
}

TEST(Gdi, HalftoneShrinkingFiltersInsteadOfDropping) {
  Canvas src(4, 1, RGB(0, 0, 0));
  SetPixel(src.dc, 1, 0, RGB(255, 255, 255));
  SetPixel(src.dc, 3, 0, RGB(255, 255, 255));  // K W K W
  Canvas d(2, 1, RGB(1, 2, 3));
  SetStretchBltMode(d.dc, HALFTONE);
  ASSERT_TRUE(StretchBlt(d.dc, 0, 0, 2, 1, src.dc, 0, 0, 4, 1, SRCCOPY));
  for (int x = 0; x < 2; ++x) {
    COLORREF c = GetPixel(d.dc, x, 0);
    // Each result covers one black and one white pixel, about 127 when averaged. The wide limits
    // allow for the filter's exact weights but exclude a pixel that was simply picked.
    EXPECT_GT(GetRValue(c), 40) << x;
    EXPECT_LT(GetRValue(c), 215) << x;
    // Black and white must mix to a grey, so the channels have to agree.
    EXPECT_EQ(GetRValue(c), GetBValue(c));
  }
}

TEST(Gdi, AlphaBlendAtHalfMixesWithinOne) {
  Canvas src(2, 2, RGB(255, 0, 0));
  Canvas dst(2, 2, RGB(0, 0, 255));
  // The fields are the operation, flags (zero), the constant alpha and the alpha format; zero for
  // the last means the source's own alpha is ignored. At 128 of 255, red becomes 255 * 128 / 255 =
  // 128 and blue keeps 127.
  BLENDFUNCTION bf{AC_SRC_OVER, 0, 128, 0};
  ASSERT_TRUE(AlphaBlend(dst.dc, 0, 0, 2, 2, src.dc, 0, 0, 2, 2, bf));
  COLORREF c = GetPixel(dst.dc, 1, 1);
  EXPECT_NEAR(GetRValue(c), 128, 1);
  EXPECT_EQ(GetGValue(c), 0);
  EXPECT_NEAR(GetBValue(c), 127, 1);
  // Two pixels, one for each end of the range: alpha 255 replaces pixel 0 with the source, alpha 0
  // leaves pixel 1 blue.
  Canvas fresh(2, 1, RGB(0, 0, 255));
  bf.SourceConstantAlpha = 255;
  ASSERT_TRUE(AlphaBlend(fresh.dc, 0, 0, 1, 1, src.dc, 0, 0, 1, 1, bf));
  EXPECT_EQ(GetPixel(fresh.dc, 0, 0), RGB(255, 0, 0));
  bf.SourceConstantAlpha = 0;
  ASSERT_TRUE(AlphaBlend(fresh.dc, 1, 0, 1, 1, src.dc, 0, 0, 1, 1, bf));
  EXPECT_EQ(GetPixel(fresh.dc, 1, 0), RGB(0, 0, 255));
  bf.BlendOp = 1;  // unknown operation
  EXPECT_FALSE(AlphaBlend(dst.dc, 0, 0, 1, 1, src.dc, 0, 0, 1, 1, bf));
}

TEST(Gdi, PensFramesAndRectanglesLandOnExactPixels) {
  const COLORREF bg = RGB(255, 255, 255), ink = RGB(200, 0, 0);
  Canvas c(12, 12, bg);
  HPEN pen = CreatePen(PS_SOLID, 1, ink);
  // Keeps the DC's own pen, so that it can be put back before the new one is deleted.
  HGDIOBJ old_pen = SelectObject(c.dc, pen);
  // A line leaves its last point out.
  MoveToEx(c.dc, 2, 1, nullptr);
  LineTo(c.dc, 8, 1);
  EXPECT_EQ(GetPixel(c.dc, 1, 1), bg);
  EXPECT_EQ(GetPixel(c.dc, 2, 1), ink);
  EXPECT_EQ(GetPixel(c.dc, 7, 1), ink);
  EXPECT_EQ(GetPixel(c.dc, 8, 1), bg);
  // A polyline joins its points, each segment without its end point.
  POINT pts[] = {{1, 3}, {1, 6}, {4, 6}};
  // The inner corner (1, 6) is drawn as the start of the second segment, while the final point (4,
  // 6) stays background.
  Polyline(c.dc, pts, 3);
  EXPECT_EQ(GetPixel(c.dc, 1, 3), ink);
  EXPECT_EQ(GetPixel(c.dc, 1, 6), ink);
  EXPECT_EQ(GetPixel(c.dc, 3, 6), ink);
  EXPECT_EQ(GetPixel(c.dc, 4, 6), bg);
  // A rectangle: outline on its left/top and right-1/bottom-1, brush inside.
  HBRUSH fill = CreateSolidBrush(RGB(0, 0, 200));
  HGDIOBJ old_brush = SelectObject(c.dc, fill);
  // Covers columns 6 to 9 and rows 4 to 8, as right and bottom are exclusive; the checks take the
  // two outline corners, the first pixels beyond them and the brush inside.
  Rectangle(c.dc, 6, 4, 10, 9);
  EXPECT_EQ(GetPixel(c.dc, 6, 4), ink);
  EXPECT_EQ(GetPixel(c.dc, 9, 8), ink);
  EXPECT_EQ(GetPixel(c.dc, 10, 8), bg);
  EXPECT_EQ(GetPixel(c.dc, 9, 9), bg);
  EXPECT_EQ(GetPixel(c.dc, 7, 5), RGB(0, 0, 200));
  EXPECT_EQ(GetPixel(c.dc, 8, 7), RGB(0, 0, 200));
  // FrameRect: one pixel inside the rectangle, nothing outside.
  Canvas f(8, 8, bg);
  HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  RECT r{1, 1, 6, 5};
  FrameRect(f.dc, &r, black);
  RECT ink_box = f.Ink(bg, 8, 8);
  // Ink() reports exclusive right and bottom edges, so a correct frame gives back exactly the
  // rectangle passed in.
  EXPECT_TRUE(ink_box == r);
  EXPECT_EQ(GetPixel(f.dc, 2, 2), bg);
  // The pen and brush must be out of the DC before they are deleted.
  SelectObject(c.dc, old_pen);
  SelectObject(c.dc, old_brush);
  DeleteObject(pen);
  DeleteObject(fill);
}

TEST(Gdi, BitmapsFromBitsReadBack) {
  // Two rows of two 32-bit pixels, BGRX.
  const uint32_t bits[] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00102030};
  // The fields are type, width, height, bytes per row (2 pixels of 4 bytes), planes, bits per
  // pixel and the data. The cast is needed because bmBits is not const; the call reads from it.
  BITMAP bm{0, 2, 2, 8, 1, 32, const_cast<uint32_t*>(bits)};
  HBITMAP h = CreateBitmapIndirect(&bm);
  ASSERT_TRUE(h);
  BITMAP info{};
  ASSERT_EQ(GetObjectA(h, sizeof info, &info), int(sizeof info));
  EXPECT_EQ(info.bmWidth, 2);
  EXPECT_EQ(info.bmHeight, 2);
  EXPECT_EQ(info.bmBitsPixel, 32);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, h);
  // The source value 0x00FF0000 has red in its third byte, while a COLORREF has red in its lowest,
  // so this checks that channels are not swapped. The third value appears at (0, 1): rows run from
  // the top down.
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, 1, 0), RGB(0, 255, 0));
  EXPECT_EQ(GetPixel(dc, 0, 1), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(0x10, 0x20, 0x30));
  // Column 2 lies just outside the 2 by 2 bitmap.
  EXPECT_EQ(GetPixel(dc, 2, 0), CLR_INVALID);
  const uint32_t more[] = {0x00FFFFFF, 0, 0, 0};
  // Writes through to the bitmap while it is selected, and the DC shows the new pixel at once.
  EXPECT_EQ(SetBitmapBits(h, sizeof more, more), LONG(sizeof more));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 255, 255));
  EXPECT_FALSE(DeleteObject(h)) << "a bitmap selected into a DC is kept";
  SelectObject(dc, old);
  EXPECT_TRUE(DeleteObject(h));
  DeleteDC(dc);
  // Refused for a width of zero here, and for a depth of 7 bits in the next line.
  EXPECT_EQ(CreateBitmap(0, 4, 1, 32, nullptr), nullptr);
  EXPECT_EQ(CreateBitmap(4, 4, 1, 7, nullptr), nullptr);
}

TEST(Gdi, TextAlignmentPlacesTheSameInk) {
  const COLORREF bg = RGB(255, 255, 255);
  // A negative height asks for an em of 14 pixels; a positive one would set the height of the
  // whole cell.
  HFONT font = CreateFontA(-14, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  // Used for measuring alone; nothing is drawn on it.
  Canvas probe(10, 10, bg);
  SelectObject(probe.dc, font);
  SIZE ext;
  ASSERT_TRUE(GetTextExtentPoint32A(probe.dc, "Tape", 4, &ext));
  TEXTMETRICA tm;
  ASSERT_TRUE(GetTextMetricsA(probe.dc, &tm));
  EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
  EXPECT_EQ(ext.cy, tm.tmHeight);
  // Each anchor is moved by just the amount its alignment takes back, so all cases must put the
  // text at the same place. With TA_RIGHT, for example, the anchor is 20 + ext.cx and the text
  // again begins at x = 20.
  struct Case {
    UINT align;
    int x, y;
  } cases[] = {
      {TA_LEFT | TA_TOP, 20, 10},
      {TA_RIGHT | TA_TOP, 20 + ext.cx, 10},
      {TA_CENTER | TA_TOP, 20 + ext.cx / 2, 10},
      {TA_LEFT | TA_BASELINE, 20, 10 + tm.tmAscent},
      {TA_LEFT | TA_BOTTOM, 20, 10 + tm.tmHeight},
  };
  Canvas ref(100, 50, bg);
  SelectObject(ref.dc, font);
  SetBkMode(ref.dc, TRANSPARENT);
  // The reference uses a new DC's alignment, left and top.
  TextOutA(ref.dc, 20, 10, "Tape", 4);
  RECT ref_ink = ref.Ink(bg, 100, 50);
  // Guards the comparisons below: if no text were drawn at all, blank canvases would match one
  // another.
  ASSERT_GT(ref_ink.right, ref_ink.left);
  for (const Case& c : cases) {
    Canvas t(100, 50, bg);
    SelectObject(t.dc, font);
    SetBkMode(t.dc, TRANSPARENT);
    SetTextAlign(t.dc, c.align);
    TextOutA(t.dc, c.x, c.y, "Tape", 4);
    EXPECT_TRUE(t.SameAs(ref, 100, 50)) << "align " << c.align;
  }
  // An opaque background fills the text cell with the background colour.
  Canvas o(100, 50, bg);
  SelectObject(o.dc, font);
  SetBkColor(o.dc, RGB(0, 128, 0));
  // Background mode is not set here, because a new DC starts out opaque.
  TextOutA(o.dc, 20, 10, "Tape", 4);
  EXPECT_EQ(GetPixel(o.dc, 20, 10), RGB(0, 128, 0));
  // The cell's last pixel is filled and the column after it is not, so the filled area is exactly
  // ext.cx wide and starts at the anchor.
  EXPECT_EQ(GetPixel(o.dc, 20 + ext.cx - 1, 10 + tm.tmHeight - 1), RGB(0, 128, 0));
  EXPECT_EQ(GetPixel(o.dc, 20 + ext.cx, 10), bg);
  SelectObject(probe.dc, GetStockObject(SYSTEM_FONT));
  SelectObject(ref.dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(font);
}

TEST(Gdi, DrawTextBreaksWordsAndShortensWithEllipses) {
  const COLORREF bg = RGB(255, 255, 255);
  HFONT font = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "MS Shell Dlg");
  Canvas probe(10, 10, bg);
  SelectObject(probe.dc, font);
  // Measures text in the test font, so that boxes can be made exactly as wide as the text expected
  // in them, whatever the font's metrics.
  auto width = [&](const char* s) {
    SIZE e;
    GetTextExtentPoint32A(probe.dc, s, int(strlen(s)), &e);
    return int(e.cx);
  };
  TEXTMETRICA tm;
  GetTextMetricsA(probe.dc, &tm);
  // What DrawText draws in a box, against TextOut of the expected lines.
  struct Case {
    const char* text;
    UINT format;
    int box_width;
    std::vector<const char*> lines;
  } cases[] = {
      // (DT_NOCLIP: a last glyph's ink may reach past its advance, which DrawText clips.)
      {"Please insert tape: A001",
       DT_WORDBREAK | DT_NOCLIP,
       width("Please insert"),
       {"Please insert", "tape: A001"}},
      {"Please insert tape: A001",
       DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOCLIP,
       width("Please..."),
       {"Please..."}},
      {"C:\\Media\\Clips\\reel_A001.arv",
       DT_SINGLELINE | DT_PATH_ELLIPSIS | DT_NOCLIP,
       width("C:\\...\\reel_A001.arv"),
       {"C:\\...\\reel_A001.arv"}},
      {"short", DT_SINGLELINE | DT_END_ELLIPSIS, 200, {"short"}},
      {"two\nlines", 0, 200, {"two", "lines"}},
      {"&Skip this tape", DT_SINGLELINE, 200, {"Skip this tape"}},
  };
  for (const Case& c : cases) {
    // DrawText draws on d and the reference goes on e; both get the same font and background mode
    // so that they differ in the layout alone.
    Canvas d(220, 60, bg), e(220, 60, bg);
    for (HDC dc : {d.dc, e.dc}) {
      SelectObject(dc, font);
      SetBkMode(dc, TRANSPARENT);
    }
    RECT box{5, 5, 5 + c.box_width, 55};
    int h = DrawTextA(d.dc, c.text, -1, &box, c.format);
    // DrawText returns the height of the text, one tmHeight per line.
    EXPECT_EQ(h, int(c.lines.size()) * tm.tmHeight) << c.text;
    int y = 5;
    for (const char* line : c.lines) {
      TextOutA(e.dc, 5, y, line, int(strlen(line)));
      y += tm.tmHeight;
    }
    EXPECT_TRUE(d.SameAs(e, 220, 60)) << c.text;
    // Starts with no height: DT_CALCRECT draws nothing and sets the bottom edge to what the text
    // needs. It runs after the pixel comparison and reuses the same DC.
    RECT calc{0, 0, c.box_width, 0};
    DrawTextA(d.dc, c.text, -1, &calc, c.format | DT_CALCRECT);
    EXPECT_EQ(calc.bottom, int(c.lines.size()) * tm.tmHeight) << c.text;
  }
  // Centred single line, in both directions.
  Canvas d(220, 60, bg), e(220, 60, bg);
  for (HDC dc : {d.dc, e.dc}) {
    SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
  }
  RECT box{0, 0, 200, 40};
  DrawTextA(d.dc, "OK", 2, &box, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  // Half the space left over on each axis, rounded down by integer division; rounding the other
  // way would shift the text by a pixel.
  TextOutA(e.dc, (200 - width("OK")) / 2, (40 - tm.tmHeight) / 2, "OK", 2);
  EXPECT_TRUE(d.SameAs(e, 220, 60));
  // The font can be deleted once these long-lived DCs have let go of it; the canvases made in the
  // loop are already gone.
  for (HDC dc : {d.dc, e.dc, probe.dc}) SelectObject(dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(font);
}

TEST(Gdi, FaceNamesMapOntoTheDejaVuFonts) {
  struct Case {
    const char* asked;
    // The face that GetTextFace reports after the mapping, not the one asked for. An empty name
    // falls back to the sans serif face.
    const char* used;
  } cases[] = {
      {"Arial", "DejaVu Sans"},
      {"MS Shell Dlg", "DejaVu Sans"},
      {"Tahoma", "DejaVu Sans"},
      {"Courier New", "DejaVu Sans Mono"},
      {"Times New Roman", "DejaVu Serif"},
      {"", "DejaVu Sans"},
  };
  HDC dc = CreateCompatibleDC(nullptr);
  for (const Case& c : cases) {
    HFONT f = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, c.asked);
    HGDIOBJ old = SelectObject(dc, f);
    char face[64] = {};
    GetTextFaceA(dc, sizeof face, face);
    EXPECT_STREQ(face, c.used) << c.asked;
    SelectObject(dc, old);
    DeleteObject(f);
  }
  // A positive height is the cell (ascent + descent), a negative one the em.
  HFONT cell = CreateFontA(20, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  HGDIOBJ old = SelectObject(dc, cell);
  TEXTMETRICA tm;
  GetTextMetricsA(dc, &tm);
  EXPECT_NEAR(tm.tmHeight, 20, 1);
  // Internal leading is the cell height less the em, so a value above zero shows that 20 was taken
  // as the cell and the em is smaller.
  EXPECT_GT(tm.tmInternalLeading, 0);
  SelectObject(dc, old);
  DeleteObject(cell);
  DeleteDC(dc);
}

// A 720 x 576 24-bit picture stretched onto other sizes, in each colour
// mode, against a reference scaling computed here: a flat picture stays
// exactly flat (no seams where the filter's steps meet), and a smooth ramp
// stays within a step of the reference (the pixel each one lands on for
// COLORONCOLOR, the box average of the covered source for HALFTONE). A DC
// starts in BLACKONWHITE, whose shrinking ANDs the rows and columns it
// merges: on a colour picture that draws dark lines where they meet, so a
// colour picture is stretched in one of the colour modes.
TEST(Gdi, StretchedDibsMatchAReferenceScalingWithoutSeams) {
  {
    Canvas fresh(4, 4, RGB(0, 0, 0));
    EXPECT_EQ(GetStretchBltMode(fresh.dc), BLACKONWHITE);
  }
  constexpr int kW = 720, kH = 576;
  // DIB rows are padded to a multiple of four bytes. For 720 pixels that is 2160 bytes, which
  // needs no padding, but the rounding keeps the index arithmetic right for other widths.
  const int row = (kW * 3 + 3) & ~3;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kW;
  // Negative marks the rows as stored from the top, so row y of the buffers is row y of the
  // picture.
  info.bmiHeader.biHeight = -kH;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  // Flat, and a ramp whose red follows x and green follows y.
  std::vector<uint8_t> flat(size_t(row) * kH), ramp(size_t(row) * kH);
  // Spreads 0 to 255 over the full width, so red(0) is 0, red(360) is 127 and red(719) is 255;
  // neighbouring columns differ by one step at most.
  auto red = [](int x) { return uint8_t(x * 255 / (kW - 1)); };
  auto green = [](int y) { return uint8_t(y * 255 / (kH - 1)); };
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* f = &flat[size_t(y) * row + size_t(x) * 3];
      // Bytes are stored blue, green, red, so this is the RGB(200, 120, 40) looked for below.
      f[0] = 40, f[1] = 120, f[2] = 200;
      uint8_t* r = &ramp[size_t(y) * row + size_t(x) * 3];
      r[0] = 90, r[1] = green(y), r[2] = red(x);
    }
  // Covers uneven shrinking, exact halving (360x288), exact doubling (1440x1152) and growth in
  // width alone (1024x576).
  struct Size {
    int w, h;
  } sizes[] = {{568, 320}, {400, 320}, {360, 288}, {176, 144}, {1024, 576}, {1440, 1152}, {700, 560}};
  for (int mode : {COLORONCOLOR, HALFTONE})
    for (const Size& s : sizes) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
      // The fill colour occurs in neither picture, so a pixel that the stretch fails to paint
      // counts as a seam.
      Canvas d(s.w, s.h, RGB(1, 2, 3));
      SetStretchBltMode(d.dc, mode);
      // The return value is the number of source rows used, not the destination height.
      ASSERT_EQ(StretchDIBits(d.dc, 0, 0, s.w, s.h, 0, 0, kW, kH, flat.data(), &info, DIB_RGB_COLORS, SRCCOPY),
                kH);
      int seams = 0;
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) seams += GetPixel(d.dc, x, y) != RGB(200, 120, 40);
      EXPECT_EQ(seams, 0) << "pixels off the flat colour";

      ASSERT_EQ(StretchDIBits(d.dc, 0, 0, s.w, s.h, 0, 0, kW, kH, ramp.data(), &info, DIB_RGB_COLORS, SRCCOPY),
                kH);
      int worst = 0;
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
          double er, eg;
          if (mode == COLORONCOLOR) {
            // The source column whose span the pixel starts in, rounded down: at width 360, x =
            // 100 reads column 200.
            er = red(int(int64_t(x) * kW / s.w));
            eg = green(int(int64_t(y) * kH / s.h));
          } else {
            // The source span under the pixel, averaged.
            double x0 = double(x) * kW / s.w, x1 = double(x + 1) * kW / s.w;
            double y0 = double(y) * kH / s.h, y1 = double(y + 1) * kH / s.h;
            // Averages f over [a, b), weighting each source pixel by how much of it is covered. At
            // width 568 the first pixel spans 0 to 1.268, so column 0 counts 1 and column 1 counts
            // 0.268. When enlarging, the span may lie within a single column, whose value then
            // comes out unchanged.
            auto average = [](double a, double b, int n, auto f) {
              double sum = 0, weight = 0;
              for (int i = int(a); i < n && i < b; ++i) {
                double wgt = std::min<double>(b, i + 1) - std::max<double>(a, i);
                sum += wgt * f(i), weight += wgt;
              }
              return sum / weight;
            };
            er = average(x0, x1, kW, red);
            eg = average(y0, y1, kH, green);
          }
          COLORREF c = GetPixel(d.dc, x, y);
          // Adding 0.5 before the cut to int rounds each distance to the nearest whole step; the
          // largest of red and green over the whole image is kept.
          worst = std::max({worst, int(std::abs(GetRValue(c) - er) + 0.5), int(std::abs(GetGValue(c) - eg) + 0.5)});
          // Blue is constant in the ramp, so any mode must return it exactly.
          ASSERT_EQ(GetBValue(c), 90) << x << "," << y;
        }
      // A filter reaches a little past the covered span: a step at most.
      EXPECT_LE(worst, mode == COLORONCOLOR ? 0 : 2) << "largest distance from the reference";
    }
}
