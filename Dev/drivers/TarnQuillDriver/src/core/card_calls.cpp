// The driver core's calls into the card layer: each role through the card
// API object's operations table, with the role's default when the entry is
// empty; and the card steps of the property table.
#include <cstring>

#include "QuillCardApi.h"
#include "QuillCardCalls.h"

// card.Bars points at the bars array inside the same object, so the object must stay where it was
// allocated; a byte copy would still refer to the old array.
struct QuillCardObject {
  QUILL_CARD card;
  QUILL_BAR bars[5];
};

namespace {

PQUILL_CARD C(QuillCardObject* o) { return &o->card; }
// Entries of this table can be null, so the wrappers below test an entry before calling it.
const CardOperationsTable& Ops(QuillCardObject* o) { return o->card.Ops; }

// Takes a byte offset and gives null when BAR 0 is absent, unmapped or too short for a whole
// register. The division turns bytes into ULONG steps: 0xA010 becomes index 0x2804.
volatile ULONG* Reg(QuillCardObject* o, ULONG offset) {
  if (!o->card.BarCount || !o->card.Bars[0].SystemAddress || offset + 4 > o->card.Bars[0].Length)
    return nullptr;
  return static_cast<volatile ULONG*>(o->card.Bars[0].SystemAddress) + offset / 4;
}
// A register out of reach reads as 0, which a caller cannot tell from a register that holds 0.
ULONG ReadReg(QuillCardObject* o, ULONG offset) {
  volatile ULONG* r = Reg(o, offset);
  return r ? READ_REGISTER_ULONG(r) : 0;
}
// A write to a register out of reach is dropped silently.
void WriteReg(QuillCardObject* o, ULONG offset, ULONG value) {
  volatile ULONG* r = Reg(o, offset);
  if (!r) return;
  WRITE_REGISTER_ULONG(r, value);
  // Bus writes may be posted. The barrier and the read back from the same register make sure the
  // value has reached the card before the caller goes on.
  KeMemoryBarrier();
  (void)READ_REGISTER_ULONG(r);
}
ULONG ByteOf(ULONG word, ULONG n) { return (word >> (8 * n)) & 0xFF; }
// Replaces byte n and keeps the other three: word 0x12345678, n 1 and byte 0xAB give 0x1234AB78.
ULONG WithByte(ULONG word, ULONG n, ULONG byte) {
  return (word & ~(0xFFu << (8 * n))) | ((byte & 0xFF) << (8 * n));
}
// Callers number sources from 1, the registers from 0. Both 0 and 1 become 0, and the mask keeps
// five bits, so 33 also ends at 0.
ULONG Minus1(ULONG source) { return (source ? source - 1 : 0) & 0x1F; }

// The audio output routing word (bit 31 clear: the two sources of register
// 0xA010; set: one routing byte by kind and destination).
struct RoutingByte {
  // Names the byte to change and up to two registers that receive it. A count of 0 means that the
  // destination has no register at present.
  ULONG reg[2];
  ULONG count;
  ULONG byte;
};
// Four destinations share a register, one byte each: kind 0 with destination 6 is byte 2 of
// 0xA004. A destination beyond the range of its kind leaves count at 0.
RoutingByte RoutingTarget(QuillCardObject* o, ULONG kind, ULONG d) {
  RoutingByte t{{0, 0}, 0, d % 4};
  if (kind == 0 && d < 8) {
    t.reg[t.count++] = 0xA000 + 4 * (d / 4);
  } else if (kind == 1 && d < 2) {
    t.reg[t.count++] = 0xA010;
    t.byte = d;
  } else if (kind == 2 && d < 16) {
    // Kind 2 depends on the current picture routing: the output's registers are used if that
    // output is fed by one of the two playback sources. If both outputs are, both registers are
    // listed and GetRouting reads the first.
    auto playback = [&](ULONG dest) {
      ULONG s = Quill_GetMR2Source(C(o), dest);
      return s == QUILL_XP_PLAYBACK_A || s == QUILL_XP_PLAYBACK_B;
    };
    if (playback(QUILL_DEST_OUTPUT_A)) t.reg[t.count++] = 0xE010 + 4 * (d / 4);
    if (playback(QUILL_DEST_OUTPUT_B)) t.reg[t.count++] = 0xE050 + 4 * (d / 4);
  }
  return t;
}

// With bit 31 set, bits 29-30 hold the kind, 23-28 the destination and 16-22 the source.
// 0x83050000 is kind 0, destination 6, source 5, so the value 4 goes into byte 2 of 0xA004.
void SetRouting(QuillCardObject* o, ULONG value) {
  if (!(value & 0x80000000u)) {
    // Starts from the current register so that its upper two bytes survive. The value 0x0201
    // stores 0 in byte 0 and 1 in byte 1.
    ULONG word = ReadReg(o, 0xA010);
    word = WithByte(word, 0, Minus1(value & 0xFF));
    word = WithByte(word, 1, Minus1((value >> 8) & 0xFF));
    WriteReg(o, 0xA010, word);
    return;
  }
  ULONG source = Minus1((value >> 16) & 0x7F), d = (value >> 23) & 0x3F, kind = (value >> 29) & 3;
  RoutingByte t = RoutingTarget(o, kind, d);
  for (ULONG i = 0; i < t.count; ++i) WriteReg(o, t.reg[i], WithByte(ReadReg(o, t.reg[i]), t.byte, source));
}

// The inverse of SetRouting, adding back the 1 that was taken off. A source written as 0 therefore
// reads back as 1.
ULONG GetRouting(QuillCardObject* o, ULONG value) {
  if (!(value & 0x80000000u)) {
    ULONG word = ReadReg(o, 0xA010);
    return ((ByteOf(word, 1) + 1) << 8) | (ByteOf(word, 0) + 1);
  }
  ULONG d = (value >> 23) & 0x3F, kind = (value >> 29) & 3;
  RoutingByte t = RoutingTarget(o, kind, d);
  // No register for the destination: the value comes back as it went.
  if (!t.count) return value;
  ULONG byte = ByteOf(ReadReg(o, t.reg[0]), t.byte);
  // Kind and destination are put back in place, so the result has the layout SetRouting accepts; a
  // stored byte of 4 returns as source 5.
  return 0x80000000u | (kind << 29) | (d << 23) | (((byte + 1) & 0x7F) << 16);
}

}  // namespace

