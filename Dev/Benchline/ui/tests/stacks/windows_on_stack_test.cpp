// The recorder window's preview over each card family's real stack: the card
// is opened through Loomset3 and the kernel layer, the family's driver runs
// the bench's simulated card, and the deck plays its tape into the card's
// input. Every picture the deck plays begins with the bench's stamp (the tape
// position and its time code), which the preview converter copies into the
// screen buffer the preview child paints from; read back there, it must name
// the tape position the deck reports. A clip captured from the deck gets its
// first frame as its thumbnail. The settings sheet attaches the card anew
// through the driver when the card is chosen. The bench runs on the layer's
// virtual clock, paced against real time and stepped in lockstep with the
// card's interrupts.
#include <afxwin.h>
#include <gtest/gtest.h>
#include <loomset_defs.h>
#include <tarn/clock.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BitmapCache.h"
#include "CardAccess.h"
#include "Clip.h"
#include "ClipList.h"
#include "DeckController.h"
#include "DeckProcess.h"
#include "Feeder.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "MainWnd.h"
#include "Preview.h"
#include "PreviewFields.h"
#include "PreviewConverter.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "SettingsSheet.h"
#include "Status.h"
#include "engine_test_support.h"
#include "settings_sheet_fixture.h"
#include "stack.h"
#include "testing/paced_clock.h"
#include "tarn/ui_test.h"

