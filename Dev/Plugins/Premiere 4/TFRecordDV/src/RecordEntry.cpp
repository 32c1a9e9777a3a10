// TFRecordDV.prm: the Premiere Pro 2 record module. The host's one entry,
// RecEntry, the controller behind it, the module's log, the card claim held
// while the module is loaded, and the module's in-process COM server.
#include <LogFile.h>
#include <tarn/exports.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "RecorderDV.h"

// Set up and torn down in DllMain; the exported COM functions below all work through it, so it is
// usable between those two points.
CComModule _Module;

namespace {

// The index is the selector number, so the order must match the cases in the dispatchers. The log
// looks up 0 to 29, and the assertion below keeps the table at that length.
const char* const kRecmodSelectorNames[] = {
    "recmod_Startup",        "recmod_Shutdown",      "recmod_Open",           "recmod_Close",
    "recmod_PrepRecord",     "recmod_StartRecord",   "recmod_ServiceRecord",  "recmod_StopRecord",
    "recmod_CloseRecord",    "recmod_StepRecord",    "recmod_StillRecord",    "recmod_ShowOptions",
    "recmod_SetActive",      "recmod_GetAudioIndFormat", "recmod_Idle",       "recmod_SetDisp",
    "recmod_DisplayFrame",   "recmod_QueryFormat",   "recmod_QueryDisplayPos", "recmod_GetSetupInfo",
    "recmod_ProcessEvent",   "recmod_QueryInfo",     "recmod_GetAudioIndFormat7", "recmod_StartSceneSearch",
    "recmod_StopSceneSearch", "recmod_ServiceSceneSearch", "recmod_Startup8", "recmod_GetSetupInfo8",
    "recmod_PrepRecord8",    "recmod_DeviceStatusChanged"};
static_assert(sizeof(kRecmodSelectorNames) / sizeof(kRecmodSelectorNames[0]) == 30);

// Null means logging is off and recordLog drops its lines. A log opened at startup outlives the
// shutdown selector and is deleted when the module unloads.
LogFile* g_log = nullptr;
// False until the first startup has tried to open the log. That startup therefore writes its own
// selector line afterwards instead of at the top of controllerDispatch.
bool g_logSelectors = false;

// The claim while the module is loaded: "PPRO2 Lock" exists and is set
// from the module's load to its unload.
HANDLE g_loadedClaim = nullptr;

// Describes the module to the host and makes and ends recorders. One instance lives in
// g_controller from selector 0 to selector 1; per-recorder selectors pass through the inherited
// dispatch.
class CPrRecorderControllerDV : public CPrRecorderController {
 public:
  PrResult startup(PrRec2ModuleInfo* info) override;
  PrResult audioFormat(PrRec2AudioFormat* format, intptr_t index) override;
  PrResult openRecorder(void** place, PrRec2OpenRecord* open) override;
  PrResult closeRecorder(CPrRecorder* recorder) override;
};

CPrRecorderControllerDV* g_controller = nullptr;

void copyText(char* to, size_t capacity, const char* text) { std::snprintf(to, capacity, "%s", text); }

// Fills in the host's description of the module. The result is 400 with or without a record to
// fill.
PrResult CPrRecorderControllerDV::startup(PrRec2ModuleInfo* info) {
  if (info == nullptr) return 400;
  info->fileType = PrFourCC("AVIV");
  info->classId = PrFourCC("TARN");
  info->canVideo = 1;
  info->canAudio = 1;
  info->canStep = 0;
  info->canStill = 0;
  info->canRecordLimit = 1;
  memset(info->reserved32, 0, sizeof info->reserved32);
  info->acceptsTimecode = 1;
  info->canSearchScenes = 0;
  info->canPreview = 1;
  info->reserved60 = 0;
  info->canGetTimecode = 1;
  info->canGetDeviceStatus = 1;
  info->interfaceVersion = 7;
  info->reserved76 = 0;
  info->previewFlags = 0;
  info->reserved156 = 0;
  info->reserved160 = 0;
  info->maxWidth = 1920;
  info->maxHeight = 1080;
  // 720 to 648 reduces to 10 to 9, a pixel slightly wider than high.
  info->pixelAspectWidth = 720;
  info->pixelAspectHeight = 648;
  info->previewWidth = 720;
  info->previewHeight = 480;
  copyText(info->name, sizeof info->name, "Tarnfell Record DV");
  memset(info->reserved440, 0, sizeof info->reserved440);
  // The id is exactly 36 characters and is copied without a terminating zero, so it must not be
  // read as a C string from this field alone.
  memcpy(info->moduleId, "D617411C-007B-4c2e-A7DF-B8CD0C72D74A", 36);
  return 400;
}

// Index 0 is the one format offered; any other index gets 11. The rate block comes from the host's
// allocator and is handed over through format->formats. If that allocation fails, formats is null
// and the result is still 0.
PrResult CPrRecorderControllerDV::audioFormat(PrRec2AudioFormat* format, intptr_t index) {
  if (index != 0) return 11;
  if (format == nullptr) return 0;
  auto* block = static_cast<int32_t*>(hostAllocate(2 * sizeof(int32_t)));
  format->subType = 0x52415720;  // 'RAW '
  if (block) {
    block[0] = 8;
    block[1] = 48000;
  }
  format->formats = block;
  return 0;
}

// Creates a recorder and returns it through place as a CPrRecorder pointer, the type that dispatch
// and closeRecorder cast back to. Storing the derived pointer instead could give a different
// address.
PrResult CPrRecorderControllerDV::openRecorder(void** place, PrRec2OpenRecord* open) {
  if (place == nullptr) return 0;
  CComObject<CPrRecorderDV>* recorder = nullptr;
  if (FAILED(CComObject<CPrRecorderDV>::CreateInstance(&recorder)) || recorder == nullptr) {
    recordLog("allocation failure\n");
    *place = nullptr;
    return rm2GraphFailed;
  }
  // CreateInstance leaves the count at zero. This is the reference that closeRecorder gives back.
  recorder->AddRef();
  // The controller is set before open so that the recorder can reach the project settings from its
  // first call on.
  recorder->setController(this);
  *place = static_cast<CPrRecorder*>(recorder);
  return recorder->open(open);
}

// Closes the record first, then drops the reference taken in openRecorder. An active recorder
// ignores closeRecord, but its destructor still drops the graph and the preview once the last
// reference goes.
PrResult CPrRecorderControllerDV::closeRecorder(CPrRecorder* recorder) {
  if (recorder == nullptr) return 0;
  recorder->closeRecord();
  // The casts retrace the type made in openRecorder, so the pointer must have come from there.
  static_cast<CComObject<CPrRecorderDV>*>(static_cast<CPrRecorderDV*>(recorder))->Release();
  return 0;
}

// Sends a selector to the controller or, by default, to the recorder passed in first. It uses
// g_controller untested; RecEntry makes sure there is one before calling.
PrResult controllerDispatch(int32_t selector, PrStandardParms* stdParms, intptr_t first, intptr_t second) {
  if (g_logSelectors) {
    if (selector >= 0 && selector < 30)
      recordLog("Selector: %s \n", kRecmodSelectorNames[selector]);
    else
      recordLog("ERROR: selector=%d out of name limits ", selector);
  }
  switch (selector) {
    case 0: {
      g_controller->setStandardParms(stdParms);
      const PrResult r = g_controller->startup(reinterpret_cast<PrRec2ModuleInfo*>(first));
      char flag[2] = {};
      // A nonzero result is enough, so any non-empty value turns the log on: "1" returns 1, and
      // "yes" returns 4, the size it would need, although the buffer is too small for it.
      if (g_log == nullptr && GetEnvironmentVariableA("TF_PPRO2_LOG", flag, sizeof flag) > 0) {
        auto* log = new LogFile("c:\\RecordDVLog2.txt", false, true);
        // A log that did not open is discarded, so a non-null g_log is an open file. Without it,
        // the next startup tries again.
        if (log->isOpen())
          g_log = log;
        else
          delete log;
      }
      // Set even when no log was opened; recordLog then returns at once.
      g_logSelectors = true;
      recordLog("Selector: %s \n", kRecmodSelectorNames[0]);
      return r;
    }
    case 1:
      return g_controller->shutdown();
    case 2:
      return g_controller->openRecorder(reinterpret_cast<void**>(first), reinterpret_cast<PrRec2OpenRecord*>(second));
    case 3:
      return g_controller->closeRecorder(reinterpret_cast<CPrRecorder*>(first));
    case 13:
      return g_controller->audioFormat(reinterpret_cast<PrRec2AudioFormat*>(first), second);
    // These startup, setup and prepare variants get the answer 1, while their older counterparts
    // do the work.
    case 26:
    case 27:
    case 28:
      return 1;
    // Here first is the recorder made by openRecorder and second is the selector's own parameter.
    default:
      return g_controller->dispatch(reinterpret_cast<CPrRecorder*>(first), selector, second);
  }
}

// ---- the COM server ----

const char kRegistryScript[] = R"(
HKCR
{
  NoRemove AppID
  {
    '%APPID%' = s 'PrRecorderPlugInDV'
    'PrRecorderPlugInDV.DLL'
    {
      val AppID = s '%APPID%'
    }
  }
}
)";

