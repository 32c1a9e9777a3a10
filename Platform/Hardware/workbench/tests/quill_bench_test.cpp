// Newest-family cards on the bench: fitted by card type, beside bridge-chip
// cards, with their inputs and decks, and handed to the kernel's bus with
// their driver's service.
#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>

#include "workbench/Bench.h"

namespace {

using namespace tarnhw;

TEST(QuillBenchDescription, ReadsNewestFamilyCardsByCardType) {
  BenchDescription b;
  std::string error;
  ASSERT_TRUE(
      ParseBench("card quill 32 sdia=1080i50 sdib=720p50 output=1080i59.94 timecode.sdia=10:00:00:00\n"
                 "card bridge 0x210\n"
                 "vtr card0:2 rate=25\n",
                 &b, &error))
      << error;
  ASSERT_EQ(b.cards.size(), 2u);
  EXPECT_EQ(b.cards[0].family, "quill");
  EXPECT_EQ(b.cards[0].cardCode, 32);
  EXPECT_EQ(b.cards[0].inputs[0].mode, 8);
  EXPECT_EQ(b.cards[0].inputs[1].mode, 16);
  EXPECT_EQ(b.cards[0].outputMode, 9);
  EXPECT_EQ(b.cards[0].inputs[0].timecode, 0x10000000u);
  EXPECT_EQ(DriverServiceOf("quill"), "TarnQuillDriver");

  struct Refused {
    const char* text;
    const char* message;
  };
  for (const Refused& r :
       {Refused{"card quill 0x210\n", "bench line 1: unknown card type 0x210"},
        Refused{"card quill 26\n", "bench line 1: unknown card type 26"},
        Refused{"\ncard quill 30 analog=576i50\n", "bench line 2: bad card setting analog=576i50"}}) {
    EXPECT_FALSE(ParseBench(r.text, &b, &error)) << r.text;
    EXPECT_EQ(error, r.message);
  }
}

class QuillBench : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::kernel::SetCheckHandler([this](const std::string& m) { checks_.push_back(m); });
    tarn::kernel::Start({.processors = 1});
    tarn::clock::UseVirtual(1'000'000'000);
  }
  void TearDown() override {
    tarn::kernel::WaitIdle();
    tarn::clock::UseReal();
    tarn::kernel::Stop();
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "unexpected kernel check: " << m;
  }
  std::vector<std::string> checks_;
};

TEST_F(QuillBench, FitsNewestFamilyCardsBesideBridgeCardsWithTheirDeck) {
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(ParseBench("card bridge 0x210\ncard quill 30 sdia=1080i50 output=720p50\nvtr card1:2 rate=25\n",
                         &d, &error))
      << error;
  Bench bench(d);
  ASSERT_EQ(bench.CardCount(), 2u);
  ASSERT_NE(bench.Bridge(0), nullptr);
  EXPECT_EQ(bench.Quill(0), nullptr);
  ASSERT_NE(bench.Quill(1), nullptr);
  EXPECT_EQ(bench.Bridge(1), nullptr);
  QuillCard& card = *bench.Quill(1);

  const auto pci = bench.PciCards();
  ASSERT_EQ(pci.size(), 2u);
  EXPECT_EQ(pci[0].first, "TarnDriverMT");
  EXPECT_EQ(pci[1].first, "TarnQuillDriver");
  EXPECT_EQ(pci[1].second.vendor_id, 0x1172);
  EXPECT_EQ(pci[1].second.device_id, 0x0007);
  EXPECT_EQ(pci[1].second.subsystem_id, 30);
  ASSERT_EQ(pci[1].second.bars.size(), 1u);
  EXPECT_NE(pci[0].second.vector, pci[1].second.vector);

  // The input carries the bench's signal; the output runs at the bench's raster.
  EXPECT_EQ(card.Peek(0xC008) >> 31, 1u);
  EXPECT_EQ(card.Peek(0xC000) & 0x1FFF, 1920u);
  tarn::clock::Advance(1'000'000'000);
  EXPECT_EQ(card.OnAir().size(), 50u);
  EXPECT_EQ(card.OnAir().back().mode, 16);

  // PLAY through the card's serial register reaches the deck on port 2.
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = LONGLONG(card.BarAddress());
  auto* bar = static_cast<volatile ULONG*>(MmMapIoSpace(pa, kQuillRegistersLength, MmNonCached));
  for (uint8_t b : {0x20, 0x01, 0x21}) {
    const uint32_t v = READ_REGISTER_ULONG(bar + 0x6000 / 4);
    ASSERT_TRUE(v & (1u << 26));
    WRITE_REGISTER_ULONG(bar + 0x6000 / 4, (uint32_t(2 << 8 | b) << 16) | (v & 0xFC000FFFu) | 1u << 27);
    tarn::clock::Advance(kQuillSerialByteNs);
  }
  EXPECT_EQ(bench.Vtr(0).Mode(), VtrMode::Play);
  // Its answer comes back on the port it was wired to.
  tarn::clock::Advance(10'000'000);
  const uint32_t v = READ_REGISTER_ULONG(bar + 0x6000 / 4);
  EXPECT_TRUE(v & (1u << 10));
  EXPECT_EQ((v >> 8) & 3, 2u);
  MmUnmapIoSpace(const_cast<ULONG*>(bar), kQuillRegistersLength);
}

}  // namespace
