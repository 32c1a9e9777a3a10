/*
 * Drives a tape deck over one TarnSonyRS handle and turns the port name, deck type and edit preset
 * into the forms the library and the deck expect. open makes or re-targets the handle, asks the
 * deck for its type and status, and only then marks the controller connected. Commands the library
 * has a call for go straight to it; the others are built here as CMD1 CMD2 data bytes and go
 * through raw, whose reply the caller checks. Time code comes from the deck, or from the separate
 * LTC reader when source 4 is chosen. The handle, the connected flag and the short-preset flag are
 * plain members without a lock.
 */
#include "DeckController.h"

#include <Loomset3.h>

#include <atomic>
#include <cstdlib>

#include "AppLog.h"
#include "ErrorLog.h"
#include "Status.h"

namespace {

// A row matches when the deck's type with the mask bits set equals the row's type, so the type
// column must already contain its mask bits. With mask 0x0100, types 0x2000 and 0x2100 both match
// BVW-10. Order matters, because the first match wins: 0x20E0 finds HDW-500 before the wider
// 0x0300 mask of HDW-F500 is tried, and of two rows with the same type, such as DNW-A45 and
// DNW-A50, the log names the first.
const KnownDeck kKnownDecks[] = {
    {"BVW-10", 0x2100, 0x0100, false},     {"BVW-11", 0x2102, 0x0100, false},
    {"BVW-15", 0x2103, 0x0100, false},     {"BVW-35", 0x2110, 0x0100, false},
    {"BVW-40", 0x2101, 0x0100, false},     {"BVW-50", 0x2130, 0x0100, false},
    {"BVW-60", 0x2120, 0x0100, false},     {"BVW-65", 0x2121, 0x0100, false},
    {"BVW-95", 0x2122, 0x0100, false},     {"BVW-96", 0x2123, 0x0100, false},
    {"BVW-70", 0x2124, 0x0100, false},     {"BVW-75", 0x2125, 0x0100, false},
    {"BVW-D75", 0x2146, 0x0100, false},    {"BVW-D265", 0x2045, 0x0000, false},
    {"BVW-9000", 0x2147, 0x0100, false},   {"BVW-35PM", 0x2018, 0x0000, false},
    {"BVW-65PM", 0x2029, 0x0000, false},   {"BVW-95PM", 0x2029, 0x0000, false},
    {"BVW-75PM", 0x202D, 0x0000, false},   {"BVW-85P", 0x2126, 0x0000, false},
    {"BVW-70S", 0x212C, 0x0000, false},    {"BVW-75S", 0x212D, 0x0000, false},
    {"WBR-700", 0x212F, 0x0000, false},    {"DVW-A500", 0xB100, 0x0100, false},
    {"DVW-A510", 0xB101, 0x0100, false},   {"DVW-CA510", 0xB103, 0x0100, false},
    {"DVW-500", 0xB110, 0x0100, false},    {"DVW-510", 0xB111, 0x0100, false},
    {"DVW-250", 0xB130, 0x0100, false},    {"DNW-30", 0xB149, 0x0100, false},
    {"DNW-A30", 0xB148, 0x0100, false},    {"DNW-A45", 0xB145, 0x0100, false},
    {"DNW-A50", 0xB145, 0x0100, false},    {"DNW-65", 0xB14F, 0x0100, false},
    {"DNW-A65", 0xB147, 0x0100, false},    {"DNW-75", 0xB14E, 0x0100, false},
    {"DNW-A75", 0xB146, 0x0100, false},    {"DNW-A100", 0xB141, 0x0100, false},
    {"DNW-A25", 0xB14B, 0x0100, false},    {"DNW-A25WS", 0xB14B, 0x0100, false},
    {"DNW-A28", 0xB14D, 0x0100, false},    {"DNW-A220/R", 0xB14A, 0x0100, false},
    {"DNW-A220/L", 0xB14C, 0x0100, false}, {"J-1,J-2,J-3", 0xB170, 0x0100, false},
    {"MSW-2000", 0xB162, 0x0100, false},   {"MSW-A2000", 0xB161, 0x0100, false},
    {"MSW-M2000", 0xB160, 0x0100, false},  {"MSW-M2100", 0xB163, 0x0100, false},
    {"HDW-500", 0x20E0, 0x0000, false},    {"HDW-F500", 0x23E0, 0x0300, false},
    {"HDW-250", 0x20E1, 0x0000, false},    {"HDW-2000", 0x21E2, 0x0100, false},
    {"HDW-A2100", 0x21E3, 0x0100, false},  {"HDW-M2000", 0x21E2, 0x0100, false},
    {"HDW-M2100", 0x21E3, 0x0100, false},  {"UVW1800", 0x2151, 0x0100, true},
};
// Adding or removing a row means changing this number as well.
static_assert(sizeof kKnownDecks / sizeof kKnownDecks[0] == 56);

constexpr size_t kRawBuffer = 32;  // a whole message or reply with its checksum

// Only the pointer is atomic; whoever sets it must keep the controller alive while others may
// still fetch it.
std::atomic<VTRController*> g_deckController{nullptr};

}  // namespace

