// The video channels' registers: frame addresses, memory and update formats,
// the output raster, input sources and signals, HANC capture and insertion,
// key and premultiplier, output enables, flips, safe-area overlays, bypass
// relays, dual-link input, connector routing; and the audio engine's
// registers.
#include "CardPrivate.h"
#include "CardTables.h"

namespace {

// Bits of the port registers. Bits 0 and 1 together say what a connector carries: bit 1 is the
// channel number (0 or 1) and bit 0 marks the port as the key link of that channel.
// SetConnectorRouting rewrites the two as a pair.
constexpr ULONG PORT_KEY_LINK = 1u << 0;
constexpr ULONG PORT_CHANNEL = 1u << 1;
constexpr ULONG PORT_HANC = 1u << 8;
constexpr ULONG PORT_CARD_OUTPUT = 1u << 9;
constexpr ULONG PORT_TITLE_SAFE = 1u << 16;
constexpr ULONG PORT_PICTURE_SAFE = 1u << 17;
// The two INPUT_ bits belong to the input HANC control registers. INPUT_HANC_CAPTURE has the same
// position as PORT_HANC, but that one sits in a port register, so they are not interchangeable.
constexpr ULONG INPUT_DUAL_LINK = 1u << 10;
constexpr ULONG INPUT_HANC_CAPTURE = 1u << 8;
// GetConnectorRouting pairs this array by index with its own list of connector codes, so the order
// SDI A, SDI B, analog must stay the same in both.
constexpr ULONG PORTS[3] = {REG_SDI_PORT_A, REG_SDI_PORT_B, REG_ANALOG_PORT};
// Everything in an output control word that takes part in naming the format. A new format has to
// clear all of it first, or a bit left from the old format would make OutputFormatOf match another
// entry.
constexpr ULONG OUTPUT_FORMAT_MASK = CTRL_FORMAT_MASK | CTRL_FORMAT_BIT22 | CTRL_SCALED_RGB;

// Channels 0 and 1 are outputs, 2 and 3 are inputs. The public operations test this before
// touching a register, because the per-direction register and state arrays have two entries each.
bool IsOutput(ULONG channel) { return channel < 2; }
bool IsInput(ULONG channel) { return channel == 2 || channel == 3; }
// The formats that may carry CTRL_SCALED_RGB on top of their table code, and which use the
// premultiplier when no key is on.
bool IsRgbFormat(ULONG format) {
  return format == 0 || format == 4 || format == 5 || format == 6 || format == 7 || format == 9;
}

// The caller must have checked IsInput: the index is unsigned, so channel 0 or 1 would wrap far
// past the two-entry array.
ULONG InputControl(PTARN_CARD_PRIVATE p, ULONG channel) {
  return FpgaRead(p, REG_INPUT_CONTROL[channel - 2]);
}
ULONG OutputControl(PTARN_CARD_PRIVATE p, ULONG channel) { return FpgaRead(p, REG_OUTPUT_CONTROL[channel]); }
void SetInputControl(PTARN_CARD_PRIVATE p, ULONG channel, ULONG v) {
  FpgaWriteBack(p, REG_INPUT_CONTROL[channel - 2], v);
}
void SetOutputControl(PTARN_CARD_PRIVATE p, ULONG channel, ULONG v) {
  FpgaWriteBack(p, REG_OUTPUT_CONTROL[channel], v);
}

// Sets or clears one bit and keeps the rest of the word. `on` is a bool, so a ULONG flag passed by
// a caller counts as on for any non-zero value, not just for 1.
ULONG Bit(ULONG v, ULONG bit, bool on) { return on ? (v | bit) : (v & ~bit); }

// The memory format an output control word holds; `geometry` sees an RGB
// format through its scaled-colour bit.
ULONG OutputFormatOf(ULONG control, bool geometry) {
  const ULONG code = control & OUTPUT_FORMAT_MASK;
  for (ULONG f = 0; f < GEOMETRY_FORMATS; ++f) {
    if (kOutputFormatCode[f] == code) return f;
    // A scaled RGB word equals no plain RGB code, since the extra bit differs. Adding the bit to
    // the table code before comparing lets the geometry still find the real format, for example
    // format 4 stored as its code plus CTRL_SCALED_RGB.
    if (geometry && IsRgbFormat(f) && (kOutputFormatCode[f] | CTRL_SCALED_RGB) == code) return f;
  }
  // A code that is not in the table is reported as VUYA, so callers always get an index they can
  // use for geometry.
  return MEM_FMT_VUYA;
}

// Inputs have their own code table and a narrower mask than outputs: the scaled-colour bit plays
// no part here. An unlisted code reads as VUYA.
ULONG InputFormatOf(ULONG control) {
  const ULONG code = control & CTRL_FORMAT_MASK;
  for (ULONG f = 0; f < GEOMETRY_FORMATS; ++f)
    if (kInputFormatCode[f] == code) return f;
  return MEM_FMT_VUYA;
}

ULONG UpdateOf(ULONG control) { return (control & CTRL_FIELD_UPDATE) ? UPD_FMT_FIELD : UPD_FMT_FRAME; }

// DetectedInputMode counts inputs from 0, hence the channel minus 2. With no signal a real mode
// stands in for the invalid one, so the channel still gets a frame geometry.
ULONG InputGeometryMode(PTARN_CARD_PRIVATE p, ULONG channel) {
  const ULONG mode = DetectedInputMode(p, channel - 2);
  return mode == VID_INVALID ? ULONG(VID_FMT_576I_5000) : mode;
}

// Mode and memory format are read back from the registers, while the update format comes from the
// caller. It therefore has to run after the register writes, or it would compute the geometry of
// the old settings.
void RefreshOutputGeometry(PTARN_CARD card, ULONG channel, ULONG update) {
  PTARN_CARD_PRIVATE p = card->priv;
  fill_video_frame_info(CurrentOutputMode(card), OutputFormatOf(OutputControl(p, channel), true), update,
                        &p->channel[channel]);
}

// --- Frame addresses -------------------------------------------------------------------
void SetVideoOutStream(PTARN_CARD card, ULONG bufferId, ULONG spare, ULONG channel) {
  if (!IsOutput(channel) || !card->priv->regs) return;
  const ULONG address = Miren_CalculateFrameAddress(card, channel, bufferId);
  FpgaWriteBack(card->priv, REG_OUTPUT_FRAME_ADDRESS[channel], address);
  CardTrace("[%s:%d] [FrameId:Address] = [%4d:%8x]\n", "Miren_SetVideoOutStream", channel, bufferId, address);
}

void SetVideoInputStream(PTARN_CARD card, ULONG bufferId, ULONG on, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel) || !p->regs) return;
  // NO_BUFFER leaves the frame address alone, so a caller can switch capture on or off by itself.
  // A new address is written before the capture bit below, so that capture does not start on the
  // previous buffer.
  if (bufferId != NO_BUFFER)
    FpgaWriteBack(p, REG_INPUT_FRAME_ADDRESS[channel - 2],
                  Miren_CalculateFrameAddress(card, channel, bufferId));
  // A fifo slot never takes a frame larger than itself: the card would write
  // on into the next buffer.
  if (on && p->channel[channel].engine != FRAMESTORE && !TarnCardFifoSlotFits(card, channel)) on = 0;
  // The bit is written even when the size test refused the request, so a refused start also ends a
  // capture that was already running.
  SetInputControl(p, channel, Bit(InputControl(p, channel), CTRL_CAPTURE, on));
}

