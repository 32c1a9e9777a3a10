// Export to Tape: the modeless dialog in which the user sets IN, OUT, the edit
// mode and the tracks and arms the print, and the print procedure the host
// calls while it prints. The procedure prerolls the deck onto the preroll
// point, starts the deck's auto edit and finds the card field count at which
// the card output must start so that the first frame lands on IN + offset;
// the playback module reads that count through the device exports.
#include <RegistryRoot.h>
#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "DebugLog.h"
#include "DeviceState.h"
#include "ModuleDialog.h"

namespace {

// Two sides share one DeviceState here. The dialog's handlers keep IN, OUT, edit mode and track
// flags in it, and Start raises armed once the values are usable. The print procedure, entered
// through printToTape, waits in printStart for armed, brings the deck to the preroll point and
// measures the start field; printProgress then watches the timecode until the end. Clearing armed
// is how the dialog calls a print off, and dialogClosed ends a wait that was never armed.
// lastTimecode is written by both the dialog's timer and the print steps. Edit mode 2 bypasses
// preroll, auto edit and start field and simply records.
constexpr char kRegistryKey[] = "Software\\Tarnfell\\Premiere Pro\\CS4";
constexpr UINT_PTR kTimer = 1;

// Controls of dialog 107.
enum : int {
  kCueIn = 1004,
  kTC = 1005,
  kCueOut = 1006,
  kStepForward = 1007,
  kFastForward = 1008,
  kStepBack = 1009,
  kPlay = 1010,
  kRewind = 1011,
  kPause = 1012,
  kStop = 1013,
  kPlaySlowForward = 1014,
  kPlaySlowBack = 1015,
  kRecordMode = 1016,
  kStart = 1017,
  kOutBox = 1018,
  kInBox = 1019,
  kDurationBox = 1020,
  kCueBox = 1021,
  kAssemble = 1022,
  kInsert = 1023,
  kMarkIn = 1024,
  kMarkOut = 1025,
  kV1 = 1026,
  kA1 = 1027,  // to A8 = 1034
  kTimecodeText = 1038,
  kStatusFirst = 1039,
  kStatusSecond = 1040,
  kCueTo = 1041,
  kStopPrint = 1042,
  kPrerollBox = 1044,
  kManualBox = 1045,
  kOffsetBox = 1046,
  kManualButton = 1050,
  kOffsetUnit = 1051,
  kOffsetLabel = 1052,
  kManualUnit = 1053,
  kManualLabel = 1054,
  kPrerollUnit = 1055,
  kPrerollLabel = 1056,
};

// Flags of the deck's status, by index.
enum : int { kStatusPlay = 2, kCueUpComplete = 8 };

// The dialog's module values.
HWND g_dialog = nullptr;
// Twelve bytes that need not end in a zero, so each use as a string first copies them into a
// zeroed 13-byte buffer.
char g_timecodeText[12] = {};
uint32_t g_ticks = 0;

TarnSonyRSHandle deckOf(const DeviceState& s) { return s.deck.load(); }

// Negative frames are shown as frame 0, and a failed conversion leaves an empty text.
void frameText(const DeviceState& s, int32_t frame, char text[16]) {
  memset(text, 0, 16);
  char buffer[32] = {};
  if (cmd_ConvertFrameToStringTimecode_TarnSonyRS(deckOf(s), DWORD(frame < 0 ? 0 : frame), buffer))
    snprintf(text, 16, "%s", buffer);
}

void showFrame(HWND dialog, const DeviceState& s, int id, int32_t frame) {
  char text[16];
  frameText(s, frame, text);
  SetDlgItemTextA(dialog, id, text);
}

void showNumber(HWND dialog, int id, long value) {
  char text[16];
  snprintf(text, sizeof text, "%ld", value);
  SetDlgItemTextA(dialog, id, text);
}

// Text without a leading number reads as 0. A minus sign is accepted, so the two-character offset
// box can hold -9 to 99.
long boxNumber(HWND dialog, int id) {
  char text[16] = {};
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return strtol(text, nullptr, 10);
}

void showStatus(HWND dialog, const DeviceState& s) {
  BYTE flags[17] = {};
  char first[64] = {}, second[64] = {};
  if (cmd_GetVTRStatus_TarnSonyRS(deckOf(s), flags)) deckStatusTexts(flags, first, second);
  SetDlgItemTextA(dialog, kStatusFirst, first);
  SetDlgItemTextA(dialog, kStatusSecond, second);
}

void enable(HWND dialog, int id, bool on) { EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE); }
void show(HWND dialog, int id, bool on) { ShowWindow(GetDlgItem(dialog, id), on ? SW_SHOW : SW_HIDE); }
void check(HWND dialog, int id, bool on) { CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED); }

