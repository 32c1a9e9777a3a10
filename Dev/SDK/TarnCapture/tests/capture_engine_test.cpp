// The engine on an in-memory card: configuration, start and stop, preview,
// crash records through adapters, and stopping under a writer.
#include <TFFileAdapters.h>
#include <TFFormatAdapter.h>
#include <TarnCapture.h>
#include <TarnSonyRS.h>
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureEngine.h"
#include "tarn/clock.h"
#include "testing/locked_memory.h"
#include "tool_runner.h"
#include "vtr/VtrLine.h"
#include "vtr/VtrModel.h"

namespace {

using namespace std::chrono_literals;

using testing_support::LockedKb;
using testing_support::MayLock;

// CaptureInfo is packed; the checks read an aligned copy.
struct Status {
  uint32_t dropCause, framesWritten, firstFrame, lastFrame;
  bool running, writing, writerFinished, timecodeBreak;
};
Status StatusOf(TarnCaptureHandle handle) {
  CaptureInfo info{};
  TarnCaptureGetVideoCaptureInfo(handle, &info);
  return Status{info.dropCause,    info.framesWritten, info.firstFrame,          info.lastFrame,
                info.running != 0, info.writing != 0,  info.writerFinished != 0, info.timecodeBreak != 0};
}

// An adapter that keeps what it was given: the frame index the card wrote at
// the start of each image, the frame's timecode and the audio.
class RecordingAdapter : public CTarnFormatAdapter {
 public:
  int WriteVideoFrame(Info& info) override {
    auto& frame = static_cast<TFFA_VideoFrameInfo&>(info);
    if (delay.count()) std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(m);
    if (failAt >= 0 && int(frames.size()) == failAt) {
      failAt = -1;
      return 0;
    }
    uint64_t index = 0;
    std::memcpy(&index, static_cast<BYTE*>(frame.buffer) + frame.dataOffset, sizeof index);
    frames.push_back(index);
    timecodes.push_back(frame.timeCode);
    return 1;
  }
  int WriteAudioSamples(int, void* buffer, int, int count) override {
    std::lock_guard<std::mutex> lock(m);
    chunks.push_back(uint32_t(count));
    const int16_t* s = static_cast<const int16_t*>(buffer);
    samples.insert(samples.end(), s, s + count * channels);
    return 1;
  }
  std::vector<uint64_t> Frames() {
    std::lock_guard<std::mutex> lock(m);
    return frames;
  }

  std::mutex m;
  std::vector<uint64_t> frames;
  std::vector<DWORD> timecodes;
  std::vector<uint32_t> chunks;
  std::vector<int16_t> samples;
  int channels = 2;
  int failAt = -1;
  std::chrono::milliseconds delay{0};
};

// One card, its field clock stepped by a thread of the test a frame at a time,
// each step after the engine has taken the previous frame (or a short while).
class CaptureOnCard : public ::testing::Test {
 protected:
  // audioRingFrames: the sample frames the card's sound ring holds (0: the
  // card's default, seconds of them).
  void Fit(unsigned cardType, unsigned inputMode, unsigned captureBuffers = 8, unsigned audioRingFrames = 0) {
    tarn::VirtualCardConfig config;
    config.card_type = cardType;
    config.capture_buffers = captureBuffers;
    if (audioRingFrames) config.audio_ring_frames = audioRingFrames;
    config.input_mode[0] = inputMode;
    card_ = bench_.AddCard(config);
    install_ = bench_.Install();
    handle_ = TarnCaptureCreate();
    ASSERT_NE(handle_, nullptr);
  }
  void SetUp() override {}
  void TearDown() override {
    StartClock();
    if (handle_) TarnCaptureDestroy(handle_);
    handle_ = nullptr;
    StopClock();
    bench_.ReleaseWaiters();
  }
  void StartClock() {
    if (clock_.joinable()) return;
    run_.store(true);
    clock_ = std::thread([this] {
      while (run_.load()) {
        const size_t before = bench_.Calls("video_capture_compost").size();
        bench_.StepFrames(1);
        for (int i = 0; i < 40 && run_.load(); ++i) {
          if (bench_.Calls("video_capture_compost").size() > before) break;
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  void StopClock() {
    if (!clock_.joinable()) return;
    run_.store(false);
    clock_.join();
  }
  Status Info() { return StatusOf(handle_); }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  int ConfigDefault(int audioMask = 0) {
    return TarnCaptureConfig(handle_, 1, 2, VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME, -1, 8, audioMask,
                             0, -1, nullptr);
  }

  tarn::VirtualCardBench bench_;
  tarn::VirtualCard card_{bench_.Card(0)};
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> install_;
  TarnCaptureHandle handle_ = nullptr;
  std::thread clock_;
  std::atomic<bool> run_{false};
};

TEST_F(CaptureOnCard, ConfigAttachesOnlyACardThatWasFound) {
  Fit(25, VID_FMT_576I_5000);
  EXPECT_EQ(TarnCaptureConfig(handle_, 0, 2, 0, MEM_FMT_V210, 1, -1, 8, 0, 0, -1, nullptr), -1);
  EXPECT_EQ(TarnCaptureConfig(handle_, 2, 2, 0, MEM_FMT_V210, 1, -1, 8, 0, 0, -1, nullptr), -1);
  EXPECT_TRUE(bench_.Calls("device_attach").empty()) << "nothing attached";
  ASSERT_EQ(ConfigDefault(), 0);
  int mode = -1, pixels = 0, lines = 0;
  TarnCaptureGetVideoInfo(handle_, &mode, &pixels, &lines);
  EXPECT_EQ(mode, int(VID_FMT_576I_5000));
  EXPECT_EQ(pixels, 720);
  EXPECT_EQ(lines, 576);
  int bytes = 0, value = 0;
  TarnCaptureGetGoldenValue(handle_, &bytes, &value);
  EXPECT_EQ(bytes, LoomsetFrameBytes(VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME));
  EXPECT_EQ(value, 7680);
  EXPECT_EQ(TarnCaptureGetDeckControl(handle_), nullptr) << "no deck asked for";
  int total = 9, done = 9;
  EXPECT_EQ(TarnCaptureGetProgressInformation(handle_, &total, &done), -1);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(TarnCaptureSetInOutPoints(handle_, 0x100, 0x200, nullptr), -1) << "no deck";
  EXPECT_EQ(TarnCaptureGetClipTFF(handle_, 0x100, 0x200, 5, 0, nullptr, 0, nullptr), -1);
}

TEST_F(CaptureOnCard, WideModeIsUsedWhenTheCardReportsItsNarrowTwin) {
  const struct {
    unsigned input;
    int requested, used;
  } kCases[] = {
      {VID_FMT_1080PSF_2400, VID_FMT_2048_1080PSF_2400, VID_FMT_2048_1080PSF_2400},
      {VID_FMT_1080I_5994, VID_FMT_2048_1080PSF_2400, VID_FMT_1080I_5994},
  };
  Fit(25, kCases[0].input);
  for (const auto& c : kCases) {
    card_.SetInputSignal(2, c.input);
    ASSERT_EQ(TarnCaptureConfig(handle_, 1, 2, c.requested, MEM_FMT_V210, 1, -1, 8, 0, 0, -1, nullptr), 0);
    int mode = -1;
    TarnCaptureGetVideoInfo(handle_, &mode, nullptr, nullptr);
    EXPECT_EQ(mode, c.used) << c.input;
  }
}

// The records' memory is locked when a capture starts, not when the handle
// is made or configured: a program that makes its engines at start-up holds
// no locked memory until it captures. Of each record's video only the mode's
// frame is locked.
TEST_F(CaptureOnCard, TheRecordsAreLockedWhenACaptureStartsNotWhenTheHandleIsMade) {
  const uint64_t pool = uint64_t{TARNCAPTURE_BUFFERS} * TARNCAPTURE_VIDEO_BYTES;
  if (!MayLock(pool)) GTEST_SKIP() << "this process may not lock the records";
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(), 0);
  EXPECT_LT(LockedKb(), long(TARNCAPTURE_VIDEO_BYTES / 1024)) << "locked before the capture started";
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  const int frame = LoomsetFrameBytes(VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME);
  ASSERT_GT(frame, 0);
  const uint64_t frames = uint64_t{TARNCAPTURE_BUFFERS} * uint64_t(frame);
  EXPECT_GE(LockedKb(), long(frames / 1024));
  // A standard-definition capture does not pin ten records of the largest frame.
  EXPECT_LT(LockedKb(), long(pool / 2 / 1024)) << "records locked whole";
  StartClock();  // the capture thread ends at a frame
  EXPECT_EQ(TarnCaptureStop(handle_), 0);
}

TEST_F(CaptureOnCard, StartStopAndPreview) {
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(), 0);
  av_buffer frame{};
  EXPECT_EQ(TarnCaptureGetAVFrame(handle_, &frame), 1) << "stopped";
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  EXPECT_EQ(TarnCaptureStart(handle_, 1), -1) << "already running";
  EXPECT_EQ(TarnCaptureGetAVFrame(handle_, &frame), 1) << "no frame yet";
  EXPECT_TRUE(Info().running);
  StartClock();
  ASSERT_TRUE(WaitFor([&] { return TarnCaptureGetAVFrame(handle_, &frame) == 0; }));
  uint64_t index = ~0ull;
  std::memcpy(&index, frame.video, sizeof index);
  EXPECT_LT(index, 1000u);
  EXPECT_GE(frame.bufferId, 16u);
  EXPECT_LE(frame.bufferId, 25u);
  EXPECT_EQ(frame.memoryFormat, uint32_t(MEM_FMT_V210));
  EXPECT_EQ(frame.audioSamples, 0u) << "no audio asked for";
  EXPECT_EQ(TarnCaptureStop(handle_), 0);
  EXPECT_FALSE(Info().running);
  EXPECT_EQ(TarnCaptureGetAVFrame(handle_, &frame), 1) << "stopped";
  // And again.
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return TarnCaptureGetAVFrame(handle_, &frame) == 0; }));
  EXPECT_EQ(TarnCaptureStop(handle_), 0);
}

// A preview frame stays the caller's until it asks for the next one: however
// many frames the card captures meanwhile (more than the engine's ten
// records), the picture it was handed is not filled again under it; once it
// asks again, the record goes back into the pool.
TEST_F(CaptureOnCard, APreviewFrameIsNotRefilledUntilTheNextIsAskedFor) {
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(), 0);
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  av_buffer held{};
  ASSERT_TRUE(WaitFor([&] { return TarnCaptureGetAVFrame(handle_, &held) == 0; }));
  uint64_t index = 0;
  std::memcpy(&index, held.video, sizeof index);
  const size_t captured = bench_.Calls("video_capture_compost").size();
  ASSERT_TRUE(WaitFor([&] { return bench_.Calls("video_capture_compost").size() >= captured + 25; }));
  uint64_t now = ~0ull;
  std::memcpy(&now, held.video, sizeof now);
  EXPECT_EQ(now, index) << "the held picture was captured into again";

