// The audio input rings: the tag table, demultiplexing into frames, overrun,
// the read-out in 16 and 32 bits with and without the byte swap, the bounded
// advance, and the card input ring's counters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AudioRings.h"

namespace {

constexpr ULONG kFrames = 64;

// A card sample word: tag, 24-bit sample with its bytes reversed.
ULONG CardWord(ULONG tag, ULONG sample24) { return tag << 24 | (ByteReverse(sample24 << 8) & 0xFFFFFF); }

struct Rings : ::testing::Test {
  AUDIO_RING rings[AUDIO_RING_COUNT] = {};
  std::vector<ULONG> memory[AUDIO_RING_COUNT];
  void SetUp() override {
    ULONG* buffers[AUDIO_RING_COUNT];
    ULONG frames[AUDIO_RING_COUNT];
    for (ULONG i = 0; i < AUDIO_RING_COUNT; ++i) {
      KeInitializeSpinLock(&rings[i].Lock);
      memory[i].assign(kFrames * 16, 0);
      buffers[i] = memory[i].data();
      frames[i] = kFrames;
    }
    ASSERT_EQ(InitAudioRings(rings, buffers, frames), STATUS_SUCCESS);
  }
  void TearDown() override { FreeAudioRings(rings); }
  AudioInputFifoStatus Status(ULONG id) {
    AudioInputFifoStatus s{};
    EXPECT_TRUE(GetAudioInputStatus(rings, id, &s));
    return s;
  }
};

TEST(AudioTags, TableOfTagsToRingsAndChannels) {
  struct Row {
    ULONG tag;
    BOOLEAN known;
    ULONG ring, channel;
  };
  const Row rows[] = {
      {0, TRUE, AUDIO_RING_AES, 1},
      {3, TRUE, AUDIO_RING_AES, 7},
      {32, TRUE, AUDIO_RING_AES, 2},
      {35, TRUE, AUDIO_RING_AES, 8},
      {8, TRUE, AUDIO_RING_ANALOG, 1},
      {40, TRUE, AUDIO_RING_ANALOG, 2},
      {16, TRUE, AUDIO_RING_SDI_A, 1},
      {23, TRUE, AUDIO_RING_SDI_A, 15},
      {48, TRUE, AUDIO_RING_SDI_A, 2},
      {55, TRUE, AUDIO_RING_SDI_A, 16},
      {24, TRUE, AUDIO_RING_SDI_B, 1},
      {31, TRUE, AUDIO_RING_SDI_B, 15},
      {56, TRUE, AUDIO_RING_SDI_B, 2},
      {62, TRUE, AUDIO_RING_SDI_B, 14},
      {4, FALSE, 0, 0},
      {9, FALSE, 0, 0},
      {41, FALSE, 0, 0},
      {63, FALSE, 0, 0},
      {255, FALSE, 0, 0},
  };
  for (const Row& r : rows) {
    ULONG ring = 99, channel = 99;
    ASSERT_EQ(LookupAudioTag(r.tag, &ring, &channel), r.known) << "tag " << r.tag;
    if (!r.known) continue;
    EXPECT_EQ(ring, r.ring) << "tag " << r.tag;
    EXPECT_EQ(channel, r.channel) << "tag " << r.tag;
  }
}

TEST_F(Rings, WordsAreSortedIntoFramesOfTheirRing) {
  std::vector<ULONG> block;
  for (ULONG f = 0; f < 3; ++f) {
    for (ULONG c = 0; c < 8; ++c) block.push_back(CardWord(c % 2 ? 32 + c / 2 : c / 2, 0x100000 * f + c));
    block.push_back(CardWord(8, 0x7000 + f));
    block.push_back(CardWord(40, 0x7100 + f));
  }
  EXPECT_EQ(DemuxAudioBlock(rings, block.data(), ULONG(block.size()), nullptr), block.size());
  EXPECT_EQ(Status(AUDIO_RING_AES).available, 3u);
  EXPECT_EQ(Status(AUDIO_RING_ANALOG).available, 3u);
  EXPECT_EQ(Status(4).available, 3u);  // each AES pair too
  EXPECT_EQ(Status(7).available, 3u);
  EXPECT_EQ(Status(AUDIO_RING_SDI_A).available, 0u);
  // Frame 1 of the AES ring, channel 4 (tag 33).
  EXPECT_EQ(memory[AUDIO_RING_AES][1 * 8 + 3], CardWord(33, 0x100003));
}

TEST_F(Rings, ARepeatedChannelCommitsTheFrameSoFarAndTag63EndsTheBlock) {
  const ULONG block[] = {CardWord(0, 1), CardWord(0, 2), CardWord(32, 3), CardWord(63, 0), CardWord(0, 9)};
  EXPECT_EQ(DemuxAudioBlock(rings, block, 5, nullptr), 4u);
  ASSERT_EQ(Status(4).available, 1u);  // the frame holding channel 1 only
  EXPECT_EQ(memory[AUDIO_RING_AES][0], CardWord(0, 1));
  EXPECT_EQ(memory[AUDIO_RING_AES][1], 0u);
}

TEST_F(Rings, AWriterThatCatchesTheReaderPushesItAndCountsTheOverrun) {
  ULONG frame[16] = {};
  for (ULONG f = 0; f < kFrames - 1; ++f) WriteEmbeddedFrames(&rings[AUDIO_RING_SDI_A], frame, 1);
  EXPECT_EQ(Status(AUDIO_RING_SDI_A).available, kFrames - 1);
  EXPECT_EQ(rings[AUDIO_RING_SDI_A].State.Overruns, 0u);
  WriteEmbeddedFrames(&rings[AUDIO_RING_SDI_A], frame, 1);
  const AudioInputFifoStatus s = Status(AUDIO_RING_SDI_A);
  EXPECT_EQ(s.available, 0u);
  EXPECT_EQ(s.read_index, s.write_index);
  EXPECT_EQ(rings[AUDIO_RING_SDI_A].State.Overruns, kFrames);
  EXPECT_EQ(s.overruns, kFrames) << "the status tells the reader what it lost";
}

TEST_F(Rings, ReadOutTableOfWidthsSwapsAndMasks) {
  const ULONG block[] = {CardWord(8, 0x123456), CardWord(40, 0xABCDEF)};
  struct Case {
    ULONG mask, flags;
    std::vector<UCHAR> bytes;
  };
  const Case cases[] = {
      // 32-bit, swapped: the sample left-aligned with the tag in bits 0-7.
      {3, 0, {0x08, 0x56, 0x34, 0x12, 0x28, 0xEF, 0xCD, 0xAB}},
      // 16-bit, swapped: the sample's high 16 bits.
      {3, 8, {0x34, 0x12, 0xCD, 0xAB}},
      // 32-bit without the swap: the card word as it came.
      {2, 2, {0xAB, 0xCD, 0xEF, 0x28}},
      // 16-bit without the swap: the high half of the card word.
      {1, 10, {0x56, 0x08}},
  };
  for (const Case& k : cases) {
    ResetAudioRing(&rings[AUDIO_RING_ANALOG]);
    DemuxAudioBlock(rings, block, 2, nullptr);
    AudioInputDataRequest request{AUDIO_RING_ANALOG, k.mask, k.flags, 100};
    std::vector<UCHAR> out(64, 0xEE);
    ASSERT_EQ(ReadAudioInput(rings, &request, out.data(), ULONG(out.size())), k.bytes.size()) << k.flags;
    EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + k.bytes.size()), k.bytes) << "flags " << k.flags;
    EXPECT_EQ(Status(AUDIO_RING_ANALOG).available, 0u);
  }
}

