// Video through the whole stack: the core library's device object drives the
// bridge-chip driver's playback and capture fifos on the bench's card, and the
// card's own records show what went on air and what was captured.
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Loomset3.h"
#include "stack_fixture.h"

namespace {

struct DeviceDeleter {
  void operator()(CLoomset4* d) const {
    d->device_detach();
    LoomsetDestroy(d);
  }
};

class VideoStack : public stack::BootedBench {
 protected:
  // The input runs in standard definition: a fifo buffer's slot holds no
  // larger raster, and the driver refuses a fifo capture of 1080 once it has
  // seen the input's fields.
  explicit VideoStack(bool virtualTime = false)
      : BootedBench("card bridge 0x210 sdia=576i50 timecode.sdia=02:00:00:00\n", virtualTime) {}
  void SetUp() override {
    BootedBench::SetUp();
    device_.reset(LoomsetFactory4());
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(device_->device_attach(1, 0), 0);
    ASSERT_NE(Booted(), nullptr);
  }
  void TearDown() override {
    device_.reset();
    BootedBench::TearDown();
  }
  static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  std::unique_ptr<CLoomset4, DeviceDeleter> device_;
};

TEST_F(VideoStack, PresentedBuffersGoOnAirInOrder) {
  unsigned engine = PLAYBACK;
  ASSERT_EQ(device_->set_video_engine(&engine), 0);
  std::vector<unsigned> ids(3);
  for (unsigned& id : ids) ASSERT_EQ(device_->video_playback_allocate(nullptr, &id, nullptr), 0);
  const size_t before = Booted()->Bridge(0)->OnAir().size();
  for (unsigned id : ids) {
    unsigned unique = 0;
    ASSERT_EQ(device_->video_playback_present(&unique, id, 3, 0, 0), 0);
  }
  ASSERT_EQ(device_->video_playback_start(0, 0), 0);
  Sleep(600);  // 30 fields of 576i50
  ASSERT_EQ(device_->video_playback_stop(0, 0), 0);
  std::vector<uint32_t> runs;
  const auto onAir = Booted()->Bridge(0)->OnAir();
  for (size_t i = before; i < onAir.size(); ++i)
    if (onAir[i].channel == 0 && (runs.empty() || runs.back() != onAir[i].address))
      runs.push_back(onAir[i].address);
  // The three buffers, one after the other (the card's buffers lie in id order).
  ASSERT_GE(runs.size(), 3u);
  EXPECT_LT(runs[runs.size() - 3], runs[runs.size() - 2]);
  EXPECT_LT(runs[runs.size() - 2], runs[runs.size() - 1]);
}

// The capture on the layer's clock, stepped with the card's interrupts.
class VideoCaptureStack : public VideoStack {
 protected:
  VideoCaptureStack() : VideoStack(true) {}
};

TEST_F(VideoCaptureStack, CaptureHarvestsThroughTheDeviceLibrary) {
  VARIANT source{};
  source.vt = VT_UI4;
  source.ulVal = 202;  // SDI A
  device_->SetCardProperty(43, &source);
  unsigned engine = CAPTURE;
  ASSERT_EQ(device_->set_video_engine(&engine), 0);
  const size_t before = Booted()->Bridge(0)->InputFrames().size();
  ASSERT_EQ(device_->video_capture_start(0), 0);
  std::vector<unsigned> ids;
  for (int i = 0; i < 200 && ids.size() < 6; ++i) {
    unsigned id = 0, count = 0, frames = 0;
    if (device_->video_capture_harvest(nullptr, &id, &count, &frames, 0) == 0) ids.push_back(id);
    Sleep(10);
  }
  EXPECT_EQ(device_->video_capture_stop(), 0);
  ASSERT_EQ(ids.size(), 6u);
  // The card wrote the input's frames, each within its buffer's slot.
  const auto written = Booted()->Bridge(0)->InputFrames();
  size_t frames = 0;
  for (size_t i = before; i < written.size(); ++i) {
    if (written[i].channel != 2) continue;
    ++frames;
    EXPECT_LE(written[i].bytes, 1751040u) << "frame " << i << " overran its slot";
  }
  EXPECT_GT(frames, 0u) << "the card wrote no frame: the capture never ran";
  // Buffers come round in the fifo's order.
  std::map<unsigned, int> seen;
  for (unsigned id : ids) ++seen[id];
  EXPECT_GE(seen.size(), 5u);
  // A compost of a buffer that was never held is refused.
  EXPECT_EQ(device_->video_capture_compost(ids.back()), -1);
}

// AES audio of the card's input ring, read through the device library in 16
// bits: the card's test tone, channel by channel, sample after sample.
TEST_F(VideoStack, AesAudioCaptureReadsTheCardsTestTone) {
  VARIANT got{};
  got.vt = VT_UI4;
  ASSERT_EQ(device_->QueryCardProperty(37, &got), 0);
  EXPECT_EQ(got.ulVal, 0u) << "AES, the source a fresh service key starts with";
  ASSERT_EQ(device_->InitAudioCaptureMode(), 0);
  ASSERT_EQ(device_->StartAudioCapture(0), 0);
  Sleep(300);
  std::vector<int16_t> samples(200 * 2);
  ASSERT_EQ(device_->ReadAudioSample(0x3, samples.data(), 200, 8, 0), 200);
  const uint32_t first = uint16_t(samples[0]);
  const uint64_t index0 = ((first << 8) - tarnhw::TestAudioSample(0, 0, 0)) / 0x10;
  for (uint32_t f = 0; f < 200; ++f)
    for (int c = 0; c < 2; ++c)
      ASSERT_EQ(uint16_t(samples[f * 2 + c]), uint16_t(tarnhw::TestAudioSample(0, c, index0 + f) >> 8))
          << "frame " << f << " channel " << c;
  EXPECT_EQ(device_->StopAudioCapture(), 0);
  EXPECT_EQ(device_->EndAudioCaptureMode(), 0);
}


// A reader too slow for the driver's AES ring loses its oldest frames, the
// ring's size each time it is caught up with: they come back as silence in
// their place, so that every later sample of the test tone keeps its place
// in time, and the device counts them. The clock steps with the card, so the
// card's own ring never falls behind the driver.
TEST_F(VideoCaptureStack, SoundTheRingLostComesBackAsSilenceInItsPlace) {
  auto lostSoFar = [&] {
    VARIANT v{};
    v.vt = VT_UI4;
    v.ulVal = 0xDEAD;
    EXPECT_EQ(device_->QueryCardProperty(CARD_PROPERTY_AUDIO_SAMPLES_LOST, &v), 0);
    return v.ulVal;
  };
  auto waiting = [&] {
    VARIANT v{};
    v.vt = VT_UI4;
    EXPECT_EQ(device_->QueryCardProperty(CARD_PROPERTY_AUDIO_SAMPLES_WAITING, &v), 0);
    return v.ulVal;
  };
  auto frames = [&](unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      unsigned fields = 0;
      ASSERT_EQ(device_->wait_input_video_synch(UPD_FMT_FRAME, &fields), 0);
    }
  };
  VARIANT source{};
  source.vt = VT_UI4;
  source.ulVal = 202;  // the input follows SDI A, whose fields the waits count
  device_->SetCardProperty(43, &source);
  ASSERT_EQ(device_->InitAudioCaptureMode(), 0);
  ASSERT_EQ(device_->StartAudioCapture(0), 0);
  constexpr unsigned kFirst = 200;
  std::vector<int16_t> samples(kFirst * 2);
  for (int i = 0; i < 50 && waiting() < kFirst; ++i) ASSERT_NO_FATAL_FAILURE(frames(1));
  ASSERT_EQ(device_->ReadAudioSample(0x3, samples.data(), kFirst, 8, 0), int(kFirst));
  EXPECT_EQ(lostSoFar(), 0u);
  // 40 frames of 576i50 are 76800 samples, more than twice the ring, none read.
  ASSERT_NO_FATAL_FAILURE(frames(40));
  const unsigned waited = waiting();
  ASSERT_EQ(device_->StopAudioCapture(), 0);
  for (;;) {
    std::vector<int16_t> part(1920 * 2);
    const int read = device_->ReadAudioSample(0x3, part.data(), 1920, 8, 0);
    ASSERT_GE(read, 0);
    samples.insert(samples.end(), part.begin(), part.begin() + read * 2);
    if (read < 1920) break;
  }
  const unsigned lost = lostSoFar();
  ASSERT_GT(lost, 0u) << "the ring never overflowed";
  EXPECT_LE(waited, samples.size() / 2 - kFirst) << "what waited was read, the silence with it";
  // The first samples read, the silence, then the tone again where it would
  // stand had nothing been lost.
  const uint32_t first = uint16_t(samples[0]);
  const uint64_t index0 = ((first << 8) - tarnhw::TestAudioSample(0, 0, 0)) / 0x10;
  ASSERT_GT(samples.size() / 2, kFirst + lost);
  for (uint32_t f = 0; f < samples.size() / 2; ++f) {
    const bool silent = f >= kFirst && f < kFirst + lost;
    for (int c = 0; c < 2; ++c) {
      const uint16_t want = silent ? 0 : uint16_t(tarnhw::TestAudioSample(0, c, index0 + f) >> 8);
      ASSERT_EQ(uint16_t(samples[f * 2 + c]), want)
          << "frame " << f << " channel " << c << ", " << lost << " lost";
    }
  }
  // A new start counts afresh.
  ASSERT_EQ(device_->StartAudioCapture(0), 0);
  EXPECT_EQ(lostSoFar(), 0u);
  EXPECT_EQ(device_->StopAudioCapture(), 0);
  EXPECT_EQ(device_->EndAudioCaptureMode(), 0);
}

}  // namespace

