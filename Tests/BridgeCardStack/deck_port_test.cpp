// Deck control over the card port of the simulated bridge-chip card: the
// nine-pin link through the card-port adaptor, the core library's device
// object, the driver's RS-422 requests and the card's data register, to the
// bench's deck on port 0 and back.
#include <chrono>
#include <thread>

#include "NinePin.h"
#include "RS422Adaptor.h"
#include "stack_fixture.h"

namespace {

class DeckOnCardPort : public stack::BootedBench {
 protected:
  DeckOnCardPort()
      : BootedBench("card bridge 0x210 sdia=1080i59.94\nvtr card0:0 rate=30 start=01:00:00:00\n") {}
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
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(deck.Mode(), tarnhw::VtrMode::Play);
  EXPECT_EQ(deck.MessagesReceived(), 2u);
  // The status and timecode senses read the reply as it comes in, byte by
  // byte; the deck's tape runs on the bench clock, so its timecode moves on.
  NinePinStatus status{};
  ASSERT_TRUE(link.SenseStatus(&status));
  DWORD first = 0, later = 0;
  ASSERT_TRUE(link.SenseCurrentTime(kTimeLtc, &first));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(link.SenseCurrentTime(kTimeLtc, &later));
  EXPECT_GE(first, 0x01000000u);
  EXPECT_GT(later, first);
  ASSERT_TRUE(link.Send(NinePinCommand::Stop));
}

}  // namespace
