/*
 * Tests the preview from its geometry up to the recorder window that shows it: fitting a picture
 * into an area, making and clearing DirectDraw surfaces, turning frames into thumbnails, and
 * painting on screen. The surface tests put their own DirectDraw object into the shared preview
 * state, which createPreviewSurface draws on. The recorder tests let the window create that object
 * and inject faults into chosen DirectDraw calls beforehand. Format tables are built before any
 * video mode is used, and fixtures restore the shared flags, settings and faults they touch.
 */
#include "Preview.h"

#include <afxwin.h>
#include <ddraw.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CardAccess.h"
#include "Clip.h"
#include "FormatTables.h"
#include "FrameSlider.h"
#include "MainWnd.h"
#include "PreviewConverter.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "Status.h"
#include "TrimWnd.h"
#include "UIGlobals.h"
#include "loomset_defs.h"
#include "tarn/ddraw_test.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

TEST(PreviewPlacement, FitRectKeepsThePicturesProportionsInTheArea) {
  const RECT area{125, 38, 694, 358};  // 569 x 320
  struct Case {
    const char* what;
    // The height is that of one field, so it counts twice in the proportions: 720 x 288 has a
    // ratio of 720 / 576 = 1.25, giving 400 x 320 in this area, centred from x 209.
    SIZE size;
    RECT expected;
  } cases[] = {
      {"PAL", {720, 288}, {209, 38, 609, 358}},
      {"PAL wide screen", {960, 288}, {143, 38, 676, 358}},
      {"1080 fills the area", {1920, 540}, {125, 38, 694, 358}},
      {"narrower area than the picture", {2048, 100}, {125, 198 - 0, 694, 198}},
      {"zero size: no rectangle", {0, 0}, {125, 38, 125, 38}},
      {"zero height: no rectangle", {720, 0}, {125, 38, 125, 38}},
  };
  // Fills in the row for the narrower area. The 56 lines are centred in 320, which puts the top at
  // 38 + 132 = 170.
  cases[3].expected = RECT{125, 170, 694, 226};  // a = 10.24: 569 / a = 55.57 -> 56 high
  for (const Case& c : cases) {
    RECT r;
    fitRect(area, c.size, &r);
    EXPECT_EQ(r.left, c.expected.left) << c.what;
    EXPECT_EQ(r.top, c.expected.top) << c.what;
    EXPECT_EQ(r.right, c.expected.right) << c.what;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.what;
  }
}

class PreviewSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buildFormatTables({0, 1, 2, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES);
    void* dd = nullptr;
    ASSERT_EQ(DirectDrawCreateEx(nullptr, &dd, IID_IDirectDraw7, nullptr), DD_OK);
    // The call was asked for the IDirectDraw7 interface, so the untyped pointer it returned can be
    // cast directly.
    previewState().dd = static_cast<IDirectDraw7*>(dd);
    // DirectDraw refuses to create surfaces until a cooperative level is set; the normal level
    // needs no window.
    ASSERT_EQ(previewState().dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL), DD_OK);
  }
  void TearDown() override {
    // The preview flag and the remote session are global, so they are reset here even when a test
    // stops early at a failed assertion.
    Status::instance().flags &= ~DWORD(STATUS_PREVIEW_2K);
    tarn::ui::SetRemoteSession(false);
    previewState().dd->Release();
    previewState().dd = nullptr;
  }
};

