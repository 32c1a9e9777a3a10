// Card initialisation: what each card code makes of the card, the state the
// reset to defaults leaves in the registers, both image loaders against the
// simulated card, and shutdown.
#include "card_fixture.h"

namespace cardtest {
namespace {

// sdiInputs is tested only as two or more, so rows with 0 and 1 expect the same answer from
// HasTwoSdiInputs. The other columns are compared exactly.
struct CodeCase {
  uint16_t code;
  ULONG type, outputs, inputs, sdiInputs, key;
  ULONG capabilities;
  ULONG analogOut, analogIn, audioOutputs;
};
// Codes can share all their values: 0x010, 0x210, 0x230 and 0x020 are type 13 with the word
// 0x7E53EFF. Types 22, 23 and 24 have equal video channel counts but different words, so matching
// counts don't make two cards the same.
const CodeCase kCodes[] = {
    {0x010, 13, 2, 2, 2, 1, 0x7E53EFF, 1, 1, 10}, {0x210, 13, 2, 2, 2, 1, 0x7E53EFF, 1, 1, 10},
    {0x230, 13, 2, 2, 2, 1, 0x7E53EFF, 1, 1, 10}, {0x310, 17, 2, 2, 2, 1, 0x7E43E03, 0, 0, 10},
    {0x330, 17, 2, 2, 2, 1, 0x7E43E03, 0, 0, 10}, {0x410, 18, 0, 2, 2, 0, 0x5C03201, 0, 0, 0},
    {0x430, 18, 0, 2, 2, 0, 0x5C03201, 0, 0, 0},  {0x510, 19, 2, 0, 0, 1, 0x3A42E02, 0, 0, 10},
    {0x530, 19, 2, 0, 0, 1, 0x3A42E02, 0, 0, 10}, {0x610, 21, 2, 0, 0, 1, 0x3A52EFE, 1, 1, 10},
    {0x630, 21, 2, 0, 0, 1, 0x3A52EFE, 1, 1, 10}, {0x710, 20, 2, 1, 1, 0, 0x7A522FF, 1, 1, 10},
    {0x730, 20, 2, 1, 1, 0, 0x7A522FF, 1, 1, 10}, {0x020, 13, 2, 2, 2, 1, 0x7E53EFF, 1, 1, 10},
    {0x120, 22, 1, 1, 1, 0, 0x60522FF, 1, 1, 10}, {0x220, 23, 1, 1, 1, 0, 0x60522AB, 1, 0, 10},
    {0x320, 24, 1, 1, 1, 0, 0x6042203, 0, 0, 10},
};

TEST_F(CardLayerTest, EachCardCodeGivesItsTypeCountsAndCapabilityWord) {
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(testing::Message() << "card code 0x" << std::hex << c.code);
    Start(c.code);
    ULONG type = 0;
    EXPECT_EQ(Ops().GetCardCapabilities(&card_, &type), c.capabilities);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(Ops().GetVideoOutputChannelCount(&card_), c.outputs);
    EXPECT_EQ(Ops().GetVideoInputChannelCount(&card_), c.inputs);
    EXPECT_EQ(Ops().HasTwoSdiInputs(&card_), c.sdiInputs >= 2 ? 1u : 0u);
    EXPECT_EQ(Ops().HasKeyOutput6(&card_), c.key);
    EXPECT_EQ(Ops().HasAnalogVideoOutput(&card_), c.analogOut);
    EXPECT_EQ(Ops().HasAnalogVideoInput(&card_), c.analogIn);
    EXPECT_EQ(Ops().GetAudioOutputChannelCount(&card_), c.audioOutputs);
    EXPECT_TRUE(hw_->Configured());
    // The layer is shut down before Unfit, because shutdown still writes to the card's registers.
    Shutdown_TarnCard_API(&card_);
    Unfit();
  }
}

TEST_F(CardLayerTest, CardType18HasNeitherOutputBitsNorTheAudioOutputBit) {
  Start(0x410);
  // The type pointer may be null when only the word is wanted. For this card the word is
  // 0x5C03201, with bits 18, 25 and 1 clear; the 0x7E53EFF of a 0x210 card has all three set.
  const ULONG word = Ops().GetCardCapabilities(&card_, nullptr);
  EXPECT_EQ(word & 0x40000, 0u);
  EXPECT_EQ(word & 0x2000002, 0u);
}

TEST_F(CardLayerTest, AnUnknownCardCodeFailsWithoutTouchingTheCard) {
  Fit(0x210);
  // The code is replaced after fitting, so a working 0x210 card sits behind a code the layer
  // doesn't know. The checks below can then show that it got no image, no bridge interrupts and no
  // register window.
  card_.cardCode = 0x999;
  EXPECT_EQ(Initialize(Image()), -1);
  EXPECT_FALSE(hw_->Configured());
  EXPECT_TRUE(hw_->LoadedImage().empty());
  EXPECT_EQ(Bridge(kIntcsr), 0u);
  EXPECT_EQ(Priv()->regs, nullptr);
}

TEST_F(CardLayerTest, NoCardContextIsNotAnError) {
  EXPECT_EQ(Initialize_TarnCard_API(nullptr, nullptr, 0), 0);
}

TEST_F(CardLayerTest, TheTableHasItsConstantsAndItsEmptyEntries) {
  Start(0x210);
  // Views the operations table as a plain array of pointers, so the numbers below are positions in
  // the struct. Inserting, removing or moving an entry shifts the positions after it, and these
  // lists must follow.
  const auto* entries = reinterpret_cast<void* const*>(&card_.ops);
  for (int empty : {19,  21,  22,  24,  38,  64,  86,  87,  102, 103, 104, 105, 106, 108,
                    110, 112, 113, 127, 136, 137, 173, 174, 175, 176, 177, 178, 179, 180})
    EXPECT_EQ(entries[empty], nullptr) << "entry " << empty;
  for (int one : {0, 2, 3, 14, 50, 168, 169, 170, 171})
    EXPECT_EQ(reinterpret_cast<PCARD_OP>(entries[one])(&card_), 1u) << "entry " << one;
  for (int zero :
       {1, 4, 5, 9, 16, 17, 27, 41, 42, 52, 100, 109, 111, 120, 121, 122, 123, 141, 143, 145, 147, 149, 151})
    EXPECT_EQ(reinterpret_cast<PCARD_OP>(entries[zero])(&card_), 0u) << "entry " << zero;
  EXPECT_NE(card_.ops.GetDMAAddress, nullptr);
}

// What the reset to defaults leaves in the registers of a 0x210 card.
TEST_F(CardLayerTest, RegisterSnapshotAfterReset) {
  Start(0x210);
  // Only the bits in mask are compared, which leaves the low byte of 0x1C and 0xC000 open. With a
  // mask of all ones a single extra bit fails the row.
  struct Reg {
    const char* name;
    uint32_t offset, mask, value;
  };
  const Reg fpga[] = {
      {"output mode and I2C lines", 0x1C, 0xFFFFFF00, 0x50000000},  // mode 0, both lines released
      {"interrupt enable", 0x40, 0xFFFFFFFF, 0x3001F},
      {"analog input interrupt enable", 0x48, 0xFFFFFFFF, 0x10000},
      {"output control 0: LS8, premultiplier (key off)", 0x600010, 0xFFFFFFFF, 0x6014000},
      {"output control 1: LS8", 0x604010, 0xFFFFFFFF, 0x2014000},
      {"input control 2: LS8, SDI B from the default connector", 0x400010, 0xFFFFFFFF, 0x14001},
      {"input control 3: LS8, SDI A", 0x404010, 0xFFFFFFFF, 0x14000},
      {"audio input control follows SDI B", 0x8000, 0xFFFFFFFF, 0x10001},
      {"audio output control stopped", 0xA004, 0xFFFFFFFF, 0},
      {"SDI port A", 0xE000, 0xFFFFFFFF, 0},
      {"SDI port B: no key link", 0xE040, 0xFFFFFFFF, 0},
      {"SDI A input: no dual link, no HANC", 0xC000, 0xFFFFFF00, 0},
      {"RS-422 data port", 0x6000, 0xFFFFFFFF, 0x30000000},
  };
  for (const Reg& r : fpga) EXPECT_EQ(Fpga(r.offset) & r.mask, r.value) << r.name;
  // 0x40900 in INTCSR is 0x100 for the PCI interrupt, 0x800 for the local one and 0x40000 for DMA
  // channel 0. The interrupt handler tests the same bits before it reports anything.
  const Reg bridge[] = {
      {"INTCSR: PCI, local and DMA 0 interrupts", kIntcsr, 0xFFFFFFFF, 0x40900},
      {"LBRD0", kLbrd0, 0xFFFFFFFF, 0x1000040},
      {"DMAMODE0", kDmaMode0, 0xFFFFFFFF, 0x727C3},
      {"CNTRL: start line held, command codes", kCntrl, 0xFFFFFFFF, 0x100FC},
  };
  for (const Reg& r : bridge) EXPECT_EQ(Bridge(r.offset) & r.mask, r.value) << r.name;
  // The two audio rings lie back to back: input starts at 0 and is 0x100000 bytes long, so output
  // starts at 0x100000. A larger ring size without a new output address would make them overlap.
  EXPECT_EQ(Priv()->audioInputRingAddress, 0u);
  EXPECT_EQ(Priv()->audioOutputRingAddress, 0x100000u);
  EXPECT_EQ(Priv()->audioRingSize, 0x100000u);
  EXPECT_EQ(Priv()->resetWords[0], 10u);
  EXPECT_EQ(Ops().GetVideoOutputRaster(&card_), 0u);
  EXPECT_EQ(Ops().GetVideoInputSource(&card_, 2), VIDEO_SOURCE_SDI_B);
}

TEST_F(CardLayerTest, TheAddressLoaderDeliversTheImageByteExact) {
  Fit(0x210);
  // The first argument of Image is what register 0 reads after a good load, so the last check
  // shows the loaded image answering, beyond the bytes having arrived.
  const auto image = Image(0x0423, 5000, 77);
  ASSERT_EQ(Initialize(image), 0);
  EXPECT_EQ(hw_->LoadedImage(), image);
  EXPECT_EQ(Fpga(0), 0x0423u);
}

TEST_F(CardLayerTest, TheSerialLoaderDeliversTheImageByteExact) {
  Fit(0x120);
  const auto image = Image(0x0089, 1500, 5);
  ASSERT_EQ(Initialize(image), 0);
  EXPECT_EQ(hw_->LoadedImage(), image);
  EXPECT_EQ(Fpga(0), 0x0089u);
}

// A card that never raises configuration done: the load fails, the bridge's
// interrupts stay off and the layer leaves the card's registers alone.
TEST_F(CardLayerTest, ACardThatNeverSignalsDoneFailsTheStart) {
  for (uint16_t code : {0x210, 0x020}) {
    SCOPED_TRACE(testing::Message() << "card code 0x" << std::hex << code);
    Fit(code);
    auto image = Image();
    image[100] ^= 0x5A;  // the card refuses it
    EXPECT_EQ(Initialize(image), -1);
    EXPECT_FALSE(hw_->Configured());
    EXPECT_EQ(Bridge(kIntcsr), 0u);
    // A failed start still leaves a context and a filled operations table. So the signal query
    // below can be called and answers VID_INVALID without a register window, and a shutdown is
    // still needed to release the context.
    ASSERT_NE(Priv(), nullptr);
    EXPECT_EQ(Priv()->regs, nullptr) << "no register window without an image";
    EXPECT_EQ(Ops().GetVideoInputSignal(&card_, 2), ULONG(VID_INVALID));
    Shutdown_TarnCard_API(&card_);
    Unfit();
  }
}

TEST_F(CardLayerTest, ShutdownBypassesTheOutputsAndMasksTheInterrupts) {
  Start(0x210);
  // Passing 0 takes an output off bypass, which shows as bit 9 of its port register. The assert
  // matters: that bit is 0 after a start, so without it a zero after shutdown would prove nothing.
  Ops().SetVideoOutputBypassRelay(&card_, 0, 0);
  Ops().SetVideoOutputBypassRelay(&card_, 1, 0);
  ASSERT_EQ(Fpga(0xE000) & 0x200, 0x200u);
  Shutdown_TarnCard_API(&card_);
  EXPECT_EQ(Fpga(0xE000) & 0x200, 0u);
  EXPECT_EQ(Fpga(0xE040) & 0x200, 0u);
  EXPECT_EQ(Fpga(0x40) & 0x3001F, 0u);
  EXPECT_EQ(Fpga(0x48) & 0x10000, 0u);
  EXPECT_EQ(Bridge(kIntcsr) & 0x50900, 0u);
  EXPECT_EQ(card_.priv, nullptr);
  EXPECT_EQ(card_.ops.GetCardCapabilities, nullptr) << "no entry may reach the freed context";
}

TEST_F(CardLayerTest, CardControlModeWritesTheHighBitsAndReadsTheLowOnes) {
  Start(0x210);
  // Mode 2 lands in bits 16 and 17 as 0x20000, and 7 sets both, 0x30000. The mask limits the check
  // to these two bits.
  Ops().SetCardControlMode(&card_, 2);
  EXPECT_EQ(Fpga(0x4000) & 0x30000, 0x20000u);
  EXPECT_EQ(Ops().GetCardControlMode(&card_), 2u);
  Ops().SetCardControlMode(&card_, 7);
  EXPECT_EQ(Fpga(0x4000) & 0x30000, 0x30000u);
}

}  // namespace
}  // namespace cardtest

