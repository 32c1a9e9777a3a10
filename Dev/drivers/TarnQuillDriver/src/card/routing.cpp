// Signal routing: the crosspoint, connector routing, input sources, audio
// routing, playthrough and the embedded audio of the output ports.
#include "QuillPrivate.h"

namespace {

// Routes signals by writing 9-bit source numbers into crosspoint fields of the card's registers,
// and reads them back. The table below ties each destination id to its register and bit position,
// and Quill_SetMR2 and Quill_GetMR2Source go through it for each crosspoint access. The connector
// functions translate connector codes to those numbers and back. Playthrough combines a crosspoint
// route with audio channel numbers and offsets, and depends on the input sources kept in the
// channel record, so the source setters store the new value first and then apply playthrough
// again. Embedded audio is handled only while its output port is fed from playback.
struct Destination {
  ULONG id;
  ULONG reg;
  ULONG shift;
};
constexpr Destination kDestinations[] = {
    {QUILL_DEST_OUTPUT_A, QREG_OUTPUT_PORT_A, 0},
    {QUILL_DEST_OUTPUT_B, QREG_OUTPUT_PORT_B, 0},
    {QUILL_DEST_SCALER_0, QREG_SCALER_INPUTS, 0},
    {QUILL_DEST_SCALER_1, QREG_SCALER_INPUTS, 16},
    {QUILL_DEST_INPUT_A, QREG_INPUT_LINK_SELECT, 0},
    {QUILL_DEST_INPUT_A_LINK2, QREG_INPUT_LINK_SELECT, 16},
    {QUILL_DEST_INPUT_B, QREG_INPUT_LINK_SELECT + QREG_INPUT_STRIDE, 0},
    {QUILL_DEST_INPUT_B_LINK2, QREG_INPUT_LINK_SELECT + QREG_INPUT_STRIDE, 16},
    {QUILL_DEST_AUDIO, QREG_AUDIO_SOURCE, 16},
};

// Null means the id has no crosspoint field. Both crosspoint accessors test for it before they
// touch a register.
const Destination* FindDestination(ULONG id) {
  for (const auto& d : kDestinations)
    if (d.id == id) return &d;
  return nullptr;
}

// Zero cannot mark a missing route because it is a real source number, the one for connector 5.
constexpr ULONG kNone = 0xFFFFFFFF;

// Crosspoint value of a connector code as a source, or kNone.
ULONG SourceOfConnector(ULONG connector, ULONG signalType) {
  const bool link2 = signalType == QUILL_SIGNAL_TYPE_LINK2;
  // Connectors 1 to 4 give 128 to 131, the same numbers that DestinationOfConnector gives when
  // they are used as destinations.
  if (connector >= 1 && connector <= 4) return 127 + connector;
  if (connector >= 5 && connector <= 8) return connector - 5;
  // The second link of a connector is the number after its first: connector 13 gives 256, or 257
  // for link 2.
  if (connector == 13) return link2 ? 257 : 256;
  if (connector == 14) return link2 ? 259 : 258;
  return kNone;
}
// Crosspoint destination of a connector code, or kNone.
ULONG DestinationOfConnector(ULONG connector, ULONG signalType) {
  if (connector >= 1 && connector <= 4) return 127 + connector;
  if (connector == 9) return QUILL_DEST_OUTPUT_A;
  if (connector == 10) return QUILL_DEST_OUTPUT_B;
  if (connector == 15) return QUILL_DEST_INPUT_A_LINK2;
  if (connector == 16)
    return signalType == QUILL_SIGNAL_TYPE_LINK2 ? QUILL_DEST_INPUT_B_LINK2 : QUILL_DEST_INPUT_B;
  return kNone;
}
// Connector code of a crosspoint source value, 0 for none.
ULONG ConnectorOfSource(ULONG source) {
  // Reverses SourceOfConnector for first-link sources. The link 2 numbers 257 and 259 fall to the
  // default and answer 0.
  switch (source) {
    case 0:
      return 5;
    case 1:
      return 6;
    case 2:
      return 7;
    case 3:
      return 8;
    case 128:
      return 1;
    case 129:
      return 2;
    case 130:
      return 3;
    case 131:
      return 4;
    case 256:
      return 13;
    case 258:
      return 14;
    default:
      return 0;
  }
}

// Tests the live crosspoint rather than a stored state, so a route changed by any caller is seen
// at once.
bool FedFromPlayback(PQUILL_CARD card, ULONG destination) {
  const ULONG s = Quill_GetMR2Source(card, destination);
  return s == QUILL_XP_PLAYBACK_A || s == QUILL_XP_PLAYBACK_B;
}

// Numbers eight audio channels one per byte, starting at offset, and gives the audio routing and
// both output ports the same order. Offset 0 yields 0x03020100 and 0x07060504; offset 16 yields
// 0x13121110 and 0x17161514.
void WriteRoutingBytes(PQUILL_CARD card, ULONG offset) {
  ULONG low = 0, high = 0;
  for (ULONG k = 0; k < 4; ++k) {
    low |= ((k + offset) & 0xFF) << (8 * k);
    high |= ((k + 4 + offset) & 0xFF) << (8 * k);
  }
  QuillWrite(card, QREG_AUDIO_ROUTING_0, low);
  QuillWrite(card, QREG_AUDIO_ROUTING_1, high);
  QuillWrite(card, QREG_OUTPUT_PORT_A + QREG_PORT_EMBEDDED_0, low);
  QuillWrite(card, QREG_OUTPUT_PORT_A + QREG_PORT_EMBEDDED_1, high);
  QuillWrite(card, QREG_OUTPUT_PORT_B + QREG_PORT_EMBEDDED_0, low);
  QuillWrite(card, QREG_OUTPUT_PORT_B + QREG_PORT_EMBEDDED_1, high);
}

// Switches the audio destination between playback A and the channel's SDI input, together with the
// routing bytes and the two audio offsets. Returns the new offset register value, or 0 when there
// is no channel or playthrough was already off.
ULONG ControlAudioPlayThrough(PQUILL_CARD card, ULONG on, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return 0;
  const ULONG offset = ch->audioInputSource == 2 ? 0 : 16;
  const ULONG offsets = QuillRead(card, QREG_AUDIO_OFFSETS);
  ULONG a = (offsets & 0xFF) + 1, b = (offsets >> 8) & 0xFF;
  ULONG a1 = a - 1;
  // Brings both offsets back below 16 before the playthrough offset is added, so that repeated
  // calls give the same result. With 20 stored, 20 becomes 4 and 4 + 16 is 20 again; without this
  // step (20 + 16) & 31 would fall back to 4.
  if (a1 >= 16) a1 -= 16;
  if (b >= 16) b -= 16;
  ULONG value;
  if (!on) {
    // Switching off twice must not touch the registers. This also makes QuillApplyPlaythrough
    // harmless to the current audio route while playthrough is off.
    if (!ch->playthrough) return 0;
    ch->playthrough = 0;
    Quill_SetMR2(card, QUILL_XP_PLAYBACK_A, QUILL_DEST_AUDIO);
    WriteRoutingBytes(card, 0);
    value = QuillModify(card, QREG_AUDIO_OFFSETS, 0xFFFF, (a1 & 31) | (b & 31) << 8);
  } else {
    ch->playthrough = 1;
    // Any input source other than SDI A is taken as SDI B.
    Quill_SetMR2(card, ch->inputSource == QUILL_SOURCE_SDI_A ? QUILL_XP_SDI_A : QUILL_XP_SDI_B,
                 QUILL_DEST_AUDIO);
    WriteRoutingBytes(card, offset);
    value = QuillModify(card, QREG_AUDIO_OFFSETS, 0xFFFF, ((a1 + offset) & 31) | ((b + offset) & 31) << 8);
  }
  QuillTrace(QTRACE, "[%s] reg %x intern %x \n", "Quill_GetAudioOutputRouting", value, ch->playthrough);
  return value;
}

void SetAudioInputSource(PQUILL_CARD card, ULONG source, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return;
  // Stored before playthrough is applied, which derives its offset of 0 or 16 from this field.
  ch->audioInputSource = source;
  QuillApplyPlaythrough(card, channel);
}

ULONG SetVideoInputSource(PQUILL_CARD card, ULONG source, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (!ch) return source;
  // Only the two SDI sources move the crosspoint. Another value is just recorded, and the link
  // selection stays as it was.
  if (source == QUILL_SOURCE_SDI_A || source == QUILL_SOURCE_SDI_B)
    Quill_SetMR2(card, source == QUILL_SOURCE_SDI_A ? QUILL_XP_SDI_A : QUILL_XP_SDI_B,
                 channel == 2 ? QUILL_DEST_INPUT_A : QUILL_DEST_INPUT_B);
  ch->inputSource = source;
  QuillApplyPlaythrough(card, channel);
  return source;
}

// Any other link selection answers SDI input A, whose registers the
// detection then reads.
ULONG GetVideoInputSource(PQUILL_CARD card, ULONG channel) {
  if (!card || !card->Context) return 0;
  // Answers from the crosspoint and not from inputSource, so the result can differ from the last
  // source that was set.
  const ULONG s = Quill_GetMR2Source(card, channel == 2 ? QUILL_DEST_INPUT_A : QUILL_DEST_INPUT_B);
  return s == QUILL_XP_SDI_B ? QUILL_SOURCE_SDI_B : QUILL_SOURCE_SDI_A;
}

}  // namespace

