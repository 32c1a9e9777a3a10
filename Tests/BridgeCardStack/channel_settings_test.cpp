// The device library's own channel settings on the bridge-chip card: the
// channel selections and each channel's flags word are kept by the library
// when the driver has no such property, so the engines that set them work on
// the real card; properties nobody keeps are still refused.
#include <chrono>
#include <cstdint>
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

class ChannelSettings : public stack::BootedBench {
 protected:
  ChannelSettings() : BootedBench("card bridge 0x210 sdia=1080i59.94\n") {}
  void SetUp() override {
    BootedBench::SetUp();
    device_.reset(LoomsetFactory4());
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(device_->device_attach(1, 0), 0);
  }
  void TearDown() override {
    device_.reset();
    BootedBench::TearDown();
  }
  int Set(unsigned id, unsigned v) {
    VARIANT value{};
    value.vt = VT_UI4;
    value.ulVal = v;
    return device_->SetCardProperty(id, &value);
  }
  // The answer of a query, or `none` when it failed.
  unsigned Get(unsigned id, unsigned none = 0xDEADu) {
    VARIANT value{};
    value.vt = VT_UI4;
    value.ulVal = none;
    if (device_->QueryCardProperty(id, &value) != 0) return none;
    return value.ulVal;
  }
  std::unique_ptr<CLoomset4, DeviceDeleter> device_;
};

TEST_F(ChannelSettings, FlagsAreKeptPerSelectedChannel) {
  // What the capture engine does on input A, then input B, then A again.
  ASSERT_EQ(Set(VIDEO_INPUT_CHANNEL, VIDEO_CHANNEL_INPUT_A), 0);
  EXPECT_EQ(Get(CARD_PROPERTY_INPUT_CHANNEL_FLAGS), 0u);
  ASSERT_EQ(Set(CARD_PROPERTY_INPUT_CHANNEL_FLAGS, 4), 0);
  EXPECT_EQ(Get(CARD_PROPERTY_INPUT_CHANNEL_FLAGS), 4u);
  ASSERT_EQ(Set(VIDEO_INPUT_CHANNEL, VIDEO_CHANNEL_INPUT_B), 0);
  EXPECT_EQ(Get(VIDEO_INPUT_CHANNEL), unsigned{VIDEO_CHANNEL_INPUT_B});
  EXPECT_EQ(Get(CARD_PROPERTY_INPUT_CHANNEL_FLAGS), 0u);
  ASSERT_EQ(Set(CARD_PROPERTY_INPUT_CHANNEL_FLAGS, 2), 0);
  ASSERT_EQ(Set(VIDEO_INPUT_CHANNEL, VIDEO_CHANNEL_INPUT_A), 0);
  EXPECT_EQ(Get(CARD_PROPERTY_INPUT_CHANNEL_FLAGS), 4u);

  // The output side, as the playback engine and the filters use it.
  ASSERT_EQ(Set(VIDEO_OUTPUT_CHANNEL, VIDEO_CHANNEL_OUTPUT_B), 0);
  EXPECT_EQ(Get(VIDEO_OUTPUT_CHANNEL), unsigned{VIDEO_CHANNEL_OUTPUT_B});
  ASSERT_EQ(Set(CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS, 7), 0);
  ASSERT_EQ(Set(VIDEO_OUTPUT_CHANNEL, VIDEO_CHANNEL_OUTPUT_A), 0);
  EXPECT_EQ(Get(CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS), 0u);
  ASSERT_EQ(Set(VIDEO_OUTPUT_CHANNEL, VIDEO_CHANNEL_OUTPUT_B), 0);
  EXPECT_EQ(Get(CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS), 7u);
  // The input's flags are a word of their own.
  EXPECT_EQ(Get(CARD_PROPERTY_INPUT_CHANNEL_FLAGS), 4u);

  // A fresh attach starts from clear flags on channel A.
  ASSERT_EQ(device_->device_detach(), 0);
  ASSERT_EQ(device_->device_attach(1, 0), 0);
  EXPECT_EQ(Get(CARD_PROPERTY_INPUT_CHANNEL_FLAGS), 0u);
  EXPECT_EQ(Get(VIDEO_OUTPUT_CHANNEL), unsigned{VIDEO_CHANNEL_OUTPUT_A});
}

// The capture engine reads audio only when a frame's worth waits; the
// library answers that from the selected input's audio ring.
TEST_F(ChannelSettings, CapturedSamplesWaitingComeFromTheInputsRing) {
  EXPECT_EQ(Get(CARD_PROPERTY_AUDIO_SAMPLES_WAITING), 0u) << "nothing captured yet";
  ASSERT_EQ(device_->InitAudioCaptureMode(), 0);
  ASSERT_EQ(device_->StartAudioCapture(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const unsigned waiting = Get(CARD_PROPERTY_AUDIO_SAMPLES_WAITING);
  ASSERT_NE(waiting, 0xDEADu);
  EXPECT_GE(waiting, 1602u) << "a frame's worth of 48 kHz after 300 ms";
  std::vector<int16_t> samples(size_t(waiting) * 2);
  ASSERT_EQ(device_->ReadAudioSample(0x3, samples.data(), waiting, 8, 0), int(waiting));
  EXPECT_LT(Get(CARD_PROPERTY_AUDIO_SAMPLES_WAITING), waiting) << "what was read no longer waits";
  EXPECT_EQ(device_->StopAudioCapture(), 0);
  EXPECT_EQ(device_->EndAudioCaptureMode(), 0);
}

TEST_F(ChannelSettings, WhatNobodyKeepsIsStillRefused) {
  struct Case {
    unsigned id;
    unsigned value;
  };
  // Ids the driver does not answer, and selections naming no channel.
  const Case refused[] = {
      {25, 1}, {55, 1}, {VIDEO_INPUT_CHANNEL, 1}, {VIDEO_INPUT_CHANNEL, 4}, {VIDEO_OUTPUT_CHANNEL, 2}};
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " value " << c.value);
    EXPECT_EQ(Set(c.id, c.value), -1);
  }
  EXPECT_EQ(Get(25), 0xDEADu);  // a failed query leaves the caller's value
  EXPECT_EQ(Get(VIDEO_INPUT_CHANNEL), unsigned{VIDEO_CHANNEL_INPUT_A});
  EXPECT_EQ(Get(VIDEO_OUTPUT_CHANNEL), unsigned{VIDEO_CHANNEL_OUTPUT_A});
  // A property the driver serves still comes from the driver.
  EXPECT_NE(Get(VIDEO_INPUT_FORMAT), 0xDEADu);
}

}  // namespace