TEST_F(PreviewSurfaceTest, EachTypeGetsItsLayoutSizeAndBlack) {
  struct Case {
    int type;
    DWORD fourcc;  // 0: the display's format
    // Black in the surface's own layout. For UYVY 0x1080 lies in memory as 80 10, chroma 128 and
    // then luma 16; type 1 has luma first, hence 0x8010. Surfaces in the display's format are
    // simply zero.
    WORD clear;    // the first 16-bit word
  } cases[] = {
      {0, 0, 0},
      {5, 0, 0},
      {6, 0, 0},
      {7, 0, 0},
      {9, 0, 0},
      {1, MAKEFOURCC('Y', 'U', 'Y', '2'), 0x8010},
      {2, MAKEFOURCC('Y', 'U', 'Y', '2'), 0x1080},
      {3, MAKEFOURCC('U', 'Y', 'V', 'Y'), 0x1080},
      {4, MAKEFOURCC('U', 'Y', 'V', 'Y'), 0x1080},
      {8, MAKEFOURCC('U', 'Y', 'V', 'Y'), 0x1080},
      {12, MAKEFOURCC('U', 'Y', 'V', 'Y'), 0x1080},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that the sizes are really written.
    int w = -1, h = -1;
    IDirectDrawSurface7* s = createPreviewSurface(0, c.type, &w, &h);
    ASSERT_NE(s, nullptr) << c.type;
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 288);
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    ASSERT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
    EXPECT_EQ(d.dwWidth, 720u);
    EXPECT_EQ(d.dwHeight, 288u);
    const bool fourcc = (d.ddpfPixelFormat.dwFlags & DDPF_FOURCC) != 0;
    EXPECT_EQ(fourcc ? d.ddpfPixelFormat.dwFourCC : 0u, c.fourcc) << c.type;
    const WORD* words = static_cast<const WORD*>(d.lpSurface);
    // Rows are lPitch bytes apart, which may be more than the pixels need. The last word of a row
    // is 719 for 720 pixels of 16 bits and 1439 for 720 pixels of 32 bits.
    const WORD* last = reinterpret_cast<const WORD*>(static_cast<const BYTE*>(d.lpSurface) +
                                                     size_t(d.lPitch) * (d.dwHeight - 1)) +
                       (fourcc ? 719 : 1439);
    EXPECT_EQ(words[0], c.clear) << c.type;
    EXPECT_EQ(*last, c.clear) << c.type << ": the whole surface";
    s->Unlock(nullptr);
    s->Release();
  }
}

TEST_F(PreviewSurfaceTest, SizesFollowTheModeThe2KFlagAndAMissingRow) {
  struct Case {
    const char* what;
    int mode;
    // The flag overrides the mode's own size: mode 0 gives 2048 x 778 with it instead of 720 x
    // 288.
    bool preview2K;
    SIZE size;
    bool made;
  } cases[] = {
      {"PAL", 0, false, {720, 288}, true},
      {"1080", 8, false, {1920, 540}, true},
      {"the preview-mode flag", 0, true, {2048, 778}, true},
      {"no row for the mode: no surface", VID_INVALID, false, {0, 0}, false},
  };
  for (const Case& c : cases) {
    if (c.preview2K)
      Status::instance().flags |= STATUS_PREVIEW_2K;
    else
      Status::instance().flags &= ~DWORD(STATUS_PREVIEW_2K);
    int w = -1, h = -1;
    IDirectDrawSurface7* s = createPreviewSurface(c.mode, 3, &w, &h);
    EXPECT_EQ(w, c.size.cx) << c.what;
    EXPECT_EQ(h, c.size.cy) << c.what;
    EXPECT_EQ(s != nullptr, c.made) << c.what;
    if (s != nullptr) s->Release();
  }
  // With a remote session no surface is made, even for a mode that has just worked.
  tarn::ui::SetRemoteSession(true);
  int w = 0, h = 0;
  EXPECT_EQ(createPreviewSurface(0, 3, &w, &h), nullptr) << "a remote session";
  EXPECT_EQ(w, 720) << "sizes are written in every case";
}

// A frame of the BGR memory format: the top half red, the bottom half blue.
std::vector<BYTE> halvesFrame(int w, int h) {
  // Rows are packed without padding, three bytes to a pixel, with the top row first.
  std::vector<BYTE> frame(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      BYTE* p = &frame[(size_t(y) * w + x) * 3];
      p[0] = y < h / 2 ? 0 : 255;  // B
      p[1] = 0;
      p[2] = y < h / 2 ? 255 : 0;  // R
    }
  return frame;
}

