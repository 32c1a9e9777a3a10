// Card initialisation: the card-code table, filling CardOperationsTable, the
// image load and bridge set-up, the reset to defaults, the capability word,
// the bridge side of the interrupt and the card's interrupt sources.
#include <cstring>

#include "CardPrivate.h"
#include "CardTables.h"

namespace {

// INTCSR bits.
constexpr ULONG INTCSR_PCI_ENABLE = 1u << 8;
// With the PCI enable, the two enable bits below make up 0x40900, the value written wherever the
// bridge interrupt is switched on. An active bit counts only if its enable bit is set as well.
constexpr ULONG INTCSR_LOCAL_ENABLE = 1u << 11;
constexpr ULONG INTCSR_LOCAL_ACTIVE = 1u << 15;
constexpr ULONG INTCSR_DMA0_ENABLE = 1u << 18;
constexpr ULONG INTCSR_DMA0_ACTIVE = 1u << 21;
// Belongs to LCR_DMACSR0, not to INTCSR.
constexpr ULONG DMACSR_CHAIN_ABORTED = 1u << 5;

// Fillers for table slots that need no work on this card, so callers can use them without a null
// test.
ULONG ReturnOne(PTARN_CARD) { return 1; }
ULONG ReturnZero(PTARN_CARD) { return 0; }
ULONG NoEffect(PTARN_CARD) { return 0; }

ULONG HasKeyOutput(PTARN_CARD card) { return card->priv->keyOutput; }
ULONG HasTwoSdiInputs(PTARN_CARD card) { return card->priv->sdiInputs >= 2 ? 1 : 0; }
ULONG GetVideoInputChannelCount(PTARN_CARD card) { return card->priv->inputChannels; }
ULONG GetVideoOutputChannelCount(PTARN_CARD card) { return card->priv->outputChannels; }

// Follows the source currently selected in audioSource[0], not the card type, so the answer and
// the audio input bit in GetCardCapabilities can change at run time.
ULONG GetAudioInputChannelCount(PTARN_CARD card) {
  switch (card->priv->audioSource[0]) {
    case AUDIO_SOURCE_AES:
      return 8;
    case AUDIO_SOURCE_ANALOG:
      return 2;
    case AUDIO_SOURCE_SDI_A:
    case AUDIO_SOURCE_SDI_B:
      return 4;
    default:
      return 0;
  }
}

// Type 18 has no audio output, which is why ResetCardDefaults gives it no output ring.
ULONG GetAudioOutputChannelCount(PTARN_CARD card) { return card->priv->cardType == 18 ? 0 : 10; }

ULONG HasAnalogVideoOutput(PTARN_CARD card) {
  switch (card->priv->cardType) {
    case 17:
    case 18:
    case 19:
    case 24:
      return 0;
    default:
      return 1;
  }
}

// The types without analog output plus 23, which has the output but not the input. A type missing
// from both lists counts as having both.
ULONG HasAnalogVideoInput(PTARN_CARD card) {
  switch (card->priv->cardType) {
    case 17:
    case 18:
    case 19:
    case 23:
    case 24:
      return 0;
    default:
      return 1;
  }
}

// Bits 0-4 are always enabled, bits 16 and 17 according to the number of input channels: one
// channel adds 0x1001F in all, two add 0x3001F.
void EnableCardInterruptSources(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  ULONG enable = FpgaRead(p, REG_INTERRUPT_ENABLE) | 0x1F;
  // Cleared first, so that a bit left from an earlier setting does not stay on for a channel the
  // card lacks.
  enable &= ~0x30000u;
  if (p->inputChannels == 1) enable |= 0x10000;
  if (p->inputChannels >= 2) enable |= 0x30000;
  FpgaWrite(p, REG_INTERRUPT_ENABLE, enable);
  ULONG analog = FpgaRead(p, REG_ANALOG_INTERRUPT_ENABLE);
  analog = p->inputChannels ? (analog | 0x10000) : (analog & ~0x10000u);
  FpgaWrite(p, REG_ANALOG_INTERRUPT_ENABLE, analog);
  if (p->outputChannels == 0)
    FpgaWrite(p, REG_INPUT_HANC_CONTROL_A, FpgaRead(p, REG_INPUT_HANC_CONTROL_A) & ~0x10000u);
}

// Takes away every enable bit EnableCardInterruptSources can set, whatever the channel count.
void DisableCardInterruptSources(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  FpgaWrite(p, REG_INTERRUPT_ENABLE, FpgaRead(p, REG_INTERRUPT_ENABLE) & ~0x3001Fu);
  FpgaWrite(p, REG_ANALOG_INTERRUPT_ENABLE, FpgaRead(p, REG_ANALOG_INTERRUPT_ENABLE) & ~0x10000u);
}

// Touches only the input bits and leaves bits 0-4 alone, so output interrupts go on while inputs
// are switched.
void EnableVideoInputInterrupts(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  FpgaWrite(p, REG_INTERRUPT_ENABLE, FpgaRead(p, REG_INTERRUPT_ENABLE) | 0x30000);
  FpgaWrite(p, REG_ANALOG_INTERRUPT_ENABLE, FpgaRead(p, REG_ANALOG_INTERRUPT_ENABLE) | 0x10000);
}

void DisableVideoInputInterrupts(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  FpgaWrite(p, REG_INTERRUPT_ENABLE, FpgaRead(p, REG_INTERRUPT_ENABLE) & ~0x30000u);
  FpgaWrite(p, REG_ANALOG_INTERRUPT_ENABLE, FpgaRead(p, REG_ANALOG_INTERRUPT_ENABLE) & ~0x10000u);
}

// The argument is a mask, not a bit number: 4 means bit 2 and 8 means bit 3. Both lie inside 0x1F,
// so a later EnableCardInterruptSources turns them on again.
void ChangeInterruptEnable(PTARN_CARD card, ULONG bit, bool on) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG v = FpgaRead(p, REG_INTERRUPT_ENABLE);
  FpgaWrite(p, REG_INTERRUPT_ENABLE, on ? (v | bit) : (v & ~bit));
}
void SetInterruptEnableBit2(PTARN_CARD card) { ChangeInterruptEnable(card, 4, true); }
void ClearInterruptEnableBit2(PTARN_CARD card) { ChangeInterruptEnable(card, 4, false); }
void SetInterruptEnableBit3(PTARN_CARD card) { ChangeInterruptEnable(card, 8, true); }
void ClearInterruptEnableBit3(PTARN_CARD card) { ChangeInterruptEnable(card, 8, false); }