void setAppDeckController(VTRController* controller) { g_deckController.store(controller); }
VTRController* appDeckController() { return g_deckController.load(); }

const KnownDeck* knownDeckTable(size_t* count) {
  *count = sizeof kKnownDecks / sizeof kKnownDecks[0];
  return kKnownDecks;
}

// The low byte selects the port and the bits from 0x100 up the card. "COM3" with card 2 gives 0x12
// + 0x200 = 0x212; "TARNFELL PORT" with card 1 gives 0x20 + 0x100 = 0x120. COM15 ends at 0x1E,
// just below the 0x1F that stands for no recognised name.
DWORD deckPortFlags(const char* port, int card, bool* cardPort) {
  DWORD flags = 0x1F;
  *cardPort = false;
  if (port != nullptr) {
    // The whole name with its terminating zero; a shorter name is not read
    // past its end.
    if (std::strcmp(port, "TARNFELL PORT") == 0) {
      flags = 0x20;
      *cardPort = true;
    } else if (std::strncmp(port, "COM", 3) == 0) {
      const char* digits = port + 3;
      char* end = nullptr;
      // The end pointer exposes trailing text, so "COM3:" is refused, as are "COM03" and "COM16";
      // they keep 0x1F.
      const long n = std::strtol(digits, &end, 10);
      // "COM1" to "COM15" exactly, as written.
      const bool exact = end != digits && *end == '\0' && digits[0] != '0' && n >= 1 && n <= 15;
      if (exact) flags = 0x10 + DWORD(n - 1);
    }
  }
  // A card number outside 2 to 8, zero and negative ones included, counts as card 1.
  flags += card >= 2 && card <= 8 ? DWORD(card) * 0x100 : 0x100;
  return flags;
}

// LTCCableTC

DWORD LTCCableTC::packDigits(UINT64 d) {
  // Each digit sits in its own byte, and the masks keep only the bits a BCD time code digit can
  // use, so stray high bits are dropped. The digits 7,0,6,5,4,3,2,1 from byte 0 upwards become
  // 0x12345607, which is 12:34:56:07.
  auto digit = [d](int i) { return DWORD((d >> (8 * i)) & 0xFF); };
  const DWORD frames = (digit(1) & 0x3) << 4 | (digit(0) & 0xF);
  const DWORD seconds = (digit(3) & 0x7) << 4 | (digit(2) & 0xF);
  const DWORD minutes = (digit(5) & 0x7) << 4 | (digit(4) & 0xF);
  const DWORD hours = (digit(7) & 0x3) << 4 | (digit(6) & 0xF);
  return frames | seconds << 8 | minutes << 16 | hours << 24;
}

bool LTCCableTC::read(DWORD* timecode) {
  // The device is fetched anew on each read, so no pointer to it is kept between calls.
  CLoomset4* device = Status::instance().device1();
  if (device == nullptr || timecode == nullptr) return false;
  Sleep(3);
  VARIANT value{};
  value.vt = VT_UI8;
  device->QueryCardProperty(CARD_PROPERTY_LTC_INPUT_TIMECODE, &value);
  *timecode = packDigits(value.ullVal);
  return true;
}

// VTRController

VTRController::~VTRController() { close(); }

// The answer says whether the deck can be worked with, not whether it is in the table: an unknown
// type other than 0 is logged and still accepted, with the long preset form unless the environment
// says otherwise.
bool VTRController::isKnownDeck(WORD type, bool* shortPreset) {
  *shortPreset = false;
  bool found = false;
  for (const KnownDeck& row : kKnownDecks) {
    if (WORD(type | row.mask) != row.type) continue;
    *shortPreset = row.shortPreset;
    logPrint("VTR: Known device: %02X%02X - %s %i \n", type >> 8, type & 0xFF, row.model,
             int(row.shortPreset));
    found = true;
    break;
  }
  // Runs after the search so that it overrides the table, for unknown decks too. Only the first
  // character counts: "1" forces the short form, anything else the long one.
  if (const char* force = getEnvVar("TFVTR_SHORTPRESET")) {
    *shortPreset = force[0] == '1';
    logPrint("VTR: Force short preset: %s\n", *shortPreset ? "true" : "false");
  }
  if (found) return true;
  if (type == 0) return false;
  logPrint("VTR ERROR: Do not know this device! %02X%02X\n", type >> 8, type & 0xFF);
  return true;
}