  // Asked again, the engine hands newer frames and the old record is used
  // again: all ten records keep the card's frames flowing.
  std::vector<uint32_t> ids;
  for (int n = 0; n < 30; ++n) {
    av_buffer frame{};
    ASSERT_TRUE(WaitFor([&] { return TarnCaptureGetAVFrame(handle_, &frame) == 0; }));
    uint64_t newer = 0;
    std::memcpy(&newer, frame.video, sizeof newer);
    EXPECT_GT(newer, index);
    ids.push_back(frame.bufferId);
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), held.bufferId), ids.end()) << "the record came back into the pool";
  EXPECT_EQ(TarnCaptureStop(handle_), 0);
}

TEST_F(CaptureOnCard, CrashRecordWritesEveryCardFrameWithItsAudio) {
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(0x3), 0);
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  RecordingAdapter adapter;
  ASSERT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 512, &adapter, false), 0);
  EXPECT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 512, &adapter, false), -1) << "one writer at a time";
  ASSERT_TRUE(WaitFor([&] { return adapter.Frames().size() >= 12; }));
  EXPECT_EQ(TarnCaptureStopRecord(handle_), 0);
  ASSERT_TRUE(WaitFor([&] { return Info().writerFinished; }));
  TarnCaptureStop(handle_);

  const Status info = Info();
  EXPECT_EQ(info.dropCause, 0u);
  std::lock_guard<std::mutex> lock(adapter.m);
  ASSERT_GE(adapter.frames.size(), 12u);
  EXPECT_EQ(info.framesWritten, adapter.frames.size());
  for (size_t i = 1; i < adapter.frames.size(); ++i)
    EXPECT_EQ(adapter.frames[i], adapter.frames[i - 1] + 1) << "frame " << i;
  ASSERT_EQ(adapter.chunks.size(), adapter.frames.size());
  for (uint32_t n : adapter.chunks) EXPECT_EQ(n, 1920u);
  // The card's samples in order: sample k of channel c is (k * 16 + c) & 0x7FFF.
  ASSERT_EQ(adapter.samples.size(), adapter.chunks.size() * 1920 * 2);
  for (size_t k = 1; k < adapter.samples.size() / 2; ++k) {
    ASSERT_EQ(adapter.samples[2 * k] & 0x7FFF, (adapter.samples[2 * k - 2] + 16) & 0x7FFF) << k;
    ASSERT_EQ(adapter.samples[2 * k + 1], adapter.samples[2 * k] + 1) << k;
  }
}

// The crash recording's writer held back for longer than the card's sound
// ring (eight frames here), though not its picture buffers: the recording
// ends before the first frame whose sound the ring lost, and says the writer
// fell behind; every frame written carries its own sound.
TEST_F(CaptureOnCard, CrashRecordEndsBeforeAFrameWhoseSoundTheCardLost) {
  Fit(25, VID_FMT_576I_5000, 16, 8 * 1920);
  card_.SetAudioSource([](uint64_t sample, unsigned) { return int16_t(sample / 1920); });
  ASSERT_EQ(ConfigDefault(0x3), 0);
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  class HeldAdapter : public RecordingAdapter {
   public:
    int WriteVideoFrame(::Info& info) override {
      if (Frames().empty() && hold) hold();
      return RecordingAdapter::WriteVideoFrame(info);
    }
    std::function<void()> hold;
  } adapter;
  // The engine's records spent, the card holds ten frames not moved, their
  // sound not read: two more than its sound ring keeps, and the sixteen
  // picture buffers still have room. The clock stands still from there.
  adapter.hold = [this] {
    auto moved = [&] { return bench_.Calls("system_buffer_read_ex").size(); };
    WaitFor([&] { return card_.Captured(2).size() >= moved() + 10; });
    StopClock();
  };
  ASSERT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 0, &adapter, false), 0);
  const bool ended = WaitFor([&] { return Info().writerFinished; });
  if (!ended) TarnCaptureStopRecord(handle_);
  ASSERT_TRUE(ended) << "the recording went on past the lost sound, " << adapter.Frames().size()
                     << " frames written";
  const Status info = Info();
  std::lock_guard<std::mutex> lock(adapter.m);
  ASSERT_FALSE(adapter.frames.empty()) << "drop cause " << info.dropCause;
  EXPECT_EQ(info.dropCause, uint32_t(DROP_WRITER_BEHIND));
  EXPECT_EQ(info.framesWritten, adapter.frames.size());
  EXPECT_LE(adapter.frames.size(), 10u) << "the frames from the first whose sound was lost";
  EXPECT_EQ(card_.DroppedCaptures(2), 0u) << "a picture lost too";
  ASSERT_EQ(adapter.chunks.size(), adapter.frames.size()) << "each frame written with its sound";
  int64_t lag = 0;
  for (size_t i = 0; i < adapter.frames.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(adapter.chunks[i], 1920u);
    const int16_t* sound = &adapter.samples[i * 1920 * 2];
    for (size_t k = 0; k < 1920u * 2; ++k) ASSERT_EQ(sound[k], sound[0]) << "sample " << k;
    const int64_t frameLag = int64_t(adapter.frames[i]) - sound[0];
    if (i == 0) lag = frameLag;
    EXPECT_EQ(frameLag, lag) << "the sound of another frame";
    if (i) {
      EXPECT_EQ(adapter.frames[i], adapter.frames[i - 1] + 1);
    }
  }
}

