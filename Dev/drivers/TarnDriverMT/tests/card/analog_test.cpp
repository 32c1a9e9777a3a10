// The analog chips and the I2C bus: chip set-ups checked against golden write
// logs taken from the simulated chips, the attribute clamps, I2C sequences and
// their error codes, and one bus shared by callers on several threads.
#include <thread>

#include "card_fixture.h"

namespace cardtest {
namespace {

using Log = std::vector<std::pair<uint8_t, uint8_t>>;  // register, value

// Filters the mixed bus log down to one chip and keeps the order of the writes. The golden
// comparisons depend on that order, and a register written twice stays in the log twice.
Log WritesTo(const std::vector<tarnhw::I2cWrite>& writes, uint8_t chip) {
  Log log;
  for (const auto& w : writes)
    if (w.chip == chip) log.emplace_back(w.reg, w.value);
  return log;
}

// Goes through the operations table as a driver caller would. The operation writes the value it
// settled on back into the record, so `reported` shows the clamped value. What the card really
// keeps has to be read with Get, since the two can differ.
ULONG Set(PTARN_CARD card, ULONG id, LONG value, LONG* reported = nullptr) {
  AnalogPropertyRecord r{};
  r.attribute = id;
  r.value = value;
  const ULONG ok = card->ops.SetSignal_Attributes(card, &r);
  if (reported) *reported = r.value;
  return ok;
}

// Sets `get` to mark the record as a query. The minimum and maximum come back in the same record
// as the value. `ok` is written unconditionally, so it must not be null.
AnalogPropertyRecord Get(PTARN_CARD card, ULONG id, ULONG* ok) {
  AnalogPropertyRecord r{};
  r.attribute = id;
  r.get = 1;
  *ok = card->ops.GetSignal_Attributes(card, &r);
  return r;
}

// The writes that open the encoder set-up in each golden case, whatever the mode, signal type or
// gains. A change here shifts the expected logs of all three cases.
const Log kEncoderCommon = {{0x01, 0x80}, {0x10, 0x04}, {0x11, 0x00}, {0x12, 0x00},
                            {0x13, 0xCC}, {0x44, 0x00}, {0x47, 0x1F}, {0x48, 0x34},
                            {0x49, 0x01}, {0x63, 0x06}, {0x7C, 0x02}};

// Joins the parts in the order given, which is the order the chip must see them in, so moving a
// part changes the expectation.
Log Concat(std::initializer_list<Log> parts) {
  Log all;
  for (const Log& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The cases share one card and their settings pile up: the third sets no mode or hue, so it still
// runs in 486i with the hue of the second, which is why 0x60 and 0x61 are again 0xA0 and 0x70.
// Reordering the cases or adding one in the middle changes the logs expected after it.
TEST_F(CardLayerTest, EncoderSetUpWritesItsGoldenSequence) {
  Start(0x210);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Log expected;
  };
  const Case cases[] = {
      {"576i, signal type 4, defaults", [] {},
       Concat({kEncoderCommon,
               {{0x40, 0x01}, {0x4C, 0xCB}, {0x4D, 0x8A}, {0x4E, 0x09}, {0x4F, 0x2A}},
               {{0x00, 0xE0}, {0x02, 0x10}, {0x42, 0x43}},
               {{0x5D, 0x7F}, {0x5E, 0x80}, {0x5F, 0x80}, {0x60, 0x80}, {0x61, 0x00}, {0x43, 0x94}}})},
      {"486i, signal type 1, pedestal, hue +90 degrees",
       [this] {
         // The mode must come before the pedestal, because in 576i a pedestal of 1 is clamped to
         // 0. It sits in a variable because the operation takes it by pointer and can report
         // another mode back.
         ULONG mode = VID_FMT_486I_5994;
         Ops().SetVideoOutputMode(&card_, &mode, 0);
         Set(&card_, ANALOG_OUTPUT_SIGNAL_TYPE, 1);
         Set(&card_, ANALOG_OUTPUT_PEDESTAL, 1);
         // 0x5A00000 is 90 times 0x100000, the +90 degrees of the case name.
         Set(&card_, ANALOG_OUTPUT_HUE, 0x5A00000);
       },
       Concat({kEncoderCommon,
               {{0x40, 0x00}, {0x4C, 0x16}, {0x4D, 0x7C}, {0x4E, 0xF0}, {0x4F, 0x21}},
               {{0x00, 0xE0}, {0x02, 0x30}, {0x42, 0x49}},
               {{0x5D, 0x7F}, {0x5E, 0x80}, {0x5F, 0x80}, {0x60, 0xA0}, {0x61, 0x70}, {0x43, 0x94}}})},
      {"signal type 5 (no pedestal allowed), gains at the top",
       [this] {
         Set(&card_, ANALOG_OUTPUT_SIGNAL_TYPE, 5);
         // 0x1800000 is one and a half times the default gain of 0x1000000, so register 0x5D goes
         // from 0x7F (127) to 0xBE (190, from 190.5). The chroma gain of 0x800000 takes 0x5E and
         // 0x5F from 0x80 to 0x40.
         Set(&card_, ANALOG_OUTPUT_LUMA_GAIN, 0x1800000);
         Set(&card_, ANALOG_OUTPUT_CHROMA_GAIN, 0x800000);
       },
       Concat({kEncoderCommon,
               {{0x40, 0x00}, {0x4C, 0x16}, {0x4D, 0x7C}, {0x4E, 0xF0}, {0x4F, 0x21}},
               {{0x00, 0xFC}, {0x02, 0x10}, {0x42, 0x4B}},
               {{0x5D, 0xBE}, {0x5E, 0x40}, {0x5F, 0x40}, {0x60, 0xA0}, {0x61, 0x70}, {0x43, 0x94}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Attribute changes write to the chips by themselves, so the writes made by the preparation
    // are dropped here. What is compared next comes from the explicit set-up action alone.
    TakeI2cWrites();
    EXPECT_EQ(Set(&card_, ANALOG_ACTION_WRITE_ENCODER, 0), 1u);
    const auto writes = TakeI2cWrites();
    EXPECT_EQ(WritesTo(writes, 0x2B), c.expected);
    // An encoder set-up must not touch the decoder, which answers at 0x20.
    EXPECT_TRUE(WritesTo(writes, 0x20).empty());
  }
}

// Works like the encoder test, with the decoder at 0x20. The first three cases need the 576i mode
// and default gains of a fresh card, so the case that switches to 486i and changes the gain has to
// stay last.
TEST_F(CardLayerTest, DecoderSetUpWritesItsGoldenSequence) {
  Start(0x210);
  // Register 0x0E is written twice, 0x84 part way through and 0x04 at the end, and the other two
  // prefixes do the same. Only an ordered list of pairs can express this; a map would lose the
  // first write.
  const Log sd05 = {{0x00, 0x01}, {0x03, 0x00}, {0x15, 0x41}, {0x31, 0x02}, {0x39, 0x40},
                    {0x3A, 0x16}, {0x4D, 0xEF}, {0xCD, 0x00}, {0xCE, 0x01}, {0x0E, 0x84},
                    {0xB4, 0x13}, {0xB5, 0x03}, {0xD0, 0x4A}, {0xDC, 0xEF}, {0x0E, 0x04}};
  // The prefix expected for connector 7 in 486i with a pedestal. It ends with three writes the
  // other prefixes lack, 0x86 to 0x88, and they come before 0x0E returns to 0x04.
  const Log hd68ped = {{0x00, 0x18}, {0x03, 0x00}, {0x15, 0x41}, {0x27, 0x59}, {0x31, 0x02},
                       {0x3A, 0x12}, {0x4D, 0xEF}, {0xCD, 0x00}, {0xCE, 0x01}, {0xDB, 0xBB},
                       {0x0E, 0x84}, {0xB4, 0x13}, {0xB5, 0x03}, {0xD0, 0x4A}, {0xDC, 0xEF},
                       {0x86, 0xA0}, {0x87, 0x93}, {0x88, 0xB4}, {0x0E, 0x04}};
  // The prefix expected for connector 10. Unlike the other two it has no write to 0xB4, and it
  // adds one to 0x51.
  const Log sd910 = {{0x00, 0x0A}, {0x03, 0x00}, {0x15, 0x41}, {0x27, 0x61}, {0x31, 0x02},
                     {0x51, 0x24}, {0x4D, 0xEF}, {0xCD, 0x00}, {0xCE, 0x01}, {0xDB, 0xBB},
                     {0x0E, 0x84}, {0xB5, 0x03}, {0xD0, 0x44}, {0xDC, 0xEF}, {0x0E, 0x04}};
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Log expected;
  };
  const Case cases[] = {
      {"576i, connector 3, default gains", [this] { Set(&card_, ANALOG_INPUT_CONNECTOR, 3); },
       Concat({sd05,
               {{0x2C, 0x8C},
                {0x2D, 0xF3},
                {0x2E, 0x75},
                {0x2F, 0xF6},
                {0x30, 0x7A},
                {0x0A, 0x00},
                {0x0B, 0x00},
                {0x0C, 0x80},
                {0x0D, 0x66}}})},
      {"connector 12 uses the tables of connector 1", [this] { Set(&card_, ANALOG_INPUT_CONNECTOR, 12); },
       Concat({sd05,
               {{0x2C, 0x8C},
                {0x2D, 0xF3},
                {0x2E, 0x75},
                {0x2F, 0xF6},
                {0x30, 0x7A},
                {0x0A, 0x00},
                {0x0B, 0x00},
                {0x0C, 0x80},
                {0x0D, 0x66}}})},
      {"576i, connector 10", [this] { Set(&card_, ANALOG_INPUT_CONNECTOR, 10); },
       Concat({sd910,
               {{0x2C, 0x8C},
                {0x2D, 0xF3},
                {0x2E, 0x75},
                {0x2F, 0xF6},
                {0x30, 0x7A},
                {0x0A, 0x00},
                {0x0B, 0x00},
                {0x0C, 0x80},
                {0x0D, 0x66}}})},
      {"486i, connector 7, pedestal, luma up, hue and black level at their limits",
       [this] {
         ULONG mode = VID_FMT_486I_5994;
         Ops().SetVideoOutputMode(&card_, &mode, 0);
         Set(&card_, ANALOG_INPUT_CONNECTOR, 7);
         Set(&card_, ANALOG_INPUT_PEDESTAL, 1);
         // With the gain at one and a half times the default, the value split over the low half of
         // 0x2F and all of 0x30 grows from 0x67A (1658) to 0x9B7 (2487).
         Set(&card_, ANALOG_INPUT_LUMA_GAIN, 0x1800000);
         // The lower hue limit arrives in register 0x0B as 0x81, which is -127 read as a signed
         // byte.
         Set(&card_, ANALOG_INPUT_HUE, -0x5A000000);
         // With a pedestal the black level is given from zero up and kept 0x7800000 lower, so
         // 0x16800000 becomes 0xF000000. That is 30 times 0x800000, matching the 0x1E expected in
         // register 0x0A.
         Set(&card_, ANALOG_INPUT_BLACK_LEVEL, 0x16800000);
       },
       Concat({hd68ped,
               {{0x2C, 0x8C},
                {0x2D, 0xF3},
                {0x2E, 0x75},
                {0x2F, 0xF9},
                {0x30, 0xB7},
                {0x0A, 0x1E},
                {0x0B, 0x81},
                {0x0C, 0x80},
                {0x0D, 0x66}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Choosing a connector already sets up the decoder, so without this the expected sequence
    // would be preceded by the writes of the preparation.
    TakeI2cWrites();
    EXPECT_EQ(Set(&card_, ANALOG_ACTION_WRITE_DECODER, 0), 1u);
    const auto writes = TakeI2cWrites();
    EXPECT_EQ(WritesTo(writes, 0x20), c.expected);
    EXPECT_TRUE(WritesTo(writes, 0x2B).empty());
  }
}

// Choosing a connector has side effects beyond the attribute: it moves input channel 2 to the
// matching source, pulses the decoder's reset and writes its registers. The register peek sees
// just the final level of the reset bit, not the pulse itself.
TEST_F(CardLayerTest, AnAnalogConnectorSelectsTheAnalogInputAndResetsTheDecoder) {
  Start(0x210);
  TakeI2cWrites();
  LONG reported = 0;
  EXPECT_EQ(Set(&card_, ANALOG_INPUT_CONNECTOR, 3, &reported), 1u);
  EXPECT_EQ(reported, 3);
  EXPECT_EQ(Ops().GetVideoInputSource(&card_, 2), VIDEO_SOURCE_ANALOG);
  EXPECT_EQ(Fpga(0xD000) & 0x400, 0u) << "the reset pulse ends low";
  EXPECT_FALSE(WritesTo(TakeI2cWrites(), 0x20).empty());
  // Connector 111 is the first SDI input. The previous check has already taken the decoder's
  // writes, so the log must be empty after this switch.
  EXPECT_EQ(Set(&card_, ANALOG_INPUT_CONNECTOR, 111), 1u);
  EXPECT_EQ(Ops().GetVideoInputSource(&card_, 2), VIDEO_SOURCE_SDI_A);
  EXPECT_TRUE(TakeI2cWrites().empty()) << "an SDI connector leaves the chips alone";
}

// The rows run in order on one card in 576i. The refused signal type 6 relies on the row before
// it, which stored type 3. That refusal is also the one row where the reported value (6) and the
// stored value (3) differ; elsewhere a value out of range is moved to the nearest limit and
// reported so.
TEST_F(CardLayerTest, ClampTable) {
  Start(0x210);
  struct Case {
    ULONG id;
    LONG given, reported, stored;
  };
  const Case cases[] = {
      {ANALOG_INPUT_HUE, 0x5A000000, 0x5A000000, 0x5A000000},
      {ANALOG_INPUT_HUE, 0x60000000, 0x5A000000, 0x5A000000},
      {ANALOG_INPUT_HUE, -0x60000000, -0x5A000000, -0x5A000000},
      {ANALOG_INPUT_BLACK_LEVEL, 0x10000000, 0xF000000, 0xF000000},
      {ANALOG_INPUT_BLACK_LEVEL, -0x8000000, -0x7800000, -0x7800000},
      {ANALOG_INPUT_LUMA_GAIN, 0x2000000, 0x1800000, 0x1800000},
      {ANALOG_INPUT_CHROMA_GAIN, -1, 0, 0},
      {ANALOG_INPUT_PEDESTAL, 1, 0, 0},  // 576i: no pedestal
      {ANALOG_INPUT_ATTRIBUTE_6, 5, 1, 1},
      {ANALOG_OUTPUT_PEDESTAL, 1, 0, 0},
      {ANALOG_OUTPUT_BLACK_LEVEL, 0x7FFFFFFF, 0xF000000, 0xF000000},
      {ANALOG_OUTPUT_HUE, 0x20000000, 0x16800000, 0x16800000},
      {ANALOG_OUTPUT_HUE, -0x20000000, -0x16800000, -0x16800000},
      {ANALOG_OUTPUT_LUMA_GAIN, 0x1900000, 0x1800000, 0x1800000},
      {ANALOG_OUTPUT_SHARPNESS, 20, 12, 12},
      {ANALOG_OUTPUT_SHARPNESS, -3, 0, 0},
      {ANALOG_OUTPUT_ATTRIBUTE_14, 12345, 12345, 12345},
      {ANALOG_OUTPUT_SIGNAL_TYPE, 3, 3, 3},
      {ANALOG_OUTPUT_SIGNAL_TYPE, 6, 6, 3},  // refused: keeps the previous type
      {ANALOG_OUTPUT_SIGNAL_TYPE, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attribute " << c.id << " given 0x" << std::hex << c.given);
    LONG reported = 0;
    // A clamped or refused value still counts as success, so a caller learns of it from the record
    // or a later Get, not from the return value.
    EXPECT_EQ(Set(&card_, c.id, c.given, &reported), 1u);
    EXPECT_EQ(reported, c.reported);
    ULONG ok = 0;
    EXPECT_EQ(Get(&card_, c.id, &ok).value, c.stored);
    EXPECT_EQ(ok, 1u);
  }
}

// With a pedestal the black level is offered as 0 to 0x16800000 but stored 0x7800000 lower, as
// -0x7800000 to 0xF000000. Those stored limits are the same as without a pedestal. The card has to
// be in 486i first, since 576i refuses the pedestal.
TEST_F(CardLayerTest, PedestalBlackLevelsAreGivenAboveZeroAndStoredBelow) {
  Start(0x210);
  ULONG mode = VID_FMT_486I_5994;
  Ops().SetVideoOutputMode(&card_, &mode, 0);
  LONG reported = 0;
  Set(&card_, ANALOG_OUTPUT_PEDESTAL, 1, &reported);
  EXPECT_EQ(reported, 1);
  // 0x20000000 is first clamped to 0x16800000, which is reported, and then stored as 0x16800000 -
  // 0x7800000 = 0xF000000.
  EXPECT_EQ(Set(&card_, ANALOG_OUTPUT_BLACK_LEVEL, 0x20000000, &reported), 1u);
  EXPECT_EQ(reported, 0x16800000);
  ULONG ok = 0;
  EXPECT_EQ(Get(&card_, ANALOG_OUTPUT_BLACK_LEVEL, &ok).value, 0x16800000 - 0x7800000);
  Set(&card_, ANALOG_INPUT_PEDESTAL, 1);
  // The input side follows the same rule at the lower end: -5 is clamped to 0 and stored as
  // -0x7800000.
  Set(&card_, ANALOG_INPUT_BLACK_LEVEL, -5, &reported);
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(Get(&card_, ANALOG_INPUT_BLACK_LEVEL, &ok).value, -0x7800000);
}

TEST_F(CardLayerTest, GetsReportRangesAndRefuseIdsWithoutAValue) {
  Start(0x210);
  struct Case {
    ULONG id;
    ULONG ok;
    LONG minimum, maximum;
  };
  const Case cases[] = {
      {ANALOG_INPUT_CONNECTOR, 1, 0, 0},
      {ANALOG_INPUT_HUE, 1, -0x5A000000, 0x5A000000},
      {ANALOG_OUTPUT_HUE, 1, -0x16800000, 0x16800000},
      {ANALOG_OUTPUT_SHARPNESS, 1, 0, 12},
      {ANALOG_OUTPUT_SIGNAL_TYPE, 1, 1, 5},
      {ANALOG_OUTPUT_ATTRIBUTE_14, 1, INT_MIN, INT_MAX},
      {7, 0, 0, 0},
      {ANALOG_ACTION_NONE, 0, 0, 0},
      {ANALOG_ACTION_WRITE_ENCODER, 0, 0, 0},
      {0xFFFFFFFF, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attribute " << c.id);
    // Starts at 9, a value neither outcome uses, so a Get that never answered would show. The
    // limits are compared just for ids that have a value.
    ULONG ok = 9;
    const auto r = Get(&card_, c.id, &ok);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.minimum, c.minimum);
      EXPECT_EQ(r.maximum, c.maximum);
    }
  }
}

// Uses Fit and Initialize separately because the store must be filled before the card layer reads
// it. Ids missing from the store make StoreRead return FALSE, and the card then keeps its
// defaults, such as signal type 4 and a gain of 0x1000000.
TEST_F(CardLayerTest, DefaultsAndStoredAttributesAtStartAndTheirSave) {
  Fit(0x210);
  store_[ANALOG_OUTPUT_SHARPNESS] = 9;
  store_[ANALOG_INPUT_HUE] = 0x70000000;  // out of range in the store: clamped
  store_[ANALOG_INPUT_CONNECTOR] = 111;
  ASSERT_EQ(Initialize(Image()), 0);
  ULONG ok = 0;
  EXPECT_EQ(Get(&card_, ANALOG_OUTPUT_SHARPNESS, &ok).value, 9);
  EXPECT_EQ(Get(&card_, ANALOG_INPUT_HUE, &ok).value, 0x5A000000);
  EXPECT_EQ(Get(&card_, ANALOG_OUTPUT_SIGNAL_TYPE, &ok).value, 4);
  EXPECT_EQ(Get(&card_, ANALOG_OUTPUT_LUMA_GAIN, &ok).value, 0x1000000);
  EXPECT_EQ(Ops().GetVideoInputSource(&card_, 2), VIDEO_SOURCE_SDI_A);
  Set(&card_, ANALOG_OUTPUT_HUE, 0x100000);
  Set(&card_, ANALOG_OUTPUT_ATTRIBUTE_14, 77);
  // Emptying the map first means that what it holds afterwards was written by the save. The
  // comparison is exact, so an extra or missing id fails too: the 77 given to
  // ANALOG_OUTPUT_ATTRIBUTE_14 must not appear, and the input hue is saved as its clamped
  // 0x5A000000.
  store_.clear();
  EXPECT_EQ(Set(&card_, ANALOG_ACTION_SAVE, 0), 1u);
  const std::map<ULONG, LONG> saved = {{0, 111},        {1, 0},  {2, 0}, {3, 0x5A000000}, {4, 0x1000000},
                                       {5, 0x1000000},  {8, 0},  {9, 0}, {10, 0x100000},  {11, 0x1000000},
                                       {12, 0x1000000}, {13, 9}, {16, 4}};
  EXPECT_EQ(store_, saved);
}

// Card 0x710 has one SDI input, so connector 127 is replaced by 111 both in the reported value and
// in the stored one.
TEST_F(CardLayerTest, ConnectorOfTheSecondSdiInputOnAOneInputCardReadsBackAsTheFirst) {
  Start(0x710);
  LONG reported = 0;
  EXPECT_EQ(Set(&card_, ANALOG_INPUT_CONNECTOR, 127, &reported), 1u);
  EXPECT_EQ(reported, 111);
  ULONG ok = 0;
  EXPECT_EQ(Get(&card_, ANALOG_INPUT_CONNECTOR, &ok).value, 111);
  EXPECT_EQ(Ops().GetVideoInputSource(&card_, 2), VIDEO_SOURCE_SDI_A);
}

// On a card without the chips the changes and actions report success and send nothing. The input
// hue is not kept either, so it reads back 0.
TEST_F(CardLayerTest, CardsWithoutAnalogChipsLeaveTheBusAlone) {
  Start(0x310);
  TakeI2cWrites();
  EXPECT_EQ(Set(&card_, ANALOG_INPUT_HUE, 0x100000), 1u);
  EXPECT_EQ(Set(&card_, ANALOG_ACTION_WRITE_ENCODER, 0), 1u);
  EXPECT_EQ(Set(&card_, ANALOG_ACTION_WRITE_DECODER, 0), 1u);
  EXPECT_TRUE(TakeI2cWrites().empty());
  ULONG ok = 0;
  EXPECT_EQ(Get(&card_, ANALOG_INPUT_HUE, &ok).value, 0) << "input attributes need an analog input";
}

// A chip set-up that fails on the bus is reported; the attribute keeps its value.
TEST_F(CardLayerTest, AnI2cErrorFailsTheAttributeChange) {
  // The armed fault hits one bus operation and then clears, which lets the second change succeed.
  // The value is kept even though the change returns 0, so a failed Set does not mean that the old
  // value is still in place.
  Start(0x210);
  hw_->ArmFault(tarnhw::CardFault::StuckI2cLine);
  EXPECT_EQ(Set(&card_, ANALOG_OUTPUT_SHARPNESS, 7), 0u);
  EXPECT_EQ(Priv()->lastI2cResult, ULONG(I2C_SDA_HELD_LOW));
  ULONG ok = 0;
  EXPECT_EQ(Get(&card_, ANALOG_OUTPUT_SHARPNESS, &ok).value, 7);
  EXPECT_EQ(Set(&card_, ANALOG_OUTPUT_SHARPNESS, 8), 1u) << "the line is free again";
}

// --- The bus ------------------------------------------------------------------------------------
TEST_F(CardLayerTest, I2cSequencesAndTheirResults) {
  Start(0x210);
  TakeI2cWrites();
  struct Case {
    const char* name;
    std::vector<ULONG> words;
    ULONG resultSize;
    ULONG expected;
    std::vector<uint8_t> read;
  };
  const Case cases[] = {
      {"write two registers of the encoder", {0xF02B, 0x70, 0x11, 0x22, 0x0F00, 0xFF00}, 0, I2C_OK, {}},
      {"read them back after a repeated start",
       {0xF02B, 0x70, 0xA02B, 2, 0x0F00, 0xFF00},
       8,
       I2C_OK,
       {0x11, 0x22}},
      {"nobody at 0x30", {0xF030, 0x01, 0x0F00, 0xFF00}, 0, I2C_NO_ACKNOWLEDGE, {}},
      {"a read count above eight", {0xA02B, 9, 0x0F00, 0xFF00}, 16, I2C_READ_TOO_LONG, {}},
      {"a read longer than the result buffer", {0xA02B, 3, 0x0F00, 0xFF00}, 2, I2C_READ_TOO_LONG, {}},
      {"an empty sequence", {}, 0, I2C_EMPTY_SEQUENCE, {}},
      {"the end word stops the walk", {0xFF00, 0xF030, 0x01}, 0, I2C_OK, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UCHAR result[16] = {};
    // Sequences that read nothing pass a null buffer of size 0. A read is limited twice: 9 bytes
    // fail although 16 would fit, and 3 bytes fail because the buffer is said to hold 2.
    const ULONG r = I2C_sequence(&card_, c.words.data(), LONG(c.words.size()),
                                 c.resultSize ? result : nullptr, c.resultSize);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(std::vector<uint8_t>(result, result + c.read.size()), c.read);
  }
  // The register number advances by itself, so 0x22 lands in 0x71. The other sequences add no
  // writes, including the 0x70 that just selects a register for reading.
  EXPECT_EQ(WritesTo(TakeI2cWrites(), 0x2B), (Log{{0x70, 0x11}, {0x71, 0x22}}));
  EXPECT_EQ(hw_->I2cRegister(0x2B, 0x70), 0x11);
}

// The fault ends one sequence, and the same words then go through, so a stuck line does not leave
// the bus unusable. The register is peeked directly to show that the retry reached the chip.
TEST_F(CardLayerTest, AStuckDataLineEndsTheSequenceWithSdaHeldLow) {
  Start(0x210);
  hw_->ArmFault(tarnhw::CardFault::StuckI2cLine);
  const ULONG words[] = {0xF02B, 0x70, 0x55, 0x0F00, 0xFF00};
  EXPECT_EQ(I2C_sequence(&card_, words, 5, nullptr, 0), ULONG(I2C_SDA_HELD_LOW));
  EXPECT_EQ(I2C_sequence(&card_, words, 5, nullptr, 0), ULONG(I2C_OK)) << "the card released the line";
  EXPECT_EQ(hw_->I2cRegister(0x2B, 0x70), 0x55);
}

// Two threads sharing the bus: chip set-ups and input signal queries never
// interleave their bit-banging, so every set-up writes its full sequence.
TEST_F(CardLayerTest, CallersOnSeveralThreadsTakeTheBusInTurn) {
  Start(0x210);
  hw_->SetInputSignal(tarnhw::BridgeInput::Analog, {.mode = 0});
  Set(&card_, ANALOG_INPUT_CONNECTOR, 3);
  TakeI2cWrites();
  Set(&card_, ANALOG_ACTION_WRITE_ENCODER, 0);
  const Log one = WritesTo(TakeI2cWrites(), 0x2B);
  // An empty pattern would make the final comparison pass without proving anything.
  ASSERT_FALSE(one.empty());
  constexpr int kRounds = 12;
  std::atomic<int> failures{0}, queries{0}, signals{0};
  std::atomic<bool> done{false};
  std::thread setups([&] {
    for (int i = 0; i < kRounds; ++i)
      if (Set(&card_, ANALOG_ACTION_WRITE_ENCODER, 0) != 1) failures++;
    done = true;
  });
  std::thread asker([&] {
    // The floor of eight queries keeps the test meaningful when the set-ups finish before this
    // thread gets going.
    while (!done || queries < 8) {
      queries++;
      if (Ops().GetVideoInputSignal(&card_, 2) == 0) signals++;
    }
  });
  // Both threads must be finished before the write log is taken, because the fixture's position in
  // that log is a plain variable without a lock.
  setups.join();
  asker.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(signals.load(), queries.load());
  Log all;
  for (int i = 0; i < kRounds; ++i) all.insert(all.end(), one.begin(), one.end());
  EXPECT_EQ(WritesTo(TakeI2cWrites(), 0x2B), all);
}

}  // namespace
}  // namespace cardtest

namespace cardtest {
namespace {

// Inside the interrupt lock (raised IRQL) a set-up may take a free bus but
// never waits for it: a held bus is reported as busy.
TEST_F(CardLayerTest, RaisedIrqlTakesAFreeBusAndReportsAHeldOne) {
  Start(0x210);
  TakeI2cWrites();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ULONG mode = VID_FMT_1080I_5994;
  Ops().SetVideoOutputMode(&card_, &mode, 0);
  KeLowerIrql(old);
  EXPECT_EQ(mode, ULONG(VID_FMT_1080I_5994));
  EXPECT_FALSE(WritesTo(TakeI2cWrites(), 0x2B).empty()) << "the encoder follows the mode";

  std::atomic<bool> held{false}, release{false};
  // The holder acquires the bus at normal IRQL and keeps it until told to stop. The test thread
  // waits for `held` before going on, so the bus is certainly taken when the next calls are made.
  std::thread holder([&] {
    EXPECT_EQ(AcquireI2cBus(Priv()), ULONG(I2C_OK));
    held = true;
    while (!release) std::this_thread::yield();
    ReleaseI2cBus(Priv());
  });
  while (!held) std::this_thread::yield();
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Waiting here would never end, because `release` is set further down by this same thread. The
  // call has to give up at once and return 0.
  EXPECT_EQ(Set(&card_, ANALOG_ACTION_WRITE_ENCODER, 0), 0u);
  const ULONG words[] = {0xF02B, 0x70, 0x01, 0x0F00, 0xFF00};
  EXPECT_EQ(I2C_sequence(&card_, words, 5, nullptr, 0), ULONG(I2C_BUS_BUSY));
  KeLowerIrql(old);
  EXPECT_EQ(Priv()->lastI2cResult, ULONG(I2C_BUS_BUSY));
  release = true;
  holder.join();
  // The refused calls must not have sent part of a sequence. The set-up after this shows that the
  // bus works again once the holder has let go.
  EXPECT_TRUE(TakeI2cWrites().empty());
  EXPECT_EQ(Set(&card_, ANALOG_ACTION_WRITE_ENCODER, 0), 1u);
}

}  // namespace
}  // namespace cardtest
