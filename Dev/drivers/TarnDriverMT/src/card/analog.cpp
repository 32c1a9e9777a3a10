// The analog video chips: the output encoder (I2C address 0x2B) and the
// input decoder (0x20), the analog attributes that drive their set-ups, the
// clamps of those attributes, and their load and save through the store.
#include <climits>

#include "CardPrivate.h"

namespace {

// Keeps the analog video attributes in the card's private context and turns them into register
// writes for the two chips. A set request reaches ApplyAnalogAttribute, which limits the value,
// stores it in AnalogAttributes and then has EncoderSetup or DecoderSetup write the chip's set-up
// again from the stored values. Both set-ups run under a BusHold and send their registers through
// WriteRegisters, giving up at the first I2C error. LoadAnalogAttributes fills the stored values
// from defaults and the store without touching a chip, so it has to run before a set-up can use
// them. Values go back to the store on a save request, not at each change.
constexpr UCHAR ENCODER = 0x2B;
constexpr UCHAR DECODER = 0x20;
constexpr LONG INPUT_CONNECTOR_SDI_A = 111;
constexpr LONG INPUT_CONNECTOR_SDI_B = 127;
// Black levels are stored in this range whether or not a pedestal is on. With a pedestal the
// caller's scale is 0 to 0x16800000, and taking off the offset of 0x7800000 gives -0x7800000 to
// 0xF000000, which is this range exactly. Changing one of the four constants means changing the
// others with it.
constexpr LONG BLACK_MIN = -0x7800000, BLACK_MAX = 0xF000000;
constexpr LONG PEDESTAL_BLACK_MAX = 0x16800000, PEDESTAL_OFFSET = 0x7800000;
constexpr ULONG MAX_SEQUENCE = 24;

struct Range {
  LONG minimum, maximum;
};

// Range of each attribute as a get reports it; false for ids without a value.
bool RangeOf(ULONG id, Range* r) {
  switch (id) {
    case ANALOG_INPUT_CONNECTOR:
      *r = {0, 0};
      return true;
    case ANALOG_INPUT_PEDESTAL:
    case ANALOG_INPUT_ATTRIBUTE_6:
    case ANALOG_OUTPUT_PEDESTAL:
      *r = {0, 1};
      return true;
    case ANALOG_INPUT_BLACK_LEVEL:
    case ANALOG_OUTPUT_BLACK_LEVEL:
      *r = {BLACK_MIN, BLACK_MAX};
      return true;
    case ANALOG_INPUT_HUE:
      *r = {-0x5A000000, 0x5A000000};
      return true;
    case ANALOG_INPUT_LUMA_GAIN:
    case ANALOG_INPUT_CHROMA_GAIN:
    case ANALOG_OUTPUT_LUMA_GAIN:
    case ANALOG_OUTPUT_CHROMA_GAIN:
      *r = {0, 0x1800000};
      return true;
    case ANALOG_OUTPUT_HUE:
      *r = {-0x16800000, 0x16800000};
      return true;
    case ANALOG_OUTPUT_SHARPNESS:
      *r = {0, 12};
      return true;
    case ANALOG_OUTPUT_ATTRIBUTE_14:
      *r = {INT_MIN, INT_MAX};
      return true;
    case ANALOG_OUTPUT_SIGNAL_TYPE:
      *r = {1, 5};
      return true;
    default:
      return false;
  }
}

LONG Clamp(LONG v, LONG lo, LONG hi) { return v < lo ? lo : v > hi ? hi : v; }

LONG ClampTo(ULONG id, LONG v) {
  Range r;
  // The connector is passed through untouched, because its reported range of 0 to 0 would turn
  // each connector number into 0. Ids without a range are passed through as well.
  if (id == ANALOG_INPUT_CONNECTOR || !RangeOf(id, &r)) return v;
  return Clamp(v, r.minimum, r.maximum);
}

// Maps an attribute id to its stored field; the case numbers are the TarnAnalogAttribute values.
// Ids 7 and 15 and the write and save actions have no field and give null, so a caller with an
// unchecked id must test the result.
LONG* Slot(AnalogAttributes& a, ULONG id) {
  switch (id) {
    case 0:
      return &a.inputConnector;
    case 1:
      return &a.inputPedestal;
    case 2:
      return &a.inputBlackLevel;
    case 3:
      return &a.inputHue;
    case 4:
      return &a.inputLumaGain;
    case 5:
      return &a.inputChromaGain;
    case 6:
      return &a.input6;
    case 8:
      return &a.outputPedestal;
    case 9:
      return &a.outputBlackLevel;
    case 10:
      return &a.outputHue;
    case 11:
      return &a.outputLumaGain;
    case 12:
      return &a.outputChromaGain;
    case 13:
      return &a.outputSharpness;
    case 14:
      return &a.output14;
    case 16:
      return &a.outputSignalType;
    default:
      return nullptr;
  }
}

LONG DefaultOf(ULONG id) {
  switch (id) {
    case ANALOG_INPUT_CONNECTOR:
      return INPUT_CONNECTOR_SDI_B;
    case ANALOG_INPUT_LUMA_GAIN:
    case ANALOG_INPUT_CHROMA_GAIN:
    case ANALOG_OUTPUT_LUMA_GAIN:
    case ANALOG_OUTPUT_CHROMA_GAIN:
      // This gain is unity for the set-ups: shifted right by 8 it is 0x10000, so multiplying and
      // shifting right by 16 gives back the factor itself, such as 127 for the encoder's luma.
      return 0x1000000;
    case ANALOG_OUTPUT_SHARPNESS:
      return 6;
    case ANALOG_OUTPUT_SIGNAL_TYPE:
      return 4;
    default:
      return 0;
  }
}

// The mode in which a pedestal can be switched on and the black level may use the shifted scale.
// Input attributes are judged by the output mode too.
bool PedestalMode(PTARN_CARD card) { return CurrentOutputMode(card) == VID_FMT_486I_5994; }

// One write transaction to `chip` from register `reg` on; `stop` false leaves
// the bus for the next sequence's opening stop.
ULONG WriteRegisters(PTARN_CARD card, UCHAR chip, UCHAR reg, const UCHAR* values, ULONG count,
                     bool stop = true) {
  // Builds the words for I2C_sequence. Writing 0x00 to encoder register 0x44 gives 0xF02B, 0x44,
  // 0x00, 0x0F00, 0xFF00. Registers and values are bytes, so they stay below the control words and
  // cannot be taken for one.
  ULONG words[MAX_SEQUENCE];
  ULONG n = 0;
  words[n++] = I2C_WRITE_ADDRESS | chip;
  words[n++] = reg;
  // Two places are kept back for the stop and end words. After the chip and register words that
  // leaves room for 20 values; further ones are dropped without an error, so a longer run needs a
  // larger MAX_SEQUENCE.
  for (ULONG i = 0; i < count && n < MAX_SEQUENCE - 2; ++i) words[n++] = values[i];
  if (stop) words[n++] = I2C_STOP;
  words[n++] = I2C_END;
  return I2C_sequence(card, words, LONG(n), nullptr, 0);
}

// Takes the count from the braced list itself, so the list and its length cannot drift apart.
template <size_t N>
ULONG Write(PTARN_CARD card, UCHAR chip, UCHAR reg, const UCHAR (&values)[N]) {
  return WriteRegisters(card, chip, reg, values, N);
}
ULONG Write1(PTARN_CARD card, UCHAR chip, UCHAR reg, UCHAR value) {
  return WriteRegisters(card, chip, reg, &value, 1);
}

// Holds the bus for a whole chip set-up, so that no other caller's
// transaction lands between its writes.
struct BusHold {
  explicit BusHold(PTARN_CARD_PRIVATE p) : p(p), result(AcquireI2cBus(p)) {}
  // Gives the bus back on every way out of the holder's scope, including a set-up that stopped at
  // an error. A caller that was refused the bus holds nothing and must not release it.
  ~BusHold() {
    if (result == I2C_OK) ReleaseI2cBus(p);
  }
  PTARN_CARD_PRIVATE p;
  ULONG result;
};

// Returns the first nonzero I2C result from the enclosing function, so the registers after a
// failed write keep what they had. The function using it must return an I2C result.
#define I2C_STEP(call)                \
  do {                                \
    if (ULONG e_ = (call)) return e_; \
  } while (0)

// Writes the encoder's set-up from the stored attributes and the present output mode. It takes no
// bus itself: the caller must hold it through a BusHold for the whole run.
ULONG EncoderSetup(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  const AnalogAttributes& a = p->analog;
  const ULONG standard = CurrentOutputMode(card);
  // The gains are shifted down by 8 first and multiplied in 64 bits. The largest gain, 0x1800000,
  // becomes 0x18000, which gives 190 for luma and 192 for chroma, so both fit a register byte.
  const LONGLONG yGain = (LONGLONG(a.outputLumaGain >> 8) * 127) >> 16;
  const LONGLONG uvGain = (LONGLONG(a.outputChromaGain >> 8) * 128) >> 16;
  // The shift rounds towards minus infinity: BLACK_MAX gives 30 and BLACK_MIN gives -16. The
  // register takes the low seven bits, so -16 is sent as 0x70.
  const LONGLONG brightness = (LONGLONG(a.outputBlackLevel >> 12) * 0x2040) >> 24;
  // Hue is centred on 128. One register step is 720 x 4096, so a stored 0 gives 128 and 0xB400000
  // gives 192.
  const LONG hue = 128 + (LONG(a.outputHue & ~0xFFF) / 720) / 4096;
  CardTrace("Analog Output Chip Begin\n");
  CardTrace("standard %d type %d ped %d sharpness %d\n", standard, a.outputSignalType, a.outputPedestal,
            a.outputSharpness);

  I2C_STEP(Write1(card, ENCODER, 0x01, 0x80));
  I2C_STEP(Write(card, ENCODER, 0x10, {0x04, 0x00, 0x00, 0xCC}));
  I2C_STEP(Write1(card, ENCODER, 0x44, 0x00));
  I2C_STEP(Write(card, ENCODER, 0x47, {0x1F, 0x34, 0x01}));
  I2C_STEP(Write1(card, ENCODER, 0x63, 0x06));
  I2C_STEP(Write1(card, ENCODER, 0x7C, 0x02));
  if (standard == 0) {
    I2C_STEP(Write1(card, ENCODER, 0x40, 0x01));
    I2C_STEP(Write(card, ENCODER, 0x4C, {0xCB, 0x8A, 0x09, 0x2A}));
  } else {
    I2C_STEP(Write1(card, ENCODER, 0x40, 0x00));
    I2C_STEP(Write(card, ENCODER, 0x4C, {0x16, 0x7C, 0xF0, 0x21}));
  }
  UCHAR reg02 = 0, reg42 = 0;
  bool known = true;
  switch (a.outputSignalType) {
    case 1:
      reg02 = 0x30, reg42 = 0x41;
      break;
    case 2:
    case 3:
      reg02 = 0x30, reg42 = 0x43;
      break;
    case 4:
    case 5:
      reg02 = 0x10, reg42 = 0x43;
      break;
    default:
      // A type outside 1 to 5 leaves registers 0x00, 0x02 and 0x42 as they are; the gains and the
      // rest of the set-up are still written.
      known = false;
      break;
  }
  if (known) {
    // The pedestal bit has to be merged before register 0x42 is written below. Mode 0 never gets
    // it, even if a pedestal is stored.
    if (standard != 0 && a.outputPedestal) reg42 |= 0x08;
    const bool full = a.outputSignalType == 3 || a.outputSignalType == 5;
    I2C_STEP(Write1(card, ENCODER, 0x00, full ? 0xFC : 0xE0));
    I2C_STEP(Write1(card, ENCODER, 0x02, reg02));
    I2C_STEP(Write1(card, ENCODER, 0x42, reg42));
  }
  // Five consecutive registers from 0x5D on, so the order is fixed: luma gain, chroma gain twice,
  // hue, brightness.
  const UCHAR gains[5] = {UCHAR(yGain), UCHAR(uvGain), UCHAR(uvGain), UCHAR(hue), UCHAR(brightness & 0x7F)};
  I2C_STEP(Write(card, ENCODER, 0x5D, gains));
  I2C_STEP(Write1(card, ENCODER, 0x43, 0x94));
  CardTrace("Analog Output Chip End\n");
  return I2C_OK;
}

struct RegValue {
  UCHAR reg, value;
};
// The rows of the decoder tables are sent in order, one transaction each. Register 0x0E appears
// twice, with other registers between its two values, so rows must not be sorted or merged.
// Register 0x00 has to stay first, because SendPairs adds the pedestal bit to row 0.
constexpr RegValue kDecoderSd05[] = {{0x00, 0x01}, {0x03, 0x00}, {0x15, 0x41}, {0x31, 0x02}, {0x39, 0x40},
                                     {0x3A, 0x16}, {0x4D, 0xEF}, {0xCD, 0x00}, {0xCE, 0x01}, {0x0E, 0x84},
                                     {0xB4, 0x13}, {0xB5, 0x03}, {0xD0, 0x4A}, {0xDC, 0xEF}, {0x0E, 0x04}};
constexpr RegValue kDecoderSd68[] = {{0x00, 0x08}, {0x03, 0x00}, {0x15, 0x41}, {0x27, 0x59},
                                     {0x31, 0x02}, {0x3A, 0x12}, {0x4D, 0xE3}, {0xCD, 0x00},
                                     {0xCE, 0x01}, {0xDB, 0xBB}, {0x0E, 0x84}, {0xB4, 0x13},
                                     {0xB5, 0x03}, {0xD0, 0x4A}, {0xDC, 0xEF}, {0x0E, 0x04}};
constexpr RegValue kDecoder910[] = {{0x00, 0x0A}, {0x03, 0x00}, {0x15, 0x41}, {0x27, 0x61}, {0x31, 0x02},
                                    {0x51, 0x24}, {0x4D, 0xEF}, {0xCD, 0x00}, {0xCE, 0x01}, {0xDB, 0xBB},
                                    {0x0E, 0x84}, {0xB5, 0x03}, {0xD0, 0x44}, {0xDC, 0xEF}, {0x0E, 0x04}};
constexpr RegValue kDecoderHd05[] = {{0x00, 0x01}, {0x03, 0x00}, {0x15, 0x41}, {0x31, 0x02}, {0x3A, 0x16},
                                     {0x4D, 0xEF}, {0xCD, 0x00}, {0xCE, 0x01}, {0x0E, 0x84}, {0xB4, 0x13},
                                     {0xB5, 0x03}, {0xD0, 0x4A}, {0xDC, 0xEF}, {0x86, 0xA0}, {0x87, 0x93},
                                     {0x88, 0xB4}, {0x0E, 0x04}};
constexpr RegValue kDecoderHd68[] = {{0x00, 0x08}, {0x03, 0x00}, {0x15, 0x41}, {0x27, 0x59}, {0x31, 0x02},
                                     {0x3A, 0x12}, {0x4D, 0xEF}, {0xCD, 0x00}, {0xCE, 0x01}, {0xDB, 0xBB},
                                     {0x0E, 0x84}, {0xB4, 0x13}, {0xB5, 0x03}, {0xD0, 0x4A}, {0xDC, 0xEF},
                                     {0x86, 0xA0}, {0x87, 0x93}, {0x88, 0xB4}, {0x0E, 0x04}};

template <size_t N>
ULONG SendPairs(PTARN_CARD card, const RegValue (&pairs)[N], bool pedestal) {
  for (size_t i = 0; i < N; ++i) {
    UCHAR v = pairs[i].value;
    // With a pedestal a first value of 0x01 is sent as 0x11; the table itself stays unchanged.
    if (i == 0 && pedestal) v |= 0x10;
    I2C_STEP(Write1(card, DECODER, pairs[i].reg, v));
  }
  return I2C_OK;
}

// Writes the decoder's set-up from the stored attributes, with the bus already held by the caller.
// The standard it follows is the output's mode; no input mode is asked for.
ULONG DecoderSetup(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  const AnalogAttributes& a = p->analog;
  const ULONG standard = CurrentOutputMode(card);
  LONG connector = a.inputConnector;
  // The SDI connector codes 111 and 127 are stored in the same field but name no decoder input, so
  // they fall back to 1 here. The stored connector is not changed.
  if (connector > 10 || connector < 0) connector = 1;
  // Gains are 12-bit register values, hence the limit of 4095. Unity gives 885 for chroma and 1658
  // for luma; the largest gain gives 1327 and 2487.
  const LONG chroma = LONG(Clamp(LONG((LONGLONG(a.inputChromaGain >> 8) * 885) >> 16), 0, 4095));
  const LONG luma = LONG(Clamp(LONG((LONGLONG(a.inputLumaGain >> 8) * 1658) >> 16), 0, 4095));
  const LONG brightness = Clamp(LONG((LONGLONG(a.inputBlackLevel >> 12) * 0x2040) >> 24), -127, 127);
  // The limit matters at the ends of the range: 0x5A000000 divides down to 128, which would not
  // fit a signed byte, and is held at 127. Negative hues are sent in two's complement, -127 as
  // 0x81.
  const LONG hue = Clamp((LONG(a.inputHue & ~0xFFF) / 2867) / 4096, -127, 127);
  CardTrace(
      "Analog Input Chip\nvideo Standard = %d\ninput_ped %d\ninput_selection %d\ninput_manual_gain %x\n"
      "input_chroma %x\ninput_luma %x\ninput_brightness %d\ninput_hue %d\n",
      standard, a.inputPedestal, connector, 0, chroma, luma, brightness, hue);

  const bool pedestal = standard != 0 && a.inputPedestal;
  // The connector number only picks a table: 0 to 5 share one, 6 to 8 another, 9 and 10 a third.
  // In the first two groups the Sd tables serve standard 0 alone, and every other mode takes the
  // Hd table.
  if (connector >= 9) {
    I2C_STEP(SendPairs(card, kDecoder910, pedestal));
  } else if (connector >= 6) {
    I2C_STEP(standard == 0 ? SendPairs(card, kDecoderSd68, false) : SendPairs(card, kDecoderHd68, pedestal));
  } else {
    I2C_STEP(standard == 0 ? SendPairs(card, kDecoderSd05, false) : SendPairs(card, kDecoderHd05, pedestal));
  }
  I2C_STEP(Write1(card, DECODER, 0x2C, 0x8C));
  // The high four bits go first, under a fixed 0xF0, then the low byte. A chroma of 885 is 0x375
  // and is sent as 0xF3, 0x75.
  I2C_STEP(Write(card, DECODER, 0x2D, {UCHAR(0xF0 | ((chroma >> 8) & 0xF)), UCHAR(chroma)}));
  I2C_STEP(Write(card, DECODER, 0x2F, {UCHAR(0xF0 | ((luma >> 8) & 0xF)), UCHAR(luma)}));
  I2C_STEP(Write1(card, DECODER, 0x0A, UCHAR(brightness)));
  I2C_STEP(Write1(card, DECODER, 0x0B, UCHAR(hue)));
  const UCHAR tail[2] = {0x80, 0x66};
  return WriteRegisters(card, DECODER, 0x0C, tail, 2, false);
}

// Limits and stores the output black level without writing the chip, so the caller has to rewrite
// the encoder afterwards. The value handed back stays on the caller's scale: with a pedestal on, a
// request of 0 returns 0 and stores -0x7800000.
void Miren_SetOutputBrightness(PTARN_CARD card, LONG* value) {
  PTARN_CARD_PRIVATE p = card->priv;
  CardTrace("Miren_SetOutputBrightness Before %x actualValue %x \n", *value, p->analog.outputBlackLevel);
  if (PedestalMode(card) && p->analog.outputPedestal) {
    *value = Clamp(*value, 0, PEDESTAL_BLACK_MAX);
    p->analog.outputBlackLevel = *value - PEDESTAL_OFFSET;
  } else {
    *value = Clamp(*value, BLACK_MIN, BLACK_MAX);
    p->analog.outputBlackLevel = *value;
  }
  CardTrace("Miren_SetOutputBrightness %x actualValue %x \n", *value, p->analog.outputBlackLevel);
}

// Raises bit 10 of the register for 100 ms and clears it again. The register is read afresh after
// the pause, so other bits changed meanwhile are kept. Above APC level the pause stalls the
// processor for the whole 100 ms.
void PulseResetBit(PTARN_CARD_PRIVATE p, ULONG reg) {
  FpgaWrite(p, reg, FpgaRead(p, reg) | (1u << 10));
  TarnCardPause(100000);
  FpgaWrite(p, reg, FpgaRead(p, reg) & ~(1u << 10));
}

ULONG SetSignal_Attributes(PTARN_CARD card, AnalogPropertyRecord* record) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs || !record) return 0;
  CardTrace("[%s] Prop %d Value %x\n", "Miren_SetSignal_Attributes", record->attribute, record->value);
  // Input channel 3 must be named explicitly; any other number means channel 2.
  const ULONG channel = record->reserved0 == 3 ? 3 : 2;
  LONG value = record->value;
  const ULONG result = ApplyAnalogAttribute(card, record->attribute, &value, channel);
  // The value is handed back as it was applied, after limiting, even when the chip write failed.
  // The return value tells only success or failure; the I2C code stays in lastI2cResult.
  record->value = value;
  return result == I2C_OK ? 1 : 0;
}

