// A card that leaves the bus while the deck-control handle drives a deck on
// its RS-422 port, on both card families, on the layer's clock: the handle's
// threads (the timecode poll and a preroll-and-play under way) end or stop
// at once, the caller waiting for the preroll is told it failed, and every
// later command answers with an error instead of waiting for the deck.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <tarn/clock.h>
#include <windows.h>

#include "Loomset3.h"
#include "NinePin.h"
#include "RS422Adaptor.h"
#include "SonyTimecode.h"
#include "handle/SonyCommand.h"
#include "stack_fixture.h"

namespace {

struct DeckBench {
  const char* name;
  const char* bench;
};

class DeckCardRemoval : public stack::BootedBench, public ::testing::WithParamInterface<DeckBench> {
 protected:
  DeckCardRemoval() : BootedBench(GetParam().bench, true) {}
};

TEST_P(DeckCardRemoval, TheHandlesThreadsEndAndItsCommandsFail) {
  // The input the handle's waits follow carries SDI A.
  ASSERT_NO_FATAL_FAILURE(FirstCardFollowsSdiA());
  ASSERT_NE(Booted(), nullptr);
  auto* adaptor = new CRS422Adaptor;
  ASSERT_TRUE(adaptor->Open(1, nullptr, 5));
  auto cmd = std::make_unique<CSonyCommand>(adaptor);
  cmd->Install(adaptor, new CardSync(1));
  ASSERT_TRUE(cmd->GetFrameRateDFMode(nullptr, nullptr));
  cmd->StartTimecodeThread();
  for (int i = 0; i < 400 && cmd->MapSize() < 2; ++i) Sleep(5);
  ASSERT_GE(cmd->MapSize(), 2u);
  // A cue far down the tape: the preroll thread waits for the deck to get
  // there while the card goes.
  DWORD target = 0;
  ASSERT_TRUE(StringToSonyTimecode("01:30:00:00", &target));
  HANDLE prerolled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(cmd->StartPrerollAndPlay(target, prerolled));
  Sleep(100);
  ASSERT_TRUE(cmd->PrerollAndPlayRunning());

  ASSERT_TRUE(Booted()->SurpriseRemoveCard(0));
  // The caller waiting for the preroll hears that it failed.
  stack::ReturnsWithin(5000, [prerolled] { WaitForSingleObject(prerolled, INFINITE); }, "the preroll's wait");
  EXPECT_FALSE(cmd->PrerollAndPlaySucceeded());
  EXPECT_FALSE(cmd->PrerollAndPlayRunning());
  // Commands fail at once rather than waiting on the deck.
  // The poll ends by itself: no reading of the deck is served from before.
  for (int i = 0; i < 200 && cmd->Polling(); ++i) Sleep(10);
  EXPECT_FALSE(cmd->Polling());
  bool sent = true, stepped = true, timed = true;
  NinePinStatus status{};
  bool sensed = true;
  stack::ReturnsWithin(2000, [&] {
    sent = cmd->Send(NinePinCommand::Stop);
    sensed = cmd->GetVTRStatus(&status);
    DWORD word = 0;
    timed = cmd->GetTimecode(nullptr, &word, nullptr, nullptr);
    stepped = cmd->StepForward();
  }, "the deck commands");
  EXPECT_FALSE(sent);
  EXPECT_FALSE(sensed);
  EXPECT_FALSE(timed);
  EXPECT_FALSE(stepped);
  stack::ReturnsWithin(2000, [&] { cmd->StopTimecodeThread(); }, "the poll's stop");
  stack::ReturnsWithin(2000, [&] { cmd.reset(); }, "the handle's end");
  CloseHandle(prerolled);
}

INSTANTIATE_TEST_SUITE_P(
    BothFamilies, DeckCardRemoval,
    ::testing::Values(DeckBench{"Bridge", "card bridge 0x210 sdia=576i50\n"
                                          "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-02:00:00:00\n"},
                      DeckBench{"Newest", "card quill 9 sdia=576i50\n"
                                          "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-02:00:00:00\n"}),
    [](const ::testing::TestParamInfo<DeckBench>& info) { return std::string(info.param.name); });

}  // namespace
