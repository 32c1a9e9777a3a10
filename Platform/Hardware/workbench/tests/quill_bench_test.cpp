// Newest-family cards on the bench: fitted by card type, beside bridge-chip
// cards, with their inputs and decks, and handed to the kernel's bus with
// their driver's service.
#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>

#include <cstring>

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

// The deck's pictures on a newest-family card, as on a bridge-chip card:
// while it plays, the tape frame under its heads begins each picture input A
// captures (one tape frame per card frame, in order); stopped, the card
// captures its own test frame. Recording, it takes the first bytes of the
// frame on air; with the black generator on it records nothing and the tape
// keeps what it held.
TEST_F(QuillBench, ADeckPlaysIntoTheCardsInputAndRecordsItsOutput) {
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(
      ParseBench("card quill 30 sdia=576i50 output=576i50\n"
                 "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-01:00:10:00\n",
                 &d, &error))
      << error;
  Bench bench(d);
  QuillCard& card = *bench.Quill(0);
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = LONGLONG(card.BarAddress());
  auto* bar = static_cast<volatile ULONG*>(MmMapIoSpace(pa, kQuillRegistersLength, MmNonCached));
  auto set = [&](uint32_t offset, uint32_t value) { WRITE_REGISTER_ULONG(bar + offset / 4, value); };
  auto send = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) {
      const uint32_t v = READ_REGISTER_ULONG(bar + 0x6000 / 4);
      ASSERT_TRUE(v & (1u << 26));
      set(0x6000, (uint32_t(b) << 16) | (v & 0xFC000FFFu) | 1u << 27);  // port 0
      tarn::clock::Advance(kQuillSerialByteNs);
    }
  };
  constexpr uint32_t kCaptureAt = 0x200000, kOnAirAt = 0x40300000, kLineBytes = 1728;
  constexpr int64_t kFrameNs = 40'000'000;
  set(0x400000, kCaptureAt);  // input A frame address
  set(0x40002C, kLineBytes);  // input A line bytes
  set(0x400028, 1);           // input A stream on
  // The picture of each frame the card writes, from its first bytes.
  auto nextPicture = [&](std::vector<uint8_t>* head) {
    const size_t before = card.InputFrames().size();
    for (int i = 0; i < 200 && card.InputFrames().size() == before; ++i) tarn::clock::Advance(kFrameNs / 20);
    ASSERT_GT(card.InputFrames().size(), before);
    std::lock_guard l(card.Lock());
    head->resize(kBenchTapeFrameBytes);
    ASSERT_TRUE(card.Bank(0).Read(kCaptureAt, head->data(), head->size()));
  };

  std::vector<uint8_t> head;
  nextPicture(&head);
  nextPicture(&head);
  uint32_t magic = 0;
  std::memcpy(&magic, head.data(), 4);
  EXPECT_EQ(magic, 0x4E494654u) << "a stopped deck: the card's own test frame";

  send({0x20, 0x01, 0x21});  // PLAY
  ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Play);
  nextPicture(&head);  // the frame under way when the deck started
  std::vector<uint32_t> positions;
  for (int i = 0; i < 12; ++i) {
    nextPicture(&head);
    uint32_t position = 0, timecode = 0;
    ASSERT_TRUE(ReadBenchTapeFrame(head.data(), head.size(), &position, &timecode)) << "picture " << i;
    EXPECT_EQ(timecode, bench.Vtr(0).Tape().TimecodeAt(position));
    positions.push_back(position);
  }
  for (size_t i = 1; i < positions.size(); ++i) EXPECT_EQ(positions[i], positions[i - 1] + 1) << i;
  {
    std::lock_guard l(card.Lock());
    uint32_t line1 = 0;
    ASSERT_TRUE(card.Bank(0).Read(kCaptureAt + kLineBytes, &line1, 4));
    EXPECT_EQ(line1, 0x4E494654u) << "the rest of the picture is the card's";
  }

  // Recording: a known frame on air.
  VtrTape& tape = bench.Vtr(0).Tape();
  const std::vector<uint8_t> shown = BenchTapeFrame(777, 0x12345678);
  {
    std::lock_guard l(card.Lock());
    card.Bank(0).Write(kOnAirAt & 0x3FFFFFFF, shown.data(), shown.size());
  }
  set(0x500000, kOnAirAt);
  set(0x500028, 0);  // black generator off
  tarn::clock::Advance(kFrameNs);
  send({0x20, 0x02, 0x22});  // RECORD
  ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Record);
  const uint32_t from = bench.Vtr(0).Position();
  for (int i = 0; i < 10; ++i) tarn::clock::Advance(kFrameNs);
  const uint32_t to = bench.Vtr(0).Position();
  ASSERT_GE(to - from, 9u);
  for (uint32_t p = from + 1; p <= to; ++p) {
    ASSERT_NE(tape.FrameAt(p), nullptr) << p;
    EXPECT_EQ(*tape.FrameAt(p), shown) << p;
  }

  // Black: the tape keeps the bench's frames.
  set(0x500028, 1);
  tarn::clock::Advance(kFrameNs);
  const uint32_t offFrom = bench.Vtr(0).Position();
  for (int i = 0; i < 5; ++i) tarn::clock::Advance(kFrameNs);
  const uint32_t offTo = bench.Vtr(0).Position();
  ASSERT_GE(offTo - offFrom, 4u);
  for (uint32_t p = offFrom + 1; p <= offTo; ++p) {
    uint32_t position = 0, timecode = 0;
    ASSERT_NE(tape.FrameAt(p), nullptr) << p;
    EXPECT_TRUE(ReadBenchTapeFrame(tape.FrameAt(p)->data(), tape.FrameAt(p)->size(), &position, &timecode));
    EXPECT_EQ(position, p);
  }
  MmUnmapIoSpace(const_cast<ULONG*>(bar), kQuillRegistersLength);
}

