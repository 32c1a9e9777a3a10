// The deck controller over the deck-control library and a simulated deck on
// the card's RS-422 port: the port flags, the known-deck table, the 9-pin
// messages as the deck receives them, edit presets, and where the time code
// comes from.
#include <SonyTimecode.h>
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "DeckController.h"
#include "deck_on_card.h"
#include "testing/scratch.h"

namespace {

struct FlagCase {
  const char* port;
  int card;
  DWORD flags;
};

TEST(DeckController, PortFlagsByNameAndCard) {
  const FlagCase cases[] = {
      {"TARNFELL PORT", 1, 0x120}, {"TARNFELL PORT", 3, 0x320}, {"TARNFELL PORTX", 1, 0x11F},
      {"COM1", 1, 0x110},          {"COM9", 2, 0x218},          {"COM10", 8, 0x819},
      {"COM15", 1, 0x11E},         {"COM16", 1, 0x11F},         {"COM01", 1, 0x11F},
      {"COM1", 0, 0x110},          {"COM1", 9, 0x110},          {nullptr, 1, 0x11F},
  };
  for (const FlagCase& c : cases) {
    bool cardPort = false;
    EXPECT_EQ(deckPortFlags(c.port, c.card, &cardPort), c.flags)
        << (c.port ? c.port : "(null)") << " " << c.card;
    EXPECT_EQ(cardPort, (c.flags & 0xFF) == 0x20);
  }
}

struct DeckCase {
  WORD type;
  bool known;
  bool shortPreset;
};

TEST(DeckController, KnownDeckTableFirstMatchWins) {
  size_t count = 0;
  knownDeckTable(&count);
  EXPECT_EQ(count, 56u);
  SetEnvironmentVariableA("TFVTR_SHORTPRESET", nullptr);
  const DeckCase cases[] = {
      {0x2000, true, false},  // BVW-10 through its mask
      {0x22E0, true, false},  // HDW-F500
      {0x20E0, true, false},  // HDW-500, before HDW-F500
      {0x2151, true, true},   // UVW1800
      {0x2050, true, false},  // unknown, but a device
      {0x0000, false, false},
  };
  VTRController controller;
  for (const DeckCase& c : cases) {
    bool shortPreset = !c.shortPreset;
    EXPECT_EQ(controller.isKnownDeck(c.type, &shortPreset), c.known) << std::hex << c.type;
    EXPECT_EQ(shortPreset, c.shortPreset) << std::hex << c.type;
  }
  SetEnvironmentVariableA("TFVTR_SHORTPRESET", "0");
  bool shortPreset = true;
  EXPECT_TRUE(controller.isKnownDeck(0x2151, &shortPreset));
  EXPECT_FALSE(shortPreset);
  SetEnvironmentVariableA("TFVTR_SHORTPRESET", "1");
  EXPECT_TRUE(controller.isKnownDeck(0x2100, &shortPreset));
  EXPECT_TRUE(shortPreset);
  SetEnvironmentVariableA("TFVTR_SHORTPRESET", nullptr);
}

TEST(DeckController, LtcDigitsPackIntoBcd) {
  // One digit a byte: frame units, frame tens, second units, … hour tens.
  struct Case {
    UINT64 digits;
    DWORD bcd;
  };
  const Case cases[] = {
      {0x0203050901040207ull, MakeSonyTimecode(23, 59, 14, 27)},
      {0, 0},
      // Tens keep 2 bits (frames, hours) or 3 bits (seconds, minutes).
      {0xFFFFFFFFFFFFFFFFull, 0x3F7F7F3F},
  };
  for (const Case& c : cases) EXPECT_EQ(LTCCableTC::packDigits(c.digits), c.bcd) << std::hex << c.digits;
}

TEST(DeckController, MessagesOnTheWire) {
  DeckOnCard deck;
  VTRController controller;
  ASSERT_TRUE(controller.open("TARNFELL PORT", 1));
  EXPECT_TRUE(controller.connected());
  // The open clears the deck's edit preset (long form for this deck).
  EXPECT_EQ(deck.vtr().EditPreset(0), 0);
  deck.takeMessages();
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::vector<uint8_t> message;
  };
  const DWORD tc = MakeSonyTimecode(0, 1, 2, 3);
  const Case cases[] = {
      {"jog forward", [&] { return controller.jog(1, BYTE(0x10), BYTE(0)); }, {0x21, 0x11, 0x10}},
      {"jog reverse fine", [&] { return controller.jog(0, BYTE(0x10), BYTE(5)); }, {0x22, 0x21, 0x10, 0x05}},
      {"jog by word", [&] { return controller.jog(1, WORD(0x0520)); }, {0x22, 0x11, 0x20, 0x05}},
      {"variable forward", [&] { return controller.variable(1, BYTE(0x20), BYTE(0)); }, {0x21, 0x12, 0x20}},
      {"shuttle reverse", [&] { return controller.shuttle(2, BYTE(0x30), BYTE(0)); }, {0x21, 0x23, 0x30}},
      {"cue up", [&] { return controller.cueUp(tc); }, {0x24, 0x31, 0x03, 0x02, 0x01, 0x00}},
      {"IN preset", [&] { return controller.presetIn(tc); }, {0x44, 0x14, 0x03, 0x02, 0x01, 0x00}},
      {"OUT preset", [&] { return controller.presetOut(tc); }, {0x44, 0x15, 0x03, 0x02, 0x01, 0x00}},
      {"edit preset long", [&] { return controller.setEditPreset(0x0311); }, {0x42, 0x30, 0x11, 0x03}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_TRUE(deck.received(c.message)) << c.what;
  }
  EXPECT_EQ(deck.vtr().EditPreset(0), 0x11);
  EXPECT_EQ(deck.vtr().EditPreset(1), 0x03);
  DWORD flags = 0;
  ASSERT_TRUE(controller.getEditPreset(&flags));
  EXPECT_EQ(flags, 0x0311u);
  DWORD sensed = 0;
  ASSERT_TRUE(controller.senseIn(&sensed));
  EXPECT_EQ(sensed, tc);
  // The short form folds bits 8 and 9 into the one byte.
  controller.setShortPreset(true);
  deck.takeMessages();
  EXPECT_TRUE(controller.setEditPreset(0x0210));
  EXPECT_TRUE(deck.received({0x41, 0x30, 0x12}));
  controller.close();
}

// With TFVTR_STATUSPRESET in its environment a process reads the edit
// preset from the deck's status bytes 5 (two low bits dropped) and 12, and
// keeps to that for its life, whatever the variable becomes. Run in a
// process of its own by EditPresetFromTheStatusBytesInAProcessOfItsOwn.
TEST(DeckController, StatusPresetChild) {
  if (std::getenv("TFVTR_STATUSPRESET") == nullptr) GTEST_SKIP() << "run by EditPresetFromTheStatusBytes…";
  DeckOnCard deck;
  VTRController controller;
  ASSERT_TRUE(controller.open("TARNFELL PORT", 1));
  ASSERT_TRUE(controller.setEditPreset(0x0317));
  deck.takeMessages();
  for (const char* value : {"1", static_cast<const char*>(nullptr)}) {
    SetEnvironmentVariableA("TFVTR_STATUSPRESET", value);
    DWORD flags = 0;
    ASSERT_TRUE(controller.getEditPreset(&flags));
    EXPECT_EQ(flags, 0x0014u) << "status byte 5 is 0x17, byte 12 is 0";
    EXPECT_TRUE(deck.received({0x61, 0x20, 0x58})) << "status sense, 8 bytes from byte 5";
  }
  controller.close();
}

TEST(DeckController, EditPresetFromTheStatusBytesInAProcessOfItsOwn) {
  // This process never had the variable: the edit preset sense.
  ASSERT_EQ(std::getenv("TFVTR_STATUSPRESET"), nullptr);
  {
    DeckOnCard deck;
    VTRController controller;
    ASSERT_TRUE(controller.open("TARNFELL PORT", 1));
    ASSERT_TRUE(controller.setEditPreset(0x0317));
    deck.takeMessages();
    DWORD flags = 0;
    ASSERT_TRUE(controller.getEditPreset(&flags));
    EXPECT_EQ(flags, 0x0317u);
    EXPECT_TRUE(deck.received({0x61, 0x30, 0x02}));
    controller.close();
  }
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string out = testing_support::ScratchRoot() + "/status-preset.out";
  const std::string command = std::string("TFVTR_STATUSPRESET=1 '") + self +
                              "' --gtest_filter=DeckController.StatusPresetChild > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

class FixedLtc : public LTCCableTC_V {
 public:
  bool read(DWORD* timecode) override {
    *timecode = MakeSonyTimecode(10, 0, 0, 1);
    return true;
  }
};

TEST(DeckController, TimecodeBySourceAndHandle) {
  FixedLtc ltc;
  const DWORD untouched = 0xDEADBEEF;
  {
    // No deck: the card's LTC input still reads; the deck's time code does not.
    VTRController controller;
    controller.ltc = &ltc;
    DWORD tc = untouched;
    EXPECT_FALSE(controller.getTimecode(&tc));
    EXPECT_EQ(tc, untouched);
    controller.setTimecodeSource(4);
    EXPECT_TRUE(controller.getTimecode(&tc));
    EXPECT_EQ(tc, MakeSonyTimecode(10, 0, 0, 1));
  }
  DeckOnCard deck;
  deck.vtr().Park(25 * 60 + 3);
  VTRController controller;
  ASSERT_TRUE(controller.open("TARNFELL PORT", 1));
  // Without the poll thread every reading asks the deck.
  stopPollTimecode_TarnSonyRS(controller.handle());
  DWORD tc = untouched;
  ASSERT_TRUE(controller.getTimecode(&tc));
  EXPECT_EQ(tc & kSonyTimecodeMask, MakeSonyTimecode(0, 1, 0, 3));
  controller.setTimecodeSource(4);  // without a reader: the deck's
  ASSERT_TRUE(controller.getTimecode(&tc));
  EXPECT_EQ(tc & kSonyTimecodeMask, MakeSonyTimecode(0, 1, 0, 3));
  controller.ltc = &ltc;
  ASSERT_TRUE(controller.getTimecode(&tc));
  EXPECT_EQ(tc, MakeSonyTimecode(10, 0, 0, 1));
}

TEST(DeckController, NoDeckLeavesNoHandle) {
  tarn::VirtualCardBench bench;
  bench.AddCard(25);
  auto installed = bench.Install();
  bench.SetAutoStep(true);
  VTRController controller;
  EXPECT_FALSE(controller.open("TARNFELL PORT", 1));
  EXPECT_EQ(controller.handle(), nullptr);
  EXPECT_FALSE(controller.play());
  EXPECT_FALSE(controller.cueUp(0));
  DeckStatus status;
  EXPECT_FALSE(controller.getStatus(&status));
}

}  // namespace