TEST_F(CaptureOnCard, SingleFrameAndRefusedRequests) {
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(), 0);
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  RecordingAdapter adapter;
  EXPECT_EQ(TarnCaptureCrashRecordTFF(handle_, nullptr, 0, nullptr, true), -1);
  EXPECT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, int(TARNCAPTURE_VIDEO_BYTES), nullptr, true), -1)
      << "no room for the frame behind that offset";
  EXPECT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, -4, nullptr, true), -1);
  ASSERT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 0, nullptr, true), 0);
  ASSERT_TRUE(WaitFor([&] { return Info().writerFinished; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(adapter.Frames().size(), 1u);
  EXPECT_EQ(Info().framesWritten, 1u);
  EXPECT_FALSE(Info().writing);
  // The engine's own TGA files are refused once the caller's adapters were used.
  EXPECT_EQ(TarnCaptureCrashRecord(handle_, u"C:\\tmp\\never"), -1);
}

// A numbered Targa file per frame through the engine's own adapter: every
// card frame in order, each file a 32-bit 720x576 picture read back from disk.
TEST_F(CaptureOnCard, CrashRecordIntoItsOwnTargaFiles) {
  Fit(25, VID_FMT_576I_5000);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tarncapture_tga_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::u16string path = (folder / "clip.0000000.tga").u16string();
  ASSERT_EQ(TarnCaptureConfig(handle_, 1, 2, VID_FMT_576I_5000, MEM_FMT_ARGB_PC, UPD_FMT_FRAME, -1, 8, 0, 0,
                              -1, nullptr),
            0);
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  EXPECT_EQ(TarnCaptureCrashRecord(handle_, nullptr), -1);
  ASSERT_EQ(TarnCaptureCrashRecord(handle_, path.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return Info().framesWritten >= 6 || Info().writerFinished; }));
  EXPECT_EQ(TarnCaptureStopRecord(handle_), 0);
  TarnCaptureStop(handle_);
  const Status info = Info();
  EXPECT_EQ(info.dropCause, 0u);
  ASSERT_GE(info.framesWritten, 6u);

  const size_t pixels = 720 * 576 * 4;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), info.framesWritten);
  uint64_t previous = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    std::ifstream in(files[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 32 + pixels);
    EXPECT_EQ(bytes[2], 2) << "uncompressed true-colour";
    EXPECT_EQ(bytes[12] | bytes[13] << 8, 720);
    EXPECT_EQ(bytes[14] | bytes[15] << 8, 576);
    EXPECT_EQ(bytes[16], 32);
    uint64_t index = 0;
    std::memcpy(&index, bytes.data() + 32, sizeof index);
    if (i > 0) {
      EXPECT_EQ(index, previous + 1);
    }
    previous = index;
    EXPECT_EQ(bytes[32 + 8], 2) << "the card's channel number follows the index";
  }
  // Pictures the Targa writer cannot hold are refused up front.
  const struct {
    unsigned mode;
    int memoryFormat;
  } kRefused[] = {{VID_FMT_576I_5000, MEM_FMT_V210}, {VID_FMT_720P_5994, MEM_FMT_ARGB_PC}};
  const auto before = std::distance(std::filesystem::directory_iterator(folder), {});
  for (const auto& c : kRefused) {
    card_.SetInputSignal(2, c.mode);
    ASSERT_EQ(TarnCaptureConfig(handle_, 1, 2, int(c.mode), c.memoryFormat, UPD_FMT_FRAME, -1, 8, 0, 0, -1,
                                nullptr),
              0);
    EXPECT_EQ(TarnCaptureCrashRecord(handle_, path.c_str()), -1) << c.mode << " " << c.memoryFormat;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), before) << "no file made";
  std::filesystem::remove_all(folder);
}

// Each frame carries the timecode the card stored with it, from the source
// chosen (the card's first, second or third timecode), as a packed word:
// the card's timecode of frame n is the start timecode plus n frames.
// Standard definition has no second timecode: it reads 0, never a timecode
// left in the record by an earlier frame. The card keeps the timecodes of its
// newest frame only: the checked frames come one at a time and three at a
// time (the engine then reads the store after the card moved on for the
// first two), each step once the engine has written every frame the card
// holds.
TEST_F(CaptureOnCard, CardTimecodeOfEachFrameFromEverySource) {
  const struct {
    unsigned mode;
    int source;
    uint32_t fps;
    bool present;
  } kCases[] = {
      {VID_FMT_1080I_5994, TC_SOURCE_RP188_1, 30, true}, {VID_FMT_1080I_5994, TC_SOURCE_RP188_2, 30, true},
      {VID_FMT_1080I_5994, TC_SOURCE_RP188_3, 30, true}, {VID_FMT_576I_5000, TC_SOURCE_RP188_1, 25, true},
      {VID_FMT_576I_5000, TC_SOURCE_RP188_2, 25, false}, {VID_FMT_576I_5000, TC_SOURCE_RP188_3, 25, true},
  };
  constexpr size_t kChecked = 8;
  Fit(25, VID_FMT_576I_5000);
  auto bcd = [](uint32_t v) { return (v / 10) << 4 | (v % 10); };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " source " << c.source);
    card_.SetInputSignal(2, c.mode);
    card_.SetInputTimecode(1, 2, 59, c.fps - 8);  // the seconds and minutes carry during the clip
    ASSERT_EQ(
        TarnCaptureConfig(handle_, 1, 2, int(c.mode), MEM_FMT_V210, UPD_FMT_FRAME, -1, 8, 0, 0, -1, nullptr),
        0);
    TarnCaptureSetTCSource(handle_, c.source);
    ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
    StartClock();
    RecordingAdapter adapter;
    ASSERT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 0, nullptr, false), 0);
    ASSERT_TRUE(WaitFor([&] { return adapter.Frames().size() >= 2; }));
    StopClock();
    // Written up to the card's newest frame: nothing left on the card.
    auto caughtUp = [&] {
      const std::vector<uint64_t> written = adapter.Frames();
      return !written.empty() && written.back() == card_.Captured(2).back().frame_index;
    };
    ASSERT_TRUE(WaitFor(caughtUp, 5000ms));
    const size_t first = adapter.Frames().size();
    for (size_t i = 0; i < kChecked; ++i) {
      bench_.StepFrames(i % 2 ? 3 : 1);
      ASSERT_TRUE(WaitFor(caughtUp, 5000ms)) << i;
    }
    StartClock();
    TarnCaptureStopRecord(handle_);
    TarnCaptureStop(handle_);
    EXPECT_EQ(Info().dropCause, 0u);
    std::lock_guard<std::mutex> lock(adapter.m);
    ASSERT_GE(adapter.frames.size(), first + 2 * kChecked);
    for (size_t i = first; i < first + 2 * kChecked; ++i) {
      const uint32_t total = ((1 * 60 + 2) * 60 + 59) * c.fps + (c.fps - 8) + uint32_t(adapter.frames[i]);
      const uint32_t f = total % c.fps, sec = total / c.fps % 60, min = total / c.fps / 60 % 60,
                     h = total / c.fps / 3600;
      const uint32_t expected = c.present ? bcd(f) | bcd(sec) << 8 | bcd(min) << 16 | bcd(h) << 24 : 0;
      EXPECT_EQ(adapter.timecodes[i], expected) << "card frame " << adapter.frames[i];
    }
  }
}

// A writer slower than the card uses up the engine's records: the engine
// holds the card frame it has taken until one comes back. A record the
// writer gives back is filled at once, not at the card's next field (on a
// still clock there is none, and the frame would wait for good).
TEST_F(CaptureOnCard, ARecordTheWriterGivesBackIsFilledWithoutAnotherField) {
  class GatedAdapter : public RecordingAdapter {
   public:
    int WriteVideoFrame(::Info& info) override {
      {
        std::unique_lock<std::mutex> lock(gateLock);
        ++entered;
        gate.wait(lock, [this] { return open; });
      }
      return RecordingAdapter::WriteVideoFrame(info);
    }
    void Open() {
      std::lock_guard<std::mutex> lock(gateLock);
      open = true;
      gate.notify_all();
    }
    std::mutex gateLock;
    std::condition_variable gate;
    bool open = false;
    std::atomic<int> entered{0};
  };
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(), 0);
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  GatedAdapter adapter;
  ASSERT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 0, nullptr, false), 0);
  auto moved = [&] { return bench_.Calls("system_buffer_read_ex").size(); };
  auto captured = [&] { return card_.Captured(2).size(); };
  // Every record waits for the writer: the card's frames pile up unmoved.
  ASSERT_TRUE(WaitFor([&] { return adapter.entered.load() > 0 && captured() >= moved() + 3; }));
  StopClock();
  adapter.Open();
  // On a still clock every frame the card holds is moved as records come back.
  EXPECT_TRUE(WaitFor([&] { return moved() == captured(); }, 5000ms))
      << moved() << " of " << captured() << " moved: a frame waited for a field";
  StartClock();
  TarnCaptureStopRecord(handle_);
  EXPECT_TRUE(WaitFor([&] { return Info().writerFinished; }));
}

