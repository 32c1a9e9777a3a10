// The preview converter: each memory format's field conversion on small
// frames with hand-computed bytes, and the converter's drawing into the
// recorder window's surfaces (flip, size mismatch, no screen buffer), and
// its pace in play-out on an in-memory card.
#include <VirtualCard.h>
#include <ddraw.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "CardAccess.h"
#include "DeckController.h"
#include "PreviewConverter.h"
#include "PreviewFields.h"
#include "Settings.h"
#include "TarnPlayback.h"
#include "loomset_defs.h"

namespace {

void put32le(std::vector<BYTE>& b, size_t at, UINT32 w) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = BYTE(w >> (8 * i));
}
void put32be(std::vector<BYTE>& b, size_t at, UINT32 w) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = BYTE(w >> (24 - 8 * i));
}
UINT32 v210Word(UINT32 a, UINT32 b, UINT32 c) { return a | b << 10 | c << 20; }

TEST(PreviewConvert, V210RoundsEachComponent) {
  // One block of six pixels on two lines; line 0 is the field's row.
  std::vector<BYTE> src(2 * 128, 0);
  put32le(src, 0, v210Word(1, 2, 1023));     // Cb0 Y0 Cr0
  put32le(src, 4, v210Word(4, 5, 6));        // Y1 Cb1 Y2
  put32le(src, 8, v210Word(1021, 1020, 0));  // Cr1 Y3 Cb2
  put32le(src, 12, v210Word(3, 513, 512));   // Y4 Cr2 Y5
  std::vector<BYTE> dst(12, 0xEE);
  ASSERT_TRUE(convertPreviewField(MEM_FMT_V210, src.data(), 6, 1, dst.data(), 12, nullptr));
  const std::vector<BYTE> want = {0, 1, 255, 1, 1, 2, 255, 255, 0, 1, 128, 128};
  EXPECT_EQ(dst, want);
}

TEST(PreviewConvert, V210LineStrideFollowsTheDeviceLibrary) {
  EXPECT_EQ(previewSourceLineBytes(MEM_FMT_V210, 720), 1920u);
  EXPECT_EQ(previewSourceLineBytes(MEM_FMT_V210, 1280), 3456u);
  EXPECT_EQ(previewSourceLineBytes(MEM_FMT_V210, 1920), 5120u);
  EXPECT_EQ(previewSourceLineBytes(MEM_FMT_V210, 2048), 5504u);
  // A 2K frame of four lines: row 1 comes from line 2, at 2 × 5504 bytes.
  std::vector<BYTE> src(4 * 5504, 0);
  put32le(src, 2 * 5504, v210Word(400, 800, 1000));
  std::vector<BYTE> dst(2 * 4096, 0);
  ASSERT_TRUE(convertPreviewField(MEM_FMT_V210, src.data(), 2048, 2, dst.data(), 4096, nullptr));
  EXPECT_EQ(dst[4096], 100);
  EXPECT_EQ(dst[4097], 200);
  EXPECT_EQ(dst[4098], 250);
  // The last block's two pixels of a line are written, nothing past 2048.
  std::vector<BYTE> edge(4 * 5504, 0);
  put32le(edge, 341 * 16, v210Word(40, 80, 120));  // pixels 2046 and 2047
  std::vector<BYTE> row(4096 + 8, 0xEE);
  ASSERT_TRUE(convertPreviewField(MEM_FMT_V210, edge.data(), 2048, 1, row.data(), 4096, nullptr));
  EXPECT_EQ(row[4092], 10);
  EXPECT_EQ(row[4093], 20);
  EXPECT_EQ(row[4096], 0xEE);
}

TEST(PreviewConvert, V210Of1280SpillsIntoTheNextRowButNotPastTheLast) {
  // Lines of 1296 pixels; all components 400 (byte 100).
  std::vector<BYTE> src(4 * 3456, 0);
  for (size_t w = 0; w < src.size() / 4; ++w) put32le(src, 4 * w, v210Word(400, 400, 400));
  const LONG pitch = 2560 + 64;  // room to see the spill
  std::vector<BYTE> dst(size_t(pitch) * 2, 0xEE);
  ASSERT_TRUE(convertPreviewField(MEM_FMT_V210, src.data(), 1280, 2, dst.data(), pitch, nullptr));
  // Row 0 ran on for 16 pixels (32 bytes); the last row stopped at 1280.
  EXPECT_EQ(dst[2560 + 31], 100);
  EXPECT_EQ(dst[2560 + 32], 0xEE);
  EXPECT_EQ(dst[size_t(pitch) + 2559], 100);
  EXPECT_EQ(dst[size_t(pitch) + 2560], 0xEE);
}

