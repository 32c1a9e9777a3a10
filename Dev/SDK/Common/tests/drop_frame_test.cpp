// Drop-frame counting: every frame of a day has one label, the labels the
// count skips never come out, and counting a label gives its frame back.
#include <DropFrame.h>
#include <gtest/gtest.h>

namespace {

TEST(DropFrame, EveryFrameOfADayRoundTripsAndSkippedLabelsNeverAppear) {
  for (int rate : {30, 60}) {
    SCOPED_TRACE(rate);
    const int64_t skipped = rate / 15;
    ASSERT_EQ(DropFramePerHour(rate), rate == 30 ? 107892 : 215784);
    DropFrameDigits previous;
    for (uint64_t n = 0; n < uint64_t(DropFramePerHour(rate)) * 24; ++n) {
      const DropFrameDigits d = DropFrameLabel(n, rate);
      ASSERT_LT(d.frames, rate);
      ASSERT_LT(d.seconds, 60);
      ASSERT_LT(d.minutes, 60);
      ASSERT_LT(d.hours, 24);
      // The first labels of a minute that is not a tenth are skipped.
      if (d.seconds == 0 && d.minutes % 10 != 0) {
        ASSERT_GE(d.frames, skipped) << n;
      }
      ASSERT_EQ(DropFrameCount(d.hours, d.minutes, d.seconds, d.frames, rate), int64_t(n));
      // Labels follow one another: the next frame, or the first after a skip.
      if (n > 0) {
        const int64_t step = ((d.hours * 60 + d.minutes) * 60 + d.seconds) * rate + d.frames -
                             (((previous.hours * 60 + previous.minutes) * 60 + previous.seconds) * rate +
                              previous.frames);
        ASSERT_TRUE(step == 1 || (step == 1 + skipped && d.frames == skipped)) << n;
      }
      previous = d;
    }
  }
}

TEST(DropFrame, KnownLabels) {
  struct Case {
    int rate;
    int64_t h, m, s, f, n;
  };
  const Case cases[] = {
      {30, 0, 1, 0, 2, 1800},      {30, 0, 10, 0, 0, 17982},   {30, 1, 0, 0, 0, 107892},
      {30, 0, 0, 59, 29, 1799},    {60, 0, 1, 0, 4, 3600},     {60, 0, 10, 0, 0, 35964},
      {60, 23, 59, 59, 59, 215784 * 24 - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DropFrameCount(c.h, c.m, c.s, c.f, c.rate), c.n);
    const DropFrameDigits d = DropFrameLabel(uint64_t(c.n), c.rate);
    EXPECT_EQ(d.hours * 1000000 + d.minutes * 10000 + d.seconds * 100 + d.frames,
              c.h * 1000000 + c.m * 10000 + c.s * 100 + c.f);
  }
}

}  // namespace