// Brings the controls in line with editMode: 0 assemble, 1 insert, 2 plain record. In editPreset,
// flag[0] is 0 for insert and 1 otherwise, flag[1] is video, flag[2] timecode and flag[3] to
// flag[10] are A1 to A8.
void updateEditMode(HWND dialog, DeviceState& s) {
  const int mode = s.editMode;
  const int tracks[] = {kV1, kTC, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034};
  const int printBoxes[] = {kPrerollLabel, kPrerollBox, kPrerollUnit, kOffsetLabel, kOffsetBox, kOffsetUnit};
  const int manual[] = {kManualButton, kManualLabel, kManualBox, kManualUnit};
  for (int id : tracks) show(dialog, id, mode != 2);
  for (int id : printBoxes) show(dialog, id, mode != 2);
  for (int id : manual) show(dialog, id, mode == 2);
  check(dialog, kAssemble, mode == 0);
  check(dialog, kInsert, mode == 1);
  check(dialog, kRecordMode, mode == 2);
  if (mode == 0) {
    // Assemble shows every track ticked and locked. This changes the display only: the track flags
    // in editPreset keep their values, so the choices for V1 and audio are back when the user
    // returns to insert.
    for (int id : tracks) {
      check(dialog, id, true);
      enable(dialog, id, false);
    }
  } else if (mode == 1) {
    // An insert edit leaves the timecode track alone, so its flag is cleared here and its box is
    // locked unticked.
    s.editPreset.flag[2] = 0;
    check(dialog, kV1, s.editPreset.flag[1] != 0);
    enable(dialog, kV1, true);
    check(dialog, kTC, false);
    enable(dialog, kTC, false);
    for (int a = 0; a < 8; ++a) {
      check(dialog, kA1 + a, s.editPreset.flag[3 + a] != 0);
      enable(dialog, kA1 + a, true);
    }
  }
  for (int id : {kInBox, kOutBox, kCueIn, kCueOut, kMarkIn, kMarkOut}) enable(dialog, id, mode != 2);
  // The group boxes under the controls shown or hidden are drawn again too.
  RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// OUT follows IN and IN follows OUT over the programme's duration.
void inChanged(HWND dialog, DeviceState& s) {
  // OUT is the last frame included, hence the -1: IN 100 with a duration of 50 gives OUT 149. A
  // duration of 0 would put OUT before IN, so it is held at IN. The value must be stored before it
  // is shown, because setting the text sends EN_CHANGE back into timecodeBoxTyped, which stops
  // only when the box already matches the state.
  s.out = s.in + s.duration - 1;
  if (s.out < s.in) s.out = s.in;
  showFrame(dialog, s, kOutBox, s.out);
}
void outChanged(HWND dialog, DeviceState& s) {
  // The reverse of inChanged: OUT 149 with a duration of 50 gives IN 100. OUT 20 would give -29,
  // which becomes 0.
  int32_t in = s.out - s.duration + 1;
  if (in < 0) in = 0;
  if (in > s.out) in = s.out;
  s.in = in;
  showFrame(dialog, s, kInBox, s.in);
}

// A timecode box's text, normalised; `frame` gets its frame number.
bool readTimecodeBox(HWND dialog, const DeviceState& s, int id, char normal[12], int32_t* frame) {
  char typed[13] = {};
  GetDlgItemTextA(dialog, id, typed, sizeof typed);
  const bool valid = normaliseTimecode(typed, s.frameRate, normal);
  DWORD value = 0;
  cmd_ConvertStringTimecodeToFrame_TarnSonyRS(deckOf(s), normal, &value);
  *frame = int32_t(value);
  return valid;
}

// On leaving a box even a faulty entry is taken, in its corrected form: at 25 frames per second a
// frame field of 29 becomes 24. The corrected text replaces what was typed.
void timecodeBoxLeft(HWND dialog, DeviceState& s, int id) {
  char normal[12];
  int32_t frame = 0;
  readTimecodeBox(dialog, s, id, normal, &frame);
  showFrame(dialog, s, id, frame);
  if (id == kInBox) {
    s.in = frame;
    inChanged(dialog, s);
  } else if (id == kOutBox) {
    s.out = frame;
    outChanged(dialog, s);
  } else {
    s.cueTarget = frame;
  }
}

// Runs at each change of the text, whether typed or set by the program. Unfinished or faulty text
// is ignored, so the user can go on typing without the box being rewritten under the cursor.
void timecodeBoxTyped(HWND dialog, DeviceState& s, int id) {
  char normal[12];
  int32_t frame = 0;
  if (!readTimecodeBox(dialog, s, id, normal, &frame)) return;
  if (id == kInBox) {
    // Ends the chain of EN_CHANGE notices: once the box shows the stored frame there is nothing
    // left to update. Without this test IN and OUT would keep rewriting each other.
    if (frame == s.in) return;
    s.in = frame;
    showFrame(dialog, s, id, frame);
    inChanged(dialog, s);
  } else if (id == kOutBox) {
    if (frame == s.out) return;
    s.out = frame;
    showFrame(dialog, s, id, frame);
    outChanged(dialog, s);
  } else {
    char shown[16] = {}, text[16];
    GetDlgItemTextA(dialog, id, shown, sizeof shown);
    s.cueTarget = frame;
    frameText(s, frame, text);
    // The cue box has no test against the stored frame, so the texts are compared instead. Writing
    // the same text again would send another EN_CHANGE and re-enter this function without end.
    if (strcmp(shown, text) != 0) SetDlgItemTextA(dialog, id, text);
  }
}

void cueTo(const DeviceState& s, int32_t target) {
  // A deck already on the target, by the last reading, is only paused; otherwise it is sent there,
  // with a negative target taken as 0.
  if (s.lastTimecode == target)
    cmd_Pause_TarnSonyRS(deckOf(s));
  else
    cmd_CueUp_TarnSonyRS(deckOf(s), DWORD(target < 0 ? 0 : target));
}

void store(const char* name, int value) {
  RegistryRoot registry;
  if (registry.open(kRegistryKey, HKEY_CURRENT_USER)) registry.setInt(name, value);
}

// The close button (IDCANCEL) also calls the print off and clears the deck's edit preset. WM_CLOSE
// leaves armed and the preset as they are, so a print already under way can go on without the
// dialog. The state may be null after the module's cleanup; then only the timer and the window are
// dealt with.
void closeDialog(HWND dialog, DeviceState* s, bool byCloseButton) {
  if (s != nullptr) {
    if (byCloseButton) s->armed = 0;
    KillTimer(dialog, kTimer);
    SetExportMode_TarnSonyRS(deckOf(*s), 0);
    if (byCloseButton) cmd_Clear_Preset_Edit_TarnSonyRS(deckOf(*s));
  } else {
    KillTimer(dialog, kTimer);
  }
  DestroyWindow(dialog);
  g_dialog = nullptr;
  // Set last, when the window is gone. printStart polls it to give up waiting for a Start that can
  // no longer come.
  if (s != nullptr) s->dialogClosed = 1;
}

void initDialog(HWND dialog, DeviceState& s) {
  // Centred over the desktop window, or on the screen when that leaves it.
  RECT box{}, desk{};
  GetWindowRect(dialog, &box);
  GetWindowRect(GetDesktopWindow(), &desk);
  const int w = box.right - box.left, h = box.bottom - box.top;
  int x = desk.left + (desk.right - desk.left - w) / 2, y = desk.top + (desk.bottom - desk.top - h) / 2;
  const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
  if (x < 0 || y < 0 || x + w > screenW || y + h > screenH) {
    x = (screenW - w) / 2;
    y = (screenH - h) / 2;
  }
  SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  // Eleven characters are exactly hh;mm;ss;ff.
  for (int id : {kOutBox, kInBox, kCueBox}) SendDlgItemMessageA(dialog, id, EM_LIMITTEXT, 11, 0);
  for (int id : {kPrerollBox, kManualBox, kOffsetBox}) SendDlgItemMessageA(dialog, id, EM_LIMITTEXT, 2, 0);
  // IN, OUT and cue target start afresh with each dialog, while preroll, offset and manual timing
  // are carried over. They are set before the boxes are filled because filling them already
  // triggers the change handler.
  s.in = 0;
  s.out = s.duration - 1 < s.in ? s.in : s.duration - 1;
  s.cueTarget = 0;
  showFrame(dialog, s, kInBox, 0);
  showFrame(dialog, s, kCueBox, 0);
  showFrame(dialog, s, kOutBox, s.out);
  showFrame(dialog, s, kDurationBox, s.duration);
  showNumber(dialog, kPrerollBox, long(uint32_t(s.printPreroll.load())));
  showNumber(dialog, kOffsetBox, long(s.printOffset));
  showNumber(dialog, kManualBox, long(s.manualEditTiming));
  updateEditMode(dialog, s);
  showStatus(dialog, s);
  SetTimer(dialog, kTimer, 30, nullptr);
}

void onTimer(HWND dialog, DeviceState& s) {
  TarnDeckTimecode timecode{};
  cmd_GetTimecode_TarnSonyRS(deckOf(s), &timecode);
  s.lastTimecode = int32_t(timecode.frame);
  memcpy(g_timecodeText, timecode.text, sizeof g_timecodeText);
  char shown[13] = {};
  memcpy(shown, g_timecodeText, sizeof g_timecodeText);
  SetDlgItemTextA(dialog, kTimecodeText, shown);
  // At 30 ms a tick, the status is asked for about every 0.9 seconds, while the timecode is read
  // on every tick. This refresh also replaces the jog texts set by the transport buttons.
  if (++g_ticks % 30 == 0) showStatus(dialog, s);
}

// Marks the timer's last reading rather than asking the deck again, so the number stored and the
// text shown come from the same reading.
void markPoint(HWND dialog, DeviceState& s, bool in) {
  char shown[13] = {};
  memcpy(shown, g_timecodeText, sizeof g_timecodeText);
  if (in) {
    s.in = s.lastTimecode;
    SetDlgItemTextA(dialog, kInBox, shown);
    inChanged(dialog, s);
  } else {
    s.out = s.lastTimecode;
    SetDlgItemTextA(dialog, kOutBox, shown);
    outChanged(dialog, s);
  }
}

// Raising armed releases printStart, so whatever the print needs must be in place first: the
// deck's preset in mode 2, prerollFrames in the others.
void startPressed(DeviceState& s) {
  TarnSonyRSHandle deck = deckOf(s);
  if (s.editMode == 2) {
    cmd_Preset_Edit_TarnSonyRS(deck, &s.editPreset);
    s.armed = 1;
    return;
  }
  DWORD frames = 0;
  cmd_ConvertSecondToFrame_TarnSonyRS(deck, DWORD(s.printPreroll.load()), &frames);
  s.prerollFrames = int32_t(frames);
  // Arms only when the preroll fits before IN. With 3 seconds at 30 frames per second,
  // prerollFrames is 90, so IN 60 is refused and IN 90 is accepted. A refusal shows nothing, and a
  // waiting print goes on waiting.
  if (s.in - s.prerollFrames >= 0 && s.duration > 0) s.armed = 1;
}

using DeckCommand = BOOL (*)(TarnSonyRSHandle);
// One transport button: its control, the deck command it sends and a status text to show at once.
// A null text leaves the status line to the next refresh.
struct Transport {
  int id;
  DeckCommand command;
  const char* text;
};
const Transport kTransport[] = {
    {kStepForward, cmd_ForwardStep_TarnSonyRS, "JOG FWD"},
    {kStepBack, cmd_RewindStep_TarnSonyRS, "JOG REV"},
    {kFastForward, cmd_Forward_TarnSonyRS, nullptr},
    {kRewind, cmd_Rewind_TarnSonyRS, nullptr},
    {kPlay, cmd_Play_TarnSonyRS, nullptr},
    {kPause, cmd_Pause_TarnSonyRS, nullptr},
    {kStop, cmd_Stop_TarnSonyRS, nullptr},
    {kPlaySlowForward, cmd_Forward1_5_TarnSonyRS, nullptr},
    {kPlaySlowBack, cmd_Rewind1_5_TarnSonyRS, nullptr},
};

// Edit boxes report through EN_KILLFOCUS and EN_CHANGE, buttons through BN_CLICKED. BN_CLICKED is
// 0, which is also the notice that comes with IDCANCEL from the Escape key, so that key reaches
// the same case as the button.
void onCommand(HWND dialog, DeviceState& s, int id, int notice) {
  if (notice == EN_KILLFOCUS) {
    switch (id) {
      case kInBox:
      case kOutBox:
      case kCueBox:
        timecodeBoxLeft(dialog, s, id);
        return;
      case kPrerollBox: {
        const auto seconds = uint32_t(boxNumber(dialog, id));
        s.printPreroll = int32_t(seconds);
        DWORD frames = 0;
        cmd_ConvertSecondToFrame_TarnSonyRS(deckOf(s), seconds, &frames);
        s.prerollFrames = int32_t(frames);
        showNumber(dialog, id, long(seconds));
        store("TFDevicePrintPreroll", int(seconds));
        return;
      }
      case kOffsetBox:
        s.printOffset = int32_t(boxNumber(dialog, id));
        showNumber(dialog, id, long(s.printOffset));
        store("TFDevicePrintOffset", s.printOffset);
        return;
      case kManualBox:
        s.manualEditTiming = uint32_t(boxNumber(dialog, id));
        showNumber(dialog, id, long(s.manualEditTiming));
        return;
    }
    return;
  }
  if (notice == EN_CHANGE) {
    if (id == kInBox || id == kOutBox || id == kCueBox) timecodeBoxTyped(dialog, s, id);
    return;
  }
  if (notice != BN_CLICKED) return;
  for (const Transport& t : kTransport) {
    if (t.id != id) continue;
    t.command(deckOf(s));
    if (t.text != nullptr) SetDlgItemTextA(dialog, kStatusFirst, t.text);
    return;
  }
  switch (id) {
    case kCueIn:
      cueTo(s, s.in);
      return;
    case kCueOut:
      cueTo(s, s.out);
      return;
    case kCueTo:
      cueTo(s, s.cueTarget);
      return;
    case kMarkIn:
      markPoint(dialog, s, true);
      return;
    case kMarkOut:
      markPoint(dialog, s, false);
      return;
    case kAssemble:
    case kInsert:
    case kRecordMode:
      s.editMode = id == kAssemble ? 0 : id == kInsert ? 1 : 2;
      s.editPreset.flag[0] = id == kInsert ? 0 : 1;
      updateEditMode(dialog, s);
      return;
    case kV1:
      s.editPreset.flag[1] = IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
      return;
    case kTC:
      s.editPreset.flag[2] = IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
      return;
    case kStart:
      startPressed(s);
      return;
    case kStopPrint:
      // Only lowers the flag. A print under way finds it down at its next check, and the print
      // procedure then stops the deck and clears up.
      s.armed = 0;
      return;
    case IDCANCEL:
      closeDialog(dialog, &s, true);
      return;
    default:
      if (id >= kA1 && id < kA1 + 8)
        s.editPreset.flag[3 + (id - kA1)] = IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
      return;
  }
}

// The state is fetched anew for each message because it can become null while the window is still
// open. In that case the dialog ignores its controls but can still be closed.
INT_PTR CALLBACK exportToTapeProc(HWND dialog, UINT message, WPARAM wp, LPARAM) {
  DeviceState* s = currentState();
  switch (message) {
    case WM_INITDIALOG:
      if (s != nullptr) initDialog(dialog, *s);
      return TRUE;
    case WM_TIMER:
      if (wp == kTimer && s != nullptr) onTimer(dialog, *s);
      return TRUE;
    case WM_COMMAND:
      if (s != nullptr)
        onCommand(dialog, *s, LOWORD(wp), HIWORD(wp));
      else if (LOWORD(wp) == IDCANCEL)
        closeDialog(dialog, nullptr, true);
      return TRUE;
    case WM_CLOSE:
      closeDialog(dialog, s, false);
      return TRUE;
    default:
      return FALSE;
  }
}

// ---- the print procedure ----

void failureNotice(PrDeviceRecord* record) {
  if (record != nullptr && record->failureNotice != nullptr) record->failureNotice();
}

// A failed read leaves the caller's variables untouched. Callers that preset the frame to
// lastTimecode therefore see a failure as a deck that has not moved.
bool readTimecode(TarnSonyRSHandle deck, int32_t* frame, uint32_t* fieldCount = nullptr) {
  TarnDeckTimecode timecode{};
  if (!cmd_GetTimecode_TarnSonyRS(deck, &timecode)) return false;
  *frame = int32_t(timecode.frame);
  if (fieldCount != nullptr) *fieldCount = timecode.fieldCount;
  return true;
}

// A status query that fails counts as the flag being off.
bool deckFlag(TarnSonyRSHandle deck, int index) {
  BYTE flags[17] = {};
  return cmd_GetVTRStatus_TarnSonyRS(deck, flags) && flags[index] != 0;
}

// After any failed or finished print: the deck stopped, the edit preset
// cleared, auto mode off, the print disarmed.
int32_t cleanup(DeviceState& s, int32_t answer) {
  TarnSonyRSHandle deck = deckOf(s);
  cmd_Stop_TarnSonyRS(deck);
  cmd_Clear_Preset_Edit_TarnSonyRS(deck);
  cmd_SetAutoModeOff_TarnSonyRS(deck);
  s.armed = 0;
  return answer;
}

// The single exit for a failed print: an optional timecode message, the host's notice, then the
// deck clean-up. It returns print_ErrFailed so that callers can return it directly.
int32_t failed(PrDeviceRecord* record, DeviceState& s, bool timecodeMessage = false) {
  if (timecodeMessage) postMessage(record, 3, true);
  failureNotice(record);
  return cleanup(s, print_ErrFailed);
}

// Step 7: the card field count at which the output must start so that the
// timeline's first frame lands on IN + offset. 0 when found, else the answer.
int32_t findStartField(PrDeviceRecord* record, DeviceState& s) {
  TarnSonyRSHandle deck = deckOf(s);
  const int32_t target = s.in + s.printOffset;
  waitSomeFrames_TarnSonyRS(deck, s.prerollFrames / 4);
  Sleep(50);
  // Clears the count of an earlier print before a new one is measured; it stays 0 if no start
  // field is found.
  s.startPlayFieldCount = 0;
  int32_t f = 0;
  uint32_t c = 0;
  if (!readTimecode(deck, &f, &c)) return failed(record, s);
  // A deck already past the target: the edit could not land on IN.
  if (f >= target) return failed(record, s);
  const bool sixtyDrop = s.frameRate == 60 && s.dropFrame != 0;
  int matches = 0, sameFrame = 0;
  bool repeated = false;
  waitSomeFrames_TarnSonyRS(deck, 1);
  while (f < target) {
    int32_t f2 = 0;
    uint32_t c2 = 0;
    if (!readTimecode(deck, &f2, &c2)) return failed(record, s);
    // The same field count means no new sample, so the reading counts neither as a match nor as a
    // standstill.
    if (c2 == c) {
      waitSomeFrames_TarnSonyRS(deck, 1);
      continue;
    }
    if (sixtyDrop) {
      if (c2 == c + 2) {
        // In this mode frame numbers are expected in pairs two fields apart, such as 100, 100,
        // 102, 102. After a repeat the next reading must be 2 higher, and otherwise it must
        // repeat.
        if (repeated ? f2 == f + 2 : f2 == f)
          ++matches;
        else
          matches = 0;
        if (matches >= 2) {
          s.startPlayFieldCount = c2 + 2 * uint32_t(target - f2) + (repeated ? 0 : 2);
          return 0;
        }
        repeated = f2 == f;
      }
    } else {
      // Two card fields make one deck frame, so the timecode must advance by half the field
      // difference. Two agreeing steps in a row are needed, which keeps one stray reading from
      // setting the start.
      if (int64_t(f2) - f == (int64_t(c2) - int64_t(c)) / 2)
        ++matches;
      else
        matches = 0;
      if (matches >= 2) {
        // Projects the current reading onto the target: at frame 102 and field 2004, a target of
        // 130 is 28 frames away, giving 2004 + 56 = 2060.
        s.startPlayFieldCount = c2 + 2 * uint32_t(target - f2);
        return 0;
      }
    }
    sameFrame = f2 == f ? sameFrame + 1 : 0;
    // Ten new samples in a row with the same frame mean that the tape is not moving.
    if (sameFrame > 9) return failed(record, s);
    f = f2;
    c = c2;
    waitSomeFrames_TarnSonyRS(deck, 1);
  }
  // The target came before two reads agreed with the card: no start field.
  return failed(record, s);
}

// Blocks the caller until Start is pressed, looking every 100 ms. It returns 0 once the deck runs
// and, outside mode 2, the start field is known.
int32_t printStart(PrDeviceRecord* record, DeviceState& s) {
  while (!s.armed.load()) {
    if (s.dialogClosed.load()) return print_ErrFailed;
    Sleep(100);
  }
  TarnSonyRSHandle deck = deckOf(s);
  if (s.editMode == 2) {
    cmd_SetAutoModeOff_TarnSonyRS(deck);
    cmd_Record_TarnSonyRS(deck);
    return 0;
  }
  const int32_t prerollPoint = s.in - s.prerollFrames;
  if (prerollPoint < 0) {
    postMessage(record, 3, true);
    failureNotice(record);
    return print_ErrTimecode;
  }
  // The chain stops at the first command the deck refuses. Preroll comes last because it relies on
  // the points set before it. The deck's OUT point is the first frame not recorded, hence s.out +
  // 1: OUT 149 is sent as 150.
  const bool presets = cmd_SetAutoModeOn_TarnSonyRS(deck) && cmd_Preset_Edit_TarnSonyRS(deck, &s.editPreset) &&
                       cmd_ResetInIndicator_TarnSonyRS(deck) && cmd_ResetOutIndicator_TarnSonyRS(deck) &&
                       cmd_Preset_InPoint_TarnSonyRS(deck, DWORD(s.in)) &&
                       cmd_Preset_OutPoint_TarnSonyRS(deck, DWORD(s.out + 1)) &&
                       cmd_Preset_Preroll_TarnSonyRS(deck, DWORD(s.prerollFrames)) && cmd_Preroll_TarnSonyRS(deck);
  if (!presets) return failed(record, s);
  const bool sixtyDrop = s.frameRate == 60 && s.dropFrame != 0;
  const int idleLimit = sixtyDrop ? 320 : 160, tolerance = sixtyDrop ? 30 : 10;
  int idle = 0;
  // Follows the deck to the preroll point. idle counts successive readings without movement and
  // starts again when the tape moves, so a long cue is allowed but a stuck deck, or one that
  // cannot be read, ends the loop. Every tenth idle reading also asks whether the deck reports its
  // cue-up complete, since it may settle beside the point.
  while (s.lastTimecode != prerollPoint && idle < idleLimit) {
    int32_t now = s.lastTimecode;
    readTimecode(deck, &now);
    if (now == s.lastTimecode) {
      waitSomeFrames_TarnSonyRS(deck, 1);
      ++idle;
      if (!s.armed.load()) return failed(record, s);
      if (idle % 10 == 0 && deckFlag(deck, kCueUpComplete)) {
        s.lastTimecode = now;
        break;
      }
    } else {
      idle = 0;
    }
    s.lastTimecode = now;
  }
  const int32_t distance = s.lastTimecode > prerollPoint ? s.lastTimecode - prerollPoint : prerollPoint - s.lastTimecode;
  // A small miss is corrected by single steps below; a larger one counts as a timecode error and
  // is reported to the user.
  if (distance > tolerance) return failed(record, s, true);
  // Takes at most as many steps as the first distance: at 913 for a point of 910, up to three
  // steps back. The limit keeps a deck that does not answer the steps from holding the loop.
  for (int32_t i = 0; i < distance && s.lastTimecode != prerollPoint; ++i) {
    if (s.lastTimecode > prerollPoint)
      cmd_RewindStep_TarnSonyRS(deck);
    else
      cmd_ForwardStep_TarnSonyRS(deck);
    waitSomeFrames_TarnSonyRS(deck, 15);
    int32_t now = s.lastTimecode;
    readTimecode(deck, &now);
    s.lastTimecode = now;
    if (!s.armed.load()) return failed(record, s);
  }
  Sleep(1000);
  if (!cmd_AutoEdit_TarnSonyRS(deck)) return failed(record, s);
  // Waits up to 200 x 40 ms, about 8 seconds, for the deck to report play, then goes on either
  // way. findStartField fails by itself if the tape stands still.
  for (int reads = 0; reads < 200 && !deckFlag(deck, kStatusPlay); ++reads) Sleep(40);
  return findStartField(record, s);
}

// Returns 0 while the print goes on. A failed read repeats the last timecode, so it cannot end the
// print by itself. Mode 2 has no end point and runs until it is disarmed or the host sends
// print_End.
int32_t printProgress(PrDeviceRecord* record, DeviceState& s) {
  TarnSonyRSHandle deck = deckOf(s);
  if (!s.armed.load()) {
    cmd_Stop_TarnSonyRS(deck);
    return failed(record, s);
  }
  int32_t now = s.lastTimecode;
  readTimecode(deck, &now);
  // The edit ends once the deck reads a frame past the last one it records:
  // past OUT (where its auto edit stops recording) or past the programme's
  // last frame, OUT + offset, whichever comes first. A pause sent while the
  // deck still reads that frame or the one before would stop the tape before
  // the frame is on it (the reading is the frame the deck is recording now).
  const int32_t lastRecorded = s.printOffset < 0 ? s.out + s.printOffset : s.out;
  const int32_t end = std::max(s.out + s.printOffset - 1, lastRecorded + 1);
  if (s.editMode != 2 && now >= end) {
    cmd_Pause_TarnSonyRS(deck);
    cmd_ResetInIndicator_TarnSonyRS(deck);
    cmd_ResetOutIndicator_TarnSonyRS(deck);
    s.lastTimecode = now;
    return cleanup(s, print_Finished);
  }
  s.lastTimecode = now;
  return 0;
}

}  // namespace

HWND exportToTapeDialog() {
  // The window can also be destroyed without closeDialog, for example together with its owner, so
  // a dead handle is dropped before it is handed out.
  if (g_dialog != nullptr && !IsWindow(g_dialog)) g_dialog = nullptr;
  return g_dialog;
}

HWND openExportToTapeDialog(HWND owner) {
  if (exportToTapeDialog() == nullptr) g_dialog = moduleDialog("TFDevice.prm", 107, owner, exportToTapeProc, 0);
  return g_dialog;
}

int32_t printToTape(PrDeviceHandle device, int32_t phase) {
  // A missing record is allowed: messages and the failure notice are then skipped. The deck state
  // comes from currentState, not from the record, and without it no phase can run.
  PrDeviceRecord* record = device != nullptr ? *device : nullptr;
  DeviceState* state = currentState();
  if (state == nullptr) return print_ErrFailed;
  DeviceState& s = *state;
  switch (phase) {
    case print_Start:
      return printStart(record, s);
    case print_Progress:
      return printProgress(record, s);
    case print_End:
      cmd_Stop_TarnSonyRS(deckOf(s));
      return cleanup(s, print_Finished);
    default:
      return 0;
  }
}