namespace {

using namespace std::chrono_literals;

struct Family {
  const char* family;
  int timeCodeMode;  // the deck's
};

std::string familyName(const ::testing::TestParamInfo<Family>& info) { return info.param.family; }
void PrintTo(const Family& family, std::ostream* out) { *out << family.family; }

// The stamp as the preview shows it: the tape position, or -1 when the
// picture does not begin with one.
struct SeenStamp {
  int64_t position = -1;
  uint32_t firstPixel = 0;
};

class WindowsOnRealStack : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    GetCurrentDirectoryA(sizeof m_cwd, m_cwd);
    std::ifstream in(ARV_STACK_BENCH, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    tarnhw::BenchDescription description;
    std::string error;
    ASSERT_TRUE(tarnhw::ParseBench(text.str(), &description, &error)) << error;
    for (const stackrun::FamilyBench& f : stackrun::FamiliesOf(description))
      if (f.family == GetParam().family) m_bench = f;
    ASSERT_EQ(m_bench.family, GetParam().family) << "the bench has no such card with a deck";
    std::string whyNot;
    m_stack = stackrun::MakeRealStack(m_bench, &whyNot);
    if (!m_stack) GTEST_SKIP() << whyNot;
    m_clock.Start();
    ASSERT_TRUE(m_stack->Open(1.0, &error)) << error;
    m_clock.Lockstep(true);
    engine_test::mapScratchDrive('D', std::string("ui_stack_") + GetParam().family);
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_SCALED_RGB | CAP_2K_MODES);
    m_saved = std::make_unique<Settings>(Settings::instance());
    Settings& s = Settings::instance();
    s.DeviceId = m_stack->CardNumber();
    s.VideoMode = m_stack->VideoMode();
    // Four bytes a pixel copied as they are: the stamp reaches the screen
    // buffer unchanged.
    s.MemoryFormat = MEM_FMT_ARGB_PC;
    s.CaptureTimecodeSource = 0;  // the deck's
    s.Tracks = Clip::TRACK_VIDEO;
    s.ChannelMask = 0;
    s.Preroll = 2;
    s.CaptureOffset = 0;
    s.TimeCodeMode = GetParam().timeCodeMode;
    s.UIFlags = UI_NO_TAPE_PROMPT;
    s.PreCreate = false;
    s.WideScreen = false;
    s.PreviewLUT.UsePreviewLUT = false;
    tarn::ui::SetModalResponder([](const tarn::ui::ModalBox&) { return IDOK; });
    ASSERT_TRUE(m_host.CreateEx(0, AfxRegisterWndClass(0), "Arvenna", WS_POPUP | WS_VISIBLE, 0, 0, 1280, 930,
                                nullptr, nullptr));
    if (BitmapCache::instance().referenceDC() == nullptr) {
      CClientDC dc(&m_host);
      BitmapCache::instance().setReferenceDC(&dc);
    }
    m_app.m_pMainWnd = &m_host;
  }
  // The deck on the card's port.
  void openDeck() {
    ASSERT_TRUE(deck.open("TARNFELL PORT", m_stack->CardNumber()));
    setAppDeckController(&deck);
  }
  // The recorder window in capture mode, as the application enters it.
  void startPreview() {
    const Settings& s = Settings::instance();
    Status::instance().operatingMode = 1;
    recorder = std::make_unique<CRecorderWnd>();
    ASSERT_TRUE(recorder->Create(nullptr, "PreviewWindow", WS_CHILD | WS_VISIBLE, RECORDER_WINDOW_RECT, &m_host,
                                 1002));
    ASSERT_NE(recorder->cardAccess(), nullptr) << "the preview started";
    recorder->setVideoMode(s.VideoMode, s.MemoryFormat);
    recorder->cardAccess()->start(s.VideoMode, s.MemoryFormat);
    recorder->cardAccess()->startEngine(CardAp2DX::MODE_CAPTURE);
    tarn::ui::PumpUntilIdle();
  }
  void TearDown() override {
    if (recorder && recorder->cardAccess() != nullptr) recorder->cardAccess()->stopEngine();
    recorder.reset();
    Status::instance().operatingMode = 0;
    Status::instance().setActiveClip(nullptr);
    if (m_host.GetSafeHwnd() != nullptr) m_host.DestroyWindow();
    tarn::ui::PumpUntilIdle();
    m_app.m_pMainWnd = nullptr;
    setAppDeckController(nullptr);
    deck.close();
    // The clock keeps moving while the stack shuts down (its waits end on it).
    m_clock.Lockstep(false);
    if (m_stack) m_stack->Close();
    m_clock.Stop();
    if (m_saved) Settings::instance().assign(*m_saved);
    SetCurrentDirectoryA(m_cwd);
  }

  // Pumps the window thread while the bench's clock moves on by `span`. The
  // paced clock never runs ahead of real time but falls behind it on a busy
  // host (or under a sanitizer), so the span is the clock's, not the host's:
  // the deck and the card have moved on by it whatever the host's speed. A
  // minute of real time bounds the wait should the clock stop.
  static void pumpFor(std::chrono::milliseconds span) {
    const int64_t end = tarn::clock::Now() + int64_t(span.count()) * tarn::clock::kNsPerMs;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (tarn::clock::Now() < end && std::chrono::steady_clock::now() < limit) {
      tarn::ui::PumpUntilIdle();
      std::this_thread::sleep_for(2ms);
    }
  }

  // The stamp in the screen buffer's top row. The buffer holds the picture's
  // first field stretched by pixel centres; of the stamp's first pixels the
  // buffer keeps the magic (pixel 0) and the position (pixel 1) or its time
  // code (pixel 2), whichever the stretch lands on.
  SeenStamp readScreenBuffer() {
    SeenStamp seen;
    DDConverter::ScreenBuffer* screen = recorder->cardAccess()->converter()->getScreenBuffer();
    std::vector<uint32_t> top;
    screen->lock();
    const int width = int(screen->width);
    if (screen->surface != nullptr && width > 0) {
      DDSURFACEDESC2 d{};
      d.dwSize = sizeof d;
      if (screen->surface->Lock(nullptr, &d, DDLOCK_WAIT, nullptr) == DD_OK) {
        const auto* row = static_cast<const uint32_t*>(d.lpSurface);
        top.assign(row, row + std::min(width, 8));
        screen->surface->Unlock(nullptr);
      }
    }
    screen->unlock();
    if (top.empty()) return seen;
    seen.firstPixel = top[0];
    const int64_t sourceWidth = 720;  // the bench's standard-definition pictures
    uint32_t source[4];
    bool have[4] = {};
    for (size_t i = 0; i < top.size(); ++i) {
      const int64_t x = (int64_t(2 * i + 1) * sourceWidth) / (2 * int64_t(width));
      if (x < 4) source[x] = top[i], have[x] = true;
    }
    if (!have[0] || std::memcmp(&source[0], "TAPE", 4) != 0) return seen;
    if (have[1]) {
      seen.position = source[1];
    } else if (have[2]) {
      seen.position = framesOf(source[2]);
    }
    return seen;
  }
  // Tape positions count the frames of the tape's time code.
  int64_t framesOf(DWORD timecode) const {
    TimeCode t;
    t.fromWord(timecode);
    return t.toFrames(GetParam().timeCodeMode);
  }
  // A picture's first field converted as the preview converts it and shown
  // at its own size, rows top to bottom (0x00RRGGBB).
  static std::vector<uint32_t> fullPicture(const Clip& clip, const BYTE* frame, int* w, int* h) {
    IDirectDrawSurface7* field = createPreviewSurface(clip.videoMode, clip.memoryFormat, w, h);
    IDirectDrawSurface7* shown = nullptr;
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
    desc.dwWidth = DWORD(*w);
    desc.dwHeight = DWORD(*h);
    desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    std::vector<uint32_t> picture;
    if (field != nullptr && previewState().dd->CreateSurface(&desc, &shown, nullptr) == DD_OK) {
      DDSURFACEDESC2 d{};
      d.dwSize = sizeof d;
      if (field->Lock(nullptr, &d, DDLOCK_WAIT, nullptr) == DD_OK) {
        convertPreviewField(clip.memoryFormat, frame, clip.frameWidth, clip.frameHeight / 2,
                            static_cast<BYTE*>(d.lpSurface), d.lPitch, nullptr);
        field->Unlock(nullptr);
      }
      shown->Blt(nullptr, field, nullptr, DDBLT_WAIT, nullptr);
      d = DDSURFACEDESC2{};
      d.dwSize = sizeof d;
      if (shown->Lock(nullptr, &d, DDLOCK_WAIT, nullptr) == DD_OK) {
        for (int y = 0; y < *h; ++y) {
          const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const BYTE*>(d.lpSurface) + d.lPitch * y);
          for (int x = 0; x < *w; ++x) picture.push_back(row[x] & 0xFFFFFF);
        }
        shown->Unlock(nullptr);
      }
    }
    if (shown != nullptr) shown->Release();
    if (field != nullptr) field->Release();
    return picture;
  }
  // The thumbnail a picture must give: black, and the picture placed with its
  // proportions, each pixel the one under its centre.
  static std::vector<uint32_t> expectedThumbnail(const Clip& clip, const BYTE* frame, int tw, int th) {
    int w = 0, h = 0;
    const std::vector<uint32_t> picture = fullPicture(clip, frame, &w, &h);
    std::vector<uint32_t> thumbnail(size_t(tw) * th, 0);
    RECT place;
    fitRect(RECT{0, 0, tw, th}, SIZE{w, h}, &place);
    const int pw = place.right - place.left, ph = place.bottom - place.top;
    if (picture.empty() || pw <= 0 || ph <= 0) return thumbnail;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        const int sx = int(int64_t(2 * x + 1) * w / (2 * int64_t(pw)));
        const int sy = int(int64_t(2 * y + 1) * h / (2 * int64_t(ph)));
        thumbnail[size_t(place.top + y) * tw + size_t(place.left + x)] = picture[size_t(sy) * w + size_t(sx)];
      }
    return thumbnail;
  }
  int64_t deckPosition() {
    DWORD timecode = 0;
    return deck.getTimecode(&timecode) ? framesOf(timecode) : -1;
  }

  stackrun::FamilyBench m_bench;
  testing_support::PacedVirtualClock m_clock;
  std::unique_ptr<stackrun::Stack> m_stack;
  VTRController deck;
  std::unique_ptr<CRecorderWnd> recorder;
  CWnd m_host;

 private:
  CWinApp m_app;
  std::unique_ptr<Settings> m_saved;
  char m_cwd[4096] = {};
};