// --- Formats -----------------------------------------------------------------------------
ULONG GetVideoInputMemoryFormat(PTARN_CARD card, ULONG channel) {
  if (!IsInput(channel) || !card->priv->regs) return 0;
  return InputFormatOf(InputControl(card->priv, channel));
}

// `format` is both request and answer. A value outside the table changes no format bits, and the
// caller still gets back what the register holds. For a channel that is not an input the function
// returns 0 and leaves `format` untouched.
ULONG SetVideoInputMemoryFormat(PTARN_CARD card, ULONG* format, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel) || !p->regs) return 0;
  if (*format < GEOMETRY_FORMATS)
    SetInputControl(p, channel, (InputControl(p, channel) & ~CTRL_FORMAT_MASK) | kInputFormatCode[*format]);
  *format = GetVideoInputMemoryFormat(card, channel);
  // Must follow the register write, because the refresh reads the format from there. It can also
  // clear the capture bit when the new format makes the frame too large for its fifo slot.
  RefreshInputGeometry(card, channel);
  return FramestoreBufferCount(card);
}

ULONG GetVideoOutputMemoryFormat(PTARN_CARD card, ULONG channel) {
  if (!IsOutput(channel) || !card->priv->regs) return 0;
  return OutputFormatOf(OutputControl(card->priv, channel), false);
}

ULONG SetVideoOutputMemoryFormat(PTARN_CARD card, ULONG* format, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsOutput(channel) || !p->regs) return 0;
  const ULONG f = *format;
  // An unknown format skips the whole rewrite, and the code below then only reports the current
  // one.
  if (f < GEOMETRY_FORMATS) {
    ULONG control = (OutputControl(p, channel) & ~OUTPUT_FORMAT_MASK) | kOutputFormatCode[f];
    if (IsRgbFormat(f) && p->channel[channel].scaledRgb) control |= CTRL_SCALED_RGB;
    // RGB and LS10 frames use the premultiplier unless the key output is on; other formats have it
    // off. With CTRL_KEY_ON set, choosing an RGB format clears CTRL_PREMULTIPLY; with it clear,
    // the same call sets it.
    if (IsRgbFormat(f) || f == MEM_FMT_LS10) {
      control = Bit(control, CTRL_PREMULTIPLY, !(control & CTRL_KEY_ON));
    } else {
      control &= ~CTRL_PREMULTIPLY;
    }
    SetOutputControl(p, channel, control);
  }
  *format = GetVideoOutputMemoryFormat(card, channel);
  // The update format is taken from the register again, since this call changes only the memory
  // format and must not alter the other half of the geometry.
  RefreshOutputGeometry(card, channel, UpdateOf(OutputControl(p, channel)));
  return FramestoreBufferCount(card);
}

ULONG SetVideoInputUpdateFormat(PTARN_CARD card, ULONG* format, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel) || !p->regs) return 0;
  // Values above UPD_FMT_FRAME are treated as a query: the bit stays as it is and the line below
  // returns the present setting.
  if (*format <= UPD_FMT_FRAME)
    SetInputControl(p, channel, Bit(InputControl(p, channel), CTRL_FIELD_UPDATE, *format == UPD_FMT_FIELD));
  *format = UpdateOf(InputControl(p, channel));
  RefreshInputGeometry(card, channel);
  return FramestoreBufferCount(card);
}

ULONG GetVideoInputUpdateFormat(PTARN_CARD card, ULONG channel) {
  if (!IsInput(channel) || !card->priv->regs) return 0;
  return UpdateOf(InputControl(card->priv, channel));
}

// Works like the input version, but on the output control word. The refreshed geometry uses the
// value read back, not the one asked for, so an out-of-range request cannot reach it.
ULONG SetVideoOutputUpdateFormat(PTARN_CARD card, ULONG* format, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsOutput(channel) || !p->regs) return 0;
  if (*format <= UPD_FMT_FRAME)
    SetOutputControl(p, channel, Bit(OutputControl(p, channel), CTRL_FIELD_UPDATE, *format == UPD_FMT_FIELD));
  *format = UpdateOf(OutputControl(p, channel));
  RefreshOutputGeometry(card, channel, *format);
  return FramestoreBufferCount(card);
}

ULONG GetVideoOutputUpdateFormat(PTARN_CARD card, ULONG channel) {
  if (!IsOutput(channel) || !card->priv->regs) return 0;
  return UpdateOf(OutputControl(card->priv, channel));
}

// There is no channel argument because both outputs run from one mode, held in a single register.
ULONG GetVideoOutputRaster(PTARN_CARD card) { return CurrentOutputMode(card); }

// The card paces its output from the mode in register 0x1C, so every mode
// the card has a geometry for goes there, the high-definition ones included.
ULONG SetVideoOutputMode(PTARN_CARD card, ULONG* mode, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return 0;
  if (*mode < GEOMETRY_MODES) {
    const ULONG v = FpgaRead(p, REG_OUTPUT_MODE_I2C);
    // The mode occupies bits 8 to 15 and the other bits of the register are kept. Mode 5, for
    // example, clears 0xFF00 and then ORs in 0x0500; CurrentOutputMode shifts it back down by 8.
    FpgaWriteBack(p, REG_OUTPUT_MODE_I2C, (v & ~0xFF00u) | (*mode << 8));
  }
  *mode = CurrentOutputMode(card);
  const ULONG update = channel < 4 ? p->channel[channel].updateFormat : ULONG(UPD_FMT_FRAME);
  // One mode drives both outputs, so both geometries are recomputed, whichever channel the caller
  // named.
  for (ULONG ch = 0; ch < 2; ++ch) RefreshOutputGeometry(card, ch, update);
  // The stored analog output signal type is applied again after every call, so it is set up
  // against the mode now in force. The call gets a local copy, not the stored field.
  LONG signalType = p->analog.outputSignalType;
  ApplyAnalogAttribute(card, ANALOG_OUTPUT_SIGNAL_TYPE, &signalType, 2);
  return FramestoreBufferCount(card);
}

// Each memory and update setter ignores a channel of the other direction and then leaves its
// argument alone. So output and input setters can be called in turn with the same channel, and
// just one of each pair acts.
ULONG SetVideoChannelFormats(PTARN_CARD card, ULONG* memoryFormat, ULONG* videoMode, ULONG* updateFormat,
                             ULONG spare, ULONG channel) {
  if (!card->priv->regs) return 0;
  CardOperationsTable& ops = card->ops;
  ops.SetVideoOutputMemoryFormat(card, memoryFormat, channel);
  ops.SetVideoInputMemoryFormat(card, memoryFormat, channel);
  ops.SetVideoOutputUpdateFormat(card, updateFormat, channel);
  ops.SetVideoInputUpdateFormat(card, updateFormat, channel);
  // This setter does not check the channel's direction, so giving formats to an input channel also
  // sets the mode of the two outputs.
  ops.SetVideoOutputMode(card, videoMode, channel);
  return FramestoreBufferCount(card);
}

