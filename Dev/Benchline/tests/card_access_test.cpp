// The card access object's own rules: the command messages of engine errors,
// the transfer flag, and what it does outside playback.
#include <gtest/gtest.h>

#include "CardAccess.h"
#include "Feeder.h"
#include "engine_test_support.h"

namespace {

TEST(CardAccess, ErrorCodesPostTheirCommands) {
  engine_test::MessageWindow window;
  ASSERT_NE(window.hwnd, nullptr);
  CardAp2DX card;
  struct Case {
    int code;
    std::vector<WPARAM> ids;
  };
  const Case cases[] = {
      {1, {33309}}, {2, {33310}}, {3, {33290}}, {4, {}}, {5, {}}, {0, {}},
  };
  card.notifyWindow = window.hwnd;
  for (const Case& c : cases) {
    card.postError(c.code);
    EXPECT_EQ(window.takeCommands(), c.ids) << c.code;
  }
  card.postTimecodeBreak();
  EXPECT_EQ(window.takeCommands(), std::vector<WPARAM>{33308});
  card.postPlayClipIndex(3);
  EXPECT_EQ(window.takeCommands(), std::vector<WPARAM>{33311});
  EXPECT_EQ(card.getPlayClipIndex(), 3);
  // Without a window nothing is posted.
  card.notifyWindow = nullptr;
  card.postError(1);
  EXPECT_TRUE(window.takeCommands().empty());
}

TEST(CardAccess, OutsidePlaybackNothingIsAttachedOrChecked) {
  CardAp2DX card;
  SCSIWorker feeder;
  EXPECT_EQ(card.mode(), CardAp2DX::MODE_NONE);
  EXPECT_TRUE(card.attachFeeder(&feeder));
  EXPECT_FALSE(card.checkErrors());
  bool running = true, active = true;
  card.getPlaybackState(&running, &active);
  EXPECT_FALSE(running);
  EXPECT_FALSE(active);
  // The engine of mode 0 is the playback engine; stopping it is harmless.
  card.stopEngine();
  card.startReader(0);
  EXPECT_TRUE(card.transferRunning());
  card.stopTransfer();
  EXPECT_FALSE(card.transferRunning());
  card.stopTransfer();
  EXPECT_FALSE(card.transferRunning());
}

}  // namespace
