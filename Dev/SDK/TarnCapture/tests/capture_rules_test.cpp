// The engine's rules as tables: capture mode, audio per frame, timecode
// arithmetic, the writers' break and drop rules.
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <vector>

#include "CaptureRules.h"

namespace {

using namespace tarncapture;

TEST(CaptureRules, WideModeReplacesOnlyItsOwnDetectedMode) {
  const struct {
    uint32_t requested, detected, used;
  } kCases[] = {
      {VID_FMT_2048_1080PSF_2397, VID_FMT_1080PSF_2397, VID_FMT_2048_1080PSF_2397},
      {VID_FMT_2048_1080PSF_2400, VID_FMT_1080PSF_2400, VID_FMT_2048_1080PSF_2400},
      {VID_FMT_2048_1080P_2397, VID_FMT_1080P_2397, VID_FMT_2048_1080P_2397},
      {VID_FMT_2048_1080P_2400, VID_FMT_1080P_2400, VID_FMT_2048_1080P_2400},
      // Another rate or scan: the card's mode stands.
      {VID_FMT_2048_1080PSF_2400, VID_FMT_1080I_5994, VID_FMT_1080I_5994},
      {VID_FMT_2048_1080PSF_2400, VID_FMT_1080P_2400, VID_FMT_1080P_2400},
      {VID_FMT_2048_1080P_2397, VID_FMT_1080PSF_2397, VID_FMT_1080PSF_2397},
      // A 1920-wide request never replaces anything.
      {VID_FMT_1080PSF_2397, VID_FMT_1080I_5000, VID_FMT_1080I_5000},
      {VID_FMT_1080I_5000, VID_INVALID, VID_INVALID},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CaptureVideoMode(c.requested, c.detected), c.used) << c.requested << " on " << c.detected;
  }
}

TEST(CaptureRules, AudioCadencePerMode) {
  const struct {
    uint32_t mode;
    std::vector<uint32_t> frames;  // sample frames of frames 0, 1, 2, ...
  } kCases[] = {
      {VID_FMT_486I_5994, {1602, 1601, 1602, 1601, 1602, 1602}},
      {VID_FMT_1080I_5994, {1602, 1601, 1602, 1601, 1602}},
      {VID_FMT_720P_5994, {801, 800, 801, 801, 801, 801}},
      {VID_FMT_720P_6000, {800, 800, 800, 800, 800}},
      {VID_FMT_1080PSF_2397, {2002, 2002}},
      {VID_FMT_1080P_2400, {2000, 2000}},
      {VID_FMT_1080I_6000, {1600}},
      {VID_FMT_720P_5000, {960}},
      {VID_FMT_576I_5000, {1920, 1920}},
      // 50 and 60 frames a second, which once fell into the 25-frame row.
      {VID_FMT_1080P_5000, {960, 960}},
      {VID_FMT_1080P_5994, {801, 800, 801, 801, 801}},
      {VID_FMT_1080P_6000, {800, 800}},
      {VID_FMT_720P_2997, {1602, 1601, 1602, 1601, 1602}},
      {VID_FMT_720P_3000, {1600}},
      // 2K.
      {VID_FMT_2048_1080PSF_2397, {2002}},
      {VID_FMT_2048_1080P_2400, {2000}},
      {VID_FMT_HSDL_1498, {3203, 3203, 3204, 3203, 3203}},
      {VID_FMT_HSDL_1500, {3200}},
  };
  for (const auto& c : kCases) {
    for (uint32_t i = 0; i < c.frames.size(); ++i)
      EXPECT_EQ(AudioSamplesPerFrame(c.mode, i), c.frames[i]) << "mode " << c.mode << " frame " << i;
  }
}

TEST(CaptureRules, FiveFramesOfAudioMatchTheModeRateExactly) {
  for (uint32_t mode = 0; mode < VID_INVALID; ++mode) {
    const loomset::VideoModeInfo* row = loomset::VideoModeRow(mode);
    ASSERT_NE(row, nullptr) << mode;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < 5; ++i) sum += AudioSamplesPerFrame(mode, i);
    // 5 frames last 5 * den / num seconds.
    EXPECT_EQ(sum * row->rate_num, uint64_t(48000) * 5 * row->rate_den) << row->name;
  }
}