// --- Input source and signal ------------------------------------------------------------
// The source an input control word selects.
ULONG SourceOf(ULONG control) {
  const ULONG source = control & 0xFF;
  if (source == 0) return VIDEO_SOURCE_SDI_A;
  if (source == 1) return VIDEO_SOURCE_SDI_B;
  if (source == 128) return VIDEO_SOURCE_ANALOG;
  return source;
}

ULONG GetVideoInputSource(PTARN_CARD card, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel) || !p->regs) return 0;
  const ULONG control = InputControl(p, channel);
  const ULONG source = SourceOf(control);
  CardTrace("[%s:%d]video_in_channel_control_reg %x input_source %d \n", "Miren_GetVideoInputSource", channel,
            control, source);
  return source;
}

// Declared ahead because SetVideoInputSource has to switch HANC off before it changes the source.
void SetVideoInputHANCControl(PTARN_CARD card, ULONG channel, ULONG on, ULONG bufferId);
void SetVideoInputHANCEnable(PTARN_CARD card, ULONG channel, ULONG on);

ULONG SetVideoInputSource(PTARN_CARD card, ULONG source, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel) || !p->regs) return source;
  // HANC capture must be stopped before the selector changes. SetVideoInputHANCControl picks the
  // receiver's register from the source currently selected, so after the change it would reach the
  // new receiver and leave the old one capturing.
  SetVideoInputHANCControl(card, channel, 0, NO_BUFFER);
  SetVideoInputHANCEnable(card, channel, 0);
  // Requests the card can't meet are replaced: SDI B on a card with one SDI input becomes SDI A,
  // and anything that is not SDI becomes analog, or SDI A if there is no analog input. The return
  // value tells the caller what was really selected.
  if (source == VIDEO_SOURCE_SDI_B && p->sdiInputs < 2) source = VIDEO_SOURCE_SDI_A;
  const bool sdi = source == VIDEO_SOURCE_SDI_A || (source == VIDEO_SOURCE_SDI_B && p->sdiInputs >= 2);
  if (!sdi) source = card->ops.HasAnalogVideoInput(card) ? VIDEO_SOURCE_ANALOG : VIDEO_SOURCE_SDI_A;
  ULONG control = InputControl(p, channel);
  // The audio input control follows the video source in two bytes, bits 0 to 7 and 16 to 23. Both
  // are cleared here and then get the same value: 0x40 for analog, 0x01 for SDI B, 0 for SDI A.
  ULONG audio = FpgaRead(p, REG_AUDIO_INPUT_CONTROL) & ~0x00FF00FFu;
  if (source == VIDEO_SOURCE_ANALOG) {
    // Clears bits 0 to 6 and sets bit 7, so the low byte becomes exactly 0x80, the 128 that
    // SourceOf reads as analog. The SDI B branch leaves 0x01 in the same way, and SDI A leaves 0.
    control = (control & ~0x7Fu) | 0x80;
    audio |= 0x400040;
  } else if (source == VIDEO_SOURCE_SDI_B) {
    control = (control & ~0xFEu) | 0x01;
    audio |= 0x10001;
  } else {
    control &= ~0xFFu;
  }
  SetInputControl(p, channel, control);
  FpgaWriteBack(p, REG_AUDIO_INPUT_CONTROL, audio);
  return source;
}

// The video mode the receiver of an input source detects now (the invalid
// mode without a signal), read as the interrupt reads it: plain register
// reads, callable under the interrupt lock.
ULONG ReceiverSignal(PTARN_CARD_PRIVATE p, ULONG source) {
  switch (source) {
    case VIDEO_SOURCE_SDI_A:
      // The mode byte counts only while the receiver's own status bit is set: bit 24 for SDI A,
      // bit 30 for SDI B, and bit 4 of the analog interrupt register for analog. Without it the
      // byte is ignored and the answer is VID_INVALID.
      return (FpgaRead(p, REG_AV_INTERRUPT) & (1u << 24)) ? FpgaRead(p, REG_INPUT_HANC_CONTROL_A) & 0xFF
                                                          : ULONG(VID_INVALID);
    case VIDEO_SOURCE_SDI_B:
      return (FpgaRead(p, REG_AV_INTERRUPT) & (1u << 30)) ? FpgaRead(p, REG_INPUT_HANC_CONTROL_B) & 0xFF
                                                          : ULONG(VID_INVALID);
    case VIDEO_SOURCE_ANALOG:
      return (FpgaRead(p, REG_ANALOG_INTERRUPT) & (1u << 4)) ? FpgaRead(p, REG_ANALOG_INPUT_STATUS) & 0xFF
                                                             : ULONG(VID_INVALID);
    default:
      return VID_INVALID;
  }
}

// SDI sources are answered from registers alone, but an analog source is asked over I2C.
// TarnCardInputSignal gives the answer without that bus traffic.
ULONG GetVideoInputSignal(PTARN_CARD card, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel) || !p->regs) return VID_INVALID;
  ULONG mode = VID_INVALID;
  switch (const ULONG source = GetVideoInputSource(card, channel)) {
    case VIDEO_SOURCE_SDI_A:
    case VIDEO_SOURCE_SDI_B:
      mode = ReceiverSignal(p, source);
      break;
    case VIDEO_SOURCE_ANALOG: {
      // Sends 0x10 to the device at 0x20, then reads one byte back from it. The count of 1 in the
      // list must match the size of the buffer passed below.
      static const ULONG query[] = {
          I2C_WRITE_ADDRESS | 0x20, 0x10, I2C_READ_ADDRESS | 0x20, 1, I2C_STOP, I2C_END};
      UCHAR status = 0;
      // The mode register is read only if the transfer succeeded and bit 0 of the returned byte is
      // set. A failed transfer is therefore reported like a missing signal.
      if (I2C_sequence(card, query, LONG(sizeof query / sizeof query[0]), &status, 1) == I2C_OK &&
          (status & 1))
        mode = FpgaRead(p, REG_ANALOG_INPUT_STATUS) & 0xFF;
      break;
    }
    default:
      break;
  }
  CardTrace("[%s] Channel %d VideoSignal %d \n", "Miren_GetVideoInputSignal", channel, mode);
  return mode;
}

// --- HANC ---------------------------------------------------------------------------------
void SetVideoInputHANCControl(PTARN_CARD card, ULONG channel, ULONG on, ULONG bufferId) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel) || !p->regs) return;
  const ULONG source = GetVideoInputSource(card, channel);
  // Only the two SDI receivers have HANC registers, so for an analog source the call does nothing.
  if (source != VIDEO_SOURCE_SDI_A && source != VIDEO_SOURCE_SDI_B) return;
  const ULONG controlReg = source == VIDEO_SOURCE_SDI_A ? REG_INPUT_HANC_CONTROL_A : REG_INPUT_HANC_CONTROL_B;
  const ULONG addressReg = source == VIDEO_SOURCE_SDI_A ? REG_INPUT_HANC_ADDRESS_A : REG_INPUT_HANC_ADDRESS_B;
  // The buffer address goes in before the capture bit, so a capture starting here uses the new
  // buffer. NO_BUFFER keeps the old address, which is how SetVideoInputSource stops capture.
  if (bufferId != NO_BUFFER)
    FpgaWriteBack(p, addressReg, Miren_GetHancBufferAddress(card, channel, bufferId));
  const ULONG control = FpgaRead(p, controlReg);
  // The register is written only if the bit really changes; calling this for each new buffer
  // during a capture updates just the address.
  if (bool(control & INPUT_HANC_CAPTURE) != bool(on))
    FpgaWrite(p, controlReg, Bit(control, INPUT_HANC_CAPTURE, on));
  CardTrace("[%s] channel %d on %d\n", "Miren_SetVideoInputHANCControl", channel, on);
}

