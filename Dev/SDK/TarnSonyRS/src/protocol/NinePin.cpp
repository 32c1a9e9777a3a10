// 9-pin framing, status layout and the command table.
#include "NinePin.h"

#include <cstring>

// Adds the two command bytes and the data bytes and keeps the low eight bits, leaving out the
// checksum slot itself. The message 61 20 05 gives 0x86.
BYTE SonyChecksum(const BYTE* message) {
  const DWORD end = NinePinDataCount(message[0]) + 2;
  unsigned sum = 0;
  for (DWORD i = 0; i < end; ++i) sum += message[i];
  return BYTE(sum);
}

// Writes the checksum behind the data and returns the length to send, so the buffer needs room for
// that extra byte. Sealing twice gives the same bytes, which lets NinePinLink seal again what
// NinePinBuild has sealed.
DWORD NinePinSeal(BYTE* message) {
  const DWORD n = NinePinDataCount(message[0]);
  message[n + 2] = SonyChecksum(message);
  return n + 3;
}

// The first byte decides where the checksum is looked for, so the whole message must have been
// read before this is called.
bool NinePinChecksumGood(const BYTE* message) {
  return SonyChecksum(message) == message[NinePinDataCount(message[0]) + 2];
}

// Flag i is bit kWordBits[i] of the status word, as 0 or 1; flag 6, for example, is bit 13. The
// last two come from the fifth status byte and are 0 when the deck sent four bytes.
void NinePinStatusToVTRStatus17(const NinePinStatus& status, BYTE flags[kVTRStatus17Size]) {
  static constexpr BYTE kWordBits[15] = {0, 5, 8, 9, 10, 11, 13, 15, 16, 17, 18, 19, 20, 21, 23};
  for (DWORD i = 0; i < 15; ++i) flags[i] = (status.word >> kWordBits[i]) & 1;
  flags[15] = status.fifth & 1;
  flags[16] = (status.fifth >> 4) & 1;
}

namespace {
using C = NinePinCommand;
// Rows must stand in the order of the NinePinCommand enum, because lookups use the enum value as
// the index. The assert below checks the number of rows, not their order.
constexpr NinePinCommandInfo kCommands[] = {
    {C::Stop, 0x20, 0x00, "stop"},
    {C::Play, 0x20, 0x01, "play"},
    {C::Record, 0x20, 0x02, "record"},
    {C::StandbyOff, 0x20, 0x04, "standby off"},
    {C::StandbyOn, 0x20, 0x05, "standby on"},
    {C::Eject, 0x20, 0x0F, "eject"},
    {C::FastForward, 0x20, 0x10, "fast forward"},
    {C::Rewind, 0x20, 0x20, "rewind"},
    {C::Preroll, 0x20, 0x30, "preroll"},
    {C::AutoEdit, 0x20, 0x42, "auto edit"},
    {C::EditOff, 0x20, 0x64, "edit off"},
    {C::EditOn, 0x20, 0x65, "edit on"},
    {C::JogForward, 0x21, 0x11, "jog forward"},
    {C::JogReverse, 0x21, 0x21, "jog reverse"},
    {C::ShuttleForward, 0x21, 0x13, "shuttle forward"},
    {C::ShuttleReverse, 0x21, 0x23, "shuttle reverse"},
    {C::CueUpWithData, 0x24, 0x31, "cue up with data"},
    {C::InReset, 0x40, 0x20, "IN reset"},
    {C::OutReset, 0x40, 0x21, "OUT reset"},
    {C::AutoModeOff, 0x40, 0x40, "auto mode off"},
    {C::AutoModeOn, 0x40, 0x41, "auto mode on"},
    {C::EditPreset, 0x42, 0x30, "edit preset"},
    {C::InPreset, 0x44, 0x14, "IN preset"},
    {C::OutPreset, 0x44, 0x15, "OUT preset"},
    {C::PrerollPreset, 0x44, 0x31, "preroll time preset"},
    {C::PostrollPreset, 0x44, 0x3C, "postroll time preset"},
    {C::InDataSense, 0x60, 0x10, "IN data sense"},
    {C::OutDataSense, 0x60, 0x11, "OUT data sense"},
    {C::DeviceType, 0x00, 0x11, "device type request"},
    {C::StatusSense, 0x61, 0x20, "status sense"},
    {C::CurrentTimeSense, 0x61, 0x0C, "current time sense"},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == size_t(NinePinCommand::Count));
}  // namespace

// An id outside the table yields row 0, the stop command, so the reference is valid for any value.
const NinePinCommandInfo& NinePinCommandSet(NinePinCommand id) {
  const size_t i = size_t(id);
  return kCommands[i < size_t(NinePinCommand::Count) ? i : 0];
}

const char* NinePinCommandName(NinePinCommand id) {
  return size_t(id) < size_t(NinePinCommand::Count) ? kCommands[size_t(id)].name : "unknown";
}

// Null data sends zeros for the data bytes; otherwise data must hold as many bytes as the
// command's first byte announces.
DWORD NinePinBuild(NinePinCommand id, const BYTE* data, BYTE* message) {
  const NinePinCommandInfo& info = NinePinCommandSet(id);
  message[0] = info.cmd1;
  message[1] = info.cmd2;
  const DWORD n = NinePinDataCount(info.cmd1);
  for (DWORD i = 0; i < n; ++i) message[2 + i] = data ? data[i] : 0;
  return NinePinSeal(message);
}

// The low byte goes out first, so the frames lead and the hours come last: 0x01020304 is sent as
// 04 03 02 01.
DWORD NinePinBuildTimecode(NinePinCommand id, DWORD timecode, BYTE* message) {
  const BYTE data[4] = {BYTE(timecode), BYTE(timecode >> 8), BYTE(timecode >> 16), BYTE(timecode >> 24)};
  return NinePinBuild(id, data, message);
}
