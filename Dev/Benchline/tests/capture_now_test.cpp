// Immediate capture from an in-memory card's input, without deck control
// (the deck on the card's port only gives the time code its rate): the
// clip's IN and OUT come from the first and last frame written, and a
// single-frame capture ends by itself with one frame.
#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CardAccess.h"
#include "Clip.h"
#include "DeckController.h"
#include "DeckProcess.h"
#include "Feeder.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "Settings.h"
#include "deck_on_card.h"
#include "engine_test_support.h"

namespace {

using namespace std::chrono_literals;

class CaptureNowOnCard : public ::testing::Test {
 protected:
  void SetUp() override {
    GetCurrentDirectoryA(sizeof m_cwd, m_cwd);
    root = engine_test::mapScratchDrive('D', "capture_now");
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_SCALED_RGB | CAP_2K_MODES);
    ASSERT_TRUE(deck.open("TARNFELL PORT", 1));
    stopPollTimecode_TarnSonyRS(deck.handle());
    bench.SetAutoStep(false);
    card.SetInputSignal(2, VID_FMT_576I_5000);
    card.SetInputTimecode(10, 0, 0, 0);
    Settings& s = Settings::instance();
    s.DeviceId = 1;
    s.VideoMode = VID_FMT_576I_5000;
    s.MemoryFormat = MEM_FMT_V210;
    s.CaptureTimecodeSource = 1;
    s.Tracks = Clip::TRACK_VIDEO;
    s.ChannelMask = 0;
    setAppDeckController(&deck);
    // The card's clock: the next frame once the engine has taken the last
    // one off the card (or after 40 ms while it takes none).
    m_run = true;
    m_clock = std::thread([this] {
      while (m_run.load()) {
        const size_t before = bench.Calls("video_capture_compost").size();
        bench.StepFrames(1);
        for (int i = 0; i < 40 && m_run.load(); ++i) {
          if (bench.Calls("video_capture_compost").size() > before) break;
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  void TearDown() override {
    m_run = false;
    m_clock.join();
    bench.ReleaseWaiters();
    setAppDeckController(nullptr);
    deck.close();
    SetCurrentDirectoryA(m_cwd);
  }
  void makeClip(Clip& clip, const std::string& name) {
    clip.clipPath.set("D:\\now\\");
    clip.videoPath.set("D:\\now\\" + name + ".mov");
    clip.fileFormat = FILE_FORMAT_QT;
    clip.videoMode = int(VID_FMT_576I_5000);
    clip.memoryFormat = MEM_FMT_V210;
    clip.timeCodeMode = TC_MODE_25;
    clip.trackMask = Clip::TRACK_VIDEO;
  }
  template <class F>
  static bool waitFor(F condition) {
    for (int i = 0; i < 20000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    return condition();
  }

  DeckOnCard onCard;
  tarn::VirtualCardBench& bench = onCard.bench();
  tarn::VirtualCard& card = onCard.card();
  std::string root;
  VTRController deck;
  int worker = 0;

 private:
  char m_cwd[4096] = {};
  std::atomic<bool> m_run{false};
  std::thread m_clock;
};

TEST_F(CaptureNowOnCard, FinishSetsInAndOutFromTheFramesWritten) {
  CardAp2DX access;
  SCSIWorker feeder;
  Clip clip;
  makeClip(clip, "take");
  CaptureNow now;
  CaptureNow::CaptureNowInfo info;
  info.context = &deck;
  info.card = &access;
  info.feeder = &feeder;
  info.third = &worker;
  info.clip = &clip;
  ASSERT_TRUE(now.init(&info));
  ASSERT_TRUE(now.start(false));
  // The engine is configured on the process's thread: its information is
  // read once the card has captured for it.
  ASSERT_TRUE(waitFor([&] { return !card.Captured(2).empty(); }));
  ASSERT_TRUE(waitFor([&] { return access.captureInfo().framesWritten >= 6; }));
  now.finish();
  EXPECT_TRUE(now.stop(INFINITE));
  EXPECT_EQ(now.state(), VTRProcess::STATE_DONE);
  const UINT32 frames = access.captureInfo().framesWritten;  // a packed field: copied
  ASSERT_GE(frames, 6u);
  const int in = clip.inPoint.toFrames(TC_MODE_25), out = clip.outPoint.toFrames(TC_MODE_25);
  EXPECT_GE(in, 10 * 3600 * 25);  // the card's time code, not 0
  // Every frame written is in the range and the range holds no other, also
  // when the engine read a frame's time code after the card had moved on.
  EXPECT_EQ(out - in + 1, int(frames));
  const std::string movie = root + "/now/take.mov";
  clip.videoFile.reset();
  if (testing_support::HaveTool("ffprobe")) {
    const auto probe = testing_support::RunTool(
        "ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of "
        "default=nw=1 " +
        testing_support::ShellQuoted(movie));
    EXPECT_NE(probe.output.find("nb_read_frames=" + std::to_string(frames)), std::string::npos)
        << probe.output;
  }
}

TEST_F(CaptureNowOnCard, SingleFrameEndsByItself) {
  CardAp2DX access;
  SCSIWorker feeder;
  Clip clip;
  makeClip(clip, "still");
  CaptureNow now;
  CaptureNow::CaptureNowInfo info;
  info.context = &deck;
  info.card = &access;
  info.feeder = &feeder;
  info.third = &worker;
  info.clip = &clip;
  info.singleFrame = true;
  ASSERT_TRUE(now.init(&info));
  ASSERT_TRUE(now.start(false));
  ASSERT_TRUE(waitFor([&] { return now.state() != VTRProcess::STATE_RUNNING; }));
  EXPECT_TRUE(now.stop(INFINITE));
  EXPECT_EQ(now.state(), VTRProcess::STATE_DONE);
  const UINT32 frames = access.captureInfo().framesWritten;  // a packed field: copied
  EXPECT_EQ(frames, 1u);
  EXPECT_EQ(clip.inPoint, clip.outPoint);
  clip.videoFile.reset();
}

}  // namespace