TEST_F(CaptureOnCard, AFrameTheAdapterRefusesEndsTheClipUncounted) {
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(), 0);
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  RecordingAdapter adapter;
  adapter.failAt = 3;
  ASSERT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 0, nullptr, false), 0);
  ASSERT_TRUE(WaitFor([&] { return Info().writerFinished; }));
  const Status info = Info();
  EXPECT_EQ(info.dropCause, uint32_t(DROP_WRITE_FAILED));
  EXPECT_EQ(info.framesWritten, 3u);
  EXPECT_EQ(adapter.Frames().size(), 3u);
  int flag = 0;
  EXPECT_TRUE(TarnCaptureHasDropFrame(handle_, &flag));
  EXPECT_EQ(flag, 1);
}

TEST_F(CaptureOnCard, AFailedTransferIsADropNotAFrame) {
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(), 0);
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  RecordingAdapter adapter;
  ASSERT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 0, nullptr, false), 0);
  ASSERT_TRUE(WaitFor([&] { return adapter.Frames().size() >= 3; }));
  card_.InjectFault(tarn::VirtualCardFault::Dma);
  ASSERT_TRUE(WaitFor([&] { return Info().writerFinished; }));
  EXPECT_EQ(Info().dropCause, uint32_t(DROP_OTHER));
  // The frame that failed is missing; the one after it ends the clip. No
  // frame appears twice and none out of order.
  const std::vector<uint64_t> frames = adapter.Frames();
  ASSERT_GE(frames.size(), 4u);
  for (size_t i = 1; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1) << i;
  EXPECT_EQ(frames.back(), frames[frames.size() - 2] + 2);
  EXPECT_EQ(Info().framesWritten, frames.size());
}

// Stopping while the adapter is busy with a frame: every order ends with
// the writer joined before anything it uses is freed.
TEST_F(CaptureOnCard, StoppingUnderASlowWriter) {
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(0x3), 0);
  RecordingAdapter adapter;
  adapter.delay = 60ms;
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  ASSERT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 0, &adapter, false), 0);
  ASSERT_TRUE(WaitFor([&] { return TarnCaptureIsWriteInProgress(handle_, nullptr); }));
  EXPECT_EQ(TarnCaptureStopRecord(handle_), 0);
  EXPECT_EQ(TarnCaptureStop(handle_), 0);
  EXPECT_TRUE(Info().writerFinished) << "Stop joined the writer";
  TarnCaptureDestroy(handle_);
  handle_ = nullptr;
  const size_t written = adapter.Frames().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(adapter.Frames().size(), written) << "nothing written after Destroy";
}

TEST_F(CaptureOnCard, DestroyWhileWriting) {
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(0x3), 0);
  RecordingAdapter adapter;
  adapter.delay = 60ms;
  ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
  StartClock();
  ASSERT_EQ(TarnCaptureCrashRecordTFF(handle_, &adapter, 0, &adapter, false), 0);
  ASSERT_TRUE(WaitFor([&] { return TarnCaptureIsWriteInProgress(handle_, nullptr); }));
  TarnCaptureDestroy(handle_);
  handle_ = nullptr;
  const size_t written = adapter.Frames().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(adapter.Frames().size(), written);
}

// The layer's clock in virtual time for a test's body.
struct VirtualClock {
  VirtualClock() { tarn::clock::UseVirtual(); }
  ~VirtualClock() { tarn::clock::UseReal(); }
};

// Runs `call` on a thread of its own while the layer's clock moves on a
// millisecond at a time, so that whatever it waits out on the clock comes.
void WithClockMoving(const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  while (!done) {
    tarn::clock::WaitForSleepers(1, 1ms);
    tarn::clock::Advance(tarn::clock::kNsPerMs);
  }
  t.join();
}

// A card whose sync waits all end at once with a failure: the capture thread
// issues the next one 20 ms of the layer's clock after the last, not at once
// (at real-time priority that would keep a processor spinning: thousands of
// waits where the clock shows 51).
TEST_F(CaptureOnCard, SyncWaitsThatFailAtOnceAreIssuedAgainAfterAPause) {
  Fit(25, VID_FMT_576I_5000);
  ASSERT_EQ(ConfigDefault(), 0);
  card_.InjectFault(tarn::VirtualCardFault::SyncWaitEnds, 1000000);
  auto waits = [&] { return bench_.Calls("tarn_wait_video_sync_async").size(); };
  {
    VirtualClock clock;
    ASSERT_EQ(TarnCaptureStart(handle_, 1), 0);
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1)) << "the thread never rests: " << waits() << " waits";
    EXPECT_EQ(waits(), 1u);
    // A second of the clock, a millisecond at a time, each step once the
    // thread rests again.
    for (size_t ms = 1; ms <= 1000; ++ms) {
      tarn::clock::Advance(tarn::clock::kNsPerMs);
      if (ms % 20 == 0) {
        ASSERT_TRUE(WaitFor([&] { return waits() >= 1 + ms / 20; }, 10000ms)) << ms;
      }
      ASSERT_TRUE(tarn::clock::WaitForSleepers(1)) << "at " << ms << " ms: " << waits() << " waits";
    }
    EXPECT_EQ(waits(), 51u);
    WithClockMoving([&] { EXPECT_EQ(TarnCaptureStop(handle_), 0); });
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Clips from tape: the deck on the card's RS-422 port plays its tape into the
// card's input; each card frame carries the tape position under the heads and
// that position's timecode.