// Fills in the description of the card without touching the hardware; QcInitialize does that.
// Returns null when the pool is exhausted. The caller owns the object and ends it with QcDestroy.
QuillCardObject* QcCreate(const PVOID* barSystem, const ULONG* barLength, ULONG barCount,
                          const QuillCardIdentity& identity, PVOID extension) {
  auto* o = static_cast<QuillCardObject*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(QuillCardObject), QUILL_POOL_TAG));
  if (!o) return nullptr;
  // Leaves Context null, which is how QcHasState knows that the card has not been initialised.
  memset(o, 0, sizeof *o);
  // The bars array has five places, so further bars are ignored.
  o->card.BarCount = barCount > 5 ? 5 : barCount;
  o->card.Bars = o->bars;
  for (ULONG i = 0; i < o->card.BarCount; ++i) o->bars[i] = QUILL_BAR{barSystem[i], barLength[i]};
  o->card.DeviceId = identity.deviceId;
  o->card.RevisionId = identity.revisionId;
  o->card.SubsystemVendorId = identity.subsystemVendorId;
  o->card.SubsystemId = identity.subsystemId;
  o->card.DeviceExtension = extension;
  return o;
}

// Accepts null. The shutdown comes first because it works on the card structure inside the memory
// freed next.
void QcDestroy(QuillCardObject* o) {
  if (!o) return;
  Shutdown_TarnCard_API(C(o));
  ExFreePoolWithTag(o, QUILL_POOL_TAG);
}

// A success status alone is not enough: later calls reach through Context, so it must exist too.
bool QcInitialize(QuillCardObject* o, ULONG mode) {
  return NT_SUCCESS(Initialize_TarnCard_API(C(o), mode)) && o->card.Context != nullptr;
}
void QcShutdown(QuillCardObject* o) { Shutdown_TarnCard_API(C(o)); }
bool QcHasState(QuillCardObject* o) { return o && o->card.Context != nullptr; }