void EnableCardInterrupts(PTARN_CARD card, ULONG on) {
  if (on) {
    // Sets bits 8, 11 and 18 and clears 9, 10, 16 and 19, the same result InitMiren writes.
    LcrWrite(card, LCR_INTCSR, (LcrRead(card, LCR_INTCSR) | 0x40900) & ~0x90600u);
    EnableCardInterruptSources(card);
  } else {
    // The bridge is shut before the card's sources, so nothing gets through while those are being
    // turned off.
    LcrWrite(card, LCR_INTCSR, LcrRead(card, LCR_INTCSR) & ~0x50900u);
    DisableCardInterruptSources(card);
  }
}

// If the done bit is clear the call returns without starting anything and without telling the
// caller, who must make sure the channel is idle.
void StartDmaChannel(PTARN_CARD card, ULONG descriptorAddress) {
  if (!(LcrRead(card, LCR_DMACSR0) & 0x10)) return;  // channel still busy
  // Bit 0 of this register is a flag, so it cannot carry part of the address.
  LcrWrite(card, LCR_DMADPR0, descriptorAddress | 1);
  // Enable and start go in together, and only after the descriptor address, since the channel
  // begins fetching from it at once.
  LcrWriteBack(card, LCR_DMACSR0, LcrRead(card, LCR_DMACSR0) | 3);
}

}  // namespace

