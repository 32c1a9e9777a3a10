#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeckController.h"
#include "Feeder.h"
#include "FrameSlider.h"
#include "SliderListeners.h"
#include "deck_on_card.h"

namespace {

// Records the motion commands a deck controller is given.
class RecordingDeck : public VTRController {
 public:
  std::vector<std::string> sent;
  bool variable(int direction, BYTE speed, BYTE fine) override {
    return log("variable", direction, speed, fine);
  }
  bool variable(int direction, WORD speed) override { return log("variable word", direction, speed, 0); }
  bool shuttle(int direction, BYTE speed, BYTE fine) override {
    return log("shuttle", direction, speed, fine);
  }
  bool shuttle(int direction, WORD speed) override { return log("shuttle word", direction, speed, 0); }
  bool step(int direction) override { return log("step", direction, 0, 0); }
  bool stop() override { return log("stop", 0, 0, 0); }

 private:
  bool log(const char* what, int direction, int speed, int fine) {
    sent.push_back(std::string(what) + " " + std::to_string(direction) + " " + std::to_string(speed) +
                   (fine != 0 ? " fine" : ""));
    return true;
  }
};

struct ShuttleCase {
  INT64 value;
  std::string command;
  std::vector<uint8_t> wire;  // the message the deck receives
};
const ShuttleCase kShuttle[] = {
    {50, "variable 1 0", {0x21, 0x12, 0}},  // at rest: zero-speed play, not STOP
    // A step is the deck library's single-frame jog.
    {51, "step 1 0", {0x21, 0x11, 0x1C}},
    {49, "step 2 0", {0x21, 0x21, 0x1C}},
    {52, "variable 1 32", {0x21, 0x12, 32}},
    {48, "variable 2 32", {0x21, 0x22, 32}},
    {75, "variable 1 64", {0x21, 0x12, 64}},
    {25, "variable 2 64", {0x21, 0x22, 64}},
    {76, "shuttle 1 65", {0x21, 0x13, 65}},
    {24, "shuttle 2 65", {0x21, 0x23, 65}},
    {100, "shuttle 1 102", {0x21, 0x13, 102}},
    {0, "shuttle 2 102", {0x21, 0x23, 102}},
};

TEST(ShuttleControlTest, LeverValuesBecomeDeckCommands) {
  RecordingDeck deck;
  ShuttleControl shuttle(&deck);
  for (const ShuttleCase& c : kShuttle) {
    SCOPED_TRACE(c.value);
    deck.sent.clear();
    CFrameSlider::PosInfo moved(EVENT_SLIDER_MOVED, c.value);
    shuttle.onEvent(&moved);
    EXPECT_EQ(deck.sent, std::vector<std::string>{c.command});
  }
  // The release of the lever and other kinds are not commands.
  deck.sent.clear();
  CFrameSlider::PosInfo released(EVENT_SLIDER_RELEASED, 90);
  shuttle.onEvent(&released);
  Evoker::EventInfo other(EVENT_JOG_TICK);
  shuttle.onEvent(&other);
  EXPECT_TRUE(deck.sent.empty());
  // No deck: nothing, and no crash.
  ShuttleControl none(nullptr);
  CFrameSlider::PosInfo moved(EVENT_SLIDER_MOVED, 90);
  none.onEvent(&moved);
  // A value from beyond the lever's travel still gives a one-byte speed.
  CFrameSlider::PosInfo far(EVENT_SLIDER_MOVED, 1000);
  shuttle.onEvent(&far);
  EXPECT_EQ(deck.sent, std::vector<std::string>{"shuttle 1 255"});
}

TEST(ShuttleControlTest, TheSimulatedDeckReceivesTheCommandsOnItsLine) {
  DeckOnCard deck;
  VTRController controller;
  ASSERT_TRUE(controller.open("TARNFELL PORT", 1));
  ShuttleControl shuttle(&controller);
  deck.takeMessages();
  for (const ShuttleCase& c : kShuttle) {
    SCOPED_TRACE(c.value);
    CFrameSlider::PosInfo moved(EVENT_SLIDER_MOVED, c.value);
    shuttle.onEvent(&moved);
    EXPECT_TRUE(deck.received(c.wire));
  }
  CFrameSlider::PosInfo released(EVENT_SLIDER_RELEASED, 100);
  shuttle.onEvent(&released);
  // The controller's own status polls may come meanwhile: no transport
  // command (the 0x2X group) is sent.
  for (const auto& m : deck.takeMessages()) EXPECT_NE(m[0] & 0xF0, 0x20) << "the release sent a transport command";
  controller.close();
}

// Records the frames the feeder is asked to read.
class RecordingFeeder : public SCSIWorker {
 public:
  std::vector<UINT64> frames;
  void readAFrame(DWORD low, DWORD high) override { frames.push_back(UINT64(high) << 32 | low); }
};

TEST(SliderControlTest, MovesReachTheFeederOnlyWhileEnabledAndTargeted) {
  RecordingFeeder feeder;
  SliderControl control;
  EXPECT_TRUE(control.enabled());
  EXPECT_EQ(control.target(), nullptr);
  auto send = [&](int kind, INT64 position) {
    CFrameSlider::PosInfo info(kind, position);
    control.onEvent(&info);
  };
  send(EVENT_SLIDER_MOVED, 5);  // no target yet
  control.setTarget(&feeder);
  send(EVENT_SLIDER_MOVED, 7);
  send(EVENT_SLIDER_MOVED, (INT64(3) << 32) + 9);  // both halves of the position
  send(EVENT_SLIDER_RELEASED, 11);
  control.setEnabled(false);
  send(EVENT_SLIDER_MOVED, 13);
  control.setEnabled(true);
  send(EVENT_SLIDER_MOVED, 0);
  EXPECT_EQ(feeder.frames, (std::vector<UINT64>{7, (UINT64(3) << 32) + 9, 0}));
}

}  // namespace
