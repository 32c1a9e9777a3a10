// Routing: crosspoint fields, connector routing and its read-back, input
// sources, audio playthrough and the embedded audio of the output ports.
#include "quill_fixture.h"

namespace quillcard {
namespace {

// Drives the routing calls against scripted registers and checks both the register bits and the
// matching getters. Connector routing, input sources and playthrough all end in crosspoint fields,
// which the tests read back through Quill_GetMR2Source. That makes the first test the base for the
// others. Where a call must be refused, the write log is cleared first and then has to stay empty.
class RoutingTest : public ScriptedCardTest {
 protected:
  void SetUp() override {
    ScriptedCardTest::SetUp();
    Attach();
  }
};

TEST_F(RoutingTest, CrosspointFieldsKeepTheirNeighbours) {
  struct Case {
    ULONG destination;
    uint32_t reg, shift;
  };
  // Two destinations can share a register, one at bit 0 and one at bit 16, as 256 and 257 do in
  // 0x400030.
  const Case cases[] = {{0, 0xE000, 0},     {1, 0xE040, 0},      {128, 0x40000, 0},
                        {129, 0x40000, 16}, {256, 0x400030, 0},  {257, 0x400030, 16},
                        {258, 0x404030, 0}, {259, 0x404030, 16}, {336, 0xA01C, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    // The pattern makes a disturbed neighbour visible. For shift 16 the field is cleared to give
    // 0xA400A5A5, and 0x1AB is put in to give 0xA5ABA5A5.
    regs_->regs[c.reg] = 0xA5A5A5A5;
    Quill_SetMR2(&card_, 0x3AB, c.destination);  // 9 bits taken
    EXPECT_EQ(regs_->regs[c.reg], (0xA5A5A5A5 & ~(0x1FFu << c.shift)) | 0x1ABu << c.shift);
    EXPECT_EQ(Quill_GetMR2Source(&card_, c.destination), 0x1ABu);
  }
  ClearWrites();
  // Each of these is one past a destination in the table above. The setter and the getter both
  // answer 0, so 0 alone does not tell a refusal from source 0.
  for (ULONG bad : {2u, 130u, 260u, 337u}) {
    EXPECT_EQ(Quill_SetMR2(&card_, 1, bad), 0u);
    EXPECT_EQ(Quill_GetMR2Source(&card_, bad), 0u);
  }
  EXPECT_TRUE(Writes().empty());
}

TEST_F(RoutingTest, ConnectorRoutingAndItsReadBack) {
  struct Case {
    ULONG source, destination, signalType;
    ULONG crosspoint, value;  // destination written (none: 0xFFFF)
    ULONG readBack;           // GetConnectorRouting of the destination connector
  };
  // The signal type can change the source: 13 to 9 writes 256 for type 0 but 257 for 12290. In
  // refused rows the field keeps its cleared 0, which reads as connector 5 on destination 9,
  // because 0 is the value connector 5 is routed with.
  const Case cases[] = {
      {1, 9, 0, 0, 128, 1},      {5, 10, 0, 1, 0, 5},
      {6, 16, 12290, 259, 1, 6}, {7, 15, 0, 257, 2, 7},
      {13, 9, 0, 0, 256, 13},    {13, 9, 12290, 0, 257, 0},  // 257 has no connector of its own
      {14, 15, 0, 257, 258, 14}, {8, 2, 0, 129, 3, 8},
      {4, 1, 0, 128, 131, 4},    {2, 3, 0, 0xFFFF, 0, 0},  // scaler 2 has no crosspoint field
      {9, 9, 0, 0xFFFF, 0, 5},   {5, 5, 0, 0xFFFF, 0, 0},
      {0, 9, 0, 0xFFFF, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << "->" << c.destination << "/" << c.signalType);
    // Clears the values in place, so a refused row reads back zeros and not the route of the row
    // before.
    for (auto& [offset, value] : regs_->regs) value = 0;
    ClearWrites();
    Quill_SetConnectorRouting(&card_, c.source, c.destination, c.signalType);
    if (c.crosspoint == 0xFFFF)
      EXPECT_TRUE(Writes().empty());
    else
      EXPECT_EQ(Quill_GetMR2Source(&card_, c.crosspoint), c.value);
    EXPECT_EQ(Quill_GetConnectorRouting(&card_, c.destination), c.readBack);
  }
}

TEST_F(RoutingTest, InputSources) {
  EXPECT_EQ(Ops().SetVideoInputSource(&card_, QUILL_SOURCE_SDI_B, 2), QUILL_SOURCE_SDI_B);
  EXPECT_EQ(Quill_GetMR2Source(&card_, 256), 1u);
  EXPECT_EQ(Ops().GetVideoInputSource(&card_, 2), QUILL_SOURCE_SDI_B);
  Ops().SetVideoInputSource(&card_, QUILL_SOURCE_SDI_A, 3);
  EXPECT_EQ(Quill_GetMR2Source(&card_, 258), 0u);
  EXPECT_EQ(Ops().GetVideoInputSource(&card_, 3), QUILL_SOURCE_SDI_A);
  ClearWrites();
  // An unknown source is still returned and recorded in the context; only the link select is left
  // unwritten.
  EXPECT_EQ(Ops().SetVideoInputSource(&card_, 100, 2), 100u);
  EXPECT_TRUE(regs_->WritesTo(0x400030).empty());
  EXPECT_EQ(card_.Context->channel[2].inputSource, 100u);
  // A link select holding another source reads as SDI input A.
  Quill_SetMR2(&card_, 128, 256);
  EXPECT_EQ(Ops().GetVideoInputSource(&card_, 2), QUILL_SOURCE_SDI_A);
}

TEST_F(RoutingTest, PlaythroughOnAndOff) {
  struct Case {
    const char* what;
    ULONG audioSource, videoSource;
    uint32_t offsetsBefore;
    ULONG audioXp;
    uint32_t routing0, routing1, offsets;
  };
  // Routing words hold one channel number per byte, 0x00 to 0x07 in plain order. With offset 16
  // each byte gains 0x10, so 0x03020100 becomes 0x13121110, and in the second row the offsets go
  // from 0x0100 to 0x1110.
  const Case cases[] = {
      {"embedded audio of SDI A", 2, QUILL_SOURCE_SDI_A, 0x0100, 0, 0x03020100, 0x07060504, 0x0100},
      {"another audio source: offset 16", 0, QUILL_SOURCE_SDI_B, 0x0100, 1, 0x13121110, 0x17161514, 0x1110},
      {"offsets reduced below 16, then wrap at 32", 5, QUILL_SOURCE_SDI_A, 0x2830, 0, 0x13121110, 0x17161514,
       0x0810},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QUILL_CHANNEL& ch = card_.Context->channel[2];
    // The channel fields are set directly, so each row starts from playthrough off with its own
    // pair of sources.
    ch.playthrough = 0;
    ch.audioInputSource = c.audioSource;
    ch.inputSource = c.videoSource;
    regs_->regs[0xA010] = c.offsetsBefore;
    EXPECT_EQ(Ops().ControlAudioPlayThrough(&card_, 1, 2), c.offsets);
    EXPECT_EQ(Quill_GetMR2Source(&card_, 336), c.audioXp);
    // The same routing pair goes to three register blocks, and all must agree.
    for (uint32_t reg : {0xA000u, 0xE010u, 0xE050u}) EXPECT_EQ(regs_->regs[reg], c.routing0);
    for (uint32_t reg : {0xA004u, 0xE014u, 0xE054u}) EXPECT_EQ(regs_->regs[reg], c.routing1);
    EXPECT_EQ(regs_->regs[0xA010] & 0xFFFF, c.offsets);
    EXPECT_EQ(ch.playthrough, 1u);

    Ops().ControlAudioPlayThrough(&card_, 0, 2);
    // Off parks the crosspoint on 256 and puts the channel numbers back in plain order.
    EXPECT_EQ(Quill_GetMR2Source(&card_, 336), 256u);
    for (uint32_t reg : {0xA000u, 0xE010u, 0xE050u}) EXPECT_EQ(regs_->regs[reg], 0x03020100u);
    EXPECT_EQ(ch.playthrough, 0u);
    ClearWrites();
    EXPECT_EQ(Ops().ControlAudioPlayThrough(&card_, 0, 2), 0u);
    EXPECT_TRUE(Writes().empty()) << "off twice changes nothing";
  }
  // Off restores the offsets it found, less one and reduced below 16.
  regs_->regs[0xA010] = 0x1110;
  // The flag has to be set by hand, since off on a channel that is already off returns without
  // writing. Both offset bytes then drop by 16.
  card_.Context->channel[2].playthrough = 1;
  Ops().ControlAudioPlayThrough(&card_, 0, 2);
  EXPECT_EQ(regs_->regs[0xA010] & 0xFFFF, 0x0100u);
}

TEST_F(RoutingTest, EmbeddedAudioGroupsPerPort) {
  struct Case {
    ULONG flag, portSource, mask;
    uint32_t bits;  // bits 25-27 and 31 of the port
    ULONG readBack;
  };
  // Mask bits 0x04 to 0x20 are counted, and bits 26-27 hold the count less one: 0x3C has four,
  // giving 3, and 0x1C has three, giving 2. Bit 25 turns embedding on, and mask bit 0x40 goes to
  // bit 31. A port whose source is not 256 or 257 gets none of these bits.
  const Case cases[] = {
      {0, 256, 0x3C, 1u << 25 | 3u << 26, 60},
      {0, 256, 0x0C, 1u << 25 | 1u << 26, 12},
      {0, 257, 0x44, 1u << 25 | 1u << 31, 0x44},
      {0, 256, 0x00, 0, 0},
      {1, 257, 0x1C, 1u << 25 | 2u << 26, 28},
      {1, 256, 0x40, 1u << 31, 0},  // no group: embedding off
      {0, 0, 0x3C, 0, 0},
      {1, 1, 0x3C, 0, 0},  // fed from an input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.flag << "/" << c.portSource << "/" << c.mask);
    const uint32_t port = c.flag == 0 ? 0xE000 : 0xE040, other = c.flag == 0 ? 0xE040 : 0xE000;
    regs_->regs[port] = 1u << 9 | c.portSource;  // relay bit kept
    // The other port starts with embedding fully on, so a stray write or clear there would show.
    regs_->regs[other] = 256 | 1u << 25 | 3u << 26;
    Quill_SetEmbAudioOutput(&card_, c.flag, c.mask);
    EXPECT_EQ(regs_->regs[port] & (7u << 25 | 1u << 31), c.bits);
    EXPECT_EQ(regs_->regs[port] & 0x3FF, 1u << 9 | c.portSource);
    EXPECT_EQ(regs_->regs[other], 256 | 1u << 25 | 3u << 26) << "the other port is not touched";
    EXPECT_EQ(Quill_GetEmbAudioOutput(&card_, c.flag), c.readBack);
  }
  ClearWrites();
  Quill_SetEmbAudioOutput(&card_, 2, 0x3C);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Quill_GetEmbAudioOutput(&card_, 2), 0u);
}

}  // namespace
}  // namespace quillcard
