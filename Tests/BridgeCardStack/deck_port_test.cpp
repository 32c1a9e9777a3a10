// Deck control over the card port of the simulated bridge-chip card: the
// nine-pin link through the card-port adaptor, the core library's device
// object, the driver's RS-422 requests and the card's data register, to the
// bench's deck on port 0 and back. The bench runs on the layer's clock, paced
// against real time and stepped in lockstep with the card's interrupts, and the
// tests wait on that clock (Sleep), so a slow host (a sanitizer, a loaded
// machine) slows the card, the deck and the waits alike.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <windows.h>

#include "Loomset3.h"
#include "NinePin.h"
#include "RS422Adaptor.h"
#include "handle/SonyCommand.h"
#include "stack_fixture.h"

namespace {

class DeckOnCardPort : public stack::BootedBench {
 protected:
  DeckOnCardPort()
      : BootedBench("card bridge 0x210 sdia=1080i59.94\nvtr card0:0 rate=30 start=01:00:00:00\n", true) {}
};

TEST_F(DeckOnCardPort, NinePinCommandsReachTheDeckAndItsRepliesComeBack) {
  CRS422Adaptor adaptor;
  ASSERT_TRUE(adaptor.Open(1, nullptr, 5));
  ASSERT_NE(Booted(), nullptr);
  EXPECT_EQ(adaptor.Port(), 0u);
  tarnhw::VtrModel& deck = Booted()->Vtr(0);
  NinePinLink link(&adaptor);
  WORD type = 0;
  ASSERT_TRUE(link.GetDeckType(&type));
  EXPECT_EQ(type, deck.Config().deviceType);
  ASSERT_TRUE(link.Send(NinePinCommand::Play));
  for (int i = 0; i < 200 && deck.Mode() != tarnhw::VtrMode::Play; ++i)
    Sleep(5);
  EXPECT_EQ(deck.Mode(), tarnhw::VtrMode::Play);
  EXPECT_EQ(deck.MessagesReceived(), 2u);
  // The status and timecode senses read the reply as it comes in, byte by
  // byte; the deck's tape runs on the bench clock, so its timecode moves on.
  NinePinStatus status{};
  ASSERT_TRUE(link.SenseStatus(&status));
  DWORD first = 0, later = 0;
  ASSERT_TRUE(link.SenseCurrentTime(kTimeLtc, &first));
  Sleep(200);
  ASSERT_TRUE(link.SenseCurrentTime(kTimeLtc, &later));
  EXPECT_GE(first, 0x01000000u);
  EXPECT_GT(later, first);
  ASSERT_TRUE(link.Send(NinePinCommand::Stop));
}

// The deck-control handle on the card port, timed by the card's input: the
// deck's rate, its timecode on demand and, polled at each field by the
// handle's thread, with the field count it was read at and in the map.
TEST_F(DeckOnCardPort, DeckControlHandleReadsTimecodeAtTheCardsFields) {
  // The input the handle's waits follow carries SDI A.
  ASSERT_NO_FATAL_FAILURE(FirstCardFollowsSdiA());
  auto* adaptor = new CRS422Adaptor;
  ASSERT_TRUE(adaptor->Open(1, nullptr, 5));
  auto cmd = std::make_unique<CSonyCommand>(adaptor);
  cmd->Install(adaptor, new CardSync(1));
  int rate = 0, dropFrame = -1;
  ASSERT_TRUE(cmd->GetFrameRateDFMode(&rate, &dropFrame));
  EXPECT_EQ(rate, 30);
  ASSERT_TRUE(cmd->Send(NinePinCommand::Play));
  tarnhw::VtrModel& deck = Booted()->Vtr(0);
  for (int i = 0; i < 200 && deck.Mode() != tarnhw::VtrMode::Play; ++i)
    Sleep(5);
  DWORD frame = 0, word = 0, count = 99;
  char text[16] = {};
  ASSERT_TRUE(cmd->GetTimecode(&frame, &word, text, &count));
  EXPECT_EQ(count, 0u);  // on demand
  EXPECT_GE(word, 0x01000000u);
  cmd->StartTimecodeThread();
  // The poll thread's readings fill the map, a field count each (generously
  // bounded).
  for (int i = 0; i < 400 && cmd->MapSize() < 4; ++i)
    Sleep(5);
  ASSERT_GE(cmd->MapSize(), 4u);
  // A polled reading carries the field count it was read at, and the map
  // gives that field's frame: the map's frame is the reading's, give or take
  // the field it fell in, and a reading may be taken between two polls.
  bool matched = false;
  DWORD later = 0;
  for (int i = 0; i < 200 && !matched; ++i) {
    ASSERT_TRUE(cmd->GetTimecode(&later, &word, text, &count));
    DWORD mapped = 0;
    matched = count > 0 && later > frame && cmd->GetTimecodeByFieldCount(count, &mapped) &&
              (mapped > later ? mapped - later : later - mapped) <= 1;
    if (!matched) Sleep(5);
  }
  EXPECT_TRUE(matched) << "last reading " << later << " at field " << count;
  cmd->StopTimecodeThread();
  ASSERT_TRUE(cmd->Send(NinePinCommand::Stop));
}

// An input that carries no signal gives the handle's waits no syncs: the poll
// thread waits for one that never comes. The switch to export mode (the start
// of every print) and the stop still end the thread, through the driver's
// cancel of that wait.
TEST_F(DeckOnCardPort, ExportSwitchEndsAWaitOnASilentInput) {
  {
    // The input follows SDI B, which carries nothing on this bench.
    CLoomset4* d = LoomsetFactory4();
    ASSERT_EQ(d->device_attach(1, 0), 0);
    VARIANT source{};
    source.vt = VT_UI4;
    source.ulVal = 203;
    d->SetCardProperty(43, &source);
    d->device_detach();
    LoomsetDestroy(d);
  }
  auto* adaptor = new CRS422Adaptor;
  ASSERT_TRUE(adaptor->Open(1, nullptr, 5));
  auto cmd = std::make_unique<CSonyCommand>(adaptor);
  auto* sync = new CardSync(1);
  cmd->Install(adaptor, sync);
  ASSERT_TRUE(sync->Attached());
  cmd->StartTimecodeThread();
  Sleep(200);
  EXPECT_EQ(cmd->MapSize(), 0u) << "the silent input gave the poll a sync";
  auto stop = std::async(std::launch::async, [&] {
    cmd->SetExportMode(true);
    cmd->StopTimecodeThread();
  });
  // Bounded in real time: a stop that hangs ends the test program here (the
  // stuck stop could not be joined) instead of hanging it.
  if (stop.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "the stop waited for a sync that never came\n");
    std::_Exit(1);
  }
  EXPECT_FALSE(cmd->Polling());
}

}  // namespace
