// EIA-708 caption characters and VANC packets in V210 lines and word streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TarnHancUtils.h"
#include "hanc_test_util.h"

namespace {

using hanc_test::Parity10;

// --- Captions ---------------------------------------------------------------------

TEST(Eia708, CaptionCharacters) {
  // The size given to the decoder includes the terminating zero, which is why a size of 3 yields
  // two characters from four. The returned length leaves the terminator out.
  struct Case {
    std::vector<uint16_t> words;
    uint32_t sdid;
    uint32_t text_size;
    std::string expected;
  };
  const Case cases[] = {
      {{0x14, 0x2C, 0x20, 0x41, 0x42}, 0x101, 64, "AB"},    // 14 and its two followers skipped
      {{0x14, 0x2C, 0x20, 0x41, 0x42}, 0x102, 64, ", AB"},  // SDID 102 starts at the second word
      {{0x241, 0x1C2, 0x0A, 0x17, 0x43}, 0x101, 64, "AB"},  // parity bits ignored; a code at the end
      {{0x10}, 0x101, 64, ""},                              // a code with its followers missing
      {{0x41, 0x42, 0x43, 0x44}, 0x101, 3, "AB"},           // the text buffer bounds the output
      {{0x41}, 0x102, 64, ""},
  };
  for (const Case& c : cases) {
    // The four extra characters keep the guard at text[text_size] inside the vector, so an overrun
    // shows up as a changed '#'.
    std::vector<char> text(c.text_size + 4, '#');
    const int n = decode_eia_708b_pkt(nullptr, c.words.data(), uint32_t(c.words.size()), c.sdid, text.data(),
                                      c.text_size);
    EXPECT_EQ(n, int(c.expected.size()));
    EXPECT_STREQ(text.data(), c.expected.c_str());
    EXPECT_EQ(text[c.text_size], '#') << "written past the text buffer";
  }
  // Even with no packet words the decoder must terminate the text, and a buffer of one character
  // has room for just that.
  char one = '#';
  EXPECT_EQ(decode_eia_708b_pkt(nullptr, nullptr, 5, 0, &one, 1), 0);
  EXPECT_EQ(one, '\0');
}

// --- VANC in V210 lines (card type 7) ------------------------------------------------

uint32_t LumaAt(const std::vector<uint8_t>& buf, uint32_t line_bytes, uint32_t line, uint32_t x) {
  // Word and shift of each luma sample, written out here rather than taken from the library, so
  // that an error in the library's table cannot hide itself. Sample 7 is entry 1 of the second
  // group: word 1, shift 0.
  static const int word[6] = {0, 1, 1, 2, 3, 3}, shift[6] = {10, 0, 20, 10, 0, 20};
  uint32_t w;
  std::memcpy(&w, &buf[line * line_bytes + (x / 6) * 16 + word[x % 6] * 4], 4);
  return (w >> shift[x % 6]) & 0x3FF;
}

// Takes the byte offset of the 32-bit word itself, not a sample index, so the tests spell out the
// chroma positions.
uint32_t ChromaAt(const std::vector<uint8_t>& buf, uint32_t byte, int shift) {
  uint32_t w;
  std::memcpy(&w, &buf[byte], 4);
  return (w >> shift) & 0x3FF;
}

// A packet as luma values: ADF, DID, SDID, DC, user values, checksum.
std::vector<uint16_t> V210Packet(uint32_t did, uint32_t sdid, const std::vector<uint16_t>& user) {
  // The DID goes in as given and must already have its parity bits, while the SDID and the count
  // get theirs here. The result is seven values longer than the user data.
  std::vector<uint16_t> p = {0x000,
                             0x3FF,
                             0x3FF,
                             uint16_t(did),
                             uint16_t(Parity10(sdid)),
                             uint16_t(Parity10(uint32_t(user.size())))};
  p.insert(p.end(), user.begin(), user.end());
  uint32_t sum = 0;
  // The checksum starts at the DID, leaving out the three flag values, and adds the low nine bits
  // of each value. Bit 9 of the result is the inverse of bit 8.
  for (size_t i = 3; i < p.size(); ++i) sum += p[i] & 0x1FF;
  sum &= 0x1FF;
  p.push_back(uint16_t(sum | ((((sum >> 8) & 1) ^ 1) << 9)));
  return p;
}

// The 0xAB fill makes any write visible, both for the two kinds that do nothing and for the third
// line, which the last call must not reach.
TEST(VancV210, InitFillsLinesAndKindsZeroAndOneDoNothing) {
  std::vector<uint8_t> buf(3 * 3456, 0xAB);
  EXPECT_EQ(tarn_init_vanc_buffer(nullptr, 1, 1280, 3, buf.data()), 0);
  EXPECT_EQ(tarn_init_vanc_buffer(nullptr, 0, 1280, 3, buf.data()), 0);
  for (uint8_t b : buf) ASSERT_EQ(b, 0xAB);
  ASSERT_EQ(tarn_init_vanc_buffer(nullptr, 2, 1280, 2, buf.data()), 0);
  for (uint32_t line = 0; line < 2; ++line) {
    // 1296 and not 1280: a 3456-byte line holds 216 groups of six samples, and the padding samples
    // are filled as well.
    for (uint32_t x = 0; x < 1296; ++x)
      ASSERT_EQ(LumaAt(buf, 3456, line, x), 0x100 + line) << line << "," << x;
    for (uint32_t g = 0; g < 216; ++g) {
      const uint32_t at = line * 3456 + g * 16;
      // The six chroma positions of a group as word and shift, the ones that the luma table leaves
      // free.
      for (auto [word, shift] : {std::pair{0, 0}, {0, 20}, {1, 10}, {2, 0}, {2, 20}, {3, 10}}) {
        ASSERT_EQ(ChromaAt(buf, at + 4 * word, shift), 0x200u);
      }
    }
  }
  EXPECT_EQ(buf[2 * 3456], 0xAB) << "only line_count lines are filled";
}

TEST(VancV210, InsertThenExtract) {
  for (uint32_t pixels : {720u, 1280u, 1920u}) {
    // V210 lines are padded to multiples of 128 bytes, 48 pixels each. 1280 pixels need 27 such
    // blocks, 3456 bytes; 720 and 1920 divide evenly into 15 and 40.
    const uint32_t line_bytes = pixels == 720 ? 1920 : pixels == 1280 ? 3456 : 5120;
    std::vector<uint8_t> frame(3 * line_bytes);
    tarn_init_vanc_buffer(nullptr, 2, pixels, 3, frame.data());
    const std::vector<uint16_t> user = {0x101, 0x202, 0x1FF, 0x200, 0x123, 0x3FE, 0x004, 0x155, 0x2AA, 0x0F0};
    const auto packet = V210Packet(0x241, 0x01, user);  // 17 values: the last group is padded
    ASSERT_EQ(packet.size(), 17u);
    std::vector<uint16_t> exact(packet);  // exactly 17: any read past it shows under a sanitizer
    // Writing to the second line makes the expected line index 1, so a search that reported a
    // constant 0 would be noticed.
    ASSERT_EQ(vanc_pkt_insert(7, 0, nullptr, exact.data(), uint32_t(exact.size()), &frame[line_bytes]), 0);
    for (uint32_t x = 0; x < 17; ++x) EXPECT_EQ(LumaAt(frame, line_bytes, 1, x), packet[x]);
    // 17 values fill two groups and five places of the third, which leaves sample 17 as the single
    // padded one.
    EXPECT_EQ(LumaAt(frame, line_bytes, 1, 17), 0x040u) << "padding is luma blanking";
    EXPECT_EQ(LumaAt(frame, line_bytes, 1, 18), 0x101u) << "the group after is untouched";
    // A luma insert shares its words with chroma, so this shows that the neighbouring bits were
    // preserved.
    EXPECT_EQ(ChromaAt(frame, line_bytes, 0), 0x200u);

    uint32_t dbn = 0, count = 0, line = 99;
    uint16_t values[32] = {};
    ASSERT_EQ(vanc_pkt_extract(7, nullptr, frame.data(), uint32_t(frame.size()), pixels, 0x241, &dbn, &count,
                               values, 32, &line),
              0);
    EXPECT_EQ(line, 1u);
    // The line holds 0x101 for this SDID; the extractor strips the parity bits.
    EXPECT_EQ(dbn, 0x01u);
    ASSERT_EQ(count, 10u);
    // User values, unlike the SDID, come back with all ten bits.
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(values[k], user[k]);
    // The caller's capacity bounds the copy.
    ASSERT_EQ(vanc_pkt_extract(7, nullptr, frame.data(), uint32_t(frame.size()), pixels, 0x241, &dbn, &count,
                               values, 4, &line),
              0);
    EXPECT_EQ(count, 4u);
  }
}

// Chroma goes in by group order Cb, Cr through its own slots. Forms that are refused return 0 just
// as accepted ones do, so the buffer has to be compared.
TEST(VancV210, ChromaInsertOrderAndRefusedForms) {
  std::vector<uint8_t> line(1920);
  tarn_init_vanc_buffer(nullptr, 2, 720, 1, line.data());
  const uint16_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(vanc_pkt_insert(7, 1, nullptr, v, 8, line.data()), 0);
  // Cb0, Cb1, Cb2, Cr0, Cr1, Cr2 of the first group; then 7, 8 and chroma blanking.
  const std::pair<uint32_t, int> order[6] = {{0, 0}, {4, 10}, {8, 20}, {0, 20}, {8, 0}, {12, 10}};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(ChromaAt(line, order[k].first, order[k].second), v[k]) << k;
  // Values 7 and 8 land in the first two chroma slots of the second group, and the four slots left
  // over get chroma blanking.
  EXPECT_EQ(ChromaAt(line, 16 + 0, 0), 7u);
  EXPECT_EQ(ChromaAt(line, 16 + 4, 10), 8u);
  EXPECT_EQ(ChromaAt(line, 16 + 8, 20), 0x200u);
  for (uint32_t x = 0; x < 720; ++x) ASSERT_EQ(LumaAt(line, 1920, 0, x), 0x100u);

  // Snapshot for the two calls below: a card type without V210 lines, and a part other than 0 or
  // 1.
  const auto before = line;
  EXPECT_EQ(vanc_pkt_insert(13, 0, nullptr, v, 8, line.data()), 0);
  EXPECT_EQ(vanc_pkt_insert(7, 2, nullptr, v, 8, line.data()), 0);
  EXPECT_EQ(line, before);
}

TEST(VancV210, SearchesWholeLinesOnly) {
  std::vector<uint8_t> frame(2 * 3456);
  tarn_init_vanc_buffer(nullptr, 2, 1280, 2, frame.data());
  // Starting at 7 makes the zero count below a value the call must have written.
  uint32_t dbn = 7, count = 7, line = 7;
  uint16_t values[8];
  // Nothing there: searched to the end, count 0.
  EXPECT_EQ(vanc_pkt_extract(7, nullptr, frame.data(), uint32_t(frame.size()), 1280, 0x241, &dbn, &count,
                             values, 8, &line),
            0);
  EXPECT_EQ(count, 0u);
  // A partial line at the end, or no whole line at all.
  EXPECT_EQ(vanc_pkt_extract(7, nullptr, frame.data(), uint32_t(frame.size() - 1), 1280, 0x241, &dbn, &count,
                             values, 8, &line),
            -1);
  // 3000 bytes are fewer than one 3456-byte line, so the call fails before any search.
  EXPECT_EQ(vanc_pkt_extract(7, nullptr, frame.data(), 3000, 1280, 0x241, &dbn, &count, values, 8, &line),
            -1);
  // A width of zero must be refused up front, since the search could not step from line to line.
  EXPECT_EQ(vanc_pkt_extract(7, nullptr, frame.data(), uint32_t(frame.size()), 0, 0x241, &dbn, &count, values,
                             8, &line),
            -1);
  // A packet whose header runs into the line end is not a match.
  const auto packet = V210Packet(0x241, 0x01, {0x200, 0x200});
  // A line of its own, so that the cut header below ends exactly at the end of the buffer.
  std::vector<uint8_t> one(1920);
  tarn_init_vanc_buffer(nullptr, 2, 720, 1, one.data());
  // Flag, DID and SDID, but no data count. Placed at samples 715 to 719 the flag starts one past
  // 714, the last position where a count still fits on the line.
  std::vector<uint16_t> tail(packet.begin(), packet.begin() + 5);
  std::vector<uint16_t> luma(720, 0x100);
  std::copy(tail.begin(), tail.end(), luma.end() - 5);
  ASSERT_EQ(vanc_pkt_insert(7, 0, nullptr, luma.data(), 720, one.data()), 0);
  // The result is that of an ordinary search without a match: success with count 0.
  EXPECT_EQ(vanc_pkt_extract(7, nullptr, one.data(), 1920, 720, 0x241, &dbn, &count, values, 8, &line), 0);
  EXPECT_EQ(count, 0u);
}

// --- VANC in a HANC word stream ---------------------------------------------------------

std::vector<uint32_t> WordStreamPacket(uint32_t line, uint32_t did, uint32_t dbn,
                                       const std::vector<uint16_t>& user) {
  // The control word carries the line number from bit 16 up, followed by the flag word, the
  // header, the user values three to a word and a checksum word.
  std::vector<uint32_t> s = {HANC_CONTROL_WORD | HANC_CONTROL_VANC | line << 16, HANC_ADF_WORD};
  const uint32_t dbn10 = Parity10(dbn), dc10 = Parity10(uint32_t(user.size()));
  // The top bits 10 mark a word of three values: DID lowest, then DBN, then DC. The DID is
  // expected with its parity bits, as in V210Packet.
  s.push_back(0x80000000u | dc10 << 20 | dbn10 << 10 | did);
  uint32_t sum = (did & 0x1FF) + (dbn10 & 0x1FF) + (dc10 & 0x1FF);
  for (size_t i = 0; i < user.size(); i += 3) {
    const size_t n = std::min<size_t>(3, user.size() - i);
    // The top two bits tell how many values a word holds: 10 for three, 01 for two, 00 for one.
    // Seven user values thus take words of three, three and one.
    uint32_t w = n == 3 ? 0x80000000u : n == 2 ? 0x40000000u : 0;
    for (size_t k = 0; k < n; ++k) {
      w |= uint32_t(user[i + k]) << (10 * k);
      sum += user[i + k] & 0x1FF;
    }
    s.push_back(w);
  }
  sum &= 0x1FF;
  // The checksum is below 0x400, so the top bits stay 00 and it reads as a word with one value.
  s.push_back(sum | ((((sum >> 8) & 1) ^ 1) << 9));
  return s;
}

TEST(VancWords, ExtractTakesEightBitDbnAndDc) {
  // DC 7 with its parity bits is 0x107: read as 10 bits it once sent the copy
  // 263 values on, far past the packet.
  const std::vector<uint16_t> user = {0x111, 0x222, 0x333, 0x044, 0x155, 0x266, 0x377};
  std::vector<uint32_t> stream = {HANC_CONTROL_WORD | 9u << 16};  // a HANC line: passed over
  for (uint32_t w : WordStreamPacket(11, 0x162, 0x45, {0x200})) stream.push_back(w);  // another DID
  for (uint32_t w : WordStreamPacket(12, 0x241, 0x05, user)) stream.push_back(w);
  stream.push_back(HANC_END_WORD);
  // Counted from the end: the end word, the checksum and three data words come after the header,
  // which is therefore sixth from last.
  ASSERT_EQ(stream[stream.size() - 6] >> 20 & 0x3FF, 0x107u);

  std::vector<uint16_t> values(300);  // room for more than the packet holds
  uint32_t dbn = 0, count = 0, line = 0;
  // These card types share the word-stream layout, so the same stream must give the same answer
  // for each. The pixel width is 0 because this path does not use it.
  for (uint32_t type : {13u, 14u, 15u, 17u, 18u, 20u, 22u, 23u, 24u}) {
    ASSERT_EQ(vanc_pkt_extract(type, nullptr, stream.data(), uint32_t(stream.size()), 0, 0x241, &dbn, &count,
                               values.data(), uint32_t(values.size()), &line),
              0)
        << type;
    EXPECT_EQ(line, 12u);
    EXPECT_EQ(dbn, 0x05u);
    ASSERT_EQ(count, 7u);
    for (size_t k = 0; k < user.size(); ++k) EXPECT_EQ(values[k], user[k]);
  }
  // Room for exactly the packet's seven values, so one store too many would leave the vector.
  std::vector<uint16_t> exact(user.size());
  ASSERT_EQ(vanc_pkt_extract(13, nullptr, stream.data(), uint32_t(stream.size()), 0, 0x241, &dbn, &count,
                             exact.data(), uint32_t(exact.size()), &line),
            0);
  EXPECT_EQ(count, 7u);
  // Card types that are neither the V210 one nor a word-stream one are refused although the stream
  // itself is good.
  for (uint32_t type : {0u, 9u, 16u, 19u, 21u, 25u}) {
    EXPECT_EQ(vanc_pkt_extract(type, nullptr, stream.data(), uint32_t(stream.size()), 0, 0x241, &dbn, &count,
                               values.data(), uint32_t(values.size()), &line),
              -1)
        << type;
  }
}

// Once the header has been read, a shortened packet still succeeds with the values it has. Failure
// is left for streams where no complete header turns up before their end.
TEST(VancWords, EndOfFrameCutsAndBounds) {
  const std::vector<uint16_t> user = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto packet = WordStreamPacket(20, 0x241, 0x05, user);
  uint32_t dbn = 0, count = 0, line = 0;
  uint16_t values[16];
  struct Case {
    const char* name;
    std::vector<uint32_t> stream;
    uint32_t size;
    int result;
    uint32_t count;
  };
  // An end word in front hides a complete packet, because the search stops at the end of the
  // frame.
  std::vector<uint32_t> after_end = {HANC_END_WORD};
  after_end.insert(after_end.end(), packet.begin(), packet.end());
  std::vector<uint32_t> next_line(packet.begin(), packet.begin() + 5);
  next_line.push_back(HANC_CONTROL_WORD | HANC_CONTROL_VANC | 21u << 16);
  const Case cases[] = {
      {"after the end of frame", after_end, uint32_t(after_end.size()), -1, 0},
      {"whole", packet, uint32_t(packet.size()), 0, 8},
      {"cut by the size", packet, 5, 0, 6},
      {"cut by a control word", next_line, uint32_t(next_line.size()), 0, 6},
      {"header only", packet, 3, 0, 0},
      {"flag only", packet, 2, -1, 0},
      {"empty", packet, 0, -1, 0},
  };
  for (const Case& c : cases) {
    // Copied to its exact length, so that the words cut off are not lying in memory behind the
    // stream.
    std::vector<uint32_t> exact(c.stream.begin(), c.stream.begin() + c.size);
    EXPECT_EQ(vanc_pkt_extract(20, nullptr, exact.data(), c.size, 0, 0x241, &dbn, &count, values, 16, &line),
              c.result)
        << c.name;
    // Checked for failing cases as well: the count is reset to 0 on them and does not keep the
    // previous case's value.
    EXPECT_EQ(count, c.count) << c.name;
  }
  // Capacity bounds the values stored.
  EXPECT_EQ(vanc_pkt_extract(20, nullptr, packet.data(), uint32_t(packet.size()), 0, 0x241, &dbn, &count,
                             values, 2, &line),
            0);
  // The packet has eight values and room was given for two; the copy stops there and the call
  // still succeeds.
  EXPECT_EQ(count, 2u);
}

}  // namespace
