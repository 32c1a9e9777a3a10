// The first picture of a deck-controlled capture when the host is late
// around IN: each family's card under its driver, the deck on the card's
// RS-422 port playing its recorded stretch into the card's input, the
// capture engine and the deck-control handle over the whole stack, on the
// layer's clock paced against real time.
//
// A host that is late misses a frame: no thread of the program runs while
// the card's fields and the deck's tape move on (the clock is held where the
// deck is a frame short of the chosen tape frame, the program's threads
// settle, then two frames of the card and the deck pass in one step). With
// the late frame one before IN, at IN or one after it, the clip's first
// picture is the tape frame at IN and every picture follows it, or the clip
// ends early with its cause: never a clip that begins a frame early or late
// in silence.
#include <TFFormatAdapter.h>
#include <TarnCapture.h>
#include <TarnSonyRS.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loomset3.h"
#include "card/VideoModes.h"
#include "stack_fixture.h"
#include "vtr/VtrModel.h"
#include "workbench/Bench.h"

namespace {

using namespace std::chrono_literals;

// Keeps the tape position and timecode each picture carries.
class TapeFrameAdapter : public CTarnFormatAdapter {
 public:
  struct Picture {
    uint32_t position, timecode, fileTimecode;
  };
  int WriteVideoFrame(Info& info) override {
    auto& frame = static_cast<TFFA_VideoFrameInfo&>(info);
    Picture p{};
    if (!tarnhw::ReadBenchTapeFrame(static_cast<const uint8_t*>(frame.buffer) + frame.dataOffset,
                                    tarnhw::kBenchTapeFrameBytes, &p.position, &p.timecode))
      p.position = p.timecode = 0xFFFFFFFFu;
    p.fileTimecode = frame.timeCode;
    std::lock_guard l(lock_);
    pictures_.push_back(p);
    return 1;
  }
  std::vector<Picture> Pictures() {
    std::lock_guard l(lock_);
    return pictures_;
  }
  void Clear() {
    std::lock_guard l(lock_);
    pictures_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<Picture> pictures_;
};

struct CaptureFamily {
  const char* name;
  const char* bench;
  int mode;
};

class LateHostAtIn : public stack::BootedBench, public ::testing::WithParamInterface<CaptureFamily> {
 protected:
  LateHostAtIn() : BootedBench(GetParam().bench, true) {}

  void SetUp() override {
    BootedBench::SetUp();
    // Boots the bench; the input follows SDI A and, on the bridge-chip card,
    // the output (the deck's reference) runs in the mode, as the
    // application sets them.
    ASSERT_NO_FATAL_FAILURE(AttachCard(&card_));
    stack::FollowSdiA(card_);
    if (Booted()->Bridge(0) != nullptr) {
      unsigned mode = unsigned(GetParam().mode);
      card_->set_video_output_format(&mode);
    }
    // Deck travel and prerolls only the clock can end take no real time.
    Clock().RunAhead(true);
  }
  void TearDown() override {
    Clock().Release();
    if (card_) {
      card_->device_detach();
      LoomsetDestroy(card_);
    }
    BootedBench::TearDown();
  }

  tarnhw::VtrModel& Deck() { return Booted()->Vtr(0); }

  // The engine and the deck handle end before the bench, whatever the test's
  // outcome.
  struct Engines {
    TarnSonyRSHandle deck = nullptr;
    TarnCaptureHandle capture = nullptr;
    ~Engines() {
      if (capture) {
        TarnCaptureStopRecord(capture);
        TarnCaptureStop(capture);
        TarnCaptureDestroy(capture);
      }
      if (deck) {
        stopPollTimecode_TarnSonyRS(deck);
        destroy_TarnSonyRS(deck);
      }
    }
  };