using tarn::com::TypeKind;
const tarn::com::TypeDescription kTypes[] = {
    {TypeKind::CoClass, CLSID_PrRecorderDV, "CPrRecorderDV", "DropFrameListener Class", 0, 0},
};
const tarn::com::TypeLibrary kTypeLibrary = {
    LIBID_PrRecorderDV, 1, 0, "PrRecorderDVLib", "PrRecorderDV 1.0 Type Library", kTypes, std::size(kTypes)};

// Number 110 is the one that registration and unregistration pass to UpdateRegistryFromResource.
BEGIN_RESOURCE_MAP(kResources)
REGISTRY_RESOURCE(110, kRegistryScript)
TYPELIB_RESOURCE(1, kTypeLibrary)
END_RESOURCE_MAP()

_ATL_OBJMAP_ENTRY kObjectMap[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Formats a line into the log, or does nothing while there is none, so callers need no test of
// their own.
void recordLog(const char* format, ...) {
  if (g_log == nullptr) return;
  va_list args;
  va_start(args, format);
  g_log->print(format, args);
  va_end(args);
}

// Guards the controller's lifetime: selector 0 creates it, selector 1 deletes it, and other
// selectors get 0 while it does not exist, apart from 26 to 28, which get a fixed 1.
PR_PLUGIN_EXPORT PrResult RecEntry(int32_t selector, PrStandardParms* stdParms, intptr_t first, intptr_t second) {
  switch (selector) {
    case 0: {
      // This must come before the controller is created, because its operator new takes memory
      // from the host allocator.
      if (stdParms && stdParms->funcs && stdParms->funcs->memory) setHostAllocator(stdParms->funcs->memory);
      if (g_controller == nullptr) g_controller = new CPrRecorderControllerDV();
      // The class's operator new is noexcept and can give null, for instance when the host passed
      // no memory functions.
      if (g_controller == nullptr) return 0;
      return controllerDispatch(selector, stdParms, first, second);
    }
    case 1:
      // The controller sees the shutdown before it is deleted. A second shutdown finds null and
      // skips this, and a later startup creates a new controller.
      if (g_controller) {
        controllerDispatch(selector, stdParms, first, second);
        delete g_controller;
        g_controller = nullptr;
      }
      g_logSelectors = false;
      return 0;
    case 26:
    case 27:
    case 28:
      return 1;
    default:
      return g_controller ? controllerDispatch(selector, stdParms, first, second) : 0;
  }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    _Module.Init(kObjectMap, instance, &LIBID_PrRecorderDV, kResources);
    DisableThreadLibraryCalls(instance);
    // The event is manual-reset, so a wait on it does not clear it. If the name already exists,
    // this opens the existing event and sets it.
    g_loadedClaim = CreateEventA(nullptr, TRUE, FALSE, "PPRO2 Lock");
    if (g_loadedClaim) SetEvent(g_loadedClaim);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (g_loadedClaim) CloseHandle(g_loadedClaim);
    g_loadedClaim = nullptr;
    _Module.Term();
    delete g_log;
    g_log = nullptr;
  }
  return TRUE;
}
TARN_DLL_ENTRY_POINT(DllMain)

STDAPI DllCanUnloadNow() { return _Module.GetLockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return _Module.GetClassObject(clsid, riid, object);
}

// The application id's keys and the type library.
STDAPI DllRegisterServer() {
  const tarn::com::Replacements appId = {{"APPID", "{E74E76C1-3405-47d0-9660-97E86219F6F8}"}};
  // The replacement fills in %APPID% in the script. A failure here returns before the type library
  // is registered.
  HRESULT hr = _Module.UpdateRegistryFromResource(110, TRUE, &appId);
  if (FAILED(hr)) return hr;
  return _Module.RegisterServer(TRUE);
}

STDAPI DllUnregisterServer() {
  const tarn::com::Replacements appId = {{"APPID", "{E74E76C1-3405-47d0-9660-97E86219F6F8}"}};
  // The result is not checked, so the type library is unregistered even if the application id's
  // keys could not be removed.
  _Module.UpdateRegistryFromResource(110, FALSE, &appId);
  return _Module.UnregisterServer(TRUE);
}
