// The audio output ring's arithmetic: chunk and guard, free space, the
// length a write may have, and the played position at each interrupt.
#include <gtest/gtest.h>

#include "AudioOutputRing.h"

namespace {

AudioOutputRing Ring(ULONG write, ULONG read) {
  AudioOutputRing r{};
  r.sampleRate = 48000;
  r.outputChannels = 10;
  r.ringSize = 0x100000;
  AudioOutputRecomputeChunk(&r);
  r.write = write;
  r.read = read;
  return r;
}

TEST(AudioOutputRingTest, ChunkIsAFiftiethOfASecond) {
  EXPECT_EQ(AudioOutputChunk(48000, 10), 38400u);
  EXPECT_EQ(AudioOutputChunk(96000, 10), 76800u);
  EXPECT_EQ(AudioOutputChunk(48000, 2), 7680u);
}

TEST(AudioOutputRingTest, FreeSpaceKeepsAGuardOfTwoChunks) {
  struct Case {
    ULONG write, read, contiguous, wrap;
  };
  const ULONG size = 0x100000, guard = 76800;
  const Case cases[] = {
      {0, 0, size - guard, 0},                   // empty ring
      {1000, 1000, size - guard, 0},             // empty: the guard comes off the wrap part, then the span
      {1000, 200000, 200000 - 1000 - guard, 0},  // writer behind the reader
      {500000, 100000, size - 500000, 100000 - guard},  // guard off the wrapped part
      {100000, 100000 + guard, 0, 0},                   // exactly the guard left
      {100000, 100000 + guard - 4, 0, 0},
  };
  for (const Case& k : cases) {
    AudioOutputRing r = Ring(k.write, k.read);
    ULONG wrap = 1;
    EXPECT_EQ(AudioOutputSpace(&r, &wrap), k.contiguous) << k.write << "/" << k.read;
    EXPECT_EQ(wrap, k.wrap) << k.write << "/" << k.read;
  }
}

TEST(AudioOutputRingTest, WriteLengthsAtTheRingPositionAndAtAnOffset) {
  struct Case {
    ULONG write, read, offset, length;
    BOOLEAN accepted;
    ULONG adjusted;
  };
  const ULONG none = 0xFFFFFFFFu, size = 0x100000, guard = 76800;
  const Case cases[] = {
      {0, 0, none, 4096, TRUE, 4096},
      {0, 0, none, size, TRUE, size - guard},
      {900000, 800000, none, 0xF0000, TRUE, size - 900000 + 800000 - guard},
      {100000, 100000 + guard, none, 4, FALSE, 4},    // no contiguous space
      {0, 500000, 600000, 4096, TRUE, 4096},          // beyond the reader
      {0, 500000, size - 100, 4096, TRUE, 100},       // stops at the ring's end
      {0, 500000, size, 4, FALSE, 4},                 // outside the ring
      {0, 500000, 0xFFFFFF00u, 0x200, FALSE, 0x200},  // wraps the 32 bits
      {0, 500000, 500000 - guard, 4, FALSE, 4},       // inside the guard
      {0, 500000, 1000, 4096, TRUE, 4096},
      {0, 500000, 400000, 50000, TRUE, 500000 - guard - 400000},
  };
  for (const Case& k : cases) {
    AudioOutputRing r = Ring(k.write, k.read);
    ULONG length = k.length;
    EXPECT_EQ(AdjustAudioOutputLength(&r, &length, k.offset), k.accepted) << k.offset << " " << k.length;
    EXPECT_EQ(length, k.adjusted) << k.offset << " " << k.length;
  }
}

TEST(AudioOutputRingTest, ThePlayedPositionMovesAChunkAnInterrupt) {
  AudioOutputRing r = Ring(100000, 0);
  r.running = 1;
  AudioOutputTick t = AudioOutputInterruptStep(&r);
  EXPECT_EQ(t.queued, 100000u);
  EXPECT_EQ(r.read, 38400u);
  AudioOutputInterruptStep(&r);
  EXPECT_EQ(r.read, 76800u);
  AudioOutputInterruptStep(&r);  // within a chunk of the writer: catches up
  EXPECT_EQ(r.read, 100000u);
  t = AudioOutputInterruptStep(&r);  // drained: re-armed from the start
  EXPECT_TRUE(t.rearm);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.write, 0u);
  // Wrapping past the end, never past the writer.
  r = Ring(10000, 0x100000 - 1000);
  r.running = 1;
  AudioOutputInterruptStep(&r);
  EXPECT_EQ(r.read, 10000u);
  r = Ring(100000, 0x100000 - 1000);
  r.running = 1;
  AudioOutputInterruptStep(&r);
  EXPECT_EQ(r.read, 38400u - 1000u);
  // Stopped: nothing moves.
  r = Ring(100000, 0);
  t = AudioOutputInterruptStep(&r);
  EXPECT_EQ(r.read, 0u);
  EXPECT_FALSE(t.rearm);
}

}  // namespace
