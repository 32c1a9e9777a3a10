// The deck controlled through a card's RS-422 port plays its tape into the
// same card's input: every captured frame is the tape frame under the heads,
// with its tape timecode, frame after frame.
#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "NinePin.h"
#include "RS422Adaptor.h"
#include "vtr/VtrLine.h"
#include "vtr/VtrModel.h"

namespace {

// Put at the front of every captured picture, so that the bytes in a capture buffer tell which
// tape position the deck was showing when the card sampled its input. It is copied in and out with
// memcpy as three 32-bit words, 12 bytes.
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
  // Only positions 250 to 261 are recorded. Each holds its own position with the top byte replaced
  // by 0xA5, so position 250 becomes 0xA50000FA and can't be mistaken for the zero of a blank
  // frame.
  for (uint32_t p = 250; p < 262; ++p) {
    std::vector<uint8_t> frame(4);
    std::memcpy(frame.data(), &p, 4);
    frame[3] = 0xA5;
    vtr.Tape().Record(p, frame);
  }
  tarn::SerialFarEnd farEnd = card.Serial(0);
  auto line = std::make_shared<tarnhw::VtrLine>(
      vtr, [farEnd](const uint8_t* bytes, size_t count) mutable { farEnd.Write(bytes, count); });
  // The callback holds the shared pointer, which keeps the line alive for as long as the far end
  // can deliver bytes to it.
  farEnd.SetOnBytes([line](const uint8_t* bytes, size_t count) { line->FromController(bytes, count); }, true);
  // The card's input shows the deck's video output.
  card.SetCaptureSource([&vtr](unsigned, uint64_t, std::vector<uint8_t>& frame) {
    Stamp stamp{};
    std::vector<uint8_t> tape;
    // Where the tape is blank, content keeps the zero from Stamp{}, while the position and
    // timecode are still expected to follow the deck.
    if (vtr.OutputFrame(&stamp.position, &stamp.timecode, &tape) && tape.size() >= 4) {
      std::memcpy(&stamp.content, tape.data(), 4);
    }
    if (frame.size() < sizeof stamp) frame.resize(sizeof stamp);
    std::memcpy(frame.data(), &stamp, sizeof stamp);
  });
  // One video frame: the deck moves, then the card samples its input.
  auto frameTick = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      // The deck has to move before the card samples. That is why the first frame captured after
      // Play is expected at 251, one past the cue point of 250.
      vtr.OnVideoFrame();
      bench.StepFrames(1);
    }
  };

  CRS422Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(1, nullptr, 0));
  NinePinLink deck(&adaptor);
  deck.SetReplyPause(0);
  // Ten seconds at 25 frames is position 250, the first recorded frame.
  ASSERT_TRUE(deck.SendTimecode(NinePinCommand::CueUpWithData, MakeSonyTimecode(0, 0, 10, 0)));
  NinePinStatus status;
  // The status is asked for after each video frame. The limit of 50 makes a cue that never
  // completes fail at the next assertion instead of looping for ever.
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
  // Capture starts while the deck is still parked and no frame is stepped before Play, so 14 ticks
  // must give exactly 14 captured frames, the first of them already in motion.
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
    // Indexes 0 to 10 are positions 251 to 261, the first reading 0xA50000FB. Indexes 11 to 13 are
    // positions 262 to 264 and must read zero.
    EXPECT_EQ(stamp.content, expected) << i;
  }
  device->video_capture_stop();
  device->device_detach();
}