// Replaces one 9-bit field and leaves the other half of the register alone, since two destinations
// can share it. Source 128 for scaler 1 clears 0x01FF0000 and sets 0x00800000. The result is the
// whole register value from QuillModify, not the field, and 0 when the destination or card is
// missing.
ULONG Quill_SetMR2(PQUILL_CARD card, ULONG value, ULONG destination) {
  const Destination* d = FindDestination(destination);
  if (!d || !card || !card->Context) return 0;
  const ULONG back = QuillModify(card, d->reg, 0x1FFu << d->shift, (value & 0x1FF) << d->shift);
  QuillTrace(QTRACE, "[%s:%d] value %x src %x dest %x \n", "Quill_SetMR2", __LINE__, back, value,
             destination);
  return back;
}

// Returns the bare source number. Because 0 is also a valid source, callers that must tell it from
// a failure have to check the destination beforehand.
ULONG Quill_GetMR2Source(PQUILL_CARD card, ULONG destination) {
  const Destination* d = FindDestination(destination);
  if (!d || !card || !card->Context) return 0;
  return (QuillRead(card, d->reg) >> d->shift) & 0x1FF;
}

void Quill_SetConnectorRouting(PQUILL_CARD card, ULONG sourceConnector, ULONG destConnector,
                               ULONG signalType) {
  const ULONG source = SourceOfConnector(sourceConnector, signalType);
  const ULONG destination = DestinationOfConnector(destConnector, signalType);
  // Both ends must be known before anything is written, so an unknown connector leaves the present
  // route in place.
  if (source == kNone || destination == kNone) return;
  Quill_SetMR2(card, source, destination);
}

