// The simulated deck on its own: message in, reply out, tape moved by the
// video clock, frames played out and recorded.
#include <gtest/gtest.h>

#include <vector>

#include "vtr/VtrModel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tarnhw::VtrConfig;
using tarnhw::VtrFault;
using tarnhw::VtrFaultKind;
using tarnhw::VtrMode;
using tarnhw::VtrModel;

// Drives the deck model with command messages and compares its replies, status bits, position and
// mode with expected values. Seal adds the low byte of the sum as checksum, so 0x20 0x01 gains
// 0x21, and Exchange makes one round trip with the result. Messages alone do not move the tape in
// these tests: OnVideoFrame and OnVideoFrames step it, with Screen and Player standing at the two
// video ends. Several tests keep one deck through many steps, so the order of those steps matters.
Bytes Seal(Bytes m) {
  unsigned sum = 0;
  for (uint8_t b : m) sum += b;
  m.push_back(uint8_t(sum));
  return m;
}

// The buffer is cut to the count Transmit returns, so an empty result means the deck stayed
// silent.
Bytes Exchange(VtrModel& vtr, const Bytes& message) {
  vtr.Receive(message.data(), message.size());
  Bytes reply(64);
  reply.resize(vtr.Transmit(reply.data(), reply.size()));
  return reply;
}

// Packs BCD with frames in the lowest byte and hours in the highest, as VtrTape does: Tc(0, 1, 0,
// 2) is 0x00010002.
uint32_t Tc(unsigned h, unsigned m, unsigned s, unsigned f) {
  auto bcd = [](unsigned v) { return uint32_t(((v / 10) << 4) | (v % 10)); };
  return bcd(f) | bcd(s) << 8 | bcd(m) << 16 | bcd(h) << 24;
}

TEST(VtrModel, AnswersMessagesByteForByte) {
  VtrConfig config;
  // The reply carries this low byte first, as 0xE0 0x20.
  config.deviceType = 0x20E0;
  config.startPosition = 1800;  // 00:01:00:00 at 30
  const struct {
    const char* name;
    Bytes in;     // sealed here
    Bytes reply;  // sealed here; empty: none
  } cases[] = {
      {"device type", {0x00, 0x11}, {0x12, 0x11, 0xE0, 0x20}},
      {"play", {0x20, 0x01}, {0x10, 0x01}},
      {"LTC time", {0x61, 0x0C, 0x01}, {0x74, 0x04, 0x00, 0x00, 0x01, 0x00}},
      {"VITC time", {0x61, 0x0C, 0x02}, {0x74, 0x06, 0x00, 0x00, 0x01, 0x00}},
      {"timer / drop-frame flag", {0x61, 0x0C, 0x04}, {0x74, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"status 0-1", {0x61, 0x20, 0x02}, {0x72, 0x20, 0x00, 0x81}},
      {"IN preset", {0x44, 0x14, 0x05, 0x00, 0x02, 0x00}, {0x10, 0x01}},
      {"IN sense", {0x60, 0x10}, {0x74, 0x10, 0x05, 0x00, 0x02, 0x00}},
      {"status byte 3", {0x61, 0x20, 0x31}, {0x71, 0x20, 0x01}},
      {"edit preset", {0x42, 0x30, 0x50, 0x03}, {0x10, 0x01}},
      {"edit preset sense", {0x61, 0x30, 0x02}, {0x72, 0x30, 0x50, 0x03}},
      {"unknown command", {0x20, 0x77}, {0x11, 0x12, 0x01}},
      {"status out of range", {0x61, 0x20, 0xF2}, {0x11, 0x12, 0x01}},
  };
  // One deck answers all the cases in order: the sense cases read back what the preset cases
  // before them stored. The video clock is never stepped, so the time replies stay at 00:01:00:00
  // even after play.
  VtrModel vtr(config);
  for (const auto& c : cases) {
    // An expected silence must skip Seal, which would turn no bytes into a single zero checksum.
    EXPECT_EQ(Exchange(vtr, Seal(c.in)), c.reply.empty() ? Bytes{} : Seal(c.reply)) << c.name;
  }
  // A corrupted checksum gets a checksum NAK and does nothing.
  Bytes bad = Seal({0x20, 0x00});
  // Turns the right checksum 0x20 into 0x21.
  bad.back() ^= 1;
  EXPECT_EQ(Exchange(vtr, bad), Seal({0x11, 0x12, 0x04}));
  // Play was set by the table above; the refused message must leave it standing.
  EXPECT_EQ(vtr.Mode(), VtrMode::Play);
}

TEST(VtrModel, MessagesSplitAcrossWritesAndGapResets) {
  VtrModel vtr;
  const Bytes play = Seal({0x20, 0x01});
  vtr.Receive(play.data(), 1);
  // The deck has to wait for the rest of the message before it answers anything.
  EXPECT_EQ(vtr.PendingOutput(), 0u);
  vtr.Receive(play.data() + 1, 2);
  EXPECT_EQ(vtr.PendingOutput(), 3u);
  Bytes sink(3);
  // Takes the first reply out, so that the Exchange below sees only the answer to its own message.
  vtr.Transmit(sink.data(), 3);
  // A partial message forgotten after a gap does not swallow the next one.
  vtr.Receive(play.data(), 2);
  // Without the reset, the next message's first byte, 0x20, could be taken as the checksum of the
  // two bytes held, where 0x21 is due.
  vtr.ResetReceiver();
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x00})), Seal({0x10, 0x01}));
}

