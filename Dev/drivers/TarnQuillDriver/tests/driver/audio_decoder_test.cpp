// The decoder of the card's audio word stream into the AES and embedded
// rings and the RP188 pool: sets completed across buffers, broken sets
// dropped, channel ids the rings have no room for dropped, and every write
// inside its entry.
#include <gtest/gtest.h>

#include <vector>

#include "QuillDriver.h"

namespace {

constexpr ULONG kAes = 0x80;

struct Rings {
  Rings() : aesMemory(16 * 8 * 8008 / 4 + 64, 0xDEADBEEF), embMemory(8 * 16 * 8008 / 4 + 64, 0xDEADBEEF) {
    AudioRingInit(&aes, 8, aesMemory.data(), 16 * 8 * 8008, 0);
    AudioRingInit(&embedded, 16, embMemory.data(), 8 * 16 * 8008, 2);
    InitRp188Pool(&rp188);
  }
  // One buffer through the decoder into fresh current entries.
  bool Decode(std::vector<ULONG> words, ULONG mode, ULONG* embCount, ULONG* aesCount) {
    aes.current = embedded.current = nullptr;
    rp188.current = nullptr;
    AudioRingGetWriteEntry(&aes);
    AudioRingGetWriteEntry(&embedded);
    rp188.current = &rp188.entries[0];
    return quill_audio_decoder(words.data(), ULONG(words.size()), &embedded, &aes, embCount, aesCount, &rp188,
                               mode);
  }
  std::vector<ULONG> aesMemory, embMemory;
  AudioRing aes{}, embedded{};
  Rp188Pool rp188{};
};

ULONG Word(ULONG channel, ULONG sample, bool aes) {
  return (sample << 8) | (channel << 3) | (aes ? kAes : 0);
}

std::vector<ULONG> Stream(std::initializer_list<ULONG> samples) {
  std::vector<ULONG> w = {0x01020304, 0, 0x11121314, 0, 0, 0, 0, 0};
  w.insert(w.end(), samples);
  w.push_back(1);  // end of stream
  return w;
}

TEST(QuillAudioDecoder, AesSetsCarryAcrossBuffersAndBrokenSetsAreDropped) {
  Rings r;
  ULONG emb = 0, sets = 0;
  // One whole set, then a set missing channels 6 and 7.
  std::vector<ULONG> first;
  for (ULONG c = 0; c < 8; ++c) first.push_back(Word(c, 0x100 + c, true));
  for (ULONG c = 0; c < 6; ++c) first.push_back(Word(c, 0x200 + c, true));
  auto w1 = Stream({});
  w1.insert(w1.end() - 1, first.begin(), first.end());
  ASSERT_TRUE(r.Decode(w1, 0, &emb, &sets));
  EXPECT_EQ(sets, 1u);
  EXPECT_EQ(r.aes.partialMask, 0x3Fu);
  // The next buffer completes it with channels 6 and 7.
  ASSERT_TRUE(r.Decode(Stream({Word(6, 0x206, true), Word(7, 0x207, true)}), 0, &emb, &sets));
  EXPECT_EQ(sets, 1u);
  PULONG data = r.aes.current->data;
  for (ULONG c = 0; c < 8; ++c) EXPECT_EQ(data[c], (0x200u + c) << 8) << c;
  // Channels 0, 1, 2 and then 0 again: the first three are dropped.
  ASSERT_TRUE(r.Decode(Stream({Word(0, 1, true), Word(1, 2, true), Word(2, 3, true), Word(0, 4, true)}), 0,
                       &emb, &sets));
  EXPECT_EQ(sets, 0u);
  EXPECT_EQ(r.aes.partialMask, 1u);
}

TEST(QuillAudioDecoder, WordsThatWouldLeaveTheirEntryAreNotWritten) {
  struct Case {
    const char* what;
    std::vector<ULONG> samples;
    ULONG mode;
    ULONG embedded, aes;
  };
  std::vector<ULONG> aesHigh, embFull, aesFull;
  for (ULONG c = 8; c < 16; ++c) aesHigh.push_back(Word(c, 7, true));  // the AES ring holds eight channels
  for (ULONG n = 0; n < 2002 + 5; ++n)
    for (ULONG c = 0; c < 16; ++c) embFull.push_back(Word(c, n & 0xFFFF, false));
  for (ULONG n = 0; n < 2002 + 3; ++n)
    for (ULONG c = 0; c < 8; ++c) aesFull.push_back(Word(c, n & 0xFFFF, true));
  Case cases[] = {
      {"AES channel ids 8-15", aesHigh, 0, 0, 0},
      {"more embedded samples than an entry holds", embFull, 0, 2002, 0},
      {"more AES sets than an entry holds", aesFull, 0, 0, 2002},
      {"no signal: no embedded samples", {Word(0, 5, false), Word(1, 6, false)}, VID_INVALID, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rings r;
    std::vector<ULONG> words = {0, 0, 0, 0, 0, 0, 0, 0};
    words.insert(words.end(), c.samples.begin(), c.samples.end());
    words.push_back(1);
    ULONG emb = 0, sets = 0;
    ASSERT_TRUE(r.Decode(words, c.mode, &emb, &sets));
    EXPECT_EQ(emb, c.embedded);
    EXPECT_EQ(sets, c.aes);
    // The words past the first entry are untouched.
    EXPECT_EQ(r.embMemory[16 * 2002], 0u) << "the second embedded entry was cleared at set-up";
    EXPECT_EQ(r.embMemory.back(), 0xDEADBEEFu);
    EXPECT_EQ(r.aesMemory.back(), 0xDEADBEEFu);
  }
}

TEST(QuillAudioDecoder, TimecodesAreTakenOnlyWithASignal) {
  Rings r;
  ULONG emb = 0, sets = 0;
  ASSERT_TRUE(r.Decode(Stream({}), 0, &emb, &sets));
  EXPECT_EQ(r.rp188.entries[0].timecodes[0], 0x01020304u);
  EXPECT_EQ(r.rp188.entries[0].timecodes[1], 0x11121314u);
  ASSERT_TRUE(r.Decode(Stream({}), VID_INVALID, &emb, &sets));
  EXPECT_EQ(r.rp188.entries[0].timecodes[0], 0u);
  // Without current entries nothing is decoded.
  r.aes.current = nullptr;
  std::vector<ULONG> words = Stream({});
  EXPECT_FALSE(
      quill_audio_decoder(words.data(), ULONG(words.size()), &r.embedded, &r.aes, &emb, &sets, &r.rp188, 0));
}

}  // namespace