void QcEnableInterrupts(QuillCardObject* o, bool on) {
  if (Ops(o).EnableCardInterrupts) Ops(o).EnableCardInterrupts(C(o), 0, on ? 1 : 0);
}
ULONG QcHandleInterrupt(QuillCardObject* o) {
  return Ops(o).HandleTarnInterrupt ? Ops(o).HandleTarnInterrupt(C(o)) : 0;
}
void QcResetDmaEngine(QuillCardObject* o, ULONG direction, bool starting) {
  QuillResetDmaEngine(C(o), direction, starting);
}

ULONG QcCapabilities(QuillCardObject* o, ULONG* type) {
  *type = 0;
  // The type was zeroed beforehand, so with an empty entry the caller gets 0 for both results.
  return Ops(o).GetCardCapabilities ? Ops(o).GetCardCapabilities(C(o), type) : 0;
}
// TarnDriverInitFifos sizes the capture channels from this. A count of 0 also makes
// VideoCaptureControl and capture buffer requests fail.
ULONG QcInputChannelCount(QuillCardObject* o) {
  return Ops(o).GetVideoInputChannelCount ? Ops(o).GetVideoInputChannelCount(C(o)) : 0;
}
ULONG QcOutputChannelCount(QuillCardObject* o) {
  return Ops(o).GetVideoOutputChannelCount ? Ops(o).GetVideoOutputChannelCount(C(o)) : 0;
}
ULONG QcAudioOutputChannelCount(QuillCardObject* o) {
  return Ops(o).GetAudioOutputChannelCount ? Ops(o).GetAudioOutputChannelCount(C(o)) : 0;
}
ULONG QcAudioRingSize(QuillCardObject* o) {
  return Ops(o).GetAudioRingSize ? Ops(o).GetAudioRingSize(C(o)) : 0;
}
ULONG QcFirmwareVersion(QuillCardObject* o) { return o->card.Context ? o->card.Context->firmwareVersion : 0; }

// Types 1 and 2 each have their own operation to ask. Other types, and a type whose operation is
// empty, are refused.
bool QcBufferTypeAllowed(QuillCardObject* o, ULONG type) {
  PQUILL_OP op = type == 1 ? Ops(o).Op170 : type == 2 ? Ops(o).Op168 : nullptr;
  return op && op(C(o)) != 0;
}

// The geometry is written in every case. With an empty entry it is all zeros and the address is
// QUILL_NO_CARD_ADDRESS, so the address must be checked before the geometry is used.
ULONG QcDmaAddress(QuillCardObject* o, ULONG channel, ULONG bufferId, ULONG bufferType, ULONG dataType,
                   ULONG direction, ULONG cardOffset, QuillFrameGeometry* geometry) {
  QUILL_FRAME_INFO info{};
  ULONG address = Ops(o).GetDMAAddress ? Ops(o).GetDMAAddress(C(o), channel, bufferId, bufferType, dataType,
                                                              direction, cardOffset, &info)
                                       : QUILL_NO_CARD_ADDRESS;
  *geometry = QuillFrameGeometry{info.bytesPerLine, info.lines, info.verticalFlip};
  return address;
}

void QcLoadDescriptorTable(QuillCardObject* o, ULONGLONG table, ULONG direction, ULONG length) {
  if (Ops(o).QuillLoadDescriptorTable) Ops(o).QuillLoadDescriptorTable(C(o), table, direction, length);
}

void QcAbortDma(QuillCardObject* o) { QuillAbortDma(C(o)); }

// Lets a caller tell a missing operation from one that returned 0 frames, which
// QcSetCardVideoEngine reports alike.
bool QcHasSetCardVideoEngine(QuillCardObject* o) { return Ops(o).SetCardVideoEngine != nullptr; }
ULONG QcSetCardVideoEngine(QuillCardObject* o, ULONG channel, ULONG engine) {
  return Ops(o).SetCardVideoEngine ? Ops(o).SetCardVideoEngine(C(o), channel, engine) : 0;
}
// Returns the number of frames the channel has with this engine. SetCaptureEngine passes -1 as
// linked when no output echoes the capture.
ULONG QcSetCardVideoEngineLinked(QuillCardObject* o, ULONG channel, ULONG engine, LONG linked) {
  return Ops(o).SetCardVideoEngineLinked ? Ops(o).SetCardVideoEngineLinked(C(o), channel, engine, 0, linked)
                                         : 0;
}
// The operation is called for the frame count it stores through its last argument; its own result
// is ignored. The count stays 0 if the entry is empty.
ULONG QcChannelFrameCount(QuillCardObject* o, ULONG channel) {
  ULONG frames = 0;
  if (Ops(o).GetLinkedChannel) Ops(o).GetLinkedChannel(C(o), channel, &frames);
  return frames;
}