bool VTRController::open(const char* port, int card) {
  m_shortPreset = false;
  bool cardPort = false;
  const DWORD flags = deckPortFlags(port, card, &cardPort);
  // The card's own port is chosen by the flags alone, so no name is passed for it.
  const char* name = cardPort ? nullptr : port;
  if (m_handle != nullptr) {
    // An existing handle is moved to the new port without asking for the deck type again.
    change_TarnSonyRS_SerialPortAdapter(m_handle, flags, name);
  } else {
    m_handle = create_TarnSonyRS(flags, name);
    WORD type = 0;
    // Having a handle does not prove that a deck is there; the type query does. If it fails, the
    // handle is destroyed so that the next open starts afresh.
    if (m_handle == nullptr || !cmd_GetDeckType_TarnSonyRS(m_handle, &type)) {
      if (m_handle != nullptr) destroy_TarnSonyRS(m_handle);
      m_handle = nullptr;
      return false;
    }
    bool shortPreset = false;
    // Logged only for type 0, and opening goes on regardless.
    if (!isKnownDeck(type, &shortPreset)) logPrint("VTR ERROR: VTR device type is not supported.\n");
    m_shortPreset = shortPreset;
    startPollTimecode_TarnSonyRS(m_handle);
  }
  BYTE status[16] = {};
  DWORD count = 0;
  // The deck must also answer a status request before it counts as connected. The bytes themselves
  // are not used.
  if (cmd_GetDeckStatus_TarnSonyRS(m_handle, status, 4, &count)) {
    // Must come before setEditPreset, which refuses to send while the flag is false. Its result is
    // ignored, so a deck that rejects the preset still opens.
    m_connected = true;
    setEditPreset(0);
    return true;
  }
  // Reached for a re-targeted handle as well as a new one, so a failed port change also loses the
  // old handle.
  stopPollTimecode_TarnSonyRS(m_handle);
  destroy_TarnSonyRS(m_handle);
  m_handle = nullptr;
  return false;
}

// Stops the library's time code polling before destroying the handle it uses. A second call finds
// no handle and answers false, so the destructor can follow an explicit close.
bool VTRController::close() {
  if (m_handle == nullptr) return false;
  stopPollTimecode_TarnSonyRS(m_handle);
  destroy_TarnSonyRS(m_handle);
  m_handle = nullptr;
  return true;
}

// One buffer serves both ways: the command is copied into reply and the library overwrites it with
// the answer. The length must be 2 to 31, that is CMD1 and CMD2 at least, with one byte left for
// the checksum. When the length or handle is refused, reply is not touched, so callers must test
// the result before reading it.
bool VTRController::raw(const BYTE* message, size_t count, BYTE* reply) {
  if (m_handle == nullptr || count < 2 || count > kRawBuffer - 1) return false;
  // Clears all kRawBuffer bytes whatever the message length, so reply must be that large.
  std::memset(reply, 0, kRawBuffer);
  std::memcpy(reply, message, count);
  DWORD length = 0;
  return cmd_ComControlRaw_TarnSonyRS(m_handle, reply, &length, 0) != FALSE;
}

bool VTRController::rawAck(const BYTE* message, size_t count) {
  BYTE reply[kRawBuffer];
  // 10 01 is the protocol's acknowledge; a refusal or any other reply gives false.
  return raw(message, count, reply) && reply[0] == 0x10 && reply[1] == 0x01;
}

bool VTRController::play() { return cmd_Play_TarnSonyRS(m_handle) != FALSE; }
bool VTRController::stop() { return cmd_Stop_TarnSonyRS(m_handle) != FALSE; }
bool VTRController::rewind() { return cmd_Rewind_TarnSonyRS(m_handle) != FALSE; }
bool VTRController::fastForward() { return cmd_Forward_TarnSonyRS(m_handle) != FALSE; }
bool VTRController::pause() { return m_connected && cmd_Pause_TarnSonyRS(m_handle) != FALSE; }
bool VTRController::autoEdit() { return m_connected && cmd_AutoEdit_TarnSonyRS(m_handle) != FALSE; }
bool VTRController::eject() { return m_connected && cmd_Eject_TarnSonyRS(m_handle) != FALSE; }
bool VTRController::standby(bool on) {
  return m_connected && cmd_StandBy_TarnSonyRS(m_handle, on ? 0 : 1) != FALSE;
}