ULONG GetSignal_Attributes(PTARN_CARD card, AnalogPropertyRecord* record) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!record) return 0;
  Range r;
  LONG* slot = Slot(p->analog, record->attribute);
  if (!slot || !RangeOf(record->attribute, &r)) return 0;
  // This is the stored value. A black level set with a pedestal on therefore reads back 0x7800000
  // below the request, on the same scale as the range reported with it.
  record->value = *slot;
  record->minimum = r.minimum;
  record->maximum = r.maximum;
  if (record->attribute == ANALOG_INPUT_CONNECTOR)
    CardTrace("[%s] connector %d\n", "Miren_GetInputConnector", *slot);
  CardTrace("[%s] Prop %d Value %x\n", "Miren_GetSignal_Attributes", record->attribute, *slot);
  return 1;
}

void LoadRange(PTARN_CARD card, ULONG first, ULONG last) {
  PTARN_CARD_PRIVATE p = card->priv;
  for (ULONG id = first; id <= last; ++id) {
    LONG* slot = Slot(p->analog, id);
    if (!slot) continue;
    // The default stands when there is no store or the store has no such value. Attributes 6 and
    // 14 are not read from the store, just as SaveAttributes does not write them.
    LONG v = DefaultOf(id);
    if (id != ANALOG_INPUT_ATTRIBUTE_6 && id != ANALOG_OUTPUT_ATTRIBUTE_14 && card->analogStore.Read) {
      LONG stored;
      if (card->analogStore.Read(card->analogStore.Context, id, &stored)) v = ClampTo(id, stored);
    }
    if (id == ANALOG_OUTPUT_SIGNAL_TYPE && (v & 6) == 6) v = DefaultOf(id);
    *slot = v;
  }
  p->analog.pedestalAllowed = (p->analog.outputSignalType == 3 || p->analog.outputSignalType == 5) ? 0 : 1;
}