namespace {

struct TapeStamp {
  uint32_t position;
  uint32_t timecode;
};

class TapeBench {
 public:
  // audioRingFrames: the sample frames the card's sound ring holds (0: the
  // card's default, seconds of them).
  explicit TapeBench(int audioMask = 0x3, unsigned audioRingFrames = 0) {
    tarn::VirtualCardConfig config;
    config.card_type = 25;
    config.capture_buffers = 16;
    if (audioRingFrames) config.audio_ring_frames = audioRingFrames;
    config.input_mode[0] = VID_FMT_576I_5000;
    card_ = bench_.AddCard(config);
    install_ = bench_.Install();
    tarnhw::VtrConfig deck;
    deck.rate = 25;
    deck.cueMinimumFrames = 4;
    vtr_ = std::make_unique<tarnhw::VtrModel>(deck);
    tarn::SerialFarEnd farEnd = card_.Serial(0);
    line_ = std::make_shared<tarnhw::VtrLine>(
        *vtr_, [farEnd](const uint8_t* bytes, size_t count) mutable { farEnd.Write(bytes, count); });
    auto line = line_;
    farEnd.SetOnBytes([line](const uint8_t* bytes, size_t count) { line->FromController(bytes, count); },
                      true);
    tarnhw::VtrModel* vtr = vtr_.get();
    auto taken = takenPosition_;
    card_.SetCaptureSource([vtr, taken](unsigned, uint64_t, std::vector<uint8_t>& frame) {
      TapeStamp stamp{};
      vtr->OutputFrame(&stamp.position, &stamp.timecode, nullptr);
      taken->store(stamp.position);
      if (frame.size() < sizeof stamp) frame.resize(sizeof stamp);
      std::memcpy(frame.data(), &stamp, sizeof stamp);
    });
    deck_ = create_TarnSonyRS(0x20, nullptr);
    audioMask_ = audioMask;
  }
  ~TapeBench() {
    polling_.store(false);
    StartClock();
    if (handle_) TarnCaptureDestroy(handle_);
    if (deck_) destroy_TarnSonyRS(deck_);
    StopClock();
    bench_.ReleaseWaiters();
  }
  bool Open() {
    if (!deck_) return false;
    startPollTimecode_TarnSonyRS(deck_);
    polling_.store(true);
    handle_ = TarnCaptureCreate();
    if (!handle_) return false;
    StartClock();
    if (TarnCaptureConfig(handle_, 1, 2, VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME, -1, 8, audioMask_,
                          0x20, -1, deck_) != 0)
      return false;
    TarnCaptureSetTCSource(handle_, TC_SOURCE_DECK);
    return TarnCaptureStart(handle_, 1) == 0;
  }
  // One deck frame at a time, once the deck's poll has read the last one and
  // the engine has taken it (or a short while has passed).
  void StartClock() {
    if (clock_.joinable()) return;
    run_.store(true);
    clock_ = std::thread([this] {
      while (run_.load()) {
        bench_.WaitUntilWaiting(polling_.load() ? 2 : 1, 500);
        const size_t before = bench_.Calls("video_capture_compost").size();
        vtr_->OnVideoFrame();
        if (beforeFrame_) beforeFrame_(vtr_->Position());
        bench_.StepFields(2);
        const uint32_t now = card_.FieldCount(2);
        for (int i = 0; i < 100 && run_.load(); ++i) {
          TarnDeckTimecode read{};
          const bool polled =
              !polling_.load() || (cmd_GetTimecode_TarnSonyRS(deck_, &read) && read.fieldCount >= now);
          if (polled && bench_.Calls("video_capture_compost").size() > before) break;
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  void StopClock() {
    if (!clock_.joinable()) return;
    run_.store(false);
    clock_.join();
  }
  Status Info() { return StatusOf(handle_); }

  tarn::VirtualCardBench bench_;
  tarn::VirtualCard card_{bench_.Card(0)};
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> install_;
  std::unique_ptr<tarnhw::VtrModel> vtr_;
  std::shared_ptr<tarnhw::VtrLine> line_;
  TarnSonyRSHandle deck_ = nullptr;
  TarnCaptureHandle handle_ = nullptr;
  int audioMask_ = 0;
  // Called with the tape position under the heads before the card takes
  // each frame; set before Open.
  std::function<void(uint32_t)> beforeFrame_;
  // The tape position of the frame the card took last (its sound follows it).
  std::shared_ptr<std::atomic<uint32_t>> takenPosition_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::atomic<bool> polling_{false};
  std::thread clock_;
  std::atomic<bool> run_{false};
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Reads the stamp instead of a frame index.
class StampAdapter : public RecordingAdapter {
 public:
  int WriteVideoFrame(Info& info) override {
    auto& frame = static_cast<TFFA_VideoFrameInfo&>(info);
    TapeStamp stamp{};
    std::memcpy(&stamp, static_cast<BYTE*>(frame.buffer) + frame.dataOffset, sizeof stamp);
    if (hold) hold(stamps.size());
    std::lock_guard<std::mutex> lock(m);
    if (failAt >= 0 && int(stamps.size()) == failAt) {
      failAt = -1;  // refused once; the next write would be taken
      return 0;
    }
    stamps.push_back(stamp);
    timecodes.push_back(frame.timeCode);
    return 1;
  }
  std::vector<TapeStamp> stamps;
  std::function<void(size_t written)> hold;  // runs before each frame is kept
};

}  // namespace

TEST(CaptureFromTape, ClipHoldsExactlyTheFramesFromInToOut) {
  TapeBench tape;
  ASSERT_TRUE(tape.Open());
  StampAdapter adapter;
  const DWORD in = 0x00002000, out = 0x00002100;  // 00:00:20:00 to 00:00:21:00 at 25 fps
  ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, in, out, 5, 0, &adapter, 0, &adapter), 0);
  int total = 0, done = 0;
  EXPECT_EQ(TarnCaptureGetProgressInformation(tape.handle_, &total, &done), 0);
  EXPECT_EQ(total, 25);
  ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }));
  const Status info = tape.Info();
  EXPECT_EQ(info.dropCause, 0u);
  EXPECT_FALSE(info.timecodeBreak);
  EXPECT_EQ(info.framesWritten, 25u);
  EXPECT_EQ(info.firstFrame, 500u);
  EXPECT_EQ(info.lastFrame, 524u);
  std::lock_guard<std::mutex> lock(adapter.m);
  std::string written;
  for (const TapeStamp& s : adapter.stamps) written += " " + std::to_string(s.position);
  ASSERT_EQ(adapter.stamps.size(), 25u) << written;
  for (uint32_t i = 0; i < 25; ++i) {
    EXPECT_EQ(adapter.stamps[i].position, 500 + i) << i;
    EXPECT_EQ(adapter.timecodes[i], adapter.stamps[i].timecode) << i;
  }
  ASSERT_EQ(adapter.chunks.size(), 25u);
  for (uint32_t n : adapter.chunks) EXPECT_EQ(n, 1920u);
}

// The same clip into files of three formats through the adapter library;
// FFmpeg reads them back as an outside judge.
TEST(CaptureFromTape, ClipIntoQuickTimeAviAndDpx) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const struct {
    const char* adapter;
    const char* file;
    int memoryFormat;
    bool audio;
  } kFormats[] = {
      {"QuickTime", "clip.mov", MEM_FMT_V210, true},
      {"AVI", "clip.avi", MEM_FMT_V210, true},
      {"DPX", "clip.0000000.dpx", MEM_FMT_DPX, false},
  };
  const std::string root =
      (std::filesystem::temp_directory_path() / ("tarncapture_files_" + std::to_string(::getpid()))).string();
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.adapter);
    const std::string folder = root + "/" + f.adapter;
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + f.file;
    TapeBench tape;
    ASSERT_TRUE(tape.Open());
    ASSERT_EQ(TarnCaptureConfig(tape.handle_, 1, 2, VID_FMT_576I_5000, f.memoryFormat, UPD_FMT_FRAME, -1, 8,
                                f.audio ? 0x3 : 0, 0x20, -1, tape.deck_),
              0);
    TarnCaptureSetTCSource(tape.handle_, TC_SOURCE_DECK);
    ASSERT_EQ(TarnCaptureStart(tape.handle_, 1), 0);
    CTarnFormatAdapter* adapter = CreateFormatAdapter(f.adapter);
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(adapter->SetFileName(path.c_str()), 1);
    std::unique_ptr<TFFA_FileInfo> info;
    if (std::string(f.adapter) == "QuickTime") info = std::make_unique<TFFA_QuickTimeInfo>();
    if (std::string(f.adapter) == "AVI") info = std::make_unique<TFFA_AVIFileInfo>();
    if (std::string(f.adapter) == "DPX") info = std::make_unique<TFFA_DPXFileInfo>();
    info->hasVideo = 1;
    info->video_mode = VID_FMT_576I_5000;
    info->memory_format = f.memoryFormat;
    info->hasAudio = f.audio;
    info->bitsPerSample = 16;
    info->sampleRate = 48000;
    info->channels = 2;
    ASSERT_EQ(adapter->SetFileInfo(*info), 1);
    ASSERT_EQ(adapter->OpenWrite(0), 1);
    CTarnFormatAdapter* audio = f.audio ? adapter : nullptr;
    ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, adapter,
                                    info->frameHeaderRoom, audio),
              0);
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(tape.handle_).writerFinished; }));
    const Status status = StatusOf(tape.handle_);
    EXPECT_EQ(status.framesWritten, 25u);
    EXPECT_EQ(status.dropCause, 0u);
    EXPECT_EQ(adapter->CloseWrite(0), 1);
    DeleteFormatAdapter(adapter);

    const std::string input = std::string(f.adapter) == "DPX"
                                  ? "-framerate 25 -i " + tffa_test::quoted(folder + "/clip.%07d.dpx")
                                  : "-i " + tffa_test::quoted(path);
    const auto probe = tffa_test::runTool("ffprobe -v error " + input +
                                          " -count_packets -select_streams v:0 -show_entries "
                                          "stream=nb_read_packets,r_frame_rate -of default=nw=1");
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_packets=25"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("r_frame_rate=25/1"), std::string::npos) << probe.output;
    if (!f.audio) continue;
    // The frames as stored: each begins with the tape position the card saw.
    const std::string raw = folder + "/video.raw";
    auto r = tffa_test::runTool("ffmpeg -v error -y -i " + tffa_test::quoted(path) +
                                " -map 0:v:0 -c copy -f rawvideo " + tffa_test::quoted(raw));
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frameBytes = size_t(LoomsetFrameBytes(VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME));
    ASSERT_EQ(bytes.size(), 25 * frameBytes);
    for (uint32_t i = 0; i < 25; ++i) {
      TapeStamp stamp{};
      std::memcpy(&stamp, bytes.data() + i * frameBytes, sizeof stamp);
      EXPECT_EQ(stamp.position, 500 + i) << i;
    }
    // The audio as stored: 25 frames of 1920 sample frames, in the card's order.
    const std::string pcm = folder + "/audio.pcm";
    r = tffa_test::runTool("ffmpeg -v error -y -i " + tffa_test::quoted(path) + " -map 0:a:0 -f s16le " +
                           tffa_test::quoted(pcm));
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream pin(pcm, std::ios::binary);
    std::vector<char> pbytes((std::istreambuf_iterator<char>(pin)), std::istreambuf_iterator<char>());
    ASSERT_EQ(pbytes.size(), size_t(25 * 1920 * 4));
    std::vector<int16_t> s(pbytes.size() / 2);
    std::memcpy(s.data(), pbytes.data(), pbytes.size());
    for (size_t k = 1; k < s.size() / 2; ++k) {
      ASSERT_EQ(s[2 * k] & 0x7FFF, (s[2 * k - 2] + 16) & 0x7FFF) << k;
      ASSERT_EQ(s[2 * k + 1], s[2 * k] + 1) << k;
    }
  }
  std::filesystem::remove_all(root);
}

