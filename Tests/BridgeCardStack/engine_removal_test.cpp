// A card that leaves the bus while the capture engine records from it or
// the playback engine plays out to it, on both card families and the
// layer's clock: no call waits for the card that went, the engines' threads
// end at Stop, and the engine tells its caller what happened.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tarn/clock.h>
#include <windows.h>

#include "Loomset3.h"
#include "TarnCapture.h"
#include "TarnPlayback.h"
#include "stack_fixture.h"

namespace {

struct EngineBench {
  const char* name;
  const char* bench;
};

class EngineCardRemoval : public stack::BootedBench, public ::testing::WithParamInterface<EngineBench> {
 protected:
  EngineCardRemoval() : BootedBench(GetParam().bench, true) {}
  void SetUp() override {
    BootedBench::SetUp();
    // The first open boots the bench.
    ASSERT_NO_FATAL_FAILURE(AttachCard(&probe_));
  }
  void TearDown() override {
    if (probe_) {
      probe_->device_detach();
      LoomsetDestroy(probe_);
    }
    BootedBench::TearDown();
  }
  CLoomset4* probe_ = nullptr;
};

// Waits up to `layerMs` of the layer's time for `done`.
template <class Done>
bool Within(int layerMs, Done done) {
  const int64_t until = tarn::clock::Now() + int64_t(layerMs) * 1'000'000;
  while (!done()) {
    if (tarn::clock::Now() >= until) return false;
    Sleep(10);
  }
  return true;
}

// A clip recorded at once from the card's input when the card goes: the
// clip ends with the frames written so far and the cause of a failed
// transfer (what the application shows as a dropped frame), and no call
// of the engine waits for the card.
TEST_P(EngineCardRemoval, ACaptureEndsItsClipAndSaysWhy) {
  // The input carries SDI A, and its mode is known before the engine
  // takes it for the clip's pictures.
  VARIANT sdiA{};
  sdiA.vt = VT_UI4;
  sdiA.ulVal = 202;
  probe_->SetCardProperty(43, &sdiA);
  Sleep(200);
  TarnCaptureHandle handle = TarnCaptureCreate();
  ASSERT_NE(handle, nullptr);
  // Targa pictures of 32 bits.
  ASSERT_EQ(TarnCaptureConfig(handle, 1, 2, VID_FMT_576I_5000, MEM_FMT_ARGB_PC, UPD_FMT_FRAME, 202, 8, 0, 0, -1,
                              nullptr),
            0);
  ASSERT_EQ(TarnCaptureStart(handle, 0), 0);
  av_buffer frame{};
  std::vector<uint8_t> video(TARNCAPTURE_VIDEO_BYTES), audio(TARNCAPTURE_AUDIO_BYTES);
  frame.video = video.data();
  frame.audio = audio.data();
  ASSERT_TRUE(Within(2000, [&] { return TarnCaptureGetAVFrame(handle, &frame) == 0; }));
  const std::string path =
      testing_support::ScratchRoot() + "/removal_" + GetParam().name + ".0000000.tga";
  const std::u16string wide(path.begin(), path.end());
  ASSERT_EQ(TarnCaptureCrashRecord(handle, reinterpret_cast<const WCHAR*>(wide.c_str())), 0);
  CaptureInfo info{};
  ASSERT_TRUE(Within(4000, [&] {
    TarnCaptureGetVideoCaptureInfo(handle, &info);
    return info.framesWritten >= 3;
  })) << "frames written before the card went: " << info.framesWritten;
  ASSERT_EQ(uint32_t(info.dropCause), uint32_t(DROP_NONE));

  ASSERT_TRUE(Booted()->SurpriseRemoveCard(0));
  EXPECT_TRUE(Within(2000, [&] {
    TarnCaptureGetVideoCaptureInfo(handle, &info);
    return !info.writing && info.dropCause != DROP_NONE;
  })) << "writing " << int(info.writing) << ", cause " << info.dropCause;
  EXPECT_EQ(uint32_t(info.dropCause), uint32_t(DROP_OTHER));
  stack::ReturnsWithin(2000, [&] { TarnCaptureGetAVFrame(handle, &frame); }, "a frame's fetch");
  stack::ReturnsWithin(5000, [&] { TarnCaptureStopRecord(handle); }, "the record's stop");
  stack::ReturnsWithin(5000, [&] { TarnCaptureStop(handle); }, "the capture's stop");
  stack::ReturnsWithin(5000, [&] { TarnCaptureDestroy(handle); }, "the capture engine's end");
}

// Play-out fed frame after frame when the card goes: the status says the
// output stalled with frames waiting (a dropped frame to the application),
// and the feed, a frame's wait, the stop and the engine's end return.
TEST_P(EngineCardRemoval, APlayOutSaysItsOutputStalled) {
  TarnPlaybackHandle handle = TarnPlaybackCreate();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(TarnPlaybackConfig(handle, 1, 0, VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME), 0);
  std::atomic<bool> feeding{true};
  std::atomic<int> fed{0};
  std::thread feeder([&] {
    while (feeding) {
      av_play_buffer* record = nullptr;
      if (!TarnPlaybackGetFreeAVBuffer(handle, &record) || !record) {
        Sleep(10);
        continue;
      }
      std::memset(record->pVideoBuffer + record->videoOffset, 0x80, 64);
      record->audioSamples = 0;
      if (TarnPlaybackPutPlayAVBuffer(handle, record)) ++fed;
    }
  });
  ASSERT_TRUE(Within(2000, [&] { return fed >= 3; }));
  ASSERT_EQ(TarnPlaybackStart(handle, 0), 0);
  PlaybackInfo info{};
  ASSERT_TRUE(Within(2000, [&] { return fed >= 12; })) << "frames played before the card went";
  TarnPlaybackGetVideoPlaybackInfo(handle, &info);
  ASSERT_EQ(uint32_t(info.status), uint32_t(TARNPLAYBACK_STATUS_NONE));

  ASSERT_TRUE(Booted()->SurpriseRemoveCard(0));
  EXPECT_TRUE(Within(2000, [&] {
    TarnPlaybackGetVideoPlaybackInfo(handle, &info);
    return info.status != TARNPLAYBACK_STATUS_NONE;
  }));
  EXPECT_EQ(uint32_t(info.status), uint32_t(TARNPLAYBACK_STATUS_DROPPED));
  stack::ReturnsWithin(2000, [&] { TarnPlaybackWaitAFrame(handle, 1); }, "a frame's wait");
  feeding = false;
  stack::ReturnsWithin(2000, [&] { feeder.join(); }, "the feed");
  stack::ReturnsWithin(5000, [&] { TarnPlaybackStop(handle); }, "the play-out's stop");
  stack::ReturnsWithin(5000, [&] { TarnPlaybackDestroy(handle); }, "the playback engine's end");
}

INSTANTIATE_TEST_SUITE_P(
    BothFamilies, EngineCardRemoval,
    ::testing::Values(EngineBench{"Bridge", "card bridge 0x210 sdia=576i50\n"},
                      EngineBench{"Newest", "card quill 9 sdia=576i50 output=576i50\n"}),
    [](const ::testing::TestParamInfo<EngineBench>& info) { return std::string(info.param.name); });

}  // namespace