TEST(PreviewConvert, Ls10TakesTheHighBytesOfEachGroup) {
  std::vector<BYTE> src(20 * 2 * 2);  // 16 pixels, two lines
  for (size_t i = 0; i < src.size(); ++i) src[i] = BYTE(i);
  std::vector<BYTE> dst(32, 0);
  ASSERT_TRUE(convertPreviewField(MEM_FMT_LS10, src.data(), 16, 1, dst.data(), 32, nullptr));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[size_t(i)], BYTE(4 + i));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[size_t(16 + i)], BYTE(24 + i));
}

struct RgbCase {
  int format;
  bool lut;
  std::vector<BYTE> want;
};

TEST(PreviewConvert, TenBitRgbBothByteOrdersWithAndWithoutTheLut) {
  // r = 1023, g = 512, b = 4.
  const UINT32 word = 1023u << 22 | 512u << 12 | 4u << 2;
  BYTE red[1024], green[1024], blue[1024];
  for (int i = 0; i < 1024; ++i) {
    red[i] = BYTE(i % 7);
    green[i] = BYTE(i % 11);
    blue[i] = BYTE(i % 13);
  }
  const PreviewLut lut{red, green, blue};
  const RgbCase cases[] = {
      {MEM_FMT_DPX, false, {1, 128, 255, 0}},
      {MEM_FMT_CINEON, false, {1, 128, 255, 0}},
      {MEM_FMT_DPX, true, {4 % 13, 512 % 11, 1023 % 7, 0xEE}},
      {MEM_FMT_CINEON, true, {4 % 13, 512 % 11, 1023 % 7, 0xEE}},
  };
  for (const RgbCase& c : cases) {
    std::vector<BYTE> src(8, 0);
    if (c.format == MEM_FMT_DPX)
      put32le(src, 0, word);
    else
      put32be(src, 0, word);
    std::vector<BYTE> dst(4, 0xEE);
    ASSERT_TRUE(convertPreviewField(c.format, src.data(), 1, 1, dst.data(), 4, c.lut ? &lut : nullptr));
    EXPECT_EQ(dst, c.want) << c.format << (c.lut ? " with LUT" : "");
  }
}

TEST(PreviewConvert, BgrAndCopies) {
  const std::vector<BYTE> bgr = {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0};
  std::vector<BYTE> dst(8, 0);
  ASSERT_TRUE(convertPreviewField(MEM_FMT_BGR, bgr.data(), 2, 1, dst.data(), 8, nullptr));
  EXPECT_EQ(dst, (std::vector<BYTE>{1, 2, 3, 255, 4, 5, 6, 255}));
  for (int format : {MEM_FMT_LS8, MEM_FMT_2VUY, MEM_FMT_ARGB_PC}) {
    const size_t line = previewSourceLineBytes(format, 4);
    std::vector<BYTE> src(2 * line);
    for (size_t i = 0; i < src.size(); ++i) src[i] = BYTE(i * 3);
    std::vector<BYTE> out(line, 0);
    ASSERT_TRUE(convertPreviewField(format, src.data(), 4, 1, out.data(), LONG(line), nullptr));
    EXPECT_EQ(out, std::vector<BYTE>(src.begin(), src.begin() + long(line))) << format;
  }
  for (int format : {MEM_FMT_ARGB, MEM_FMT_INVALID, MEM_FMT_VUYA})
    EXPECT_FALSE(convertPreviewField(format, bgr.data(), 2, 1, dst.data(), 8, nullptr)) << format;
}

// The recorder window's surfaces, made by the DirectDraw layer.
class PreviewSurfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&m_dd), IID_IDirectDraw7, nullptr), DD_OK);
    ASSERT_EQ(m_dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL), DD_OK);
  }
  void TearDown() override {
    for (IDirectDrawSurface7* s : m_made) s->Release();
    m_dd->Release();
  }
  IDirectDrawSurface7* make(int width, int height, DWORD fourcc = 0) {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    d.dwWidth = DWORD(width);
    d.dwHeight = DWORD(height);
    if (fourcc != 0) {
      d.dwFlags |= DDSD_PIXELFORMAT;
      d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
      d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
      d.ddpfPixelFormat.dwFourCC = fourcc;
    }
    IDirectDrawSurface7* s = nullptr;
    EXPECT_EQ(m_dd->CreateSurface(&d, &s, nullptr), DD_OK);
    if (s != nullptr) m_made.push_back(s);
    return s;
  }
  // The 32-bit pixels of a display surface, row by row.
  static std::vector<UINT32> pixels(IDirectDrawSurface7* s) {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    std::vector<UINT32> out;
    if (s->Lock(nullptr, &d, 0, nullptr) != DD_OK) return out;
    for (DWORD y = 0; y < d.dwHeight; ++y) {
      const auto* row =
          reinterpret_cast<const UINT32*>(static_cast<BYTE*>(d.lpSurface) + y * DWORD(d.lPitch));
      out.insert(out.end(), row, row + d.dwWidth);
    }
    s->Unlock(nullptr);
    return out;
  }
  // A BGR frame of w × h whose line y is grey level 10 × (y + 1).
  static std::vector<BYTE> bgrFrame(int w, int h) {
    std::vector<BYTE> frame(size_t(w) * 3 * size_t(h));
    for (int y = 0; y < h; ++y) std::memset(&frame[size_t(y * w * 3)], 10 * (y + 1), size_t(w) * 3);
    return frame;
  }

  IDirectDraw7* m_dd = nullptr;
  std::vector<IDirectDrawSurface7*> m_made;
};

