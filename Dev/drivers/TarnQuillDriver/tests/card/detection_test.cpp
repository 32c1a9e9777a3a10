// Input detection on the simulated card's inputs, the genlock source and
// the decoding of the reference, and the dual-link input.
#include "quill_fixture.h"

namespace quillcard {
namespace {

using DetectionTest = QuillCardTest;

// Every mode is found for itself on both inputs: rate, scan and lines take
// part in the match, so 1080p 50 is not taken for 1080p 25 nor 1080psf 25
// for 1080i 50.
TEST_F(DetectionTest, DetectionPerModeOnBothInputs) {
  // Type 32 is used because it has two SDI inputs; type 30 has one.
  Start(32);
  for (ULONG source : {QUILL_SOURCE_SDI_A, QUILL_SOURCE_SDI_B}) {
    const int input = source == QUILL_SOURCE_SDI_A ? 0 : 1;
    // The registers of input B lie 0x40 and 0x4000 above those of input A, so reading the pair
    // that belongs to the source shows that detection wrote to the right input.
    const uint32_t word2 = source == QUILL_SOURCE_SDI_A ? 0xC008 : 0xC048;
    const uint32_t control = source == QUILL_SOURCE_SDI_A ? 0x400028 : 0x404028;
    for (ULONG mode = 0; mode < QUILL_MODE_COUNT; ++mode) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " on input " << input);
      hw_->SetInputSignal(input, {.mode = int(mode)});
      QUILL_SIGNAL_MEASUREMENT m{};
      EXPECT_EQ(Quill_GetVideoInputSignal_Connector(&card_, source, &m), mode);
      // Columns 0 and 7 of the timing table are the expected pixels per line and frame rate.
      EXPECT_EQ(m.activePixels, kQuillTiming[mode][0]);
      EXPECT_EQ(m.framesPerSecond, kQuillTiming[mode][7]);
      // Mode 1 alone sets the bit. The card is not restarted between modes, so mode 2 also proves
      // that the bit is cleared again.
      EXPECT_EQ(Peek(word2) >> 25 & 1, mode == 1 ? 1u : 0u) << "NTSC bit of the same input";
      EXPECT_EQ(Peek(control) >> 17 & 1, mode == 1 ? 1u : 0u) << "NTSC bit of the same input's control";
    }
    hw_->SetInputSignal(input, {});
    // Without a signal the answer is VID_INVALID, and the measurement pointer may be null.
    EXPECT_EQ(Quill_GetVideoInputSignal_Connector(&card_, source, nullptr), ULONG(VID_INVALID));
  }
  // Modes that share size and blanking with an earlier row.
  const std::pair<ULONG, ULONG> lookalikes[] = {{26, 11}, {27, 12}, {28, 13}, {23, 8}, {24, 9}, {25, 10}};
  // A search that compared only size and blanking would stop at the earlier row, for example 11
  // when 26 is applied.
  for (auto [mode, earlier] : lookalikes) {
    hw_->SetInputSignal(0, {.mode = int(mode)});
    EXPECT_EQ(Quill_GetVideoInputSignal_Connector(&card_, QUILL_SOURCE_SDI_A, nullptr), mode)
        << "not " << earlier;
  }
}

TEST_F(DetectionTest, OneInputCardHasNoSecondSignal) {
  Start(30);
  // A valid signal is applied, so the invalid answers come from the card type and not from a
  // silent input.
  hw_->SetInputSignal(1, {.mode = 8});
  EXPECT_EQ(Quill_GetVideoInputSignal_Connector(&card_, QUILL_SOURCE_SDI_B, nullptr), ULONG(VID_INVALID));
  EXPECT_EQ(Ops().GetVideoInputSignal(&card_, 3), ULONG(VID_INVALID));
  EXPECT_EQ(Ops().GetVideoInputSignal(&card_, 8), ULONG(VID_INVALID));
}

