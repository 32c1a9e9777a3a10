// The runs' checks on what a tape and a sound hold: they pass what is right
// and name the first thing that is not.
#include <gtest/gtest.h>

#include <functional>

#include "media_checks.h"
#include "vtr/VtrTape.h"
#include "workbench/Bench.h"

namespace {

using stackrun::CheckTapeStretch;

TEST(MediaChecks, ATapeStretchHoldsItsFramesInOrder) {
  struct Case {
    const char* what;
    std::function<void(tarnhw::VtrTape&)> change;  // after the stretch 500.. holds 100..109
    // The frames right before the first wrong one, not all that match: with 504 spoilt it is 4,
    // though 505 to 509 are still as expected.
    uint32_t held;
    const char* says;
  };
  const Case cases[] = {
      {"as printed", [](tarnhw::VtrTape&) {}, 10, ""},
      {"a frame repeated", [](tarnhw::VtrTape& t) { t.Record(504, tarnhw::BenchTapeFrame(103, 0)); }, 4,
       "holds tape frame 103, expected tape frame 104"},
      {"a frame left blank", [](tarnhw::VtrTape& t) { t.Record(507, {}); }, 7, "holds no bench frame"},
      {"the stretch cut short", [](tarnhw::VtrTape& t) { t.Record(509, {1, 2}); }, 9, "no bench frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarnhw::VtrTape tape(25, false, 90000);
    std::vector<uint32_t> expected;
    for (uint32_t k = 0; k < 10; ++k) {
      // Both the number and the time code are those of the source position 100 + k, not of the
      // place 500 + k, as a print from elsewhere on the tape would leave them.
      tape.Record(500 + k, tarnhw::BenchTapeFrame(100 + k, tape.TimecodeAt(100 + k)));
      expected.push_back(100 + k);
    }
    c.change(tape);
    std::vector<std::string> problems;
    EXPECT_EQ(CheckTapeStretch(tape, 500, expected, &problems), c.held);
    if (c.held == expected.size()) {
      EXPECT_TRUE(problems.empty());
    } else {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_NE(problems[0].find(c.says), std::string::npos) << problems[0];
    }
  }
  tarnhw::VtrTape tape(25, false, 90000);
  std::vector<std::string> problems;
  // A position never recorded is reported as holding nothing, unlike the empty picture recorded at
  // 507 above, which holds no bench frame.
  EXPECT_EQ(CheckTapeStretch(tape, 10, {5}, &problems), 0u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "tape 00:00:00:10 holds nothing, expected tape frame 5");
  // Beside an edit: blank, or the bench's own frame of the place.
  tape.Record(20, tarnhw::BenchTapeFrame(20, tape.TimecodeAt(20)));
  // Frame 3 at position 21 is a sound bench frame in the wrong place, so it counts as touched.
  tape.Record(21, tarnhw::BenchTapeFrame(3, tape.TimecodeAt(3)));
  EXPECT_TRUE(stackrun::TapeUntouchedAt(tape, 19));
  EXPECT_TRUE(stackrun::TapeUntouchedAt(tape, 20));
  EXPECT_FALSE(stackrun::TapeUntouchedAt(tape, 21));
}

TEST(MediaChecks, TheToneMustFollowOnEveryChannel) {
  std::vector<int16_t> pcm;
  // Starting at index 1000 shows that the check accepts a tone picked up partway, not only from
  // its first sample.
  for (uint64_t i = 1000; i < 1480; ++i)
    for (int c = 0; c < 2; ++c) pcm.push_back(stackrun::ToneSample(0, c, i));
  std::string problem;
  EXPECT_TRUE(stackrun::FollowsTone(pcm, 0, 2, &problem)) << problem;
  // Interleaved by two, index 601 is channel 1 of sample frame 300; flipping one bit moves it by
  // just 4.
  pcm[2 * 300 + 1] ^= 4;
  EXPECT_FALSE(stackrun::FollowsTone(pcm, 0, 2, &problem));
  EXPECT_EQ(problem, "sample 300 of channel 1 breaks the test tone");
  // At 48000 Hz a frame of 30000/1001 lasts 1601.6 samples, so five make exactly 8008; 8100 is 92
  // too many.
  EXPECT_TRUE(stackrun::AudioCountFits(8008, 5, 30000, 1001));
  EXPECT_FALSE(stackrun::AudioCountFits(8100, 5, 30000, 1001));
  // The digits are BCD, hours in the top byte; the upper two bits of the hours and frames bytes
  // are dropped, so C1 reads 01 and 59 reads 19.
  EXPECT_EQ(stackrun::TimecodeText(0xC1002359u), "01:00:23:19");
}

}  // namespace