// The channel ends an aborted chain at once; a few microseconds are allowed
// for the done bit, never more.
BOOLEAN TarnCardAbortDma(PTARN_CARD card) {
  if (!card) return TRUE;
  const ULONG csr = LcrRead(card, LCR_DMACSR0);
  if (csr == 0xFFFFFFFF) return FALSE;  // the card is gone
  // Already done, so there is nothing to abort; a pending done interrupt is left for
  // HandleTarnInterrupt.
  if (csr & 0x10) return TRUE;
  LcrWrite(card, LCR_DMACSR0, (csr & ~1u) | 4);
  // Busy wait of at most 100 rounds with a one microsecond stall in each.
  for (int i = 0; i < 100; ++i) {
    const ULONG now = LcrRead(card, LCR_DMACSR0);
    // Must come before the done test: a card that is gone reads all ones, which has bit 4 set and
    // would pass for a finished abort.
    if (now == 0xFFFFFFFF) return FALSE;
    if (now & 0x10) {
      // Its done interrupt belongs to nothing any more: cleared here, it
      // cannot end a transfer of the next start.
      LcrWrite(card, LCR_DMACSR0, (now & ~1u) | 8);
      return TRUE;
    }
    KeStallExecutionProcessor(1);
  }
  // The channel may still be moving data, so the caller must not release the memory of the
  // transfer.
  return FALSE;
}