TEST_F(PreviewSurfaces, AFieldShownSmallerIsConvertedWhereTheStretchSamplesIt) {
  // Random frames converted whole and as far as a stretch onto a smaller
  // screen samples them: both stretches show the same picture, flipped or
  // not, and rows the stretch does not take are left as they were.
  struct Case {
    int format;
    int pixels, lines;
    int shownWidth, shownHeight;
  } cases[] = {
      {MEM_FMT_V210, 1920, 1080, 569, 320}, {MEM_FMT_V210, 1280, 720, 300, 200},
      {MEM_FMT_V210, 720, 486, 200, 100},   {MEM_FMT_2VUY, 1920, 1080, 569, 320},
      {MEM_FMT_DPX, 2048, 1556, 569, 320},  {MEM_FMT_BGR, 1920, 1080, 400, 300},
      {MEM_FMT_V210, 1920, 1080, 1000, 100},  // more than half of each row taken
  };
  std::mt19937 random(99);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.pixels) + " to " +
                 std::to_string(c.shownWidth));
    const int rows = c.lines / 2;
    std::vector<BYTE> frame(previewSourceLineBytes(c.format, c.pixels) * size_t(c.lines));
    for (auto& b : frame) b = BYTE(random());
    const DWORD fourcc = previewSurfaceOf(c.format) == 2 ? MAKEFOURCC('U', 'Y', 'V', 'Y') : 0;
    IDirectDrawSurface7* whole = make(c.pixels, rows, fourcc);
    IDirectDrawSurface7* sampled = make(c.pixels, rows, fourcc);
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    ASSERT_EQ(whole->Lock(nullptr, &d, 0, nullptr), DD_OK);
    ASSERT_TRUE(convertPreviewField(c.format, frame.data(), c.pixels, rows, static_cast<BYTE*>(d.lpSurface),
                                    d.lPitch, nullptr));
    whole->Unlock(nullptr);
    ASSERT_EQ(sampled->Lock(nullptr, &d, 0, nullptr), DD_OK);
    auto* bytes = static_cast<BYTE*>(d.lpSurface);
    std::memset(bytes, 0xEE, size_t(d.lPitch) * size_t(rows));
    ASSERT_TRUE(convertPreviewFieldShown(c.format, frame.data(), c.pixels, rows, bytes, d.lPitch, nullptr,
                                         c.shownWidth, c.shownHeight));
    // The first row no shown row's centre falls in is not converted.
    std::vector<bool> taken(size_t(rows), false);
    for (int j = 0; j < c.shownHeight; ++j) taken[size_t(previewSampledIndex(j, rows, c.shownHeight))] = true;
    const size_t skipped = size_t(std::find(taken.begin(), taken.end(), false) - taken.begin());
    ASSERT_LT(skipped, size_t(rows));
    EXPECT_EQ(std::vector<BYTE>(bytes + skipped * size_t(d.lPitch), bytes + skipped * size_t(d.lPitch) + 16),
              std::vector<BYTE>(16, 0xEE));
    sampled->Unlock(nullptr);
    for (bool flip : {false, true}) {
      IDirectDrawSurface7* screens[2] = {make(c.shownWidth, c.shownHeight), make(c.shownWidth, c.shownHeight)};
      RECT from{0, 0, c.pixels, rows}, to{0, 0, c.shownWidth, c.shownHeight};
      DDBLTFX fx{};
      fx.dwSize = sizeof fx;
      fx.dwDDFX = DDBLTFX_MIRRORUPDOWN;
      ASSERT_EQ(screens[0]->Blt(&to, whole, &from, flip ? DDBLT_DDFX : 0, flip ? &fx : nullptr), DD_OK);
      ASSERT_EQ(screens[1]->Blt(&to, sampled, &from, flip ? DDBLT_DDFX : 0, flip ? &fx : nullptr), DD_OK);
      EXPECT_TRUE(pixels(screens[0]) == pixels(screens[1])) << (flip ? "flipped" : "plain");
    }
  }
}

