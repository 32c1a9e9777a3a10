// The export module's entry: the host's selectors with the module's record
// kept in a host handle between calls.
#include <photoshop/export.h>
#include <windows.h>

#include <cstdio>

#include "build_config.h"
#include "export_globals.h"

using namespace tfexport;

namespace {

void About() {
  char text[128];
  std::snprintf(text, sizeof text, "%s\nExport to the card's output\nVersion 1.0", kModuleName);
  MessageBoxA(GetForegroundWindow(), text, kModuleName, MB_OK | MB_ICONINFORMATION);
}

}  // namespace

extern "C" __declspec(dllexport) void PluginMain(int16_t selector, void* record, intptr_t* data,
                                                 int16_t* result) {
  if (!result) return;
  // The about call is answered before the record is touched, because the host passes a different
  // record type with that selector.
  if (selector == exportSelectorAbout) {
    About();
    return;
  }
  auto* r = static_cast<ExportRecord*>(record);
  HandleProcs* hp = r ? r->handleProcs : nullptr;
  if (!r || !data || !hp || hp->numHandleProcs < 6 || !hp->newProc || !hp->disposeProc || !hp->lockProc ||
      !hp->unlockProc) {
    *result = memFullErr;
    return;
  }
  auto h = reinterpret_cast<Handle>(*data);
  // Zero in the data word means no record exists yet; the handle stored there comes back on later
  // calls.
  if (!h) {
    h = hp->newProc(sizeof(ExportGlobals));
    if (!h) {
      *result = memFullErr;
      return;
    }
    *data = reinterpret_cast<intptr_t>(h);
    auto* fresh = reinterpret_cast<ExportGlobals*>(hp->lockProc(h, false));
    // SendImageToCard disposes of a non-null alias, so a new record must start with null here.
    if (fresh) fresh->fileAlias = nullptr;
    hp->unlockProc(h);
  }
  auto* g = reinterpret_cast<ExportGlobals*>(hp->lockProc(h, false));
  if (!g) {
    *result = memFullErr;
    return;
  }
  // Both pointers belong to the current call, so they are set again each time, before any helper
  // reads them.
  g->result = result;
  g->record = r;
  switch (selector) {
    case exportSelectorStart:
      SendImageToCard(g);
      break;
    case exportSelectorContinue:
      // An empty rectangle asks the host for no further data.
      r->theRectTop = r->theRectLeft = r->theRectBottom = r->theRectRight = 0;
      *result = userCanceledErr;
      break;
    case exportSelectorFinish:
      WriteScriptParameters(g);
      break;
    case exportSelectorPrepare:
      // Caps a request at 524288 bytes: with 1920 pixels and 3 planes, CopyImageIntoFrame then
      // asks for 91 rows at a time.
      if (r->maxData > 0x80000) r->maxData = 0x80000;
      break;
    default:
      break;
  }
  if (*data) hp->unlockProc(reinterpret_cast<Handle>(*data));
}