// This is the enable in the channel's own control word. The capture bit in
// SetVideoInputHANCControl is separate and belongs to the receiver, which is why a source change
// turns off both.
void SetVideoInputHANCEnable(PTARN_CARD card, ULONG channel, ULONG on) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel) || !p->regs) return;
  SetInputControl(p, channel, Bit(InputControl(p, channel), CTRL_HANC_ENABLE, on));
}

ULONG GetVideoInputHANCEnable(PTARN_CARD card, ULONG channel) {
  if (!IsInput(channel) || !card->priv->regs) return 0;
  return (InputControl(card->priv, channel) & CTRL_HANC_ENABLE) ? 1 : 0;
}

ULONG SetVideoOutputHANCControl(PTARN_CARD card, ULONG channel, ULONG on, ULONG bufferId) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsOutput(channel) || !p->regs) return 0;
  // With a key mode stored for channel 1, starting HANC on channel 0 serves both SDI ports,
  // whatever channel each one carries. In all other cases only the ports routed to the given
  // channel are touched.
  const bool both = channel == 0 && on && p->keyMode[1];
  const ULONG ports[2] = {REG_SDI_PORT_A, REG_SDI_PORT_B};
  const ULONG addresses[2] = {REG_OUTPUT_HANC_ADDRESS_A, REG_OUTPUT_HANC_ADDRESS_B};
  for (int i = 0; i < 2; ++i) {
    const ULONG port = FpgaRead(p, ports[i]);
    if (!both && ((port & PORT_CHANNEL) >> 1) != channel) continue;
    // The address is cut to its low 29 bits and written before insertion is enabled. When
    // switching off it is not written at all, so `bufferId` is then unused and callers may pass 0.
    if (on) FpgaWrite(p, addresses[i], Miren_GetHancBufferAddress(card, channel, bufferId) & 0x1FFFFFFF);
    if (bool(port & PORT_HANC) != bool(on)) FpgaWriteBack(p, ports[i], Bit(port, PORT_HANC, on));
  }
  CardTrace("[%s] channel %d on %d\n", "Miren_SetVideoOutputHANCControl", channel, on);
  // The result is not a success flag but the channel number that SDI port B carries, read after
  // the changes.
  return (FpgaRead(p, REG_SDI_PORT_B) >> 1) & 1;
}

void SetVideoOutputHANCEnable(PTARN_CARD card, ULONG channel, ULONG on) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsOutput(channel) || !p->regs) return;
  SetOutputControl(p, channel, Bit(OutputControl(p, channel), CTRL_HANC_ENABLE, on));
}

ULONG GetVideoOutputHANCEnable(PTARN_CARD card, ULONG channel) {
  if (!IsOutput(channel) || !card->priv->regs) return 0;
  return (OutputControl(card->priv, channel) & CTRL_HANC_ENABLE) ? 1 : 0;
}

// --- Key, enable, flips, overlays, relays ----------------------------------------------------
void SetVideoOutputKeyOn(PTARN_CARD card, ULONG on) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return;
  ULONG control = OutputControl(p, 0);
  ULONG portB = FpgaRead(p, REG_SDI_PORT_B);
  // On a card without key output a request for "on" takes the off branch, which also clears any
  // key state left in the registers.
  if (on && p->keyOutput) {
    control |= CTRL_KEY_ON;
    // Key output and premultiplier exclude each other unless key control is active, in which case
    // the premultiplier stays as it was. Turning the key off sets it again.
    if (!(control & CTRL_KEY_CONTROL)) control &= ~CTRL_PREMULTIPLY;
    portB |= PORT_KEY_LINK;
  } else {
    control = (control & ~CTRL_KEY_ON) | CTRL_PREMULTIPLY;
    portB &= ~PORT_KEY_LINK;
  }
  SetOutputControl(p, 0, control);
  FpgaWriteBack(p, REG_SDI_PORT_B, portB);
}

ULONG GetVideoOutputKeyOn(PTARN_CARD card) {
  if (!card->priv->regs) return 0;
  return (OutputControl(card->priv, 0) & CTRL_KEY_ON) ? 1 : 0;
}

void SetVideoOutputKeyV4444(PTARN_CARD card, ULONG on) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return;
  const ULONG control = OutputControl(p, 0);
  // The 4444 bit has a meaning only with the key on, so otherwise the request is dropped. The
  // getter below returns 2 for that state, to tell it from a plain 0.
  if (control & CTRL_KEY_ON) SetOutputControl(p, 0, Bit(control, CTRL_KEY_4444, on));
}

ULONG GetVideoOutputKeyV4444(PTARN_CARD card) {
  if (!card->priv->regs) return 0;
  const ULONG control = OutputControl(card->priv, 0);
  if (!(control & CTRL_KEY_ON)) return 2;
  return (control & CTRL_KEY_4444) ? 1 : 0;
}

ULONG GetKeyControl(PTARN_CARD card, ULONG channel) {
  if (!IsOutput(channel) || !card->priv->regs) return 0;
  const ULONG control = OutputControl(card->priv, channel);
  // SetKeyControl sets both bits, so key control is reported only if both are present. If
  // something else clears the premultiplier, this reads 0 even though CTRL_KEY_CONTROL may still
  // be set.
  return (control & CTRL_PREMULTIPLY) ? ((control & CTRL_KEY_CONTROL) ? 1 : 0) : 0;
}

void SetKeyControl(PTARN_CARD card, ULONG channel, ULONG on) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsOutput(channel) || !p->regs) return;
  // The old state is taken before anything changes, because it decides below whether HANC
  // insertion for channel 1 has to be stopped.
  const ULONG wasOn = GetKeyControl(card, channel);
  // SetVideoOutputHANCControl consults this for channel 1 when it decides whether channel 0 feeds
  // both ports. SetPreMultiplierControl stores into the same field, so the later of the two calls
  // wins.
  p->keyMode[channel] = on;
  ULONG control = OutputControl(p, channel);
  if (on) {
    control |= CTRL_PREMULTIPLY | CTRL_KEY_CONTROL;
  } else {
    control &= ~CTRL_KEY_CONTROL;
    // Without key control, an active key again rules out the premultiplier. If no key is on, the
    // premultiplier keeps its present setting.
    if (control & CTRL_KEY_ON) control &= ~CTRL_PREMULTIPLY;
  }
  // Leaving key control on channel 1 ends its HANC insertion. That call changes only port
  // registers, so the control word read above is still current when it is written below.
  if (wasOn && channel == 1 && !on) SetVideoOutputHANCControl(card, 1, 0, 0);
  SetOutputControl(p, channel, control);
}