TEST_F(Rings, ReadsAndAdvancesStayInsideWhatTheRingAndTheBufferHold) {
  ULONG frame[16] = {};
  for (ULONG f = 0; f < 10; ++f) {
    frame[0] = f + 1;
    WriteEmbeddedFrames(&rings[AUDIO_RING_SDI_B], frame, 1);
  }
  // The caller's buffer holds 3 frames of 2 channels: no more is written.
  AudioInputDataRequest request{AUDIO_RING_SDI_B, 0x3, 0, 1000};
  std::vector<UCHAR> out(3 * 8 + 4, 0xEE);
  EXPECT_EQ(ReadAudioInput(rings, &request, out.data(), 3 * 8 + 4), 24u);
  EXPECT_EQ(out[24], 0xEE);
  ULONG first = 0;
  memcpy(&first, out.data(), 4);
  EXPECT_EQ(first, 1u);  // embedded samples are not swapped
  // Ring ids beyond the eight, empty masks and an empty buffer read nothing.
  request.ring = 8;
  EXPECT_EQ(ReadAudioInput(rings, &request, out.data(), 24), 0u);
  request.ring = AUDIO_RING_SDI_B;
  request.channel_mask = 0x10000;  // past the ring's 16 channels
  EXPECT_EQ(ReadAudioInput(rings, &request, out.data(), 24), 0u);
  // An advance goes no further than the frames available.
  ULONG read = 0;
  EXPECT_TRUE(AdvanceAudioInput(rings, AUDIO_RING_SDI_B, 0xFFFFFFF0u, &read));
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(Status(AUDIO_RING_SDI_B).available, 0u);
  EXPECT_FALSE(AdvanceAudioInput(rings, 8, 1, &read));
  AudioInputFifoStatus s{};
  EXPECT_FALSE(GetAudioInputStatus(rings, 8, &s));
}

TEST(AudioInputCountersTest, AvailableBytesAndOverrunOfTheCardRing) {
  AudioInputCounters c{};
  c.ringSize = 1000 * 40;
  c.channels = 10;  // frames of 40 bytes
  c.head = 4010;
  ULONG wrap = 0;
  EXPECT_EQ(FindAudioInAvailable(&c, &wrap), 4000u);
  EXPECT_EQ(wrap, 0u);
  c.tail = 39000;
  c.head = 1210;
  EXPECT_EQ(FindAudioInAvailable(&c, &wrap), 1000u);
  EXPECT_EQ(wrap, 1200u);
  AudioInputTailMoved(&c, 1000);
  EXPECT_EQ(c.tail, 0u);
  // The head runs past the tail: the tail jumps to it and a ring is lost.
  c.tail = 2000;
  AudioInputHeadMoved(&c, 3000);
  EXPECT_EQ(c.tail, 3000u);
  EXPECT_EQ(c.lost, c.ringSize);
  // A head that wraps past the tail too.
  c.tail = 39500;
  AudioInputHeadMoved(&c, 100);
  EXPECT_EQ(c.tail, 100u);
  c.channels = 0;
  EXPECT_EQ(FindAudioInAvailable(&c, &wrap), 0u);
}

}  // namespace
