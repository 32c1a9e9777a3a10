// The operations table, card initialisation and shutdown, capabilities, the
// interrupt, the interrupt enable, the serial data register and the card
// control mode.
#include "QuillPrivate.h"

namespace {

// Types 9, 25, 26 and 32 count as two-input cards. The input count, the capability word and both
// two-input table entries rest on this one test, so a new card type needs adding only here.
bool TwoInputs(ULONG type) { return type == 9 || type == 25 || type == 26 || type == 32; }
bool Types27To30(ULONG type) { return type >= 27 && type <= 30; }
// Answers 0 while no context exists. Type 0 is in neither type group, so such a card reports one
// input channel and a key output.
ULONG CardType(PQUILL_CARD card) { return card && card->Context ? card->Context->cardType : 0; }

// Constant answers for table slots that do not depend on the card. They ignore their argument, so
// they also work before the context is allocated.
ULONG One(PQUILL_CARD) { return 1; }
ULONG Zero(PQUILL_CARD) { return 0; }
ULONG Eight(PQUILL_CARD) { return 8; }
ULONG Two(PQUILL_CARD) { return 2; }
ULONG KeyOutput7(PQUILL_CARD card) { return Types27To30(CardType(card)) ? 0 : 1; }
ULONG HasTwoSdiInputs(PQUILL_CARD card) { return TwoInputs(CardType(card)) ? 1 : 0; }
ULONG InputChannelCount(PQUILL_CARD card) { return TwoInputs(CardType(card)) ? 2 : 1; }
void NoEffect(PQUILL_CARD) {}

// Bit 26 set means the port can take a byte, so the bit is inverted for the answer.
// Quill_TarnfellSerialPortPutData tests the same bit before it writes.
ULONG IsSerialPortTransmitBusy(PQUILL_CARD card) {
  if (!card || !card->Context) return 0;
  return (QuillRead(card, QREG_SERIAL_DATA) & (1u << 26)) ? 0 : 1;
}
// Bit 10 set means a received byte is waiting; the answer is its inverse, 1 for nothing to read.
ULONG IsSerialPortReceiveEmpty(PQUILL_CARD card) {
  if (!card || !card->Context) return 0;
  return (QuillRead(card, QREG_SERIAL_DATA) & (1u << 10)) ? 0 : 1;
}

ULONG GetCardControlMode(PQUILL_CARD card) {
  if (!card || !card->Context) return 0;
  return QuillRead(card, QREG_CARD_CONTROL_MODE) & 3;
}
// The request goes into bits 16 and 17, while GetCardControlMode reads bits 0 and 1. A value of 2
// sets 0x20000; higher bits of the value are dropped. The answer is the whole register read back,
// not the mode.
ULONG SetCardControlMode(PQUILL_CARD card, ULONG value) {
  if (!card || !card->Context) return 0;
  return QuillModify(card, QREG_CARD_CONTROL_MODE, 3u << 16, (value & 3) << 16);
}

}  // namespace

// Builds the word from the card type and the two counters. Initialisation sets the counters to 1
// at most, below the threshold of 2, so neither counter capability shows on a freshly started
// card. The cardType pointer may be null.
ULONG GetCardCapabilities(PQUILL_CARD card, ULONG* cardType) {
  const ULONG type = CardType(card);
  ULONG word = QUILL_CAPABILITY_BASE;
  if (TwoInputs(type)) word |= QUILL_CAPABILITY_SECOND_SDI_INPUT;
  if (!Types27To30(type)) word |= QUILL_CAPABILITY_KEY_OUTPUT;
  if (card && card->Context) {
    if (card->Context->capabilityCounter[0] >= 2) word |= QUILL_CAPABILITY_COUNTER_1;
    if (card->Context->capabilityCounter[1] >= 2) word |= QUILL_CAPABILITY_COUNTER_2;
  }
  if (cardType) *cardType = type;
  return word;
}

