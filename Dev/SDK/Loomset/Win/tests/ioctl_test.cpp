// The control-code table and the DMA request word.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>

#include "tarn_ioctl.h"

namespace {

// The codes as the driver interface documents them, written out here rather
// than worked out from the header, with the record each request carries where
// its size is fixed (0: variable or none).
struct DocumentedCode {
  const char* name;
  uint32_t code;
  uint32_t recordBytes;
};
constexpr DocumentedCode kDocumentedCodes[] = {
    {"IOCTL_CARD_GET_FIELD_COUNT", 0x80002000u, 4},
    {"IOCTL_CARD_WAIT_VIDEO_SYNC", 0x80002004u, 48},
    {"IOCTL_CARD_MAP_SYSTEM_BUFFER", 0x80002010u, 8},
    {"IOCTL_CARD_UNMAP_SYSTEM_BUFFER", 0x80002014u, 8},
    {"IOCTL_CARD_TIMING_ADJUST", 0x80002018u, 4},
    {"IOCTL_CARD_NULL_QUERY", 0x8000201Cu, 0},
    {"IOCTL_CARD_GET_AUDIO_PROPERTIES", 0x80002020u, 28},
    {"IOCTL_CARD_AUDIO_MODE", 0x80002024u, 4},
    {"IOCTL_CARD_AUDIO_OUTPUT_CONTROL", 0x80002028u, 4},
    {"IOCTL_CARD_AUDIO_CAPTURE_CONTROL", 0x8000202Cu, 4},
    {"IOCTL_CARD_GET_VIDEO_PROPERTIES", 0x80002030u, 44},
    {"IOCTL_CARD_VIDEO_ENGINE", 0x80002038u, 20},
    {"IOCTL_CARD_VIDEO_TRANSPORT", 0x8000203Cu, 32},
    {"IOCTL_CARD_VIDEO_GET_BUFFER", 0x80002044u, 48},
    {"IOCTL_CARD_VIDEO_PRESENT_BUFFER", 0x80002048u, 48},
    {"IOCTL_CARD_VIDEO_RELEASE_BUFFER", 0x8000204Cu, 48},
    {"IOCTL_CARD_RENDER_BUFFER_COUNT", 0x80002058u, 4},
    {"IOCTL_CARD_RENDER_BUFFER", 0x80002060u, 32},
    {"IOCTL_CARD_GET_BAR", 0x80002070u, 20},
    {"IOCTL_CARD_FLUSH_IRP", 0x80002078u, 4},
    {"IOCTL_CARD_EXTENDED_OPERATION", 0x80002080u, 24},
    {"IOCTL_CARD_WAIT_AUDIO_OUTPUT", 0x8000208Cu, 4},
    {"IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE", 0x80002090u, 4},
    {"IOCTL_CARD_RESET_AUDIO_OUTPUT", 0x80002094u, 0},
    {"IOCTL_CARD_ANALOG_PROPERTY", 0x800020B0u, 24},
    {"IOCTL_CARD_PROPERTY", 0x800020B4u, 32},
    {"IOCTL_CARD_WAIT_AUDIO_INPUT", 0x800020B8u, 4},
    {"IOCTL_CARD_RESET_AUDIO_INPUT", 0x800020BCu, 0},
    {"IOCTL_CARD_SERIAL_IO", 0x800020C0u, 78},
    {"IOCTL_CARD_SERIAL_SETTINGS", 0x800020C4u, 0},
    {"IOCTL_CARD_GET_AUDIO_INPUT_STATUS", 0x800020C8u, 32},
    {"IOCTL_CARD_AUDIO_INPUT_ADVANCE", 0x800020CCu, 32},
    {"IOCTL_CARD_CONNECTOR_PROPERTY", 0x800020D0u, 16},
    {"IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA", 0x800020D5u, 24},
    {"IOCTL_CARD_PCI_CONFIG", 0x800020D8u, 32},
    {"IOCTL_CARD_GET_AUDIO_INPUT_DATA", 0x800020DEu, 0},
    {"IOCTL_CARD_HANC_BUFFER", 0x800020E0u, 48},
    {"IOCTL_CARD_MAP_USER_BUFFER", 0x800020E5u, 8},
    {"IOCTL_CARD_VIDEO_SCALER", 0x800020E8u, 48},
    {"IOCTL_CARD_HANC_INPUT_FIFO", 0x800020ECu, 48},
    {"IOCTL_CARD_HANC_OUTPUT_FIFO", 0x800020F0u, 48},
    {"IOCTL_CARD_GET_VIDEO_SYNC_COUNT", 0x800020F4u, 4},
    {"IOCTL_CARD_FPGA_FLASH", 0x800020F8u, 21},
    {"IOCTL_CARD_REGISTER_ACCESS", 0x800020FCu, 32},
    {"IOCTL_CARD_AUDIO_INPUT_FRAME", 0x80002100u, 88},
    {"IOCTL_CARD_SCALER_COEFFICIENTS", 0x80002104u, 72},
};

TEST(TarnIoctl, TableHoldsTheDocumentedCodes) {
  // With equal counts, and every documented name matched to an entry with a code of its own, the
  // table can't hold an extra entry either.
  ASSERT_EQ(std::size(kTarnControlCodes), std::size(kDocumentedCodes));
  std::set<uint32_t> seen;
  for (const DocumentedCode& doc : kDocumentedCodes) {
    SCOPED_TRACE(doc.name);
    const TarnControlCodeInfo* info = nullptr;
    // Taken by reference so that info points into the table itself; the lookup result is compared
    // with that address further down, and the address of a copy would not match.
    for (const TarnControlCodeInfo& entry : kTarnControlCodes)
      if (std::strcmp(entry.name, doc.name) == 0) info = &entry;
    // Stops here on a missing name, because info is dereferenced next.
    ASSERT_NE(info, nullptr) << "missing from the table";
    EXPECT_EQ(info->code, doc.code);
    EXPECT_TRUE(seen.insert(info->code).second) << "duplicate code";
    EXPECT_EQ(TarnFindControlCode(doc.code), info);
    // The variable-length audio data requests carry a fixed header.
    if (doc.recordBytes != 0) {
      EXPECT_EQ(info->record_bytes, doc.recordBytes);
    }
    // Device type 0x8000, any access, function 0x800 and up.
    EXPECT_EQ(doc.code >> 16, 0x8000u);
    EXPECT_EQ((doc.code >> 14) & 3, 0u);
    // Bits 2-13 hold the function number: 0x80002104 gives 0x2104 >> 2 = 0x841. Bits 0-1, left out
    // of these checks, hold the transfer method.
    EXPECT_GE((doc.code >> 2) & 0xFFF, 0x800u);
  }
  EXPECT_EQ(IOCTL_CARD_GET_FIELD_COUNT, 0x80002000u);
  // The helper takes the function number less 0x800, so 0x41 becomes 0x841, shifted left by 2 to
  // 0x2104; the method defaults to 0.
  EXPECT_EQ(IOCTL_CARD_SCALER_COEFFICIENTS, TarnCardControlCode(0x41));
  EXPECT_EQ(IOCTL_CARD_MAP_USER_BUFFER, TarnCardControlCode(0x39, TARN_METHOD_IN_DIRECT));
  // The three direct-I/O codes.
  EXPECT_EQ(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA & 3, TARN_METHOD_IN_DIRECT);
  EXPECT_EQ(IOCTL_CARD_MAP_USER_BUFFER & 3, TARN_METHOD_IN_DIRECT);
  EXPECT_EQ(IOCTL_CARD_GET_AUDIO_INPUT_DATA & 3, TARN_METHOD_OUT_DIRECT);
  // Falls in the gap between 0x80002004 and 0x80002010, so the lookup must answer null rather than
  // a neighbouring entry.
  EXPECT_EQ(TarnFindControlCode(0x80002008u), nullptr);
  // A second size is held where the record differs for 64-bit callers: 32 bytes here against 20 in
  // record_bytes.
  EXPECT_EQ(TarnFindControlCode(IOCTL_CARD_GET_BAR)->record_bytes_64, 32u);
  EXPECT_EQ(TarnFindControlCode(IOCTL_CARD_MAP_SYSTEM_BUFFER)->record_bytes_64, 16u);
  EXPECT_EQ(TarnFindControlCode(IOCTL_CARD_PROPERTY)->record_bytes_64, 0u) << "one form for every caller";
}

TEST(DmaRequestOffset, RoundTripsEveryField) {
  // Fields in order: card offset, buffer id, buffer type, data type, flags. The second case fills
  // all 32 + 12 + 4 + 4 + 4 = 56 bits, so a field cut short comes back changed; the mixed cases
  // show fields that overlap.
  const DmaRequestOffset cases[] = {
      {0, 0, 0, 0, 0},
      {0xFFFFFFFFu, 0xFFF, 0xF, 0xF, 0xF},
      {1234, 7, 2, DMA_DATA_VIDEO, 0},
      {0, 5, 1, DMA_DATA_HANC, 0},
      {64, 0, 6, DMA_DATA_AUDIO_OUTPUT, DMA_FLAG_RING_POSITION | DMA_FLAG_SECOND_CHANNEL},
  };
  for (const DmaRequestOffset& in : cases) {
    uint64_t word = 0;
    ASSERT_TRUE(in.Pack(&word));
    EXPECT_EQ(word >> 56, 0u);
    DmaRequestOffset out{};
    ASSERT_TRUE(DmaRequestOffset::Unpack(word, &out));
    EXPECT_EQ(out.card_offset, in.card_offset);
    EXPECT_EQ(out.buffer_id, in.buffer_id);
    EXPECT_EQ(out.buffer_type, in.buffer_type);
    EXPECT_EQ(out.data_type, in.data_type);
    EXPECT_EQ(out.flags, in.flags);
    DmaRequestOffset split{};
    // The same word as the two 32-bit halves of an OVERLAPPED offset. HighWord has to agree with
    // the upper half of what Pack wrote, checked here through the buffer id.
    ASSERT_TRUE(DmaRequestOffset::FromOverlapped(static_cast<uint32_t>(word), in.HighWord(), &split));
    EXPECT_EQ(split.buffer_id, in.buffer_id);
  }
}

TEST(DmaRequestOffset, KnownWordsAndRefusals) {
  // The buffer words callers pass: the VBI part of buffer 3, a HANC buffer.
  DmaRequestOffset vbi{};
  // 0x32003 reads from the low end as buffer id 3 in bits 0-11, buffer type 2 in bits 12-15 and
  // data type 3 in bits 16-19.
  ASSERT_TRUE(DmaRequestOffset::FromOverlapped(0, (3 & 0xFFF) | 0x32000, &vbi));
  EXPECT_EQ(vbi.buffer_id, 3u);
  EXPECT_EQ(vbi.buffer_type, 2u);
  EXPECT_EQ(vbi.data_type, 3u);
  DmaRequestOffset hanc{0, 9, 1, DMA_DATA_HANC, 0};
  // Built the other way: id 9, type 1 << 12 = 0x1000 and data type 4 << 16 = 0x40000 add up to
  // 0x41009.
  EXPECT_EQ(hanc.HighWord(), 0x41009u);
  // The plain transfer word: buffer 0xFFF, type 15.
  DmaRequestOffset plain{};
  ASSERT_TRUE(DmaRequestOffset::FromOverlapped(0, DMA_PLAIN_TRANSFER_HIGH, &plain));
  EXPECT_EQ(plain.buffer_id, DMA_BUFFER_ID_CURRENT);
  EXPECT_EQ(plain.buffer_type, 15u);

  uint64_t word = 0;
  // One past the largest 12-bit id. Unless refused, 0x1000 would spill into the type bits and read
  // back as buffer 0, type 1. The extra parentheses keep the commas inside the braces from
  // splitting the macro's argument.
  EXPECT_FALSE((DmaRequestOffset{0, 0x1000, 0, 0, 0}.Pack(&word)));
  EXPECT_FALSE((DmaRequestOffset{0, 0, 0x10, 0, 0}.Pack(&word)));
  // Flags of 0x10 would land on bit 56 of the word, the first bit that has to stay zero.
  EXPECT_FALSE((DmaRequestOffset{0, 0, 0, 0, 0x10}.Pack(&word)));
  DmaRequestOffset out{};
  EXPECT_FALSE(DmaRequestOffset::Unpack(1ull << 56, &out)) << "bits 56-63 must be zero";
}

}  // namespace