TEST(VtrModel, FaultsApplyToTheirCommandsThenClear) {
  VtrModel vtr;
  // The count of 2 covers the next two play messages, and the last value, 0x80, comes back as the
  // NAK's data byte.
  vtr.ArmFault({VtrFaultKind::Nak, 2, 0x20, 0x01, 0x80});
  vtr.ArmFault({VtrFaultKind::BadChecksum, 1, 0x00, 0x11, 0});
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x00})), Seal({0x10, 0x01})) << "other commands unaffected";
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x01})), Seal({0x11, 0x12, 0x80}));
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x01})), Seal({0x11, 0x12, 0x80}));
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x01})), Seal({0x10, 0x01}));
  Bytes reply = Exchange(vtr, Seal({0x00, 0x11}));
  // The damaged reply keeps its full length of five bytes and differs only in content; the next
  // request shows the fault spent.
  ASSERT_EQ(reply.size(), 5u);
  EXPECT_NE(reply, Seal({0x12, 0x11, 0x00, 0x21}));
  EXPECT_EQ(Exchange(vtr, Seal({0x00, 0x11})), Seal({0x12, 0x11, 0x00, 0x21}));
  // With -1 in place of both command bytes the fault still takes the play message.
  vtr.ArmFault({VtrFaultKind::Silence, 1, -1, -1, 0});
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x01})), Bytes{});
  vtr.ArmFault({VtrFaultKind::Truncate, 1, 0x61, 0x20, 2});
  // The value 2 is the number of reply bytes let through, so the data and checksum are missing.
  EXPECT_EQ(Exchange(vtr, Seal({0x61, 0x20, 0x05})), (Bytes{0x75, 0x20}));
  // Only the two armed NAKs count so far, not the damaged, silenced or shortened replies.
  EXPECT_EQ(vtr.NaksSent(), 2u);
  // A fault that passes over the first matching message.
  vtr.ArmFault({VtrFaultKind::Nak, 1, 0x20, 0x01, 0x80, 1});
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x01})), Seal({0x10, 0x01}));
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x00})), Seal({0x10, 0x01})) << "other commands not counted";
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x01})), Seal({0x11, 0x12, 0x80}));
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x01})), Seal({0x10, 0x01}));
}