  // The deck handle polling and the engine capturing the input, as the
  // application opens them.
  void Open(Engines* e) {
    e->deck = create_TarnSonyRS(TARNSONYRS_CARD_PORT, nullptr);
    ASSERT_NE(e->deck, nullptr);
    startPollTimecode_TarnSonyRS(e->deck);
    e->capture = TarnCaptureCreate();
    ASSERT_NE(e->capture, nullptr);
    ASSERT_EQ(TarnCaptureConfig(e->capture, 1, 2, GetParam().mode, MEM_FMT_V210, UPD_FMT_FRAME, 202, 8, 0,
                                int(TARNSONYRS_CARD_PORT), -1, e->deck),
              0);
    ASSERT_EQ(TarnCaptureSetTCSource(e->capture, TC_SOURCE_DECK), 0);
    ASSERT_EQ(TarnCaptureStart(e->capture, 1), 0);
  }

  // Once the clip has ended: its pictures are the tape frames from IN on,
  // each filed under its own timecode, or it ended short with its cause. A
  // line of the table for `name`.
  static void Judge(TarnCaptureHandle capture, TapeFrameAdapter& adapter, uint32_t inPosition,
                    uint32_t frames, const std::string& name, std::string* table) {
    CaptureInfo info{};
    TarnCaptureGetVideoCaptureInfo(capture, &info);
    const uint32_t written = info.framesWritten, cause = info.dropCause;
    const bool broken = info.timecodeBreak != 0;
    const std::vector<TapeFrameAdapter::Picture> pictures = adapter.Pictures();
    *table += "  " + name + ": " + std::to_string(pictures.size()) + " pictures" +
              (pictures.empty()
                   ? std::string()
                   : ", the first tape frame " +
                         std::to_string(int64_t(pictures[0].position) - int64_t(inPosition)) + " from IN") +
              ", drop cause " + std::to_string(cause) + (broken ? ", timecode break" : "") + "\n";
    EXPECT_EQ(pictures.size(), size_t(written));
    EXPECT_LE(written, frames);
    for (size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].position, inPosition + i) << "picture " << i << " of the clip";
      EXPECT_EQ(pictures[i].fileTimecode, pictures[i].timecode)
          << "picture " << i << " filed under another timecode";
    }
    if (written < frames) {
      EXPECT_TRUE(cause != DROP_NONE || broken) << "the clip ended short without a cause";
    }
  }