TEST_F(DetectionTest, ExternalReferenceIsDecoded) {
  Start(30);
  hw_->SetReference(VID_FMT_1080I_5994);
  Ops().SetGenlockSource(&card_, QUILL_GENLOCK_EXTERNAL, 1);
  // The answer combines the decoded format with the selected source. Going back to internal drops
  // the flag but still decodes the same reference.
  EXPECT_EQ(Ops().GetGenlockFormat(&card_), ULONG(VID_FMT_1080I_5994) | QUILL_GENLOCK_EXTERNAL);
  Ops().SetGenlockSource(&card_, QUILL_GENLOCK_INTERNAL, 1);
  EXPECT_EQ(Ops().GetGenlockFormat(&card_), ULONG(VID_FMT_1080I_5994));
  hw_->SetReference(VID_INVALID);
  EXPECT_EQ(Ops().GetGenlockFormat(&card_), ULONG(VID_INVALID));
}

// Runs on a scripted register file, so the tests can put raw reference words into 0x14 and select
// the source in 0x18 without a simulated signal.
class GenlockTest : public ScriptedCardTest {
 protected:
  void SetUp() override {
    ScriptedCardTest::SetUp();
    Attach();
  }
};

TEST_F(GenlockTest, ReferenceDecode) {
  struct Case {
    ULONG fps, lines, progressive, fractional;
    ULONG mode;
  };
  // The rate is nominal, and the fractional flag selects the 1000/1001 variant: 30/1125
  // progressive is mode 13 without it and 12 with it. 750 lines decode to mode 16 at both 25 and
  // 50, while 1125 progressive at 50 and interlaced 750 match no mode.
  const Case cases[] = {
      {24, 1125, 1, 0, 7},
      {24, 1125, 1, 1, 6},
      {24, 1125, 0, 0, 5},
      {24, 1125, 0, 1, 4},
      {25, 625, 0, 0, 0},
      {25, 1125, 1, 0, 11},
      {25, 1125, 0, 0, 8},
      {25, 750, 1, 0, 16},
      {30, 525, 0, 1, 1},
      {30, 1125, 1, 0, 13},
      {30, 1125, 1, 1, 12},
      {30, 1125, 0, 0, 10},
      {30, 1125, 0, 1, 9},
      {50, 750, 1, 0, 16},
      {60, 750, 1, 0, 3},
      {60, 750, 1, 1, 2},
      {50, 1125, 1, 0, VID_INVALID},
      {25, 750, 0, 0, VID_INVALID},
      {0, 0, 0, 0, VID_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fps << "/" << c.lines << "/" << c.progressive << c.fractional);
    // Bit 31 says a reference is present, bit 30 progressive, bit 23 fractional; the rate starts
    // at bit 16 and the line count at bit 0. 25/625 interlaced gives 0x80190271.
    regs_->regs[0x14] = 1u << 31 | c.progressive << 30 | c.fractional << 23 | c.fps << 16 | c.lines;
    // Bit 30 selects the internal source and bit 31 the external one. The decoded mode must be the
    // same for both, with just the flag differing.
    regs_->regs[0x18] = 1u << 30;
    EXPECT_EQ(Ops().GetGenlockFormat(&card_), c.mode);
    regs_->regs[0x18] = 1u << 31;
    EXPECT_EQ(Ops().GetGenlockFormat(&card_), c.mode | QUILL_GENLOCK_EXTERNAL);
  }
  // Rate and lines would decode to mode 0, but with bit 31 clear they must be ignored.
  regs_->regs[0x14] = 25u << 16 | 625;  // no reference present
  EXPECT_EQ(Ops().GetGenlockFormat(&card_), ULONG(VID_INVALID) | QUILL_GENLOCK_EXTERNAL);
}