// While the deck plays, the screen buffer shows the tape frames the card
// receives, a little behind the position the deck reports and moving on with
// it; the preview child shows the same picture.
TEST_P(WindowsOnRealStack, ThePreviewShowsTheTapeFramesTheDeckPlays) {
  ASSERT_NO_FATAL_FAILURE(openDeck());
  // The deck stands at the start of the recorded stretch.
  ASSERT_TRUE(deck.play());
  ASSERT_NO_FATAL_FAILURE(startPreview());
  pumpFor(800ms);
  std::vector<std::pair<int64_t, int64_t>> samples;  // (shown, reported after)
  std::string trail;
  for (int i = 0; i < 12; ++i) {
    pumpFor(100ms);
    const SeenStamp seen = readScreenBuffer();
    const int64_t reported = deckPosition();
    samples.emplace_back(seen.position, reported);
    trail += std::to_string(seen.position) + "/" + std::to_string(reported) + " ";
  }
  SCOPED_TRACE("shown/reported: " + trail);
  const uint32_t rate = uint32_t(m_bench.deck.config.rate);
  for (const auto& [shown, reported] : samples) {
    ASSERT_GE(shown, int64_t(m_bench.deck.tapeFirst)) << "every preview holds a tape frame";
    ASSERT_LT(shown, int64_t(m_bench.deck.tapeEnd));
    // The deck's time code is polled, the picture is the newest captured:
    // each may be a few frames older than the other.
    EXPECT_LE(std::abs(reported - shown), int64_t(rate / 2)) << "the preview keeps up with the deck";
  }
  EXPECT_GE(samples.back().first - samples.front().first, int64_t(rate / 2)) << "the pictures move on with the tape";

  // The preview child paints the screen buffer: its top left pixel is the
  // stamp's magic as the buffer holds it.
  ASSERT_TRUE(deck.stop());
  pumpFor(300ms);
  recorder->cardAccess()->stopEngine();
  const SeenStamp last = readScreenBuffer();
  recorder->previewChild()->Invalidate(FALSE);
  recorder->previewChild()->UpdateWindow();
  tarn::ui::PumpUntilIdle();
  const tarn::ui::Image child = tarn::ui::CaptureClient(recorder->previewChild()->GetSafeHwnd());
  ASSERT_GT(child.width, 0);
  EXPECT_EQ(child.At(0, 0), last.firstPixel & 0xFFFFFF);
}