// The deck, told through the card port to auto edit, records the card's
// output onto its tape between IN and OUT and nowhere else.
TEST(VtrCardVideo, AutoEditRecordsTheCardOutputBetweenInAndOut) {
  tarn::VirtualCardBench bench;
  tarn::VirtualCardConfig config;
  config.card_type = 25;
  config.playback_buffers = 32;
  tarn::VirtualCard card = bench.AddCard(config);
  auto installed = bench.Install();

  tarnhw::VtrConfig deckConfig;
  deckConfig.rate = 25;
  deckConfig.cueMinimumFrames = 4;
  deckConfig.autoEditStartFrames = 3;
  tarnhw::VtrModel vtr(deckConfig);
  tarn::SerialFarEnd farEnd = card.Serial(0);
  auto line = std::make_shared<tarnhw::VtrLine>(
      vtr, [farEnd](const uint8_t* bytes, size_t count) mutable { farEnd.Write(bytes, count); });
  farEnd.SetOnBytes([line](const uint8_t* bytes, size_t count) { line->FromController(bytes, count); }, true);
  // The deck's video input is the card's output: the frame shown last.
  struct CardOutput : tarnhw::VtrVideoSource {
    tarn::VirtualCard card;
    explicit CardOutput(tarn::VirtualCard c) : card(c) {}
    // The requested position is ignored: the deck gets whatever the card showed last, and no frame
    // at all until the card has shown one. As frameTick moves the deck first, that is the picture
    // from the card's previous step.
    bool TakeFrame(uint32_t, std::vector<uint8_t>* frame) override {
      const auto shown = card.Displayed(0);
      if (shown.empty()) return false;
      *frame = shown.back().head;
      return true;
    }
  } output(card);
  vtr.SetVideoSource(&output);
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
  NinePinPacing pacing;
  // Waits inside the preset calls run frameTick, so deck and card advance together while the link
  // paces its commands.
  pacing.waitFrames = frameTick;
  // OUT is exclusive: 500 to 510 records ten frames, 500 to 509. The preroll of 50 frames parks
  // the deck at 450.
  constexpr DWORD kIn = 500, kOut = 510, kPreroll = 50;
  ASSERT_TRUE(deck.PresetPoint(false, kIn, 25, 0, pacing));
  ASSERT_TRUE(deck.PresetPoint(true, kOut, 25, 0, pacing));
  ASSERT_TRUE(deck.PresetRoll(false, kPreroll, 25, 0, pacing));
  ASSERT_TRUE(deck.Send(NinePinCommand::Preroll));
  frameTick(40);
  ASSERT_EQ(vtr.Position(), kIn - kPreroll);
  ASSERT_TRUE(deck.Send(NinePinCommand::AutoEdit));

  std::unique_ptr<CLoomset4> device(LoomsetFactory4());
  ASSERT_EQ(device->device_attach(1, 0), 0);
  unsigned engine = PLAYBACK;
  ASSERT_EQ(device->set_video_engine(&engine), 0);
  ASSERT_EQ(device->video_playback_start(0, 0), 0);
  // Two frames before IN the clip goes out; the card shows clip frame 0 as
  // the deck reaches IN.
  for (int i = 0; i < 200 && vtr.Position() != kIn - 2; ++i) frameTick(1);
  // The wait before this is limited to 200 frames, so a deck that stalls or runs past 498 fails
  // here.
  ASSERT_EQ(vtr.Position(), kIn - 2);
  // Twenty clip frames are queued for a ten-frame edit, so the card still has new pictures after
  // OUT and a deck that went on recording would leave extra frames on the tape.
  for (uint64_t clip = 0; clip < 20; ++clip) {
    unsigned id = 0, under = 0, unique = 0;
    void* address = nullptr;
    ASSERT_EQ(device->video_playback_allocate(&address, &id, &under), 0) << clip;
    // The shift binds before the OR, so clip frame 3 is stored as 0xC11B0003.
    uint64_t frame[2] = {0xC11Bu << 16 | clip, 0};
    ASSERT_EQ(device->system_buffer_write_ex(frame, sizeof frame, nullptr, id, 0), int(sizeof frame));
    ASSERT_EQ(device->video_playback_present(&unique, id, 1, 0, 0), 0);
  }
  // Twelve frames remain from 498 to OUT at 510; 40 ticks go well beyond it.
  frameTick(40);
  device->video_playback_stop(0, 1);
  device->device_detach();

  const auto& tape = vtr.Tape().Frames();
  ASSERT_EQ(tape.size(), size_t(kOut - kIn));
  uint64_t expected = 0;
  // One counter checks both place and picture: position 503 must hold clip frame 3, so a slip of a
  // single frame between card and deck fails.
  for (const auto& [position, frame] : tape) {
    ASSERT_GE(frame.size(), 8u);
    uint64_t word;
    std::memcpy(&word, frame.data(), 8);
    EXPECT_EQ(position, kIn + DWORD(expected));
    EXPECT_EQ(word, 0xC11Bu << 16 | expected) << "tape position " << position;
    ++expected;
  }
}

}  // namespace
