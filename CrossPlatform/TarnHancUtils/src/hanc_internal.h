// Word-level helpers shared by the library's files: 8-bit values with their
// parity bits, packet checksums, the kinds of HANC words, the V210 sample
// positions, and the debug trace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "TarnHancUtils.h"

// The records keep the word order of their 32-bit forms; pointers are native.
static_assert(sizeof(HancAnalyzerState) == 11 * 4, "analyzer state is 11 words");
static_assert(offsetof(HancAnalyzerState, rp188_seen) == 8 * 4);
static_assert(offsetof(HancAnalyzerState, rp188_timecode) == 9 * 4);
static_assert(offsetof(HancEncodeDescriptor, channel_status_position) == 16);
static_assert(offsetof(HancEncodeDescriptor, v1) == 9 * 4);
static_assert(offsetof(HancEncodeDescriptor, output) == 12 * 4);
static_assert(offsetof(HancEncodeDescriptor, video_standard) == 14 * 4);
static_assert(offsetof(HancEncodeDescriptor, v4) == 19 * 4);
static_assert(offsetof(HancDecodeDescriptor, channel_mask) == 2 * 4);
static_assert(offsetof(HancDecodeDescriptor, sample_count) == 4 * 4);
static_assert(offsetof(HancDecodeDescriptor, header) == 5 * 4);
static_assert(offsetof(HancDecodeDescriptor, selector) == 22 * 4);

namespace hanc {

// Parity bit of each byte: 1 when the byte has an odd number of set bits.
constexpr std::array<uint8_t, 256> MakeParityTable() {
  std::array<uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned ones = 0;
    for (unsigned b = v; b != 0; b >>= 1) ones += b & 1u;
    t[v] = uint8_t(ones & 1u);
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kParity = MakeParityTable();

// An 8-bit value as a 10-bit ancillary word: bit 8 even parity, bit 9 its inverse.
constexpr uint32_t WithParity(uint32_t byte) {
  byte &= 0xFFu;
  const uint32_t p = kParity[byte];
  return byte | (p << 8) | ((p ^ 1u) << 9);
}

// A 9-bit sum as a checksum value: bit 9 the inverse of bit 8.
constexpr uint32_t ChecksumValue(uint32_t sum) {
  sum &= 0x1FFu;
  return sum | (((sum >> 8) ^ 1u) << 9);
}

// Bit 9 set to the inverse of bit 8 of a 10-bit value.
constexpr uint32_t WithInverseBit9(uint32_t v) {
  v &= 0x1FFu;
  return v | (((v >> 8) ^ 1u) << 9);
}

constexpr bool IsControlWord(uint32_t w) { return (w >> 30) == 3u; }

// Values a data word holds by its top two bits (a control word holds none).
constexpr uint32_t ValuesInWord(uint32_t w) {
  switch (w >> 30) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 0;
  }
}

constexpr uint32_t WordValue(uint32_t w, uint32_t index) { return (w >> (10u * index)) & 0x3FFu; }

constexpr uint32_t OneValueWord(uint32_t v) { return v & 0x3FFu; }
constexpr uint32_t ThreeValueWord(uint32_t a, uint32_t b, uint32_t c) {
  return 0x80000000u | ((c & 0x3FFu) << 20) | ((b & 0x3FFu) << 10) | (a & 0x3FFu);
}

// Audio group (0-3) of an audio data packet id, or -1.
constexpr int AudioGroupOfDid(uint32_t did) {
  switch (did) {
    case HANC_DID_AUDIO_GROUP1:
      return 0;
    case HANC_DID_AUDIO_GROUP2:
      return 1;
    case HANC_DID_AUDIO_GROUP3:
      return 2;
    case HANC_DID_AUDIO_GROUP4:
      return 3;
    default:
      return -1;
  }
}
inline constexpr uint32_t kAudioDid[4] = {HANC_DID_AUDIO_GROUP1, HANC_DID_AUDIO_GROUP2, HANC_DID_AUDIO_GROUP3,
                                          HANC_DID_AUDIO_GROUP4};

// Parity of an AES3 subframe: bits 0-8 of the first two values and bits 0-7 of
// the third, taken from a three-value word.
constexpr uint32_t SubframeParity(uint32_t w) {
  const uint32_t bits = (w & 0x1FFu) | (((w >> 10) & 0x1FFu) << 9) | (((w >> 20) & 0xFFu) << 18);
  return uint32_t(__builtin_popcount(bits) & 1);
}

// Positions of the six luma and six chroma samples of a V210 group (four words).
struct V210Slot {
  uint8_t word;
  uint8_t shift;
};
inline constexpr V210Slot kV210Luma[6] = {{0, 10}, {1, 0}, {1, 20}, {2, 10}, {3, 0}, {3, 20}};
// Chroma in the order Cb0, Cb1, Cb2, Cr0, Cr1, Cr2.
inline constexpr V210Slot kV210Chroma[6] = {{0, 0}, {1, 10}, {2, 20}, {0, 20}, {2, 0}, {3, 10}};

// Bytes of one V210 line: the pixels rounded up to 48, 16 bytes per 6 pixels.
constexpr uint64_t V210LineBytes(uint64_t pixels) { return (pixels + 47u) / 48u * 48u * 8u / 3u; }

// The RP188 packet's ids and count (10-bit values with parity).
inline constexpr uint32_t kRp188Did = 0x260;
inline constexpr uint32_t kRp188Sdid = 0x260;
inline constexpr uint32_t kRp188Dc = 0x110;

// Builds the 64-bit timecode word from user values: bits 4-7 of value k are
// nibble k. Takes at most 16 values from `next`, a callable giving the next
// value or false when there is none.
template <typename Next>
uint64_t TimecodeFromValues(uint32_t value_count, Next next) {
  uint64_t tc = 0;
  const uint32_t n = value_count < 16u ? value_count : 16u;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t v = 0;
    if (!next(v)) break;
    tc |= uint64_t((v >> 4) & 0xFu) << (4u * k);
  }
  return tc;
}

// Takes the values of 32-bit data words one after another (one, two or three a
// word by the top bits), reading no word at or past `end`. A control word ends
// the values.
class WordValueReader {
 public:
  WordValueReader(const uint32_t* words, size_t count) : w_(words), n_(count) {}
  bool Next(uint32_t& v) {
    while (slot_ >= in_word_) {
      if (stopped_ || i_ >= n_) return false;
      if (ValuesInWord(w_[i_]) == 0) {
        stopped_ = true;  // a control word: nothing more belongs to this packet
        return false;
      }
      cur_ = w_[i_++];
      in_word_ = ValuesInWord(cur_);
      slot_ = 0;
    }
    v = WordValue(cur_, slot_++);
    return true;
  }
  size_t WordsRead() const { return i_; }

 private:
  const uint32_t* w_;
  size_t n_;
  size_t i_ = 0;
  uint32_t cur_ = 0;
  uint32_t in_word_ = 0;
  uint32_t slot_ = 0;
  bool stopped_ = false;
};

// Debug trace (printf format), sent to the platform's debug output.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hanc
