// Repaint of a 1279 x 930 window tiled by three skinned children (the main
// window's layout): each child blits its part of a full-size JPEG skin, 20
// skinned controls and 12 labels of text. The reference draws the same
// composition with cairo directly into an image surface in the same run;
// the subject reports "ratio", its time per repaint over the reference's.
#include <atlimage.h>
#include <benchmark/benchmark.h>
#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarn/ui_test.h"

namespace {

// One size serves both benchmarks: the cairo target, the scaled skin and the client area of the
// test window are each 1279 x 930 pixels.
constexpr int kWidth = 1279, kHeight = 930;
struct Pane {
  RECT r;
};
// Right and bottom are exclusive, so the panes are 572, 707 and 707 pixels wide. A pane's index
// here is also the control id of its child window.
const Pane kPanes[] = {{{0, 0, 572, 930}}, {{572, 0, 1279, 695}}, {{572, 695, 1279, 929}}};
const char* kLabels[] = {"Clip 001",       "00:01:02:03",     "Reel A001", "Capture",   "Play",    "Stop",
                         "IN 00:00:10:00", "OUT 00:00:20:00", "Video",     "Audio 1-8", "Preview", "Bin"};

// Nanoseconds per repaint of the cairo run. Zero means that run has not happened, and Report then
// leaves out the ratio.
double g_reference_ns = 0;

void Report(benchmark::State& state, std::chrono::steady_clock::duration elapsed, bool reference) {
  // A run with no iterations divides by 1 instead of 0.
  double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
              double(state.iterations() ? state.iterations() : 1);
  state.counters["ns_per_repaint"] = ns;
  if (reference)
    g_reference_ns = ns;
  else if (g_reference_ns > 0)
    state.counters["ratio"] = ns / g_reference_ns;
}

// The skin: the test JPEG decoded and scaled to the window's size, kept as
// pixels for both sides.
std::vector<uint32_t>& SkinPixels() {
  // Built on the first call and kept for the whole process. Both benchmarks call SkinPixels before
  // starting their clock, so decoding is never timed.
  static std::vector<uint32_t> px = [] {
    std::ifstream f(std::string(TARN_MFC_TEST_DATA) + "/skin.jpg", std::ios::binary);
    std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(f)), {});
    HBITMAP small = tarn::ui::DecodeImage(jpeg.data(), jpeg.size());
    HDC a = CreateCompatibleDC(nullptr), b = CreateCompatibleDC(nullptr);
    HBITMAP big = CreateBitmap(kWidth, kHeight, 1, 32, nullptr);
    HGDIOBJ oa = SelectObject(a, small), ob = SelectObject(b, big);
    SetStretchBltMode(b, HALFTONE);
    // The source rectangle is fixed at 96 x 64, so a test picture of another size needs a change
    // here.
    StretchBlt(b, 0, 0, kWidth, kHeight, a, 0, 0, 96, 64, SRCCOPY);
    std::vector<uint32_t> out(size_t(kWidth) * kHeight);
    GetBitmapBits(big, LONG(out.size() * 4), out.data());
    // The old bitmaps go back first, because GDI does not delete a bitmap that is still selected
    // into a DC.
    SelectObject(a, oa);
    SelectObject(b, ob);
    DeleteDC(a);
    DeleteDC(b);
    DeleteObject(small);
    DeleteObject(big);
    return out;
  }();
  return px;
}

// BM_WindowRepaint sets this and g_font before it creates the panes, since PaneProc uses both on
// the first paint.
HDC g_skin_dc = nullptr;
HFONT g_font = nullptr;

LRESULT CALLBACK PaneProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg != WM_PAINT) return DefWindowProcA(hwnd, msg, w, l);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  // The control id picks the pane, so the ids must stay within 0 to 2.
  const RECT& r = kPanes[GetDlgCtrlID(hwnd)].r;
  int width = r.right - r.left, height = r.bottom - r.top;
  // Reading the skin at the pane's own offset makes the three children show one continuous
  // picture.
  BitBlt(dc, 0, 0, width, height, g_skin_dc, r.left, r.top, SRCCOPY);
  // Skinned controls: small pieces of the skin at other places.
  for (int i = 0; i < 20; ++i) {
    // Five columns 90 apart and rows 40 apart: piece 7 lands at x = 190, y = 80 and is read from
    // (221, 114).
    int x = 10 + (i % 5) * 90, y = 40 + (i / 5) * 40;
    BitBlt(dc, x, y, 80, 30, g_skin_dc, 200 + i * 3, 100 + i * 2, SRCCOPY);
  }
  HGDIOBJ old = SelectObject(dc, g_font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(240, 240, 240));
  for (int i = 0; i < 12; ++i)
    TextOutA(dc, 12 + (i % 3) * 150, 220 + (i / 3) * 24, kLabels[i], int(strlen(kLabels[i])));
  SelectObject(dc, old);
  EndPaint(hwnd, &ps);
  return 0;
}