TEST(VtrModel, TapeTimecodeFollowsItsStandard) {
  const struct {
    int rate;
    bool df;
    uint32_t position;
    uint32_t timecode;
  } cases[] = {
      {30, true, 1799, Tc(0, 0, 59, 29)}, {30, true, 1800, Tc(0, 1, 0, 2)},
      {30, true, 17982, Tc(0, 10, 0, 0)}, {30, true, 2589407, Tc(23, 59, 59, 29)},
      {60, true, 3600, Tc(0, 1, 0, 2)},   {60, false, 61, Tc(0, 0, 1, 0)},
      {25, false, 90000, Tc(1, 0, 0, 0)}, {24, false, 47, Tc(0, 0, 1, 23)},
  };
  for (const auto& c : cases) {
    // The length 0 asks for a full day. At 30 drop frame a day has 144 * 17982 = 2589408 numbered
    // frames, so position 2589407 is the one that reads 23:59:59:29.
    tarnhw::VtrTape tape(c.rate, c.df, 0);
    EXPECT_EQ(tape.TimecodeAt(c.position), c.timecode) << c.rate << " " << c.position;
    // The added 0x40 is a flag bit in the frames byte that PositionOf must ignore. Above 30 the
    // way back gives the even position of the pair, so 61 returns as 60.
    EXPECT_EQ(tape.PositionOf(c.timecode | 0x40), c.rate > 30 ? c.position & ~1u : c.position);
  }
}

// Notes each frame shown; shown and blank grow together, so one index means the same frame in
// both. A null frame counts as blank.
struct Screen : tarnhw::VtrVideoSink {
  std::vector<std::pair<uint32_t, uint32_t>> shown;  // position, timecode
  std::vector<int> blank;
  void ShowFrame(uint32_t position, uint32_t timecode, const std::vector<uint8_t>* frame) override {
    shown.emplace_back(position, timecode);
    blank.push_back(frame == nullptr);
  }
};
// Fills each frame with a running number from 1, so a recorded frame tells when it was taken. The
// number wraps after 255.
struct Player : tarnhw::VtrVideoSource {
  uint8_t next = 1;
  bool TakeFrame(uint32_t, std::vector<uint8_t>* frame) override {
    frame->assign(4, next++);
    return true;
  }
};

TEST(VtrModel, CueUpPlayAndRecordMoveWithTheVideoClock) {
  VtrConfig config;
  // Makes this search last ten frames, so that nine steps end just short of the arrival and the
  // tenth completes it.
  config.cueMinimumFrames = 10;
  VtrModel vtr(config);
  Screen screen;
  Player player;
  vtr.SetVideoSink(&screen);
  vtr.SetVideoSource(&player);

  // Cue up to 00:00:10:00: seeking with the preroll flag until it arrives.
  Exchange(vtr, Seal({0x24, 0x31, 0x00, 0x10, 0x00, 0x00}));
  uint8_t status[16];
  vtr.OnVideoFrames(9);
  vtr.StatusBytes(status);
  EXPECT_EQ(status[4] & 0x01, 0x01);
  EXPECT_EQ(status[2] & 0x01, 0x00);
  vtr.OnVideoFrame();
  vtr.StatusBytes(status);
  EXPECT_EQ(vtr.Position(), 300u);
  EXPECT_EQ(status[2] & 0x03, 0x03) << "cue up complete and still";
  EXPECT_EQ(status[4] & 0x01, 0x00);

  // Record three frames, then play them back.
  Exchange(vtr, Seal({0x20, 0x02}));
  // The tape moves from 300 before each frame is stored, so the three land on 301 to 303 and the
  // last holds the number 3.
  vtr.OnVideoFrames(3);
  Exchange(vtr, Seal({0x20, 0x00}));
  EXPECT_EQ(vtr.Tape().RecordedFrames(), 3u);
  ASSERT_NE(vtr.Tape().FrameAt(301), nullptr);
  EXPECT_EQ((*vtr.Tape().FrameAt(303))[0], 3);
  vtr.Park(300);
  Exchange(vtr, Seal({0x20, 0x01}));
  // One step more than was recorded: position 304 has no frame and must show as blank.
  vtr.OnVideoFrames(4);
  ASSERT_EQ(screen.shown.size(), 4u);
  EXPECT_EQ(screen.shown[0], std::make_pair(301u, Tc(0, 0, 10, 1)));
  EXPECT_EQ(screen.blank, (std::vector<int>{0, 0, 0, 1}));
  uint32_t position = 0, timecode = 0;
  std::vector<uint8_t> frame;
  // During play a blank position still counts as output: the call succeeds with an empty frame,
  // unlike the refusal once play has ended.
  ASSERT_TRUE(vtr.OutputFrame(&position, &timecode, &frame));
  EXPECT_EQ(position, 304u);
  EXPECT_TRUE(frame.empty());

  // Single-frame jog: one frame, then held in jog still.
  Exchange(vtr, Seal({0x21, 0x11, 0x00}));
  EXPECT_FALSE(vtr.OutputFrame(&position, &timecode, &frame)) << "no picture out of play";
  const uint32_t at = vtr.Position();
  Exchange(vtr, Seal({0x21, 0x21, 0x1C}));
  // Five steps are given, but the tape may move by only one.
  vtr.OnVideoFrames(5);
  EXPECT_EQ(vtr.Position(), at - 1);
  vtr.StatusBytes(status);
  // Compares all three bits at once, so each of 0x10, 0x04 and 0x02 must be set.
  EXPECT_EQ(status[2] & 0x16, 0x16) << "jog, reverse and still";
}

