// The 9-pin remote protocol: message frame and checksum, the status bytes, the
// commands the library sends, and the exchanges of one command with its reply.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>

#include "ComAdaptor.h"
#include "SonyTimecode.h"

// Frame: CMD1 (group << 4 | data count n), CMD2, n data bytes, checksum.
constexpr DWORD kNinePinCommandBuffer = 20;
constexpr DWORD kNinePinReplyBuffer = 64;
constexpr DWORD kNinePinMaxMessage = 15 + 3;

constexpr DWORD NinePinDataCount(BYTE cmd1) { return cmd1 & 0x0F; }
constexpr DWORD NinePinMessageLength(BYTE cmd1) { return NinePinDataCount(cmd1) + 3; }

// Low 8 bits of the sum of CMD1, CMD2 and the data bytes.
BYTE SonyChecksum(const BYTE* message);
// Writes the checksum in place; returns the whole message length.
DWORD NinePinSeal(BYTE* message);
bool NinePinChecksumGood(const BYTE* message);

constexpr BYTE kNinePinAck1 = 0x10, kNinePinAck2 = 0x01;
constexpr BYTE kNinePinNak1 = 0x11, kNinePinNak2 = 0x12;
// NAK data bits, as a deck reports them.
enum NinePinNakReason : BYTE {
  kNakUndefinedCommand = 0x01,
  kNakChecksumError = 0x04,
  kNakParityError = 0x10,
  kNakBufferOverrun = 0x20,
  kNakFramingError = 0x40,
  kNakTimeout = 0x80,
};

// Status as the library keeps it: status bytes 0-3 in a word (byte k in bits
// 8k..8k+7) and the fifth status byte apart (0 when the deck sent four).
struct NinePinStatus {
  DWORD word = 0;
  DWORD fifth = 0;
};
enum NinePinStatusBit : DWORD {
  kStatusLocal = 1u << 0,
  kStatusTapeOut = 1u << 5,
  kStatusPlay = 1u << 8,
  kStatusRecord = 1u << 9,
  kStatusFastForward = 1u << 10,
  kStatusRewind = 1u << 11,
  kStatusStop = 1u << 13,
  kStatusStandby = 1u << 15,
  kStatusCueUpComplete = 1u << 16,
  kStatusStill = 1u << 17,
  kStatusReverse = 1u << 18,
  kStatusVariable = 1u << 19,
  kStatusJog = 1u << 20,
  kStatusShuttle = 1u << 21,
  kStatusServoLock = 1u << 23,
  kStatusInSet = 1u << 24,
  kStatusOutSet = 1u << 25,
};
enum NinePinFifthBit : DWORD {
  kFifthPreroll = 1u << 0,
  kFifthEdit = 1u << 4,
};

// The 17 one-byte flags handed to callers.
constexpr DWORD kVTRStatus17Size = 17;
void NinePinStatusToVTRStatus17(const NinePinStatus& status, BYTE flags[kVTRStatus17Size]);

// Every message the library sends (without data), in the order of the table.
enum class NinePinCommand {
  Stop,
  Play,
  Record,
  StandbyOff,
  StandbyOn,
  Eject,
  FastForward,
  Rewind,
  Preroll,
  AutoEdit,
  EditOff,
  EditOn,
  JogForward,
  JogReverse,
  ShuttleForward,
  ShuttleReverse,
  CueUpWithData,
  InReset,
  OutReset,
  AutoModeOff,
  AutoModeOn,
  EditPreset,
  InPreset,
  OutPreset,
  PrerollPreset,
  PostrollPreset,
  InDataSense,
  OutDataSense,
  DeviceType,
  StatusSense,
  CurrentTimeSense,
  Count
};
struct NinePinCommandInfo {
  NinePinCommand id;
  BYTE cmd1;  // with its data count
  BYTE cmd2;
  const char* name;
};
const NinePinCommandInfo& NinePinCommandSet(NinePinCommand id);
const char* NinePinCommandName(NinePinCommand id);
// Builds CMD1 CMD2 and the command's data (count from the table) and seals it.
// Returns the message length.
DWORD NinePinBuild(NinePinCommand id, const BYTE* data, BYTE* message);
DWORD NinePinBuildTimecode(NinePinCommand id, DWORD timecode, BYTE* message);

