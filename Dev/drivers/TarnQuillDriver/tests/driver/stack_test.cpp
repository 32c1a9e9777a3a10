// The newest-family stack end to end on the bench's simulated card, in real
// time: the core library's device object (Loomset3 over the device library
// and the Win32 layer) talks to this driver through the kernel layer, and a
// deck on the card's RS-422 port is controlled through the deck-control
// library's card-port adaptor.
#include <Loomset3.h>
#include <gtest/gtest.h>
#include <tarn/kernel.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NinePin.h"
#include "RS422Adaptor.h"
#include "workbench/Bench.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace {

struct DeviceDeleter {
  void operator()(CLoomset4* d) const {
    d->device_detach();
    LoomsetDestroy(d);
  }
};

class QuillStack : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::kernel::SetCheckHandler([this](const std::string& m) {
      std::lock_guard l(lock_);
      checks_.push_back(m);
    });
    tarn::kernel::Start({.processors = 2});
    tarn::kernel::SetMapRegisterLimit(4097);
    tarnhw::BenchDescription description;
    std::string error;
    ASSERT_TRUE(
        tarnhw::ParseBench("card quill 9 sdia=576i50 embedded.sdia=16 timecode.sdia=10:00:00:00\n"
                           "vtr card0:0 rate=25 start=01:00:00:00\n",
                           &description, &error))
        << error;
    bench_ = std::make_unique<tarnhw::Bench>(description);
    driver_ = tarn::kernel::LoadDriver("TarnQuillDriver", DriverEntry);
    ASSERT_NE(driver_, nullptr);
    auto cards = bench_->PciCards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].first, "TarnQuillDriver");
    pdo_ = tarn::kernel::AddPciDevice(cards[0].second);
    ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), 0);
  }
  void TearDown() override {
    tarn::kernel::WaitIdle();
    if (pdo_) tarn::kernel::RemoveDevice(pdo_);
    if (driver_) tarn::kernel::UnloadDriver(driver_);
    bench_.reset();
    tarn::kernel::SetMapRegisterLimit(64);
    tarn::kernel::Stop();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "unexpected kernel check: " << m;
  }
  std::unique_ptr<CLoomset4, DeviceDeleter> Attach() {
    std::unique_ptr<CLoomset4, DeviceDeleter> device(LoomsetFactory4());
    EXPECT_NE(device, nullptr);
    EXPECT_EQ(device->device_attach(1, 0), 0);
    return device;
  }

  // The card runs on the host's clock here: a loaded machine may give its
  // threads a frame's worth of samples only after several frames' time, so
  // the tests wait for the count they need rather than for a fixed time.
  template <typename Waiting>
  static bool WaitForSamples(Waiting waiting, unsigned count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waiting() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<tarnhw::Bench> bench_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> checks_;
};

VARIANT U4(uint32_t v) {
  VARIANT var{};
  var.vt = VT_UI4;
  var.ulVal = v;
  return var;
}

TEST_F(QuillStack, TheCoreLibrarysDeviceObjectRunsTheCard) {
  auto device = Attach();
  EXPECT_EQ(device->has_video_cardtype(1), 9);
  EXPECT_EQ(device->GetFirmwareVersion(), int(bench_->Quill(0)->Board().firmwareVersion));
  EXPECT_EQ(device->has_audio_input(1), 8);

  // Properties kept by the driver travel both ways.
  VARIANT set = U4(7680);
  ASSERT_EQ(device->SetCardProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, &set), 0);
  VARIANT got = U4(0);
  ASSERT_EQ(device->QueryCardProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, &got), 0);
  EXPECT_EQ(got.ulVal, 7680u);
  set = U4(0);
  ASSERT_EQ(device->SetCardProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, &set), 0);

  // Output and input sync waits complete on the card's field clock.
  unsigned before = 0, after = 0;
  ASSERT_EQ(device->get_output_video_synch_count(&before), 0);
  ASSERT_EQ(device->wait_output_video_synch(UPD_FMT_FRAME, &after), 0);
  // The count the DPC hands out is the counter when it runs: an interrupt
  // whose DPC had not run yet when the count was read completes the wait.
  EXPECT_GE(after, before);
  EXPECT_EQ(after % 2, 0u);
  unsigned input = 0;
  EXPECT_EQ(device->wait_input_video_synch(UPD_FMT_FRAME, &input), 0);

  // A frame into the framestore and back out of the same output buffer's
  // neighbour on the input: DMA both ways through the device object.
  std::vector<uint8_t> pixels(4096 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 13);
  EXPECT_EQ(device->system_buffer_write_ex(pixels.data(), unsigned(pixels.size()), nullptr, 1, 0),
            int(pixels.size()));
  std::vector<uint8_t> back(pixels.size());
  EXPECT_EQ(device->system_buffer_read_ex(back.data(), unsigned(back.size()), nullptr, 1, 0),
            int(back.size()));

  // Capture: frames harvested with rising field counts and their timecodes.
  unsigned engine = CAPTURE;
  ASSERT_EQ(device->set_video_engine(&engine), 0);
  ASSERT_EQ(device->video_capture_start(0), 0);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  TarnCaptureFrameInfo info{};
  int value = 0;
  // The first frame is handed out once three frame starts have passed.
  bool captured = false;
  for (int i = 0; i < 100 && !captured; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    captured = GetVideo_CaptureFrameInfoEx(device.get(), &ov, &info, 1, &value) == 0;
  }
  ASSERT_TRUE(captured);
  EXPECT_NE(info.buffer_id, 0xFFFFFFFFu);
  CloseHandle(ov.hEvent);
  EXPECT_EQ(device->video_capture_stop(), 0);
}