  // True once the clip's writer has ended (real time, bounded).
  static bool WaitForTheEnd(TarnCaptureHandle capture) {
    CaptureInfo info{};
    for (int i = 0; i < 3000; ++i) {
      TarnCaptureGetVideoCaptureInfo(capture, &info);
      if (info.writerFinished) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  CLoomset4* card_ = nullptr;
};

TEST_P(LateHostAtIn, TheFirstPictureIsInOrTheClipEndsWithItsCause) {
  const tarnhw::VideoTiming& timing = *tarnhw::FindVideoTiming(GetParam().mode);
  const int64_t framePeriod = int64_t(1'000'000'000) * timing.rateDen / timing.rateNum;
  const uint32_t rate = uint32_t(Deck().Config().rate);
  TapeFrameAdapter adapter;  // outlives the engine's writer
  Engines engines;
  ASSERT_NO_FATAL_FAILURE(Open(&engines));
  constexpr uint32_t kFrames = 8;
  std::string table;
  for (const int late : {-1, 0, 1}) {
    const std::string name = late < 0 ? "IN-1" : late == 0 ? "IN" : "IN+1";
    SCOPED_TRACE("the host late at " + name);
    // Clips one after the other on the recorded stretch, each past a preroll.
    const uint32_t inPosition = Deck().Position() + 5 * rate;
    const uint32_t lateFrame = inPosition + uint32_t(late);
    adapter.Clear();
    const DWORD inTc = Deck().Tape().TimecodeAt(inPosition),
                outTc = Deck().Tape().TimecodeAt(inPosition + kFrames);
    // The clock stands once the deck plays a frame short of the late frame.
    Clock().HoldWhen([this, lateFrame] {
      return Deck().Mode() == tarnhw::VtrMode::Play && Deck().Position() + 1 == lateFrame;
    });
    ASSERT_EQ(TarnCaptureGetClipTFF(engines.capture, inTc, outTc, 3, 0, &adapter, 0, nullptr), 0);
    ASSERT_TRUE(Clock().WaitHeld(60s)) << "the deck never played up to IN";
    // The program's threads settle on the held clock; then the late frame
    // and the one after it pass with none of them running.
    std::this_thread::sleep_for(50ms);
    tarn::clock::Advance(2 * framePeriod);
    tarn::kernel::WaitIdle();
    Clock().Release();
    ASSERT_TRUE(WaitForTheEnd(engines.capture)) << "the clip never ended";
    Judge(engines.capture, adapter, inPosition, kFrames, "the host late at " + name, &table);
  }
  std::printf("%s first pictures:\n%s", GetParam().name, table.c_str());
}

// The writer's start (the deck's preroll and play done) reached around IN:
// before it, at it or after it, the clip begins at IN or ends with its
// cause. The clips' IN is moved against where the writer of a first clip
// started by the engine's frame offset (the timecode IN, and with it the
// preroll, stays where it was); the preroll's own steps of five frames move
// the start from clip to clip, so a run of offsets covers the frames around
// IN, each clip's start in the table.
TEST_P(LateHostAtIn, ACaptureStartingAroundInBeginsAtInOrEndsWithItsCause) {
  const uint32_t rate = uint32_t(Deck().Config().rate);
  TapeFrameAdapter adapter;  // outlives the engine's writer
  Engines engines;
  ASSERT_NO_FATAL_FAILURE(Open(&engines));
  constexpr uint32_t kFrames = 8;
  constexpr int kPrerollSeconds = 1;
  auto startedAt = [&](int offset, uint32_t* inTcPosition, uint32_t* writerStart) {
    *inTcPosition = Deck().Position() + 3 * rate;
    const DWORD inTc = Deck().Tape().TimecodeAt(*inTcPosition);
    const DWORD outTc = Deck().Tape().TimecodeAt(*inTcPosition + kFrames);
    adapter.Clear();
    TarnCaptureHandle capture = engines.capture;
    Clock().HoldWhen([capture] {
      CaptureInfo info{};
      TarnCaptureGetVideoCaptureInfo(capture, &info);
      return info.writing != 0;
    });
    ASSERT_EQ(TarnCaptureGetClipTFF(capture, inTc, outTc, kPrerollSeconds, offset, &adapter, 0, nullptr), 0);
    ASSERT_TRUE(Clock().WaitHeld(60s)) << "the writer never started";
    *writerStart = Deck().Position();
    Clock().Release();
    ASSERT_TRUE(WaitForTheEnd(capture)) << "the clip never ended";
  };
  // Where the writer starts after the preroll, against the timecode IN.
  uint32_t inTcPosition = 0, writerStart = 0;
  ASSERT_NO_FATAL_FAILURE(startedAt(int(rate), &inTcPosition, &writerStart));
  const int start = int(writerStart) - int(inTcPosition);
  std::string table = "  the writer started " + std::to_string(start) + " frames from the timecode IN\n";
  for (int early = 3; early >= -3; --early) {
    const int offset = start + early;
    ASSERT_NO_FATAL_FAILURE(startedAt(offset, &inTcPosition, &writerStart));
    const uint32_t in = uint32_t(int(inTcPosition) + offset);
    const std::string name = "the writer started " + std::to_string(int(writerStart) - int(in)) + " from IN";
    SCOPED_TRACE(name);
    Judge(engines.capture, adapter, in, kFrames, name, &table);
  }
  std::printf("%s first pictures:\n%s", GetParam().name, table.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cards, LateHostAtIn,
    ::testing::Values(
        CaptureFamily{"Bridge",
                      "card bridge 0x210 sdia=486i59.94\n"
                      "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:01:00:00\n",
                      VID_FMT_486I_5994},
        CaptureFamily{"Quill",
                      "card quill 9 sdia=1080i50 output=1080i50\n"
                      "vtr card0:0 rate=25 start=10:00:00:00 tape=10:00:00:00-10:01:00:00\n",
                      VID_FMT_1080I_5000}),
    [](const ::testing::TestParamInfo<CaptureFamily>& info) { return std::string(info.param.name); });

// A file write the disk holds back a second and a half (outside the
// layer's waits, as a write to a busy disk is), a few frames into a clip of
// sixty: longer than the engine's records last. On the paced clock the
// engine's writer keeps pace, so the card's time waits for the write: the
// clip holds every frame from IN and the engine counts no drop. (Unpaced,
// the card ran on and the clip ended with the writer behind.)
class SlowWriteAdapter : public TapeFrameAdapter {
 public:
  int WriteVideoFrame(Info& info) override {
    if (++writes_ == 5) std::this_thread::sleep_for(1500ms);
    return TapeFrameAdapter::WriteVideoFrame(info);
  }

 private:
  int writes_ = 0;
};

using SlowDiskOnThePacedClock = LateHostAtIn;

// Not run for now: the writer starts at IN on the word of the deck-control
// handle's poll thread, which does not keep the paced clock's pace yet; on a
// busy host it saw the deck at IN a few frames late in about one run in
// three, and the clip then ended at its start, rightly, with its cause
// ("the clip's start was lost"), before the held-back write this test is
// about. It runs again once the poll thread keeps pace.
TEST_P(SlowDiskOnThePacedClock, DISABLED_AWriteHeldBackDelaysTheCaptureInsteadOfDroppingFrames) {
  const uint32_t rate = uint32_t(Deck().Config().rate);
  SlowWriteAdapter adapter;  // outlives the engine's writer
  Engines engines;
  ASSERT_NO_FATAL_FAILURE(Open(&engines));
  constexpr uint32_t kFrames = 60;
  const uint32_t inPosition = Deck().Position() + 3 * rate;
  const DWORD inTc = Deck().Tape().TimecodeAt(inPosition), outTc = Deck().Tape().TimecodeAt(inPosition + kFrames);
  ASSERT_EQ(TarnCaptureGetClipTFF(engines.capture, inTc, outTc, 1, 0, &adapter, 0, nullptr), 0);
  ASSERT_TRUE(WaitForTheEnd(engines.capture)) << "the clip never ended";
  CaptureInfo info{};
  TarnCaptureGetVideoCaptureInfo(engines.capture, &info);
  // The record is packed: its fields are compared by value.
  const auto framesWritten = info.framesWritten;
  const auto dropCause = info.dropCause;
  EXPECT_EQ(dropCause, uint32_t(DROP_NONE));
  EXPECT_EQ(framesWritten, kFrames);
  const std::vector<TapeFrameAdapter::Picture> pictures = adapter.Pictures();
  ASSERT_EQ(pictures.size(), size_t(kFrames));
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(pictures[i].position, inPosition + i) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Cards, SlowDiskOnThePacedClock,
                         ::testing::Values(CaptureFamily{
                             "Bridge",
                             "card bridge 0x210 sdia=486i59.94\n"
                             "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:01:00:00\n",
                             VID_FMT_486I_5994}),
                         [](const ::testing::TestParamInfo<CaptureFamily>& info) {
                           return std::string(info.param.name);
                         });

// A mode the card cannot capture: the bridge-chip card's capture buffers
// are fixed slots of a standard-definition frame, so it refuses to capture a
// 1080 input (the built-in bench's mode). A deck-controlled clip then ends,
// once the deck has rolled, with no pictures and its cause, and the deck
// stops: never a writer that shows writing with no frames while the deck
// plays on until the user stops it.
using ModeTheCardCannotCapture = LateHostAtIn;

TEST_P(ModeTheCardCannotCapture, AClipEndsWithNoPicturesAndItsCause) {
  const uint32_t rate = uint32_t(Deck().Config().rate);
  TapeFrameAdapter adapter;  // outlives the engine's writer
  Engines engines;
  ASSERT_NO_FATAL_FAILURE(Open(&engines));
  const uint32_t inPosition = Deck().Position() + 3 * rate;
  const DWORD inTc = Deck().Tape().TimecodeAt(inPosition), outTc = Deck().Tape().TimecodeAt(inPosition + 8);
  ASSERT_EQ(TarnCaptureGetClipTFF(engines.capture, inTc, outTc, 1, 0, &adapter, 0, nullptr), 0);
  ASSERT_TRUE(WaitForTheEnd(engines.capture)) << "the clip never ended";
  CaptureInfo info{};
  TarnCaptureGetVideoCaptureInfo(engines.capture, &info);
  // The record is packed: its fields are compared by value.
  const auto writing = info.writing;
  const auto framesWritten = info.framesWritten;
  const auto dropCause = info.dropCause;
  EXPECT_EQ(writing, 0);
  EXPECT_EQ(framesWritten, 0u);
  EXPECT_EQ(dropCause, uint32_t(DROP_OTHER));
  EXPECT_TRUE(adapter.Pictures().empty());
  EXPECT_NE(Deck().Mode(), tarnhw::VtrMode::Play) << "the deck plays on past the clip";
}

INSTANTIATE_TEST_SUITE_P(Cards, ModeTheCardCannotCapture,
                         ::testing::Values(CaptureFamily{
                             "Bridge1080",
                             "card bridge 0x210 sdia=1080i59.94\n"
                             "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:01:00:00\n",
                             VID_FMT_1080I_5994}),
                         [](const ::testing::TestParamInfo<CaptureFamily>& info) {
                           return std::string(info.param.name);
                         });

// The SDI input switched to another mode in mid-clip (its source changed
// over): the clip ends with the pictures taken before the change, from IN
// and in order, and says why (an unstable input), as it does when the input
// loses its signal; no frame of the new mode is filed in the clip as a
// picture of the old one, and the deck stops.
using InputModeChange = LateHostAtIn;

TEST_P(InputModeChange, TheClipEndsAtTheChangeWithItsCause) {
  const uint32_t rate = uint32_t(Deck().Config().rate);
  TapeFrameAdapter adapter;  // outlives the engine's writer
  Engines engines;
  ASSERT_NO_FATAL_FAILURE(Open(&engines));
  constexpr uint32_t kFrames = 30, kBeforeChange = 10;
  const uint32_t inPosition = Deck().Position() + 5 * rate, changeAt = inPosition + kBeforeChange;
  const DWORD inTc = Deck().Tape().TimecodeAt(inPosition), outTc = Deck().Tape().TimecodeAt(inPosition + kFrames);
  Clock().HoldWhen(
      [this, changeAt] { return Deck().Mode() == tarnhw::VtrMode::Play && Deck().Position() == changeAt; });
  ASSERT_EQ(TarnCaptureGetClipTFF(engines.capture, inTc, outTc, 3, 0, &adapter, 0, nullptr), 0);
  ASSERT_TRUE(Clock().WaitHeld(60s)) << "the deck never played up to the change";
  tarnhw::BridgeCard& card = *Booted()->Bridge(0);
  tarnhw::InputSignal signal = card.Signal(tarnhw::BridgeInput::SdiA);
  signal.mode = tarnhw::FindVideoTiming("576i50")->mode;
  card.SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
  Clock().Release();
  ASSERT_TRUE(WaitForTheEnd(engines.capture)) << "the clip never ended";
  std::string table;
  Judge(engines.capture, adapter, inPosition, kFrames, "mode changed", &table);
  std::printf("%s", table.c_str());
  CaptureInfo info{};
  TarnCaptureGetVideoCaptureInfo(engines.capture, &info);
  const auto dropCause = info.dropCause;
  EXPECT_EQ(dropCause, uint32_t(DROP_UNSTABLE_INPUT));
  EXPECT_LE(adapter.Pictures().size(), size_t(kBeforeChange + 1)) << "pictures after the change";
  for (int i = 0; i < 500 && Deck().Mode() == tarnhw::VtrMode::Play; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(Deck().Mode(), tarnhw::VtrMode::Play) << "the deck plays on past the clip";
}

INSTANTIATE_TEST_SUITE_P(Cards, InputModeChange,
                         ::testing::Values(CaptureFamily{
                             "Bridge",
                             "card bridge 0x210 sdia=486i59.94\n"
                             "vtr card0:0 rate=30 drop=1 start=01:00:00:00 tape=01:00:00:00-01:01:00:00\n",
                             VID_FMT_486I_5994}),
                         [](const ::testing::TestParamInfo<CaptureFamily>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
