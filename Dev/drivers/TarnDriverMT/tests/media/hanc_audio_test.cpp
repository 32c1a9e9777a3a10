// The HANC audio decoder: packets of the four groups into 16-slot sample
// frames, sample periods, and the bounds on a malformed stream.
#include <gtest/gtest.h>

#include <vector>

#include "HancAudio.h"

namespace {

constexpr ULONG kDid[4] = {0x2FF, 0x1FD, 0x1FB, 0x2F9};

// The packet word of one 20-bit sample of channel c (0-3) of a group.
ULONG SampleWord(ULONG sample20, ULONG c) {
  const ULONG a = (c & 3) << 1 | (sample20 & 0x3F) << 3;
  const ULONG b = (sample20 >> 6) & 0x1FF;
  const ULONG hi = (sample20 >> 15) & 0x1F;
  return 0x80000000u | hi << 20 | b << 10 | a;
}

ULONG Sample(ULONG group, ULONG channel, ULONG set) {
  return (set * 977 + group * 131 + channel * 17 + 1) & 0xFFFFF;
}

// A stream of `lines` lines, each with a packet per group carrying `perPacket`
// sample sets of four channels.
std::vector<ULONG> Stream(ULONG groups, ULONG lines, ULONG perPacket) {
  std::vector<ULONG> w;
  w.push_back(0xC0000000u | 9u << 16);
  w.push_back(0xBFFFFC00u);  // a timecode packet: not audio, walked over
  w.push_back(0x80000000u | 0x110u << 20 | 0x260u << 10 | 0x260u);
  for (int i = 0; i < 5; ++i) w.push_back(0x120 + i);
  ULONG set = 0;
  for (ULONG line = 0; line < lines; ++line) {
    w.push_back(0xC0000000u | (10 + line) << 16);
    for (ULONG g = 0; g < groups; ++g) {
      w.push_back(0xBFFFFC00u);
      w.push_back(0x80000000u | (12 * perPacket) << 20 | 0x200u << 10 | kDid[g]);
      for (ULONG s = 0; s < perPacket; ++s)
        for (ULONG c = 0; c < 4; ++c) w.push_back(SampleWord(Sample(g, c, set + s), c));
      w.push_back(0x155);  // checksum
    }
    set += perPacket;
  }
  w.push_back(0xC0008000u);
  return w;
}

TEST(HancAudio, PacketsOfEachGroupLandInTheirSlotsFrameByFrame) {
  struct Case {
    ULONG groups, lines, perPacket;
  };
  for (Case k : {Case{1, 6, 1}, Case{2, 5, 2}, Case{4, 3, 3}}) {
    SCOPED_TRACE(::testing::Message() << k.groups << " groups, " << k.perPacket << " sets a packet");
    const std::vector<ULONG> words = Stream(k.groups, k.lines, k.perPacket);
    std::vector<ULONG> frames(64 * HANC_FRAME_SLOTS, 0xDEADBEEF);
    const ULONG n = DecodeHancAudio(words.data(), ULONG(words.size()), frames.data(), 64);
    ASSERT_EQ(n, k.lines * k.perPacket);
    for (ULONG f = 0; f < n; ++f)
      for (ULONG slot = 0; slot < HANC_FRAME_SLOTS; ++slot) {
        const ULONG g = slot / 4, c = slot % 4;
        const ULONG want = g < k.groups ? Sample(g, c, f) << 12 : 0;
        ASSERT_EQ(frames[f * HANC_FRAME_SLOTS + slot], want) << "frame " << f << " slot " << slot;
      }
  }
}

TEST(HancAudio, TheStreamEndsAtTheEndWordAndTheGivenCount) {
  std::vector<ULONG> words = Stream(1, 4, 1);
  std::vector<ULONG> tail = Stream(1, 4, 1);
  words.insert(words.end(), tail.begin(), tail.end());  // after the end word: never read
  std::vector<ULONG> frames(64 * HANC_FRAME_SLOTS);
  EXPECT_EQ(DecodeHancAudio(words.data(), ULONG(words.size()), frames.data(), 64), 4u);
  // A count that cuts the stream after the second line's packet.
  EXPECT_EQ(DecodeHancAudio(words.data(), 8 + 2 * 8, frames.data(), 64), 2u);
}

// A malformed stream (it comes from the SDI input): every sample word repeats
// channel 0, so each starts a new frame. Decoding stops at the room given.
TEST(HancAudio, AMalformedStreamNeverWritesPastTheFramesGiven) {
  std::vector<ULONG> words;
  for (int p = 0; p < 2000; ++p) {
    words.push_back(0xBFFFFC00u);
    words.push_back(0x80000000u | 0xFFu << 20 | kDid[0]);
    for (int s = 0; s < 30; ++s) words.push_back(SampleWord(ULONG(s), 0));
  }
  words.resize(HANC_MAX_WORDS + 100, SampleWord(1, 0));
  constexpr ULONG kRoom = 100;
  std::vector<ULONG> frames((kRoom + 1) * HANC_FRAME_SLOTS, 0xA5A5A5A5);
  EXPECT_EQ(DecodeHancAudio(words.data(), ULONG(words.size()), frames.data(), kRoom), kRoom);
  for (ULONG i = kRoom * HANC_FRAME_SLOTS; i < frames.size(); ++i) ASSERT_EQ(frames[i], 0xA5A5A5A5u);
  // A packet header at the very end, with nothing after it.
  const ULONG cut[] = {0xBFFFFC00u};
  EXPECT_EQ(DecodeHancAudio(cut, 1, frames.data(), kRoom), 0u);
}

TEST(HancAudio, ARepeatedGroupClosesTheSamplePeriod) {
  // Group 1 twice before group 2 appears: the first period holds group 1 only.
  std::vector<ULONG> w;
  for (ULONG set = 0; set < 2; ++set) {
    w.push_back(0xBFFFFC00u);
    w.push_back(0x80000000u | 12u << 20 | kDid[0]);
    for (ULONG c = 0; c < 4; ++c) w.push_back(SampleWord(Sample(0, c, set), c));
  }
  w.push_back(0xBFFFFC00u);
  w.push_back(0x80000000u | 12u << 20 | kDid[1]);
  for (ULONG c = 0; c < 4; ++c) w.push_back(SampleWord(Sample(1, c, 1), c));
  std::vector<ULONG> frames(8 * HANC_FRAME_SLOTS);
  ASSERT_EQ(DecodeHancAudio(w.data(), ULONG(w.size()), frames.data(), 8), 2u);
  EXPECT_EQ(frames[0 * 16 + 4], 0u);  // frame 0 has no group 2
  EXPECT_EQ(frames[1 * 16 + 0], Sample(0, 0, 1) << 12);
  EXPECT_EQ(frames[1 * 16 + 4], Sample(1, 0, 1) << 12);
}

TEST(HancAudio, PlaythroughRoutingTagsEachSlotAndStopsAtItsRoom) {
  ULONG frame[HANC_FRAME_SLOTS] = {};
  for (ULONG s = 0; s < HANC_FRAME_SLOTS; ++s) frame[s] = (0xABCDE + s) << 12;
  PlaythroughRoute route{};
  route.channel[0] = 1;   // AES output 1 <- channel 1
  route.channel[5] = 16;  // AES output 2 <- channel 16
  route.channel[4] = 17;  // out of range: the tag alone
  ULONG out[12] = {};
  ASSERT_EQ(RouteHancFrames(frame, 1, &route, out, 12), 10u);
  EXPECT_EQ(out[0], 0x00E0CDABu);  // sample 0xABCDE0 with its bytes reversed, tag 0
  EXPECT_EQ(out[5], (32u << 24) | 0x00D0CEABu);
  EXPECT_EQ(out[4], 8u << 24);
  EXPECT_EQ(out[1], 1u << 24);
  EXPECT_EQ(RouteHancFrames(frame, 1, &route, out, 9), 0u);
}

}  // namespace
