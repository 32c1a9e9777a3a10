// TFRecord.prm: the host's record module. The host calls RecEntry with a
// selector; a session (Record) lives from recmod_Open to recmod_Close.
#include <ModuleDialog.h>
#include <premiere/recmod.h>
#include <tarn/exports.h>

#include <cstdio>
#include <cstring>

#include "DebugLog.h"
#include "Record.h"

namespace {

// Receives the host's selector calls and turns them into work on a Record, or answers them here
// when no session is needed: the module description, the settings dialog, the audio format and the
// setup names. The session argument changes meaning: at recmod_Open it is the place to store a new
// Record, afterwards it is that Record, until recmod_Close deletes it. Settings live in
// recordModule(); the dialog edits a copy, and showOptions commits it and packs the result into
// the host's settings block. Logging stays silent unless a startup selector has opened the log.
const WCHAR* const kRecmodSelectorNames[] = {
    u"recmod_Startup",         u"recmod_Shutdown",           u"recmod_Open",
    u"recmod_Close",           u"recmod_PrepRecord",         u"recmod_StartRecord",
    u"recmod_ServiceRecord",   u"recmod_StopRecord",         u"recmod_CloseRecord",
    u"recmod_StepRecord",      u"recmod_StillRecord",        u"recmod_ShowOptions",
    u"recmod_SetActive",       u"recmod_GetAudioIndFormat",  u"recmod_Idle",
    u"recmod_SetDisp",         u"recmod_DisplayFrame",       u"recmod_QueryFormat",
    u"recmod_QueryDisplayPos", u"recmod_GetSetupInfo",       u"recmod_ProcessEvent",
    u"recmod_QueryInfo",       u"recmod_GetAudioIndFormat7", u"recmod_StartSceneSearch",
    u"recmod_StopSceneSearch", u"recmod_ServiceSceneSearch", u"recmod_Startup8",
    u"recmod_GetSetupInfo8",   u"recmod_PrepRecord8",        u"recmod_DeviceStatusChanged",
    u"recmod_StartStopMotionCapture", u"recmod_StopStopMotionCapture", u"recmod_ChangeStopMotionSettings",
    u"recmod_GetConnectedDeviceNames", u"recmod_SelectCaptureDevice"};
// logSelector indexes the table with the selector itself, so the order of the names matters as
// much as their number. This check catches only a wrong count; the limit in logSelector has to
// change with it.
static_assert(sizeof(kRecmodSelectorNames) / sizeof(kRecmodSelectorNames[0]) == 35);

constexpr int kSettingsDialog = 129;
constexpr int kFileTypeCombo = 1002;
constexpr int kChannelsCombo = 1003;
constexpr int kSourceCombo = 1004;

// Capacity counts characters, not bytes, and must be at least 1 because the terminator is written
// in every case. Longer text is cut: "Setup" into a capacity of 4 gives "Set". The step through
// uint8_t keeps a char above 127 from being sign-extended.
void copyWide(WCHAR* target, size_t capacity, const char* text) {
  size_t i = 0;
  for (; text[i] != 0 && i + 1 < capacity; ++i) target[i] = WCHAR(uint8_t(text[i]));
  target[i] = 0;
}

void fillInfo(PrRecInfoRecord* info) {
  info->fileType = PrFourCC("AVIY");
  info->classId = PrFourCC("TARN");
  info->canVideo = 1;
  info->canAudio = 1;
  info->canStep = 1;
  info->canStill = 1;
  info->canRecordLimit = 1;
  // The record may be the host's own memory, so the reserved fields are cleared here and not
  // assumed to be zero.
  memset(info->reserved32, 0, sizeof info->reserved32);
  info->acceptsTimecode = 1;
  info->canSearchScenes = 0;
  info->canStopMotion = 0;
  info->reserved60 = 0;
  info->canGetTimecode = 1;
  info->canGetDeviceStatus = 1;
  info->interfaceVersion = 9;
  info->previewFlags = 0;
  info->reserved156 = 0;
  info->reserved160 = 0;
  info->maxWidth = 1920;
  info->maxHeight = 1080;
  info->pixelAspectWidth = 0x02D0;
  info->pixelAspectHeight = 0x0288;
  info->previewWidth = 320;
  info->previewHeight = 240;
  copyWide(info->name, 256, "TF AVI Record");
  memset(info->reserved696, 0, sizeof info->reserved696);
  // Exactly 36 characters are copied, without a terminator; readers must go by the length.
  memcpy(info->moduleId, "94F329A2-9B9B-4ce3-9B2C-094D05F709DF", 36);
}

void logSelector(int32_t selector) {
  if (moduleDebugLog() == nullptr) return;
  if (selector >= 0 && selector < 35) {
    logPrintW(u"Selector: %s \n", kRecmodSelectorNames[selector]);
  } else {
    char text[100];
    snprintf(text, sizeof text, "ERROR: selector=%d out of name limits ", int(selector));
    logPrint("%s\n", text);
  }
}

void openLog() {
  char flag[2] = {};
  // Both startup selectors come through here, so a log that is already open is kept. Only the
  // presence of a value counts: for one too long for the buffer the call returns the size it
  // needs, which is also nonzero, so two bytes are enough.
  if (moduleDebugLog() != nullptr || GetEnvironmentVariableA("TARNFELL_LOG", flag, sizeof flag) == 0) return;
  if (DebugLog* log = DebugLog::create("c:\\TFCS4RecordLog.txt", 0, true)) {
    setModuleDebugLog(log);
    logModuleVersion("TFRecord.prm");
    logSiblingModules();
  }
}

// The dialog's working copy, on showOptions' stack for as long as the modal dialog runs.
// sourceChosen says whether the card lets the user pick a timecode source, not that one was
// picked.
struct SettingsContext {
  int channels;
  int source;
  bool sourceChosen;
};

INT_PTR CALLBACK settingsProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null for messages that arrive before WM_INITDIALOG has stored the pointer, hence the check at
  // IDOK.
  auto* context = reinterpret_cast<SettingsContext*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      context = reinterpret_cast<SettingsContext*>(lparam);
      SendDlgItemMessageW(dialog, kFileTypeCombo, CB_ADDSTRING, 0, LPARAM(u"AVI YUV 8 bit (.avi)"));
      SendDlgItemMessageW(dialog, kFileTypeCombo, CB_SETCURSEL, 0, 0);
      SendDlgItemMessageW(dialog, kChannelsCombo, CB_ADDSTRING, 0, LPARAM(u"2 Channels (stereo)"));
      SendDlgItemMessageW(dialog, kChannelsCombo, CB_ADDSTRING, 0, LPARAM(u"6 Channels (5.1)"));
      // Any count but 6, including the 0 of settings not yet known, shows as stereo.
      SendDlgItemMessageW(dialog, kChannelsCombo, CB_SETCURSEL, context->channels == 6 ? 1 : 0, 0);
      for (const WCHAR* source : {u"RS422", u"RP188 VITC", u"RP188 LTC"})
        SendDlgItemMessageW(dialog, kSourceCombo, CB_ADDSTRING, 0, LPARAM(source));
      if (context->sourceChosen) {
        // A source the list does not hold, such as 3 from stored settings, shows as RS422.
        const int item = context->source == 1 || context->source == 2 ? context->source : 0;
        SendDlgItemMessageW(dialog, kSourceCombo, CB_SETCURSEL, WPARAM(item), 0);
      } else {
        EnableWindow(GetDlgItem(dialog, kSourceCombo), FALSE);
      }
      // Centred over the desktop, kept on the screen.
      RECT desk{}, own{};
      GetWindowRect(GetDesktopWindow(), &desk);
      GetWindowRect(dialog, &own);
      const int width = own.right - own.left, height = own.bottom - own.top;
      int x = desk.left + (desk.right - desk.left - width) / 2;
      int y = desk.top + (desk.bottom - desk.top - height) / 2;
      // Clamped after centring, so a dialog larger than the desktop keeps its top left corner
      // visible: 1000 wide on a desktop of 800 gives -100, then 0.
      if (x < 0) x = 0;
      if (y < 0) y = 0;
      SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK && context != nullptr) {
        // No selection (CB_ERR, -1) also counts as stereo, so OK always leaves 2 or 6.
        context->channels = SendDlgItemMessageW(dialog, kChannelsCombo, CB_GETCURSEL, 0, 0) == 1 ? 6 : 2;
        if (context->sourceChosen) {
          const LRESULT item = SendDlgItemMessageW(dialog, kSourceCombo, CB_GETCURSEL, 0, 0);
          context->source = item >= 0 && item <= 2 ? int(item) : 0;
        }
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        // The context is written only on OK, so Cancel has nothing to undo.
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

// A missing settings block is allocated with the host's own memory function and left in the holder
// for the host. The dialog starts from the module's state, not from the word in an existing block.
PrResult showOptions(const PrStandardParms* stdParms, PrRecSettingsHolder* holder) {
  if (holder == nullptr) return rmNoErr;
  if (holder->settings == nullptr) {
    if (stdParms == nullptr || stdParms->funcs == nullptr || stdParms->funcs->memory == nullptr ||
        stdParms->funcs->memory->newPtr == nullptr)
      return rmBadAllocation;
    holder->settings = reinterpret_cast<PrRecSettings*>(stdParms->funcs->memory->newPtr(sizeof(PrRecSettings)));
    if (holder->settings == nullptr) return rmBadAllocation;
    memset(holder->settings, 0, sizeof(PrRecSettings));
  }
  RecordModule& module = recordModule();
  const uint32_t type = module.cardType;
  // The source can be picked only on card types 9 and 25 to 32; type 24, or 0 before a card is
  // known, leaves that list disabled.
  SettingsContext context{module.channelCount, module.timecodeSource, type == 9 || (type >= 25 && type <= 32)};
  if (moduleDialogBox("TFRecord.prm", kSettingsDialog, GetActiveWindow(), settingsProc, LPARAM(&context)) ==
      IDOK) {
    module.channelCount = context.channels;
    if (context.sourceChosen) module.timecodeSource = context.source;
  }
  // Written after Cancel too, so the block always matches the module's state. Six channels with
  // source 2 give 1 + 2 * 16 = 0x21.
  holder->settings->flags = settingsWord(module.channelCount, module.timecodeSource);
  return rmNoErr;
}

PrResult audioFormat(const PrStandardParms* stdParms, void* session, PrRecAudioFormatRequest* request) {
  (void)session;
  if (request == nullptr) return rmNoErr;
  // There is a single format, at index 0.
  if (request->index != 0) return rmBadFormatIndex;
  request->subType = PrFourCC("TRmv");
  if (stdParms == nullptr || stdParms->funcs == nullptr || stdParms->funcs->memory == nullptr ||
      stdParms->funcs->memory->newPtr == nullptr)
    return rmBadAllocation;
  // The block comes from the host's allocator and is handed over in the request; nothing here
  // frees it.
  auto* block = reinterpret_cast<int32_t*>(stdParms->funcs->memory->newPtr(2 * sizeof(int32_t)));
  if (block == nullptr) return rmBadAllocation;
  block[0] = 15;
  block[1] = 48000;
  request->formats = block;
  return rmNoErr;
}

}  // namespace