TEST(CaptureRules, SubtractSeconds) {
  const struct {
    DWORD word;
    int seconds;
    DWORD result;
  } kCases[] = {
      {0x00000310, 5, 0x00000000},  // nothing before it: the whole word is 0
      {0x00010210, 5, 0x00005710}, {0x01000210, 5, 0x00595710},  {0x00000710, 5, 0x00000210},
      {0x00000510, 5, 0x00000010}, {0x01000000, 90, 0x00590100},  // 90 is used as 59
      {0x00123456, 0, 0x00123456}, {0x23595924, 59, 0x23590024},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SubtractSeconds(c.word, c.seconds), c.result)
        << std::hex << c.word << " - " << std::dec << c.seconds;
  }
}

TEST(CaptureRules, TimecodeWordConversions) {
  EXPECT_EQ(BcdToInt(0x23595924), DWORD(23 << 24 | 59 << 16 | 59 << 8 | 24));
  EXPECT_EQ(IntToBcd(23u << 24 | 59 << 16 | 59 << 8 | 24), 0x23595924u);
  // RP188: frame units 0-3, tens 8-9, seconds 16-19/24-26, minutes 32-35/40-42,
  // hours 48-51/56-57; user bits and flags elsewhere are ignored.
  const uint64_t word = 0x4ull | 0x2ull << 8 | 0x9ull << 16 | 0x5ull << 24 | 0x7ull << 32 | 0x3ull << 40 |
                        0x1ull << 48 | 0x2ull << 56 | 0xF0F0F0F0F0F0F0F0ull;
  EXPECT_EQ(Rp188ToBcd(word), 0x21375924u);
}

// A frame's RP188 word from a later (or earlier) one's: counted at the deck
// rate, in drop frame only where the word's flag says so, through midnight,
// frame digits in pairs above 30, and the user bits and flags kept.
TEST(CaptureRules, Rp188WordStepsByFrames) {
  auto word = [](uint32_t bcd) {  // HHMMSSFF packed, one digit a byte
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= uint64_t((bcd >> (4 * i)) & 0xF) << (8 * i);
    return w;
  };
  constexpr uint64_t kDf = 1ull << 10;
  constexpr uint64_t kUserBits = 0xF0F0F0F0F0F0F0F0ull;
  const struct {
    uint64_t from;
    int64_t frames;
    int rate;
    uint64_t to;
  } kCases[] = {
      {word(0x10000005), -1, 25, word(0x10000004)},
      {word(0x10000005), -3, 25, word(0x10000002)},
      {word(0x10000024), 1, 25, word(0x10000100)},
      {word(0x02000000), -1, 25, word(0x01595924)},  // seconds, minutes, hours borrow
      {word(0x00000000) | kUserBits, -1, 25, word(0x23595924) | kUserBits},
      {word(0x23595929), 2, 30, word(0x00000001)},
      // Non-drop at 30 keeps the labels a drop-frame count skips.
      {word(0x00010000), -1, 30, word(0x00005929)},
      {word(0x00010002) | kDf, -1, 30, word(0x00005929) | kDf},
      {word(0x00005929) | kDf, 1, 30, word(0x00010002) | kDf},
      {word(0x00100000) | kDf, -1, 30, word(0x00095929) | kDf},  // every tenth minute keeps its labels
      {word(0x00010002) | kDf, -1, 60, word(0x00005929) | kDf},
      // The flag means nothing at a rate without a drop-frame count.
      {word(0x00010000) | kDf, -1, 25, word(0x00005924) | kDf},
      // Above 30 a frame digit stands for a pair: two frames move it by one.
      {word(0x10000010), -2, 50, word(0x10000009)},
      {word(0x10000000), -2, 50, word(0x09595924)},
      {word(0x10000005), 0, 25, word(0x10000005)},
      {word(0x10000005), -1, 0, word(0x10000005)},  // no rate: as it was
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Rp188Step(c.from, c.frames, c.rate), c.to)
        << std::hex << c.from << " " << std::dec << c.frames << " at " << c.rate;
  }
}

