// The card's side of the interrupt (register 0x60 and the analog input's
// register 0xA0), the genlock source, format and timing, the LTC registers
// and the RS-422 data register.
#include "CardPrivate.h"

namespace {

// In each group the lowest bit says the event is pending, and the bit directly above it, which
// Miren_AVInterrupt sets, acknowledges it: 12 with 13, 20 with 21, 26 with 27. The field flag lies
// two bits above pending and, for the inputs, the signal flag four bits above.
constexpr ULONG AV_OUTPUT = 1u << 12;
constexpr ULONG AV_OUTPUT_SECOND_FIELD = 1u << 14;
constexpr ULONG AV_SDI_A = 1u << 20;
constexpr ULONG AV_SDI_A_SECOND_FIELD = 1u << 22;
constexpr ULONG AV_SDI_A_PRESENT = 1u << 24;
constexpr ULONG AV_SDI_B = 1u << 26;
constexpr ULONG AV_SDI_B_SECOND_FIELD = 1u << 28;
constexpr ULONG AV_SDI_B_PRESENT = 1u << 30;
constexpr ULONG ANALOG_PENDING = 1u << 0;
constexpr ULONG ANALOG_ACKNOWLEDGE = 1u << 1;
constexpr ULONG ANALOG_SECOND_FIELD = 1u << 2;
constexpr ULONG ANALOG_PRESENT = 1u << 4;

// REG_GENLOCK is shared: these top three bits hold lock state and source, the lower bits the
// timing, so a write of one part must carry the other along.
constexpr ULONG GENLOCK_LOCKED = 1u << 29;
constexpr ULONG GENLOCK_EXTERNAL_SELECTED = 1u << 30;
constexpr ULONG GENLOCK_FREE_RUNNING = 1u << 31;
// Lives in each SDI input's HANC control register, so the choice of reference is spread over three
// registers.
constexpr ULONG INPUT_GENLOCK = 1u << 9;

// What one input's interrupt means for channel 2 and for channel 3.
struct InputEvent {
  // While false, the channel fed by this input keeps its detected mode and counter untouched.
  bool fired;
  // The same field code at two positions: 0x30 or 0x50 for channel 2, and that value shifted left
  // by 16 for channel 3.
  ULONG channel2, channel3;
  ULONG mode;
};

// Only looks at the field flag and acknowledges nothing; the codes match those Miren_AVInterrupt
// puts into its status for the output.
ULONG GetVideoOutputInterruptType(PTARN_CARD card) {
  return (FpgaRead(card->priv, REG_AV_INTERRUPT) & AV_OUTPUT_SECOND_FIELD) ? 0x500 : 0x300;
}

// Reads all three registers, changes the copies and writes them back at the end. Each named source
// sets its own selector and clears the others, because GetGenlockFormat takes the first selector
// it finds set.
void SetGenlockSource(PTARN_CARD card, ULONG source) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (p->sdiInputs < 2 && source == GENLOCK_SDI_B) source = GENLOCK_SDI_A;
  ULONG genlock = FpgaRead(p, REG_GENLOCK);
  ULONG a = FpgaRead(p, REG_INPUT_HANC_CONTROL_A), b = FpgaRead(p, REG_INPUT_HANC_CONTROL_B);
  // Only the upper 16 bits choose the source; the low half is ignored.
  switch (source & ~0xFFFFu) {
    case GENLOCK_EXTERNAL:
      genlock = (genlock & ~GENLOCK_FREE_RUNNING) | GENLOCK_EXTERNAL_SELECTED;
      a &= ~INPUT_GENLOCK;
      b &= ~INPUT_GENLOCK;
      break;
    case GENLOCK_SDI_A:
      genlock &= ~(GENLOCK_FREE_RUNNING | GENLOCK_EXTERNAL_SELECTED);
      a |= INPUT_GENLOCK;
      b &= ~INPUT_GENLOCK;
      break;
    case GENLOCK_SDI_B:
      genlock &= ~(GENLOCK_FREE_RUNNING | GENLOCK_EXTERNAL_SELECTED);
      b |= INPUT_GENLOCK;
      a &= ~INPUT_GENLOCK;
      break;
    case GENLOCK_FREE_RUN:
      genlock = (genlock | GENLOCK_FREE_RUNNING) & ~GENLOCK_EXTERNAL_SELECTED;
      a &= ~INPUT_GENLOCK;
      b &= ~INPUT_GENLOCK;
      break;
    default:
      // An unknown source leaves the input bits as they were, so an SDI input chosen earlier is
      // still the one GetGenlockFormat reports.
      genlock &= ~(GENLOCK_FREE_RUNNING | GENLOCK_EXTERNAL_SELECTED);
      break;
  }
  FpgaWrite(p, REG_GENLOCK, genlock);
  FpgaWrite(p, REG_INPUT_HANC_CONTROL_A, a);
  FpgaWrite(p, REG_INPUT_HANC_CONTROL_B, b);
}