// Jog and shuttle speed bytes the library uses.
constexpr BYTE kJogStill = 0x00, kJogSingleFrame = 0x1C, kJogTenth = 0x20, kShuttleFifth = 0x2A;

// Which time the current time sense asks for (the handle's timecode source).
enum NinePinTimeSource : int { kTimeLtc = 1, kTimeVitc = 2, kTimeAuto = 3 };

// Frame waits and status reads the retry rules need; the deck-control handle
// gives its card sync waits and its cached status.
struct NinePinPacing {
  // Waits n frames (5 frames between preset tries).
  std::function<void(int frames)> waitFrames;
  // The status word as the handle reads it (cached while polling, else sensed);
  // false when neither gives one.
  std::function<bool(NinePinStatus* status)> readStatus;
};

// The exchanges on one channel. All of them hold the command mutex from the
// write of the command to the end of its reply; waits between retries are made
// outside it.
class NinePinLink {
 public:
  explicit NinePinLink(CComAdaptor* adaptor = nullptr) : m_adaptor(adaptor) {}
  void SetAdaptor(CComAdaptor* adaptor) { m_adaptor = adaptor; }
  CComAdaptor* Adaptor() const { return m_adaptor; }
  std::mutex& CommandMutex() { return m_commandMutex; }
  // The deck's pause between a command and the read of its reply (5 ms).
  void SetReplyPause(DWORD milliseconds) { m_replyPauseMs = milliseconds; }

  // One command exchange: seal, write, pause 5 ms, read the reply; true on ACK.
  bool SendCommand(BYTE* command);
  // One reply: 3 bytes, then the data count's further bytes; true when whole
  // with a good checksum. reply holds at least kNinePinReplyBuffer bytes.
  bool ReadReply(BYTE* reply);

  // The senses of the command table.
  bool SenseStatus(NinePinStatus* status);
  bool GetDeckType(WORD* type);
  // Status bytes for a caller: startCount = first index << 4 | count. At most
  // capacity bytes are copied; *count reports them.
  bool GetDeckStatus(BYTE* bytes, DWORD capacity, BYTE startCount, DWORD* count);
  bool SenseCurrentTime(int source, DWORD* timecode);
  bool SenseDropFrameFlag(int* dropFrame);
  bool SenseInPoint(DWORD* timecode) { return SensePoint(NinePinCommand::InDataSense, 0x10, timecode); }
  bool SenseOutPoint(DWORD* timecode) { return SensePoint(NinePinCommand::OutDataSense, 0x11, timecode); }

  // Transport: one exchange each.
  bool Send(NinePinCommand id, const BYTE* data = nullptr);
  bool SendTimecode(NinePinCommand id, DWORD timecode);

  // Presets and resets with their retry and verify rules.
  // IN/OUT preset of a frame number: up to 4 tries; after an acknowledged try
  // wait 5 frames and read the point back; done when it stands for the frame
  // the sent word stands for. False when the frame has no timecode at the rate.
  bool PresetPoint(bool out, DWORD frame, int rate, int dropFrame, const NinePinPacing& pacing);
  // Edit preset (two flag bytes) and preroll/postroll time (a duration in
  // frames): up to 4 tries until acknowledged, 5 frames apart.
  bool PresetEdit(BYTE d1, BYTE d2, const NinePinPacing& pacing);
  bool PresetRoll(bool postroll, DWORD frames, int rate, int dropFrame, const NinePinPacing& pacing);
  // IN/OUT reset: up to 3 tries until the point's status bit reads clear.
  bool ResetPoint(bool out, const NinePinPacing& pacing);

  // A raw message (without checksum) and its reply, into the same buffer of
  // capacity bytes; wait 0 reads the reply by its data count, else the
  // adaptor's message read with that wait.
  bool Raw(BYTE* buffer, DWORD capacity, DWORD* replyLength, DWORD wait);

 private:
  enum class WriteFailure { Fail, StillRead };
  bool Sense(BYTE* command, BYTE* reply, bool pauseBeforeRead, WriteFailure onWriteFailure);
  bool SensePoint(NinePinCommand id, BYTE cmd2, DWORD* timecode);
  bool RetryUntilAcknowledged(BYTE* command, const NinePinPacing& pacing);

  CComAdaptor* m_adaptor;
  DWORD m_replyPauseMs = 5;
  std::mutex m_commandMutex;
};