// Direction 1 is forward and every other value reverse. The low half of CMD1 is the number of data
// bytes, so a zero fine value uses the shorter 0x21 form. jog(1, 0x40, 0x05) sends 22 11 40 05,
// and jog(1, 0x40, 0) sends 21 11 40.
bool VTRController::motion(BYTE forward, BYTE reverse, int direction, BYTE speed, BYTE fine) {
  if (!m_connected) return false;
  const BYTE cmd2 = direction == 1 ? forward : reverse;
  if (fine != 0) {
    const BYTE message[4] = {0x22, cmd2, speed, fine};
    return rawAck(message, 4);
  }
  const BYTE message[3] = {0x21, cmd2, speed};
  return rawAck(message, 3);
}

// In the WORD forms the low byte is the speed and the high byte the fine part: 0x0540 means speed
// 0x40, fine 0x05.
bool VTRController::jog(int direction, WORD speed) { return jog(direction, BYTE(speed), BYTE(speed >> 8)); }
bool VTRController::jog(int direction, BYTE speed, BYTE fine) {
  return motion(0x11, 0x21, direction, speed, fine);
}
bool VTRController::variable(int direction, WORD speed) {
  return variable(direction, BYTE(speed), BYTE(speed >> 8));
}
bool VTRController::variable(int direction, BYTE speed, BYTE fine) {
  return motion(0x12, 0x22, direction, speed, fine);
}
bool VTRController::shuttle(int direction, WORD speed) {
  return shuttle(direction, BYTE(speed), BYTE(speed >> 8));
}
bool VTRController::shuttle(int direction, BYTE speed, BYTE fine) {
  return motion(0x13, 0x23, direction, speed, fine);
}

bool VTRController::step(int direction) {
  return (direction == 1 ? cmd_ForwardStep_TarnSonyRS(m_handle) : cmd_RewindStep_TarnSonyRS(m_handle)) !=
         FALSE;
}

// The BCD word goes out low byte first, frames to hours: cueUp(0x12345607) sends 24 31 07 56 34
// 12.
bool VTRController::timecodeCommand(BYTE cmd1, BYTE cmd2, DWORD timecode) {
  if (!m_connected) return false;
  const BYTE message[6] = {
      cmd1, cmd2, BYTE(timecode), BYTE(timecode >> 8), BYTE(timecode >> 16), BYTE(timecode >> 24)};
  return rawAck(message, 6);
}

bool VTRController::cueUp(DWORD timecode) { return timecodeCommand(0x24, 0x31, timecode); }
bool VTRController::presetIn(DWORD timecode) { return timecodeCommand(0x44, 0x14, timecode); }
bool VTRController::presetOut(DWORD timecode) { return timecodeCommand(0x44, 0x15, timecode); }

bool VTRController::sense(BYTE cmd2, BYTE altReply, DWORD* timecode) {
  if (!m_connected) return false;
  const BYTE message[2] = {0x60, cmd2};
  BYTE reply[kRawBuffer];
  if (!raw(message, 2, reply) || reply[0] != 0x74) return false;
  // The in point may come back as 04, 10 or 14 and the out point as 04, 11 or 14; other replies
  // fail and leave the caller's value alone.
  if (reply[1] != 0x04 && reply[1] != altReply && reply[1] != 0x14) return false;
  // A null pointer just asks whether the deck answers.
  if (timecode != nullptr)
    *timecode = DWORD(reply[2]) | DWORD(reply[3]) << 8 | DWORD(reply[4]) << 16 | DWORD(reply[5]) << 24;
  return true;
}

bool VTRController::senseIn(DWORD* timecode) { return sense(0x10, 0x10, timecode); }
bool VTRController::senseOut(DWORD* timecode) { return sense(0x11, 0x11, timecode); }

bool VTRController::resetIn() {
  if (!m_connected) return false;
  const BYTE message[2] = {0x40, 0x20};
  BYTE reply[kRawBuffer];
  // True means the exchange went through; the reply bytes are not examined.
  return raw(message, 2, reply);
}

bool VTRController::resetOut() {
  if (!m_connected) return false;
  const BYTE message[2] = {0x40, 0x21};
  BYTE reply[kRawBuffer];
  return raw(message, 2, reply);
}

