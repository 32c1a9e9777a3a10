// One command and its reply on the deck channel, the senses, and the retry and
// verify rules of the presets and resets.
#include <cstring>

#include "NinePin.h"

namespace {
// Both try counts include the first attempt.
constexpr int kPresetTries = 4;
constexpr int kResetTries = 3;
constexpr int kRetryFrames = 5;

// The first byte on the line is the lowest, the reverse of the split in NinePinBuildTimecode.
// Widening before the shift keeps a high top byte out of the sign bit of an int.
DWORD WordFromData(const BYTE* d) {
  return DWORD(d[0]) | DWORD(d[1]) << 8 | DWORD(d[2]) << 16 | DWORD(d[3]) << 24;
}

// Without a wait function the retries follow one another with no pause.
void WaitFrames(const NinePinPacing& pacing, int frames) {
  if (pacing.waitFrames) pacing.waitFrames(frames);
}
}  // namespace

// Reads in two steps because the length is known only from the first byte. Three bytes are the
// shortest message, such as an ACK; a 0x74 reply has four data bytes, so four more are read to
// make seven. Both callers hold m_commandMutex and pass a buffer of kNinePinReplyBuffer bytes.
bool NinePinLink::ReadReply(BYTE* reply) {
  if (!m_adaptor) return false;
  DWORD count = 3;
  if (!m_adaptor->Read(reply, &count) || count != 3) return false;
  const DWORD n = NinePinDataCount(reply[0]);
  if (n >= 1) {
    count = n;
    if (!m_adaptor->Read(reply + 3, &count) || count != n) return false;
  }
  return NinePinChecksumGood(reply);
}

// The lock covers the write and the reply, so another thread's exchange cannot take this one's
// answer. Anything but an ACK is false, and so is a lost reply, so false does not prove that the
// deck ignored the command.
bool NinePinLink::SendCommand(BYTE* command) {
  if (!m_adaptor) return false;
  std::lock_guard<std::mutex> lock(m_commandMutex);
  const DWORD length = NinePinSeal(command);
  if (!m_adaptor->Write(command, length)) return false;
  if (m_replyPauseMs) Sleep(m_replyPauseMs);
  BYTE reply[kNinePinReplyBuffer] = {};
  return ReadReply(reply) && reply[0] == kNinePinAck1 && reply[1] == kNinePinAck2;
}

// Checks framing and checksum but not which reply came; each caller compares the reply's command
// bytes itself. The lock spans write, pause and read, as in SendCommand.
bool NinePinLink::Sense(BYTE* command, BYTE* reply, bool pauseBeforeRead, WriteFailure onWriteFailure) {
  if (!m_adaptor) return false;
  std::lock_guard<std::mutex> lock(m_commandMutex);
  const DWORD length = NinePinSeal(command);
  const bool written = m_adaptor->Write(command, length);
  if (!written && onWriteFailure == WriteFailure::Fail) return false;
  if (pauseBeforeRead && m_replyPauseMs) Sleep(m_replyPauseMs);
  // A failed write still reads, so a late reply is taken off the line; the
  // failed read then fails the sense.
  return ReadReply(reply) && written;
}

bool NinePinLink::Send(NinePinCommand id, const BYTE* data) {
  BYTE command[kNinePinCommandBuffer];
  NinePinBuild(id, data, command);
  return SendCommand(command);
}

bool NinePinLink::SendTimecode(NinePinCommand id, DWORD timecode) {
  BYTE command[kNinePinCommandBuffer];
  NinePinBuildTimecode(id, timecode, command);
  return SendCommand(command);
}

// Accepts a reply of five or four status bytes. The output is written only after the reply has
// been recognised, so a failed sense leaves the caller's status as it was.
bool NinePinLink::SenseStatus(NinePinStatus* status) {
  BYTE command[kNinePinCommandBuffer];
  // The low half is the number of status bytes wanted, the high half the first one: five bytes
  // from byte 0.
  const BYTE start = 0x05;
  NinePinBuild(NinePinCommand::StatusSense, &start, command);
  BYTE reply[kNinePinReplyBuffer] = {};
  if (!Sense(command, reply, false, WriteFailure::StillRead)) return false;
  if (reply[1] != 0x20 || (reply[0] != 0x75 && reply[0] != 0x74)) return false;
  if (status) {
    status->word = WordFromData(reply + 2);
    // In a four-byte reply, reply[6] is the checksum and not status, so the fifth byte is set to
    // 0.
    status->fifth = reply[0] == 0x75 ? reply[6] : 0;
  }
  return true;
}

bool NinePinLink::GetDeckType(WORD* type) {
  BYTE command[kNinePinCommandBuffer];
  NinePinBuild(NinePinCommand::DeviceType, nullptr, command);
  BYTE reply[kNinePinReplyBuffer] = {};
  if (!Sense(command, reply, true, WriteFailure::Fail)) return false;
  if (reply[0] != 0x12 || reply[1] != 0x11) return false;
  // The first data byte becomes the low half of the type.
  if (type) *type = WORD(reply[2] | reply[3] << 8);
  return true;
}

