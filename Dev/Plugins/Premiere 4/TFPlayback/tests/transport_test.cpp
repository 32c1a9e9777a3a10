// The player's transport arithmetic.
#include "Transport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Divides evenly by 25, giving 96000000 ticks a frame, so the expected values below carry no
// rounding.
constexpr int64_t kTicksPerSecond = 2400000000LL;

// 32 is the answer when no mode fits, including a rate that is zero, negative or without a
// divisor. The psf flag changes the result for some progressive rates, such as 25 at 1080, where
// 11 becomes 23.
TEST(TFPlaybackTransport, SequenceModesWithThePsfChoice) {
  struct Case {
    int width, height;
    int32_t value, divisor, fieldType;
    bool psf;
    int mode;
  };
  const Case cases[] = {
      {1920, 1080, 24000, 1001, 0, false, 6},
      {1920, 1080, 24000, 1001, 0, true, 4},
      {1920, 1080, 24, 1, 0, false, 7},
      {1920, 1080, 24, 1, 0, true, 5},
      {1920, 1080, 25, 1, 0, false, 11},
      {1920, 1080, 25, 1, 0, true, 23},
      {1920, 1080, 30000, 1001, 1, false, 9},
      {1920, 1080, 30000, 1001, 1, true, 9},  // interlaced: psf ignored
      {1920, 1080, 25, 1, 2, false, 8},       // lower field first: scan 1 is not kept at 1080 25
      {720, 486, 30000, 1001, 2, false, 1},
      {720, 576, 25, 1, 1, false, 0},
      {1280, 720, 24000, 1001, 0, false, 17},
      {1280, 720, 60, 1, 7, false, 3},  // any scan
      {2048, 1080, 24, 1, 0, true, 20},
      {1920, 1080, 10, 1, 0, false, 32},
      {1920, 1080, 25, 0, 0, false, 32},  // no divisor: no rate, no mode
      {1920, 1080, 0, 1, 0, false, 32},
      {1920, 1080, -25, 1, 0, false, 32},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sequenceVideoMode(c.width, c.height, c.value, c.divisor, c.fieldType, c.psf), c.mode)
        << c.width << "x" << c.height << " " << c.value << "/" << c.divisor << " field " << c.fieldType
        << " psf " << c.psf;
}

// Only 4 and 6, and 5 and 7, change places. 11 and 23 stay as they are although they are the psf
// pair for 25 frames when a sequence is opened, so a prefs change alone does not switch between
// them.
TEST(TFPlaybackTransport, PrefsChangeSwapsOnlyTheFilmModes) {
  const struct {
    int mode;
    bool psf;
    int after;
  } cases[] = {{4, false, 6},   {5, false, 7},  {6, true, 4},   {7, true, 5},
               {4, true, 4},    {6, false, 6},  {11, true, 11}, {23, false, 23},
               {19, false, 19}, {21, true, 21}, {0, true, 0},   {32, true, 32}};
  for (const auto& c : cases) EXPECT_EQ(videoModeForPsf(c.mode, c.psf), c.after) << c.mode << " " << c.psf;
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. A request that rounds to zero
// answers speed 1 with the sign of the request and counts as unchanged whatever the current speed
// is; zero of either sign and NaN answer 1.
TEST(TFPlaybackTransport, SpeedRequestsRoundToWholeSpeeds) {
  const struct {
    float requested, current, answer;
    bool unchanged;
  } cases[] = {
      {0.4f, 1.0f, 1.0f, true},    {-0.4f, 1.0f, -1.0f, true},        {2.6f, 1.0f, 3.0f, false},
      {2.5f, 1.0f, 3.0f, false},   {-2.5f, 1.0f, -3.0f, false},       {1.2f, 1.0f, 1.0f, true},
      {-1.0f, -1.0f, -1.0f, true}, {1.0f, 4.0f, 1.0f, false},         {0.0f, 2.0f, 1.0f, true},
      {-0.0f, 2.0f, 1.0f, true},   {std::nanf(""), 1.0f, 1.0f, true},
  };
  for (const auto& c : cases) {
    const SpeedChange change = roundSpeedRequest(c.requested, c.current);
    EXPECT_EQ(change.speed, c.answer) << c.requested << " at " << c.current;
    EXPECT_EQ(change.unchanged, c.unchanged) << c.requested << " at " << c.current;
  }
}

// The wrapped position is in plus the remainder of (position - in) over (out - in): from 45 with a
// range of 10 to 20, 35 leaves 5, which gives 15. In the last case the distance from in to
// position does not fit a signed 64-bit number; its remainder is 1, so the answer is one past in.
TEST(TFPlaybackTransport, LoopWrapsAndAnEmptyRangeDoesNotDivide) {
  const int64_t f = kTicksPerSecond / 25;
  const struct {
    int64_t position, in, out, wrapped;
  } cases[] = {
      {10 * f, 10 * f, 20 * f, 10 * f},
      {19 * f, 10 * f, 20 * f, 19 * f},
      {20 * f, 10 * f, 20 * f, 10 * f},
      {23 * f, 10 * f, 20 * f, 13 * f},
      {45 * f, 10 * f, 20 * f, 15 * f},
      {20 * f, 20 * f, 20 * f, 20 * f},  // in = out: no wrap, the in time
      {30 * f, 20 * f, 10 * f, 20 * f},  // out before in
      {5 * f, 20 * f, 20 * f, 5 * f},    // before the out time: unchanged
      {INT64_MAX, -INT64_MAX, INT64_MAX - 1, -INT64_MAX + 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wrapLoopPosition(c.position, c.in, c.out), c.wrapped)
        << c.position << " " << c.in << " " << c.out;
}

// Forward play counts from start to out, 100 - 10 = 90, and reverse play from start back to in, 10
// - 5 = 5. The speed's size does not divide the count, so 2.0 gives 90 too, and half a frame at
// the end is dropped. A loop answers 0, as it has no last frame.
TEST(TFPlaybackTransport, FramesToPlay) {
  const int64_t f = kTicksPerSecond / 25;
  const struct {
    bool loop;
    float speed;
    int64_t in, out, start, ticksPerFrame;
    uint32_t frames;
  } cases[] = {
      {false, 1.0f, 0, 100 * f, 10 * f, f, 90},
      {false, 2.0f, 0, 100 * f, 10 * f, f, 90},
      {false, -1.0f, 5 * f, 100 * f, 10 * f, f, 5},
      {true, 1.0f, 0, 100 * f, 10 * f, f, 0},
      {false, 1.0f, 0, 100 * f, 10 * f, 0, 0},  // no frame duration (an open that failed): no division
      {false, 1.0f, 0, 5 * f, 10 * f, f, 0},    // start after the out time
      {false, 1.0f, 0, 100 * f + f / 2, 10 * f, f, 90},
  };
  for (const auto& c : cases)
    EXPECT_EQ(framesToPlay(c.loop, c.speed, c.in, c.out, c.start, c.ticksPerFrame), c.frames)
        << c.loop << " " << c.speed << " " << c.start;
  // A time inside a frame belongs to that frame, so one tick past the start of 25 is still 25;
  // without a frame duration the answer is 0.
  EXPECT_EQ(frameAt(25 * f + 1, f), 25);
  EXPECT_EQ(frameAt(25 * f, 0), 0);
}

}  // namespace