// Joins the source code with the mode seen on it. The selectors are tested in a fixed order:
// external, SDI A, SDI B, free run. The external case adds no source code to its result.
ULONG GetGenlockFormat(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG genlock = FpgaRead(p, REG_GENLOCK);
  const ULONG av = FpgaRead(p, REG_AV_INTERRUPT);
  (void)FpgaRead(p, REG_ANALOG_INTERRUPT);
  const ULONG a = FpgaRead(p, REG_INPUT_HANC_CONTROL_A), b = FpgaRead(p, REG_INPUT_HANC_CONTROL_B);
  ULONG result;
  if (genlock & GENLOCK_EXTERNAL_SELECTED) {
    // The mode byte counts only while the lock bit is set.
    result = (genlock & GENLOCK_LOCKED) ? (FpgaRead(p, REG_OUTPUT_MODE_I2C) & 0xFF) : ULONG(VID_INVALID);
    CardTrace("[%s:%d] genlock = %x \n", "Miren_GetGenlockFormat", __LINE__, result);
  } else if (a & INPUT_GENLOCK) {
    // With no signal the source code is still added, so the caller can tell a selected but dead
    // input from no selection.
    result = ((av & AV_SDI_A_PRESENT) ? (a & 0xFF) : ULONG(VID_INVALID)) | GENLOCK_SDI_A;
    CardTrace("[%s:%d] sdiA detect %x enable %x \n", "Miren_GetGenlockFormat", __LINE__, av, a);
  } else if (b & INPUT_GENLOCK) {
    result = ((av & AV_SDI_B_PRESENT) ? (b & 0xFF) : ULONG(VID_INVALID)) | GENLOCK_SDI_B;
    CardTrace("[%s:%d] sdiB detect %x enable %x \n", "Miren_GetGenlockFormat", __LINE__, av, b);
  } else if (genlock & GENLOCK_FREE_RUNNING) {
    result = ULONG(VID_INVALID) | GENLOCK_FREE_RUN;
    CardTrace("[%s:%d] software reference\n", "Miren_GetGenlockFormat", __LINE__);
  } else {
    result = VID_INVALID;
  }
  return result;
}

void SetGenLockTiming(PTARN_CARD card, ULONG value) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG source = GetGenlockFormat(card);
  CardTrace("[%s] Value %x, ref %x\n", "Miren_SetGenLockTiming", value, source);
  // The width depends on the active source: 20 bits when free running, otherwise two fields in
  // bits 0-13 and 16-25. A value of 0x12345678 becomes 0x45678 in the first case and 0x2341678 in
  // the second.
  const ULONG timing = (source & ~0xFFFFu) == GENLOCK_FREE_RUN ? (value & 0xFFFFF) : (value & 0x3FF3FFF);
  // Bits 29-31 are kept, so setting the timing does not change the source; bits outside the timing
  // mask become zero.
  FpgaWriteBack(p, REG_GENLOCK, (FpgaRead(p, REG_GENLOCK) & 0xE0000000) | timing);
}

ULONG GetGenLockTiming(PTARN_CARD card) { return FpgaRead(card->priv, REG_GENLOCK) & 0x0FFFFFFF; }

void SetLTCBits(PTARN_CARD card, ULONGLONG bits) {
  PTARN_CARD_PRIVATE p = card->priv;
  CardTrace("[%s] lower %x higher %x\n", "Miren_SetLTCBits", ULONG(bits), ULONG(bits >> 32));
  FpgaWriteBack(p, REG_LTC_OUT_LOW, ULONG(bits));
  FpgaWrite(p, REG_LTC_OUT_HIGH, ULONG(bits >> 32));
}

ULONGLONG GetLTCBits(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG low = FpgaRead(p, REG_LTC_IN_LOW), high = FpgaRead(p, REG_LTC_IN_HIGH);
  CardTrace("[%s] lower %x higher %x\n", "Miren_GetLTCBits", low, high);
  // The high word is widened before the shift, since a 32-bit ULONG cannot be shifted by 32. High
  // 1 and low 2 give 0x100000002.
  return ULONGLONG(high) << 32 | low;
}

