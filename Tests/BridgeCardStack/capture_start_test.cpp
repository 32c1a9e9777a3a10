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
    card_ = LoomsetFactory4();
    ASSERT_EQ(card_->device_attach(1, 0), 0);
    ASSERT_NE(Booted(), nullptr);
    VARIANT source{};
    source.vt = VT_UI4;
    source.ulVal = 202;
    card_->SetCardProperty(43, &source);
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

  CLoomset4* card_ = nullptr;
};

TEST_P(LateHostAtIn, TheFirstPictureIsInOrTheClipEndsWithItsCause) {
  const tarnhw::VideoTiming& timing = *tarnhw::FindVideoTiming(GetParam().mode);
  const int64_t framePeriod = int64_t(1'000'000'000) * timing.rateDen / timing.rateNum;
  const uint32_t rate = uint32_t(Deck().Config().rate);
  TapeFrameAdapter adapter;  // outlives the engine's writer
  Engines engines;
  TarnSonyRSHandle deck = engines.deck = create_TarnSonyRS(TARNSONYRS_CARD_PORT, nullptr);
  ASSERT_NE(deck, nullptr);
  startPollTimecode_TarnSonyRS(deck);
  TarnCaptureHandle capture = engines.capture = TarnCaptureCreate();
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(TarnCaptureConfig(capture, 1, 2, GetParam().mode, MEM_FMT_V210, UPD_FMT_FRAME, 202, 8, 0,
                              int(TARNSONYRS_CARD_PORT), -1, deck),
            0);
  ASSERT_EQ(TarnCaptureSetTCSource(capture, TC_SOURCE_DECK), 0);
  ASSERT_EQ(TarnCaptureStart(capture, 1), 0);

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
    ASSERT_EQ(TarnCaptureGetClipTFF(capture, inTc, outTc, 3, 0, &adapter, 0, nullptr), 0);
    ASSERT_TRUE(Clock().WaitHeld(60s)) << "the deck never played up to IN";
    // The program's threads settle on the held clock; then the late frame
    // and the one after it pass with none of them running.
    std::this_thread::sleep_for(50ms);
    tarn::clock::Advance(2 * framePeriod);
    tarn::kernel::WaitIdle();
    Clock().Release();
    CaptureInfo info{};
    for (int i = 0; i < 3000; ++i) {
      TarnCaptureGetVideoCaptureInfo(capture, &info);
      if (info.writerFinished) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(info.writerFinished) << "the clip never ended: deck " << tarnhw::VtrModeName(Deck().Mode())
                                     << " at " << int64_t(Deck().Position()) - int64_t(inPosition)
                                     << " from IN, writing " << int(info.writing) << ", preroll and play "
                                     << int(info.prerollAndPlayStarted) << ", " << info.framesWritten
                                     << " frames written";
    const uint32_t written = info.framesWritten, cause = info.dropCause;
    const bool broken = info.timecodeBreak != 0;
    const std::vector<TapeFrameAdapter::Picture> pictures = adapter.Pictures();
    table += "  late at " + name + ": " + std::to_string(pictures.size()) + " pictures" +
             (pictures.empty()
                  ? std::string()
                  : ", the first tape frame " +
                        std::to_string(int64_t(pictures[0].position) - int64_t(inPosition)) + " from IN") +
             ", drop cause " + std::to_string(cause) + (broken ? ", timecode break" : "") + "\n";
    EXPECT_EQ(pictures.size(), size_t(written));
    EXPECT_LE(written, kFrames);
    for (size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].position, inPosition + i) << "picture " << i << " of the clip";
      EXPECT_EQ(pictures[i].fileTimecode, pictures[i].timecode)
          << "picture " << i << " filed under another timecode";
    }
    if (written < kFrames) {
      EXPECT_TRUE(cause != DROP_NONE || broken) << "the clip ended short without a cause";
    }
  }
  std::printf("%s first pictures with the host late:\n%s", GetParam().name, table.c_str());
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

}  // namespace