ULONG QcSlotBytes(QuillCardObject* o, ULONG channel, ULONG dataType) {
  return quill_slot_bytes(C(o), channel, dataType);
}

// The table entry wants buffer, flag, channel, while this wrapper takes channel, buffer, flag. As
// they are all ULONG the compiler will not notice a swap; the HANC wrappers use yet another order.
void QcSetVideoInputStream(QuillCardObject* o, ULONG channel, ULONG bufferId, ULONG flag) {
  if (Ops(o).SetVideoInputStream) Ops(o).SetVideoInputStream(C(o), bufferId, flag, channel);
}
void QcSetVideoInputHancControl(QuillCardObject* o, ULONG channel, ULONG flag, ULONG bufferId) {
  if (Ops(o).SetVideoInputHANCControl) Ops(o).SetVideoInputHANCControl(C(o), channel, flag, bufferId);
}
void QcSetVideoOutStream(QuillCardObject* o, ULONG channel, ULONG bufferId) {
  if (Ops(o).SetVideoOutStream) Ops(o).SetVideoOutStream(C(o), bufferId, 1, channel);
}
void QcSetVideoOutputHancControl(QuillCardObject* o, ULONG channel, ULONG flag, ULONG bufferId) {
  if (Ops(o).SetVideoOutputHANCControl) Ops(o).SetVideoOutputHANCControl(C(o), channel, flag, bufferId);
}

bool QcHasVideoInputSignal(QuillCardObject* o) { return Ops(o).GetVideoInputSignal != nullptr; }
ULONG QcVideoInputSignal(QuillCardObject* o, ULONG channel) {
  // VID_INVALID rather than 0 is the default here, so a missing operation is not taken for a video
  // format.
  return Ops(o).GetVideoInputSignal ? Ops(o).GetVideoInputSignal(C(o), channel) : ULONG(VID_INVALID);
}
// Called through QuillSynchronize. Returns true if a format was waiting and has now been applied.
// Just channels 2 and 3 qualify; others, and a card without Context, give false.
bool QcApplyPendingInputFormat(QuillCardObject* o, ULONG channel) {
  PQuillCardContext c = o->card.Context;
  if (!c || channel < 2 || channel > 3 || !c->channel[channel].formatPending) return false;
  QuillApplyInputFormat(C(o), channel);
  // The flag is cleared after the format is applied. Outside QuillSynchronize, a mode detected
  // between these two steps would be lost.
  c->channel[channel].formatPending = 0;
  return true;
}

// False means either that the operation did not take the byte or that the card has no such
// operation.
bool QcSerialPut(QuillCardObject* o, ULONG port, UCHAR byte) {
  return Ops(o).TarnfellSerialPortPutData && Ops(o).TarnfellSerialPortPutData(C(o), port, byte) != 0;
}
// Port and byte are meaningful only when this returns true; with an empty entry they are not
// written.
bool QcSerialGet(QuillCardObject* o, ULONG* port, UCHAR* byte) {
  return Ops(o).TarnfellSerialPortGetData && Ops(o).TarnfellSerialPortGetData(C(o), port, byte) != 0;
}

void QcSetBypassRelay(QuillCardObject* o, ULONG relay, ULONG value) {
  if (Ops(o).SetVideoOutputBypassRelay) Ops(o).SetVideoOutputBypassRelay(C(o), relay, value);
}
void QcSetGenlockSource(QuillCardObject* o, ULONG source) {
  if (Ops(o).SetGenlockSource) Ops(o).SetGenlockSource(C(o), source, 1);
}
bool QcHasGenlockTiming(QuillCardObject* o) { return Ops(o).SetGenLockTiming != nullptr; }
void QcSetGenlockTiming(QuillCardObject* o, ULONG timing) {
  if (Ops(o).SetGenLockTiming) Ops(o).SetGenLockTiming(C(o), timing);
}
ULONG QcGenlockFormat(QuillCardObject* o) {
  return Ops(o).GetGenlockFormat ? Ops(o).GetGenlockFormat(C(o)) : 0;
}

