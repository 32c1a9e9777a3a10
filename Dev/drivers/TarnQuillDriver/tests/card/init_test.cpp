// Card start and stop, the operations table's constant answers and empty
// positions, and the capability word of every card type.
#include <set>

#include "quill_fixture.h"

namespace quillcard {
namespace {

using InitTest = QuillCardTest;

// What a card of type 30 started in 1080i 50 holds afterwards.
TEST_F(InitTest, RegisterSnapshotAfterInitialisation) {
  Start(30, VID_FMT_1080I_5000);
  // The mask limits a row to the bits it is about, where a register also holds others.
  struct Row {
    uint32_t offset, mask, value;
    const char* what;
  };
  // Line bytes follow from 8-bit 4:2:2 at 2 bytes a pixel: 1920 * 2 = 3840.
  const Row rows[] = {
      {0x04, 0x0100FF00, 0x00000800, "output mode 8, bit 24 clear"},
      {0x40, 0xFFFFFFFF, 0, "no interrupt source enabled"},
      {0x500020, 0xFFFFFFFF, 0x60000382, "output pixel format: 8-bit 4:2:2"},
      {0x500028, 0xFFFFFFFF, 0x00000400, "output control: picture (not black), interlaced, frame update"},
      {0x50002C, 0xFFFFFFFF, 3840, "output line bytes"},
      {0x500030, 0xFFFFFFFF, 0x02D04780, "raster word 0"},
      {0x500034, 0xFFFFFFFF, 0x0014021C, "raster word 1"},
      {0x500038, 0xFFFFFFFF, 0x00194002, "raster word 2"},
      {0x50003C, 0xFFFFFFFF, 0x00004006, "raster word 3"},
      {0x400020, 0xFFFFFFFF, 0x60000382, "input A pixel format"},
      {0x400028, 0xFFFFFFFF, 0x00000400, "input A control: configured, not capturing, no HANC"},
      {0x40002C, 0xFFFFFFFF, 3840, "input A line bytes"},
      {0x400000, 0xFFFFFFFF, 0x00080000, "input A frame 0 (bank offset, no tag)"},
      {0x400010, 0xFFFFFFFF, 0x00040000, "input A HANC area of frame 0"},
      {0x400030, 0x1FF, 0, "input A link select: SDI A"},
      {0xE000, 0xFFFFFFFF, 0x82000100, "output port A: playback A, one embedded group, bit 31 of mask 68"},
      {0xE040, 0xFFFFFFFF, 0x00000100, "output port B: playback A"},
      {0xA01C, 0x01FF0000, 0x01000000, "audio source: playback A"},
      {0xA000, 0xFFFFFFFF, 0x03020100, "audio routing 0-3"},
      {0xA004, 0xFFFFFFFF, 0x07060504, "audio routing 4-7"},
      {0xA010, 0xFFFF, 0x0100, "audio offsets"},
      {0xE010, 0xFFFFFFFF, 0x03020100, "port A embedded 0-3"},
      {0xE014, 0xFFFFFFFF, 0x07060504, "port A embedded 4-7"},
      {0xE050, 0xFFFFFFFF, 0x03020100, "port B embedded 0-3"},
      {0xE054, 0xFFFFFFFF, 0x07060504, "port B embedded 4-7"},
      {0x500100, 0xFFFFFFFF, 0x10000, "unity matrix: B x B"},
      {0x500114, 0xFFFFFFFF, 0x10000, "unity matrix: R x R"},
      {0x500128, 0xFFFFFFFF, 0x10000, "unity matrix: G x G"},
      {0x50013C, 0xFFFFFFFF, 0x10000, "unity matrix: K"},
  };
  // Runs through all rows without stopping, so one run lists every register that differs.
  for (const Row& r : rows)
    EXPECT_EQ(Peek(r.offset) & r.mask, r.value) << r.what << " (0x" << std::hex << r.offset << ")";
  EXPECT_EQ(Peek(0x6000) & (3u << 28), 3u << 28) << "serial register bits 28 and 29";
  EXPECT_EQ(Ops().GetVideoOutputEnable(&card_, 0), 1u);
  EXPECT_EQ(Ops().GetVideoInputStreamOn(&card_), 0u);

  // The context as initialisation leaves it.
  EXPECT_EQ(Ctx()->cardType, 30u);
  EXPECT_EQ(Ctx()->firmwareVersion, 275u);
  EXPECT_EQ(Ctx()->colorMatrix, 0u);
  EXPECT_EQ(Ctx()->interruptsEnabled, 0u);
  // A counter adds its capability bits from 2 on, so 1 leaves them off.
  EXPECT_EQ(Ctx()->capabilityCounter[0], 1u);
  EXPECT_EQ(Ctx()->capabilityCounter[1], 1u);
  for (const auto& s : Ctx()->scaler) EXPECT_EQ(s.outputMode, ULONG(VID_INVALID));
  for (ULONG w : Ctx()->bufferWords) EXPECT_EQ(w, 0xFFFFFFFFu);
  // Outputs are sized as 4 bytes a pixel: 7 slots of 0x840000 in 64 MB.
  EXPECT_EQ(Channel(0).frameCount, 7u);
  // 7 * 0x840000 = 0x39C0000 fits into 64 MB (0x4000000); an eighth slot would end at 0x4200000.
  EXPECT_EQ(Channel(0).slotStride, 0x840000u);
  EXPECT_EQ(Channel(0).videoMode, ULONG(VID_FMT_1080I_5000));
  // Input A without a signal takes the output's mode: 8-bit 4:2:2, 15 slots.
  EXPECT_EQ(Channel(2).frameCount, 15u);
  // 15 * 0x440000 = 0x3FC0000 fits into the same size, and a sixteenth slot would not.
  EXPECT_EQ(Channel(2).slotStride, 0x440000u);
  // The output's mode serves for the buffer layout only; the channel itself must still report that
  // no mode was detected.
  EXPECT_EQ(Channel(2).videoMode, ULONG(VID_INVALID));
  EXPECT_EQ(Channel(2).inputSource, QUILL_SOURCE_SDI_A);
  EXPECT_EQ(Channel(2).audioOutputMode, 2u);
  EXPECT_EQ(Channel(2).lineBytes, 3840u);
  EXPECT_EQ(Channel(3).videoMode, ULONG(VID_INVALID));
  for (ULONG c = 0; c < 4; ++c) {
    // -1 means no link, in either direction.
    EXPECT_EQ(Channel(c).linkedChannel, -1);
    EXPECT_EQ(Channel(c).linkingChannel, -1);
  }
}

TEST_F(InitTest, DefaultModesProgramTheOutputRaster) {
  struct Case {
    ULONG mode;
    uint32_t control;  // bits 10 and 17 of 0x500028
  };
  // Bit 10 is set for the interlaced modes and also for 1080psf, and stays clear for progressive
  // ones. Bit 17 comes with 486i 59.94 alone.
  const Case cases[] = {{VID_FMT_576I_5000, 1u << 10},
                        {VID_FMT_486I_5994, 1u << 10 | 1u << 17},
                        {VID_FMT_720P_5994, 0},
                        {VID_FMT_1080P_2400, 0},
                        {VID_FMT_1080PSF_2500, 1u << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Start(30, c.mode);
    // The mode number sits in bits 8-15 of register 0x04, which is why mode 8 appears as 0x800 in
    // the snapshot.
    EXPECT_EQ((Peek(0x04) >> 8) & 0xFF, c.mode);
    EXPECT_EQ(Peek(0x500028) & (1u << 10 | 1u << 17), c.control);
    EXPECT_EQ(Ops().GetVideoOutputRaster(&card_), c.mode);
    Shutdown_TarnCard_API(&card_);
    Unfit();
  }
}

TEST_F(InitTest, FailedContextAllocationFailsTheStartAndTouchesNothing) {
  Fit(30);
  // The card is fitted but not started, so these are the values the failed start has to leave
  // alone.
  const uint32_t pixelFormat = Peek(0x500020), control = Peek(0x500028), raster = Peek(0x500030);
  // The failure applies to one allocation, which lets the second start below succeed on the same
  // card.
  tarn::kernel::FailNextPoolAllocation(QUILL_POOL_TAG);
  EXPECT_EQ(Initialize_TarnCard_API(&card_, VID_FMT_1080I_5000), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(card_.Context, nullptr);
  EXPECT_EQ(card_.Ops.HandleTarnInterrupt, nullptr) << "no operation may reach a missing context";
  EXPECT_EQ(Peek(0x500020), pixelFormat);
  EXPECT_EQ(Peek(0x500028), control);
  EXPECT_EQ(Peek(0x500030), raster);
  // A later start succeeds.
  EXPECT_EQ(Initialize_TarnCard_API(&card_, VID_FMT_1080I_5000), STATUS_SUCCESS);
  EXPECT_NE(card_.Context, nullptr);
}

TEST_F(InitTest, StartWithoutAUsableRegisterWindowIsRefused) {
  Fit(30);
  // The address is good but the window ends at 0x1000, far below registers such as 0x500020 that a
  // start programs.
  QUILL_BAR small = {bar_.SystemAddress, 0x1000};
  card_.Bars = &small;
  EXPECT_EQ(Initialize_TarnCard_API(&card_, 8), STATUS_INVALID_PARAMETER);
  card_.Bars = nullptr;
  EXPECT_EQ(Initialize_TarnCard_API(&card_, 8), STATUS_INVALID_PARAMETER);
  // The pointer is restored so that the count of 0 is the sole reason for the third refusal.
  card_.Bars = &bar_;
  card_.BarCount = 0;
  EXPECT_EQ(Initialize_TarnCard_API(&card_, 8), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(card_.Context, nullptr);
}

TEST_F(InitTest, ShutdownDisablesInterruptsOpensRelaysAndIsSafeTwice) {
  Start();
  // Interrupts and both relay bits are switched on first; otherwise the zeros after the shutdown
  // would prove nothing. Relay value 0 sets bit 9 of the port register, and shutdown clears it.
  Ops().EnableCardInterrupts(&card_, 0, 1);
  Ops().SetVideoOutputBypassRelay(&card_, QUILL_RELAY_A, 0);
  Ops().SetVideoOutputBypassRelay(&card_, QUILL_RELAY_B, 0);
  ASSERT_EQ(Peek(0x40) & QUILL_INTERRUPT_MASK, QUILL_INTERRUPT_MASK);
  ASSERT_TRUE(Peek(0xE000) & (1u << 9));
  Shutdown_TarnCard_API(&card_);
  EXPECT_EQ(Peek(0x40) & QUILL_INTERRUPT_MASK, 0u);
  EXPECT_EQ(Peek(0xE000) & (1u << 9), 0u);
  EXPECT_EQ(Peek(0xE040) & (1u << 9), 0u);
  EXPECT_EQ(card_.Context, nullptr);
  EXPECT_EQ(card_.Ops.HandleTarnInterrupt, nullptr);
  // The context is already gone here, and a null card must be accepted as well.
  Shutdown_TarnCard_API(&card_);
  Shutdown_TarnCard_API(nullptr);
}

// Positions of the table that answer a constant, per card type, and the
// capability word.
TEST_F(InitTest, ConstantAnswersAndCapabilitiesPerCardType) {
  struct Case {
    ULONG type;
    ULONG keyOutput7, twoInputs, inputChannels, capability;
  };
  // The capability word follows the two answers beside it: key output 7 adds 0x800 and two inputs
  // add 0x1000. Type 31 has just the first, so 0x60E0603 becomes 0x60E0E03.
  const Case cases[] = {
      {9, 1, 1, 2, 0x60E1E03},  {25, 1, 1, 2, 0x60E1E03}, {26, 1, 1, 2, 0x60E1E03},
      {27, 0, 0, 1, 0x60E0603}, {28, 0, 0, 1, 0x60E0603}, {29, 0, 0, 1, 0x60E0603},
      {30, 0, 0, 1, 0x60E0603}, {31, 1, 0, 1, 0x60E0E03}, {32, 1, 1, 2, 0x60E1E03},
  };
  Start(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Changing the type in the context is enough, because these operations look it up on each
    // call; the card is started once.
    Ctx()->cardType = c.type;
    EXPECT_EQ(Ops().HasKeyOutput7(&card_), c.keyOutput7);
    EXPECT_EQ(Ops().HasTwoSdiInputs(&card_), c.twoInputs);
    EXPECT_EQ(Ops().HasTwoSdiInputs16(&card_), c.twoInputs);
    EXPECT_EQ(Ops().GetVideoInputChannelCount(&card_), c.inputChannels);
    ULONG type = 0;
    EXPECT_EQ(Ops().GetCardCapabilities(&card_, &type), c.capability);
    EXPECT_EQ(type, c.type);
  }
  // The counters add their bits when they reach 2.
  Ctx()->cardType = 30;
  Ctx()->capabilityCounter[0] = Ctx()->capabilityCounter[1] = 2;
  // Both counters together add 0x600000, giving 0x66E0603.
  EXPECT_EQ(Ops().GetCardCapabilities(&card_, nullptr), 0x60E0603u | 0x600000u);

  // Views the operations table as an array of function pointers, so a position is an index into
  // it.
  auto* slots = reinterpret_cast<PQUILL_OP*>(&card_.Ops);
  for (int p : {0, 1, 2, 3, 6, 170, 171}) EXPECT_EQ(slots[p](&card_), 1u) << "position " << p;
  for (int p : {4, 5, 9, 13, 14, 15, 17, 168, 169}) EXPECT_EQ(slots[p](&card_), 0u) << "position " << p;
  for (int p : {11, 12}) EXPECT_EQ(slots[p](&card_), 8u) << "position " << p;
  EXPECT_EQ(Ops().CalculateFramestoreFormats(&card_), 7u);
  // A null card yields 0 instead of the constant.
  EXPECT_EQ(Ops().CalculateFramestoreFormats(nullptr), 0u);
  EXPECT_EQ(Ops().GetVideoOutputChannelCount(&card_), 2u);
}

TEST_F(InitTest, EmptyPositionsHoldNoFunctionAndTheRestDo) {
  Start();
  // Positions that must stay null. Code that calls through the table cannot use them, and an entry
  // added or moved by mistake shows up at its index.
  std::set<int> empty = {19, 20, 21, 22, 23, 27, 28, 162, 165, 166, 177, 178, 159, 160};
  for (int p = 39; p <= 43; ++p) empty.insert(p);
  for (int p = 46; p <= 53; ++p) empty.insert(p);
  for (int p = 64; p <= 68; ++p) empty.insert(p);
  for (int p = 86; p <= 98; ++p) empty.insert(p);
  for (int p = 100; p <= 113; ++p) empty.insert(p);
  for (int p = 120; p <= 125; ++p) empty.insert(p);
  for (int p = 127; p <= 129; ++p) empty.insert(p);
  for (int p = 132; p <= 137; ++p) empty.insert(p);
  for (int p = 141; p <= 156; ++p) empty.insert(p);
  auto* slots = reinterpret_cast<void**>(&card_.Ops);
  // Checks both directions over the whole table, so a missing function is found as well as an
  // unexpected one.
  for (int p = 0; p < int(QUILL_OPERATION_COUNT); ++p) {
    if (empty.count(p))
      EXPECT_EQ(slots[p], nullptr) << "position " << p;
    else
      EXPECT_NE(slots[p], nullptr) << "position " << p;
  }
}

TEST_F(InitTest, CardControlModeAndSerialStateQueries) {
  Start();
  // Just two bits of the mode are kept: 7 & 3 = 3, written to bits 16-17.
  EXPECT_EQ(Ops().SetCardControlMode(&card_, 7) & (3u << 16), 3u << 16);
  EXPECT_EQ(Peek(0x4000) & (3u << 16), 3u << 16);
  // The getter reads bits 0-1 and not the bits just written, so it is compared with the register
  // and not with 3.
  EXPECT_EQ(Ops().GetCardControlMode(&card_), Peek(0x4000) & 3);
  // An idle port is neither sending nor holding received data. A null card answers 0.
  EXPECT_EQ(Ops().IsSerialPortTransmitBusy(&card_), 0u);
  EXPECT_EQ(Ops().IsSerialPortReceiveEmpty(&card_), 1u);
  EXPECT_EQ(Ops().IsSerialPortTransmitBusy(nullptr), 0u);
}

}  // namespace
}  // namespace quillcard