ULONG EnableCardInterrupts(PQUILL_CARD card, ULONG, ULONG on) {
  if (!card || !card->Context) return 0;
  // The flag is set before the mask is opened, because Quill_HandleTarnInterrupt answers 0 while
  // the flag is clear and would decline an interrupt that arrived in between.
  card->Context->interruptsEnabled = on ? 1 : 0;
  return QuillModify(card, QREG_INTERRUPT_ENABLE, QUILL_INTERRUPT_MASK, on ? QUILL_INTERRUPT_MASK : 0);
}

// Stops one engine, acknowledges its finished status and clears its busy flag, so that a new
// transfer begins from a known state. With starting set it also drops a transfer still waiting for
// its table.
void QuillResetDmaEngine(PQUILL_CARD card, ULONG direction, bool starting) {
  PQuillCardContext c = card ? card->Context : nullptr;
  if (!c) return;
  const bool toHost = direction == QUILL_DMA_TO_HOST;
  // Control bits 0 and 1 clear with bit 2: the engine stops where it is.
  QuillWrite(card, toHost ? QREG_TX_CONTROL : QREG_RX_CONTROL, 1u << 2);
  // Each acknowledge bit sits one above its status bit: 5 and 7 answer status bits 4 and 6, and 11
  // answers the receive status in bit 10.
  ULONG ack = toHost ? (1u << 5 | 1u << 7) : 1u << 11;
  if (starting) {
    // Without this, a late table-loaded interrupt would make the handler start the abandoned
    // transfer.
    c->transfer.pending = 0;
    ack |= 1u << 9;
  }
  QuillWrite(card, QREG_INTERRUPT_STATUS, ack);
  if (toHost)
    c->transmitBusy = 0;
  else
    c->receiveBusy = 0;
  if (c->interruptsEnabled)
    QuillModify(card, QREG_INTERRUPT_ENABLE, QUILL_INTERRUPT_MASK, QUILL_INTERRUPT_MASK);
}

ULONG Quill_TarnfellSerialPortPutData(PQUILL_CARD card, ULONG port, UCHAR byte) {
  if (!card || !card->Context) return 0;
  QuillTrace(QTRACE, "[%s] To write: ID %x Data %x \n", "Quill_TarnfellSerialPortPutData", port, byte);
  const ULONG old = QuillRead(card, QREG_SERIAL_DATA);
  // A card that is gone reads all ones, which would look like a ready port, so that value is
  // refused before bit 26 is trusted.
  if (old == 0xFFFFFFFF || !(old & (1u << 26))) return 0;
  // The byte goes into bits 16 to 23, the port into bits 24 and 25, and bit 27 is set with them.
  // Port 1 with byte 0x41 gives 0x09410000, plus the old bits kept by the mask: 0 to 11 and 26 to
  // 31.
  QuillWrite(card, QREG_SERIAL_DATA, ((port & 3) << 8 | byte) << 16 | (old & 0xFC000FFF) | 0x8000000);
  return 1;
}

ULONG Quill_TarnfellSerialPortGetData(PQUILL_CARD card, ULONG* port, UCHAR* byte) {
  if (!card || !card->Context) return 0;
  const ULONG value = QuillRead(card, QREG_SERIAL_DATA);
  // All ones has bit 10 set too, so without the first test an absent card would deliver endless
  // 0xFF bytes.
  if (value == 0xFFFFFFFF || !(value & (1u << 10))) {
    QuillTrace(QTRACE, "[%s] NO DATA\n", "Quill_TarnfellSerialPortGetData");
    return 0;
  }
  if (port) *port = (value >> 8) & 3;
  if (byte) *byte = UCHAR(value);
  // Setting bit 11 tells the port the byte has been taken. Port and byte come from the value read
  // earlier, so this write cannot disturb them.
  QuillModify(card, QREG_SERIAL_DATA, 0, 1u << 11);
  QuillTrace(QTRACE, "[%s] ID %x Data %x \n", "Quill_TarnfellSerialPortGetData", (value >> 8) & 3,
             value & 0xFF);
  return 1;
}

