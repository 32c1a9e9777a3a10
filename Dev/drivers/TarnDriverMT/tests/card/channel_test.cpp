// The channel register operations against the simulated card: what each
// operation leaves in the card's registers, and the behaviour around them
// (format read-back, key rules, input sources, routing, relays, overlays,
// audio engine bits, the output raster and its pace).
#include "card_fixture.h"

namespace cardtest {
namespace {

// One step of a register table: run the action, then compare the masked bits of one FPGA register.
// Bits of `value` outside `mask` could never match. An empty action checks a further register, or
// another part of the same one, after the previous row's action.
struct RegCase {
  const char* name;
  std::function<void(PTARN_CARD)> action;
  uint32_t offset, mask, value;
};

// Runs the rows in order on the same card without resetting it between them, so each row starts
// from the registers the earlier ones left. A failure prints the whole register, not just the
// masked bits.
void RunRegisterTable(CardLayerTest* t, tarnhw::BridgeCard& hw, PTARN_CARD card,
                      const std::vector<RegCase>& cases) {
  for (const RegCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.action(card);
    EXPECT_EQ(hw.PeekFpga(c.offset) & c.mask, c.value)
        << std::hex << "register 0x" << c.offset << " = 0x" << hw.PeekFpga(c.offset);
  }
}

// Output channels 0 and 1 have their registers at 0x600000 and 0x604000, input channels 2 and 3 at
// 0x400000 and 0x404000, with the control word at offset 0x10. The rows depend on each other: the
// 4:4:4:4 key needs the key switched on before it, and the row after capture off checks that the
// frame address survived.
TEST_F(CardLayerTest, RegisterValuesPerChannelOperation) {
  Start(0x210);
  // A frame's address is the base plus its number times the slot size. Buffer 3 gives 0xA90000 + 3
  // * 1751040 = 0xF92800, and buffer 5 gives 0x12E9800.
  const ULONG slot = 1751040, base = 0xA90000;
  // Builds an action that sets a memory format. The operation takes the format by pointer and may
  // write to it, so each run works on its own copy. The captures are by value because the action
  // is run after this lambda has returned.
  auto format = [](ULONG f, ULONG ch, bool output) {
    return [=](PTARN_CARD c) {
      ULONG v = f;
      if (output) {
        c->ops.SetVideoOutputMemoryFormat(c, &v, ch);
      } else {
        c->ops.SetVideoInputMemoryFormat(c, &v, ch);
      }
    };
  };
  // Some operations touch several registers. Switching the key on sets bit 21 of channel 0, clears
  // its premultiplier bit 26 and puts the key on port B, while bit 25 stays set from the V210
  // format, giving 0x2200000 under the mask. Title safe for channel 0 reaches port A and the
  // analog port, which both show that channel. The audio output pointer is written as a quarter of
  // the value given, 0x1000 becoming 0x400.
  const std::vector<RegCase> cases = {
      {"output frame address, channel 1", [](PTARN_CARD c) { c->ops.SetVideoOutStream(c, 3, 0, 1); },
       0x604000, 0xFFFFFFFF, base + 3 * slot},
      {"input frame address, channel 2", [](PTARN_CARD c) { c->ops.SetVideoInputStream(c, 5, 1, 2); },
       0x400000, 0xFFFFFFFF, base + 5 * slot},
      {"capture on, channel 2", [](PTARN_CARD) {}, 0x400010, 0x80000000, 0x80000000},
      {"capture off without a buffer, channel 2",
       [](PTARN_CARD c) { c->ops.SetVideoInputStream(c, NO_BUFFER, 0, 2); }, 0x400010, 0x80000000, 0},
      {"the address stays", [](PTARN_CARD) {}, 0x400000, 0xFFFFFFFF, base + 5 * slot},
      {"output V210, channel 0", format(MEM_FMT_V210, 0, true), 0x600010, 0x6FFFE00, 0x2014800},
      {"output ARGB, channel 1: premultiplier with the key off", format(MEM_FMT_ARGB, 1, true), 0x604010,
       0x6FFFE00, 0x4009600},
      {"output LS10, channel 1", format(MEM_FMT_LS10, 1, true), 0x604010, 0x6FFFE00, 0x6000800},
      {"input DPX, channel 3", format(MEM_FMT_DPX, 3, false), 0x404010, 0xFFE00, 0xAA00},
      {"input 2VUY, channel 2", format(MEM_FMT_2VUY, 2, false), 0x400010, 0xFFE00, 0x4000},
      {"output field update, channel 0",
       [](PTARN_CARD c) {
         ULONG u = UPD_FMT_FIELD;
         c->ops.SetVideoOutputUpdateFormat(c, &u, 0);
       },
       0x600010, 1u << 29, 1u << 29},
      {"input update 3 is refused",
       [](PTARN_CARD c) {
         // An update format outside the known ones must leave bit 29 of channel 3 clear.
         ULONG u = 3;
         c->ops.SetVideoInputUpdateFormat(c, &u, 3);
       },
       0x404010, 1u << 29, 0},
      {"key on: channel 0 bit 21, premultiplier off", [](PTARN_CARD c) { c->ops.SetVideoOutputKeyOn(c, 1); },
       0x600010, 0x6200000, 0x2200000},
      {"key on: port B carries the key", [](PTARN_CARD) {}, 0xE040, 1, 1},
      {"key 4:4:4:4 with the key on", [](PTARN_CARD c) { c->ops.SetVideoOutputKeyV4444(c, 1); }, 0x600010,
       1u << 23, 1u << 23},
      {"key off: premultiplier back, port B plain", [](PTARN_CARD c) { c->ops.SetVideoOutputKeyOn(c, 0); },
       0x600010, 0x4200000, 0x4000000},
      {"video off, channel 1", [](PTARN_CARD c) { c->ops.SetVideoOutputEnable(c, 0, 1); }, 0x604010, 1u << 24,
       1u << 24},
      {"premultiplier off, channel 1", [](PTARN_CARD c) { c->ops.SetPreMultiplierControl(c, 1, 0); },
       0x604010, 1u << 26, 0},
      {"second key control on, channel 0", [](PTARN_CARD c) { c->ops.SetKeyControl(c, 0, 1); }, 0x600010,
       3u << 26, 3u << 26},
      {"output HANC enable, channel 1", [](PTARN_CARD c) { c->ops.SetVideoOutputHANCEnable(c, 1, 1); },
       0x604010, 1u << 20, 1u << 20},
      {"input HANC enable, channel 2", [](PTARN_CARD c) { c->ops.SetVideoInputHANCEnable(c, 2, 1); },
       0x400010, 1u << 20, 1u << 20},
      {"title safe on the ports of channel 0: A", [](PTARN_CARD c) { c->ops.SetTitleSafeArea(c, 1, 0); },
       0xE000, 1u << 16, 1u << 16},
      {"title safe: analog port", [](PTARN_CARD) {}, 0xF000, 1u << 16, 1u << 16},
      {"picture safe for channel 1: no port feeds it",
       [](PTARN_CARD c) { c->ops.SetPictureSafeArea(c, 1, 1); }, 0xE000, 1u << 17, 0},
      {"relay B to card output", [](PTARN_CARD c) { c->ops.SetVideoOutputBypassRelay(c, 1, 0); }, 0xE040,
       1u << 9, 1u << 9},
      {"relay 2 does not exist", [](PTARN_CARD c) { c->ops.SetVideoOutputBypassRelay(c, 2, 0); }, 0xE000,
       1u << 9, 0},
      {"dual link in", [](PTARN_CARD c) { c->ops.SetDualLinkInput(c, 1); }, 0xC000, 1u << 10, 1u << 10},
      {"4:4:4 dual link", [](PTARN_CARD c) { c->ops.SetDualLinkInputV444(c, 1); }, 0x400010, 1u << 23,
       1u << 23},
      {"analog source on channel 2",
       [](PTARN_CARD c) { c->ops.SetVideoInputSource(c, VIDEO_SOURCE_ANALOG, 2); }, 0x400010, 0xFF, 0x80},
      {"audio input follows the analog input", [](PTARN_CARD) {}, 0x8000, 0xFF00FF, 0x400040},
      {"SDI B source on channel 3",
       [](PTARN_CARD c) { c->ops.SetVideoInputSource(c, VIDEO_SOURCE_SDI_B, 3); }, 0x404010, 0xFF, 0x01},
      {"audio input follows SDI B", [](PTARN_CARD) {}, 0x8000, 0xFF00FF, 0x10001},
      {"input HANC capture of channel 3 on SDI B",
       [](PTARN_CARD c) { c->ops.SetVideoInputHANCControl(c, 3, 1, 2); }, 0xC040, 1u << 8, 1u << 8},
      {"its HANC buffer address", [](PTARN_CARD) {}, 0xC044, 0xFFFFFFFF, 10u << 18},
      {"output HANC of channel 0 on port A",
       [](PTARN_CARD c) { c->ops.SetVideoOutputHANCControl(c, 0, 1, 2); }, 0xE000, 1u << 8, 1u << 8},
      {"its HANC buffer address", [](PTARN_CARD) {}, 0xE004, 0xFFFFFFFF, 10u << 18},
      {"output HANC off", [](PTARN_CARD c) { c->ops.SetVideoOutputHANCControl(c, 0, 0, 0); }, 0xE040, 1u << 8,
       0},
      {"LTC out, low word", [](PTARN_CARD c) { c->ops.SetLTCBits(c, 0x0102030405060708ull); }, 0x3000,
       0xFFFFFFFF, 0x05060708},
      {"LTC out, high word", [](PTARN_CARD) {}, 0x3004, 0xFFFFFFFF, 0x01020304},
      {"audio output pointer", [](PTARN_CARD c) { c->ops.SetAudioOutputPointer(c, 0x1000); }, 0xA000, 0x3FFFF,
       0x400},
      {"audio output from the ring", [](PTARN_CARD c) { c->ops.StartAudioOutput(c, 0x80000000); }, 0xA004,
       3u << 29, 1u << 29},
      {"audio output in the other mode", [](PTARN_CARD c) { c->ops.StartAudioOutput(c, 0x80000001); }, 0xA004,
       3u << 29, 1u << 30},
      {"audio output stopped", [](PTARN_CARD c) { c->ops.StopAudioOutput(c); }, 0xA004, 3u << 29, 0},
  };
  RunRegisterTable(this, *hw_, &card_, cases);
}

// In each row the playthrough bit sits directly above the capture bit in the same register. The
// rows switch both on and off again, so each source starts from clear bits of its own.
TEST_F(CardLayerTest, AudioCaptureAndPlaythroughFollowTheSource) {
  Start(0x210);
  struct Case {
    ULONG source;
    uint32_t captureReg, captureBit, playReg, playBit;
  };
  const Case cases[] = {
      {AUDIO_SOURCE_AES, 0x8000, 1u << 14, 0x8000, 1u << 15},
      {AUDIO_SOURCE_ANALOG, 0x8000, 1u << 30, 0x8000, 1u << 31},
      {AUDIO_SOURCE_SDI_A, 0x8004, 1u << 24, 0x8004, 1u << 25},
      {AUDIO_SOURCE_SDI_B, 0x8004, 1u << 26, 0x8004, 1u << 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << c.source);
    Ops().SetAudioInputSource(&card_, c.source, 2);
    EXPECT_EQ(Ops().GetAudioInputSource(&card_, 2), c.source);
    // A leftover count is planted on the other input channel. In the SDI A round it must be gone
    // by the end, although the capture was started and stopped on channel 2.
    Priv()->channel[3].embeddedAudio = 5;
    Ops().StartAudioCapture(&card_, 0, 2);
    EXPECT_EQ(Fpga(c.captureReg) & c.captureBit, c.captureBit);
    Ops().ControlAudioPlayThrough(&card_, 1, 2);
    EXPECT_EQ(Fpga(c.playReg) & c.playBit, c.playBit);
    Ops().ControlAudioPlayThrough(&card_, 0, 2);
    EXPECT_EQ(Fpga(c.playReg) & c.playBit, 0u);
    Ops().StopAudioCapture(&card_, 2);
    EXPECT_EQ(Fpga(c.captureReg) & c.captureBit, 0u);
    if (c.source == AUDIO_SOURCE_SDI_A) {
      EXPECT_EQ(Priv()->channel[3].embeddedAudio, 0u) << "channel 3 is on SDI A";
    }
  }
  // The AES round left bit 15 off, so finding it set shows that a channel without a source falls
  // back to the AES playthrough.
  Ops().SetAudioInputSource(&card_, AUDIO_SOURCE_NONE, 3);
  Ops().ControlAudioPlayThrough(&card_, 1, 3);
  EXPECT_EQ(Fpga(0x8000) & (1u << 15), 1u << 15) << "without a source the AES playthrough bit changes";
}

// Checks what the format and key operations report when a request cannot be taken as given. The
// format variable is both input and answer, so it is set again before each call.
TEST_F(CardLayerTest, FormatReadBackAndKeyRules) {
  Start(0x210);
  // An RGB output format with scaled colour reads back as the no-format answer.
  Priv()->channel[0].scaledRgb = 1;
  ULONG f = MEM_FMT_ARGB;
  Ops().SetVideoOutputMemoryFormat(&card_, &f, 0);
  EXPECT_EQ(f, ULONG(MEM_FMT_VUYA));
  EXPECT_EQ(Fpga(0x600010) & (1u << 25), 1u << 25);
  EXPECT_GT(Priv()->channel[0].bufferBytes, 0u) << "the geometry still follows the RGB format";
  // Channel 1 has not been given a format in this test, so the answer to the unknown 42 is the one
  // it started with.
  f = 42;
  Ops().SetVideoOutputMemoryFormat(&card_, &f, 1);
  EXPECT_EQ(f, ULONG(MEM_FMT_LS8)) << "an unknown format leaves the register and reports what is set";
  // The 4:4:4:4 key needs the key.
  EXPECT_EQ(Ops().GetVideoOutputKeyV4444(&card_), 2u);
  // The getter's 2 stands apart from on and off: the key itself is off, so the setting does not
  // apply. Asking for it in that state must leave bit 23 clear.
  Ops().SetVideoOutputKeyV4444(&card_, 1);
  EXPECT_EQ(Fpga(0x600010) & (1u << 23), 0u);
  EXPECT_EQ(Ops().GetDualLinkInputV444(&card_), 2u);
  // Key control on channel 1 switched off stops its HANC insertion first.
  const ConnectorEntry portB = {1, 0, CONNECTOR_SDI_B, 0};
  // HANC insertion is set in the register of the port that shows the channel, so channel 1 first
  // needs a port. On a fresh card no port shows it.
  Ops().SetConnectorRouting(&card_, &portB);
  Ops().SetVideoOutputHANCControl(&card_, 1, 1, 0);
  // Stops the test if insertion never started; otherwise the later check for a clear bit would
  // pass for the wrong reason.
  ASSERT_EQ(Fpga(0xE040) & (1u << 8), 1u << 8);
  Ops().SetKeyControl(&card_, 1, 1);
  EXPECT_EQ(Ops().GetKeyControl(&card_, 1), 1u);
  Ops().SetKeyControl(&card_, 1, 0);
  EXPECT_EQ(Fpga(0xE040) & (1u << 8), 0u);
  EXPECT_EQ(Ops().GetKeyControl(&card_, 1), 0u);
}

// Each row needs a different card, so the loop shuts the card down and removes it before fitting
// the next. Card 0x710 lacks the second SDI input and 0x310 the analog one, and both fall back to
// SDI A. The unknown source 7 ends up as analog on 0x210.
TEST_F(CardLayerTest, InputSourceFallsBackToWhatTheCardHas) {
  struct Case {
    uint16_t code;
    ULONG asked, used;
  };
  const Case cases[] = {
      {0x210, VIDEO_SOURCE_SDI_B, VIDEO_SOURCE_SDI_B},
      {0x710, VIDEO_SOURCE_SDI_B, VIDEO_SOURCE_SDI_A},
      {0x210, VIDEO_SOURCE_ANALOG, VIDEO_SOURCE_ANALOG},
      {0x310, VIDEO_SOURCE_ANALOG, VIDEO_SOURCE_SDI_A},
      {0x210, 7, VIDEO_SOURCE_ANALOG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "card 0x" << std::hex << c.code << std::dec << " source " << c.asked);
    Start(c.code);
    EXPECT_EQ(Ops().SetVideoInputSource(&card_, c.asked, 2), c.used);
    EXPECT_EQ(Ops().GetVideoInputSource(&card_, 2), c.used);
    // Channel 0 is an output, so the request is handed back unchanged, with no fallback applied.
    EXPECT_EQ(Ops().SetVideoInputSource(&card_, c.asked, 0), c.asked) << "not an input channel";
    Shutdown_TarnCard_API(&card_);
    Unfit();
  }
}

// The low two bits of a port register choose its picture: 0 is channel 0, 1 its key, 2 channel 1
// and 3 the key of channel 1. One entry sets two ports, the primary connector for the picture and
// the secondary for the key.
TEST_F(CardLayerTest, ConnectorRoutingOfAnOutputAndItsKey) {
  Start(0x210);
  const ConnectorEntry entry = {1, 0, CONNECTOR_SDI_B, CONNECTOR_SDI_A_LINK2};
  Ops().SetConnectorRouting(&card_, &entry);
  EXPECT_EQ(Fpga(0xE040) & 3, 2u) << "port B shows channel 1";
  EXPECT_EQ(Fpga(0xE000) & 3, 3u) << "port A carries channel 1's key";
  ConnectorEntry out[4] = {};
  // One entry comes back per port, port A first. The key's connector is therefore in the first
  // entry as secondary and the picture's in the second as primary, not joined as they were given.
  EXPECT_EQ(Ops().GetConnectorRouting(&card_, 1, out), 2u);
  EXPECT_EQ(out[0].secondary, ULONG(CONNECTOR_SDI_A_LINK2));
  EXPECT_EQ(out[1].primary, ULONG(CONNECTOR_SDI_B));
  EXPECT_EQ(Ops().GetConnectorRouting(&card_, 0, out), 1u) << "only the analog port still shows channel 0";
  EXPECT_EQ(out[0].primary, ULONG(CONNECTOR_ANALOG));
  const ConnectorEntry input = {2, 0, CONNECTOR_SDI_A, 0};
  Ops().SetConnectorRouting(&card_, &input);
  EXPECT_EQ(Ops().GetConnectorRouting(&card_, 2, out), 1u);
  EXPECT_EQ(out[0].primary, ULONG(CONNECTOR_SDI_A));
  // An unknown channel with unknown connectors must be ignored, and asking about that channel
  // afterwards finds no entries.
  const ConnectorEntry bad = {9, 1, 77, 88};
  Ops().SetConnectorRouting(&card_, &bad);  // ignored
  EXPECT_EQ(Ops().GetConnectorRouting(&card_, 9, out), 0u);
}

// The register bits for relays and video enable run opposite to the values used here. Relay value
// 0 sets bit 9 and leads to the card's output, and enable 0 sets bit 24.
TEST_F(CardLayerTest, RelaysAndOverlaysReadBack) {
  Start(0x210);
  EXPECT_EQ(Ops().GetVideoOutputBypassRelay(&card_, 0), 1u) << "in bypass after reset";
  Ops().SetVideoOutputBypassRelay(&card_, 0, 0);
  EXPECT_EQ(Ops().GetVideoOutputBypassRelay(&card_, 0), 0u);
  Ops().SetPictureSafeArea(&card_, 1, 0);
  EXPECT_EQ(Ops().GetPictureSafeArea(&card_, 0), 1u);
  // Picture safe was set for channel 0, and the query for channel 1 must not pick it up.
  EXPECT_EQ(Ops().GetPictureSafeArea(&card_, 1), 0u);
  Ops().SetVideoOutputEnable(&card_, 0, 0);
  EXPECT_EQ(Ops().GetVideoOutputEnable(&card_, 0), 0u);
  Ops().SetDualLinkInput(&card_, 1);
  EXPECT_EQ(Ops().GetDualLinkInput(&card_), 1u);
}

// Card 0x710 has a single SDI input, so the request is dropped and the getter keeps answering 0.
TEST_F(CardLayerTest, DualLinkNeedsTwoSdiInputs) {
  Start(0x710);
  Ops().SetDualLinkInput(&card_, 1);
  EXPECT_EQ(Ops().GetDualLinkInput(&card_), 0u);
}

// The card paces its output from the mode in register 0x1C: every mode the
// card has a geometry for goes there, so a high-definition output runs at
// its own rate.
TEST_F(CardLayerTest, TheOutputModeSetsTheOutputsPace) {
  Start(0x210);
  struct Case {
    ULONG mode;
    int fieldsPerSecond;
  };
  const Case cases[] = {
      {VID_FMT_576I_5000, 50}, {VID_FMT_1080I_5994, 59}, {VID_FMT_720P_6000, 60}, {VID_FMT_1080P_2400, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    ULONG mode = c.mode;
    Ops().SetVideoOutputMode(&card_, &mode, 0);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(Ops().GetVideoOutputRaster(&card_), c.mode);
    EXPECT_EQ((Fpga(0x1C) >> 8) & 0xFF, c.mode);
    // The on-air log keeps growing across the modes, so the count is a difference. It is allowed
    // to be off by one because the second can begin anywhere within a field; 59.94 fields are
    // expected as 59, give or take one.
    const size_t before = hw_->OnAir().size();
    Step(1'000'000'000);
    const size_t fields = (hw_->OnAir().size() - before) / 2;  // two outputs per field
    EXPECT_GE(int(fields), c.fieldsPerSecond - 1);
    EXPECT_LE(int(fields), c.fieldsPerSecond + 1);
  }
  // Relies on the last row above having left 1080P_2400 set. Mode 29 is refused, and the variable
  // comes back holding the raster still in use.
  ULONG mode = 29;
  Ops().SetVideoOutputMode(&card_, &mode, 0);
  EXPECT_EQ(mode, ULONG(VID_FMT_1080P_2400)) << "a mode without a geometry leaves the raster";
}

// Mixes channel numbers that do not exist with ones of the wrong direction, such as an input
// format on output channel 1. The format setters answer 0.
TEST_F(CardLayerTest, OperationsOnChannelsOutOfRangeDoNothing) {
  Start(0x210);
  ULONG f = MEM_FMT_V210;
  EXPECT_EQ(Ops().SetVideoOutputMemoryFormat(&card_, &f, 7), 0u);
  EXPECT_EQ(Ops().SetVideoInputMemoryFormat(&card_, &f, 1), 0u);
  Ops().SetVideoOutStream(&card_, 1, 0, 5);
  // The very large numbers would turn negative or wrap if a channel were used as an index before
  // its range was checked. These calls return nothing to compare, so the point is that they come
  // back without touching memory out of bounds.
  Ops().SetVideoInputStream(&card_, 1, 1, 0x80000000);
  Ops().SetVideoOutputVerticalFlip(&card_, 1, 9);
  Ops().SetVideoInputHANCControl(&card_, 1, 1, 0);
  EXPECT_EQ(Ops().GetVideoInputVerticalFlip(&card_, 0), 0u);
  TARN_DMA_TUPLE t{};
  Ops().GetDMAAddress(&card_, 0xFFFFFFFF, 0, 0, 0, 0, 0, &t);
  ULONG lines = 0;
  Ops().GetVideoChannelFrameInfo(&card_, &lines, nullptr, nullptr, nullptr, 1000);
}

}  // namespace
}  // namespace cardtest