TEST_F(PreviewSurfaceTest, FrameBitmapsAreLetterBoxedAndMirroredForFlippedClips) {
  HDC desktop = ::GetDC(nullptr);
  CDC screen;
  // The handle came from GetDC, so it is detached at the end and released there; otherwise the CDC
  // destructor would delete it.
  screen.Attach(desktop);
  Clip clip;
  clip.videoMode = 0;
  clip.memoryFormat = 9;
  clip.frameWidth = 720;
  clip.frameHeight = 576;
  clip.flags = 0;
  std::vector<BYTE> frame = halvesFrame(720, 576);
  auto pixel = [](CBitmap* b, int x, int y) {
    // Assumes a 32-bit bitmap of exactly 89 x 52. The mask drops the unused top byte and leaves
    // 0xRRGGBB, so red reads as 0xFF0000.
    std::vector<DWORD> bits(89 * 52);
    ::GetBitmapBits(HBITMAP(*b), LONG(bits.size() * 4), bits.data());
    return bits[size_t(y) * 89 + x] & 0xFFFFFF;
  };
  struct Case {
    const char* what;
    DWORD flags;
    int memoryFormat;
    DWORD top, bottom;
  } cases[] = {
      {"upright", 0, 9, 0xFF0000, 0x0000FF},
      {"flipped", Clip::FLAG_FLIP, 9, 0x0000FF, 0xFF0000},
      {"memory format 4: the cleared surface", 0, 4, 0x000000, 0x000000},
  };
  for (const Case& c : cases) {
    clip.flags = c.flags;
    clip.memoryFormat = c.memoryFormat;
    // The caller owns the bitmap that is returned.
    std::unique_ptr<CBitmap> b(createFrameBitmap(&clip, &screen, frame.data(), RECT{0, 0, 89, 52}));
    ASSERT_NE(b, nullptr) << c.what;
    BITMAP bm{};
    b->GetBitmap(&bm);
    EXPECT_EQ(bm.bmWidth, 89);
    EXPECT_EQ(bm.bmHeight, 52);
    // 720 x 288 at a = 1.25 in 89 x 52: 65 wide from x 12.
    EXPECT_EQ(pixel(b.get(), 44, 5), c.top) << c.what;
    EXPECT_EQ(pixel(b.get(), 44, 46), c.bottom) << c.what;
    EXPECT_EQ(pixel(b.get(), 5, 26), 0u) << c.what << ": the bar left of the picture";
    EXPECT_EQ(pixel(b.get(), 83, 26), 0u) << c.what << ": the bar right of it";
  }
  clip.videoMode = VID_INVALID;
  std::unique_ptr<CBitmap> black(createFrameBitmap(&clip, &screen, frame.data(), RECT{0, 0, 89, 52}));
  ASSERT_NE(black, nullptr) << "a mode without a row gives a black thumbnail, not a crash";
  EXPECT_EQ(pixel(black.get(), 44, 26), 0u);
  ::ReleaseDC(nullptr, screen.Detach());
}

// ---- the recorder window's preview ----------------------------------------------

// Stops a worker whose cycle sleeps on the virtual clock, moving the clock
// on until the stop has returned.
void stopOnVirtualClock(ActiveWorker* worker) {
  std::atomic<bool> done{false};
  // The stop waits for the worker, whose sleep ends only when the virtual clock moves. Called on
  // this thread it would block the very code that advances the clock, so it gets a thread of its
  // own.
  std::thread stopper([&] {
    worker->stop(true);
    done = true;
  });
  while (!done) {
    tarn::clock::Advance(2'000'000);
    std::this_thread::yield();
  }
  stopper.join();
}

class RecorderPreviewTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    buildFormatTables({0, 1, 2, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES);
    app.m_pMainWnd = &host;
    // Taken before the settings are changed, so that teardown can put back the whole object.
    saved = std::make_unique<Settings>(Settings::instance());
    Settings::instance().WideScreen = false;
    Settings::instance().TimeCodeMode = TC_MODE_25;
    tarn::ddraw::ClearFaults();
    boxes.clear();
    tarn::ui::SetModalResponder([this](const tarn::ui::ModalBox& b) {
      boxes.push_back(b.text);
      return IDOK;
    });
  }
  void TearDown() override {
    // The recorder's window is a child of the host, so it has to go before the base fixture takes
    // the host down.
    recorder.reset();
    tarn::ddraw::ClearFaults();
    Settings::instance().assign(*saved);
    app.m_pMainWnd = nullptr;
    UiFixture::TearDown();
  }
  // Kept apart from SetUp so that a test can inject DirectDraw faults before the window is
  // created.
  void create() {
    recorder = std::make_unique<CRecorderWnd>();
    ASSERT_TRUE(
        recorder->Create(nullptr, "PreviewWindow", WS_CHILD | WS_VISIBLE, RECORDER_WINDOW_RECT, &host, 1002));
    tarn::ui::PumpUntilIdle();
  }
  RECT previewPlace() {
    RECT r;
    recorder->previewChild()->GetWindowRect(&r);
    // Subtracting the screen position of the recorder's client origin turns the child's screen
    // rectangle into the recorder's coordinates.
    POINT o{0, 0};
    recorder->ClientToScreen(&o);
    ::OffsetRect(&r, -o.x, -o.y);
    return r;
  }

  CWinApp app;
  std::unique_ptr<Settings> saved;
  std::vector<std::string> boxes;
  std::unique_ptr<CRecorderWnd> recorder;
};

