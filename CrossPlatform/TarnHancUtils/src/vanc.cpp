// Ancillary packets in the vertical ancillary area: V210 lines (card type 7) or
// a HANC word stream (the word-stream card types).
#include <cstring>
#include <vector>

#include "card_forms.h"
#include "hanc_internal.h"

namespace {

// Upper limit on the words searched in a word stream. ExtractFromWords clamps the caller's size to
// it, so a packet that starts beyond this point is not found.
constexpr uint32_t kMaxStreamWords = 65536;
constexpr uint16_t kLumaBlank = 0x040;
constexpr uint16_t kChromaBlank = 0x200;

// Copying through memcpy lets p have any alignment; the word is read in the host's byte order.
uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Read, modify, write: the other two components in the same 32-bit word and its top two bits
// survive. The value is cut to ten bits first, so it cannot spill into a neighbour.
void StoreValue(uint8_t* group, hanc::V210Slot slot, uint32_t value) {
  uint8_t* p = group + 4u * slot.word;
  uint32_t w = LoadWord(p);
  w = (w & ~(0x3FFu << slot.shift)) | ((value & 0x3FFu) << slot.shift);
  std::memcpy(p, &w, sizeof w);
}

// Unpacks the luma of one line at a time and searches it for the flag 000 3FF 3FF followed by the
// DID. A search that finds nothing also returns 0, leaving count at 0 and dbn and line_out
// unwritten.
int ExtractFromV210(const uint8_t* buffer, uint32_t size, uint32_t pixels, uint32_t did, uint32_t* dbn,
                    uint32_t* count, uint16_t* values, uint32_t capacity, uint32_t* line_out) {
  *count = 0;
  const uint64_t line_bytes = hanc::V210LineBytes(pixels);
  if (pixels == 0 || line_bytes > size) return -1;  // not even one whole line
  std::vector<uint16_t> luma(pixels);
  uint64_t offset = 0;
  for (uint32_t line = 0; offset < size; ++line, offset += line_bytes) {
    // Noticed only when the loop gets there: a packet in an earlier whole line is returned before
    // the bad size matters.
    if (size - offset < line_bytes) return -1;  // a partial line
    const uint8_t* p = buffer + offset;
    for (uint32_t x = 0; x < pixels; ++x) {
      // Six luma samples share a 16-byte group, so x = 8 is slot 2 of the group at byte 16.
      const hanc::V210Slot slot = hanc::kV210Luma[x % 6];
      luma[x] = uint16_t((LoadWord(p + (x / 6) * 16u + 4u * slot.word) >> slot.shift) & 0x3FFu);
    }
    // The data count at x + 5 must still be on the line. Written as a sum, the test also holds for
    // lines under six pixels, where pixels - 5 would wrap.
    for (uint32_t x = 0; x + 5 < pixels; ++x) {
      if (luma[x] != 0x000 || luma[x + 1] != 0x3FF || luma[x + 2] != 0x3FF || luma[x + 3] != did) continue;
      *line_out = line;
      *dbn = luma[x + 4] & 0xFFu;
      const uint32_t dc = luma[x + 5] & 0xFFu;
      uint32_t n = 0;
      // Stops at the data count, the line end or the caller's capacity, whichever comes first.
      // Values keep all ten bits, and a shortened copy still counts as success.
      for (uint32_t k = x + 6; n < dc && k < pixels && n < capacity; ++k) values[n++] = luma[k];
      *count = n;
      return 0;
    }
  }
  return 0;  // searched to the end: nothing found, count 0
}

// Here size counts 32-bit words, not bytes. Looks at the packet directly behind a VANC control
// word, and unlike the V210 search returns -1 when there is no match.
int ExtractFromWords(const uint32_t* words, uint32_t size, uint32_t did, uint32_t* dbn, uint32_t* count,
                     uint16_t* values, uint32_t capacity, uint32_t* line_out) {
  *count = 0;
  const uint32_t n = size < kMaxStreamWords ? size : kMaxStreamWords;
  uint32_t i = 0;
  while (i < n) {
    const uint32_t w = words[i++];
    if (!hanc::IsControlWord(w)) continue;
    if (!(w & HANC_CONTROL_VANC)) {
      if (w & HANC_CONTROL_END_OF_FRAME) return -1;
      continue;
    }
    hanc::Trace("VANC Packet \n");
    const uint32_t line = (w >> 16) & 0x3FFu;
    // Both the flag word and the header word must be inside the stream before either is read.
    if (i + 2 > n) return -1;
    if (!(words[i] & 0x3FF3FF00u)) continue;  // no ancillary data flag after the control word
    const uint32_t header = words[i + 1];
    // i still points at the flag word, so the loop walks on over this packet's words to the next
    // control word.
    if ((header & 0x3FFu) != did) continue;
    i += 2;
    // DBN and DC as 8-bit values, without their parity bits.
    const uint32_t packet_dbn = (header >> 10) & 0xFFu;
    const uint32_t dc = (header >> 20) & 0xFFu;
    hanc::Trace("Found VANC Packet: DID %d, DBN %d, DC %d\n", int(did), int(packet_dbn), int(dc));
    hanc::WordValueReader reader(words + i, n - i);
    uint32_t got = 0;
    uint32_t v;
    while (got < dc && got < capacity && reader.Next(v)) values[got++] = uint16_t(v);
    // A packet cut short is reported in the trace but still returned, with count telling how many
    // values were stored.
    if (got != dc) hanc::Trace("VANC Packet parsing done. Got %d, not equal to %d\n", int(got), int(dc));
    *line_out = line;
    *dbn = packet_dbn;
    *count = got;
    return 0;
  }
  return -1;
}

}  // namespace