ULONG GetPreMultiplierControl(PTARN_CARD card, ULONG channel) {
  if (!card->priv->regs) return 0;
  // Any channel other than 1 reads channel 0, unlike the setter, which ignores channels that are
  // not outputs.
  return (OutputControl(card->priv, channel == 1 ? 1 : 0) & CTRL_PREMULTIPLY) ? 1 : 0;
}

void SetPreMultiplierControl(PTARN_CARD card, ULONG channel, ULONG on) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsOutput(channel) || !p->regs) return;
  const ULONG wasOn = GetPreMultiplierControl(card, channel);
  p->keyMode[channel] = on;
  if (wasOn && channel == 1 && !on) SetVideoOutputHANCControl(card, 1, 0, 0);
  SetOutputControl(p, channel, Bit(OutputControl(p, channel), CTRL_PREMULTIPLY, on));
}

void SetVideoOutputEnable(PTARN_CARD card, ULONG on, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsOutput(channel) || !p->regs) return;
  // The hardware bit means "video off", so the flag is inverted here and again in the getter.
  SetOutputControl(p, channel, Bit(OutputControl(p, channel), CTRL_VIDEO_OFF, !on));
}

ULONG GetVideoOutputEnable(PTARN_CARD card, ULONG channel) {
  if (!IsOutput(channel) || !card->priv->regs) return 0;
  return (OutputControl(card->priv, channel) & CTRL_VIDEO_OFF) ? 0 : 1;
}

// The flips are only remembered in the card's private data; none of these four functions touches a
// register, so they also work before the registers are mapped.
ULONG GetVideoInputVerticalFlip(PTARN_CARD card, ULONG channel) {
  return IsInput(channel) ? card->priv->inputVerticalFlip[channel - 2] : 0;
}
void SetVideoInputVerticalFlip(PTARN_CARD card, ULONG value, ULONG channel) {
  if (IsInput(channel)) card->priv->inputVerticalFlip[channel - 2] = value;
}
ULONG GetVideoOutputVerticalFlip(PTARN_CARD card, ULONG channel) {
  return IsOutput(channel) ? card->priv->outputVerticalFlip[channel] : 0;
}
void SetVideoOutputVerticalFlip(PTARN_CARD card, ULONG value, ULONG channel) {
  if (IsOutput(channel)) card->priv->outputVerticalFlip[channel] = value;
}

// Overlay bits belong to connectors, not channels, so the bit is set on each port that now carries
// the channel. Routing changes keep these bits: a port moved to another channel takes its overlay
// setting along.
void SetOverlay(PTARN_CARD card, ULONG bit, ULONG on, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return;
  for (ULONG reg : PORTS) {
    const ULONG port = FpgaRead(p, reg);
    if (((port & PORT_CHANNEL) >> 1) == channel) FpgaWriteBack(p, reg, Bit(port, bit, on));
  }
}
ULONG GetOverlay(PTARN_CARD card, ULONG bit, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return 0;
  // One port with the overlay is enough to report it as on, even if another port carrying the same
  // channel has it off.
  for (ULONG reg : PORTS) {
    const ULONG port = FpgaRead(p, reg);
    if (((port & PORT_CHANNEL) >> 1) == channel && (port & bit)) return 1;
  }
  return 0;
}
void SetPictureSafeArea(PTARN_CARD card, ULONG on, ULONG channel) {
  SetOverlay(card, PORT_PICTURE_SAFE, on, channel);
}
ULONG GetPictureSafeArea(PTARN_CARD card, ULONG channel) {
  return GetOverlay(card, PORT_PICTURE_SAFE, channel);
}
void SetTitleSafeArea(PTARN_CARD card, ULONG on, ULONG channel) {
  SetOverlay(card, PORT_TITLE_SAFE, on, channel);
}
ULONG GetTitleSafeArea(PTARN_CARD card, ULONG channel) { return GetOverlay(card, PORT_TITLE_SAFE, channel); }

void SetVideoOutputBypassRelay(PTARN_CARD card, ULONG port, ULONG relay) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (port > 1 || !p->regs) return;
  const ULONG reg = port == 0 ? REG_SDI_PORT_A : REG_SDI_PORT_B;
  CardTrace("[%s] BYPASS RELAY SET: REGTOSET=%d\n", "Miren_SetVideoOutputBypassRelay", relay);
  // The sense is inverted: relay 0 sets the bit that lets the card drive the connector, and any
  // other value clears it.
  FpgaWriteBack(p, reg, Bit(FpgaRead(p, reg), PORT_CARD_OUTPUT, relay == 0));
}

ULONG GetVideoOutputBypassRelay(PTARN_CARD card, ULONG port) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (port > 1 || !p->regs) return 0;
  return (FpgaRead(p, port == 0 ? REG_SDI_PORT_A : REG_SDI_PORT_B) & PORT_CARD_OUTPUT) ? 0 : 1;
}

void SetDualLinkInput(PTARN_CARD card, ULONG on) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return;
  // Dual link needs both SDI inputs, so a card with fewer always has the bit cleared, even if
  // asked to set it.
  if (p->sdiInputs < 2) on = 0;
  FpgaWriteBack(p, REG_INPUT_HANC_CONTROL_A, Bit(FpgaRead(p, REG_INPUT_HANC_CONTROL_A), INPUT_DUAL_LINK, on));
}

ULONG GetDualLinkInput(PTARN_CARD card) {
  return (FpgaRead(card->priv, REG_INPUT_HANC_CONTROL_A) & INPUT_DUAL_LINK) ? 1 : 0;
}

void SetDualLinkInputV444(PTARN_CARD card, ULONG on) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs || !GetDualLinkInput(card)) return;
  // The setting lives in channel 2's control word and is accepted only in dual-link mode. Values
  // other than 0 and 1 are ignored, so writing back the 2 that the getter returns for "no dual
  // link" changes nothing.
  if (on == 1 || on == 0) SetInputControl(p, 2, Bit(InputControl(p, 2), CTRL_V444, on == 1));
}

ULONG GetDualLinkInputV444(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs) return 0;
  if (!GetDualLinkInput(card)) return 2;
  return (InputControl(p, 2) & CTRL_V444) ? 1 : 0;
}

// --- Routing ------------------------------------------------------------------------------------
ULONG PortOfConnector(ULONG code) {
  switch (code) {
    case CONNECTOR_SDI_A:
    case CONNECTOR_SDI_A_LINK2:
      return REG_SDI_PORT_A;
    case CONNECTOR_SDI_B:
    case CONNECTOR_SDI_B_LINK2:
      return REG_SDI_PORT_B;
    case CONNECTOR_ANALOG:
    case CONNECTOR_ANALOG_LINK2:
      return REG_ANALOG_PORT;
    default:
      return 0;
  }
}