bool NinePinLink::GetDeckStatus(BYTE* bytes, DWORD capacity, BYTE startCount, DWORD* count) {
  BYTE command[kNinePinCommandBuffer];
  NinePinBuild(NinePinCommand::StatusSense, &startCount, command);
  BYTE reply[kNinePinReplyBuffer] = {};
  if (!Sense(command, reply, true, WriteFailure::Fail)) return false;
  if (reply[0] != (startCount | 0x70) && reply[1] != 0x20) return false;
  DWORD n = NinePinDataCount(reply[0]);
  // A small buffer gets the leading bytes and the call still succeeds; count then tells how many
  // were copied, and is 0 when no buffer was given.
  if (n > capacity) n = capacity;
  if (bytes && n) std::memcpy(bytes, reply + 2, n);
  if (count) *count = bytes ? n : 0;
  return true;
}

// Any source other than LTC or VITC asks for the deck's own choice, 0x03.
bool NinePinLink::SenseCurrentTime(int source, DWORD* timecode) {
  BYTE command[kNinePinCommandBuffer];
  const BYTE which = source == kTimeLtc ? 0x01 : source == kTimeVitc ? 0x02 : 0x03;
  NinePinBuild(NinePinCommand::CurrentTimeSense, &which, command);
  BYTE reply[kNinePinReplyBuffer] = {};
  if (!Sense(command, reply, false, WriteFailure::StillRead)) return false;
  if (reply[0] != 0x74) return false;
  const bool ltc = reply[1] == 0x04 || reply[1] == 0x14;
  const bool vitc = reply[1] == 0x06 || reply[1] == 0x16;
  // A named source must be answered with its own kind, so a VITC reply to an LTC request fails;
  // the automatic request takes either.
  if (which == 0x01 ? !ltc : which == 0x02 ? !vitc : !(ltc || vitc)) return false;
  if (timecode) *timecode = WordFromData(reply + 2) & kSonyTimecodeMask;
  return true;
}

// Takes the flag from the first data byte, where it shares the byte with the frames digits.
// SenseCurrentTime masks its word, so the flag is asked for separately here.
bool NinePinLink::SenseDropFrameFlag(int* dropFrame) {
  BYTE command[kNinePinCommandBuffer];
  const BYTE which = 0x04;
  NinePinBuild(NinePinCommand::CurrentTimeSense, &which, command);
  BYTE reply[kNinePinReplyBuffer] = {};
  if (!Sense(command, reply, true, WriteFailure::StillRead)) return false;
  if (reply[0] != 0x74 || reply[1] != 0x00) return false;
  if (dropFrame) *dropFrame = (reply[2] & kSonyTimecodeDropFrameBit) ? 1 : 0;
  return true;
}

// cmd2 is the second byte expected in the reply, which keeps the answer for one point from being
// taken for the other.
bool NinePinLink::SensePoint(NinePinCommand id, BYTE cmd2, DWORD* timecode) {
  BYTE command[kNinePinCommandBuffer];
  NinePinBuild(id, nullptr, command);
  BYTE reply[kNinePinReplyBuffer] = {};
  if (!Sense(command, reply, true, WriteFailure::StillRead)) return false;
  if (reply[0] != 0x74 || reply[1] != cmd2) return false;
  if (timecode) *timecode = WordFromData(reply + 2) & kSonyTimecodeMask;
  return true;
}

// Unlike the roll presets, an ACK is not enough here: the point is read back and the preset sent
// again until it matches. It compares frame numbers, not words. At 60 counted in pairs, frame 101
// becomes 00:00:01:20, which stands for 100, so 100 is the value expected back.
bool NinePinLink::PresetPoint(bool out, DWORD frame, int rate, int dropFrame, const NinePinPacing& pacing) {
  DWORD timecode = 0;
  if (!FrameToSonyTimecode(rate, frame, dropFrame, &timecode)) return false;
  // The frame the word stands for: at pair rates an odd frame is its pair's.
  const DWORD expected = SonyTimecodeToFrame(timecode, rate, dropFrame);
  const NinePinCommand id = out ? NinePinCommand::OutPreset : NinePinCommand::InPreset;
  for (int attempt = 0; attempt < kPresetTries; ++attempt) {
    if (!SendTimecode(id, timecode)) {
      WaitFrames(pacing, kRetryFrames);
      continue;
    }
    WaitFrames(pacing, kRetryFrames);
    DWORD readBack = 0;
    const bool sensed = out ? SenseOutPoint(&readBack) : SenseInPoint(&readBack);
    if (sensed && SonyTimecodeToFrame(readBack, rate, dropFrame) == expected) return true;
  }
  return false;
}