// Searches that do not end on their point: a deck told to land off it (it
// still reports the cue complete), and a point past the tape's end, where
// the deck stops at the end without completing the cue, steps no further
// and starts no edit.
TEST(VtrModel, SearchesThatStopOffTheirPoint) {
  VtrConfig config;
  config.tapeFrames = 2000;
  config.cueMinimumFrames = 5;
  // Sixty frames before IN at 1800 is 1740; before IN at 2100 it is 2040, past the last position,
  // 1999, of a 2000-frame tape.
  config.prerollFrames = 60;
  const struct {
    const char* name;
    // Positive values stop short and negative ones run past: 1740 - 4 = 1736 and 1740 + 3 = 1743.
    int seekOff;     // armed against the message, 0 none
    Bytes message;   // sealed here
    uint32_t stops;  // where the search ends
    VtrMode mode;
    bool complete;
  } cases[] = {
      {"preroll to 1740, 4 short", 4, {0x20, 0x30}, 1736, VtrMode::Still, true},
      {"preroll to 1740, 3 past", -3, {0x20, 0x30}, 1743, VtrMode::Still, true},
      {"preroll to 1740, the fault spent", 0, {0x20, 0x30}, 1740, VtrMode::Still, true},
      {"cue up to 1920, 12 short", 12, {0x24, 0x31, 0x00, 0x04, 0x01, 0x00}, 1908, VtrMode::Still, true},
      {"cue up to 2100, past the end", 0, {0x24, 0x31, 0x00, 0x10, 0x01, 0x00}, 1999, VtrMode::Stop, false},
      {"preroll to 2040, past the end", 0, {0x20, 0x30}, 1999, VtrMode::Stop, false},
  };
  // The deck is shared by the cases, so the third can show that a fault armed for one message is
  // gone. Park gives each search the same start.
  VtrModel vtr(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtr.Park(1000);
    const bool pastTheEnd = c.mode == VtrMode::Stop;
    // IN 00:01:00:00 (1800), or 00:01:10:00 (2100), whose preroll point
    // lies past the tape's end.
    Exchange(vtr, Seal(pastTheEnd && c.message[0] == 0x20 ? Bytes{0x44, 0x14, 0x00, 0x10, 0x01, 0x00}
                                                          : Bytes{0x44, 0x14, 0x00, 0x00, 0x01, 0x00}));
    if (c.seekOff != 0) vtr.ArmFault({VtrFaultKind::SeekOff, 1, c.message[0], c.message[1], c.seekOff});
    EXPECT_EQ(Exchange(vtr, Seal(c.message)), Seal({0x10, 0x01}));
    vtr.OnVideoFrames(100);
    EXPECT_EQ(vtr.Position(), c.stops);
    EXPECT_EQ(vtr.Mode(), c.mode);
    uint8_t status[16];
    vtr.StatusBytes(status);
    EXPECT_EQ(status[2] & 0x01, c.complete ? 0x01 : 0x00) << "cue up complete";
    EXPECT_EQ(status[4] & 0x01, 0x00) << "still searching";
  }
  // At the end a step forward does not move the tape; a step back does.
  Exchange(vtr, Seal({0x21, 0x11, 0x1C}));
  // The loop leaves the tape at 1999, which these steps start from, and IN at 2100, which the auto
  // edit below depends on.
  vtr.OnVideoFrames(3);
  EXPECT_EQ(vtr.Position(), 1999u);
  Exchange(vtr, Seal({0x21, 0x21, 0x1C}));
  vtr.OnVideoFrames(3);
  EXPECT_EQ(vtr.Position(), 1998u);
  // An auto edit whose preroll point is past the end stops there unrecorded.
  Player player;
  vtr.SetVideoSource(&player);
  Exchange(vtr, Seal({0x20, 0x42}));
  vtr.OnVideoFrames(100);
  EXPECT_EQ(vtr.Position(), 1999u);
  EXPECT_EQ(vtr.Mode(), VtrMode::Stop);
  // Player would supply a frame whenever asked, so a count of zero shows that no recording began.
  EXPECT_EQ(vtr.Tape().RecordedFrames(), 0u);
}