// Works from one status snapshot: it turns the bits into result flags and collects acknowledges,
// then runs input detection, acknowledges the card, and last starts a waiting transfer. An answer
// of 0 means nothing was handled.
ULONG Quill_HandleTarnInterrupt(PQUILL_CARD card) {
  PQuillCardContext c = card ? card->Context : nullptr;
  if (!c || !c->interruptsEnabled) return 0;
  const ULONG status = QuillRead(card, QREG_INTERRUPT_STATUS);
  if (status == 0xFFFFFFFF) {
    KeStallExecutionProcessor(5);
    QuillTrace(QTRACE, "[%s:%x] Error \n", "Quill_HandleTarnInterrupt", status);
    return 0;
  }
  // Bits in waitAck must read back clear before the acknowledge loop ends; bits in alongAck go out
  // in the same writes but are not waited for.
  ULONG result = 0, waitAck = 0, alongAck = 0;
  bool detectA = false, detectB = false;
  if (status & QSTATUS_BIT4) {
    waitAck |= 1u << 5;
    result |= QUILL_INT_TRANSMIT_DONE;
  }
  if (status & QSTATUS_TRANSMIT_DONE) {
    waitAck |= 1u << 7;
    c->transmitBusy = 0;
    result |= QUILL_INT_TRANSMIT_DONE;
    // The abort bit has to come from the snapshot, since acknowledging the done bit clears it.
    if (status & QSTATUS_TRANSMIT_ABORTED) result |= QUILL_INT_TRANSMIT_ABORTED;
  }
  if (status & QSTATUS_RECEIVE_DONE) {
    waitAck |= 1u << 11;
    c->receiveBusy = 0;
    result |= QUILL_INT_RECEIVE_DONE;
    if (status & QSTATUS_RECEIVE_ABORTED) result |= QUILL_INT_RECEIVE_ABORTED;
  }
  if (status & QSTATUS_TABLE_LOADED) waitAck |= 1u << 9;
  if (status & QSTATUS_INPUT_A) {
    alongAck |= 1u << 21;
    if (status & QSTATUS_INPUT_A_FIELD2) {
      result |= 0x50;
    } else {
      result |= 0x30;
      // Detection runs only when the field 2 bit is clear, so an interlaced input is examined once
      // per frame and not once per field.
      detectA = true;
    }
  }
  if (status & QSTATUS_INPUT_B) {
    alongAck |= 1u << 27;
    if (status & QSTATUS_INPUT_B_FIELD2) {
      result |= QUILL_INT_INPUT_B_SYNC | QUILL_INT_INPUT_B_FIELD2;
    } else {
      result |= QUILL_INT_INPUT_B_SYNC | QUILL_INT_INPUT_B_FRAME;
      detectB = true;
    }
  }
  if (status & QSTATUS_OUTPUT) {
    alongAck |= 1u << 13;
    // For example, bit 12 set with bit 14 clear in a progressive mode gives 0x100, 0x200 and
    // 0x800, together 0xB00.
    result |= 0x100 | ((status & QSTATUS_OUTPUT_FIELD2) ? 0x400 : 0x200);
    if (QuillIsProgressiveMode(c->channel[0].videoMode)) result |= 0x800;
  }
  if (status & QSTATUS_SERIAL) {
    alongAck |= 1u << 3;
    result |= QUILL_INT_SERIAL;
  }

  // Detection records what it sees; the frame store is re-laid by the
  // driver core under its channel lock (the record's formatPending).
  if (detectA) {
    const ULONG xp = Quill_GetMR2Source(card, QUILL_DEST_INPUT_A);
    QuillDetectInput(card, 2, xp == QUILL_XP_SDI_B ? QUILL_SOURCE_SDI_B : QUILL_SOURCE_SDI_A);
    // Read after detection, so that the flag describes the mode just recorded and not the previous
    // one.
    if (QuillIsProgressiveMode(c->channel[2].videoMode)) result |= QUILL_INT_INPUT_A_PROGRESSIVE;
  }
  if (detectB) {
    const ULONG xp = Quill_GetMR2Source(card, QUILL_DEST_INPUT_B);
    QuillDetectInput(card, 3, xp == QUILL_XP_SDI_B ? QUILL_SOURCE_SDI_B : QUILL_SOURCE_SDI_A);
    if (QuillIsProgressiveMode(c->channel[3].videoMode)) result |= QUILL_INT_INPUT_B_PROGRESSIVE;
  }

  // Acknowledge; the DMA and table bits are repeated until they read back
  // clear, a bounded number of rounds, and never for a card that is gone.
  if (waitAck || alongAck) {
    // With only alongAck bits the loop ends after one write, as there is nothing to wait for. A
    // transmit-done acknowledge, 0x80, is written again while bit 7 still reads back set, up to 16
    // times.
    for (ULONG round = 0; round < QUILL_ACK_ROUNDS; ++round) {
      const ULONG now = QuillRead(card, QREG_INTERRUPT_STATUS);
      if (now == 0xFFFFFFFF) break;
      const ULONG back = QuillWrite(card, QREG_INTERRUPT_STATUS, now | waitAck | alongAck);
      if (back == 0xFFFFFFFF || !(back & waitAck)) break;
    }
  }

  // The scatter-gather table is loaded, so the parked transfer can start. This follows the
  // acknowledge, and pending is cleared first so that another table-loaded interrupt cannot start
  // the same transfer twice.
  if ((waitAck & (1u << 9)) && c->transfer.pending) {
    c->transfer.pending = 0;
    Quill_SGDMA(card, c->transfer.direction, c->transfer.control, c->transfer.length);
    result |= QUILL_INT_TRANSFER_STARTED;
  }
  return result;
}

