/*
 * Checks the jog wheel without a window: the angle helpers, the wheel's geometry, and the path
 * from angle events to deck commands. JogControl is fed timed events of kind 141 for the press,
 * 143 for a tick and 142 for the release, and a recording controller keeps what it would have told
 * the deck. Times are made up by the test, so speeds come out exactly.
 */
#include "Jog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(JogAngles, NormalizeAndDeltaStayInTheirRanges) {
  struct Norm {
    float in, out;
  } norms[] = {{0, 0}, {359.5f, 359.5f}, {360, 0}, {725, 5}, {-10, 350}, {-370, 350}, {-360, 0}};
  for (const Norm& n : norms) EXPECT_FLOAT_EQ(normalizeAngle(n.in), n.out) << n.in;
  struct Delta {
    float a, b, out;
  } deltas[] = {{10, 350, 20}, {350, 10, -20}, {270, 90, 180}, {90, 270, 180}, {0, 0, 0}, {100, 90, 10}};
  // The difference is a minus b by the shorter way round. Half a turn comes out as +180 from
  // either side.
  for (const Delta& d : deltas) EXPECT_FLOAT_EQ(angleDelta(d.a, d.b), d.out) << d.a << " - " << d.b;
}

TEST(JogGeometry, TheDeckWheelHasItsCentreAndRadius) {
  CJog jog;
  jog.setGeometry(RECT{542, 27, 665, 150}, RECT{1163, 803, 1187, 827});
  // Half of the 123 pixel side, measured from the wheel's own corner.
  EXPECT_EQ(jog.centre().x, 61);
  EXPECT_EQ(jog.centre().y, 61);
  EXPECT_EQ(jog.radius(), 19);
}

// Records the jog commands the control sends.
class RecordingDeck : public VTRController {
 public:
  std::vector<std::string> sent;
  bool jog(int direction, WORD speed) override {
    sent.push_back("jog " + std::to_string(direction) + " " + std::to_string(speed));
    return true;
  }
  // The three-argument overload is logged as raw, so that the stop command can be told from the
  // speed commands.
  bool jog(int direction, BYTE speed, BYTE fine) override {
    sent.push_back("raw " + std::to_string(direction) + " " + std::to_string(speed) + " " +
                   std::to_string(fine));
    return true;
  }
};

CJog::AngleInfo at(int kind, float angle, int ms) {
  CJog::AngleInfo info(kind, angle);
  info.time.wMinute = WORD(ms / 60000);
  info.time.wSecond = WORD(ms / 1000 % 60);
  info.time.wMilliseconds = WORD(ms % 1000);
  return info;
}

TEST(JogControlTest, SpeedsAreAveragedThrottledClampedAndReleaseStops) {
  RecordingDeck deck;
  JogControl control(&deck);
  auto send = [&](int kind, float angle, int ms) {
    CJog::AngleInfo info = at(kind, angle, ms);
    control.onEvent(&info);
  };
  // Held still: ticks every 20 ms, no command after the initial zeros.
  send(141, 90, 10'000);
  for (int t = 10'020; t <= 10'400; t += 20) send(143, 90, t);
  EXPECT_TRUE(deck.sent.empty());
  EXPECT_EQ(control.lastSpeed(), 0);

  // 9 degrees in 100 ms: 9 / 100 * 65536 / 0.72 = 8192 for the sample;
  // averaged over five with four zeros: 1638.
  send(143, 99, 10'500);
  ASSERT_EQ(deck.sent.size(), 1u);
  EXPECT_EQ(deck.sent[0], "jog 1 1638");
  // Another sample 100 ms later is averaged but held back by the 200 ms
  // throttle.
  send(143, 108, 10'600);
  EXPECT_EQ(deck.sent.size(), 1u);
  // The wheel has not moved since the last tick, so this sample is 0. The five now hold 0, 0,
  // 8192, 8192, 0, which average to 3276, and 200 ms have passed since the first command.
  send(143, 108, 10'700);
  ASSERT_EQ(deck.sent.size(), 2u);
  EXPECT_EQ(deck.sent[1], "jog 1 3276");

  // A fast turn backwards is limited to 0xFFFF a sample.
  send(141, 90, 20'000);
  // Each tick turns 170 degrees back, about 154737 before the limit. Five ticks fill the average,
  // so it reaches the limit itself.
  for (int t = 20'100; t <= 20'500; t += 100) send(143, float(90 - (t - 20'000) / 100 * 170 % 360), t);
  EXPECT_EQ(control.lastSpeed(), -65535);
  EXPECT_EQ(deck.sent.back().rfind("jog 2 ", 0), 0u);

  send(142, 0, 20'520);
  EXPECT_EQ(deck.sent.back(), "raw 1 0 0");
  JogControl fresh(&deck);
  CJog::AngleInfo release = at(142, 0, 0);
  fresh.onEvent(&release);
  EXPECT_EQ(deck.sent.back(), "raw 1 0 0") << "the stop goes out even when nothing was sent before";
}

}  // namespace
