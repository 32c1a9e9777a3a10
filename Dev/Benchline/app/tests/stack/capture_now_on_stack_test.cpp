// Capture now in the running application on the bench's real driver stack:
// the bridge-chip card's driver under the kernel layer, the bench's card and
// the deck on its RS-422 port, all on the layer's clock paced against real
// time and stepped in lockstep with the card's interrupts. The deck plays its
// recorded stretch; the user switches to capture mode, presses capture now
// and, a second later, play-or-stop. The clip must come out as a user finds
// it: in the bin with its description file, IN and OUT on the tape's time
// code around exactly the frames written, every picture the tape frame of its
// place, and the application back in capture mode with a new target. A
// card that leaves the bus while capture now writes, a preview plays or a
// print goes to tape ends that work with the user told, and the
// application stays usable.
#include <gtest/gtest.h>
#include <hostbooks/bench_start.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ArvennaApp.h"
#include "CardAccess.h"
#include "Clip.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "RegestryContainer.h"
#include "Settings.h"
#include "Status.h"
#include "TFFormatAdapter.h"
#include "engine_test_support.h"
#include "tarn/paths.h"
#include "tarn/ui_test.h"
#include "testing/outside_tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The short bench's bridge-chip card and its deck: NTSC with drop-frame time
// code, the tape recorded from 01:00:00;00 for a minute.
const char* const kBench =
    "card bridge 0x210 sdia=486i59.94 embedded.sdia=8 timecode.sdia=01:00:00:00 tcrate.sdia=30\n"
    "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:01:00:00\n";

std::vector<std::string> g_boxes;

// What a picture that is no tape frame holds, for the failure message: the
// card's own test picture ("TFIN", the input frame and line, the input),
// which it captures when the deck gives it no picture; a buffer of zeros
// the card never wrote; or its first bytes.
std::string describePicture(const BYTE* bytes) {
  uint32_t words[4];
  std::memcpy(words, bytes, sizeof words);
  if (std::memcmp(bytes, "TFIN", 4) == 0)
    return "the card's test picture of input frame " + std::to_string(words[1]) + " (input " +
           std::to_string(words[3]) + "): no deck picture when it was captured";
  if (std::all_of(bytes, bytes + 64, [](BYTE b) { return b == 0; })) return "zeros: a buffer the card never wrote";
  std::string hex;
  char digits[4];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(digits, sizeof digits, "%02x ", bytes[i]);
    hex += digits;
  }
  return "bytes " + hex;
}

int respond(const tarn::ui::ModalBox& b) {
  if (b.file || b.window != nullptr) return IDCANCEL;  // the start-up's new-project dialog
  g_boxes.push_back(b.caption + ": " + b.text);
  return IDOK;
}

// A family's bench as the application is set up for it.
struct AppBench {
  const char* name;
  const char* bench;
  int videoMode;
  int timeCodeMode;
};
void PrintTo(const AppBench& bench, std::ostream* out) { *out << bench.name; }
const AppBench kBridgeBench{"Bridge", kBench, VID_FMT_486I_5994, TC_MODE_2997DF};
const AppBench kNewestBench{"Newest",
                            "card quill 9 sdia=576i50 output=576i50\n"
                            "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-01:01:00:00\n",
                            VID_FMT_576I_5000, TC_MODE_25};