bool VTRController::setEditPreset(WORD flags) {
  if (!m_connected) return false;
  // The short form folds bits 8 and 9 into the two lowest bits of a single byte: 0x0140 becomes
  // 0x41, while the long form sends 40 01. Bits 10 to 15 do not fit.
  if (m_shortPreset) {
    const BYTE message[3] = {0x41, 0x30, BYTE((flags & 0xFF) | ((flags >> 8) & 0x3))};
    return rawAck(message, 3);
  }
  const BYTE message[4] = {0x42, 0x30, BYTE(flags & 0xFF), BYTE(flags >> 8)};
  return rawAck(message, 4);
}

// Flags are zeroed first. A completed exchange with an unexpected reply code returns true and
// leaves them 0; false means not connected, a null pointer or a failed exchange.
bool VTRController::getEditPreset(DWORD* flags) {
  if (flags == nullptr) return false;
  *flags = 0;
  if (!m_connected) return false;
  // Read once for the life of the program.
  static const bool statusPreset = getEnvVar("TFVTR_STATUSPRESET") != nullptr;
  BYTE reply[kRawBuffer];
  // Takes the preset from a status reply of eight data bytes, at index 2 to 9: the first gives
  // bits 2 to 7, the last the high byte. This route takes precedence over the short form.
  if (statusPreset) {
    const BYTE message[3] = {0x61, 0x20, 0x58};
    const bool ok = raw(message, 3, reply);
    if (!ok || reply[0] != 0x78 || reply[1] != 0x20) return ok;
    *flags = DWORD(reply[2 + 7]) << 8 | (reply[2] & 0xFC);
    logPrint("VTRController::getStatusPreset N2-%02X NC-%02X result: %04X\n", reply[2], reply[2 + 7], *flags);
    return true;
  }
  if (m_shortPreset) {
    const BYTE message[3] = {0x61, 0x30, 0x01};
    const bool ok = raw(message, 3, reply);
    if (!ok || reply[0] != 0x71 || reply[1] != 0x30) return ok;
    // Undoes the folding in setEditPreset: 0x41 gives 0x100 from its low bits and 0x40 from the
    // rest, so 0x0140. Bits 0 and 1 of the result stay 0.
    const DWORD c = reply[2];
    *flags = ((c << 8) & 0x3FF) | (c & 0xFC);
    logPrint("VTRController::getEditPreset %02X result: %04X\n", c, *flags);
    return true;
  }
  const BYTE message[3] = {0x61, 0x30, 0x02};
  const bool ok = raw(message, 3, reply);
  if (!ok || reply[0] != 0x72 || (reply[1] != 0x30 && reply[1] != 0x72)) return ok;
  *flags = DWORD(reply[3]) << 8 | reply[2];
  logPrint("VTRController::getEditPreset %02X %02X result: %04X\n", reply[2], reply[3], *flags);
  return true;
}

bool VTRController::statusByte2Bit7() {
  const BYTE message[3] = {0x61, 0x20, 0x21};
  BYTE reply[kRawBuffer];
  // False covers a clear bit as well as a failed exchange or an unexpected reply.
  return raw(message, 3, reply) && reply[0] == 0x71 && reply[1] == 0x20 && (reply[2] & 0x80) != 0;
}

bool VTRController::getTimecode(DWORD* timecode) {
  // Source 4 without a reader falls through to the deck.
  if (m_timecodeSource == 4 && ltc != nullptr) return ltc->read(timecode);
  if (m_handle == nullptr) return false;
  return deckTimecode(timecode);
}

bool VTRController::deckTimecode(DWORD* timecode) {
  TarnDeckTimecode reading{};
  if (!cmd_GetTimecode_TarnSonyRS(m_handle, &reading)) return false;
  if (timecode != nullptr) *timecode = reading.timecode;
  return true;
}

bool VTRController::getStatus(DeckStatus* status) {
  TarnVTRStatusRaw raw{};
  if (!cmd_GetVTRStatus_Raw_TarnSonyRS(m_handle, &raw)) return false;
  if (status != nullptr) {
    // The reserved bytes are left as they are; DeckStatus compares them too, so they should stay
    // zero.
    status->status = raw.status;
    status->fifth = raw.fifth;
  }
  return true;
}

void VTRController::setTimecodeSource(int source) {
  // Stored even without a handle, because getTimecode consults it before looking for a deck.
  m_timecodeSource = source;
  if (m_handle != nullptr) cmd_SetTimecodeSource_TarnSonyRS(m_handle, source);
}

bool VTRController::autoMode(bool on) { return cmd_AutoMode_TarnSonyRS(m_handle, on ? 1 : 0) != FALSE; }

bool VTRController::deckPresent() {
  WORD type = 0;
  // Asks the deck now instead of relying on the connected flag; the type itself is dropped.
  return cmd_GetDeckType_TarnSonyRS(m_handle, &type) != FALSE;
}