TEST_F(QuillStack, TheDeckAnswersThroughTheCardsRs422Port) {
  ASSERT_EQ(Rs422PortByCardType(9), 0);
  CRS422Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(1, nullptr, 5));
  EXPECT_EQ(adaptor.Port(), 0u);
  NinePinLink link(&adaptor);
  // Replies cross the line at 38400 baud: commands wait for them before reading.
  link.SetReplyPause(20);
  WORD type = 0;
  ASSERT_TRUE(link.GetDeckType(&type));
  EXPECT_EQ(type, bench_->Vtr(0).Config().deviceType);
  const uint32_t parked = bench_->Vtr(0).Position();
  ASSERT_TRUE(link.Send(NinePinCommand::Play));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(bench_->Vtr(0).Position(), parked) << "the tape moves";
  // Senses read at once after their command: the read waits for the reply.
  DWORD first = 0, second = 0;
  ASSERT_TRUE(link.SenseCurrentTime(kTimeLtc, &first));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(link.SenseCurrentTime(kTimeLtc, &second));
  EXPECT_NE(first, second);
  EXPECT_GE(bench_->Vtr(0).MessagesReceived(), 2u);
  ASSERT_TRUE(link.Send(NinePinCommand::Stop));
}

// The capture engine reads audio only when a frame's worth waits; the core
// library answers that from the input's audio ring status (this driver has
// no such property).
TEST_F(QuillStack, CapturedSamplesWaitingComeFromTheInputsAudioRing) {
  auto device = Attach();
  auto waiting = [&] {
    VARIANT v = U4(0xDEAD);
    EXPECT_EQ(device->QueryCardProperty(CARD_PROPERTY_AUDIO_SAMPLES_WAITING, &v), 0);
    return v.ulVal;
  };
  EXPECT_EQ(waiting(), 0u) << "nothing captured yet";
  ASSERT_EQ(device->InitAudioCaptureMode(), 0);
  ASSERT_EQ(device->StartAudioCapture(1), 0);
  ASSERT_TRUE(WaitForSamples(waiting, 1920)) << "a frame's worth of 48 kHz at 25 frames a second";
  // Stopped, the ring keeps what it holds and nothing more arrives.
  ASSERT_EQ(device->StopAudioCapture(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const unsigned before = waiting();
  EXPECT_GE(before, 1920u);
  std::vector<int16_t> samples(1920 * 2);
  ASSERT_EQ(device->ReadAudioSample(0x3, samples.data(), 1920, 8, 0), 1920);
  EXPECT_EQ(waiting(), before - 1920) << "what was read no longer waits";
  EXPECT_EQ(device->EndAudioCaptureMode(), 0);
}

// The ring holds each frame's samples in an entry of its own, while a reader
// asks for the counts of its own frames (at 29.97 the cadence of 1602 and
// 1601 need not line up with the card's): a read that ends inside an entry
// leaves the rest for the next, and one may span entries. No sample is lost
// or repeated.
TEST_F(QuillStack, ReadsThatEndInsideAFramesSamplesLoseNone) {
  auto device = Attach();
  auto waiting = [&] {
    VARIANT v = U4(0);
    EXPECT_EQ(device->QueryCardProperty(CARD_PROPERTY_AUDIO_SAMPLES_WAITING, &v), 0);
    return v.ulVal;
  };
  constexpr unsigned kRead = 700, kReads = 5;  // 3500 sample frames: across two of the card's frames
  ASSERT_EQ(device->InitAudioCaptureMode(), 0);
  ASSERT_EQ(device->StartAudioCapture(1), 0);
  ASSERT_TRUE(WaitForSamples(waiting, kRead * kReads));
  ASSERT_EQ(device->StopAudioCapture(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(waiting(), kRead * kReads);
  std::vector<int32_t> samples;
  for (unsigned r = 0; r < kReads; ++r) {
    const unsigned before = waiting();
    std::vector<int32_t> part(kRead);
    ASSERT_EQ(device->ReadAudioSample(0x1, part.data(), kRead, 0, 0), int(kRead)) << "read " << r;
    EXPECT_EQ(waiting(), before - kRead) << "read " << r;
    samples.insert(samples.end(), part.begin(), part.end());
  }
  // Channel 1 of the test tone rises by one step a sample.
  for (size_t i = 1; i < samples.size(); ++i) {
    const uint32_t step = (uint32_t(samples[i]) - uint32_t(samples[i - 1])) >> 8 & 0xFFFFFF;
    ASSERT_EQ(step, 0x10u) << "sample " << i;
  }
  EXPECT_EQ(device->EndAudioCaptureMode(), 0);
}

// A reader too slow for the card's sound ring (eight frames) loses the
// oldest frames: their samples come back as silence in their place, so that
// every later sample keeps its place in time, and the device counts the
// silence it handed.
TEST_F(QuillStack, SoundTheRingLostComesBackAsSilenceInItsPlace) {
  auto device = Attach();
  auto property = [&](unsigned id) {
    VARIANT v = U4(0xDEAD);
    EXPECT_EQ(device->QueryCardProperty(id, &v), 0);
    return v.ulVal;
  };
  constexpr unsigned kFrame = 1920, kRingFrames = 8;  // 48 kHz at 25 frames a second
  ASSERT_EQ(device->InitAudioCaptureMode(), 0);
  ASSERT_EQ(device->StartAudioCapture(1), 0);
  ASSERT_TRUE(
      WaitForSamples([&] { return property(CARD_PROPERTY_AUDIO_SAMPLES_WAITING); }, kRingFrames * kFrame));
  // Twice the ring's frames more, none of them read.
  for (unsigned i = 0; i < 2 * kRingFrames; ++i) {
    unsigned fields = 0;
    ASSERT_EQ(device->wait_input_video_synch(UPD_FMT_FRAME, &fields), 0);
  }
  ASSERT_EQ(device->StopAudioCapture(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<int32_t> samples;
  for (;;) {
    std::vector<int32_t> part(kFrame);
    const int read = device->ReadAudioSample(0x1, part.data(), kFrame, 0, 0);
    ASSERT_GE(read, 0);
    samples.insert(samples.end(), part.begin(), part.begin() + read);
    if (read < int(kFrame)) break;
  }
  const unsigned lost = property(CARD_PROPERTY_AUDIO_SAMPLES_LOST);
  ASSERT_GT(lost, 0u) << "the ring never overflowed";
  EXPECT_EQ(lost % kFrame, 0u) << "whole frames are lost";
  ASSERT_EQ(samples.size(), lost + kRingFrames * kFrame) << "the silence, then the whole ring";
  for (size_t i = 0; i < lost; ++i) ASSERT_EQ(samples[i], 0) << "sample " << i;
  // Channel 0 of the test tone rises by one step a sample.
  for (size_t i = lost + 1; i < samples.size(); ++i) {
    const uint32_t step = (uint32_t(samples[i]) - uint32_t(samples[i - 1])) >> 8 & 0xFFFFFF;
    ASSERT_EQ(step, 0x10u) << "sample " << i;
  }
  // A new start counts afresh.
  ASSERT_EQ(device->StartAudioCapture(1), 0);
  EXPECT_EQ(property(CARD_PROPERTY_AUDIO_SAMPLES_LOST), 0u);
  EXPECT_EQ(device->StopAudioCapture(), 0);
  EXPECT_EQ(device->EndAudioCaptureMode(), 0);
}

}  // namespace