TEST_F(PreviewSurfaces, FlippedPreviewIsMirroredTopToBottom) {
  IDirectDrawSurface7* rgb = make(4, 2);
  IDirectDrawSurface7* screen = make(4, 2);
  DDConverter converter;
  converter.attach(nullptr, nullptr, nullptr, rgb, {screen}, nullptr, 0, 0);
  const std::vector<BYTE> frame = bgrFrame(4, 4);  // field rows: levels 10, 30
  ASSERT_TRUE(converter.drawFrame(frame.data(), MEM_FMT_BGR, 4, 4));
  EXPECT_FALSE(converter.redrawPending());
  std::vector<UINT32> shown = pixels(screen);
  EXPECT_EQ(shown[0] & 0xFFFFFF, 0x0A0A0Au);
  EXPECT_EQ(shown[4] & 0xFFFFFF, 0x1E1E1Eu);
  converter.flipped = true;
  ASSERT_TRUE(converter.drawFrame(frame.data(), MEM_FMT_BGR, 4, 4));
  shown = pixels(screen);
  EXPECT_EQ(shown[0] & 0xFFFFFF, 0x1E1E1Eu);
  EXPECT_EQ(shown[4] & 0xFFFFFF, 0x0A0A0Au);
}

TEST_F(PreviewSurfaces, SizeMismatchBlitsTheOldContent) {
  IDirectDrawSurface7* rgb = make(4, 2);
  IDirectDrawSurface7* screen = make(4, 2);
  DDConverter converter;
  converter.attach(nullptr, nullptr, nullptr, rgb, {screen}, nullptr, 0, 0);
  const std::vector<BYTE> frame = bgrFrame(4, 4);
  ASSERT_TRUE(converter.drawFrame(frame.data(), MEM_FMT_BGR, 4, 4));
  // A frame 6 pixels wide is not drawn; the surface's old field is shown.
  const std::vector<BYTE> wide(6 * 3 * 4, 200);
  ASSERT_TRUE(converter.drawFrame(wide.data(), MEM_FMT_BGR, 6, 4));
  EXPECT_EQ(pixels(screen)[0] & 0xFFFFFF, 0x0A0A0Au);
  // A surface too short for the field (2 × 2 < 6 lines) draws nothing either.
  const std::vector<BYTE> tall = bgrFrame(4, 6);
  ASSERT_TRUE(converter.drawFrame(tall.data(), MEM_FMT_BGR, 4, 6));
  EXPECT_EQ(pixels(screen)[4] & 0xFFFFFF, 0x1E1E1Eu);
  // A format without a surface draws and blits nothing.
  EXPECT_FALSE(converter.drawFrame(frame.data(), MEM_FMT_ARGB, 4, 4));
}

TEST_F(PreviewSurfaces, AttachWithoutScreenSurfacesDropsTheScreenBuffer) {
  IDirectDrawSurface7* rgb = make(4, 2);
  IDirectDrawSurface7* screen = make(4, 2);
  DDConverter converter;
  converter.attach(nullptr, nullptr, nullptr, rgb, {screen}, nullptr, 0, 0);
  EXPECT_EQ(converter.getScreenBuffer()->surface, screen);
  EXPECT_EQ(converter.getScreenBuffer()->width, 4u);
  converter.attach(nullptr, nullptr, nullptr, rgb, {}, nullptr, 0, 0);
  EXPECT_EQ(converter.getScreenBuffer()->surface, nullptr);
  // The old screen surface may be gone; nothing reaches it.
  const std::vector<BYTE> frame = bgrFrame(4, 4);
  EXPECT_TRUE(converter.drawFrame(frame.data(), MEM_FMT_BGR, 4, 4));
  converter.clearScreen();
  EXPECT_EQ(pixels(screen)[0], 0u);
}

TEST_F(PreviewSurfaces, ClearScreenFillsBlack) {
  IDirectDrawSurface7* rgb = make(4, 2);
  IDirectDrawSurface7* screen = make(4, 2);
  DDConverter converter;
  converter.attach(nullptr, nullptr, nullptr, rgb, {screen}, nullptr, 0, 0);
  const std::vector<BYTE> frame = bgrFrame(4, 4);
  ASSERT_TRUE(converter.drawFrame(frame.data(), MEM_FMT_BGR, 4, 4));
  converter.clearScreen();
  for (UINT32 p : pixels(screen)) EXPECT_EQ(p & 0xFFFFFF, 0u);
}

