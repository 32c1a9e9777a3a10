// RP188 ancillary timecode packets (DID 260, SDID 260, 16 user words).
#include "card_forms.h"
#include "hanc_internal.h"

namespace {

// User value k: nibble k of the timecode word in bits 4-7, bit k of the
// distributed bits in bit 3, parity in bits 8-9.
uint32_t UserValue(uint64_t timecode, uint64_t distributed, uint32_t k) {
  // Nibble 5 with its distributed bit set gives 0x58. That has three set bits, so parity sets bit
  // 8 and the result is 0x158.
  const uint32_t byte = uint32_t((timecode >> (4u * k)) & 0xFu) << 4 | uint32_t((distributed >> k) & 1u) << 3;
  return hanc::WithParity(byte);
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t Join(uint32_t low, uint32_t high) { return uint64_t(high) << 32 | low; }

}  // namespace

// Returns the length in units of the form written: 23 16-bit words for card type 7, or 19 32-bit
// words plus an optional control word for the word stream types. Other card types and a null
// buffer give 0. The caller must provide that room, as no size is passed in.
extern "C" TARNHANC_API int create_rp188_pkt(uint32_t card_type, void* buffer, uint32_t line,
                                             int write_control_word, uint32_t timecode_low,
                                             uint32_t timecode_high, uint32_t distributed_low,
                                             uint32_t distributed_high) {
  if (!buffer) return 0;
  const uint64_t tc = Join(timecode_low, timecode_high);
  const uint64_t db = Join(distributed_low, distributed_high);
  // Both forms share this start of the checksum; the flag does not count towards it.
  uint32_t sum = (hanc::kRp188Did & 0x1FFu) + (hanc::kRp188Sdid & 0x1FFu) + (hanc::kRp188Dc & 0x1FFu);
  if (card_type == hanc::kCardType16BitForm) {
    auto* w = static_cast<uint16_t*>(buffer);
    int n = 0;
    w[n++] = 0x000;
    w[n++] = 0x3FF;
    w[n++] = 0x3FF;
    w[n++] = uint16_t(hanc::kRp188Did);
    w[n++] = uint16_t(hanc::kRp188Sdid);
    w[n++] = uint16_t(hanc::kRp188Dc);
    for (uint32_t k = 0; k < RP188_USER_WORDS; ++k) {
      const uint32_t v = UserValue(tc, db, k);
      sum += v & 0x1FFu;
      w[n++] = uint16_t(v);
    }
    w[n++] = uint16_t(hanc::ChecksumValue(sum));
    return n;
  }
  if (hanc::BuildsRp188Words(card_type)) {
    auto* w = static_cast<uint32_t*>(buffer);
    int n = 0;
    // The line is cut to ten bits so that a large number cannot reach the control bits above it.
    if (write_control_word) w[n++] = HANC_CONTROL_WORD | ((line & 0x3FFu) << 16);
    w[n++] = HANC_ADF_WORD;
    w[n++] = hanc::ThreeValueWord(hanc::kRp188Did, hanc::kRp188Sdid, hanc::kRp188Dc);
    for (uint32_t k = 0; k < RP188_USER_WORDS; ++k) {
      const uint32_t v = UserValue(tc, db, k);
      sum += v & 0x1FFu;
      // User values go one to a word, unlike the ids and the count, which share one.
      w[n++] = hanc::OneValueWord(v);
    }
    w[n++] = hanc::OneValueWord(hanc::ChecksumValue(sum));
    return n;
  }
  return 0;
}

// user_words must point at the first user value, past the ids and the count, because the first
// value read becomes nibble 0. Only the timecode nibbles are returned, not the distributed bits.
extern "C" TARNHANC_API uint64_t decode_rp188_packet(uint32_t card_type, const void* user_words,
                                                     uint32_t value_count) {
  if (!user_words) return 0;
  if (card_type == hanc::kCardType16BitForm) {
    const auto* w = static_cast<const uint16_t*>(user_words);
    uint32_t i = 0;
    // Nothing in the data ends this form, so the buffer must really hold value_count words, or 16
    // if that is less.
    return hanc::TimecodeFromValues(value_count, [&](uint32_t& v) {
      v = w[i++];
      return true;
    });
  }
  // Reading covers more card types than building: 14 and 15 are accepted here, though
  // create_rp188_pkt returns 0 for them.
  if (hanc::BuildsRp188Words(card_type) || hanc::UsesHancWordStream(card_type)) {
    // Each word carries at least one value, so value_count words always suffice.
    hanc::WordValueReader reader(static_cast<const uint32_t*>(user_words), value_count);
    return hanc::TimecodeFromValues(value_count, [&](uint32_t& v) { return reader.Next(v); });
  }
  // An unsupported card type gives the same 0 as a timecode of all zeros.
  return 0;
}
