// The 9-pin exchanges: bytes on the wire, reply reading, senses, and the retry
// and verify rules of the presets, against a scripted line and the simulated deck.
#include "NinePin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "deck_loopback.h"

namespace {

using Bytes = std::vector<BYTE>;

// A line that records what was written and answers from a script.
class ScriptedAdaptor : public CComAdaptor {
 public:
  // Grows over all exchanges on the line and is not cleared, so a later request is found at an
  // offset past the earlier ones.
  Bytes written;
  // Bytes leave from the front as they are read, so what remains after an exchange shows how much
  // of the reply was consumed.
  std::deque<BYTE> replies;
  bool writeFails = false;
  bool Open(int, const char*, int) override { return true; }
  void Close() override {}
  bool Write(const BYTE* bytes, DWORD count) override {
    // Fails before recording, so a refused write leaves no trace in written.
    if (writeFails) return false;
    written.insert(written.end(), bytes, bytes + count);
    return true;
  }
  bool ReadReserved(BYTE*, DWORD*) override { return false; }
  // The count is the number wanted on entry and the number delivered on return. When the script
  // runs dry it returns false at once with the partial count, which stands in for a timeout
  // without any waiting.
  bool Read(BYTE* buffer, DWORD* count) override {
    const DWORD wanted = *count;
    DWORD got = 0;
    while (got < wanted && !replies.empty()) {
      buffer[got++] = replies.front();
      replies.pop_front();
    }
    *count = got;
    return got == wanted;
  }
  // Unlike Read, one byte is enough for success. It knows nothing of message boundaries: it takes
  // what is queued, up to the capacity, even if that runs into the next answer.
  bool ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD) override {
    DWORD got = 0;
    while (got < capacity && !replies.empty()) {
      buffer[got++] = replies.front();
      replies.pop_front();
    }
    *length = got;
    return got != 0;
  }
  void Answer(Bytes message) {  // appends the checksum
    unsigned sum = 0;
    for (BYTE b : message) sum += b;
    // The checksum is the low byte of the sum of all the bytes before it: 0x71 + 0x20 + 0x80 =
    // 0x111 goes out as 0x11.
    message.push_back(BYTE(sum));
    replies.insert(replies.end(), message.begin(), message.end());
  }
};

// Already carries its checksum (0x10 + 0x01 = 0x11), so tests queue it directly and not through
// Answer.
const Bytes kAck = {0x10, 0x01, 0x11};

// The low nibble of the first byte is the number of data bytes: 0x24 announces four, 0x42 two and
// 0x20 none. Times travel frames first, so 01:02:03:04 is sent as 04 03 02 01, and the sum 0x24 +
// 0x31 + 0x0A gives the checksum 0x5F.
TEST(NinePinWire, CommandsGoOutAsTheDeckExpects) {
  struct Case {
    const char* name;
    NinePinCommand id;
    Bytes data;
    Bytes wire;
  } cases[] = {
      {"play", NinePinCommand::Play, {}, {0x20, 0x01, 0x21}},
      {"stop", NinePinCommand::Stop, {}, {0x20, 0x00, 0x20}},
      {"cue up 01:02:03:04",
       NinePinCommand::CueUpWithData,
       {0x04, 0x03, 0x02, 0x01},
       {0x24, 0x31, 0x04, 0x03, 0x02, 0x01, 0x5F}},
      {"insert preset video+A1+A2", NinePinCommand::EditPreset, {0x50, 0x03}, {0x42, 0x30, 0x50, 0x03, 0xC5}},
      {"assemble preset", NinePinCommand::EditPreset, {0x20, 0x00}, {0x42, 0x30, 0x20, 0x00, 0x92}},
      {"clear edit preset", NinePinCommand::EditPreset, {0x00, 0x00}, {0x42, 0x30, 0x00, 0x00, 0x72}},
      {"still", NinePinCommand::JogForward, {0x00}, {0x21, 0x11, 0x00, 0x32}},
      {"shuttle one fifth", NinePinCommand::ShuttleForward, {0x2A}, {0x21, 0x13, 0x2A, 0x5E}},
      {"IN reset", NinePinCommand::InReset, {}, {0x40, 0x20, 0x60}},
      {"device type", NinePinCommand::DeviceType, {}, {0x00, 0x11, 0x11}},
  };
  for (const auto& c : cases) {
    ScriptedAdaptor line;
    // The reply is queued before the command because this line doesn't react to what is written.
    line.replies.insert(line.replies.end(), kAck.begin(), kAck.end());
    NinePinLink link(&line);
    // Send is given no length, so it has to take the number of data bytes from the command itself.
    // Commands without data pass null.
    EXPECT_TRUE(link.Send(c.id, c.data.empty() ? nullptr : c.data.data())) << c.name;
    EXPECT_EQ(line.written, c.wire) << c.name;
    EXPECT_TRUE(line.replies.empty()) << c.name;
  }
}

