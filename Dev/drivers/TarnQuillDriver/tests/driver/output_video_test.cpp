// The output-video property as callers use it: 0 puts the picture on air, any
// other value shows black, and a query answers the value that was set. The
// card shows black while its black generator (output control bit 0) is on.
#include "driver_fixture.h"

namespace quilldrv {
namespace {

class QuillOutputVideo : public DriverTest {};

TEST_F(QuillOutputVideo, ZeroPutsThePictureOnAirAndOtherValuesShowBlack) {
  struct Case {
    uint32_t value;
    bool black;
  } cases[] = {{1, true}, {0, false}, {1, true}, {7, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(SetProperty(OUTPUT_VIDEO, c.value, VIDEO_CHANNEL_OUTPUT_A));
    EXPECT_EQ((card_->Peek(0x500028) & 1u) != 0, c.black);
    uint32_t read = 99;
    ASSERT_TRUE(GetProperty(OUTPUT_VIDEO, VIDEO_CHANNEL_OUTPUT_A, &read));
    EXPECT_EQ(read, c.black ? 1u : 0u);
    StepFields(2);
    const auto air = card_->OnAir();
    ASSERT_FALSE(air.empty());
    EXPECT_EQ(air.back().black, c.black);
  }
}

}  // namespace
}  // namespace quilldrv