// Null outputs are pointed at local sinks so the extractors can write without checks. Without a
// values array the capacity becomes 0, and the packet's line and DBN are still reported.
extern "C" TARNHANC_API int vanc_pkt_extract(uint32_t card_type, void* reserved, const void* buffer,
                                             uint32_t buffer_size, uint32_t pixels_per_line, uint32_t did,
                                             uint32_t* dbn_or_sdid, uint32_t* count, uint16_t* values,
                                             uint32_t values_capacity, uint32_t* line) {
  uint32_t dbn_sink, count_sink, line_sink;
  if (!dbn_or_sdid) dbn_or_sdid = &dbn_sink;
  if (!count) count = &count_sink;
  if (!line) line = &line_sink;
  *count = 0;
  if (!values) values_capacity = 0;
  if (!buffer) return -1;
  if (card_type == hanc::kCardType16BitForm) {
    return ExtractFromV210(static_cast<const uint8_t*>(buffer), buffer_size, pixels_per_line, did & 0x3FFu,
                           dbn_or_sdid, count, values, values_capacity, line);
  }
  if (hanc::UsesHancWordStream(card_type)) {
    return ExtractFromWords(static_cast<const uint32_t*>(buffer), buffer_size, did & 0x3FFu, dbn_or_sdid,
                            count, values, values_capacity, line);
  }
  return -1;
}

// Returns 0 for refused arguments too, so the result does not show whether anything was written.
// The line needs room for whole groups: 17 values touch three groups, 48 bytes.
extern "C" TARNHANC_API int vanc_pkt_insert(uint32_t card_type, uint32_t part, void* reserved,
                                            const uint16_t* values, uint32_t count, void* v210_line) {
  if (card_type != hanc::kCardType16BitForm || part > 1 || !v210_line || (count > 0 && !values)) return 0;
  const hanc::V210Slot* slots = part == 0 ? hanc::kV210Luma : hanc::kV210Chroma;
  const uint16_t blank = part == 0 ? kLumaBlank : kChromaBlank;
  auto* group = static_cast<uint8_t*>(v210_line);
  for (uint32_t base = 0; base < count; base += 6, group += 16) {
    for (uint32_t k = 0; k < 6; ++k) {
      // Blanks fill the rest of the last group; groups after it keep their content.
      StoreValue(group, slots[k], base + k < count ? values[base + k] : blank);
    }
  }
  return 0;
}

// Fills whole 16-byte groups, padding past the last pixel included, so the buffer must hold
// line_count times the full line size.
extern "C" TARNHANC_API int tarn_init_vanc_buffer(void* reserved, uint32_t kind, uint32_t pixels_per_line,
                                                  uint32_t line_count, void* buffer) {
  if (kind == 0 || kind == 1 || !buffer) return 0;
  const uint64_t line_bytes = hanc::V210LineBytes(pixels_per_line);
  auto* p = static_cast<uint8_t*>(buffer);
  for (uint32_t line = 0; line < line_count; ++line) {
    uint8_t* group = p + line * line_bytes;
    for (uint64_t g = 0; g < line_bytes / 16; ++g, group += 16) {
      for (uint32_t k = 0; k < 6; ++k) {
        StoreValue(group, hanc::kV210Chroma[k], 0x200);
        StoreValue(group, hanc::kV210Luma[k], 0x100 + line);
      }
    }
  }
  return 0;
}
