// A sample device-control plug-in for the host's tests: a deck that answers
// every command, an Export to Tape window whose START arms the print, a print
// procedure that reports its phases, and the start-field export the playback
// module reads.
#include <premiere/device.h>
#include <tarn/exports.h>

#include <cstdio>
#include <new>

#include "sample_common.h"

namespace {

// Simulates a tape deck whose state lives in a host memory handle from init to cleanup. The entry
// point takes a selector first and, for the remaining selectors, a command from the device record.
// Print-to-tape opens a window and hands the host a print procedure; the window's START button
// arms that procedure, which then sets the start field the exported getter returns. The window,
// print procedure and getter reach the deck through g_state, so they serve one deck at a time.
struct State {
  int16_t mode = 0;
  int32_t timecode = 1000;
  bool armed = false;
  int progress = 0;
  uint32_t startField = 0;
  HWND dialog = nullptr;
};

PrHostFunctions* g_funcs = nullptr;  // from the last call
// Points into the handle's block and does not own it. It is set at init, refreshed by later calls
// that use the state, and nulled at cleanup, which the callbacks test for.
State* g_state = nullptr;

void Post(const char* what) { sample::Post(g_funcs, what); }

LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Field 1019 is reported when it loses focus, not on each keystroke, so one edit gives one
  // event.
  if (msg == WM_COMMAND && LOWORD(wp) == 1019 && HIWORD(wp) == EN_KILLFOCUS) {
    char in[32] = {}, text[64];
    GetDlgItemTextA(hwnd, 1019, in, sizeof in);
    std::snprintf(text, sizeof text, "IN set to %s", in);
    Post(text);
    return 0;
  }
  if (msg == WM_COMMAND && LOWORD(wp) == 1017 && g_state) {
    g_state->armed = true;
    Post("START pressed: armed");
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// Start is refused until START has been pressed, and the end phase disarms the deck, so each print
// needs a new press.
int32_t PrintProc(PrDeviceHandle device, int32_t phase) {
  State* s = g_state;
  if (!s) return print_ErrFailed;
  char text[64];
  switch (phase) {
    case print_Start:
      if (!s->armed) return print_ErrFailed;
      s->startField = 1234;
      s->progress = 0;
      Post("print phase 1: deck rolling, start field 1234");
      return 0;
    case print_Progress:
      // The count goes up before the test: calls one to four return 0 and the fifth posts its
      // message and returns print_Finished.
      if (++s->progress >= 5) {
        std::snprintf(text, sizeof text, "print phase 2: finished after %d frames", s->progress);
        Post(text);
        return print_Finished;
      }
      return 0;
    case print_End:
      s->armed = false;
      Post("print phase 3: deck stopped");
      return print_Finished;
    default:
      return print_ErrFailed;
  }
}

BOOL GetStartPlayFC(uint32_t* field) {
  if (!g_state || !field) return FALSE;
  *field = g_state->startField;
  Post("start field read");
  return TRUE;
}

}  // namespace

extern "C" int16_t xDevice(int16_t selector, PrDeviceHandle device) {
  if (!device || !*device) return device_NoPrivateData;
  PrDeviceRecord* r = *device;
  // Stored before the selector is looked at, because Post, also when called from the window or the
  // print procedure, has no other way to the host.
  g_funcs = r->hostFuncs;
  if (selector == device_Init) {
    if (!r->hostFuncs || !r->hostFuncs->memory) return device_NoPrivateData;
    r->privateData = r->hostFuncs->memory->newHandle(sizeof(State));
    if (!r->privateData) return device_NoPrivateData;
    // The handle supplies raw bytes, so the State is constructed in place; cleanup must call its
    // destructor by hand before giving the handle back.
    g_state = new (*r->privateData) State();
    return 0;
  }
  if (selector == device_Setup) {
    int answer = MessageBoxA(r->parentWindow, "Sample deck options", "Options", MB_OKCANCEL);
    Post(answer == IDOK ? "options: OK" : "options: cancelled");
    return 0;
  }
  if (selector == device_Idle) return 0;
  // Init, setup and idle have returned by now, so what passes this range check needs the private
  // data tested next.
  if (selector < 0 || selector > device_Idle) return device_Unsupported;
  if (!r->privateData) return device_NoPrivateData;
  State* s = reinterpret_cast<State*>(*r->privateData);
  g_state = s;
  switch (selector) {
    case device_Cleanup:
      // Destroying a window sends messages to DialogProc, so this comes first, while the state and
      // g_state are still valid.
      if (s->dialog) DestroyWindow(s->dialog);
      s->~State();
      // With PRSAMPLE_LEAK=handle the block is kept, which the host must then report; the record's
      // pointer is cleared either way.
      if (!sample::Leak("handle")) r->hostFuncs->memory->disposeHandle(r->privateData);
      r->privateData = nullptr;
      g_state = nullptr;
      return 0;
    case device_Restart:
    case device_Quiet:
      return 0;
    default:
      break;
  }
  char text[96];
  switch (r->command) {
    case cmd_GetFeatures:
      r->features = 0x011FFDE8;
      return 0;
    case cmd_Status:
      r->mode = s->mode;
      r->timecode = s->timecode;
      r->frameRate = 25;
      r->dropFrame = 0;
      return 0;
    case cmd_NewMode:
      s->mode = r->mode;
      return 0;
    case cmd_GoTo:
      s->timecode = r->timecode;
      // The move is instant: the stored timecode changes at once and mode_GoTo goes into the
      // record alone, so the next status still reports the earlier mode.
      r->mode = mode_GoTo;
      return 0;
    case cmd_Locate:
      std::snprintf(text, sizeof text, "locate %d with preroll %d", r->timecode, r->preroll);
      Post(text);
      // Three timecodes are reported from the preroll point: a target of 500 with preroll 50 gives
      // 450, 451 and 452. An abort returns before the stored timecode changes, so the deck stays
      // where it was.
      for (int32_t tc = r->timecode - r->preroll; tc < r->timecode - r->preroll + 3; ++tc) {
        if (r->timecodeReport) r->timecodeReport(tc, r->timecodeContext);
        if (r->abortCheck && r->abortCheck()) {
          if (r->failureNotice) r->failureNotice();
          return 0;
        }
      }
      s->timecode = r->timecode;
      return 0;
    case cmd_Shuttle:
      // The sign of the incoming mode gives the direction: negative plays in reverse, positive
      // plays forward and zero pauses.
      s->mode = r->mode < 0 ? mode_PlayRev : r->mode > 0 ? mode_Play : mode_Pause;
      return 0;
    case cmd_PrintToTape: {
      // The window is made on the first print and reused until cleanup, so the class is registered
      // just when there is no window yet.
      if (!s->dialog) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DialogProc;
        wc.lpszClassName = "SampleExportToTape";
        RegisterClassA(&wc);
        s->dialog = CreateWindowExA(0, "SampleExportToTape", "Export to Tape", WS_OVERLAPPED, 0, 0, 300, 200,
                                    r->parentWindow, nullptr, nullptr, nullptr);
        if (s->dialog)
          CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE, 10, 10, 100, 20, s->dialog,
                          reinterpret_cast<HMENU>(intptr_t(1019)), nullptr, nullptr);
      }
      if (!s->dialog) {
        // Cleared so that a procedure left from an earlier print is not offered along with the
        // failure.
        r->printProc = nullptr;
        return device_ExportFailed;
      }
      r->printProc = PrintProc;
      r->mode = mode_Record;
      s->mode = mode_Record;
      return 0;
    }
    case cmd_GetDeviceName:
      // The size limit makes snprintf cut a name that is too long and still end it with a zero.
      if (r->nameBuffer && r->nameBufferSize > 0)
        std::snprintf(r->nameBuffer, size_t(r->nameBufferSize), "Sample Deck");
      return 0;
    default:
      return 0;
  }
}

TARN_EXPORTS_BEGIN
TARN_EXPORT("_TFDeviceGetStartPlayFC@4", 0, GetStartPlayFC)
TARN_EXPORTS_END