// A clip stopped before its first frame came: the writers are closed with no
// frame written, and what they leave in the folder is only files an outside
// reader takes (or none), never an empty frame file.
TEST(CaptureFromTape, AClipEndedBeforeItsFirstFrameLeavesOnlyReadableFiles) {
  if (!tffa_test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const struct {
    const char* adapter;
    const char* file;
    int memoryFormat;
    const char* wave;  // the sound's own file, or null: in the movie
  } kFormats[] = {
      {"QuickTime", "clip.mov", MEM_FMT_V210, nullptr},
      {"AVI", "clip.avi", MEM_FMT_V210, nullptr},
      {"DPX", "clip.0000000.dpx", MEM_FMT_DPX, "clip.wav"},
  };
  const std::string root =
      (std::filesystem::temp_directory_path() / ("tarncapture_empty_" + std::to_string(::getpid()))).string();
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.adapter);
    const std::string folder = root + "/" + f.adapter;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    TapeBench tape;
    ASSERT_TRUE(tape.Open());
    ASSERT_EQ(TarnCaptureConfig(tape.handle_, 1, 2, VID_FMT_576I_5000, f.memoryFormat, UPD_FMT_FRAME, -1, 8, 0x3,
                                0x20, -1, tape.deck_),
              0);
    TarnCaptureSetTCSource(tape.handle_, TC_SOURCE_DECK);
    ASSERT_EQ(TarnCaptureStart(tape.handle_, 1), 0);
    CTarnFormatAdapter* video = CreateFormatAdapter(f.adapter);
    ASSERT_NE(video, nullptr);
    ASSERT_EQ(video->SetFileName((folder + "/" + f.file).c_str()), 1);
    std::unique_ptr<TFFA_FileInfo> info;
    if (std::string(f.adapter) == "QuickTime") info = std::make_unique<TFFA_QuickTimeInfo>();
    if (std::string(f.adapter) == "AVI") info = std::make_unique<TFFA_AVIFileInfo>();
    if (std::string(f.adapter) == "DPX") info = std::make_unique<TFFA_DPXFileInfo>();
    info->hasVideo = 1;
    info->video_mode = VID_FMT_576I_5000;
    info->memory_format = f.memoryFormat;
    info->hasAudio = f.wave ? 0 : 1;
    info->bitsPerSample = 16;
    info->sampleRate = 48000;
    info->channels = 2;
    ASSERT_EQ(video->SetFileInfo(*info), 1);
    ASSERT_EQ(video->OpenWrite(0), 1);
    CTarnFormatAdapter* audio = video;
    if (f.wave) {
      audio = CreateFormatAdapter(TFFA_TYPE_WAVE);
      ASSERT_NE(audio, nullptr);
      TFFA_WaveFileInfo wave;
      wave.hasAudio = 1;
      wave.bitsPerSample = 16;
      wave.sampleRate = 48000;
      wave.channels = 2;
      ASSERT_EQ(audio->SetFileName((folder + "/" + f.wave).c_str()), 1);
      ASSERT_EQ(audio->SetFileInfo(wave), 1);
      ASSERT_EQ(audio->OpenWrite(0), 1);
    }
    ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, video, info->frameHeaderRoom,
                                    audio),
              0);
    TarnCaptureStopRecord(tape.handle_);
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(tape.handle_).writerFinished; }));
    EXPECT_EQ(StatusOf(tape.handle_).framesWritten, 0u);
    if (audio != video) {
      EXPECT_EQ(audio->CloseWrite(0), 1);
      DeleteFormatAdapter(audio);
    }
    EXPECT_EQ(video->CloseWrite(0), 1);
    DeleteFormatAdapter(video);

    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      SCOPED_TRACE(entry.path().filename().string());
      EXPECT_GT(entry.file_size(), 0u) << "an empty file";
      const auto probe = tffa_test::runTool("ffprobe -v error -show_streams " + tffa_test::quoted(entry.path()));
      EXPECT_EQ(probe.status, 0) << probe.output;
    }
  }
  std::filesystem::remove_all(root);
}

// The engine's own Targa files from tape: one file per frame from IN to OUT,
// each holding the tape position the card showed.
TEST(CaptureFromTape, ClipIntoItsOwnTargaFiles) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tarncapture_tape_tga_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  TapeBench tape(0);
  ASSERT_TRUE(tape.Open());
  ASSERT_EQ(TarnCaptureConfig(tape.handle_, 1, 2, VID_FMT_576I_5000, MEM_FMT_ARGB_PC, UPD_FMT_FRAME, -1, 8, 0,
                              0x20, -1, tape.deck_),
            0);
  TarnCaptureSetTCSource(tape.handle_, TC_SOURCE_DECK);
  ASSERT_EQ(TarnCaptureStart(tape.handle_, 1), 0);
  const std::u16string path = (folder / "tape.0000000.tga").u16string();
  ASSERT_EQ(TarnCaptureGetClip(tape.handle_, 0x00002000, 0x00002100, path.c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }));
  const Status info = tape.Info();
  EXPECT_EQ(info.dropCause, 0u);
  EXPECT_FALSE(info.timecodeBreak);
  EXPECT_EQ(info.framesWritten, 25u);

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 25u);
  for (uint32_t i = 0; i < 25; ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 32u + 720 * 576 * 4) << files[i];
    EXPECT_EQ(bytes[12] | bytes[13] << 8, 720);
    EXPECT_EQ(bytes[14] | bytes[15] << 8, 576);
    TapeStamp stamp{};
    std::memcpy(&stamp, bytes.data() + 32, sizeof stamp);
    EXPECT_EQ(stamp.position, 500 + i) << files[i];
  }
  std::filesystem::remove_all(folder);
}

// A transfer that fails at the first, second or third frame of the clip: the
// clip ends on it with a drop cause and holds exactly the frames before it,
// from IN on and in order, as its first and last frame numbers say; the frame
// after the gap is not written in the lost one's place.
TEST(CaptureFromTape, AFailedTransferEarlyInTheClipEndsItWithADrop) {
  for (uint32_t failAt : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "failing frame " << failAt << " of the clip");
    TapeBench tape;
    tape.beforeFrame_ = [&tape, failAt](uint32_t position) {
      if (position == 500 + failAt - 1) tape.card_.InjectFault(tarn::VirtualCardFault::Dma);
    };
    ASSERT_TRUE(tape.Open());
    StampAdapter adapter;
    ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, &adapter, 0, &adapter), 0);
    ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }));
    const Status info = tape.Info();
    EXPECT_EQ(info.dropCause, uint32_t(DROP_OTHER));
    std::lock_guard<std::mutex> lock(adapter.m);
    EXPECT_EQ(info.framesWritten, adapter.stamps.size());
    EXPECT_EQ(adapter.stamps.size(), size_t(failAt - 1));
    for (size_t i = 0; i < adapter.stamps.size(); ++i) EXPECT_EQ(adapter.stamps[i].position, 500 + i) << i;
    if (!adapter.stamps.empty()) {
      EXPECT_EQ(info.firstFrame, 500u);
      EXPECT_EQ(info.lastFrame, 500u + info.framesWritten - 1);
    }
    EXPECT_EQ(adapter.chunks.size(), adapter.stamps.size()) << "no audio without its frame";
  }
}

// A write the adapter refuses once, at the first or the fifth frame of a
// deck-controlled clip: the clip ends there with a write failure, holding and
// counting only the frames before it (and their audio), though the adapter
// would have taken the frames after it.
TEST(CaptureFromTape, AWriteRefusedOnceEndsTheClipFailed) {
  for (int failAt : {0, 4}) {
    SCOPED_TRACE(testing::Message() << "refused frame " << failAt << " of the clip");
    TapeBench tape;
    ASSERT_TRUE(tape.Open());
    StampAdapter adapter;
    adapter.failAt = failAt;
    ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, &adapter, 0, &adapter), 0);
    ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }));
    const Status info = tape.Info();
    EXPECT_EQ(info.dropCause, uint32_t(DROP_WRITE_FAILED));
    int flag = 0;
    EXPECT_TRUE(TarnCaptureHasDropFrame(tape.handle_, &flag));
    EXPECT_EQ(flag, 1);
    std::lock_guard<std::mutex> lock(adapter.m);
    EXPECT_EQ(info.framesWritten, uint32_t(failAt));
    ASSERT_EQ(adapter.stamps.size(), size_t(failAt));
    for (size_t i = 0; i < adapter.stamps.size(); ++i) EXPECT_EQ(adapter.stamps[i].position, 500 + i) << i;
    if (failAt > 0) {
      EXPECT_EQ(info.lastFrame, 500u + uint32_t(failAt) - 1);
    }
    EXPECT_EQ(adapter.chunks.size(), adapter.stamps.size()) << "no audio without its frame";
  }
}