// Takes the ACK as proof and reads nothing back. There is no wait after the last try, so four
// failures cost three pauses, 15 frames. The command must be a full kNinePinCommandBuffer array,
// since that many bytes are copied.
bool NinePinLink::RetryUntilAcknowledged(BYTE* command, const NinePinPacing& pacing) {
  BYTE copy[kNinePinCommandBuffer];
  for (int attempt = 0; attempt < kPresetTries; ++attempt) {
    // SendCommand seals its buffer in place, so every try starts from a fresh copy.
    std::memcpy(copy, command, kNinePinCommandBuffer);
    if (SendCommand(copy)) return true;
    if (attempt + 1 < kPresetTries) WaitFrames(pacing, kRetryFrames);
  }
  return false;
}

bool NinePinLink::PresetEdit(BYTE d1, BYTE d2, const NinePinPacing& pacing) {
  BYTE command[kNinePinCommandBuffer];
  const BYTE data[2] = {d1, d2};
  NinePinBuild(NinePinCommand::EditPreset, data, command);
  return RetryUntilAcknowledged(command, pacing);
}

// The roll is sent as a duration in timecode form: 150 frames at 25 without drop frame go out as
// 00:00:06:00. A rate with no timecode fails before anything is sent.
bool NinePinLink::PresetRoll(bool postroll, DWORD frames, int rate, int dropFrame,
                             const NinePinPacing& pacing) {
  DWORD timecode = 0;
  if (!FrameToSonyTimecode(rate, frames, dropFrame, &timecode)) return false;
  BYTE command[kNinePinCommandBuffer];
  NinePinBuildTimecode(postroll ? NinePinCommand::PostrollPreset : NinePinCommand::PrerollPreset, timecode,
                       command);
  return RetryUntilAcknowledged(command, pacing);
}

// Confirms the reset by seeing the point's bit clear in the status. The link's mutex is not held
// while pacing runs, so readStatus may itself sense through this link.
bool NinePinLink::ResetPoint(bool out, const NinePinPacing& pacing) {
  const DWORD bit = out ? kStatusOutSet : kStatusInSet;
  DWORD lastWord = 0;
  for (int attempt = 0; attempt < kResetTries; ++attempt) {
    if (!Send(out ? NinePinCommand::OutReset : NinePinCommand::InReset)) {
      WaitFrames(pacing, kRetryFrames);
      continue;
    }
    WaitFrames(pacing, kRetryFrames);
    NinePinStatus status;
    // A failed read keeps the word of the earlier try. While no status has been read the word is
    // 0, and the ACK alone decides.
    if (pacing.readStatus && pacing.readStatus(&status)) lastWord = status.word;
    if (!(lastWord & bit)) return true;
  }
  return false;
}

// The buffer carries the command in and the reply out, and its checksum byte is filled in here. A
// non-zero wait reads through ReadMessage with that wait; zero reads as ReadReply does.
bool NinePinLink::Raw(BYTE* buffer, DWORD capacity, DWORD* replyLength, DWORD wait) {
  if (replyLength) *replyLength = 0;
  if (!buffer || !m_adaptor || capacity < 3) return false;
  const DWORD length = NinePinMessageLength(buffer[0]);
  if (length > capacity) return false;
  std::lock_guard<std::mutex> lock(m_commandMutex);
  NinePinSeal(buffer);
  if (!m_adaptor->Write(buffer, length)) return false;
  if (wait != 0) {
    DWORD got = 0;
    const bool ok = m_adaptor->ReadMessage(buffer, capacity, &got, wait);
    if (replyLength) *replyLength = got;
    // buffer[0] now belongs to the reply, so the length is worked out from it only when something
    // arrived.
    const DWORD whole = got != 0 ? NinePinDataCount(buffer[0]) + 3 : 0;
    if (ok && got == capacity && whole > got) {
      // Cut to the caller's buffer: not a whole reply, and the rest of it is
      // taken off the line so that the next exchange starts clean.
      BYTE rest[kNinePinMaxMessage];
      // With a capacity of 5 and a seven-byte 0x74 reply, two bytes are left to take off.
      for (DWORD left = whole - got, n = 0; left > 0; left -= n) {
        if (!m_adaptor->ReadMessage(rest, left < sizeof rest ? left : DWORD(sizeof rest), &n, wait) || n == 0)
          break;
        // Keeps the unsigned count from wrapping below zero.
        if (n > left) n = left;
      }
      return false;
    }
    return ok;
  }
  // Read into a local buffer first, since the reply may be longer than the caller's.
  BYTE reply[kNinePinReplyBuffer] = {};
  DWORD count = 3;
  if (!m_adaptor->Read(reply, &count) || count != 3) return false;
  const DWORD n = NinePinDataCount(reply[0]);
  if (n >= 1) {
    count = n;
    if (!m_adaptor->Read(reply + 3, &count) || count != n) return false;
  }
  const DWORD whole = n + 3;
  const DWORD copied = whole < capacity ? whole : capacity;
  std::memcpy(buffer, reply, copied);
  if (replyLength) *replyLength = copied;
  // A reply that does not fit is not handed over as if it were whole.
  return copied == whole && NinePinChecksumGood(reply);
}