// Routes a property id to its card operation. There is no result: an unknown id or an empty entry
// is passed over silently. Ids 37, 58, 59 and 62 can be set here but have no row in QcPropertyGet.
void QcPropertySet(QuillCardObject* o, ULONG id, ULONG value, ULONG channel) {
  const CardOperationsTable& t = Ops(o);
  PQUILL_CARD c = C(o);
  // Some operations take the value by address. They get this copy, so anything they store there
  // stops here.
  ULONG v = value;
  switch (id) {
    case 0:
      if (t.SetVideoOutputKeyOn) t.SetVideoOutputKeyOn(c, value);
      break;
    case 1:
      if (t.SetDualLinkInput) t.SetDualLinkInput(c, value);
      break;
    case 2:
      if (t.SetVideoOutputKeyV4444) t.SetVideoOutputKeyV4444(c, value);
      break;
    case 3:
      if (t.SetDualLinkInputV444) t.SetDualLinkInputV444(c, value);
      break;
    case 4:
    case 5:
      if (t.SetSignalColorSpace) t.SetSignalColorSpace(c, channel, value);
      break;
    case 6:
      if (t.SetVideoOutputMemoryFormat) t.SetVideoOutputMemoryFormat(c, &v, channel);
      break;
    case 7:
      if (t.SetVideoOutputMode) t.SetVideoOutputMode(c, &v, channel);
      break;
    case 8:
      if (t.SetVideoOutputUpdateFormat) t.SetVideoOutputUpdateFormat(c, &v, channel);
      break;
    case 10:
      if (t.SetVideoOutputVerticalFlip) t.SetVideoOutputVerticalFlip(c, value, channel);
      break;
    case 13:
      if (t.SetScaledRGB) t.SetScaledRGB(c, value, channel);
      break;
    case 29:
      if (t.SetCardControlMode) t.SetCardControlMode(c, value);
      break;
    case 33:
      if (t.SetVideoInputUpdateFormat) t.SetVideoInputUpdateFormat(c, &v, channel);
      break;
    case 34:
      if (t.SetVideoInputMemoryFormat) t.SetVideoInputMemoryFormat(c, &v, channel);
      break;
    case 35:
      if (t.SetGenlockSource) t.SetGenlockSource(c, value, 1);
      break;
    case 36:
      SetRouting(o, value);
      break;
    case 37:
      // Bit 21 turns the word into a playthrough command with bit 8 as the switch: 0x200100 is on,
      // 0x200000 is off. Without bit 21 the whole word names the audio input source.
      if (value & (1u << 21)) {
        if (t.ControlAudioPlayThrough) t.ControlAudioPlayThrough(c, (value & (1u << 8)) ? 1 : 0, channel);
      } else if (t.SetAudioInputSource) {
        t.SetAudioInputSource(c, value, channel);
      }
      break;
    case 41:
      // The output-video word disables the output: 0 puts the picture on
      // air, anything else shows black (the card operation takes "on").
      if (t.SetVideoOutputEnable) t.SetVideoOutputEnable(c, value == 0, channel);
      break;
    case 43:
      if (t.SetVideoInputSource) t.SetVideoInputSource(c, value, channel);
      break;
    case 47:
      Quill_SetEmbAudioOutput(c, channel, value);
      break;
    case 51:
      if (t.SetScalerOutputMode) t.SetScalerOutputMode(c, value);
      break;
    case 58:
      if (t.SetVideoOutputBypassRelay) t.SetVideoOutputBypassRelay(c, QUILL_RELAY_A, value);
      break;
    case 59:
      if (t.SetVideoOutputBypassRelay) t.SetVideoOutputBypassRelay(c, QUILL_RELAY_B, value);
      break;
    case 62:
      if (t.SetGenLockTiming) t.SetGenLockTiming(c, value);
      break;
    case 71:
      // Three separate bytes go to the routing call. The second byte is also where QcPropertyGet
      // expects the destination.
      Quill_SetConnectorRouting(c, value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
      break;
    default:
      break;  // rows whose entry these cards leave empty
  }
}

// Each row either returns directly or breaks; a break reaches the end, where handled becomes false
// and value is returned unchanged. For ids 36, 51 and 71 value is also an input that says what to
// read. Ids 24, 42 and 70 exist here but not in QcPropertySet.
ULONG QcPropertyGet(QuillCardObject* o, ULONG id, ULONG value, ULONG channel, bool* handled) {
  const CardOperationsTable& t = Ops(o);
  PQUILL_CARD c = C(o);
  *handled = true;
  switch (id) {
    case 0:
      if (t.GetVideoOutputKeyOn) return t.GetVideoOutputKeyOn(c);
      break;
    case 1:
      if (t.GetDualLinkInput) return t.GetDualLinkInput(c);
      break;
    case 2:
      if (t.GetVideoOutputKeyV4444) return t.GetVideoOutputKeyV4444(c);
      break;
    case 3:
      if (t.GetDualLinkInputV444) return t.GetDualLinkInputV444(c);
      break;
    case 4:
    case 5:
      if (t.GetSignalColorSpace) return t.GetSignalColorSpace(c, channel);
      break;
    case 6:
      if (t.GetVideoOutputMemoryFormat) return t.GetVideoOutputMemoryFormat(c, channel);
      break;
    case 7:
      // Not a mirror of the set row: the raster is read without regard to channel.
      if (t.GetVideoOutputRaster) return t.GetVideoOutputRaster(c);
      break;
    case 8:
      if (t.GetVideoOutputUpdateFormat) return t.GetVideoOutputUpdateFormat(c, channel);
      break;
    case 10:
      if (t.GetVideoOutputVerticalFlip) return t.GetVideoOutputVerticalFlip(c, channel);
      break;
    case 13:
      if (t.GetScaledRGB) return t.GetScaledRGB(c, channel);
      break;
    case 24:
      // The entry is tested for presence, but the signal is read from the connector that feeds the
      // channel. Without a source operation, QUILL_SOURCE_SDI_A is assumed.
      if (t.GetVideoInputSignal) {
        ULONG source = t.GetVideoInputSource ? t.GetVideoInputSource(c, channel) : QUILL_SOURCE_SDI_A;
        return Quill_GetVideoInputSignal_Connector(c, source, nullptr);
      }
      break;
    case 29:
      if (t.GetCardControlMode) return t.GetCardControlMode(c);
      break;
    case 33:
      if (t.GetVideoInputUpdateFormat) return t.GetVideoInputUpdateFormat(c, channel);
      break;
    case 34:
      if (t.GetVideoInputMemoryFormat) return t.GetVideoInputMemoryFormat(c, channel);
      break;
    case 35:
      // Setting id 35 selects the genlock source, while reading it returns the genlock format, so
      // the two values are not comparable.
      if (t.GetGenlockFormat) return t.GetGenlockFormat(c);
      break;
    case 36:
      return GetRouting(o, value);
    case 41:
      // Inverted like the set row: an enabled output reads as 0, a disabled one as 1.
      if (t.GetVideoOutputEnable) return t.GetVideoOutputEnable(c, channel) ? 0 : 1;
      break;
    case 42:
      if (t.GetVideoInputVerticalFlip) return t.GetVideoInputVerticalFlip(c, channel);
      break;
    case 43:
      if (t.GetVideoInputSource) return t.GetVideoInputSource(c, channel);
      break;
    case 47:
      return Quill_GetEmbAudioOutput(c, channel);
    case 51:
      if (t.GetScalerOutputMode) return t.GetScalerOutputMode(c, value);
      break;
    case 70: {
      // Packs bytes of two registers and leaves bits 8-15 zero. With 0x1234 in register 4 and 0x56
      // in register 0x10 the result is 0x56120034.
      ULONG id4 = ReadReg(o, 4), id16 = ReadReg(o, 0x10);
      return (id4 & 0xFF) | ((id4 & 0xFF00) << 8) | ((id16 & 0xFF) << 24);
    }
    case 71: {
      // The destination comes in bits 8-15 and is repeated in the answer: for 0x0300 with a
      // routing of 5 the result is 0x0305.
      ULONG dest = (value >> 8) & 0xFF;
      return (dest << 8) | (Quill_GetConnectorRouting(c, dest) & 0xFF);
    }
    default:
      break;
  }
  *handled = false;
  return value;
}

// Property 42 reads this setting, but QcPropertySet has no row for it, so it is set through this
// call.
void QcSetInputVerticalFlip(QuillCardObject* o, ULONG value, ULONG channel) {
  if (Ops(o).SetVideoInputVerticalFlip) Ops(o).SetVideoInputVerticalFlip(C(o), value, channel);
}

namespace {
// Gives the bit pattern, not the rounded number: 1.0f becomes 0x3F800000. Copying the bytes avoids
// the undefined behaviour of reading a float through a ULONG pointer.
ULONG FloatBits(float f) {
  ULONG u;
  memcpy(&u, &f, 4);
  return u;
}
}  // namespace

// The first eight values go to the card as whole numbers, the last two as raw float bits.
void QcSetScalerParameter(QuillCardObject* o, ULONG scaler, const float v[10]) {
  if (!Ops(o).Quill_SetScalerParameter) return;
  // Cuts off the fraction, so 2.9 becomes 2. Zero and below become 0, since converting a negative
  // float to an unsigned type is undefined.
  auto U = [](float f) { return f <= 0 ? 0u : ULONG(f); };
  Ops(o).Quill_SetScalerParameter(C(o), scaler, U(v[0]), U(v[1]), U(v[2]), U(v[3]), U(v[4]), U(v[5]), U(v[6]),
                                  U(v[7]), FloatBits(v[8]), FloatBits(v[9]));
}
// Leaves v untouched when the operation is missing, so the caller should fill it beforehand.
// QUILL_SCALER_WINDOW_VALUES must not exceed the eight places of v.
void QcGetScalerParameter(QuillCardObject* o, ULONG scaler, float v[8]) {
  if (!Ops(o).GetScalerParameter) return;
  ULONG values[QUILL_SCALER_WINDOW_VALUES] = {};
  Ops(o).GetScalerParameter(C(o), scaler, values);
  for (ULONG i = 0; i < QUILL_SCALER_WINDOW_VALUES; ++i) v[i] = float(values[i]);
}
void QcSetScalerCoefficients(QuillCardObject* o, ULONG selector, ULONG set, const ULONG words[13]) {
  Quill_SetScalerCoefficent(C(o), selector, set, words);
}
// Reads the copy kept in Context, not the card. Sets are numbered from 1, so set 1 is entry 0. On
// false, words is left as it was.
bool QcGetScalerCoefficients(QuillCardObject* o, ULONG set, ULONG words[13]) {
  PQuillCardContext c = o->card.Context;
  if (!c || set < 1 || set > QUILL_COEFFICIENT_SETS) return false;
  memcpy(words, c->coefficients[set - 1], sizeof(ULONG) * QUILL_COEFFICIENT_WEIGHTS);
  return true;
}

// Keeps STATUS_DEVICE_DATA_ERROR apart as PartError, so the caller can distinguish it from every
// other failure.
QcFlashResult QcFlashOperation(QuillCardObject* o, ULONG opcode, ULONG address, USHORT data, UCHAR* status) {
  const NTSTATUS s = QuillFlashOperation(C(o), opcode, address, data, status);
  if (NT_SUCCESS(s)) return QcFlashResult::Done;
  return s == STATUS_DEVICE_DATA_ERROR ? QcFlashResult::PartError : QcFlashResult::Failed;
}
// Returns the controller status for reads and writes alike, fetched after any write. Whether the
// write succeeded is told through written alone; for a plain read it is true.
ULONG QcFlashController(QuillCardObject* o, bool write, ULONGLONG command, bool* written) {
  *written = true;
  if (write) {
    ULONG readBack = 0;
    *written = NT_SUCCESS(QuillFlashWriteCommand(C(o), command, &readBack));
  }
  return QuillFlashReadStatus(C(o));
}

// Hands out BAR 0 itself, with its length in bytes. Accesses through this pointer bypass the range
// check in Reg, so the caller has to keep within the length. Without bars the result is null and
// the length 0.
volatile ULONG* QcRegisters(QuillCardObject* o, ULONG* length) {
  *length = o->card.BarCount ? o->card.Bars[0].Length : 0;
  return o->card.BarCount ? static_cast<volatile ULONG*>(o->card.Bars[0].SystemAddress) : nullptr;
}