class CaptureNowOnStack : public ::testing::Test {
 protected:
  explicit CaptureNowOnStack(const AppBench& setup = kBridgeBench) : m_setup(setup) {}
  void SetUp() override {
    root = engine_test::mapScratchDrive('D', "capture_now_on_stack");
    fs::create_directories(root + "/now");
    setenv("TARNFELL_REGISTRY", (root + "/registry").c_str(), 1);
    {
      // What the user chose in Master Settings before this start.
      Settings& s = Settings::instance();
      s.DeckPort = "TARNFELL PORT";
      s.DeviceId = 1;
      s.VideoMode = m_setup.videoMode;
      s.TimeCodeMode = m_setup.timeCodeMode;
      s.MemoryFormat = MEM_FMT_V210;
      s.FileFormat = FILE_FORMAT_QT;
      s.Tracks = Clip::TRACK_VIDEO;
      s.ChannelMask = 0;
      s.CaptureTimecodeSource = 0;  // the deck's
      s.UIFlags = UI_NO_TAPE_PROMPT;
      RegestryContainer registry("Software\\Tarnfell\\Arvenna");
      ASSERT_TRUE(s.save(registry, 0xFFFF));
    }
    tarnhw::BenchDescription description;
    std::string error;
    ASSERT_TRUE(tarnhw::ParseBench(m_setup.bench, &description, &error)) << error;
    m_bench = std::make_unique<hostbooks::BenchStart>(description, root + "/system", true);
    g_boxes.clear();
    tarn::ui::SetModalResponder(&respond);
    m_app = new CArvennaApp;
    ASSERT_TRUE(m_app->InitInstance());
    tarn::ui::PumpUntilIdle();
    ASSERT_NE(m_bench->Booted(), nullptr) << "the application's start opened the card";
    ASSERT_TRUE(Status::instance().flags & STATUS_CARD_ATTACHED);
    Project* project = Status::instance().newProject();
    project->folder = "D:\\now\\";
    project->name = "now.xml";
    project->modified = false;
  }
  void TearDown() override {
    if (m_app != nullptr) {
      if (m_app->busy.load()) command(ID_DECK_STOP);
      // The capture left the project modified; the save prompt of Exit is
      // not what this test is about.
      if (Project* project = Status::instance().project()) project->modified = false;
      m_app->OnExit();
      MSG quit;
      while (::PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
      }
      if (m_app->m_pMainWnd != nullptr && ::IsWindow(m_app->m_pMainWnd->GetSafeHwnd()))
        m_app->m_pMainWnd->DestroyWindow();
      m_app->m_pMainWnd = nullptr;
      tarn::ui::PumpUntilIdle();
      while (::PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
      }
      delete m_app;
      m_app = nullptr;
    }
    Status::instance().close();
    m_bench.reset();
    tarn::ui::SetModalResponder(nullptr);
    EXPECT_TRUE(g_boxes.empty()) << g_boxes.front();
  }
  void command(UINT id) {
    m_app->m_pMainWnd->SendMessage(WM_COMMAND, id, 0);
    tarn::ui::PumpUntilIdle();
  }
  // Runs the window thread (its timers included) until `done` holds, at
  // most `seconds` of real time.
  template <typename Done>
  static bool pumpUntil(Done done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      tarn::ui::PumpUntilIdle();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The bench's deck plays (ten frames past where it stood), then capture
  // mode is on.
  void deckPlaysInCaptureMode() {
    tarnhw::VtrModel& vtr = m_bench->Booted()->Vtr(0);
    command(ID_DECK_PLAY);
    const uint32_t from = vtr.Position();
    ASSERT_TRUE(pumpUntil([&] { return vtr.Position() > from + 10; }, 60)) << "the deck plays";
    command(ID_MODE_CAPTURE);
    ASSERT_EQ(Status::instance().operatingMode, 1);
  }

  // A clip of at least `frames` pictures captured from the deck's play with
  // capture now, in the bin; the deck stopped and playback mode on, the
  // clip active.
  Clip* capturedClipInPlayback(uint32_t frames) {
    deckPlaysInCaptureMode();
    if (::testing::Test::HasFatalFailure()) return nullptr;
    Clip* clip = Status::instance().activeClip;
    command(ID_CAPTURE_NOW_CMD);
    CardAp2DX* card = m_app->cardAccess();
    if (clip == nullptr || card == nullptr || !m_app->busy.load()) {
      ADD_FAILURE() << "capture now started";
      return nullptr;
    }
    if (!pumpUntil([&] { return card->captureInfo().framesWritten >= frames; }, 120) ||
        (command(ID_PLAY_OR_STOP), !pumpUntil([&] { return !m_app->busy.load(); }, 120))) {
      ADD_FAILURE() << "the capture ended";
      return nullptr;
    }
    command(ID_DECK_STOP);
    ClipList::ClipInfo* entry = m_app->binList.findClip(clip);
    if (entry == nullptr || clip->isOffline()) {
      ADD_FAILURE() << "the clip is in the bin";
      return nullptr;
    }
    command(ID_MODE_PLAYBACK);
    m_app->OnActivateBin();  // the user's click on the bin's row
    m_app->activateClip(entry);
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(Status::instance().activeClip, clip);
    return clip;
  }

  const AppBench m_setup;
  std::string root;
  CArvennaApp* m_app = nullptr;
  std::unique_ptr<hostbooks::BenchStart> m_bench;
};

// The clip's first picture is a tape frame of the bench: a capture started
// while the card's last field still waits for its DPC takes no buffer the
// card never wrote (it did once in two CI runs before the bridge-chip
// driver's capture start was mended). A failure says what the picture holds.
TEST_F(CaptureNowOnStack, PlayOrStopFinishesTheClipIntoTheBin) {
  ASSERT_NO_FATAL_FAILURE(deckPlaysInCaptureMode());
  Status& status = Status::instance();
  Clip* clip = status.activeClip;
  ASSERT_NE(clip, nullptr) << "capture mode makes a capture target";
  EXPECT_TRUE(clip->isOffline());
  const size_t binBefore = m_app->binList.count();

  command(ID_CAPTURE_NOW_CMD);
  ASSERT_TRUE(m_app->busy.load()) << "capture now started";
  EXPECT_EQ(status.previewState, 4);
  CardAp2DX* card = m_app->cardAccess();
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return card->captureInfo().framesWritten >= 30; }, 120));
  command(ID_PLAY_OR_STOP);
  ASSERT_TRUE(pumpUntil([&] { return !m_app->busy.load(); }, 120)) << "the process ended";
  tarn::ui::PumpUntilIdle();

  // The clip in the bin as a new entry, with media and description.
  EXPECT_EQ(m_app->binList.count(), binBefore + 1);
  EXPECT_NE(m_app->binList.findClip(clip), nullptr);
  EXPECT_FALSE(clip->isOffline());
  EXPECT_EQ(m_app->sideList.findClip(clip), nullptr) << "no longer a capture target";
  EXPECT_TRUE(status.project()->modified);
  EXPECT_EQ(status.previewState, 2);
  EXPECT_EQ(status.operatingMode, 1) << "back in capture mode";
  EXPECT_NE(status.activeClip, clip) << "with a new capture target";
  ASSERT_TRUE(clip->videoFile) << "the media reopened for reading";
  const int frames = clip->videoFile->frameCount;
  EXPECT_GE(frames, 30);
  const int mode = clip->timeCodeMode;
  EXPECT_EQ(mode, TC_MODE_2997DF);
  const int in = clip->inPoint.toFrames(mode);
  EXPECT_EQ(clip->outPoint.toFrames(mode) - in, frames) << "OUT is IN plus the length";
  const std::string arv = tarn::paths::ToPosix(clip->clipPath.full()).value_or("");
  EXPECT_TRUE(fs::exists(arv)) << clip->clipPath.full() << ": the description file";
  const std::string movie = tarn::paths::ToPosix(clip->videoPath.full()).value_or("");
  EXPECT_TRUE(fs::exists(movie)) << clip->videoPath.full();

  // Every picture is the tape frame of its place, IN's frame first.
  std::unique_ptr<BYTE, void (*)(void*)> buffer(static_cast<BYTE*>(std::aligned_alloc(4096, size_t(16) << 20)),
                                                std::free);
  std::string seen;
  for (int f = 0; f < frames; ++f) {
    ASSERT_NE(clip->videoFile->adapter->Seek(f, -1), 0);
    TFFA_QTFrameInfo request;
    request.buffer = buffer.get();
    ASSERT_EQ(clip->videoFile->adapter->ReadVideoFrame(request), 1) << f;
    uint32_t position = 0, timecode = 0;
    ASSERT_TRUE(tarnhw::ReadBenchTapeFrame(buffer.get() + request.dataOffset, tarnhw::kBenchTapeFrameBytes,
                                           &position, &timecode))
        << "picture " << f << " of " << frames << " is " << describePicture(buffer.get() + request.dataOffset)
        << "; pictures before it: " << seen;
    seen += std::to_string(position) + " ";
    EXPECT_EQ(int(position), in + f) << "picture " << f << ": " << seen;
  }
  if (testing_support::HaveTool("ffprobe")) {
    const auto probe = testing_support::RunTool(
        "ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
        testing_support::ShellQuoted(movie));
    EXPECT_EQ(std::atoi(probe.output.c_str()), frames) << probe.output;
  }
}