// Clears the table, fills the entries answered here, lets the other card layer parts add theirs,
// then allocates the context. It reports no failure itself: the caller must check card->Context
// for null.
void FillCardOperationsTable(PQUILL_CARD card) {
  if (!card) return;
  CardOperationsTable* ops = &card->Ops;
  *ops = {};
  ops->Op0 = ops->Op1 = ops->Op2 = ops->Op3 = One;
  ops->HasKeyOutput6 = One;
  ops->Op170 = ops->Op171 = One;
  ops->Op4 = ops->Op5 = ops->Op9 = Zero;
  ops->HasAnalogVideoOutput = ops->Op14 = ops->HasAnalogVideoInput = ops->Op17 = Zero;
  ops->Op168 = ops->Op169 = Zero;
  ops->HasKeyOutput7 = KeyOutput7;
  ops->HasTwoSdiInputs = ops->HasTwoSdiInputs16 = HasTwoSdiInputs;
  ops->GetVideoInputChannelCount = InputChannelCount;
  ops->GetAudioInputChannelCount = ops->GetAudioOutputChannelCount = Eight;
  ops->GetCardCapabilities = GetCardCapabilities;
  ops->HandleTarnInterrupt = Quill_HandleTarnInterrupt;
  // These slots point to a function that does nothing, so callers may use them without a check.
  // The interrupt mask changes through EnableCardInterrupts.
  ops->EnableVideoInputInterrupts = ops->DisableVideoInputInterrupts = NoEffect;
  ops->SetInterruptEnableBit2 = ops->ClearInterruptEnableBit2 = NoEffect;
  ops->SetInterruptEnableBit3 = ops->ClearInterruptEnableBit3 = NoEffect;
  ops->DisableCardInterruptSources = ops->EnableCardInterruptSources = NoEffect;
  ops->EnableCardInterrupts = EnableCardInterrupts;
  ops->TarnfellSerialPortPutData = Quill_TarnfellSerialPortPutData;
  ops->TarnfellSerialPortGetData = Quill_TarnfellSerialPortGetData;
  ops->IsSerialPortTransmitBusy = IsSerialPortTransmitBusy;
  ops->IsSerialPortReceiveEmpty = IsSerialPortReceiveEmpty;
  ops->GetVideoOutputChannelCount = Two;
  ops->GetCardControlMode = GetCardControlMode;
  ops->SetCardControlMode = SetCardControlMode;
  FillMemoryOperations(ops);
  FillVideoOperations(ops);
  FillRoutingOperations(ops);
  FillScalerOperations(ops);
  FillDetectionOperations(ops);

  card->Context = static_cast<PQuillCardContext>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(QuillCardContext), QUILL_POOL_TAG));
  // Pool memory arrives with undefined contents, so the context is given its initial values here.
  if (card->Context) *card->Context = QuillCardContext{};
}