// A capture started right after the card's boot and the choice of its input,
// before a field of that input has reached the driver: the driver knows the
// input's raster only from its interrupts, and its fifo's slots are laid out
// for a standard-definition frame. The clock stands still from before the
// boot to the start (only the driver's own pauses move it), then runs on the
// card's interrupts.
struct EarlyStart {
  const char* name;
  const char* input;  // the bench's SDI A signal at boot
  int later;          // the signal the input turns to after the start (kNoVideoMode: none)
  bool started;       // the start is taken
  bool writes;        // the card writes the capture's frames
};

class EarlyCaptureStart : public stack::BootedBench, public ::testing::WithParamInterface<EarlyStart> {
 protected:
  EarlyCaptureStart()
      : BootedBench(std::string("card bridge 0x210 sdia=") + GetParam().input + " timecode.sdia=02:00:00:00\n",
                    true) {}
  void TearDown() override {
    Clock().Release();
    device_.reset();
    BootedBench::TearDown();
  }
  // Lets the clock run until the card's SDI A input has raised `fields` more
  // field events (bounded in real time).
  void RunFields(uint64_t fields) {
    tarnhw::BridgeCard* card = Booted()->Bridge(0);
    const uint64_t until = card->InputFields(tarnhw::BridgeInput::SdiA) + fields;
    for (int i = 0; i < 1000 && card->InputFields(tarnhw::BridgeInput::SdiA) < until; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(card->InputFields(tarnhw::BridgeInput::SdiA), until) << "the input's fields did not come";
  }
  std::unique_ptr<CLoomset4, DeviceDeleter> device_;
};

TEST_P(EarlyCaptureStart, TheSlotsHoldTheInputsFrames) {
  const EarlyStart& row = GetParam();
  Clock().Hold();
  device_.reset(LoomsetFactory4());
  ASSERT_NE(device_, nullptr);
  ASSERT_EQ(device_->device_attach(1, 0), 0);
  ASSERT_NE(Booted(), nullptr);
  tarnhw::BridgeCard* card = Booted()->Bridge(0);
  // The clock stands where the input's next field starts a frame (its clock
  // has run since the card's start: an even count of fields ended a frame),
  // as the card takes a capture's buffer at a frame's start.
  Clock().HoldWhen([card] { return card->InputFields(tarnhw::BridgeInput::SdiA) % 2 == 0; });
  ASSERT_TRUE(Clock().WaitHeld(std::chrono::seconds(10)));
  VARIANT source{};
  source.vt = VT_UI4;
  source.ulVal = 202;  // SDI A
  device_->SetCardProperty(43, &source);
  const uint64_t chosen = card->InputFields(tarnhw::BridgeInput::SdiA);
  unsigned engine = CAPTURE;
  ASSERT_EQ(device_->set_video_engine(&engine), 0);
  const size_t before = card->InputFrames().size();
  const int started = device_->video_capture_start(0);
  ASSERT_EQ(card->InputFields(tarnhw::BridgeInput::SdiA), chosen) << "a field came before the start";
  EXPECT_EQ(started == 0, row.started) << "start answered " << started;
  if (row.later != tarnhw::kNoVideoMode) {
    tarnhw::InputSignal signal;
    signal.mode = row.later;
    card->SetInputSignal(tarnhw::BridgeInput::SdiA, signal);
  }
  Clock().Release();
  RunFields(12);
  if (started == 0) {
    EXPECT_EQ(device_->video_capture_stop(), 0);
  }
  // Whatever the card wrote went into the fifo's slots, each within its own.
  const auto written = card->InputFrames();
  size_t frames = 0;
  for (size_t i = before; i < written.size(); ++i) {
    if (written[i].channel != 2) continue;
    ++frames;
    EXPECT_LE(written[i].bytes, 1751040u) << "frame " << written[i].frame << " overran its slot";
  }
  EXPECT_EQ(frames > 0, row.writes) << frames << " frames written";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EarlyCaptureStart,
    ::testing::Values(EarlyStart{"StandardDefinition", "576i50", tarnhw::kNoVideoMode, true, true},
                      EarlyStart{"Hd1080FromBoot", "1080i50", tarnhw::kNoVideoMode, false, false},
                      EarlyStart{"NoSignalThen1080", "none", 8, true, false}),
    [](const ::testing::TestParamInfo<EarlyStart>& info) { return std::string(info.param.name); });