void SetConnectorRouting(PTARN_CARD card, const ConnectorEntry* entry) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs || !entry) return;
  const ULONG channel = entry->channel;
  if (IsOutput(channel)) {
    const ULONG secondary = entry->secondary;
    if (secondary == CONNECTOR_SDI_A_LINK2 || secondary == CONNECTOR_SDI_B_LINK2 ||
        secondary == CONNECTOR_ANALOG_LINK2) {
      const ULONG reg = PortOfConnector(secondary);
      // Replaces the two low bits with the channel in bit 1 and the key-link mark in bit 0. For
      // channel 1 that gives 3; the primary connector below gets 2. Overlay, HANC and relay bits
      // are kept.
      FpgaWriteBack(p, reg, (FpgaRead(p, reg) & ~3u) | channel << 1 | 1);
    }
    ULONG control = OutputControl(p, channel);
    // A dual-link output is fill plus key, so it turns the key on, provided the card has one, and
    // starts with the 4444 bit off. A single-link entry clears both and brings the premultiplier
    // back, as SetVideoOutputKeyOn does.
    if (entry->dual_link && p->keyOutput) {
      control = (control & ~CTRL_KEY_4444) | CTRL_KEY_ON;
      if (!(control & CTRL_KEY_CONTROL)) control &= ~CTRL_PREMULTIPLY;
    } else {
      control = (control & ~(CTRL_KEY_ON | CTRL_KEY_4444)) | CTRL_PREMULTIPLY;
    }
    SetOutputControl(p, channel, control);
    const ULONG primary = entry->primary;
    if (primary == CONNECTOR_SDI_A || primary == CONNECTOR_SDI_B || primary == CONNECTOR_ANALOG) {
      const ULONG reg = PortOfConnector(primary);
      // Written after the secondary, so if an entry names the same port in both places, the port
      // ends up as the primary.
      FpgaWriteBack(p, reg, (FpgaRead(p, reg) & ~3u) | channel << 1);
    }
  } else if (IsInput(channel)) {
    if (entry->dual_link) {
      SetDualLinkInput(card, 1);
    } else {
      SetDualLinkInput(card, 0);
      // Any primary other than the two SDI connectors asks for analog. SetVideoInputSource then
      // makes its own substitution if the card has no such input.
      const ULONG source = entry->primary == CONNECTOR_SDI_A   ? VIDEO_SOURCE_SDI_A
                           : entry->primary == CONNECTOR_SDI_B ? VIDEO_SOURCE_SDI_B
                                                               : VIDEO_SOURCE_ANALOG;
      SetVideoInputSource(card, source, channel);
    }
  }
}

ULONG GetConnectorRouting(PTARN_CARD card, ULONG channel, ConnectorEntry entries[4]) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!p->regs || !entries) return 0;
  if (IsInput(channel)) {
    const ULONG control = InputControl(p, channel);
    // All four entries are filled in first, so the ones not used below still hold the channel and
    // zero connectors. The caller's array must have room for four.
    for (int i = 0; i < 4; ++i) entries[i] = {channel, (control & CTRL_DUAL_LINK) ? 1u : 0u, 0, 0};
    const ULONG source = GetVideoInputSource(card, channel);
    if (!GetDualLinkInput(card)) {
      if (source == VIDEO_SOURCE_SDI_A) entries[0].primary = CONNECTOR_SDI_A;
      if (source == VIDEO_SOURCE_SDI_B) entries[0].primary = CONNECTOR_SDI_B;
    } else if (!(control & 0xF)) {
      entries[0].primary = CONNECTOR_SDI_A;
      entries[0].secondary = CONNECTOR_SDI_B_LINK2;
    }
    return 1;
  }
  if (!IsOutput(channel)) return 0;
  const ULONG control = OutputControl(p, channel);
  for (int i = 0; i < 4; ++i) entries[i] = {channel, (control & CTRL_KEY_ON) ? 1u : 0u, 0, 0};
  static const ULONG codes[3] = {CONNECTOR_SDI_A, CONNECTOR_SDI_B, CONNECTOR_ANALOG};
  ULONG filled = 0;
  for (int i = 0; i < 3; ++i) {
    const ULONG port = FpgaRead(p, PORTS[i]);
    // A port counts only if its channel bit matches. There are three ports, so at most three of
    // the four entries are used, and an output routed nowhere returns 0.
    if (((port & PORT_CHANNEL) >> 1) != channel) continue;
    // Relies on each connector code being even and its second-link code being one higher. Port B
    // with the link bit set gives CONNECTOR_SDI_B + 1, which is odd and so goes into `secondary`;
    // without the bit it goes into `primary`.
    const ULONG code = codes[i] + ((port & PORT_KEY_LINK) ? 1 : 0);
    if (code & 1) {
      entries[filled].secondary = code;
    } else {
      entries[filled].primary = code;
    }
    ++filled;
  }
  return filled;
}

// --- Audio engine --------------------------------------------------------------------------------
void ResetAudioInput(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  const ULONG v = FpgaRead(p, REG_AUDIO_INPUT_CONTROL);
  // The reset is a pulse: bit 12 goes up, then down. The second write clears it explicitly, so the
  // engine does not stay in reset even if the bit was already set when the register was read.
  FpgaWriteBack(p, REG_AUDIO_INPUT_CONTROL, v | (1u << 12));
  FpgaWriteBack(p, REG_AUDIO_INPUT_CONTROL, v & ~(1u << 12));
}

// Clears the embedded-audio word of the input channel fed by that SDI input.
void ClearEmbeddedWord(PTARN_CARD card, ULONG videoSource) {
  // Stops at the first input that uses this source and looks only at inputs the card has. If two
  // inputs share the receiver, only the lower-numbered one is cleared.
  for (ULONG ch = 2; ch < 4; ++ch)
    if (ch - 2 < card->priv->inputChannels && GetVideoInputSource(card, ch) == videoSource) {
      card->priv->channel[ch].embeddedAudio = 0;
      return;
    }
}

void ChangeCapture(PTARN_CARD card, ULONG channel, bool start) {
  PTARN_CARD_PRIVATE p = card->priv;
  // Besides the usual checks, a card that reports no audio input channels is left alone.
  if (!IsInput(channel) || !p->regs || !card->ops.GetAudioInputChannelCount(card)) return;
  switch (p->audioSource[channel - 2]) {
    case AUDIO_SOURCE_AES: {
      CardTrace(start ? "[%s:%d:%d] AES Capture will start %d \n" : "[%s] Stopping AES channel %d \n", "",
                channel);
      // Both bits are cleared first and a start sets only bit 14, so bit 13 is off after either
      // call. The analog case uses the same pair 16 bits higher, 29 and 30.
      const ULONG v = FpgaRead(p, REG_AUDIO_INPUT_CONTROL) & ~((1u << 13) | (1u << 14));
      FpgaWriteBack(p, REG_AUDIO_INPUT_CONTROL, start ? (v | (1u << 14)) : v);
      break;
    }
    case AUDIO_SOURCE_ANALOG: {
      CardTrace(start ? "[%s:%d:%d] Analog Capture will start %d \n" : "[%s] Stopping Analog channel %d \n",
                "", channel);
      const ULONG v = FpgaRead(p, REG_AUDIO_INPUT_CONTROL) & ~((1u << 29) | (1u << 30));
      FpgaWriteBack(p, REG_AUDIO_INPUT_CONTROL, start ? (v | (1u << 30)) : v);
      break;
    }
    case AUDIO_SOURCE_SDI_A:
      if (!start) CardTrace("[%s] Stopping SDIA channel %d \n", "", channel);
      // The embedded-audio switches share a register with the capture position that
      // ReadAudioInputHead reads, so just the one bit is changed: 24 for SDI A, 26 for SDI B. The
      // embedded word is cleared on start and on stop alike.
      FpgaWriteBack(p, REG_AUDIO_INPUT_HEAD, Bit(FpgaRead(p, REG_AUDIO_INPUT_HEAD), 1u << 24, start));
      ClearEmbeddedWord(card, VIDEO_SOURCE_SDI_A);
      break;
    case AUDIO_SOURCE_SDI_B:
      if (!start) CardTrace("[%s] Stopping SDIB channel %d \n", "", channel);
      FpgaWriteBack(p, REG_AUDIO_INPUT_HEAD, Bit(FpgaRead(p, REG_AUDIO_INPUT_HEAD), 1u << 26, start));
      ClearEmbeddedWord(card, VIDEO_SOURCE_SDI_B);
      break;
    default:
      break;
  }
}
void StartAudioCapture(PTARN_CARD card, ULONG spare, ULONG channel) { ChangeCapture(card, channel, true); }
void StopAudioCapture(PTARN_CARD card, ULONG channel) { ChangeCapture(card, channel, false); }