// Returns 0 without sending when bit 26 says the transmitter cannot take a byte; the caller has to
// offer it again.
ULONG TarnfellSerialPortPutData(PTARN_CARD card, ULONG port, UCHAR byte) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG v = FpgaRead(p, REG_SERIAL_DATA);
  // All ones: the card has left the bus and takes nothing.
  if (v == 0xFFFFFFFFu || !(v & (1u << 26))) return 0;
  CardTrace("[%s] ID %x Data %x \n", "Miren_TarnfellSerialPortPutData", port, byte);
  // Bits 16-25 are cleared for the new byte and port, and bit 27 is set along with them. Port 1
  // with byte 0x41 contributes 0x09410000; port numbers above 3 wrap to their low two bits.
  FpgaWriteBack(p, REG_SERIAL_DATA, (v & ~0x03FF0000u) | (port & 3) << 24 | ULONG(byte) << 16 | 0x8000000);
  return 1;
}

// Port and byte are written only when 1 is returned. A register value of 0x541 has bit 10 set and
// yields port 1, byte 0x41.
ULONG TarnfellSerialPortGetData(PTARN_CARD card, ULONG* port, UCHAR* byte) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG v = FpgaRead(p, REG_SERIAL_DATA);
  // All ones: the card has left the bus, no byte waits (else the drain
  // would take 0xFF for ever).
  if (v == 0xFFFFFFFFu || !(v & (1u << 10))) return 0;
  *port = (v >> 8) & 3;
  *byte = UCHAR(v);
  CardTrace("[%s] ID %x Data %x \n", "Miren_TarnfellSerialPortGetData", *port, *byte);
  // Bit 11 is set only after port and byte have been copied out of v.
  FpgaWriteBack(p, REG_SERIAL_DATA, v | 0x800);
  return 1;
}

// Only a hint: TarnfellSerialPortPutData tests the bit again, and its return value decides whether
// the byte was taken.
ULONG IsSerialPortTransmitBusy(PTARN_CARD card) {
  return (FpgaRead(card->priv, REG_SERIAL_DATA) & (1u << 26)) ? 0 : 1;
}
ULONG IsSerialPortReceiveEmpty(PTARN_CARD card) {
  return (FpgaRead(card->priv, REG_SERIAL_DATA) & (1u << 10)) ? 0 : 1;
}

ULONG ReadOutputModeRegister(PTARN_CARD card) { return FpgaRead(card->priv, REG_OUTPUT_MODE_I2C); }

}  // namespace