TEST_F(GenlockTest, SourceSelectionAndTiming) {
  struct Case {
    ULONG code;
    uint32_t genlockBits;  // bits 30-31 of 0x18
    uint32_t inputA, inputB;
    ULONG format;
  };
  // The two inputs get different modes so that the returned format shows which one was followed: 9
  // for input A, 16 for input B.
  card_.Context->channel[2].videoMode = 9;
  card_.Context->channel[3].videoMode = 16;
  regs_->regs[0x14] = 1u << 31 | 25u << 16 | 625;
  // The rows run in order on the same registers, so each one also checks that the selection before
  // it is undone: the second must clear bit 31 and the third the bit of input A. The low bits of
  // 0x10005 do not come back in the format.
  const Case cases[] = {
      {0x80000, 1u << 31, 0, 0, 0 | 0x80000},
      {0x20000, 0, 1, 0, 9 | 0x20000},  // leaves the external reference
      {0x10005, 0, 0, 1, 16 | 0x10000},
      {0, 1u << 30, 0, 0, 0},
      {0x40000, 0, 0, 0, 0},  // unknown: only bit 30 cleared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Ops().SetGenlockSource(&card_, c.code, 1);
    EXPECT_EQ(regs_->regs[0x18] & 0xC0000000, c.genlockBits);
    EXPECT_EQ(regs_->regs[0xC010] & 1, c.inputA);
    EXPECT_EQ(regs_->regs[0xC050] & 1, c.inputB);
    EXPECT_EQ(Ops().GetGenlockFormat(&card_), c.format);
  }
  // Timing: 20 bits with the external reference, 25 bits otherwise; the
  // selection bits stay.
  Ops().SetGenlockSource(&card_, QUILL_GENLOCK_EXTERNAL, 1);
  // All ones are cut to 20 bits, 0xFFFFF, and bit 31 stays: 0x800FFFFF. With the internal source
  // 25 bits remain, 0x1FFFFFF, plus bit 30: 0x41FFFFFF. The getter returns the timing without the
  // selection bits.
  EXPECT_EQ(Ops().SetGenLockTiming(&card_, 0xFFFFFFFF), 0x800FFFFFu);
  EXPECT_EQ(Ops().GetGenLockTiming(&card_), 0x000FFFFFu);
  Ops().SetGenlockSource(&card_, QUILL_GENLOCK_INTERNAL, 1);
  EXPECT_EQ(Ops().SetGenLockTiming(&card_, 0xFFFFFFFF), 0x41FFFFFFu);
  EXPECT_EQ(Ops().GetGenLockTiming(&card_), 0x01FFFFFFu);
  EXPECT_EQ(Ops().GetGenlockFormat(&card_), 0u) << "still internal";
}

TEST_F(GenlockTest, DualLinkInput) {
  EXPECT_EQ(Ops().GetDualLinkInput(&card_), 0u);
  // Clears the log so that the check for no writes covers the 4:4:4 call alone.
  ClearWrites();
  Ops().SetDualLinkInputV444(&card_, 1);
  EXPECT_TRUE(Writes().empty()) << "4:4:4 selection needs the dual link";
  EXPECT_EQ(Ops().SetDualLinkInput(&card_, 1) & 2, 2u);
  // Enabling the dual link also routes the pair: 256 reads source 0 and 257 source 1.
  EXPECT_EQ(Quill_GetMR2Source(&card_, 256), 0u);
  EXPECT_EQ(Quill_GetMR2Source(&card_, 257), 1u);
  EXPECT_EQ(Ops().GetDualLinkInput(&card_), 1u);
  Ops().SetDualLinkInputV444(&card_, 1);
  // Bit 28 stands for 4:4:4 and bit 26 for its absence. Comparing under both bits proves that one
  // was set and the other cleared on each link.
  for (uint32_t reg : {0xC008u, 0xC048u}) EXPECT_EQ(regs_->regs[reg] & (1u << 26 | 1u << 28), 1u << 28);
  EXPECT_EQ(Ops().GetDualLinkInputV444(&card_), 1u);
  regs_->regs[0xC048] &= ~(1u << 28);
  EXPECT_EQ(Ops().GetDualLinkInputV444(&card_), 0u) << "both links must carry 4:4:4";
  // 4:4:4 is selected again first, so that switching the dual link off has something to undo: both
  // links must return to bit 26.
  Ops().SetDualLinkInputV444(&card_, 1);
  Ops().SetDualLinkInput(&card_, 0);
  for (uint32_t reg : {0xC008u, 0xC048u}) EXPECT_EQ(regs_->regs[reg] & (1u << 26 | 1u << 28), 1u << 26);
  EXPECT_EQ(Ops().GetDualLinkInput(&card_), 0u);
  EXPECT_EQ(Ops().GetDualLinkInputV444(&card_), 0u);
}

}  // namespace
}  // namespace quillcard
