// The preview's two threads: a converter thread writes each frame into its
// source surface and blits it into the screen buffer, while the
// user-interface thread blits the screen buffer to the primary; both hold
// the screen buffer's guard (an auto-reset event) while they touch it. Every
// frame shown is whole.
#include <atomic>
#include <thread>

#include "ddraw_fixture.h"
#include "tarn/ui_test.h"

namespace ddraw_test {
namespace {

// Runs a converter thread against the test's own thread, 3000 frames on each side, with the event
// admitting one of them at a time to the screen buffer. Every source frame is a single flat grey,
// so a window capture holding two colours would mean two frames were mixed. The loops are not
// paired: a frame may be shown twice or not at all, and both loops end early once the converter
// reports a failure.
constexpr int kFrames = 3000;

TEST_F(DirectDrawTest, ConverterAndUserInterfaceThreadsShareTheScreenBuffer) {
  // Window class names are unique within a process, so a repeated run of the test must reuse the
  // first registration.
  static bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "DDrawThreadTest";
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    return RegisterClassA(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  HWND frame = CreateWindowExA(0, "DDrawThreadTest", "", WS_POPUP | WS_VISIBLE, 0, 0, 120, 80, nullptr,
                               nullptr, nullptr, nullptr);
  HWND preview = CreateWindowExA(0, "DDrawThreadTest", "", WS_CHILD | WS_VISIBLE, 10, 10, 40, 32, frame,
                                 nullptr, nullptr, nullptr);
  tarn::ui::PumpUntilIdle();

  DDSURFACEDESC2 p{};
  p.dwSize = sizeof p;
  p.dwFlags = DDSD_CAPS;
  p.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  IDirectDrawSurface7* primary = nullptr;
  ASSERT_EQ(dd_->CreateSurface(&p, &primary, nullptr), DD_OK);
  surfaces_.push_back(primary);
  IDirectDrawClipper* clipper = nullptr;
  ASSERT_EQ(dd_->CreateClipper(0, &clipper, nullptr), DD_OK);
  ASSERT_EQ(clipper->SetHWnd(0, preview), DD_OK);
  ASSERT_EQ(primary->SetClipper(clipper), DD_OK);
  clipper->Release();
  IDirectDrawSurface7* source = Make(Kind::UYVY, 64, 32);
  IDirectDrawSurface7* screen = Make(Kind::Display, 40, 32);
  // Starts signalled, so the first thread to wait gets in; auto-reset lets one waiter through per
  // SetEvent.
  HANDLE guard = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(guard, nullptr);

  std::atomic<bool> failed{false};
  std::thread converter([&] {
    for (int f = 0; f < kFrames && !failed; ++f) {
      DDSURFACEDESC2 d{};
      d.dwSize = sizeof d;
      if (source->Lock(nullptr, &d, DDLOCK_WAIT, nullptr) != DD_OK) {
        failed = true;
        break;
      }
      // Luma cycles through 16 to 235: frame 0 gives 16, frame 219 gives 235 and frame 220 gives
      // 16 again.
      uint8_t luma = uint8_t(16 + f % 220);
      for (DWORD y = 0; y < d.dwHeight; ++y) {
        auto* row = static_cast<uint8_t*>(d.lpSurface) + ptrdiff_t(y) * d.lPitch;
        for (DWORD x = 0; x < d.dwWidth * 2; x += 2) row[x] = 128, row[x + 1] = luma;
      }
      source->Unlock(nullptr);
      WaitForSingleObject(guard, INFINITE);
      DDBLTFX fx{};
      fx.dwSize = sizeof fx;
      fx.dwDDFX = DDBLTFX_MIRRORUPDOWN;
      // Odd frames take the mirrored path; flipping a flat frame leaves it flat, so the tear check
      // still holds.
      if (screen->Blt(nullptr, source, nullptr, (f & 1) ? DDBLT_DDFX : 0, &fx) != DD_OK) failed = true;
      SetEvent(guard);
    }
  });

  POINT o{0, 0};
  ClientToScreen(preview, &o);
  RECT dest{o.x, o.y, o.x + 40, o.y + 32};
  int torn = 0;
  for (int f = 0; f < kFrames && !failed; ++f) {
    WaitForSingleObject(guard, INFINITE);
    // EXPECT rather than ASSERT: returning here would destroy a joinable std::thread, which
    // terminates the process.
    EXPECT_EQ(primary->Blt(&dest, screen, nullptr, 0, nullptr), DD_OK);
    SetEvent(guard);
    if (f % 100 == 0) {
      tarn::ui::Image shot = tarn::ui::CaptureClient(preview);
      for (uint32_t px : shot.pixels) torn += px != shot.pixels[0];
    }
  }
  converter.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(torn, 0);
  CloseHandle(guard);
  DestroyWindow(frame);
  tarn::ui::PumpUntilIdle();
}

}  // namespace
}  // namespace ddraw_test
