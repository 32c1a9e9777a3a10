// The device-control module's one host entry: start-up, the Options dialog,
// the transport commands turned into deck commands, status, go-to, locate
// with preroll, shuttle, the start of Export to Tape, and shut-down. The deck
// is reached only through the deck-control library, one handle at a time.
#include <RegistryRoot.h>
#include <string.h>

#include "DebugLog.h"
#include "DeviceState.h"
#include "ModuleDialog.h"

namespace {

constexpr char kRegistryKey[] = "Software\\Tarnfell\\Premiere Pro\\CS4";
constexpr int32_t kFeatures = 0x011FFDE8;

// The 17 status flags of the deck library, by index.
enum StatusFlag { kPlay = 2, kRewind = 5, kStop = 6, kCueUpComplete = 8 };

// True from a successful init until Cleanup. While it is false, xDevice answers 0 to the selectors
// that need the block, apart from Setup.
bool g_blockAllocated = false;

enum class Caller { Init, Restart, Status };

// A host that gives no abort callback counts as never asking to stop, so the waits in locate then
// end only by their own conditions.
int32_t abortAsked(PrDeviceRecord* record) { return record->abortCheck != nullptr ? record->abortCheck() : 0; }
void report(PrDeviceRecord* record, int32_t frame) {
  if (record->timecodeReport != nullptr) record->timecodeReport(frame, record->timecodeContext);
}
void failureNotice(PrDeviceRecord* record) {
  if (record->failureNotice != nullptr) record->failureNotice();
}
int32_t readTimecode(TarnSonyRSHandle deck) {
  // The call's result is not checked. The struct starts zeroed, so a read that writes nothing
  // comes back as frame 0.
  TarnDeckTimecode timecode{};
  cmd_GetTimecode_TarnSonyRS(deck, &timecode);
  return int32_t(timecode.frame);
}
// The deck's status flags; false when the deck did not answer.
bool readStatus(TarnSonyRSHandle deck, BYTE flags[17]) {
  // Clearing first makes an unanswered read look like no flag set, which the capture wait in
  // locate relies on because it ignores the return value.
  memset(flags, 0, 17);
  return cmd_GetVTRStatus_TarnSonyRS(deck, flags) != 0;
}

// The frame rate, the timecode poll and source once a handle exists; false
// (the handle destroyed) when the deck does not answer.
bool finishConnect(DeviceState& s) {
  TarnSonyRSHandle deck = s.deck.load();
  int rate = 30, dropFrame = 0;
  if (!cmd_GetFrameRateDFMode_TarnSonyRS(deck, &rate, &dropFrame)) {
    // Both fields are cleared before the handle is destroyed, so connectedDeck() returns null to
    // the other modules from here on.
    s.connected = 0;
    s.deck = nullptr;
    destroy_TarnSonyRS(deck);
    return false;
  }
  s.frameRate = rate;
  s.dropFrame = dropFrame;
  startPollTimecode_TarnSonyRS(deck);
  cmd_SetTimecodeSource_TarnSonyRS(deck, s.timecodeSource);
  // Set last: on a first connect the exports hand out the deck only once its rate is known and the
  // poll has been started.
  s.connected = 1;
  return true;
}

// After the card was activated: the frame rate read again and the timecode
// poll started anew on the card's clock. False (the handle destroyed) when
// the deck no longer answers.
bool followCard(DeviceState& s) {
  // The test order matters: with no connection the exchange is skipped and the card change stays
  // pending. Taking the flag before the reconnect means a change that arrives during it is kept
  // for the next call.
  if (!s.connected.load() || !s.cardChanged.exchange(0)) return true;
  stopPollTimecode_TarnSonyRS(s.deck.load());
  return finishConnect(s);
}

// A new handle does not count as connected yet; finishConnect sets that once the deck has
// answered.
TarnSonyRSHandle createDeck(DeviceState& s) {
  TarnSonyRSHandle deck = create_TarnSonyRS(s.portFlags, s.portName);
  s.deck = deck;
  if (deck == nullptr) s.connected = 0;
  return deck;
}

// Init and restart: 0 when the deck answered, 1 when not.
int connect(DeviceState& s, Caller caller) {
  // Either failure leaves s.deck null, which is the condition Restart tests before it tries again.
  const char* at = caller == Caller::Init ? "init" : "restart";
  if (createDeck(s) == nullptr) {
    logPrint("Device not found at %s\n", at);
    return 1;
  }
  if (!finishConnect(s)) {
    logPrint("RS422 port on Tarnfell card not connected at %s\n", at);
    return 1;
  }
  logPrint("RS422 port on Tarnfell card connected at %s\n", at);
  return 0;
}

void disconnect(DeviceState& s, const char* why) {
  // The handle is taken out of the state before the poll stops and the handle is destroyed, so a
  // connectedDeck() call meanwhile gets null.
  TarnSonyRSHandle deck = s.deck.exchange(nullptr);
  s.connected = 0;
  stopPollTimecode_TarnSonyRS(deck);
  destroy_TarnSonyRS(deck);
  logPrint("RS422 port on Tarnfell card disconnected by command %s\n", why);
}

int16_t init(PrDeviceRecord* record) {
  // A repeated Init without Cleanup between keeps the existing block and only resets the fields
  // below.
  if (!g_blockAllocated) {
    if (!openDeviceState(record)) {
      logPrint("Fail to locate locals.\n");
      return device_NoPrivateData;
    }
    g_blockAllocated = true;
  }
  DeviceState* state = stateOf(record);
  if (state == nullptr) {
    logPrint("Fail to locate locals.\n");
    return device_NoPrivateData;
  }
  setCurrentState(state);
  DeviceState& s = *state;
  s.mode = 0;
  s.lastTimecode = 0;
  s.startPlayFieldCount = 0;
  s.in = s.out = s.duration = s.cueTarget = 0;
  s.frameRate = 30;
  s.dropFrame = 0;
  s.dialogMayOpen = 1;
  s.dialogClosed = 0;
  s.armed = 0;
  s.deck = nullptr;
  // These defaults stand when the key does not open; getInt is given the same ones for missing
  // values.
  int preroll = 3, offset = 0;
  RegistryRoot registry;
  if (registry.open(kRegistryKey, HKEY_CURRENT_USER)) {
    registry.getInt("TFDevicePrintPreroll", 3, preroll);
    registry.getInt("TFDevicePrintOffset", 0, offset);
  }
  s.printPreroll = preroll;
  s.printOffset = offset;
  s.editMode = 1;
  s.prerollFrames = 90;
  s.manualEditTiming = 0;
  s.editPreset = {};
  s.editPreset.flag[1] = 1;  // V1
  s.editPreset.flag[3] = 1;  // A1
  s.editPreset.flag[4] = 1;  // A2
  s.hackFlag = 0;
  s.cardChanged = 0;
  // The result is dropped on purpose of the flow: init succeeds without a deck, and later status
  // calls try to connect again.
  connect(s, Caller::Init);
  return 0;
}

int16_t status(PrDeviceRecord* record, DeviceState& s) {
  if (!s.connected) {
    // Connecting from here takes two calls. The first only creates the handle and returns 0 with
    // the record untouched; the next finds the handle, runs finishConnect and goes on to read the
    // deck.
    if (s.deck.load() == nullptr) return createDeck(s) == nullptr ? device_NotConnected : 0;
    if (!finishConnect(s)) return device_NotConnected;
  }
  if (!followCard(s)) return device_NotConnected;
  TarnSonyRSHandle deck = s.deck.load();
  record->dropFrame = int16_t(s.dropFrame);
  record->frameRate = int16_t(s.frameRate);
  s.lastTimecode = readTimecode(deck);
  record->timecode = s.lastTimecode;
  // During a go-to the record keeps the mode it came with until the timecode equals the target
  // exactly, then shows 0. The flag itself stays set until newMode gets mode 0.
  if (!s.gotoFlag)
    record->mode = s.mode;
  else if (s.lastTimecode == s.gotoTarget)
    record->mode = 0;
  BYTE flags[17];
  switch (s.mode) {
    case 0:
      // Play started at the deck itself is picked up here, so mode 0 turns into 1 without a host
      // command.
      if (readStatus(deck, flags) && flags[kPlay]) record->mode = s.mode = 1;
      break;
    // These modes are left as they are, whatever the deck's flags say, until another command
    // changes them.
    case 4:
    case 8:
    case 9:
    case 10:
    case 14:
    case 15:
    case 16:
      break;
    default:
      // In the other modes up to 18 a stop flag ends the mode, also during a go-to, where s.mode
      // is 5 or 6. A failed status read changes nothing.
      if (s.mode >= 0 && s.mode <= 18 && readStatus(deck, flags) && flags[kStop]) record->mode = s.mode = 0;
      break;
  }
  return 0;
}

using DeckCommand = BOOL (*)(TarnSonyRSHandle);
struct ModeCommand {
  int16_t mode;
  DeckCommand command;
};
// A mode without a row, such as 7 or 11, sends nothing to the deck, though newMode still records
// it.
const ModeCommand kModeCommands[] = {
    {0, cmd_Stop_TarnSonyRS},          {1, cmd_Play_TarnSonyRS},           {2, cmd_Forward1_5_TarnSonyRS},
    {3, cmd_Forward1_10_TarnSonyRS},   {4, cmd_Pause_TarnSonyRS},          {5, cmd_Forward_TarnSonyRS},
    {6, cmd_Rewind_TarnSonyRS},        {9, cmd_ForwardStep_TarnSonyRS},    {10, cmd_RewindStep_TarnSonyRS},
    {12, cmd_Rewind1_5_TarnSonyRS},    {13, cmd_Rewind1_10_TarnSonyRS},
};

int16_t newMode(PrDeviceRecord* record, DeviceState& s) {
  const int16_t mode = record->mode;
  s.mode = mode;
  // While a capture runs, the mode is recorded but no command goes to the deck.
  if (s.hackFlag.load() & kCaptureRunning) {
    if (mode == 0) s.gotoFlag = 0;
    return 0;
  }
  int16_t result = 0;
  for (const ModeCommand& c : kModeCommands) {
    if (c.mode != mode) continue;
    if (mode == 10 && s.lastTimecode == 0)
      result = postMessage(record, 3);  // no step back before the tape's start
    else
      c.command(s.deck.load());
  }
  if (mode == 0) s.gotoFlag = 0;
  // A single step is recorded as mode 4, which status leaves alone instead of turning it into 0 on
  // a stop flag.
  if (mode == 9 || mode == 10) s.mode = 4;
  return result;
}

int16_t goTo(PrDeviceRecord* record, DeviceState& s) {
  record->mode = 8;
  s.gotoFlag = 1;
  s.gotoTarget = record->timecode;
  if (s.lastTimecode != s.gotoTarget) {
    // The direction comes from the last timecode read, not a fresh one: at frame 250 a target of
    // 100 gives 6, a target of 400 gives 5.
    s.mode = s.gotoTarget < s.lastTimecode ? 6 : 5;
    cmd_CueUp_TarnSonyRS(s.deck.load(), DWORD(s.gotoTarget));
  } else if (s.mode != 0) {
    s.mode = 4;
    record->mode = 4;
    cmd_Pause_TarnSonyRS(s.deck.load());
  }
  return 0;
}

int16_t locate(PrDeviceRecord* record, DeviceState& s) {
  TarnSonyRSHandle deck = s.deck.load();
  const uint32_t flags = s.hackFlag.load();
  // No tape moves on this path: the host's preroll is converted from frames to seconds and kept
  // for getPrerollSet to return.
  if (flags & kHostPrerollAsked) {
    DWORD seconds = 0;
    cmd_ConvertFrameToSecond_TarnSonyRS(deck, DWORD(record->preroll), &seconds);
    s.printPreroll = int32_t(seconds);
    return 0;
  }
  BYTE status[17];
  if (flags & kCaptureRunning) {
    // The capture cued the deck: wait until it plays forward.
    for (;;) {
      // A failed read leaves the flags at zero and so counts as not playing. The loop has no time
      // limit; besides forward play, only the host's abort ends it.
      readStatus(deck, status);
      if (status[kPlay] && !status[kRewind]) break;
      Sleep(100);
      s.lastTimecode = readTimecode(deck);
      report(record, s.lastTimecode);
      if (abortAsked(record)) return 0;
    }
    record->mode = 1;
    return 0;
  }
  const int32_t target = record->timecode;
  // With target 300 and preroll 90 the deck is sent to 210. With target 60 the point would be -30,
  // and the call is refused before any deck command.
  const int32_t prerollPoint = target - record->preroll;
  if (prerollPoint < 0) return postMessage(record, 3, true);
  cmd_Preset_InPoint_TarnSonyRS(deck, DWORD(target));
  cmd_Preset_Preroll_TarnSonyRS(deck, DWORD(record->preroll));
  cmd_Preroll_TarnSonyRS(deck);
  // Counts unchanged reads in a row, since any movement resets it. Eighty of them at 40 ms give up
  // after about 3.2 seconds.
  int idle = 0;
  while (s.lastTimecode != prerollPoint && idle < 80) {
    const int32_t now = readTimecode(deck);
    report(record, now);
    if (now == s.lastTimecode) {
      Sleep(40);
      ++idle;
      if (abortAsked(record)) return 0;
      // On every tenth unchanged read the deck is asked whether its cue-up is done; 100 is past
      // the limit of 80 and ends the loop.
      if (idle % 10 == 0 && readStatus(deck, status) && status[kCueUpComplete]) idle = 100;
    } else {
      idle = 0;
    }
    s.lastTimecode = now;
  }
  int16_t result = 0;
  // Up to 10 frames either way is corrected by single steps. At 213 with the point at 210, off is
  // 3 and three rewind steps follow.
  const int32_t off = s.lastTimecode - prerollPoint;
  if (off > 10 || off < -10) {
    failureNotice(record);
    return postMessage(record, 3, true);
  }
  if (off != 0) {
    const int32_t before = s.lastTimecode;
    const DeckCommand step = off > 0 ? cmd_RewindStep_TarnSonyRS : cmd_ForwardStep_TarnSonyRS;
    for (int32_t i = 0; i < (off > 0 ? off : -off); ++i) {
      step(deck);
      // Each step gets half a second before the timecode is read, so ten steps take at least five
      // seconds.
      Sleep(500);
      s.lastTimecode = readTimecode(deck);
      if (s.lastTimecode == before) {  // the deck does not move
        failureNotice(record);
        result = postMessage(record, 3, true);
        break;
      }
      report(record, s.lastTimecode);
      if (abortAsked(record)) return result;
    }
  }
  Sleep(1000);
  record->mode = 1;
  cmd_Play_TarnSonyRS(deck);
  // Unlike idle above, reads is not reset by movement: it adds up unchanged reads over the whole
  // run to the target and ends the wait at 400.
  for (int reads = 0; reads < 400;) {
    const int32_t now = readTimecode(deck);
    if (now == target) break;
    if (now == s.lastTimecode) {
      Sleep(5);
      ++reads;
      if (abortAsked(record)) break;
    } else {
      report(record, now);
      s.lastTimecode = now;
    }
  }
  return result;
}

int16_t shuttle(PrDeviceRecord* record, DeviceState& s) {
  // For this command the record's mode field carries a signed speed: negative rewinds, positive
  // goes forward, 0 pauses.
  const int v = record->mode;
  s.mode = shuttleMode(v);
  TarnSonyRSHandle deck = s.deck.load();
  if (v < 0)
    cmd_Rewind_Shuttle_TarnSonyRS(deck, shuttleCode(v));
  else if (v > 0)
    cmd_Forward_Shuttle_TarnSonyRS(deck, shuttleCode(v));
  else
    cmd_Pause_TarnSonyRS(deck);
  return 0;
}

// Each link of the host's tables may be absent; the message boxes then open without an owner
// window.
HWND hostMainWindow(PrDeviceRecord* record) {
  PrHostFunctions* host = record->hostFuncs;
  return host != nullptr && host->window != nullptr && host->window->getMainWindow != nullptr
             ? host->window->getMainWindow()
             : nullptr;
}

int16_t startExportToTape(PrDeviceRecord* record, DeviceState& s) {
  // The result can be ignored because a deck that no longer answers has connected cleared, which
  // the test below catches.
  followCard(s);
  HWND dialog = exportToTapeDialog();
  // dialogMayOpen makes repeated calls work: the call that opens the dialog clears it, later calls
  // find the dialog and return 0, and the first call after the dialog is gone skips this block and
  // ends the export below.
  if (dialog == nullptr && s.dialogMayOpen) {
    if (!s.connected) {
      MessageBoxA(hostMainWindow(record), "Device is not connected.\nPlease check the connection and settings and try again.",
                  "Tarnfell Device", MB_OKCANCEL);
    } else if (s.hackFlag.load() & kPlaybackInactive) {
      MessageBoxA(hostMainWindow(record),
                  "Due to Adobe bug 1934246, playback is not activated.\nPlease click the preview area and try again.",
                  "Tarnfell Device", MB_OKCANCEL);
    } else {
      s.duration = record->programLength > 0 ? record->programLength : 0;
      dialog = openExportToTapeDialog(GetActiveWindow());
      if (dialog != nullptr) {
        ShowWindow(dialog, SW_SHOW);
        s.dialogMayOpen = 0;
        SetExportMode_TarnSonyRS(s.deck.load(), 1);
      }
    }
  }
  if (dialog != nullptr) {
    record->printProc = printToTape;
    s.dialogClosed = 0;
    record->mode = kModeExportToTape;
    s.mode = kModeExportToTape;
    return 0;
  }
  // Reached when the dialog was refused, did not open or has gone since the last call. Export mode
  // is switched off and dialogMayOpen set again, so the next call can open a new dialog.
  record->printProc = nullptr;
  s.dialogMayOpen = 1;
  s.dialogClosed = 1;
  SetExportMode_TarnSonyRS(s.deck.load(), 0);
  return device_ExportFailed;
}

int16_t execute(PrDeviceRecord* record, DeviceState& s) {
  switch (record->command) {
    case cmd_GetFeatures:
      record->features = kFeatures;
      return 0;
    case cmd_Status:
      return status(record, s);
    case cmd_NewMode:
      return newMode(record, s);
    case cmd_GoTo:
      return goTo(record, s);
    case cmd_Locate:
      return locate(record, s);
    case cmd_Shuttle:
      return shuttle(record, s);
    case cmd_PrintToTape:
      return startExportToTape(record, s);
    case cmd_GetDeviceName:
      if (record->nameBuffer != nullptr && record->nameBufferSize > 0) {
        // At most 19 bytes, and never past the host's buffer.
        const size_t n = record->nameBufferSize < 19 ? size_t(record->nameBufferSize) : 19;
        strncpy(record->nameBuffer, "Tarnfell Device", n);
        // The name has 15 characters, so strncpy writes no terminator when n is 15 or less. A
        // buffer of 9 bytes ends up holding "Tarnfell" and the zero.
        if (n <= 15) record->nameBuffer[n - 1] = 0;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

PR_PLUGIN_EXPORT int16_t xDevice(int16_t selector, PrDeviceHandle device) {
  PrDeviceRecord* record = device != nullptr ? *device : nullptr;
  // Idle is answered before the record is looked at, so it succeeds even with a null handle.
  if (selector == device_Idle) return 0;
  if (selector < device_Init || selector > device_Idle) return device_Unsupported;
  if (record == nullptr) {
    logPrint("Fail to locate locals.\n");
    return device_NoPrivateData;
  }
  if (selector == device_Init) return init(record);
  // Setup goes on without a block and gets device_NoPrivateData from the check below, where the
  // other selectors quietly return 0.
  if (selector != device_Setup && !g_blockAllocated) return 0;
  DeviceState* state = stateOf(record);
  if (state == nullptr) {
    logPrint("Fail to locate locals.\n");
    return device_NoPrivateData;
  }
  setCurrentState(state);
  DeviceState& s = *state;
  switch (selector) {
    case device_Setup:
      runOptionsDialog(record, s);
      return 0;
    case device_Execute:
      return execute(record, s);
    case device_Cleanup:
      // The order matters: the deck is closed first, then setCurrentState waits for exports still
      // using the state and hides it, and only then is the block freed. Freeing earlier could
      // leave an export reading freed memory.
      disconnect(s, "Cleanup");
      setCurrentState(nullptr);
      closeDeviceState(record);
      g_blockAllocated = false;
      return 0;
    case device_Restart:
      // Does nothing while a handle exists. After Quiet the handle is null but the state and
      // chosen port remain, so the same port is opened again.
      if (s.deck.load() == nullptr && connect(s, Caller::Restart) != 0) {
        postMessage(record, 1);
        return device_InfoPosted;
      }
      return 0;
    case device_Quiet:
      disconnect(s, "Quiet");
      return 0;
  }
  return 0;
}