// A clip captured from the deck: its thumbnail, made from the clip's first
// frame read back from its file, is that frame's picture and not the next's.
TEST_P(WindowsOnRealStack, ACapturedClipsThumbnailIsItsFirstFrame) {
  ASSERT_NO_FATAL_FAILURE(openDeck());
  ASSERT_NO_FATAL_FAILURE(startPreview());
  engine_test::ScopedServices ui;
  const int mode = GetParam().timeCodeMode;
  const uint32_t rate = uint32_t(m_bench.deck.config.rate);
  Settings::instance().MemoryFormat = MEM_FMT_V210;
  recorder->cardAccess()->stopEngine();
  recorder->cardAccess()->start(m_stack->VideoMode(), MEM_FMT_V210);
  Clip clip;
  clip.clipPath.set("D:\\");
  clip.videoPath.set("D:\\thumb.mov");
  clip.fileFormat = FILE_FORMAT_QT;
  clip.videoMode = m_stack->VideoMode();
  clip.memoryFormat = MEM_FMT_V210;
  clip.timeCodeMode = mode;
  clip.trackMask = Clip::TRACK_VIDEO;
  clip.inPoint.fromFrames(m_bench.deck.tapeFirst + rate * 3, mode);
  clip.outPoint.fromFrames(m_bench.deck.tapeFirst + rate * 3 + 10, mode);
  ClipList list;
  list.addClip(&clip);
  SCSIWorker feeder;
  int worker = 0, progress = 0;
  AlgorithmContext context;
  context.card = recorder->cardAccess();
  context.worker = &worker;
  context.feeder = &feeder;
  BatchGetClip::BatchInfo info;
  info.context = &deck;
  info.algorithmContext = &context;
  info.list = &list;
  info.progress = &progress;
  BatchGetClip batch;
  ASSERT_TRUE(batch.init(&info));
  batch.start(true);
  recorder->cardAccess()->stopEngine();
  ASSERT_EQ(batch.state(), VTRProcess::STATE_DONE);

  clip.videoFile = FileMap::instance().open(clip.videoPath.full(), FILE_FORMAT_QT, FILE_MODE_READ, &clip);
  ASSERT_TRUE(clip.videoFile);
  ASSERT_GE(clip.videoFile->frameCount, 2);
  const VideoModeInfo* row = findVideoMode(clip.videoMode);
  ASSERT_NE(row, nullptr);
  const int pixels = row->width, lines = row->height;
  clip.frameWidth = pixels;
  clip.frameHeight = lines;
  std::unique_ptr<BYTE, void (*)(void*)> buffer(static_cast<BYTE*>(std::aligned_alloc(4096, size_t(16) << 20)),
                                                std::free);
  // The clip's first two frames as its file holds them: the first is the
  // tape frame at IN.
  std::vector<BYTE> frames[2];
  const size_t line = previewSourceLineBytes(MEM_FMT_V210, pixels);
  for (int f = 0; f < 2; ++f) {
    ASSERT_NE(clip.videoFile->adapter->Seek(f, -1), 0);
    TFFA_QTFrameInfo request;
    request.buffer = buffer.get();
    ASSERT_EQ(clip.videoFile->adapter->ReadVideoFrame(request), 1) << f;
    frames[f].assign(buffer.get() + request.dataOffset, buffer.get() + request.dataOffset + line * size_t(lines));
  }
  uint32_t position = 0, timecode = 0;
  ASSERT_TRUE(tarnhw::ReadBenchTapeFrame(frames[0].data(), frames[0].size(), &position, &timecode));
  EXPECT_EQ(position, m_bench.deck.tapeFirst + rate * 3);

  constexpr int kW = 80, kH = 60;
  // (The bridge-chip card fills each picture with its frame number, so
  // there the thumbnails of the first two frames differ too.)
  const std::vector<uint32_t> first = expectedThumbnail(clip, frames[0].data(), kW, kH);
  if (GetParam().family == std::string("bridge")) {
    ASSERT_NE(first, expectedThumbnail(clip, frames[1].data(), kW, kH)) << "two frames the thumbnail can tell apart";
  }
  CClientDC dc(recorder.get());
  std::unique_ptr<CBitmap> thumbnail(createFrameBitmap(&clip, &dc, frames[0].data(), RECT{0, 0, kW, kH}));
  ASSERT_NE(thumbnail, nullptr);
  CDC mem;
  mem.CreateCompatibleDC(&dc);
  CBitmap* old = mem.SelectObject(thumbnail.get());
  std::vector<uint32_t> shown;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const COLORREF c = mem.GetPixel(x, y);
      shown.push_back((uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | GetBValue(c));
    }
  mem.SelectObject(old);
  EXPECT_TRUE(shown == first) << "the thumbnail is the first frame's picture";
  clip.videoFile.reset();
}