TEST(VtrModel, AutoEditRecordsBetweenInAndOut) {
  VtrConfig config;
  // The tape holds at 1740 for these two frames, so the 60 steps that follow bring it exactly to
  // IN at 1800.
  config.autoEditStartFrames = 2;
  config.cueMinimumFrames = 5;
  VtrModel vtr(config);
  Player player;
  vtr.SetVideoSource(&player);
  Exchange(vtr, Seal({0x44, 0x14, 0x00, 0x00, 0x01, 0x00}));  // IN 00:01:00:00 = 1800
  Exchange(vtr, Seal({0x44, 0x15, 0x10, 0x00, 0x01, 0x00}));  // OUT 1810
  Exchange(vtr, Seal({0x44, 0x31, 0x00, 0x02, 0x00, 0x00}));  // preroll 2 s
  // Cues the deck to 1800 - 60 = 1740 first, so that the auto edit starts from its preroll point.
  Exchange(vtr, Seal({0x20, 0x30}));
  vtr.OnVideoFrames(200);
  ASSERT_EQ(vtr.Position(), 1740u);
  EXPECT_EQ(Exchange(vtr, Seal({0x20, 0x42})), Seal({0x10, 0x01}));
  vtr.OnVideoFrame();
  uint8_t status[16];
  vtr.StatusBytes(status);
  EXPECT_EQ(status[1] & 0x03, 0x00) << "locking up";
  vtr.OnVideoFrame();
  vtr.StatusBytes(status);
  EXPECT_EQ(status[1] & 0x01, 0x01) << "playing towards IN";
  EXPECT_EQ(status[4] & 0x10, 0x10) << "edit";
  vtr.OnVideoFrames(60);
  EXPECT_EQ(vtr.Position(), 1800u);
  vtr.StatusBytes(status);
  EXPECT_EQ(status[1] & 0x02, 0x02) << "recording at IN";
  vtr.OnVideoFrames(200);
  EXPECT_EQ(vtr.Mode(), VtrMode::Still);
  const auto& frames = vtr.Tape().Frames();
  // OUT is not recorded itself: 1800 up to 1809 makes ten frames.
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames.begin()->first, 1800u);
  EXPECT_EQ(frames.rbegin()->first, 1809u);
  // A number above 1 here would mean that frames were taken from the source during the preroll.
  EXPECT_EQ(frames.begin()->second[0], 1) << "the first frame taken lands on IN";
}

}  // namespace