TEST_F(RecorderPreviewTest, AVideoModeMakesTheSurfacesAndPlacesThePreview) {
  create();
  ASSERT_NE(recorder->cardAccess(), nullptr);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(recorder->screenSurfaces().empty()) << "no surfaces before the first video mode";
  for (IDirectDrawSurface7* s : previewState().converterSurfaces) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(recorder->cardAccess()->converter()->getScreenBuffer()->surface, nullptr);

  recorder->setVideoMode(0, 3);
  for (IDirectDrawSurface7* s : previewState().converterSurfaces) EXPECT_NE(s, nullptr);
  EXPECT_EQ(recorder->screenSurfaces().size(), 62u);
  EXPECT_EQ(recorder->cardAccess()->converter()->getScreenBuffer()->surface, recorder->screenSurfaces()[0]);
  RECT r = previewPlace();
  // The same place that fitRect gives for PAL in the area 125, 38, 694, 358.
  EXPECT_EQ(r.left, 209);
  EXPECT_EQ(r.top, 38);
  EXPECT_EQ(r.right - r.left, 400);
  EXPECT_EQ(r.bottom - r.top, 320);
  EXPECT_FALSE(recorder->button(ID_WIDE_SCREEN)->isChecked());

  // The same mode again changes nothing.
  IDirectDrawSurface7* first = recorder->screenSurfaces()[0];
  // The second argument differs from the first call's, yet an unchanged mode is enough to keep the
  // surfaces.
  recorder->setVideoMode(0, 2);
  EXPECT_EQ(recorder->screenSurfaces()[0], first);

  // Wide screen remakes only the screen surfaces.
  Settings::instance().WideScreen = true;
  IDirectDrawSurface7* converter0 = previewState().converterSurfaces[0];
  recorder->resizePreview();
  r = previewPlace();
  // The wide picture counts as 960 x 576, so 320 lines give 320 * 960 / 576 = 533 columns.
  EXPECT_EQ(r.right - r.left, 533);
  EXPECT_EQ(previewState().converterSurfaces[0], converter0);
  EXPECT_EQ(recorder->screenSurfaces().size(), 62u);
  // The converter sleeps on the virtual clock, so stopping it directly from here could wait
  // without end.
  stopOnVirtualClock(recorder->cardAccess()->converter());

  // A 1080 mode lights the wide-screen button whatever the setting says.
  Settings::instance().WideScreen = false;
  recorder->setVideoMode(8, 3);
  r = previewPlace();
  EXPECT_EQ(r.right - r.left, 569);
  EXPECT_TRUE(recorder->button(ID_WIDE_SCREEN)->isChecked());

  // A mode without a row: no rectangle, no screen surfaces, nothing drawn.
  recorder->setVideoMode(VID_INVALID, 3);
  EXPECT_TRUE(recorder->screenSurfaces().empty());
  EXPECT_EQ(recorder->cardAccess()->converter()->getScreenBuffer()->surface, nullptr);
  // Painting must cope with a null screen buffer, which is what the converter holds now.
  recorder->previewChild()->Invalidate(TRUE);
  tarn::ui::PumpUntilIdle();
}

TEST_F(RecorderPreviewTest, ScreenSurfacesThatCannotBeMadeAreLeftOut) {
  create();
  // The converter's three surfaces come first, then the screen surfaces.
  tarn::ddraw::InjectFault(tarn::ddraw::Call::Surface, DDERR_OUTOFVIDEOMEMORY, 3 + 10);
  recorder->setVideoMode(0, 3);
  EXPECT_EQ(recorder->screenSurfaces().size(), 61u);
  for (IDirectDrawSurface7* s : recorder->screenSurfaces()) EXPECT_NE(s, nullptr);

  // A failing converter surface stays null and is handed on as null.
  tarn::ddraw::InjectFault(tarn::ddraw::Call::Surface, DDERR_OUTOFVIDEOMEMORY, 1);
  // Another mode is needed, since asking for the current one again would make no surfaces and
  // never reach the fault.
  recorder->setVideoMode(1, 3);
  // Converter surfaces keep fixed places, so the failed one leaves a null in its slot, whereas a
  // failed screen surface is dropped from its list.
  EXPECT_EQ(previewState().converterSurfaces[0], nullptr);
  EXPECT_NE(previewState().converterSurfaces[1], nullptr);
  EXPECT_EQ(recorder->screenSurfaces().size(), 62u);
}