NTSTATUS Initialize_TarnCard_API(PQUILL_CARD card, ULONG defaultMode) {
  if (!card) return STATUS_INVALID_PARAMETER;
  // The first memory range must be mapped and cover the whole register window; the register
  // helpers do not check offsets against its length.
  if (card->BarCount < 1 || !card->Bars || !card->Bars[0].SystemAddress ||
      card->Bars[0].Length < QUILL_REGISTER_WINDOW_BYTES)
    return STATUS_INVALID_PARAMETER;
  FillCardOperationsTable(card);
  PQuillCardContext c = card->Context;
  if (!c) {
    // Nothing below can run without the card state: the start fails.
    card->Ops = {};
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Must come before the first register access: until this pointer is set, reads answer all ones
  // and writes are dropped.
  c->registers = static_cast<volatile ULONG*>(card->Bars[0].SystemAddress);
  // Interrupts stay off throughout initialisation; the handler answers 0 until
  // EnableCardInterrupts is called.
  c->interruptsEnabled = 0;

  c->cardType = QuillIdentifyCard(card);

  c->colorMatrix = QUILL_NO_MATRIX;
  for (auto& s : c->scaler) s.outputMode = VID_INVALID;
  if (c->cardType == 9 || (c->cardType >= 25 && c->cardType <= 32))
    c->capabilityCounter[0] = c->capabilityCounter[1] = 1;
  for (auto& set : c->coefficients)
    for (auto& w : set) w = 0;

  QuillInitRegions(c);
  for (ULONG i = 0; i < QUILL_CHANNELS; ++i) {
    QUILL_CHANNEL& ch = c->channel[i];
    ch = {};
    // Channels 0 and 1 are outputs, 2 and 3 inputs. Outputs start in the caller's default mode,
    // inputs as invalid until a mode is recorded.
    ch.direction = i < 2 ? 0 : 1;
    ch.scaledRgb = 1;
    ch.updateFormat = UPD_FMT_FRAME;
    ch.videoMode = i < 2 ? defaultMode : VID_INVALID;
    ch.memoryFormat = MEM_FMT_LS8;
    ch.linkedChannel = ch.linkingChannel = QUILL_NO_CHANNEL;
  }
  card->Ops.GetDMAAddress = Quill_GetDMAAddress;
  QuillFillTimingTable(c->timing);

  for (ULONG channel : {0u, 2u, 1u, 3u}) quill_setup_processing_block(card, 0, channel, QUILL_NO_CHANNEL);

  // Output format, then the pixel format, then the output mode.
  QuillModify(card, QREG_OUTPUT_CONTROL, QCTRL_FIELD_UPDATE, 0);
  QuillApplyOutputFormat(card, 0);
  QuillWrite(card, QREG_OUTPUT_PIXEL_FORMAT, QuillPixelFormatWord(MEM_FMT_LS8));
  QuillModify(card, QREG_OUTPUT_CONTROL, QCTRL_FORMAT_FLAGS, 0);
  QuillApplyOutputFormat(card, 0);
  UpdateColorMatrix(card, 0);
  ULONG mode = defaultMode;
  card->Ops.SetVideoOutputMode(card, &mode, 0);
  QuillApplyOutputFormat(card, 0);
  QuillTrace(QTRACE, "[%s] Max Frame %d \n", "Initialize_TarnCard_API", c->channel[0].frameCount);

  // Input A: frame update, 8-bit 4:2:2, HANC and stream switched on and off.
  ULONG update = UPD_FMT_FRAME, format = MEM_FMT_LS8;
  card->Ops.SetVideoInputUpdateFormat(card, &update, 2);
  card->Ops.SetVideoInputMemoryFormat(card, &format, 2);
  card->Ops.SetVideoInputHANCControl(card, 2, 1, 0);
  card->Ops.SetVideoInputHANCControl(card, 2, 0, 0);
  card->Ops.SetVideoInputStream(card, 0, 1, 2);
  card->Ops.SetVideoInputStream(card, 0, 0, 2);

  c->transfer = {};
  c->receiveBusy = c->transmitBusy = 0;
  for (auto& w : c->bufferWords) w = 0xFFFFFFFF;

  Quill_SetMR2(card, QUILL_XP_PLAYBACK_A, QUILL_DEST_AUDIO);
  Quill_SetMR2(card, QUILL_XP_PLAYBACK_A, QUILL_DEST_OUTPUT_A);
  Quill_SetMR2(card, QUILL_XP_PLAYBACK_A, QUILL_DEST_OUTPUT_B);
  card->Ops.SetVideoInputSource(card, QUILL_SOURCE_SDI_A, 2);

  // Each byte names the source of one audio channel, lowest byte first, so 0x03020100 and
  // 0x07060504 map channels 0 to 7 onto themselves. The embedded routing of both output ports gets
  // the same mapping.
  QuillWrite(card, QREG_AUDIO_ROUTING_0, 0x03020100);
  QuillWrite(card, QREG_AUDIO_ROUTING_1, 0x07060504);
  QuillModify(card, QREG_AUDIO_OFFSETS, 0xFFFF, 0x0100);
  QuillWrite(card, QREG_OUTPUT_PORT_A + QREG_PORT_EMBEDDED_0, 0x03020100);
  QuillWrite(card, QREG_OUTPUT_PORT_B + QREG_PORT_EMBEDDED_0, 0x03020100);
  QuillWrite(card, QREG_OUTPUT_PORT_A + QREG_PORT_EMBEDDED_1, 0x07060504);
  QuillWrite(card, QREG_OUTPUT_PORT_B + QREG_PORT_EMBEDDED_1, 0x07060504);

  Quill_SetEmbAudioOutput(card, 0, 68);

  // Quill_TarnfellSerialPortPutData keeps bits 28 and 29 in its mask, so they survive later writes
  // to this register.
  QuillModify(card, QREG_SERIAL_DATA, 0, 1u << 28 | 1u << 29);
  QuillModify(card, QREG_CARD_CONTROL, 1u << 24, 0);

  QuillSetBlackGenerator(card, 1);

  c->channel[2].audioOutputMode = 2;
  QuillApplyPlaythrough(card, 2);
  return STATUS_SUCCESS;
}

// Masks the interrupts, clears bit 9 on both output ports and releases the context. A second call
// returns at once because the context is then null.
void Shutdown_TarnCard_API(PQUILL_CARD card) {
  if (!card || !card->Context) return;
  for (int pass = 0; pass < 2; ++pass) {
    QuillModify(card, QREG_INTERRUPT_ENABLE, QUILL_INTERRUPT_MASK, 0);
    card->Context->interruptsEnabled = 0;
  }
  QuillModify(card, QREG_OUTPUT_PORT_A, 1u << 9, 0);
  QuillModify(card, QREG_OUTPUT_PORT_B, 1u << 9, 0);
  // Freed only after the last register write, because the register pointer is held in the context.
  ExFreePoolWithTag(card->Context, QUILL_POOL_TAG);
  card->Context = nullptr;
  // Nothing may reach the freed context through the table.
  card->Ops = {};
}