void ControlAudioPlayThrough(PTARN_CARD card, ULONG on, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel) || !p->regs) return;
  // These are the AES values, so that case has nothing to set. Analog uses the bit 16 places
  // higher, and the SDI sources use the bit just above their capture bit in the head register.
  ULONG reg = REG_AUDIO_INPUT_CONTROL, bit = 1u << 15;
  const ULONG source = p->audioSource[channel - 2];
  switch (source) {
    case AUDIO_SOURCE_AES:
      break;
    case AUDIO_SOURCE_ANALOG:
      bit = 1u << 31;
      break;
    case AUDIO_SOURCE_SDI_A:
      reg = REG_AUDIO_INPUT_HEAD, bit = 1u << 25;
      break;
    case AUDIO_SOURCE_SDI_B:
      reg = REG_AUDIO_INPUT_HEAD, bit = 1u << 27;
      break;
    default:
      CardTrace("[%s:%d] NO AUDIO SOURCE SELECTED (%d)\n", "Miren_ControlAudioPlayThrough", channel, source);
      break;
  }
  FpgaWriteBack(p, reg, Bit(FpgaRead(p, reg), bit, on));
  CardTrace("[%s] %s Audio Source %d channel %d \n", "Miren_ControlAudioPlayThrough", on ? "On" : "Off",
            source, channel);
}

ULONG ReadAudioInputHead(PTARN_CARD card) {
  // The hardware counts in 32-bit words over 18 bits; callers work in bytes. A position of 0x100
  // comes back as 0x400, and the largest result is 0xFFFFC.
  const ULONG head = (FpgaRead(card->priv, REG_AUDIO_INPUT_HEAD) & 0x3FFFF) * 4;
  CardTrace("[%s] head = %d \n", "Miren_ReadAudioInputHead", head);
  return head;
}

void SetAudioOutputPointer(PTARN_CARD card, ULONG byteOffset) {
  PTARN_CARD_PRIVATE p = card->priv;
  // The reverse conversion: bytes become words and the low two bits are lost, so 0x1002 is stored
  // as 0x400. An offset of 1 MB wraps to 0. The upper 14 bits of the register are kept, since
  // GetAudioStatusFlags reads bit 28 there.
  FpgaWriteBack(p, REG_AUDIO_OUTPUT_POINTER,
                ((byteOffset >> 2) & 0x3FFFF) | (FpgaRead(p, REG_AUDIO_OUTPUT_POINTER) & ~0x3FFFFu));
}

void StartAudioOutput(PTARN_CARD card, ULONG value) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (p->cardType == 18 || !p->regs) return;
  // Bit 31 of `value` asks to keep play-through running; without it both inputs' play-through is
  // switched off before the output starts.
  if (!(value & 0x80000000)) {
    ControlAudioPlayThrough(card, 0, 2);
    ControlAudioPlayThrough(card, 0, 3);
  }
  ULONG control = FpgaRead(p, REG_AUDIO_OUTPUT_CONTROL);
  // The remaining 31 bits choose between two start bits that are never both set: non-zero gives
  // bit 30, zero gives bit 29. So 0x80000000 keeps play-through and sets bit 29.
  control =
      (value & 0x7FFFFFFF) ? ((control & ~(1u << 29)) | (1u << 30)) : ((control & ~(1u << 30)) | (1u << 29));
  FpgaWriteBack(p, REG_AUDIO_OUTPUT_CONTROL, control);
}

void StopAudioOutput(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  // The mask clears bits 29 and 30, so it ends the output whichever of the two StartAudioOutput
  // had set.
  FpgaWriteBack(p, REG_AUDIO_OUTPUT_CONTROL, FpgaRead(p, REG_AUDIO_OUTPUT_CONTROL) & 0x9FFFFFFF);
}

void ResetAudioOutput(PTARN_CARD card) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (p->cardType == 18) return;
  // Writes the whole register, so the upper bits that SetAudioOutputPointer preserves are cleared
  // too. The pointer is zeroed before the reset pulse on bit 28.
  FpgaWrite(p, REG_AUDIO_OUTPUT_POINTER, 0);
  const ULONG v = FpgaRead(p, REG_AUDIO_OUTPUT_CONTROL);
  FpgaWriteBack(p, REG_AUDIO_OUTPUT_CONTROL, v | (1u << 28));
  FpgaWriteBack(p, REG_AUDIO_OUTPUT_CONTROL, v & ~(1u << 28));
}

void GetAudioStatusFlags(PTARN_CARD card, ULONG* inputFlag, ULONG* outputFlag) {
  PTARN_CARD_PRIVATE p = card->priv;
  // Each flag is 1 when bit 28 is set and 2 when it is clear, never 0. The input flag comes from a
  // control register and the output flag from the pointer register. Either pointer may be null if
  // the caller wants only one.
  if (inputFlag) *inputFlag = (FpgaRead(p, REG_AUDIO_INPUT_CONTROL) & (1u << 28)) ? 1 : 2;
  if (outputFlag) *outputFlag = (FpgaRead(p, REG_AUDIO_OUTPUT_POINTER) & (1u << 28)) ? 1 : 2;
}

void SetAudioInputSource(PTARN_CARD card, ULONG source, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  if (!IsInput(channel)) return;
  ULONG& stored = p->audioSource[channel - 2];
  // The fallbacks apply only while no source is stored yet. A first request for analog on a card
  // without it then becomes AES if present, otherwise SDI A; once a source is stored, later
  // requests are taken as given.
  const bool hadNone = stored == AUDIO_SOURCE_NONE;
  if (source == AUDIO_SOURCE_AES && !p->hasAesAudio && hadNone) {
    source = AUDIO_SOURCE_SDI_A;
  } else if (source == AUDIO_SOURCE_ANALOG && !p->hasAnalogAudio && hadNone) {
    source = p->hasAesAudio ? AUDIO_SOURCE_AES : AUDIO_SOURCE_SDI_A;
  }
  // Only the choice is stored; the hardware changes at the next capture or play-through call. Stop
  // a running capture before changing it, because StopAudioCapture finds the bits to clear from
  // this field.
  stored = source;
}