// The deck stops answering in mid-clip: the clip ends with the frames that
// had the deck's own timecode, and says the deck was lost; no frame is
// filed under a timecode made up for it.
TEST(CaptureFromTape, ADeckThatStopsAnsweringEndsTheClipNamingTheDeck) {
  // Before the bench: its clock thread reads it until the bench is gone.
  std::atomic<bool> silenced{false};
  TapeBench tape;
  tape.beforeFrame_ = [&](uint32_t position) {
    if (position < 508 || silenced.exchange(true)) return;
    tarnhw::VtrFault silent;
    silent.kind = tarnhw::VtrFaultKind::Silence;
    silent.count = 1000000;
    tape.vtr_->ArmFault(silent);
  };
  ASSERT_TRUE(tape.Open());
  StampAdapter adapter;
  ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, &adapter, 0, &adapter), 0);
  ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }));
  const Status info = tape.Info();
  EXPECT_EQ(info.dropCause, uint32_t(DROP_DECK_LOST));
  std::lock_guard<std::mutex> lock(adapter.m);
  EXPECT_GT(info.framesWritten, 0u);
  EXPECT_LT(info.framesWritten, 25u);
  EXPECT_EQ(adapter.stamps.size(), size_t(info.framesWritten));
  for (size_t i = 0; i < adapter.stamps.size(); ++i) {
    EXPECT_EQ(adapter.stamps[i].position, 500 + i) << i;
    EXPECT_EQ(adapter.timecodes[i], adapter.stamps[i].timecode) << "frame " << i << " under its own timecode";
  }
}

// The deck leaves its time senses unanswered over IN (a poll starved on a
// busy machine) while it keeps playing and answering everything else: the
// frames from IN have no timecode, and the clip never begins at a later
// frame as if it were the start; it ends at once, naming the deck.
TEST(CaptureFromTape, AClipWhoseFirstFramesHaveNoTimecodeDoesNotBeginLate) {
  std::atomic<bool> silenced{false};
  TapeBench tape;
  tape.beforeFrame_ = [&](uint32_t position) {
    if (position < 498 || silenced.exchange(true)) return;
    tarnhw::VtrFault silent;
    silent.kind = tarnhw::VtrFaultKind::Silence;
    silent.cmd1 = 0x61;
    silent.cmd2 = 0x0C;
    silent.count = 12;
    tape.vtr_->ArmFault(silent);
  };
  ASSERT_TRUE(tape.Open());
  StampAdapter adapter;
  ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, &adapter, 0, &adapter), 0);
  ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }));
  const Status info = tape.Info();
  std::lock_guard<std::mutex> lock(adapter.m);
  ASSERT_EQ(adapter.stamps.size(), size_t(info.framesWritten));
  if (!adapter.stamps.empty()) {
    EXPECT_EQ(adapter.stamps[0].position, 500u) << "the clip began past IN";
    EXPECT_EQ(info.firstFrame, 500u);
  }
  if (info.framesWritten < 25) {
    EXPECT_EQ(info.dropCause, uint32_t(DROP_DECK_LOST));
  }
}

namespace {

// A sound file of its own (a WAVE file beside a sequence): a write it refuses
// once keeps none of its samples, and a seek while writing takes samples back.
class SoundAdapter : public RecordingAdapter {
 public:
  int WriteAudioSamples(int unused, void* buffer, int offset, int count) override {
    {
      std::lock_guard<std::mutex> lock(m);
      if (refuseAt >= 0 && int(chunks.size()) == refuseAt) {
        refuseAt = -1;
        return 0;
      }
    }
    return RecordingAdapter::WriteAudioSamples(unused, buffer, offset, count);
  }
  int Seek(INT64, INT64 sample) override {
    std::lock_guard<std::mutex> lock(m);
    INT64 total = 0;
    for (uint32_t c : chunks) total += c;
    while (!chunks.empty() && total > sample) {
      total -= chunks.back();
      samples.resize(samples.size() - size_t(chunks.back()) * size_t(channels));
      chunks.pop_back();
    }
    return total == sample ? 2 : 0;
  }
  int refuseAt = -1;
};

}  // namespace

// Pictures and sound in files of their own: whichever of the two refuses a
// frame, the clip ends with the frames before it, each picture with its own
// sound, and counts just those (a refused sound writes no picture; a refused
// picture takes its sound back).
TEST(CaptureFromTape, PictureAndSoundApartEndTogether) {
  struct Case {
    const char* what;
    int pictureRefusedAt, soundRefusedAt;
  };
  const Case cases[] = {{"picture refused", 4, -1}, {"sound refused", -1, 4}, {"first sound refused", -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TapeBench tape;
    ASSERT_TRUE(tape.Open());
    StampAdapter pictures;
    pictures.failAt = c.pictureRefusedAt;
    SoundAdapter sound;
    sound.refuseAt = c.soundRefusedAt;
    ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, &pictures, 0, &sound), 0);
    ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }));
    const Status info = tape.Info();
    EXPECT_EQ(info.dropCause, uint32_t(DROP_WRITE_FAILED));
    const size_t good = size_t(std::max(c.pictureRefusedAt, c.soundRefusedAt));
    std::lock_guard<std::mutex> picturesLock(pictures.m);
    std::lock_guard<std::mutex> soundLock(sound.m);
    EXPECT_EQ(info.framesWritten, uint32_t(good));
    EXPECT_EQ(pictures.stamps.size(), good);
    EXPECT_EQ(sound.chunks.size(), good) << "the sound ends with the last picture";
    EXPECT_TRUE(pictures.chunks.empty());
  }
}

// The input loses its signal in mid-clip: the writer ends the clip with the
// frames that came before, each once and in order, and tells why (an unstable
// input); a deck-controlled clip stops the deck. It never waits for a stop.
// Either the card's frames stop, or it keeps giving empty frames without
// audio, its input mode answering no signal; none of those is written.
TEST(CaptureFromTape, ALostInputSignalEndsTheClip) {
  const struct {
    const char* name;
    bool deck;
    bool framesWithoutSignal;
  } kCases[] = {{"deck-controlled clip, frames stop", true, false},
                {"crash record, frames stop", false, false},
                {"deck-controlled clip, frames without signal", true, true},
                {"crash record, frames without signal", false, true}};
  for (const auto& w : kCases) {
    SCOPED_TRACE(w.name);
    // Before the bench: its clock thread reads it until the bench is gone.
    std::atomic<uint32_t> lostAt{w.deck ? 505u : UINT32_MAX};
    TapeBench tape;
    tape.card_.SetFramesWithoutSignal(2, w.framesWithoutSignal);
    tape.beforeFrame_ = [&tape, &lostAt](uint32_t position) {
      if (position == lostAt.load()) tape.card_.SetInputSignal(2, VID_INVALID);
    };
    ASSERT_TRUE(tape.Open());
    StampAdapter adapter;
    if (w.deck) {
      ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, &adapter, 0, &adapter), 0);
    } else {
      ASSERT_EQ(cmd_Play_TarnSonyRS(tape.deck_), TRUE);
      ASSERT_TRUE(WaitUntil([&] { return tape.vtr_->Mode() == tarnhw::VtrMode::Play; }));
      lostAt.store(tape.vtr_->Position() + 8);
      ASSERT_EQ(TarnCaptureCrashRecordTFF(tape.handle_, &adapter, 0, &adapter, false), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }, 20000ms)) << "the clip never ended";
    const Status info = tape.Info();
    EXPECT_EQ(info.dropCause, uint32_t(DROP_UNSTABLE_INPUT));
    std::lock_guard<std::mutex> lock(adapter.m);
    ASSERT_FALSE(adapter.stamps.empty());
    EXPECT_EQ(info.framesWritten, adapter.stamps.size());
    EXPECT_EQ(adapter.stamps.back().position, lostAt.load() - 1) << "every frame before the loss";
    for (size_t i = 1; i < adapter.stamps.size(); ++i)
      EXPECT_EQ(adapter.stamps[i].position, adapter.stamps[i - 1].position + 1) << i;
    EXPECT_EQ(adapter.chunks.size(), adapter.stamps.size()) << "each frame written with its audio";
    if (w.deck) {
      EXPECT_EQ(adapter.stamps.front().position, 500u);
      EXPECT_TRUE(WaitUntil([&] { return tape.vtr_->Mode() == tarnhw::VtrMode::Stop; }, 5000ms))
          << "the deck was stopped";
    }
  }
}

