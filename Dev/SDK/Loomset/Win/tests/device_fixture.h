// The device object's tests run it against the recording driver through the
// Win32 layer and the kernel layer, as a program reaches a card: each test
// scripts the driver's answers and reads back the requests it received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "Loomset.h"
#include "tarn/debug_sink.h"
#include "tarn_ioctl.h"
#include "testing/recording_driver.h"

namespace loomset_test {

using recdrv::Answer;
using recdrv::Kind;
using recdrv::Match;
using recdrv::Recorded;

// Every capability bit of the video record.
constexpr uint32_t kAllCapabilities =
    VIDEO_CAP_INPUT_SDI | VIDEO_CAP_OUTPUT_SDI | VIDEO_CAP_INPUT_COMPOSITE | VIDEO_CAP_OUTPUT_COMPOSITE |
    VIDEO_CAP_INPUT_YUV | VIDEO_CAP_OUTPUT_YUV | VIDEO_CAP_INPUT_SVIDEO | VIDEO_CAP_OUTPUT_SVIDEO |
    VIDEO_CAP_VERTICAL_FLIP | VIDEO_CAP_OUTPUT_KEY | VIDEO_CAP_OUTPUT_KEY_V4444 | VIDEO_CAP_OUTPUT_RGB |
    VIDEO_CAP_SCALED_RGB;

struct CardRecords {
  uint32_t type = 0;
  uint32_t capabilities = kAllCapabilities;
  uint32_t video_memory = 0;
  AudioPropertiesRecord audio{};
};

// A property request as sent: id, value, set (0) or get (1), channel.
using PropertyRequest = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

class DeviceTest : public ::testing::Test {
 protected:
  explicit DeviceTest(int cards = 1) : bench_(cards) {}

  void SetUp() override {
    ASSERT_TRUE(bench_.started());
    device_.reset(LoomsetFactory());
    ASSERT_NE(device_, nullptr);
  }

  void TearDown() override {
    device_.reset();
    for (const std::string& check : bench_.Checks()) ADD_FAILURE() << "kernel check: " << check;
  }

  recdrv::Recorder& rec() { return bench_.recorder(); }

  // The records the driver gives for a card (0-based) from now on.
  void GiveCard(int card, const CardRecords& records) {
    VideoPropertiesRecord video{};
    video.card_type = records.type;
    video.capabilities = records.capabilities;
    video.video_memory = records.video_memory;
    rec().Always(Match::Control(IOCTL_CARD_GET_VIDEO_PROPERTIES, card), Answer::With(video));
    rec().Always(Match::Control(IOCTL_CARD_GET_AUDIO_PROPERTIES, card), Answer::With(records.audio));
  }

  // Attaches card 1 with these records; the request log starts afresh.
  void Attach(const CardRecords& records) {
    GiveCard(0, records);
    ASSERT_EQ(device_->device_attach(1, 0), 0);
    std::vector<Recorded> opens = rec().Requests(Kind::Create);
    ASSERT_GE(opens.size(), 2u);
    overlapped_file_ = opens[opens.size() - 2].file;
    control_file_ = opens.back().file;
    rec().ClearRequests();
  }
  void Attach(uint32_t type) { Attach(CardRecords{type}); }

  std::vector<Recorded> Controls(uint32_t code = 0) { return rec().Requests(Kind::Control, code); }

  std::vector<PropertyRequest> Properties() {
    std::vector<PropertyRequest> out;
    for (const Recorded& r : Controls(IOCTL_CARD_PROPERTY)) {
      EXPECT_EQ(r.file, control_file_) << "property requests go on the control handle";
      EXPECT_EQ(r.input_length, sizeof(CardPropertyRecord));
      EXPECT_EQ(r.output_length, sizeof(CardPropertyRecord));
      auto p = r.As<CardPropertyRecord>();
      // Words not named stay zero.
      CardPropertyRecord expected{};
      expected.id = p.id;
      expected.value = p.value;
      expected.get = p.get;
      expected.channel = p.channel;
      EXPECT_EQ(r.input, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&expected),
                                              reinterpret_cast<const uint8_t*>(&expected + 1)));
      out.emplace_back(p.id, p.value, p.get, p.channel);
    }
    return out;
  }

  // A property answer carrying `value`.
  static Answer PropertyAnswer(uint32_t id, uint32_t value) {
    CardPropertyRecord p{};
    p.id = id;
    p.value = value;
    return Answer::With(p);
  }

  recdrv::Bench bench_;
  std::unique_ptr<CLoomset> device_;
  int overlapped_file_ = -1;
  int control_file_ = -1;
};

}  // namespace loomset_test