namespace {

// Builds the word from the fields InitMiren took from the card's row. Thresholds add up: a second
// channel adds its bit to those of the first. Type 18 with one output and nothing else gives
// 0x2200 | 0x2000002 = 0x2002202.
ULONG GetCardCapabilities(PTARN_CARD card, ULONG* cardType) {
  PTARN_CARD_PRIVATE p = card->priv;
  ULONG word = 0x2000 | 0x200;
  if (p->outputChannels > 0) word |= 0x2000002;
  if (p->outputChannels >= 2) word |= 0x200000;
  if (p->inputChannels > 0) word |= 0x4000001;
  if (p->inputChannels >= 2) word |= 0x400000;
  if (p->sdiInputs >= 2) word |= 0x1000;
  if (p->keyOutput) word |= 0x800 | 0x400;
  if (p->capability4) word |= 0x1000000;
  if (p->capability5) word |= 0x800000;
  if (GetAudioInputChannelCount(card) > 0) word |= 0x80000;
  if (p->cardType != 18) word |= 0x40000;
  // The input test can sit inside the output test because each type without analog output is also
  // listed as having no analog input.
  if (HasAnalogVideoOutput(card)) {
    word |= 0x100A8;
    if (HasAnalogVideoInput(card)) word |= 0x54;
  }
  // The pointer is optional; null simply skips the type.
  if (cardType) *cardType = p->cardType;
  return word;
}

// Returns 0 when nothing is to be reported. The DMA result uses bits 0 and 1 and Miren_AVInterrupt
// uses bit 4 and up, so both fit into one word.
ULONG HandleTarnInterrupt(PTARN_CARD card) {
  const ULONG intcsr = LcrRead(card, LCR_INTCSR);
  // Done before the enable test, so it happens even while PCI interrupts are off.
  if (intcsr & 0x80) LcrWrite(card, LCR_INTCSR, intcsr);
  if (!(intcsr & INTCSR_PCI_ENABLE)) return 0;
  ULONG status = 0;
  // Besides active and enabled, bit 17 of the mode register must be set; InitMiren sets it as part
  // of 0x727C3.
  if ((intcsr & INTCSR_DMA0_ACTIVE) && (intcsr & INTCSR_DMA0_ENABLE) &&
      (LcrRead(card, LCR_DMAMODE0) & (1u << 17))) {
    const ULONG csr = LcrRead(card, LCR_DMACSR0);
    // Bit 3 clears the channel's interrupt. The abort flag is judged from csr, which was read
    // before this write.
    LcrWrite(card, LCR_DMACSR0, csr | 8);
    (void)LcrRead(card, LCR_DMAMODE0);
    // The chain ended on a master abort: the transfer did not happen.
    status = (csr & DMACSR_CHAIN_ABORTED) ? 3 : 1;
  }
  // This source is masked instead of reported; status gets no bit for it.
  if ((LcrRead(card, LCR_OPQIS) & 8) && !(LcrRead(card, LCR_OPQIM) & 8)) LcrWrite(card, LCR_OPQIM, 8);
  if ((intcsr & INTCSR_LOCAL_ACTIVE) && (intcsr & INTCSR_LOCAL_ENABLE)) status |= Miren_AVInterrupt(card);
  return status;
}

// Reads bits 0-1, while SetCardControlMode writes bits 16-17; a value of 2 is written as 0x20000.
ULONG GetCardControlMode(PTARN_CARD card) { return FpgaRead(card->priv, REG_CARD_CONTROL_MODE) & 3; }

void SetCardControlMode(PTARN_CARD card, ULONG value) {
  PTARN_CARD_PRIVATE p = card->priv;
  FpgaWriteBack(p, REG_CARD_CONTROL_MODE,
                (FpgaRead(p, REG_CARD_CONTROL_MODE) & ~0x30000u) | ((value & 3) << 16));
}

void FillTable(CardOperationsTable* t) {
  // Zeroing first makes every slot not filled below null, among them GetDMAAddress, which
  // InitMiren sets only on success.
  memset(t, 0, sizeof *t);
  for (PCARD_OP* e :
       {&t->Op0, &t->Op2, &t->Op3, &t->Op14, &t->Op50, &t->Op168, &t->Op169, &t->Op170, &t->Op171})
    *e = ReturnOne;
  for (PCARD_OP* e : {&t->Op1,   &t->Op4,   &t->Op5,   &t->Op9,   &t->Op16,  &t->Op17,  &t->Op27,  &t->Op41,
                      &t->Op42,  &t->Op52,  &t->Op100, &t->Op109, &t->Op111, &t->Op120, &t->Op121, &t->Op122,
                      &t->Op123, &t->Op141, &t->Op143, &t->Op145, &t->Op147, &t->Op149, &t->Op151})
    *e = ReturnZero;
  for (PCARD_OP* e : {&t->Op40, &t->Op43, &t->Op44, &t->Op51, &t->Op53, &t->Op142, &t->Op144, &t->Op146,
                      &t->Op148, &t->Op150, &t->Op152, &t->Op153, &t->Op154, &t->Op155, &t->Op156})
    *e = NoEffect;
  t->HasKeyOutput6 = HasKeyOutput;
  t->HasKeyOutput7 = HasKeyOutput;
  t->HasTwoSdiInputs = HasTwoSdiInputs;
  t->GetVideoInputChannelCount = GetVideoInputChannelCount;
  t->GetAudioInputChannelCount = GetAudioInputChannelCount;
  t->GetAudioOutputChannelCount = GetAudioOutputChannelCount;
  t->HasAnalogVideoOutput = HasAnalogVideoOutput;
  t->HasAnalogVideoInput = HasAnalogVideoInput;
  t->CalculateFramestoreFormats = Miren_CalculateFramestoreFormats;
  t->GetVideoChannelFrameInfo = GetVideoChannelFrameInfo;
  t->StartDmaChannel = StartDmaChannel;
  t->GetCardCapabilities = GetCardCapabilities;
  t->HandleTarnInterrupt = HandleTarnInterrupt;
  t->EnableVideoInputInterrupts = EnableVideoInputInterrupts;
  t->DisableVideoInputInterrupts = DisableVideoInputInterrupts;
  t->SetInterruptEnableBit2 = SetInterruptEnableBit2;
  t->ClearInterruptEnableBit2 = ClearInterruptEnableBit2;
  t->SetInterruptEnableBit3 = SetInterruptEnableBit3;
  t->ClearInterruptEnableBit3 = ClearInterruptEnableBit3;
  t->EnableCardInterrupts = EnableCardInterrupts;
  t->GetScaledRGB = GetScaledRGB;
  t->GetAudioRingSize = GetAudioRingSize;
  t->GetAudioInputRingAddress = GetAudioInputRingAddress;
  t->GetAudioOutputRingAddress = GetAudioOutputRingAddress;
  t->GetHancBufferAddress = Miren_GetHancBufferAddress;
  t->GetVideoOutputChannelCount = GetVideoOutputChannelCount;
  t->DisableCardInterruptSources = DisableCardInterruptSources;
  t->EnableCardInterruptSources = EnableCardInterruptSources;
  t->GetCardControlMode = GetCardControlMode;
  t->SetCardControlMode = SetCardControlMode;
  t->SetCardVideoEngine = Miren_SetVideoEngine;
  // These three fill the groups whose functions are kept private to their own source files.
  FillAvOperations(t);
  FillAnalogOperations(t);
  FillChannelOperations(t);
}

// Reset to defaults: the memory layout, formats, interrupt sources, outputs,
// audio engine, analog chips, key and input source.
void ResetCardDefaults(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  // Without a register window there is nothing to reset.
  if (!p->regs) return;
  CardOperationsTable& ops = card->ops;
  // Zero is even, the parity Miren_AVInterrupt keeps after a first field.
  p->outputInterruptCount = 0;
  p->inputInterruptCount = 0;
  p->resetWords[0] = p->resetWords[1] = 10;
  InitMirenMemoryManager(card);
  if (p->cardType != 18) {
    p->audioOutputRingAddress = 0x100000;
    p->audioRingSize = 0x100000;
  }
  if (GetAudioInputChannelCount(card)) {
    p->audioInputRingAddress = 0x100000;
    p->audioRingSize = 0x100000;
  }
  // Channels 0 and 1 are outputs, 2 and 3 inputs. The setters take pointers, so both values are
  // declared afresh in each round and a setter that changes them cannot affect the next channel.
  for (ULONG ch = 0; ch < 4; ++ch) {
    ULONG format = MEM_FMT_LS8, update = UPD_FMT_FRAME;
    if (ch < 2) {
      ops.SetVideoOutputMemoryFormat(card, &format, ch);
      ops.SetVideoOutputUpdateFormat(card, &update, ch);
    } else {
      ops.SetVideoInputMemoryFormat(card, &format, ch);
      ops.SetVideoInputUpdateFormat(card, &update, ch);
    }
  }
  ULONG mode = VID_FMT_576I_5000;
  ops.SetVideoOutputMode(card, &mode, 0);
  // Called after the formats and the output mode have been set, replacing neither but following
  // both.
  PlaceAudioRings(card);

  // Both input channels are given NO_BUFFER before the interrupt sources are switched on.
  ops.SetVideoInputStream(card, NO_BUFFER, 0, 2);
  ops.SetVideoInputStream(card, NO_BUFFER, 0, 3);
  EnableCardInterruptSources(card);
  ops.SetVideoOutputEnable(card, 1, 0);
  ops.SetVideoOutputEnable(card, 1, 1);
  ops.SetVideoOutputKeyOn(card, 0);
  ops.SetDualLinkInput(card, 0);
  p->outputVerticalFlip[0] = p->outputVerticalFlip[1] = 0;

  ops.StopAudioOutput(card);
  ops.StopAudioCapture(card, 2);
  ops.StopAudioCapture(card, 3);
  ops.ResetAudioInput(card);
  ops.ControlAudioPlayThrough(card, 0, 2);
  ops.ControlAudioPlayThrough(card, 0, 3);
  ops.SetVideoOutputHANCControl(card, 0, 0, 0);
  ops.SetVideoOutputHANCControl(card, 1, 0, 0);

  // Has to run before the lines below that read outputSignalType and inputConnector from
  // p->analog.
  LoadAnalogAttributes(card);
  LONG signalType = p->analog.outputSignalType;
  ApplyAnalogAttribute(card, ANALOG_OUTPUT_SIGNAL_TYPE, &signalType, 2);

  for (ULONG ch = 0; ch < 2; ++ch) {
    p->keyMode[ch] = 0;
    ULONG control = FpgaRead(p, REG_OUTPUT_CONTROL[ch]) & ~CTRL_KEY_CONTROL;
    // Premultiply is dropped only where the key is on; the key control bits are cleared in either
    // case.
    if (control & CTRL_KEY_ON) control &= ~CTRL_PREMULTIPLY;
    FpgaWriteBack(p, REG_OUTPUT_CONTROL[ch], control);
  }

  const LONG connector = p->analog.inputConnector;
  // Connector 111 selects SDI A and 127 SDI B; any other value falls back to the analog input.
  // Only channel 2 is set here.
  ops.SetVideoInputSource(card,
                          connector == 111   ? VIDEO_SOURCE_SDI_A
                          : connector == 127 ? VIDEO_SOURCE_SDI_B
                                             : VIDEO_SOURCE_ANALOG,
                          2);
  // A copy, because the attribute call takes a pointer to a value it may change.
  LONG stored = connector;
  ApplyAnalogAttribute(card, ANALOG_INPUT_CONNECTOR, &stored, 2);

  // Sets bits 28 and 29; the serial port functions write them back as they read them, so they stay
  // set.
  FpgaWrite(p, REG_SERIAL_DATA, FpgaRead(p, REG_SERIAL_DATA) | 0x30000000);
}

}  // namespace