ULONG Quill_GetConnectorRouting(PQUILL_CARD card, ULONG destConnector) {
  ULONG destination;
  if (destConnector >= 1 && destConnector <= 4)
    destination = 127 + destConnector;
  else if (destConnector == 9)
    destination = QUILL_DEST_OUTPUT_A;
  else if (destConnector == 10)
    destination = QUILL_DEST_OUTPUT_B;
  else if (destConnector == 15)
    destination = QUILL_DEST_INPUT_A_LINK2;
  else if (destConnector == 16)
    destination = QUILL_DEST_INPUT_B_LINK2;
  else
    return 0;
  // Without this test the 0 that Quill_GetMR2Source gives for an unknown destination would be
  // reported as connector 5.
  if (!FindDestination(destination)) return 0;  // scalers 2 and 3 have no crosspoint field
  return ConnectorOfSource(Quill_GetMR2Source(card, destination));
}

// Runs playthrough again with its current on or off state, to be called after a source in the
// channel record has changed.
void QuillApplyPlaythrough(PQUILL_CARD card, ULONG channel) {
  PQUILL_CHANNEL ch = QuillChannel(card, channel);
  if (ch) ControlAudioPlayThrough(card, ch->playthrough, channel);
}

// Embedded audio of output port A (flag 0) or B (flag 1), while the port
// plays the card's own output.
void Quill_SetEmbAudioOutput(PQUILL_CARD card, ULONG flag, ULONG groupMask) {
  if (!card || !card->Context || flag > 1) return;
  ULONG groups = 0;
  // Counts the audio groups asked for in mask bits 2 to 5. Only the count reaches the register, so
  // which bits were set is lost: 0x30 reads back as 12.
  for (ULONG bit = 2; bit <= 5; ++bit) groups += (groupMask >> bit) & 1;
  // Bit 25 enables embedding and bits 26 and 27 hold the count less one. Mask 0x4C has two groups
  // and bit 6, which gives 0x06000000 here and bit 31 below. With no groups the subtraction wraps,
  // but the field is then not used.
  const ULONG field = 1u << 25 | ((groups - 1) & 3) << 26;
  const ULONG port = flag == 0 ? QREG_OUTPUT_PORT_A : QREG_OUTPUT_PORT_B;
  // A port that passes another source keeps its register unchanged.
  if (!FedFromPlayback(card, flag == 0 ? QUILL_DEST_OUTPUT_A : QUILL_DEST_OUTPUT_B)) return;
  ULONG value = QuillRead(card, port) & ~(3u << 26);
  if (groups > 0)
    value |= field;
  else
    value &= ~(1u << 25);
  value = (value & ~(1u << 31)) | ((groupMask >> 6) & 1) << 31;
  QuillWrite(card, port, value);
  QuillTrace(QTRACE, "[%s] no groups %d reg value %x parameter %x \n", "Quill_SetEmbAudioOutput", groups,
             value, groupMask);
}

ULONG Quill_GetEmbAudioOutput(PQUILL_CARD card, ULONG flag) {
  if (!card || !card->Context || flag > 1) return 0;
  if (!FedFromPlayback(card, flag == 0 ? QUILL_DEST_OUTPUT_A : QUILL_DEST_OUTPUT_B)) return 0;
  const ULONG value = QuillRead(card, flag == 0 ? QREG_OUTPUT_PORT_A : QREG_OUTPUT_PORT_B);
  if (!(value & (1u << 25))) return 0;
  // Turns the stored count less one back into a mask filled from bit 2 upwards: 1 stands for two
  // groups and gives 12.
  static const ULONG kMasks[4] = {4, 12, 28, 60};
  return kMasks[(value >> 26) & 3] | ((value >> 31) & 1) << 6;
}

// Sets only the routing slots; other members of the table stay as the caller left them.
void FillRoutingOperations(CardOperationsTable* ops) {
  ops->ControlAudioPlayThrough = ControlAudioPlayThrough;
  ops->SetAudioInputSource = SetAudioInputSource;
  ops->SetVideoInputSource = SetVideoInputSource;
  ops->GetVideoInputSource = GetVideoInputSource;
}