TEST(CaptureRules, TimecodeBreakRules) {
  const struct {
    uint32_t mode;
    std::vector<uint32_t> frames;
    std::vector<uint32_t> breakCounts;  // after each frame
    int breakAt;                        // index of the frame that ends the clip, -1 none
  } kCases[] = {
      // 720p at 59.94: a repeated frame and a skipped one are both normal.
      {VID_FMT_720P_5994, {100, 100, 101, 103, 104}, {0, 0, 0, 0, 0}, -1},
      {VID_FMT_720P_6000, {100, 102, 102, 103}, {0, 0, 0, 0}, -1},
      // 1080i 50: one skip is tolerated, a second discontinuity in a row is not.
      {VID_FMT_1080I_5000, {100, 102, 105}, {0, 1, 2}, 2},
      {VID_FMT_1080I_5000, {100, 102, 103, 105}, {0, 1, 0, 1}, -1},
      {VID_FMT_1080I_5000, {100, 100, 100}, {0, 1, 2}, 2},
      // Frames before IN never count.
      {VID_FMT_1080I_5000, {10, 30, 20, 40}, {0, 0, 0, 0}, -1},
  };
  for (const auto& c : kCases) {
    ClipFrameChecks checks(c.mode, 50);
    int brokeAt = -1;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      auto verdict = checks.Check(uint32_t(2 + 2 * i), c.frames[i]);
      EXPECT_FALSE(verdict.dropped);
      EXPECT_EQ(checks.BreakCount(), c.breakCounts[i]) << "mode " << c.mode << " frame " << i;
      if (verdict.timecodeBreak && brokeAt < 0) brokeAt = int(i);
    }
    EXPECT_EQ(brokeAt, c.breakAt) << "mode " << c.mode;
  }
}

TEST(CaptureRules, DroppedFieldsAndTheirCause) {
  ClipFrameChecks checks(VID_FMT_1080I_5000, 0);
  EXPECT_FALSE(checks.Check(10, 1).dropped) << "the first record has nothing to compare";
  EXPECT_FALSE(checks.Check(12, 2).dropped);
  EXPECT_TRUE(checks.Check(16, 3).dropped) << "a step of 4 fields";
  EXPECT_TRUE(checks.Check(16, 4).dropped) << "the same field twice";
  ClipFrameChecks fromZero(VID_FMT_1080I_5000, 0);
  fromZero.Check(0, 1);
  EXPECT_FALSE(fromZero.Check(8, 2).dropped) << "a previous field count of 0 is not compared";

  const struct {
    Indicators on;
    uint32_t deck, crash;
  } kCauses[] = {
      {{false, false, false}, 3, 3},
      {{true, false, false}, 1, 1},
      {{true, true, true}, 1, 1},
      {{false, true, false}, 2, 2},
      // The card counted more frames waiting: not the input's fault.
      {{false, true, true}, 3, 2},
      {{false, false, true}, 3, 3},
  };
  for (const auto& c : kCauses) {
    SCOPED_TRACE(testing::Message() << c.on.noFreeBuffer << c.on.fieldJump << c.on.cardCountGrew);
    EXPECT_EQ(DeckDropCause(c.on), c.deck);
    EXPECT_EQ(CrashDropCause(c.on), c.crash);
  }
}

TEST(CaptureRules, IndicatorsDecayAfterMoreThanTwentyQuietFrames) {
  DecayingIndicator indicator;
  EXPECT_FALSE(indicator.On());
  indicator.Raise();
  for (int i = 0; i < 20; ++i) {
    indicator.Frame();
    EXPECT_TRUE(indicator.On()) << i;
  }
  indicator.Frame();
  EXPECT_FALSE(indicator.On());
  indicator.Raise();
  for (int i = 0; i < 10; ++i) indicator.Frame();
  indicator.Raise();  // a new cause starts the count again
  for (int i = 0; i < 20; ++i) indicator.Frame();
  EXPECT_TRUE(indicator.On());
}

TEST(CaptureRules, TgaSizesByMode) {
  const struct {
    uint32_t mode;
    bool known;
    int width, height;
  } kCases[] = {{0, true, 720, 576}, {1, true, 720, 486}, {8, true, 1920, 1080},     {9, true, 1920, 1080},
                {2, false, 0, 0},    {27, false, 0, 0},   {VID_INVALID, false, 0, 0}};
  for (const auto& c : kCases) {
    int w = 0, h = 0;
    EXPECT_EQ(TgaFrameSize(c.mode, &w, &h), c.known) << c.mode;
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

}  // namespace