PR_PLUGIN_EXPORT PrResult RecEntry(int32_t selector, PrStandardParms* stdParms, void* session, intptr_t param) {
  // The startup selectors are held back because the log may not be open yet; recmod_Startup8 logs
  // itself after openLog.
  if (selector != recmod_Startup8 && selector != recmod_Startup) logSelector(selector);
  // Not valid for recmod_Open, where session is a Record** and is cast separately.
  Record* record = static_cast<Record*>(session);
  switch (selector) {
    case recmod_Startup: {
      auto* old = reinterpret_cast<PrRecInfoRecordOld*>(param);
      if (old == nullptr) return rmInterfaceVersion;
      // The old record is filled by way of a full new one: both share their layout up to the name,
      // which the assertion below guards, and the name is then narrowed to char.
      PrRecInfoRecord info{};
      openLog();
      fillInfo(&info);
      static_assert(sizeof old->head == offsetof(PrRecInfoRecord, name));
      memcpy(old->head, &info, sizeof old->head);
      size_t i = 0;
      for (; i + 1 < sizeof old->name && info.name[i] != 0; ++i) old->name[i] = char(info.name[i]);
      old->name[i] = 0;
      return rmInterfaceVersion;
    }
    case recmod_Startup8: {
      openLog();
      logSelector(selector);
      if (param != 0) fillInfo(reinterpret_cast<PrRecInfoRecord*>(param));
      return rmNoErr;
    }
    case recmod_Shutdown:
      return rmNoErr;
    case recmod_Open: {
      auto** place = static_cast<Record**>(session);
      if (place == nullptr) return rmFailed;
      // The host gets the pointer before open() runs. open() returns no result, so a missing card
      // does not fail this selector; it shows up later, in setActive.
      auto* created = new Record();
      *place = created;
      created->open(stdParms, reinterpret_cast<const PrRecOpenRecord*>(param));
      return rmNoErr;
    }
    case recmod_Close:
      // Deleting null is harmless, so a close without a session also succeeds.
      delete record;
      return rmNoErr;
    // Accepted without any work; preparing a capture goes through recmod_PrepRecord8.
    case recmod_PrepRecord:
    case recmod_CloseRecord:
    case recmod_Idle:
      return rmNoErr;
    case recmod_StartRecord:
      // Without a session, selectors that must achieve something (start, activate, prepare) answer
      // rmFailed, while service, stop and display have nothing to do and answer rmNoErr.
      return record != nullptr ? record->start() : rmFailed;
    case recmod_ServiceRecord:
      return record != nullptr ? record->service() : rmNoErr;
    case recmod_StopRecord:
      return record != nullptr ? record->stop() : rmNoErr;
    case recmod_ShowOptions:
      return showOptions(stdParms, reinterpret_cast<PrRecSettingsHolder*>(param));
    case recmod_SetActive:
      return record != nullptr ? record->setActive(param) : rmFailed;
    case recmod_GetAudioIndFormat:
      return audioFormat(stdParms, session, reinterpret_cast<PrRecAudioFormatRequest*>(param));
    case recmod_SetDisp:
      return record != nullptr ? record->setDisplay(reinterpret_cast<const PrDisplayRecord*>(param)) : rmNoErr;
    case recmod_GetSetupInfo: {
      if (auto* setup = reinterpret_cast<PrRecSetupInfo*>(param)) {
        setup->count = 1;
        setup->enabled = 1;
        snprintf(setup->name, sizeof setup->name, "Setup");
      }
      return rmNoErr;
    }
    case recmod_GetSetupInfo8: {
      if (auto* setup = reinterpret_cast<PrRecSetupInfo8*>(param)) {
        setup->count = 1;
        setup->enabled = 1;
        copyWide(setup->name, 256, "Setup");
      }
      return rmNoErr;
    }
    case recmod_PrepRecord8:
      return record != nullptr ? record->prepare(reinterpret_cast<const PrRecPrepRecord*>(param)) : rmFailed;
    default:
      return rmUnsupported;
  }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) recordModule().instance = instance;
  return TRUE;
}
TARN_DLL_ENTRY_POINT(DllMain)