void BM_CairoReference(benchmark::State& state) {
  auto& px = SkinPixels();
  // The surface uses the vector's memory without copying it, so the pixels must outlive the
  // surface; the static vector does.
  cairo_surface_t* skin = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(px.data()), CAIRO_FORMAT_RGB24, kWidth, kHeight, kWidth * 4);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans"));
  cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(pat);
  cairo_font_options_t* opts = cairo_font_options_create();
  cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    cairo_t* cr = cairo_create(target);
    cairo_set_font_face(cr, face);
    cairo_set_font_size(cr, 12);
    cairo_set_font_options(cr, opts);
    for (const Pane& p : kPanes) {
      cairo_save(cr);
      // Moves the origin to the pane's corner, so the coordinates below match those PaneProc uses
      // in its client area.
      cairo_translate(cr, p.r.left, p.r.top);
      cairo_rectangle(cr, 0, 0, p.r.right - p.r.left, p.r.bottom - p.r.top);
      cairo_clip(cr);
      // SOURCE overwrites the target as SRCCOPY does; the text below needs OVER so that its
      // smoothed edges blend.
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(cr, skin, -p.r.left, -p.r.top);
      cairo_paint(cr);
      for (int i = 0; i < 20; ++i) {
        int x = 10 + (i % 5) * 90, y = 40 + (i / 5) * 40;
        // The offset puts the wanted skin pixel at (x, y). For piece 7 it is 190 - 221 = -31 and
        // 80 - 114 = -34.
        cairo_set_source_surface(cr, skin, x - (200 + i * 3), y - (100 + i * 2));
        cairo_rectangle(cr, x, y, 80, 30);
        cairo_fill(cr);
      }
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      cairo_set_source_rgb(cr, 240 / 255.0, 240 / 255.0, 240 / 255.0);
      for (int i = 0; i < 12; ++i) {
        // cairo places text by its baseline and TextOutA by its top edge, hence the extra 11
        // pixels.
        cairo_move_to(cr, 12 + (i % 3) * 150, 220 + (i / 3) * 24 + 11);
        cairo_show_text(cr, kLabels[i]);
      }
      cairo_restore(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  Report(state, std::chrono::steady_clock::now() - start, true);
  cairo_font_options_destroy(opts);
  cairo_font_face_destroy(face);
  FcPatternDestroy(pat);
  cairo_surface_destroy(target);
  cairo_surface_destroy(skin);
}

void BM_WindowRepaint(benchmark::State& state) {
  auto& px = SkinPixels();
  HBITMAP skin = CreateBitmap(kWidth, kHeight, 1, 32, px.data());
  g_skin_dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old_skin = SelectObject(g_skin_dc, skin);
  g_font = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  WNDCLASSA wc{};
  wc.lpfnWndProc = PaneProc;
  wc.lpszClassName = "BenchPane";
  RegisterClassA(&wc);
  RECT r{0, 0, kWidth, kHeight};
  // Enlarges the rectangle by caption and borders, so that the client area keeps the full 1279 x
  // 930.
  AdjustWindowRect(&r, WS_POPUP | WS_CAPTION | WS_SYSMENU, FALSE);
  HWND main = CreateWindowExA(0, "#32770", "bench", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 0,
                              r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < 3; ++i) {
    const RECT& p = kPanes[i].r;
    CreateWindowExA(0, "BenchPane", "", WS_CHILD | WS_VISIBLE, p.left, p.top, p.right - p.left,
                    p.bottom - p.top, main, reinterpret_cast<HMENU>(intptr_t(i)), nullptr, nullptr);
  }
  // The messages from creating the windows are handled before the clock starts.
  tarn::ui::PumpUntilIdle();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (HWND child = GetWindow(main, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
      InvalidateRect(child, nullptr, FALSE);
    UpdateWindow(main);
  }
  Report(state, std::chrono::steady_clock::now() - start, false);
  DestroyWindow(main);
  SelectObject(g_skin_dc, old_skin);
  DeleteDC(g_skin_dc);
  DeleteObject(skin);
  DeleteObject(g_font);
}

}  // namespace

// Registered first because the window benchmark divides by the time this one stores.
BENCHMARK(BM_CairoReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowRepaint)->Unit(benchmark::kMicrosecond);