// Turns the pending bits into one status word, acknowledges them, then credits input events to
// channels 2 and 3 by the source each has selected. HandleTarnInterrupt calls it and merges the
// result with the DMA status.
ULONG Miren_AVInterrupt(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return 0;
  // All decisions rest on these two snapshots; an event that becomes pending later gets no
  // acknowledge bit in this pass.
  const ULONG s = FpgaRead(p, REG_AV_INTERRUPT);
  const ULONG analog = FpgaRead(p, REG_ANALOG_INTERRUPT);
  ULONG status = 0, ack = 0;
  InputEvent sdiA = {false, 0, 0, VID_INVALID}, sdiB = sdiA, analogIn = sdiA;
  if (s & AV_SDI_A) {
    const bool second = s & AV_SDI_A_SECOND_FIELD;
    // Both channel codes are prepared because the channel using this input is not known until the
    // source lookup below.
    sdiA = {true, second ? 0x50u : 0x30u, second ? 0x500000u : 0x300000u,
            (s & AV_SDI_A_PRESENT) ? (FpgaRead(p, REG_INPUT_HANC_CONTROL_A) & 0xFF) : ULONG(VID_INVALID)};
    ack |= 1u << 21;
    CardTrace("[%s] SDI A input int_control_reg %x \n", "Miren_AVInterrupt", s);
  }
  if (s & AV_SDI_B) {
    const bool second = s & AV_SDI_B_SECOND_FIELD;
    sdiB = {true, second ? 0x50u : 0x30u, second ? 0x500000u : 0x300000u,
            (s & AV_SDI_B_PRESENT) ? (FpgaRead(p, REG_INPUT_HANC_CONTROL_B) & 0xFF) : ULONG(VID_INVALID)};
    ack |= 1u << 27;
    CardTrace("[%s]  SDI B input int_control_reg %x \n", "Miren_AVInterrupt", s);
  }
  if (s & AV_OUTPUT) {
    const bool second = s & AV_OUTPUT_SECOND_FIELD;
    status |= second ? 0x500 : 0x300;
    ack |= 1u << 13;
    const ULONG count = p->outputInterruptCount + 1;
    // A first field always leaves the counter even. From 4, a second field gives 5 and the next
    // first field 6; if another first field follows directly, 7 is raised to 8 to make up for the
    // missed one.
    p->outputInterruptCount = (!second && (count & 1)) ? count + 1 : count;
  }
  if (s & (1u << 4)) status |= 0x2000, ack |= 1u << 5;
  if (s & (1u << 6)) status |= 0x1000, ack |= 1u << 7;
  if (s & (1u << 2)) status |= 0x10000, ack |= 1u << 3;
  if (s & (1u << 0)) status |= 0x2000000, ack |= 1u << 1;
  if (analog & ANALOG_PENDING) {
    const bool second = analog & ANALOG_SECOND_FIELD;
    analogIn = {
        true, second ? 0x50u : 0x30u, second ? 0x500000u : 0x300000u,
        (analog & ANALOG_PRESENT) ? (FpgaRead(p, REG_ANALOG_INPUT_STATUS) & 0xFF) : ULONG(VID_INVALID)};
  }
  // Acknowledged before the early return below, so an interrupt without input events is
  // acknowledged too.
  FpgaWriteBack(p, REG_AV_INTERRUPT, FpgaRead(p, REG_AV_INTERRUPT) | ack);
  FpgaWrite(p, REG_ANALOG_INTERRUPT,
            FpgaRead(p, REG_ANALOG_INTERRUPT) | ((analog & ANALOG_PENDING) ? ANALOG_ACKNOWLEDGE : 0));
  if (!sdiA.fired && !sdiB.fired && !analogIn.fired) return status;

  // Both channels may name the same input and then share one event. The reference points into this
  // call's locals and must not outlive it.
  auto eventOf = [&](ULONG channel) -> const InputEvent& {
    switch (card->ops.GetVideoInputSource(card, channel)) {
      case VIDEO_SOURCE_SDI_A:
        return sdiA;
      case VIDEO_SOURCE_SDI_B:
        return sdiB;
      case VIDEO_SOURCE_ANALOG:
        return analogIn;
      default: {
        // Static because it is returned by reference and has to survive the lambda.
        static const InputEvent none = {false, 0, 0, VID_INVALID};
        return none;
      }
    }
  };
  const InputEvent& in2 = eventOf(2);
  if (in2.fired) {
    status |= in2.channel2;
    const ULONG count = p->inputInterruptCount + 1;
    // Same parity rule as for the output; 0x30 marks the first field. Only channel 2 drives this
    // counter.
    p->inputInterruptCount = (in2.channel2 == 0x30 && (count & 1)) ? count + 1 : count;
    // Read before it is overwritten, so a change can be seen. A lost signal stores VID_INVALID,
    // hence the same mode coming back counts as new and refreshes the geometry.
    const ULONG was = DetectedInputMode(p, 0);
    SetDetectedInputMode(p, 0, in2.mode);
    // A new mode on the input: its frames take the mode's geometry from this
    // field on, as after a format change (a lost signal keeps the last one).
    if (in2.mode != was && in2.mode != VID_INVALID) RefreshInputGeometry(card, 2);
  }
  const InputEvent& in3 = eventOf(3);
  if (in3.fired) {
    status |= in3.channel3;
    const ULONG was = DetectedInputMode(p, 1);
    SetDetectedInputMode(p, 1, in3.mode);
    if (in3.mode != was && in3.mode != VID_INVALID) RefreshInputGeometry(card, 3);
  }
  return status;
}

// Called from FillTable after the table is zeroed; an operation left out here stays null unless
// another filler sets it.
void FillAvOperations(CardOperationsTable* t) {
  t->GetVideoOutputInterruptType = GetVideoOutputInterruptType;
  t->SetGenlockSource = SetGenlockSource;
  t->GetGenlockFormat = GetGenlockFormat;
  t->SetGenLockTiming = SetGenLockTiming;
  t->GetGenLockTiming = GetGenLockTiming;
  t->SetLTCBits = SetLTCBits;
  t->GetLTCBits = GetLTCBits;
  t->TarnfellSerialPortPutData = TarnfellSerialPortPutData;
  t->TarnfellSerialPortGetData = TarnfellSerialPortGetData;
  t->IsSerialPortTransmitBusy = IsSerialPortTransmitBusy;
  t->IsSerialPortReceiveEmpty = IsSerialPortReceiveEmpty;
  t->ReadOutputModeRegister = ReadOutputModeRegister;
}