ULONG GetAudioInputSource(PTARN_CARD card, ULONG channel) {
  return IsInput(channel) ? card->priv->audioSource[channel - 2] : ULONG(AUDIO_SOURCE_NONE);
}

}  // namespace

// The geometry of an input channel's frames: its detected mode (none: mode 0),
// memory format and update format. Also called by the interrupt when the
// input's detected mode changes.
void RefreshInputGeometry(PTARN_CARD card, ULONG channel) {
  PTARN_CARD_PRIVATE p = card->priv;
  // The channel is not checked here, so callers must pass 2 or 3. One read supplies format, update
  // format and capture state, so all three come from the same moment.
  const ULONG control = InputControl(p, channel);
  fill_video_frame_info(InputGeometryMode(p, channel), InputFormatOf(control), UpdateOf(control),
                        &p->channel[channel]);
  // An input whose signal grew past a fifo slot stops writing at once.
  if ((control & CTRL_CAPTURE) && p->channel[channel].engine != FRAMESTORE &&
      !TarnCardFifoSlotFits(card, channel))
    SetInputControl(p, channel, control & ~CTRL_CAPTURE);
}

// Answers how much slot space an input would need in a given mode with its present formats. The
// result is worked out in a local frame, so the channel's live geometry is not disturbed.
ULONG InputSlotNeed(PTARN_CARD card, ULONG channel, ULONG mode) {
  if (!IsInput(channel)) return 0;
  const ULONG control = InputControl(card->priv, channel);
  ChannelMemory frame{};
  fill_video_frame_info(mode, InputFormatOf(control), UpdateOf(control), &frame);
  return frame.slotNeed;
}

// INPUT_SIGNAL_UNKNOWN means the question could not be asked: no card, not an input, or no
// registers. VID_INVALID means the receiver was read and has no signal. Only registers are read,
// so the analog source needs no I2C here.
ULONG TarnCardInputSignal(PTARN_CARD card, ULONG channel) {
  PTARN_CARD_PRIVATE p = card ? card->priv : nullptr;
  if (!p || !IsInput(channel) || !p->regs) return INPUT_SIGNAL_UNKNOWN;
  return ReceiverSignal(p, SourceOf(InputControl(p, channel)));
}

ULONG CurrentOutputMode(PTARN_CARD card) { return (FpgaRead(card->priv, REG_OUTPUT_MODE_I2C) >> 8) & 0xFF; }

// The operations above have internal linkage, so other source files reach them through this table.
// Entries not assigned here are left alone; some, such as HasAnalogVideoInput and
// GetAudioInputChannelCount, are called by these functions and must be filled in before use.
void FillChannelOperations(CardOperationsTable* t) {
  t->SetVideoOutStream = SetVideoOutStream;
  t->SetVideoInputStream = SetVideoInputStream;
  t->SetVideoChannelFormats = SetVideoChannelFormats;
  t->SetPictureSafeArea = SetPictureSafeArea;
  t->GetPictureSafeArea = GetPictureSafeArea;
  t->SetTitleSafeArea = SetTitleSafeArea;
  t->GetTitleSafeArea = GetTitleSafeArea;
  t->GetVideoOutputKeyV4444 = GetVideoOutputKeyV4444;
  t->SetVideoOutputKeyV4444 = SetVideoOutputKeyV4444;
  t->GetVideoOutputKeyOn = GetVideoOutputKeyOn;
  t->SetVideoOutputKeyOn = SetVideoOutputKeyOn;
  t->SetVideoOutputEnable = SetVideoOutputEnable;
  t->GetVideoOutputEnable = GetVideoOutputEnable;
  t->GetVideoInputVerticalFlip = GetVideoInputVerticalFlip;
  t->SetVideoInputVerticalFlip = SetVideoInputVerticalFlip;
  t->GetVideoOutputVerticalFlip = GetVideoOutputVerticalFlip;
  t->SetVideoOutputVerticalFlip = SetVideoOutputVerticalFlip;
  t->SetKeyControl = SetKeyControl;
  t->GetKeyControl = GetKeyControl;
  t->SetPreMultiplierControl = SetPreMultiplierControl;
  t->GetPreMultiplierControl = GetPreMultiplierControl;
  t->GetVideoInputSignal = GetVideoInputSignal;
  t->SetVideoInputMemoryFormat = SetVideoInputMemoryFormat;
  t->GetVideoInputMemoryFormat = GetVideoInputMemoryFormat;
  t->SetVideoOutputMemoryFormat = SetVideoOutputMemoryFormat;
  t->GetVideoOutputMemoryFormat = GetVideoOutputMemoryFormat;
  t->SetVideoOutputMode = SetVideoOutputMode;
  t->GetVideoOutputRaster = GetVideoOutputRaster;
  t->SetDualLinkInput = SetDualLinkInput;
  t->GetDualLinkInput = GetDualLinkInput;
  t->SetDualLinkInputV444 = SetDualLinkInputV444;
  t->GetDualLinkInputV444 = GetDualLinkInputV444;
  t->SetVideoInputUpdateFormat = SetVideoInputUpdateFormat;
  t->GetVideoInputUpdateFormat = GetVideoInputUpdateFormat;
  t->SetVideoOutputUpdateFormat = SetVideoOutputUpdateFormat;
  t->GetVideoOutputUpdateFormat = GetVideoOutputUpdateFormat;
  t->ResetAudioOutput = ResetAudioOutput;
  t->ResetAudioInput = ResetAudioInput;
  t->SetAudioOutputPointer = SetAudioOutputPointer;
  t->ReadAudioInputHead = ReadAudioInputHead;
  t->StartAudioOutput = StartAudioOutput;
  t->StartAudioCapture = StartAudioCapture;
  t->StopAudioOutput = StopAudioOutput;
  t->StopAudioCapture = StopAudioCapture;
  t->ControlAudioPlayThrough = ControlAudioPlayThrough;
  t->GetAudioStatusFlags = GetAudioStatusFlags;
  t->SetVideoOutputHANCEnable = SetVideoOutputHANCEnable;
  t->GetVideoOutputHANCEnable = GetVideoOutputHANCEnable;
  t->SetVideoOutputHANCControl = SetVideoOutputHANCControl;
  t->GetVideoOutputBypassRelay = GetVideoOutputBypassRelay;
  t->SetVideoOutputBypassRelay = SetVideoOutputBypassRelay;
  t->SetVideoInputHANCControl = SetVideoInputHANCControl;
  t->SetVideoInputHANCEnable = SetVideoInputHANCEnable;
  t->GetVideoInputHANCEnable = GetVideoInputHANCEnable;
  t->SetAudioInputSource = SetAudioInputSource;
  t->GetAudioInputSource = GetAudioInputSource;
  t->SetVideoInputSource = SetVideoInputSource;
  t->GetVideoInputSource = GetVideoInputSource;
  t->SetConnectorRouting = SetConnectorRouting;
  t->GetConnectorRouting = GetConnectorRouting;
}