// The Master Settings sheet over the real stack: choosing the card closes the
// card status and attaches it again through the driver, every page refreshed
// from what the card now says; a link change asks the card for its formats
// again and rebuilds the tables.
TEST_P(WindowsOnRealStack, TheSheetReattachesTheCardAndRebuildsTheTables) {
  using arv_ui_test::SheetFixture;
  Settings record = Settings::instance();
  record.SingleLink = true;
  record.DeckPort = "TARNFELL PORT";
  Status& status = Status::instance();
  status.init(record);
  ASSERT_EQ(status.selectedCard(), m_stack->CardNumber());
  const int cardType = status.cardType();
  CMasterSettings sheet("Master Settings", &m_host, 0);
  std::vector<std::string> seen;
  std::vector<std::string> cardNames;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (b.window == nullptr || b.template_id != 0) return IDOK;
    CMSGeneral& g = sheet.general();
    HWND cards = SheetFixture::item(g, 1077);
    for (int i = 0; i < int(::SendMessageA(cards, CB_GETCOUNT, 0, 0)); ++i) {
      char name[128] = {};
      ::SendMessageA(cards, CB_GETLBTEXT, WPARAM(i), LPARAM(name));
      cardNames.emplace_back(name);
    }
    // The card chosen again: closed and attached anew.
    status.close();
    seen.push_back("closed " + std::to_string(status.device1() != nullptr));
    SheetFixture::pickRow(b.window, cards, m_stack->CardNumber() - 1);
    seen.push_back("card " + std::to_string(status.selectedCard()) + " attached " +
                   std::to_string(status.device1() != nullptr) + " type " +
                   std::to_string(status.cardType() == cardType));
    // Single link clicked while the record says dual: the formats are
    // asked of the card again (it has more than the one the tables were
    // left with).
    buildFormatTables({MEM_FMT_V210}, 0);
    const size_t before = captureFormatTable().size();
    record.SingleLink = false;
    HWND single = SheetFixture::item(g, 1022);
    seen.push_back("link buttons " + std::to_string(::IsWindowEnabled(single) != FALSE));
    RECT r;
    ::GetClientRect(single, &r);
    tarn::ui::Click(single, 6, r.bottom / 2);
    SheetFixture::pump(b.window);
    seen.push_back("single " + std::to_string(record.SingleLink) + " formats " +
                   std::to_string(captureFormatTable().size() > before));
    return IDCANCEL;
  });
  sheet.setSettings(&record);
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  EXPECT_EQ(seen, (std::vector<std::string>{"closed 0", "card " + std::to_string(m_stack->CardNumber()) +
                                                             " attached 1 type 1",
                                            "link buttons 1", "single 1 formats 1"}));
  ASSERT_GE(cardNames.size(), size_t(m_stack->CardNumber()));
  EXPECT_FALSE(cardNames[size_t(m_stack->CardNumber() - 1)].empty());
  status.close();
}

INSTANTIATE_TEST_SUITE_P(Families, WindowsOnRealStack,
                         ::testing::Values(Family{"bridge", TC_MODE_2997DF}, Family{"quill", TC_MODE_25}),
                         familyName);

}  // namespace