// A partial repaint copies the screen buffer's pixels of the damaged
// rectangle to the same place, pixel for pixel (each pixel of the buffer
// differs, so a stretched or shifted copy shows), and nothing else.
TEST_F(RecorderPreviewTest, APartialPaintCopiesExactlyTheIntersection) {
  create();
  recorder->setVideoMode(0, 3);
  // The first paints are finished before the pattern is written, so that the partial repaint is
  // the one that brings it to the screen.
  tarn::ui::PumpUntilIdle();
  IDirectDrawSurface7* screen = recorder->screenSurfaces()[0];
  // Green carries x and blue carries y, so (50, 60) becomes 0x40323C. A copy shifted by less than
  // 256 pixels in either direction changes the colour found at a point.
  auto pattern = [](int x, int y) { return 0x400000u | uint32_t(x & 0xFF) << 8 | uint32_t(y & 0xFF); };
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  ASSERT_EQ(screen->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
  // The loop below writes whole 32-bit pixels, so another display depth must end the test here.
  ASSERT_EQ(d.ddpfPixelFormat.dwRGBBitCount, 32u);
  for (DWORD y = 0; y < d.dwHeight; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(static_cast<BYTE*>(d.lpSurface) + size_t(d.lPitch) * y);
    for (DWORD x = 0; x < d.dwWidth; ++x) row[x] = pattern(int(x), int(y));
  }
  screen->Unlock(nullptr);
  CWnd* child = recorder->previewChild();
  RECT part{50, 60, 150, 100};
  child->InvalidateRect(&part, FALSE);
  tarn::ui::PumpUntilIdle();
  tarn::ui::Image shot = tarn::ui::CaptureClient(*child);
  ASSERT_EQ(shot.width, 400);
  int inside = 0, outside = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      POINT p{x, y};
      // PtInRect leaves out the right and bottom edges, so the rectangle holds columns 50 to 149
      // and rows 60 to 99, which is 4000 pixels.
      if ((shot.At(x, y) & 0xFFFFFFu) == pattern(x, y)) ++(::PtInRect(&part, p) ? inside : outside);
    }
  EXPECT_EQ(inside, 100 * 40);
  EXPECT_EQ(outside, 0);
  EXPECT_TRUE(recorder->cardAccess()->converter()->redrawPending()) << "the paint asks for a redraw";
}

TEST_F(RecorderPreviewTest, EachDirectDrawFailureShowsItsBoxAndTheWindowGoesOnWithoutPreview) {
  struct Case {
    tarn::ddraw::Call call;
    const char* text;
  } cases[] = {
      {tarn::ddraw::Call::Create, "DirectDrawCreateEx FAILED"},
      {tarn::ddraw::Call::CooperativeLevel, "SetCooperativeLevel FAILED"},
      {tarn::ddraw::Call::Primary, "CreateSurface FAILED"},
      {tarn::ddraw::Call::Clipper, "CreateClipper FAILED"},
      {tarn::ddraw::Call::SetHWnd, "SetHWnd FAILED"},
      {tarn::ddraw::Call::SetClipper, "SetClipper FAILED"},
  };
  // The baseline for the leak check: whichever step fails, the objects made by the steps before it
  // must be released again.
  const int liveBefore = tarn::ddraw::LiveObjects();
  for (const Case& c : cases) {
    boxes.clear();
    tarn::ddraw::ClearFaults();
    tarn::ddraw::InjectFault(c.call, DDERR_GENERIC);
    create();
    // Exactly one box shows that the set-up stops at the first failure instead of going on to
    // calls that need the missing object.
    ASSERT_EQ(boxes.size(), 1u) << c.text;
    EXPECT_EQ(boxes[0], c.text);
    EXPECT_EQ(recorder->cardAccess(), nullptr) << c.text;
    EXPECT_EQ(previewState().dd, nullptr) << c.text;
    EXPECT_EQ(tarn::ddraw::LiveObjects(), liveBefore) << c.text << ": everything made so far released";
    // The controls are there all the same, and nothing crashes.
    ASSERT_NE(recorder->slider(), nullptr) << c.text;
    ASSERT_NE(recorder->trim(), nullptr);
    ASSERT_NE(recorder->button(ID_PLAY), nullptr);
    // Without DirectDraw these calls, the posted frame message and the repaint must pass without
    // effect: no surfaces appear and the slider stays at 0.
    recorder->setVideoMode(0, 3);
    recorder->resizePreview();
    EXPECT_TRUE(recorder->screenSurfaces().empty());
    recorder->PostMessage(UIGlobals::instance().frameMessage(), 12, 0);
    recorder->previewChild()->Invalidate(TRUE);
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(recorder->slider()->position(), 0);
    // Destroyed within the loop, with its leftover messages drained, so that the next case starts
    // from the same object count and an empty queue.
    recorder.reset();
    tarn::ui::PumpUntilIdle();
  }
}

}  // namespace