// A writer held back: the card keeps delivering a frame every step while the
// writer takes far longer for each. Before IN (the deck rolling up from its
// preroll point, its timecode readings stopped a while so that every frame
// waits for one) the frames it would never write must not starve the pool:
// the clip still holds every frame from IN to OUT. Inside the clip a writer
// that cannot keep up is a real shortfall: the clip ends with the frames
// before the first one lost, from IN and in order, and says the writer fell
// behind; it never comes out as a clip of no frames.
TEST(CaptureFromTape, AWriterHeldBackLosesNoFrameBeforeInAndCountsItsDropsInTheClip) {
  const struct {
    const char* name;
    uint32_t pollStoppedFrom, pollStoppedTo;  // tape positions; 0: never stopped
    uint32_t firstWriteUntil;  // the first write of the clip lasts until the tape is there; 0: no wait
  } kCases[] = {{"held back before IN", 400, 440, 0}, {"held back inside the clip", 0, 0, 545}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TapeBench tape;
    ASSERT_TRUE(tape.Open());
    StampAdapter adapter;
    if (c.firstWriteUntil)
      adapter.hold = [&tape, &c](size_t written) {
        if (written == 0) WaitUntil([&] { return tape.vtr_->Position() >= c.firstWriteUntil; });
      };
    ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, &adapter, 0, &adapter), 0);
    if (c.pollStoppedFrom) {
      ASSERT_TRUE(WaitUntil([&] { return tape.vtr_->Position() >= c.pollStoppedFrom; }));
      tape.polling_.store(false);
      stopPollTimecode_TarnSonyRS(tape.deck_);
      ASSERT_TRUE(WaitUntil([&] { return tape.vtr_->Position() >= c.pollStoppedTo; }));
      startPollTimecode_TarnSonyRS(tape.deck_);
      tape.polling_.store(true);
    }
    ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }));
    const Status info = tape.Info();
    std::lock_guard<std::mutex> lock(adapter.m);
    EXPECT_EQ(info.framesWritten, adapter.stamps.size());
    ASSERT_FALSE(adapter.stamps.empty()) << "drop cause " << info.dropCause;
    for (size_t i = 0; i < adapter.stamps.size(); ++i) EXPECT_EQ(adapter.stamps[i].position, 500 + i) << i;
    EXPECT_EQ(info.firstFrame, 500u);
    EXPECT_EQ(info.lastFrame, 500u + info.framesWritten - 1);
    if (c.firstWriteUntil) {
      EXPECT_EQ(info.dropCause, uint32_t(DROP_WRITER_BEHIND));
      EXPECT_LT(info.framesWritten, 25u);
    } else {
      EXPECT_EQ(info.dropCause, 0u);
      EXPECT_EQ(info.framesWritten, 25u);
    }
  }
}

// A writer held back inside the clip for longer than the card's sound ring
// (eight frames here) holds, though not its picture buffers: the frames
// whose sound the ring lost are lost from the clip as their pictures would
// be. The clip ends before the first of them and says the writer fell
// behind; every frame written carries its own sound, never a later frame's.
TEST(CaptureFromTape, SoundTheCardLostWhileTheWriterWasHeldEndsTheClip) {
  TapeBench tape(0x3, 8 * 1920);
  auto taken = tape.takenPosition_;
  tape.card_.SetAudioSource([taken](uint64_t, unsigned) { return int16_t(taken->load()); });
  ASSERT_TRUE(tape.Open());
  StampAdapter adapter;
  adapter.hold = [&tape](size_t written) {
    if (written == 0) WaitUntil([&] { return tape.vtr_->Position() >= 522; });
  };
  ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, &adapter, 0, &adapter), 0);
  ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; }));
  const Status info = tape.Info();
  std::lock_guard<std::mutex> lock(adapter.m);
  ASSERT_FALSE(adapter.stamps.empty()) << "drop cause " << info.dropCause;
  EXPECT_EQ(info.dropCause, uint32_t(DROP_WRITER_BEHIND));
  EXPECT_LT(info.framesWritten, 12u) << "the frames from the first whose sound was lost";
  ASSERT_EQ(adapter.chunks.size(), adapter.stamps.size()) << "each frame written with its sound";
  size_t at = 0;
  int lag = 0;
  for (size_t i = 0; i < adapter.stamps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(adapter.stamps[i].position, 500 + i);
    ASSERT_EQ(adapter.chunks[i], 1920u);
    const int16_t first = adapter.samples[at];
    for (size_t k = 0; k < 1920u * 2; ++k) ASSERT_EQ(adapter.samples[at + k], first) << "sample " << k;
    const int frameLag = int(adapter.stamps[i].position) - first;
    if (i == 0) lag = frameLag;
    EXPECT_EQ(frameLag, lag) << "the sound of another frame";
    at += 1920u * 2;
  }
}

namespace {

// Holds a writer at its pause while closed; opened for good by the test or,
// at the latest, by the guard that goes before the engine does.
class WriterGate {
 public:
  void Pause() {
    std::unique_lock<std::mutex> lock(m_);
    if (!open_) heldOnce_ = true;
    opened_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    opened_.notify_all();
  }
  bool HeldOnce() {
    std::lock_guard<std::mutex> lock(m_);
    return heldOnce_;
  }

 private:
  std::mutex m_;
  std::condition_variable opened_;
  bool open_ = false;
  bool heldOnce_ = false;
};

}  // namespace

// The writer alone held back while the deck rolls up to IN, as a busy
// machine holds a thread: the card, the capture thread and the deck's poll go
// on. The deck's readings of a run of frames come only after those frames
// were transferred (its map of field counts off a while, then filled in for
// them at once), so they sit in the write queue waiting for a timecode the
// writer, held, never asks for again. Once their readings have come they lie
// before IN, of no use to the clip, and the pool must get them back: more of
// them than the pool holds would otherwise starve the capture up to IN. A
// run longer than the deck's map keeps never gets its readings (or its
// oldest lose them again), yet the deck read frames short of IN after them:
// they lie before IN all the same. The writer is let go a few frames past
// IN; the clip still holds every frame from IN to OUT, under its own
// timecode, and the card never dropped one.
TEST(CaptureFromTape, AWriterAloneHeldWhileTheDeckRollsToInStillGetsTheWholeClip) {
  // Tape positions; IN is 500, the pool holds ten frames, the deck's map 19.
  const struct {
    const char* name;
    uint32_t readingsLate, readingsBack, writerGoes;
  } kCases[] = {
      {"twelve frames read after their transfer", 450, 462, 505},
      {"nineteen frames read late up to IN, the oldest let go", 480, 499, 508},
      {"twenty-five frames never read, up to a few frames before IN", 470, 495, 502},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Before the bench: its clock thread reads it until the bench is gone.
    WriterGate gate;
    TapeBench tape;
    tape.beforeFrame_ = [&](uint32_t position) {
      if (position == c.readingsLate) DoFC_TCMap_TarnSonyRS(tape.deck_, 0);
      if (position == c.readingsBack) DoFC_TCMap_TarnSonyRS(tape.deck_, 1);
      if (position >= c.writerGoes) gate.Open();
    };
    // A held writer would keep the engine's destruction waiting.
    struct OpenAtEnd {
      WriterGate& gate;
      ~OpenAtEnd() { gate.Open(); }
    } openAtEnd{gate};
    ASSERT_TRUE(tape.Open());
    static_cast<tarncapture::CTarnCapture*>(tape.handle_)->SetWriterPauseForTesting([&gate] { gate.Pause(); });
    StampAdapter adapter;
    ASSERT_EQ(TarnCaptureGetClipTFF(tape.handle_, 0x00002000, 0x00002100, 5, 0, &adapter, 0, &adapter), 0);
    ASSERT_TRUE(WaitUntil([&] { return tape.Info().writerFinished; })) << "tape at " << tape.vtr_->Position();
    EXPECT_TRUE(gate.HeldOnce()) << "the writer was never held";
    const Status info = tape.Info();
    std::lock_guard<std::mutex> lock(adapter.m);
    std::string written;
    for (const TapeStamp& s : adapter.stamps) written += " " + std::to_string(s.position);
    EXPECT_EQ(info.dropCause, 0u) << written;
    EXPECT_EQ(info.framesWritten, 25u);
    ASSERT_EQ(adapter.stamps.size(), 25u) << written;
    for (size_t i = 0; i < adapter.stamps.size(); ++i) {
      EXPECT_EQ(adapter.stamps[i].position, 500 + i) << i;
      EXPECT_EQ(adapter.timecodes[i], adapter.stamps[i].timecode) << i;
    }
    EXPECT_EQ(tape.card_.DroppedCaptures(), 0u) << "the card's own buffers overflowed";
  }
}