// A deck and its newest-family card share the house reference: the deck's
// tape moves as each output frame begins, so the frame that begins on air
// there is the one a recording deck takes at the position it reaches, and the
// card's input (fed by the deck) latches that position's picture at the same
// instant. On clocks of their own the deck would record and show a frame off.
TEST_F(QuillBench, ADeckMovesWithTheCardsOutputFramesAndItsInputFollows) {
  BenchDescription d;
  std::string error;
  ASSERT_TRUE(
      ParseBench("card quill 9 sdia=576i50 output=576i50\n"
                 "vtr card0:0 rate=25 start=01:00:00:00 tape=01:00:00:00-01:00:10:00\n",
                 &d, &error))
      << error;
  Bench bench(d);
  QuillCard& card = *bench.Quill(0);
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = LONGLONG(card.BarAddress());
  auto* bar = static_cast<volatile ULONG*>(MmMapIoSpace(pa, kQuillRegistersLength, MmNonCached));
  auto set = [&](uint32_t offset, uint32_t value) { WRITE_REGISTER_ULONG(bar + offset / 4, value); };
  auto send = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) {
      const uint32_t v = READ_REGISTER_ULONG(bar + 0x6000 / 4);
      ASSERT_TRUE(v & (1u << 26));
      set(0x6000, (uint32_t(b) << 16) | (v & 0xFC000FFFu) | 1u << 27);  // port 0
      tarn::clock::Advance(kQuillSerialByteNs);
    }
  };
  constexpr uint32_t kCaptureAt = 0x200000, kOnAir[2] = {0x40300000, 0x40400000};
  set(0x400000, kCaptureAt);  // input A frame address
  set(0x40002C, 1728);        // input A line bytes
  set(0x400028, 1);           // input A stream on
  set(0x500028, 0);           // black generator off
  // The newest output frame start: its field and first bytes.
  auto lastStart = [&](uint64_t* field, std::vector<uint8_t>* head) {
    for (const QuillOnAirField& f : card.OnAir())
      if (!f.secondField) {
        *field = f.field;
        head->assign(f.head.begin(), f.head.end());
      }
  };
  // Runs the bench in 1 ms steps; at each output frame start notes the
  // deck's position, the head on air, and the picture the card wrote for the
  // frame latched at the start before.
  struct Start {
    uint32_t position;
    std::vector<uint8_t> head;
    std::vector<uint8_t> captured;
  };
  auto run = [&](int frames, bool alternate) {
    std::vector<Start> starts;
    uint64_t seen = 0;
    std::vector<uint8_t> head;
    lastStart(&seen, &head);
    for (int step = 0; step < (frames + 2) * 41 && int(starts.size()) < frames; ++step) {
      tarn::clock::Advance(1'000'000);
      uint64_t field = seen;
      lastStart(&field, &head);
      if (field == seen) continue;
      seen = field;
      Start s{bench.Vtr(0).Position(), head, std::vector<uint8_t>(kBenchTapeFrameBytes)};
      {
        std::lock_guard l(card.Lock());
        card.Bank(0).Read(kCaptureAt, s.captured.data(), s.captured.size());
      }
      starts.push_back(std::move(s));
      // The next frame shows the other buffer, from a moment inside this one.
      if (alternate) set(0x500000, kOnAir[starts.size() % 2]);
    }
    return starts;
  };

  send({0x20, 0x01, 0x21});  // PLAY
  ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Play);
  const auto played = run(12, false);
  ASSERT_EQ(played.size(), 12u);
  for (size_t i = 2; i < played.size(); ++i) {
    EXPECT_EQ(played[i].position, played[i - 1].position + 1) << "one tape frame an output frame, " << i;
    uint32_t position = 0, timecode = 0;
    ASSERT_TRUE(
        ReadBenchTapeFrame(played[i].captured.data(), played[i].captured.size(), &position, &timecode))
        << i;
    EXPECT_EQ(position, played[i - 1].position)
        << "the input latched the position reached at its start, " << i;
  }

  VtrTape& tape = bench.Vtr(0).Tape();
  for (int b = 0; b < 2; ++b) {
    const std::vector<uint8_t> frame = BenchTapeFrame(900 + uint32_t(b), 0x01000000 + uint32_t(b));
    std::lock_guard l(card.Lock());
    card.Bank(0).Write(kOnAir[b] & 0x3FFFFFFF, frame.data(), frame.size());
  }
  set(0x500000, kOnAir[0]);
  send({0x20, 0x02, 0x22});  // RECORD
  ASSERT_EQ(bench.Vtr(0).Mode(), VtrMode::Record);
  const auto recorded = run(10, true);
  ASSERT_EQ(recorded.size(), 10u);
  for (size_t i = 1; i < recorded.size(); ++i) {
    const std::vector<uint8_t>* onTape = tape.FrameAt(recorded[i].position);
    ASSERT_NE(onTape, nullptr) << i;
    EXPECT_EQ(*onTape, recorded[i].head) << "the frame that began on air as the deck reached it, " << i;
  }
  EXPECT_NE(recorded[1].head, recorded[2].head) << "the output alternated";
  MmUnmapIoSpace(const_cast<ULONG*>(bar), kQuillRegistersLength);
}

}  // namespace