namespace cardtest {
namespace {

TEST_F(CardLayerTest, InterruptEnableOperations) {
  Start(0x210);
  struct Case {
    const char* name;
    std::function<void(PTARN_CARD)> action;
    uint32_t enable40, enable48, intcsr;
  };
  // The rows build on each other and can't be reordered. Bits 2 and 3 go one at a time, 0x3001F to
  // 0x3001B to 0x30013, and come back through 0x30017. The last two rows drop everything to zero
  // and restore the full set.
  const Case cases[] = {
      {"video inputs off", [](PTARN_CARD c) { c->ops.DisableVideoInputInterrupts(c); }, 0x1F, 0, 0x40900},
      {"video inputs on", [](PTARN_CARD c) { c->ops.EnableVideoInputInterrupts(c); }, 0x3001F, 0x10000,
       0x40900},
      {"bit 2 off", [](PTARN_CARD c) { c->ops.ClearInterruptEnableBit2(c); }, 0x3001B, 0x10000, 0x40900},
      {"bit 3 off", [](PTARN_CARD c) { c->ops.ClearInterruptEnableBit3(c); }, 0x30013, 0x10000, 0x40900},
      {"bit 2 on", [](PTARN_CARD c) { c->ops.SetInterruptEnableBit2(c); }, 0x30017, 0x10000, 0x40900},
      {"bit 3 on", [](PTARN_CARD c) { c->ops.SetInterruptEnableBit3(c); }, 0x3001F, 0x10000, 0x40900},
      {"card interrupts off", [](PTARN_CARD c) { c->ops.EnableCardInterrupts(c, 0); }, 0, 0, 0},
      {"card interrupts on", [](PTARN_CARD c) { c->ops.EnableCardInterrupts(c, 1); }, 0x3001F, 0x10000,
       0x40900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.action(&card_);
    EXPECT_EQ(Fpga(0x40), c.enable40);
    EXPECT_EQ(Fpga(0x48), c.enable48);
    EXPECT_EQ(Bridge(kIntcsr), c.intcsr);
  }
}

TEST_F(CardLayerTest, InterruptSourcesFollowTheInputs) {
  struct Case {
    uint16_t code;
    uint32_t enable40, enable48;
  };
  // A card without inputs enables no input bits. One SDI input adds 0x10000 to register 0x40 and
  // two add 0x30000. Register 0x48 is on for 0x410 too, which has no analog input in kCodes, so in
  // these rows it goes with having inputs at all.
  const Case cases[] = {{0x510, 0x1F, 0}, {0x710, 0x1001F, 0x10000}, {0x410, 0x3001F, 0x10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "card 0x" << std::hex << c.code);
    Start(c.code);
    EXPECT_EQ(Fpga(0x40), c.enable40);
    EXPECT_EQ(Fpga(0x48), c.enable48);
    Shutdown_TarnCard_API(&card_);
    Unfit();
  }
}

TEST_F(CardLayerTest, AudioEngineStatusAndPointers) {
  Start(0x210);
  ULONG in = 0, out = 0;
  Ops().GetAudioStatusFlags(&card_, &in, &out);
  EXPECT_EQ(in, 2u);
  EXPECT_EQ(out, 2u);
  Ops().SetAudioInputSource(&card_, AUDIO_SOURCE_AES, 2);
  Ops().StartAudioCapture(&card_, 0, 2);
  Ops().StartAudioOutput(&card_, 0x80000000);
  Ops().GetAudioStatusFlags(&card_, &in, &out);
  EXPECT_EQ(in, 1u);
  EXPECT_EQ(out, 1u);
  Step(100'000'000);  // the card writes input blocks
  const ULONG head = Ops().ReadAudioInputHead(&card_);
  EXPECT_GT(head, 0u);
  EXPECT_EQ(head % 4, 0u);
  Ops().ResetAudioInput(&card_);
  EXPECT_EQ(Ops().ReadAudioInputHead(&card_), 0u);
  EXPECT_EQ(Fpga(0x8000) & (1u << 12), 0u) << "the reset pulse ends low";
  // The pointer is moved off zero first, so that the zero read afterwards is the reset's work. Bit
  // 28 of 0xA004 is the output's reset pulse, as bit 12 of 0x8000 is the input's.
  Ops().SetAudioOutputPointer(&card_, 0x2000);
  Ops().ResetAudioOutput(&card_);
  EXPECT_EQ(Fpga(0xA000), 0u);
  EXPECT_EQ(Fpga(0xA004) & (1u << 28), 0u);
  EXPECT_EQ(Ops().GetAudioInputChannelCount(&card_), 8u);
  // The capability word can change while the card runs: bit 19 is clear in the 0x7E53EFF expected
  // right after a start and set here, after the AES source was chosen.
  EXPECT_EQ(Ops().GetCardCapabilities(&card_, nullptr) & 0x80000, 0x80000u) << "audio inputs now";
}

}  // namespace
}  // namespace cardtest
