// The size of one transfer as the card comes up: the driver asks its adapter
// for 16 MB transfers, so a whole 1080-line V210 frame moves in one request
// with the map registers the system gives by default. When the system gives
// fewer than a request spans, the request fails with an error and the
// requests that fit still go.
#include <random>

#include "driver_fixture.h"

namespace quilldrv {
namespace {

constexpr DWORD kV210Frame1080 = 5'529'600;  // 1920 pixels, 5120 bytes a line, 1080 lines

class QuillTransferSize : public DriverTest {
 protected:
  void SetUp() override {
    start_ = false;
    DriverTest::SetUp();
  }
  // Starts the card with the map registers the system gives at most.
  void StartWithLimit(ULONG limit) {
    tarn::kernel::SetMapRegisterLimit(limit);
    ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), 0);
  }
};

TEST_F(QuillTransferSize, AWhole1080V210FrameMovesInOneRequestWithTheDefaultMapRegisters) {
  StartWithLimit(tarn::kernel::kNoMapRegisterLimit);
  const uint32_t address = OutputAddress(1);
  HostBuffer out(kV210Frame1080), back(kV210Frame1080);
  std::mt19937 rng(11);
  for (size_t i = 0; i < out.size; ++i) out.memory[i] = uint8_t(rng());
  DWORD done = 0;
  ASSERT_EQ(Transfer(false, out.memory, kV210Frame1080, 1, 0, 0, 0, 0, &done), 0u);
  EXPECT_EQ(done, kV210Frame1080);
  EXPECT_TRUE(CardBytes(address, kV210Frame1080) == std::vector<uint8_t>(out.memory, out.memory + out.size));
  // Line by line, flipped: one descriptor per line piece must still fit the table.
  ASSERT_TRUE(SetProperty(VERTICAL_FLIP, 1, VIDEO_CHANNEL_OUTPUT_A));
  ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINE_BYTES, 5120, VIDEO_CHANNEL_OUTPUT_A));
  ASSERT_TRUE(SetProperty(CARD_PROPERTY_OUTPUT_LINES, 1080, VIDEO_CHANNEL_OUTPUT_A));
  ASSERT_EQ(Transfer(false, out.memory, kV210Frame1080, 1, 0, 0, 0, 0, &done), 0u);
  const std::vector<uint8_t> card = CardBytes(address, kV210Frame1080);
  for (uint32_t line : {0u, 1u, 539u, 1079u})
    EXPECT_EQ(memcmp(card.data() + size_t(1079 - line) * 5120, out.memory + size_t(line) * 5120, 5120), 0)
        << "host line " << line;
  // And a captured frame out of the card into the host, from an input laid
  // out for V210 frames.
  ASSERT_TRUE(SetProperty(VIDEO_INPUT_MEMORY_FORMAT, MEM_FMT_V210, VIDEO_CHANNEL_INPUT_A));
  const uint32_t input = InputAddress(1);
  {
    std::lock_guard l(card_->Lock());
    ASSERT_TRUE(card_->Bank((input >> 31) & 1).Write(input & 0x3FFFFFFF, card.data(), card.size()));
  }
  ASSERT_EQ(Transfer(true, back.memory, kV210Frame1080, 1, 0, 0, 0, 0, &done), 0u);
  EXPECT_EQ(done, kV210Frame1080);
  EXPECT_TRUE(std::vector<uint8_t>(back.memory, back.memory + back.size) == card);
}

TEST_F(QuillTransferSize, ARequestSpanningMoreMapRegistersThanGivenFailsAndTheNextStillGoes) {
  StartWithLimit(64);  // 256 KB
  HostBuffer frame(kV210Frame1080, 0x5A), small(64 * 1024, 0xC3);
  for (bool read : {false, true}) {
    SCOPED_TRACE(read ? "read" : "write");
    DWORD done = 1;
    EXPECT_NE(Transfer(read, frame.memory, kV210Frame1080, 1, 0, 0, 0, 0, &done), 0u);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(Transfer(read, small.memory, DWORD(small.size), 1, 0, 0, 0, 0, &done), 0u);
    EXPECT_EQ(done, small.size);
  }
}

}  // namespace
}  // namespace quilldrv
