// Consistency check of a HANC word stream of embedded audio.
#include "hanc_internal.h"

namespace {

// Walks a HANC word stream once, following the line number through the control words and testing
// audio data packets for data block number order, subframe parity and checksum. RP188 packets are
// only read for their timecode. An error that leaves the position in the stream known clears the
// result and the walk goes on, while a packet cut short ends it. Data block numbers are kept in
// the caller's state and so carry over between calls; the sample set counts start at zero on each
// call.
constexpr uint32_t kMaxWords = 65536;
// The smaller of the two 525-line frame sizes. A stream without a single error still fails when
// group 1 holds fewer sample sets than this, for example 1600.
constexpr uint32_t kMinGroup1Sets = 1601;

struct GroupSets {
  uint32_t sets = 0;
  uint32_t seen = 0;  // channels of the current sample set
};

}  // namespace

extern "C" TARNHANC_API bool hanc_stream_analyzer(const uint32_t* words, uint32_t word_count,
                                                  HancAnalyzerState* state) {
  if (!state) return false;
  state->rp188_seen = 0;
  if (!words) return false;
  const uint32_t n = word_count < kMaxWords ? word_count : kMaxWords;
  bool ok = true;
  GroupSets groups[4];
  uint32_t line = 0;
  uint32_t i = 0;
  while (i < n) {
    const uint32_t w = words[i++];
    if (hanc::IsControlWord(w)) {
      line = (w >> 16) & 0x3FFu;
      if (w & HANC_CONTROL_END_OF_FRAME) break;
      continue;
    }
    // Packets of other kinds are not measured: their words are passed over one at a time here
    // until the next flag turns up.
    if (w != HANC_ADF_WORD) continue;
    if (i >= n) {
      ok = false;  // a packet cut short after its flag
      break;
    }
    const uint32_t header = words[i++];
    const uint32_t did = header & 0x3FFu;
    const uint32_t dbn_value = (header >> 10) & 0x3FFu;
    const uint32_t dc_value = (header >> 20) & 0x3FFu;
    // Above 128 the second value is a data block number, so its parity bits are dropped. Otherwise
    // it is a second id and keeps all ten bits: DID 0x260 has the low byte 0x60, so its SDID can
    // be compared with 0x260.
    const uint32_t dbn = (did & 0xFFu) > 128 ? dbn_value & 0xFFu : dbn_value;
    const uint32_t dc = dc_value & 0xFFu;
    uint32_t sum = (did & 0x1FFu) + (dbn_value & 0x1FFu) + (dc_value & 0x1FFu);

    if (did == hanc::kRp188Did && dbn == hanc::kRp188Sdid) {
      // The reader has its own position and i stays put, so the main loop then skips the user
      // words like other unclaimed words.
      hanc::WordValueReader reader(words + i, n - i);
      const uint64_t tc =
          hanc::TimecodeFromValues(RP188_USER_WORDS, [&](uint32_t& v) { return reader.Next(v); });
      state->rp188_timecode[0] = uint32_t(tc);
      state->rp188_timecode[1] = uint32_t(tc >> 32);
      state->rp188_seen = 1;
      continue;
    }
    const int g = hanc::AudioGroupOfDid(did);
    if (g < 0) continue;

    int32_t& last = state->last_data_block_number[g];
    // -1 means no packet of this group has come yet, and after 255 the numbering restarts, so
    // neither case is compared.
    if (last != -1 && last != 255 && int32_t(dbn) != last + 1) {
      hanc::Trace("Line %d Error broken DBN Value old %x new %x ", int(line), unsigned(last), unsigned(dbn));
      ok = false;
    }
    // Stored after a mismatch too, so one gap is reported once: with 5, 9, 10 only the 9 is an
    // error.
    last = int32_t(dbn);

    // DC values, three to a word, each word one AES3 subframe.
    bool cut_short = false;
    for (uint32_t taken = 0; taken < dc; taken += 3) {
      if (i >= n) {
        cut_short = true;
        break;
      }
      const uint32_t sw = words[i];
      if (hanc::ValuesInWord(sw) != 3 || sw == HANC_ADF_WORD) {
        cut_short = true;
        break;
      }
      ++i;
      const uint32_t channel = (sw >> 1) & 3u;
      if (((sw >> 28) & 1u) != hanc::SubframeParity(sw)) {
        hanc::Trace("[Line No: %d DBN : %x] Error in audio sub frame parity ch %d\n", int(line),
                    unsigned(dbn), int(channel));
        ok = false;
      }
      GroupSets& gs = groups[g];
      // A set ends when one of its channels comes again: channels 0, 1, 2, 3, 0 count as two sets.
      // The set stays open across packets of the group.
      if (gs.seen == 0 || (gs.seen & (1u << channel))) {
        ++gs.sets;
        gs.seen = 0;
      }
      gs.seen |= 1u << channel;
      // The last word may be only partly covered by the data count. With a count of 4 the second
      // word adds one value to the sum.
      const uint32_t in_word = dc - taken < 3 ? dc - taken : 3;
      for (uint32_t k = 0; k < in_word; ++k) sum += hanc::WordValue(sw, k) & 0x1FFu;
    }
    if (cut_short) {
      ok = false;
      break;
    }
    if (i >= n || hanc::ValuesInWord(words[i]) != 1) {
      ok = false;  // no checksum word where it belongs
      break;
    }
    const uint32_t expected = words[i++] & 0x1FFu;
    const uint32_t calculated = sum & 0x1FFu;
    if (expected != calculated) {
      hanc::Trace("[Line No: %d DBN : %x]Error Expected Checksum %x calculted checksum %x\n", int(line),
                  unsigned(dbn), unsigned(expected), unsigned(calculated));
      ok = false;
    }
  }
  return ok && groups[0].sets >= kMinGroup1Sets;
}