TEST_F(PreviewSurfaces, WithTheReaderIdleEachPlayedFrameIsDrawnWithoutWaitingForAPaint) {
  // During a play the converter takes the next played frame once the
  // window's paint has shown the last one; with no reader running (a play
  // read to its end), it must not wait for a paint that may never come: the
  // play's end is learned only from its last frame drawn.
  Settings& s = Settings::instance();
  s.DeviceId = 1;
  s.VideoMode = VID_FMT_576I_5000;
  s.MemoryFormat = MEM_FMT_V210;
  VTRController deck;  // play-out needs a deck controller, not a deck
  setAppDeckController(&deck);
  tarn::VirtualCardBench bench;
  bench.AddCard();
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> installed = bench.Install();
  bench.SetAutoStep(true);
  constexpr unsigned kFrames = 5;
  {
    CardAp2DX access;
    access.start(VID_FMT_576I_5000, MEM_FMT_V210);
    access.startEngine(CardAp2DX::MODE_PLAYBACK);
    DDConverter* converter = access.converter();
    converter->ActiveWorker::stop(true);
    // No preview window: nothing ever paints.
    converter->attach(nullptr, make(4, 2), make(4, 2), make(4, 2), {make(4, 2)}, nullptr, 0, 0);
    converter->ActiveWorker::start();
    unsigned queued = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (converter->drawn.load() < kFrames && std::chrono::steady_clock::now() < until) {
      av_play_buffer* record = nullptr;
      if (queued < kFrames && TarnPlaybackGetFreeAVBuffer(access.playbackHandle(), &record)) {
        record->videoOffset = 0;
        record->videoBytes = 1920 * 576;
        record->memoryFormat = MEM_FMT_V210;
        record->audioSamples = 0;
        record->audioChannelMask = 0;
        record->framePosition = queued++;
        ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(access.playbackHandle(), record));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(converter->drawn.load(), kFrames);
    access.stopEngine();
  }
  setAppDeckController(nullptr);
}


// The converter's thread reads the preview table while the settings are
// replaced (the Master Settings sheet's OK): each frame is drawn through one
// whole table, the one before or the one after, never a mix.
TEST_F(PreviewSurfaces, TheLutIsReadWholeWhileTheSettingsAreReplaced) {
  IDirectDrawSurface7* rgb = make(1, 1);
  IDirectDrawSurface7* screen = make(1, 1);
  DDConverter converter;
  converter.attach(nullptr, nullptr, nullptr, rgb, {screen}, nullptr, 0, 0);
  const Settings original(Settings::instance());
  Settings a(original);
  a.SingleLink = false;
  a.PreviewLUT.UsePreviewLUT = true;
  a.PreviewLUT.GenerateLUT = true;
  a.PreviewLUT.UseOneLUT = false;
  a.PreviewLUT.red.refWhite = 600;
  a.PreviewLUT.green.refWhite = 700;
  a.PreviewLUT.blue.refWhite = 800;
  a.buildPreviewLUT();
  Settings b(a);
  b.PreviewLUT.red.refWhite = 400;
  b.PreviewLUT.green.refWhite = 450;
  b.PreviewLUT.blue.refWhite = 500;
  b.buildPreviewLUT();
  constexpr UINT32 level = 520;
  auto shown = [](const Settings& s) {
    const auto& t = s.PreviewLUT.table8;
    return UINT32(t[2][level]) | UINT32(t[1][level]) << 8 | UINT32(t[0][level]) << 16;
  };
  ASSERT_NE(shown(a), shown(b));
  std::vector<BYTE> frame(8, 0);
  put32le(frame, 0, level << 22 | level << 12 | level << 2);
  put32le(frame, 4, level << 22 | level << 12 | level << 2);
  storeSettings(a);
  ASSERT_TRUE(converter.drawFrame(frame.data(), MEM_FMT_DPX, 1, 2));
  ASSERT_EQ(pixels(screen).at(0) & 0xFFFFFF, shown(a));
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) storeSettings(i % 2 == 0 ? b : a);
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(converter.drawFrame(frame.data(), MEM_FMT_DPX, 1, 2));
    const UINT32 pixel = pixels(screen).at(0) & 0xFFFFFF;
    EXPECT_TRUE(pixel == shown(a) || pixel == shown(b)) << std::hex << pixel;
  }
  writer.join();
  storeSettings(original);
}

}  // namespace
