// The deck controlled through a card's RS-422 port plays its tape into the
// same card's input: every captured frame is the tape frame under the heads,
// with its tape timecode, frame after frame.
#include <gtest/gtest.h>

#include <VirtualCard.h>

#include <cstring>
#include <memory>
#include <vector>

#include "NinePin.h"
#include "RS422Adaptor.h"
#include "vtr/VtrLine.h"
#include "vtr/VtrModel.h"

namespace {

struct Stamp {
  uint32_t position;
  uint32_t timecode;
  uint32_t content;  // the tape frame's own bytes (0 where blank)
};

TEST(VtrCardVideo, PlayedTapeLandsInTheCaptureFifo) {
  tarn::VirtualCardBench bench;
  tarn::VirtualCardConfig config;
  config.card_type = 25;
  config.capture_buffers = 64;
  config.input_mode[0] = VID_FMT_576I_5000;
  tarn::VirtualCard card = bench.AddCard(config);
  auto installed = bench.Install();

  tarnhw::VtrConfig deckConfig;
  deckConfig.rate = 25;
  deckConfig.cueMinimumFrames = 4;
  tarnhw::VtrModel vtr(deckConfig);
  for (uint32_t p = 250; p < 262; ++p) {
    std::vector<uint8_t> frame(4);
    std::memcpy(frame.data(), &p, 4);
    frame[3] = 0xA5;
    vtr.Tape().Record(p, frame);
  }
  tarn::SerialFarEnd farEnd = card.Serial(0);
  auto line = std::make_shared<tarnhw::VtrLine>(
      vtr, [farEnd](const uint8_t* bytes, size_t count) mutable { farEnd.Write(bytes, count); });
  farEnd.SetOnBytes([line](const uint8_t* bytes, size_t count) { line->FromController(bytes, count); }, true);
  // The card's input shows the deck's video output.
  card.SetCaptureSource([&vtr](unsigned, uint64_t, std::vector<uint8_t>& frame) {
    Stamp stamp{};
    std::vector<uint8_t> tape;
    if (vtr.OutputFrame(&stamp.position, &stamp.timecode, &tape) && tape.size() >= 4) {
      std::memcpy(&stamp.content, tape.data(), 4);
    }
    if (frame.size() < sizeof stamp) frame.resize(sizeof stamp);
    std::memcpy(frame.data(), &stamp, sizeof stamp);
  });
  // One video frame: the deck moves, then the card samples its input.
  auto frameTick = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      vtr.OnVideoFrame();
      bench.StepFrames(1);
    }
  };

  CRS422Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(1, nullptr, 0));
  NinePinLink deck(&adaptor);
  deck.SetReplyPause(0);
  ASSERT_TRUE(deck.SendTimecode(NinePinCommand::CueUpWithData, MakeSonyTimecode(0, 0, 10, 0)));
  NinePinStatus status;
  for (int i = 0; i < 50 && !(status.word & kStatusCueUpComplete); ++i) {
    frameTick(1);
    ASSERT_TRUE(deck.SenseStatus(&status));
  }
  ASSERT_TRUE(status.word & kStatusCueUpComplete);
  EXPECT_EQ(vtr.Position(), 250u);

  std::unique_ptr<CLoomset4> device(LoomsetFactory4());
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->device_attach(1, 0), 0);
  unsigned engine = CAPTURE;
  ASSERT_EQ(device->set_video_engine(&engine), 0);
  ASSERT_EQ(device->video_capture_start(0), 0);
  ASSERT_TRUE(deck.Send(NinePinCommand::Play));
  frameTick(14);

  const std::vector<tarn::CapturedFrame> captured = card.Captured(2);
  ASSERT_EQ(captured.size(), 14u);
  for (size_t i = 0; i < captured.size(); ++i) {
    const std::vector<uint8_t> bytes = card.BufferBytes(captured[i].buffer_id);
    ASSERT_GE(bytes.size(), sizeof(Stamp)) << i;
    Stamp stamp;
    std::memcpy(&stamp, bytes.data(), sizeof stamp);
    const uint32_t position = 251 + uint32_t(i);
    EXPECT_EQ(stamp.position, position) << "captured frame " << i;
    EXPECT_EQ(SonyTimecodeToFrame(stamp.timecode, 25, 0), position) << i;
    // Frames 251..261 hold pictures; the tape is blank after them.
    const uint32_t expected = position < 262 ? ((position & 0xFFFFFF) | 0xA5000000u) : 0;
    EXPECT_EQ(stamp.content, expected) << i;
  }
  device->video_capture_stop();
  device->device_detach();
}

}  // namespace