// Null means the code is not in the table. The row belongs to the table and must not be freed.
const CardCodeRow* FindCardCode(ULONG cardCode) {
  for (const CardCodeRow& row : kCardCodes)
    if (row.cardCode == cardCode) return &row;
  return nullptr;
}

LONG Initialize_TarnCard_API(PTARN_CARD card, const UCHAR* image, ULONG length) {
  CardTrace("Initialize_TarnCard_API  \n");
  if (!card) return 0;
  CardTrace("Initialize_TarnCard_API devExt %lx \n", card);
  return InitMiren(card, image, length);
}

// Allocates the private context, finds the card's row, loads the image, sets up the bridge and
// applies the defaults; 0 means success, -1 failure. After a failed lookup or load the context
// stays allocated with regs null, and Shutdown_TarnCard_API frees it.
LONG InitMiren(PTARN_CARD card, const UCHAR* image, ULONG length) {
  if (card->priv) {  // a second start of the same card context
    ExFreePoolWithTag(card->priv, TARN_POOL_TAG);
    card->priv = nullptr;
  }
  FillTable(&card->ops);
  auto* p = static_cast<PTARN_CARD_PRIVATE>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(TARN_CARD_PRIVATE), TARN_POOL_TAG));
  if (!p) return -1;
  memset(p, 0, sizeof *p);
  InitI2cLock(p);
  card->priv = p;
  p->spare = 0;
  p->cardType = 13;
  p->keyMode[0] = p->keyMode[1] = 0;
  // Without a bridge the window is null, and the fallback values further down are used.
  volatile ULONG* window = card->bridge ? card->bridge->Fpga : nullptr;
  p->regs = window;

  const CardCodeRow* row = FindCardCode(card->cardCode);
  if (!row) {
    p->regs = nullptr;  // not a card this layer knows: leave its registers alone
    return -1;
  }
  LONG loaded;
  if (row->loader == CardLoader::Miren) {
    // Bits 6 and 24 are off during this load and set again once it has succeeded.
    LcrWriteBack(card, LCR_LBRD0, LcrRead(card, LCR_LBRD0) & ~0x1000040u);
    loaded = miren_load_rbf(card, image, length);
  } else {
    // No register access through p->regs during this loader; the window is put back after success.
    p->regs = nullptr;
    loaded = tolv_load_rbf(card, image, length);
  }
  if (loaded == -1) {
    // The FPGA holds no image: its window answers nothing the layer can use.
    p->regs = nullptr;
    return -1;
  }

  p->regs = window;
  LcrWriteBack(card, LCR_LBRD0, LcrRead(card, LCR_LBRD0) | 0x1000040);
  // The mask keeps the unrelated mode bits, and the OR sets the channel's fixed set-up, including
  // bit 17 that HandleTarnInterrupt tests.
  const ULONG mode = LcrWriteBack(card, LCR_DMAMODE0, (LcrRead(card, LCR_DMAMODE0) & 0xFFC727FF) | 0x727C3);
  CardTrace("[%s]  DMA0_MODE reg %x \n", "setup_plx_dmachannel", mode);
  p->spare = 0;
  LcrWrite(card, LCR_INTCSR, (LcrRead(card, LCR_INTCSR) | 0x40900) & 0xFFF6F9FF);

  // Starting values with everything present; the card's row replaces them when registers are
  // available.
  p->keyOutput = p->capability2 = p->capability3 = p->capability4 = p->capability5 = 1;
  p->hasAnalogAudio = p->hasAesAudio = 1;
  p->audioSource[0] = AUDIO_SOURCE_NONE;

  // With no window, type 13 with two channels of each kind is assumed; memorySize stays zero and
  // the defaults are not applied.
  if (!p->regs) {
    p->cardType = 13;
    p->outputChannels = p->inputChannels = p->sdiInputs = 2;
  } else {
    // Three reads are thrown away and only the fourth is used.
    for (int i = 0; i < 3; ++i) (void)FpgaRead(p, REG_FIRMWARE_VERSION);
    const ULONG version = FpgaRead(p, REG_FIRMWARE_VERSION);
    CardTrace("[%s] %x  %x \n", "InitMiren", version & 0xFF, (version >> 6) & 0xFF);
    p->memorySize = row->memorySize;
    p->cardType = row->cardType;
    p->outputChannels = row->outputs;
    p->inputChannels = row->inputs;
    p->sdiInputs = row->sdiInputs;
    p->keyOutput = row->keyOutput;
    p->hasAesAudio = row->aesAudio;
    p->hasAnalogAudio = row->analogAudio;
    // Types 22, 23 and 24 lose capabilities 2 to 5, so GetCardCapabilities leaves out 0x1000000
    // and 0x800000 for them.
    const ULONG flags = (row->cardType == 22 || row->cardType == 23 || row->cardType == 24) ? 0 : 1;
    p->capability2 = p->capability3 = p->capability4 = p->capability5 = flags;
    if (row->cardType == 20) CardTrace("single linke pro\n");
    // Comes after the row has been copied, since the reset depends on card type and channel counts
    // and calls through the filled table.
    ResetCardDefaults(card);
  }
  card->ops.GetDMAAddress = Miren_GetDMAAddress;
  return 0;
}

// The order matters: relays and card sources need the table and the context, the bridge is shut
// next, and only then is the context freed. A repeated call finds priv null and skips the first
// and last part.
void Shutdown_TarnCard_API(PTARN_CARD card) {
  if (!card) return;
  if (card->priv) {
    card->ops.SetVideoOutputBypassRelay(card, 0, 1);
    card->ops.SetVideoOutputBypassRelay(card, 1, 1);
    DisableCardInterruptSources(card);
  }
  // Clears the same bits as EnableCardInterrupts with 0, and does so even when no context exists.
  LcrWrite(card, LCR_INTCSR, LcrRead(card, LCR_INTCSR) & ~0x50900u);
  if (card->priv) {
    // Freed only after the interrupts are off, because Miren_AVInterrupt reads the context without
    // testing it for null.
    ExFreePoolWithTag(card->priv, TARN_POOL_TAG);
    card->priv = nullptr;
  }
  // Nothing may reach the freed context through the table.
  memset(&card->ops, 0, sizeof card->ops);
}