void SaveAttributes(PTARN_CARD card) {
  if (!card->analogStore.Write) return;
  // The list may only hold ids that have a field, since the result of Slot is used unchecked.
  // Values are saved in their stored form, which is the form LoadRange limits and takes back.
  for (ULONG id : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 10u, 11u, 12u, 13u, 16u})
    card->analogStore.Write(card->analogStore.Context, id, *Slot(card->priv->analog, id));
}

}  // namespace

// Gives 0 without registers or after a complete set-up, 1 when the card has no encoder, and
// otherwise the I2C error. As 1 is also I2C_SCL_HELD_LOW, attribute changes go through
// RewriteEncoder, which answers I2C_OK for a missing chip.
ULONG setup_miren_analogoutput_chip(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return 0;
  if (!card->ops.HasAnalogVideoOutput(card)) return 1;
  BusHold hold(p);
  return hold.result == I2C_OK ? EncoderSetup(card) : hold.result;
}

ULONG setup_miren_analoginput_chip(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return 0;
  if (!card->ops.HasAnalogVideoInput(card)) return 1;
  BusHold hold(p);
  return hold.result == I2C_OK ? DecoderSetup(card) : hold.result;
}

// A chip rewrite as an I2C result: a card without the chip has nothing to do.
static ULONG RewriteEncoder(PTARN_CARD card) {
  if (!card->ops.HasAnalogVideoOutput(card)) return I2C_OK;
  BusHold hold(card->priv);
  return hold.result == I2C_OK ? EncoderSetup(card) : hold.result;
}
static ULONG RewriteDecoder(PTARN_CARD card) {
  if (!card->ops.HasAnalogVideoInput(card)) return I2C_OK;
  BusHold hold(card->priv);
  return hold.result == I2C_OK ? DecoderSetup(card) : hold.result;
}