// The card leaves the bus while capture now writes: the capture ends with
// the frames written, the user is told of the dropped frame, and the
// application stays usable (the deck's stop returns, capture mode goes on,
// and Exit ends it).
TEST_F(CaptureNowOnStack, ACardThatLeavesEndsTheCaptureWithAnErrorShown) {
  ASSERT_NO_FATAL_FAILURE(deckPlaysInCaptureMode());
  Status& status = Status::instance();
  command(ID_CAPTURE_NOW_CMD);
  ASSERT_TRUE(m_app->busy.load()) << "capture now started";
  CardAp2DX* card = m_app->cardAccess();
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return card->captureInfo().framesWritten >= 10; }, 120));

  ASSERT_TRUE(m_bench->Booted()->SurpriseRemoveCard(0));
  ASSERT_TRUE(pumpUntil([&] { return !m_app->busy.load(); }, 60)) << "the capture ended by itself";
  tarn::ui::PumpUntilIdle();
  const std::vector<std::string> boxes = g_boxes;
  g_boxes.clear();
  EXPECT_TRUE(std::any_of(boxes.begin(), boxes.end(),
                          [](const std::string& b) { return b.find("Error: Drop frame!") != std::string::npos; }))
      << boxes.size() << " boxes";
  command(ID_DECK_STOP);
  EXPECT_FALSE(m_app->busy.load());
  EXPECT_EQ(status.operatingMode, 1) << "still in capture mode";
  g_boxes.clear();
}