TEST(NinePinWire, NakIsReadWholeAndFailsTheCommand) {
  ScriptedAdaptor line;
  line.Answer({0x11, 0x12, 0x01});  // 11 12 01 24
  ASSERT_EQ(line.replies.size(), 4u);
  line.Answer({0x10, 0x01});  // the next command's reply
  NinePinLink link(&line);
  EXPECT_FALSE(link.Send(NinePinCommand::Play));
  // Seven bytes were queued, four for the NAK and three for the ACK. Anything left of the NAK
  // would be read as the reply to the Stop below and fail it.
  EXPECT_EQ(line.replies.size(), 3u) << "the NAK's data byte and checksum must be consumed";
  EXPECT_TRUE(link.Send(NinePinCommand::Stop));
}

// The cases differ in what is wrong. "data missing" announces two data bytes and brings one, while
// "other reply" is complete with a correct checksum (0x82) and fails because it is no ACK.
TEST(NinePinWire, RepliesThatAreNotAcksFail) {
  const struct {
    const char* name;
    Bytes reply;  // as it arrives, checksum included
  } cases[] = {
      {"short", {0x10, 0x01}},
      {"bad checksum", {0x10, 0x01, 0x12}},
      {"data missing", {0x12, 0x11, 0x20}},
      {"other reply", {0x74, 0x04, 0x01, 0x02, 0x03, 0x04, 0x82}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    ScriptedAdaptor line;
    line.replies.assign(c.reply.begin(), c.reply.end());
    NinePinLink link(&line);
    EXPECT_FALSE(link.Send(NinePinCommand::Play)) << c.name;
  }
  ScriptedAdaptor dead;
  dead.writeFails = true;
  // A good ACK is waiting, so the failed write alone must make Send return false.
  dead.replies.assign(kAck.begin(), kAck.end());
  NinePinLink link(&dead);
  EXPECT_FALSE(link.Send(NinePinCommand::Play));
  // A link without an adaptor has to fail its commands and not dereference the null pointer.
  NinePinLink none(nullptr);
  EXPECT_FALSE(none.Send(NinePinCommand::Play));
}

TEST(NinePinSense, RepliesAreDecodedAndChecked) {
  {  // five status bytes, then four
    // Status bytes fill the word from the low end, so 01 02 03 04 becomes 0x04030201. The fifth
    // byte has a field of its own, which a four-byte reply must set to 0 and not leave at the
    // earlier 0x11.
    ScriptedAdaptor line;
    line.Answer({0x75, 0x20, 0x01, 0x02, 0x03, 0x04, 0x11});
    line.Answer({0x74, 0x20, 0x21, 0x22, 0x23, 0x24});
    NinePinLink link(&line);
    NinePinStatus status;
    ASSERT_TRUE(link.SenseStatus(&status));
    EXPECT_EQ(status.word, 0x04030201u);
    EXPECT_EQ(status.fifth, 0x11u);
    EXPECT_EQ((line.written), (Bytes{0x61, 0x20, 0x05, 0x86}));
    ASSERT_TRUE(link.SenseStatus(&status));
    EXPECT_EQ(status.word, 0x24232221u);
    EXPECT_EQ(status.fifth, 0u);
  }
  {  // current time: flags masked; the source decides which replies count
    ScriptedAdaptor line;
    // The time digits arrive with flag bits set on top. The frames byte 0xC4 loses 0x80 and 0x40
    // and leaves 04, and the hours byte 0xD1 leaves 11.
    line.Answer({0x74, 0x04, 0x44 | 0x80, 0x33 | 0x80, 0x22 | 0x80, 0x11 | 0xC0});
    line.Answer({0x74, 0x16, 0x01, 0x02, 0x03, 0x04});
    line.Answer({0x74, 0x06, 0x01, 0x02, 0x03, 0x04});
    NinePinLink link(&line);
    DWORD word = 0;
    ASSERT_TRUE(link.SenseCurrentTime(kTimeLtc, &word));
    EXPECT_EQ(word, MakeSonyTimecode(11, 22, 33, 4));
    EXPECT_FALSE(link.SenseCurrentTime(kTimeLtc, &word)) << "VITC is not an answer to an LTC request";
    // That this succeeds also shows the refused VITC reply was read to its end.
    EXPECT_TRUE(link.SenseCurrentTime(kTimeAuto, &word));
    // Each request is four bytes long, so the source bytes of the three requests sit at offsets 2,
    // 6 and 10.
    EXPECT_EQ(line.written[2], 0x01);
    EXPECT_EQ(line.written[6], 0x01);
    EXPECT_EQ(line.written[10], 0x03);
  }
  {  // device type: first byte low; drop-frame flag: bit 6 of the first data byte
    ScriptedAdaptor line;
    line.Answer({0x12, 0x11, 0xE0, 0x20});
    line.Answer({0x74, 0x00, 0x40, 0x00, 0x00, 0x00});
    line.Answer({0x74, 0x00, 0x3F, 0x00, 0x00, 0x00});
    NinePinLink link(&line);
    WORD type = 0;
    ASSERT_TRUE(link.GetDeckType(&type));
    EXPECT_EQ(type, 0x20E0);
    // Starts at neither 0 nor 1, so the sense has to store a result. The second reply, 0x3F, has
    // all the bits below bit 6 set and must still read as 0.
    int df = -1;
    ASSERT_TRUE(link.SenseDropFrameFlag(&df));
    EXPECT_EQ(df, 1);
    ASSERT_TRUE(link.SenseDropFrameFlag(&df));
    EXPECT_EQ(df, 0);
  }
  {  // the caller's status sense never copies more than the caller holds
    ScriptedAdaptor line;
    line.Answer({0x78, 0x20, 1, 2, 3, 4, 5, 6, 7, 8});
    NinePinLink link(&line);
    // Four bytes are offered to the call and four more stand guard behind them. The deck sends
    // eight data bytes; the call still succeeds, with the count cut to 4.
    BYTE out[4 + 4];
    std::memset(out, 0xEE, sizeof out);
    DWORD count = 0;
    ASSERT_TRUE(link.GetDeckStatus(out, 4, 0x58, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ((Bytes(out, out + 8)), (Bytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
  }
}

// Raw uses one buffer for the command and its reply, so the command has to be written again before
// each call. The caller leaves out the checksum, but the buffer needs room for it.
TEST(NinePinRaw, ReplyIsClampedToTheCallersBuffer) {
  ScriptedAdaptor line;
  line.Answer({0x78, 0x20, 1, 2, 3, 4, 5, 6, 7, 8});  // 11 bytes
  line.Answer({0x71, 0x20, 0x80});
  NinePinLink link(&line);
  BYTE buffer[8 + 4];
  std::memset(buffer, 0xEE, sizeof buffer);
  buffer[0] = 0x61;
  buffer[1] = 0x20;
  buffer[2] = 0x58;
  DWORD length = 99;
  // Eight of the eleven bytes are delivered and length says so, yet the result is false. The other
  // three must not turn up at the head of the next reply.
  EXPECT_FALSE(link.Raw(buffer, 8, &length, 0)) << "a reply that does not fit is not whole";
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(buffer[8], 0xEE);
  EXPECT_EQ(buffer[0], 0x78);
  // The next exchange starts clean and a fitting reply comes back whole.
  buffer[0] = 0x61;
  buffer[1] = 0x20;
  buffer[2] = 0x21;
  ASSERT_TRUE(link.Raw(buffer, 8, &length, 0));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ((Bytes(buffer, buffer + 4)), (Bytes{0x71, 0x20, 0x80, 0x11}));
  // A command that would not fit the buffer with its checksum is refused unsent.
  const size_t sent = line.written.size();
  // The low nibble announces 15 data bytes. With two command bytes and the checksum that makes 18,
  // more than the 8 the buffer holds.
  buffer[0] = 0x2F;
  EXPECT_FALSE(link.Raw(buffer, 8, &length, 0));
  EXPECT_EQ(line.written.size(), sent);
  EXPECT_FALSE(link.Raw(nullptr, 8, &length, 0));
}

// Presets against the simulated deck, with the waits stepping its clock.
class PresetTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(30, false); }
  // Replaces the deck, and with it the message counts, points and armed faults, but leaves waited
  // alone. The callbacks look up deck through this each time they run, so they follow the new one.
  void Make(int rate, bool dropFrame) {
    tarnhw::VtrConfig config;
    config.rate = rate;
    config.dropFrame = dropFrame;
    deck = std::make_unique<DeckOnLine>(config);
    // Waiting takes no real time: it adds to the total and moves the simulated deck by the same
    // number of frames.
    pacing.waitFrames = [this](int frames) {
      waited += frames;
      deck->vtr.OnVideoFrames(frames);
    };
    pacing.readStatus = [this](NinePinStatus* status) { return deck->link.SenseStatus(status); };
  }
  uint32_t Sent(BYTE cmd1, BYTE cmd2) { return deck->vtr.CountOf(cmd1, cmd2); }
  std::unique_ptr<DeckOnLine> deck;
  NinePinPacing pacing;
  int waited = 0;
};

// Every try is followed by a 5-frame wait, after which the point is read back, and there are at
// most four tries. Two NAKs therefore cost three presets and 15 frames. A mis-set point is
// acknowledged, so just the read-back can catch it.
TEST_F(PresetTest, InAndOutPresetsRetryAndVerify) {
  struct Case {
    const char* name;
    bool out;
    tarnhw::VtrFaultKind fault;
    int count;
    bool ok;
    uint32_t presets;
    int frames;
  } cases[] = {
      {"clean", false, tarnhw::VtrFaultKind::Nak, 0, true, 1, 5},
      {"NAK twice", false, tarnhw::VtrFaultKind::Nak, 2, true, 3, 15},
      {"NAK four times", true, tarnhw::VtrFaultKind::Nak, 4, false, 4, 20},
      {"silent once", true, tarnhw::VtrFaultKind::Silence, 1, true, 2, 10},
      {"mis-set once", false, tarnhw::VtrFaultKind::MisSetPoint, 1, true, 2, 10},
      {"mis-set always", true, tarnhw::VtrFaultKind::MisSetPoint, 4, false, 4, 20},
  };
  for (const auto& c : cases) {
    // A fresh deck keeps one case's unused faults and message counts out of the next; waited has
    // to be cleared separately.
    SetUp();
    waited = 0;
    const BYTE cmd2 = c.out ? 0x15 : 0x14;
    if (c.count) {
      deck->vtr.ArmFault({c.fault, c.count, 0x44, cmd2, c.fault == tarnhw::VtrFaultKind::Nak ? 0x01 : 7});
    }
    const DWORD frame = 123456;
    EXPECT_EQ(deck->link.PresetPoint(c.out, frame, 30, 0, pacing), c.ok) << c.name;
    EXPECT_EQ(Sent(0x44, cmd2), c.presets) << c.name;
    EXPECT_EQ(waited, c.frames) << c.name;
    if (c.ok) {
      EXPECT_EQ(c.out ? deck->vtr.OutPoint() : deck->vtr.InPoint(), frame) << c.name;
    }
  }
}

TEST_F(PresetTest, PresetsVerifyAtEveryRate) {
  // Frames 40-59 of a second at 60 once set the deck's flag bits and never
  // read back; every frame of a second must verify at every standard.
  const struct {
    int rate;
    bool df;
  } standards[] = {{24, false}, {25, false}, {30, false}, {30, true}, {50, false}, {60, false}, {60, true}};
  for (const auto& st : standards) {
    Make(st.rate, st.df);
    // 3723 seconds is 01:02:03, so hours, minutes and seconds are all nonzero in the times that
    // are read back.
    const DWORD base = SecondToFrame(st.rate, st.df, 3723);
    for (int f = 0; f < st.rate; ++f) {
      ASSERT_TRUE(deck->link.PresetPoint(false, base + f, st.rate, st.df, pacing))
          << st.rate << (st.df ? " DF" : "") << " frame " << f;
      // Where timecode counts frames in pairs, an odd frame comes back as the even one below it:
      // at 50, frame 186151 is stored as 186150. The preset must accept that as verified.
      const DWORD expected = SonyTimecodeCountsPairs(st.rate) ? (base + f) & ~1u : base + f;
      ASSERT_EQ(deck->vtr.InPoint(), expected);
    }
    // Guards against presets that pass merely because a retry hid a failed read-back.
    EXPECT_EQ(Sent(0x44, 0x14), uint32_t(st.rate)) << "one try per frame";
  }
  Make(25, false);
  EXPECT_FALSE(deck->link.PresetPoint(false, 100, 25, 1, pacing)) << "no drop frame at 25";
  EXPECT_FALSE(deck->link.PresetPoint(false, 100, 0, 0, pacing));
  // Make gave a deck with a zero count, so this shows both refusals happened before anything was
  // sent.
  EXPECT_EQ(Sent(0x44, 0x14), 0u);
}

// These presets are judged by the ACK alone and wait only between tries. Three NAKs and a success
// cost 15 frames, and so do four NAKs in a row, as no wait follows the last try.
TEST_F(PresetTest, EditAndRollPresetsRetryUntilAcknowledged) {
  deck->vtr.ArmFault({tarnhw::VtrFaultKind::Nak, 3, 0x42, 0x30, 0x01});
  EXPECT_TRUE(deck->link.PresetEdit(0x50, 0x03, pacing));
  EXPECT_EQ(Sent(0x42, 0x30), 4u);
  EXPECT_EQ(waited, 15);
  EXPECT_EQ(deck->vtr.EditPreset(0), 0x50);
  EXPECT_EQ(deck->vtr.EditPreset(1), 0x03);

  waited = 0;
  deck->vtr.ArmFault({tarnhw::VtrFaultKind::Nak, 4, 0x44, 0x31, 0x01});
  EXPECT_FALSE(deck->link.PresetRoll(false, 150, 30, 0, pacing));
  EXPECT_EQ(waited, 15);
  // The four armed faults are used up, so the same preset now goes through.
  EXPECT_TRUE(deck->link.PresetRoll(false, 150, 30, 0, pacing));
  EXPECT_EQ(deck->vtr.PrerollFrames(), 150u);
}

TEST_F(PresetTest, ResetsRetryUntilTheBitClears) {
  // The point has to be set first, or the cleared bit below would prove nothing.
  ASSERT_TRUE(deck->link.PresetPoint(false, 1000, 30, 0, pacing));
  ASSERT_TRUE(deck->vtr.InPointSet());
  waited = 0;
  deck->vtr.ArmFault({tarnhw::VtrFaultKind::Nak, 2, 0x40, 0x20, 0x01});
  EXPECT_TRUE(deck->link.ResetPoint(false, pacing));
  EXPECT_FALSE(deck->vtr.InPointSet());
  EXPECT_EQ(Sent(0x40, 0x20), 3u);
  // Three tries of 5 frames each: a reset, like a point preset, also waits after the try that
  // succeeds, before it reads the status.
  EXPECT_EQ(waited, 15);

  // A deck that acknowledges but keeps its point: three tries, then false.
  ASSERT_TRUE(deck->link.PresetPoint(true, 2000, 30, 0, pacing));
  // The fault count equals the number of tries, so none of the resets takes effect and OUT stays
  // set.
  deck->vtr.ArmFault({tarnhw::VtrFaultKind::Nak, 3, 0x40, 0x21, 0x01});
  EXPECT_FALSE(deck->link.ResetPoint(true, pacing));
  EXPECT_TRUE(deck->vtr.OutPointSet());
}

TEST(NinePinDeck, TransportAndSensesAgainstTheDeck) {
  tarnhw::VtrConfig config;
  config.rate = 30;
  config.dropFrame = true;
  config.deviceType = 0x21E3;
  DeckOnLine deck(config);
  WORD type = 0;
  ASSERT_TRUE(deck.link.GetDeckType(&type));
  EXPECT_EQ(type, 0x21E3);
  int df = 0;
  ASSERT_TRUE(deck.link.SenseDropFrameFlag(&df));
  EXPECT_EQ(df, 1);

  // In drop frame the labels 00:01:00:00 and 00:01:00:01 are skipped, so 00:01:00:02 is frame 60 *
  // 30 = 1800.
  ASSERT_TRUE(deck.link.SendTimecode(NinePinCommand::CueUpWithData, MakeSonyTimecode(0, 1, 0, 2)));
  NinePinStatus status;
  ASSERT_TRUE(deck.link.SenseStatus(&status));
  EXPECT_TRUE(status.fifth & kFifthPreroll);
  EXPECT_FALSE(status.word & kStatusCueUpComplete);
  // 1800 frames at 50 times play speed: 36 frames of seeking.
  deck.vtr.OnVideoFrames(35);
  // One frame short of the 36, which pins the end of the seek to an exact frame.
  ASSERT_TRUE(deck.link.SenseStatus(&status));
  EXPECT_FALSE(status.word & kStatusCueUpComplete);
  deck.vtr.OnVideoFrame();
  ASSERT_TRUE(deck.link.SenseStatus(&status));
  EXPECT_TRUE(status.word & kStatusCueUpComplete);
  EXPECT_TRUE(status.word & kStatusStill);
  DWORD word = 0;
  ASSERT_TRUE(deck.link.SenseCurrentTime(kTimeLtc, &word));
  EXPECT_EQ(word, MakeSonyTimecode(0, 1, 0, 2));
  EXPECT_EQ(SonyTimecodeToFrame(word, 30, 1), 1800u);

  ASSERT_TRUE(deck.link.Send(NinePinCommand::Play));
  deck.vtr.OnVideoFrames(30);
  ASSERT_TRUE(deck.link.SenseCurrentTime(kTimeVitc, &word));
  // Thirty frames of play from 1800 give 1830, read this time through the VITC source.
  EXPECT_EQ(SonyTimecodeToFrame(word, 30, 1), 1830u);
  ASSERT_TRUE(deck.link.SenseStatus(&status));
  EXPECT_TRUE(status.word & kStatusPlay);
  EXPECT_TRUE(status.word & kStatusServoLock);
}

// Commands from several threads never interleave on the wire: each exchange
// gets its own reply.
TEST(NinePinDeck, ExchangesFromManyThreadsStayWhole) {
  tarnhw::VtrConfig config;
  config.deviceType = 0x21E2;
  DeckOnLine deck(config);
  // Drops the pause around replies, so 9000 exchanges run quickly and the threads contend for the
  // line more often.
  deck.link.SetReplyPause(0);
  constexpr int kRounds = 3000;
  // Each thread writes its own element and the vector is read after the joins, so the counters
  // need no lock. The loopback adaptor has none either: keeping exchanges whole is up to the link.
  std::vector<int> failures(3, 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      WORD type = 0;
      // Comparing the value also catches a well-formed reply that belonged to another thread's
      // request.
      if (!deck.link.GetDeckType(&type) || type != 0x21E2) ++failures[0];
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      NinePinStatus status;
      if (!deck.link.SenseStatus(&status)) ++failures[1];
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!deck.link.Send(i % 2 ? NinePinCommand::Play : NinePinCommand::Stop)) ++failures[2];
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0, 0}));
  // Bytes mixed on the wire would change the number of whole messages the deck sees or draw a NAK,
  // even if each thread got some reply.
  EXPECT_EQ(deck.vtr.MessagesReceived(), 3u * kRounds);
  EXPECT_EQ(deck.vtr.NaksSent(), 0u);
}

}  // namespace