// Stores one attribute and brings the chip into line with it. The set-ups read the stored
// attributes and take no values, so each case must store before it rewrites. On return *value
// holds what was applied, on the caller's scale.
ULONG ApplyAnalogAttribute(PTARN_CARD card, ULONG attribute, LONG* value, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  AnalogAttributes& a = p->analog;
  const bool analogIn = card->ops.HasAnalogVideoInput(card) != 0;
  ULONG result = I2C_OK;
  switch (attribute) {
    case ANALOG_INPUT_CONNECTOR: {
      const LONG connector = *value;
      const ULONG wanted = connector == INPUT_CONNECTOR_SDI_A   ? VIDEO_SOURCE_SDI_A
                           : connector == INPUT_CONNECTOR_SDI_B ? VIDEO_SOURCE_SDI_B
                                                                : VIDEO_SOURCE_ANALOG;
      const ULONG used = card->ops.SetVideoInputSource(card, wanted, channel);
      // The connector follows the input the card could select.
      LONG stored = connector;
      // When the card chose another SDI input than the one asked for, the connector is stored as
      // that input: a request for 111 that ends on SDI B is stored and handed back as 127.
      if (used != wanted)
        stored = used == VIDEO_SOURCE_SDI_A   ? INPUT_CONNECTOR_SDI_A
                 : used == VIDEO_SOURCE_SDI_B ? INPUT_CONNECTOR_SDI_B
                                              : connector;
      a.inputConnector = stored;
      *value = stored;
      // An SDI input does not pass through the decoder, so the chip is left alone. For an analog
      // input the reset pulse comes first and the set-up is written after it.
      if (used == VIDEO_SOURCE_SDI_A || used == VIDEO_SOURCE_SDI_B) break;
      if (analogIn) PulseResetBit(p, REG_ANALOG_INPUT_STATUS);
      result = RewriteDecoder(card);
      break;
    }
    case ANALOG_INPUT_PEDESTAL:
    case ANALOG_INPUT_BLACK_LEVEL:
    case ANALOG_INPUT_HUE:
    case ANALOG_INPUT_LUMA_GAIN:
    case ANALOG_INPUT_CHROMA_GAIN:
    case ANALOG_INPUT_ATTRIBUTE_6: {
      // Without an analog input nothing is stored, and the value goes back to the caller unchanged
      // with I2C_OK.
      if (!analogIn) break;
      LONG v = ClampTo(attribute, *value);
      LONG stored = v;
      if (attribute == ANALOG_INPUT_PEDESTAL && !PedestalMode(card)) v = stored = 0;
      if (attribute == ANALOG_INPUT_BLACK_LEVEL && PedestalMode(card) && a.inputPedestal) {
        // Starts again from *value, because v has already been cut to BLACK_MAX. A request of
        // 0x10000000 is valid on the pedestal scale and is stored as 0x8800000.
        v = Clamp(*value, 0, PEDESTAL_BLACK_MAX);
        stored = v - PEDESTAL_OFFSET;
      }
      *Slot(a, attribute) = stored;
      *value = v;
      result = RewriteDecoder(card);
      break;
    }
    case ANALOG_OUTPUT_PEDESTAL:
      if (PedestalMode(card)) {
        a.outputPedestal = Clamp(*value, 0, 1);
        *value = a.outputPedestal;
        LONG black = a.outputBlackLevel;
        Miren_SetOutputBrightness(card, &black);
      } else {
        a.outputPedestal = 0;
        *value = 0;
      }
      result = RewriteEncoder(card);
      break;
    case ANALOG_OUTPUT_BLACK_LEVEL:
      Miren_SetOutputBrightness(card, value);
      result = RewriteEncoder(card);
      break;
    case ANALOG_OUTPUT_HUE:
    case ANALOG_OUTPUT_LUMA_GAIN:
    case ANALOG_OUTPUT_CHROMA_GAIN:
    case ANALOG_OUTPUT_SHARPNESS:
    case ANALOG_OUTPUT_ATTRIBUTE_14:
      *value = ClampTo(attribute, *value);
      *Slot(a, attribute) = *value;
      result = RewriteEncoder(card);
      break;
    case ANALOG_OUTPUT_SIGNAL_TYPE: {
      CardTrace("Miren_SetOutputSignalTypes %d \n", *value);
      // Types with bits 1 and 2 both set, such as 6 and 7, are refused and leave the stored type
      // as it was. Other values are limited instead, so 8 becomes 5.
      const bool refused = (*value & 6) == 6;
      if (!refused) {
        a.outputSignalType = Clamp(*value, 1, 5);
        *value = a.outputSignalType;
        a.pedestalAllowed = (a.outputSignalType == 3 || a.outputSignalType == 5) ? 0 : 1;
      }
      PulseResetBit(p, REG_ANALOG_PORT);
      if (!refused) result = RewriteEncoder(card);
      break;
    }
    case ANALOG_ACTION_WRITE_ENCODER:
      result = RewriteEncoder(card);
      break;
    case ANALOG_ACTION_SAVE:
      SaveAttributes(card);
      break;
    case ANALOG_ACTION_WRITE_DECODER:
      result = RewriteDecoder(card);
      break;
    default:
      break;
  }
  // Recorded for every request, so a save or an unknown id replaces an earlier error with I2C_OK.
  p->lastI2cResult = result;
  return result;
}

// Fills the private context only. The store must already be set in the card, or every attribute
// starts from its default.
void LoadAnalogAttributes(PTARN_CARD card) {
  LoadRange(card, ANALOG_OUTPUT_PEDESTAL, ANALOG_OUTPUT_SIGNAL_TYPE);
  LoadRange(card, ANALOG_INPUT_CONNECTOR, ANALOG_INPUT_ATTRIBUTE_6);
}

void FillAnalogOperations(CardOperationsTable* t) {
  t->SetSignal_Attributes = SetSignal_Attributes;
  t->GetSignal_Attributes = GetSignal_Attributes;
}
