// The control-code table and the DMA request word.
#include <gtest/gtest.h>

#include <set>

#include "tarn_ioctl.h"

namespace {

TEST(TarnIoctl, CodesFollowTheirFunctionNumbering) {
  std::set<uint32_t> seen;
  for (const TarnControlCodeInfo& info : kTarnControlCodes) {
    SCOPED_TRACE(info.name);
    EXPECT_TRUE(seen.insert(info.code).second) << "duplicate code";
    uint32_t n = (info.code - 0x80002000u) >> 2;
    uint32_t method = info.code & 3;
    EXPECT_EQ(info.code, TarnCardControlCode(n, method));
    EXPECT_EQ(TarnFindControlCode(info.code), &info);
  }
  // The three direct-I/O codes.
  EXPECT_EQ(IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA & 3, TARN_METHOD_IN_DIRECT);
  EXPECT_EQ(IOCTL_CARD_MAP_USER_BUFFER & 3, TARN_METHOD_IN_DIRECT);
  EXPECT_EQ(IOCTL_CARD_GET_AUDIO_INPUT_DATA & 3, TARN_METHOD_OUT_DIRECT);
  EXPECT_EQ(TarnFindControlCode(0x80002008u), nullptr);
  EXPECT_EQ(TarnFindControlCode(IOCTL_CARD_PROPERTY)->record_bytes, 32u);
  EXPECT_EQ(TarnFindControlCode(IOCTL_CARD_SERIAL_IO)->record_bytes, 78u);
  EXPECT_EQ(TarnFindControlCode(IOCTL_CARD_FPGA_FLASH)->record_bytes, 21u);
  EXPECT_EQ(TarnFindControlCode(IOCTL_CARD_GET_BAR)->record_bytes_64, 32u);
  EXPECT_EQ(TarnFindControlCode(IOCTL_CARD_MAP_SYSTEM_BUFFER)->record_bytes_64, 16u);
  EXPECT_EQ(TarnFindControlCode(IOCTL_CARD_PROPERTY)->record_bytes_64, 0u) << "one form for every caller";
}

TEST(DmaRequestOffset, RoundTripsEveryField) {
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
    ASSERT_TRUE(DmaRequestOffset::FromOverlapped(static_cast<uint32_t>(word), in.HighWord(), &split));
    EXPECT_EQ(split.buffer_id, in.buffer_id);
  }
}

TEST(DmaRequestOffset, KnownWordsAndRefusals) {
  // The buffer words callers pass: the VBI part of buffer 3, a HANC buffer.
  DmaRequestOffset vbi{};
  ASSERT_TRUE(DmaRequestOffset::FromOverlapped(0, (3 & 0xFFF) | 0x32000, &vbi));
  EXPECT_EQ(vbi.buffer_id, 3u);
  EXPECT_EQ(vbi.buffer_type, 2u);
  EXPECT_EQ(vbi.data_type, 3u);
  DmaRequestOffset hanc{0, 9, 1, DMA_DATA_HANC, 0};
  EXPECT_EQ(hanc.HighWord(), 0x41009u);
  // The plain transfer word: buffer 0xFFF, type 15.
  DmaRequestOffset plain{};
  ASSERT_TRUE(DmaRequestOffset::FromOverlapped(0, DMA_PLAIN_TRANSFER_HIGH, &plain));
  EXPECT_EQ(plain.buffer_id, DMA_BUFFER_ID_CURRENT);
  EXPECT_EQ(plain.buffer_type, 15u);

  uint64_t word = 0;
  EXPECT_FALSE((DmaRequestOffset{0, 0x1000, 0, 0, 0}.Pack(&word)));
  EXPECT_FALSE((DmaRequestOffset{0, 0, 0x10, 0, 0}.Pack(&word)));
  EXPECT_FALSE((DmaRequestOffset{0, 0, 0, 0, 0x10}.Pack(&word)));
  DmaRequestOffset out{};
  EXPECT_FALSE(DmaRequestOffset::Unpack(1ull << 56, &out)) << "bits 56-63 must be zero";
}

}  // namespace
