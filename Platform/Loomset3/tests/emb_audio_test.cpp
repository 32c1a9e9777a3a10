// emb_audio_decoder over HANC buffers of the card's audio words: the mask's
// channels in order, AES words and other channels skipped, the end bit and
// the caller's frame count respected, and never a read past one HANC buffer.
#include <gtest/gtest.h>

#include <vector>

#include "Loomset3.h"

namespace {

constexpr size_t kHancWords = 0x40000 / 4;

uint32_t Embedded(unsigned channel, int16_t sample) {
  return (static_cast<uint32_t>(static_cast<uint16_t>(sample)) << 16) | (channel << 3);
}
uint32_t Aes(unsigned channel, int16_t sample) { return Embedded(channel, sample) | 0x80; }
constexpr uint32_t kEnd = 1;

// A HANC buffer: eight timecode words, then `words`, then zeros.
std::vector<uint32_t> Buffer(std::vector<uint32_t> words) {
  std::vector<uint32_t> buffer(kHancWords, 0);
  for (size_t i = 0; i < words.size(); ++i) buffer[8 + i] = words[i];
  return buffer;
}

TEST(EmbeddedAudioDecoder, TakesTheMasksChannelsInOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    unsigned mask;
    unsigned max_frames;
    std::vector<int16_t> expected;
  };
  const Case cases[] = {
      {"channels 1 and 2",
       {Embedded(0, 10), Embedded(1, 20), Embedded(0, 11), Embedded(1, 21), kEnd},
       0x3,
       1920,
       {10, 20, 11, 21}},
      {"AES and unmasked channels are skipped",
       {Embedded(0, 10), Aes(1, 99), Embedded(2, 30), Embedded(1, 20), kEnd},
       0x3,
       1920,
       {10, 20}},
      {"channel 9 is mask bit 10", {Embedded(8, 90), Embedded(0, 10), kEnd}, (1u << 10) | 1u, 1920, {10, 90}},
      {"the end bit stops", {Embedded(0, 10), kEnd, Embedded(0, 11)}, 0x1, 1920, {10}},
      {"the caller's frame count caps",
       {Embedded(0, 1), Embedded(0, 2), Embedded(0, 3), kEnd},
       0x1,
       2,
       {1, 2}},
      {"a channel short of samples reads as silence",
       {Embedded(0, 1), Embedded(0, 2), Embedded(1, 5), kEnd},
       0x3,
       1920,
       {1, 5, 2, 0}},
      {"no channel in the mask", {Embedded(0, 1), kEnd}, 0x300, 1920, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> buffer = Buffer(c.words);
    std::vector<int16_t> out(size_t(c.max_frames) * 16, 0x7777);
    int n = emb_audio_decoder(buffer.data(), out.data(), c.max_frames, c.mask, 8);
    ASSERT_EQ(n, static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + n), c.expected);
  }
}

TEST(EmbeddedAudioDecoder, StaysInsideOneHancBuffer) {
  // A buffer with no end bit, every word a sample: decoding stops at the end
  // of the buffer (the sanitizer build sees any read past it).
  std::vector<uint32_t> buffer(kHancWords, Embedded(0, 3));
  std::vector<int16_t> out(kHancWords);
  EXPECT_EQ(emb_audio_decoder(buffer.data(), out.data(), static_cast<unsigned>(out.size()), 0x1, 8),
            static_cast<int>(kHancWords - 8));
  EXPECT_EQ(emb_audio_decoder(nullptr, out.data(), 1920, 0x3, 8), 0);
  EXPECT_EQ(emb_audio_decoder(buffer.data(), nullptr, 1920, 0x3, 8), 0);
  EXPECT_EQ(emb_audio_decoder(buffer.data(), out.data(), 0, 0x3, 8), 0);
}

}  // namespace