// The removal during play-out on each card family.
class PlayOutRemovalOnStack : public CaptureNowOnStack, public ::testing::WithParamInterface<AppBench> {
 protected:
  PlayOutRemovalOnStack() : CaptureNowOnStack(GetParam()) {}
};

// The card leaves the bus while a clip plays out to it in preview: the play
// ends by itself, the user is told of the dropped frame, and the
// application stays usable (a play on the card that went ends as well,
// stop returns, Exit ends it).

TEST_P(PlayOutRemovalOnStack, ACardThatLeavesEndsAPreviewPlayWithAnErrorShown) {
  Clip* clip = capturedClipInPlayback(90);
  ASSERT_NE(clip, nullptr);
  Status& status = Status::instance();
  ASSERT_EQ(status.previewState, 2);
  CardAp2DX* card = m_app->cardAccess();
  ASSERT_NE(card, nullptr);
  command(ID_PREVIEW_PLAY);
  ASSERT_EQ(status.previewState, 1) << "play started";
  ASSERT_TRUE(pumpUntil([&] { return card->playbackInfo().readerPosition >= 10; }, 60)) << "the clip plays";
  g_boxes.clear();

  ASSERT_TRUE(m_bench->Booted()->SurpriseRemoveCard(0));
  ASSERT_TRUE(pumpUntil([&] { return status.previewState == 2; }, 60)) << "the play ended by itself";
  tarn::ui::PumpUntilIdle();
  const std::vector<std::string> boxes = g_boxes;
  g_boxes.clear();
  // One box, with the true cause: the way back to playback mode does not
  // blame the clip's file for the card that went.
  EXPECT_EQ(boxes, std::vector<std::string>{"Error: Drop frame!"});
  // Play again on the card that went: it ends by itself as well.
  command(ID_PREVIEW_PLAY);
  EXPECT_TRUE(pumpUntil([&] { return status.previewState == 2; }, 60)) << "the second play ended by itself";
  command(ID_PREVIEW_STOP);
  EXPECT_EQ(status.previewState, 2);
  EXPECT_EQ(status.operatingMode, 2) << "still in playback mode";
  g_boxes.clear();
}

// The card leaves the bus while a clip is printed to tape: the edit ends by
// itself with the user told of the dropped frame (the edit failed because
// the deck's port went with the card, not at the card's own error, and
// nothing was shown), and the application stays usable (the deck's stop
// returns, playback mode goes on, Exit ends it).
TEST_P(PlayOutRemovalOnStack, ACardThatLeavesEndsAPrintToTapeWithAnErrorShown) {
  Clip* clip = capturedClipInPlayback(60);
  ASSERT_NE(clip, nullptr);
  m_app->binList.findClip(clip)->flags |= ENTRY_SELECTED;
  // The print goes to tape three seconds on from the clip's own IN, with a
  // preroll of two seconds (what the user gives in the IN field and Master
  // Settings).
  clip->exportIn.fromFrames(unsigned(clip->inPoint.toFrames(clip->timeCodeMode) + 90), clip->timeCodeMode);
  Settings::instance().Preroll = 2;
  CardAp2DX* card = m_app->cardAccess();
  ASSERT_NE(card, nullptr);
  command(ID_PRINT_CLIPS);
  ASSERT_TRUE(m_app->busy.load()) << "the print started";
  ASSERT_TRUE(pumpUntil([&] { return card->playbackInfo().readerPosition >= 10; }, 60)) << "the clip plays out";
  g_boxes.clear();

  ASSERT_TRUE(m_bench->Booted()->SurpriseRemoveCard(0));
  ASSERT_TRUE(pumpUntil([&] { return !m_app->busy.load(); }, 60)) << "the print ended by itself";
  tarn::ui::PumpUntilIdle();
  const std::vector<std::string> boxes = g_boxes;
  g_boxes.clear();
  // One box, with the true cause: the way back to playback mode does not
  // blame the clip's file for the card that went.
  EXPECT_EQ(boxes, std::vector<std::string>{"Error: Drop frame!"});
  command(ID_DECK_STOP);
  EXPECT_FALSE(m_app->busy.load());
  EXPECT_EQ(Status::instance().operatingMode, 2) << "still in playback mode";
  g_boxes.clear();
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, PlayOutRemovalOnStack, ::testing::Values(kBridgeBench, kNewestBench),
                         [](const ::testing::TestParamInfo<AppBench>& info) { return std::string(info.param.name); });

}  // namespace
