// A sample Premiere Pro 2 record module for the host's tests.
#include <premiere/recorder2.h>

#include <cstdio>
#include <cstring>

#include "sample_common.h"

namespace {

// Simulates a recorder behind the older entry point, where the meaning of the two plain arguments
// depends on the selector. Startup must come first, because it stores the host allocator without
// which nearly all other selectors are answered early. Open creates a Recorder that comes back as
// the first argument until Close deletes it. PrepRecord stores the callbacks and frame limit,
// StartRecord notes where the results go, ServiceRecord counts towards the limit and StopRecord
// fills in the results.
PrMemoryFunctions* g_memory = nullptr;  // the host allocator, from start-up

struct Recorder {
  PrRec2OpenRecord open{};
  PrRec2PrepRecord prep{};
  PrRec2ResultPair* results = nullptr;
  int served = 0;
  bool active = false;
};

}  // namespace

// The tests run in a fixed order: start-up, then the refused newer selectors, then the allocator,
// then selectors that need no Recorder. Only after these is first taken to be a Recorder, with
// second as the selector's record or value.
extern "C" PrResult RecEntry(int32_t selector, PrStandardParms* std, intptr_t first, intptr_t second) {
  if (selector == recmod_Startup) {
    auto* info = reinterpret_cast<PrRec2ModuleInfo*>(first);
    if (!std || !std->funcs || !info) return 0;
    g_memory = std->funcs->memory;
    std::memset(info, 0, sizeof *info);
    info->fileType = PrFourCC("AVIV");
    info->classId = PrFourCC("TARN");
    info->interfaceVersion = 7;
    info->pixelAspectWidth = 720;
    info->pixelAspectHeight = 648;
    std::snprintf(info->name, sizeof info->name, "Sample Record DV");
    std::memcpy(info->moduleId, "00000000-SAMP-LE00-RECO-RDDV00000000", 36);
    return rmInterfaceVersion;
  }
  // Relies on the newer selectors having consecutive values. They are refused even before start-up
  // has stored the allocator.
  if (selector >= recmod_Startup8 && selector <= recmod_PrepRecord8) return 1;
  if (!g_memory) return 0;
  switch (selector) {
    case recmod_Shutdown:
      return 0;
    case recmod_Open: {
      auto* where = reinterpret_cast<void**>(first);
      auto* rec = reinterpret_cast<PrRec2OpenRecord*>(second);
      if (!where || !rec) return 5;
      auto* r = new Recorder();
      r->open = *rec;
      *where = r;
      return 0;
    }
    case recmod_Close:
      delete reinterpret_cast<Recorder*>(first);
      return 0;
    case recmod_GetAudioIndFormat: {
      auto* rec = reinterpret_cast<PrRec2AudioFormat*>(first);
      if (!rec) return 11;
      // second is the format index; only 0 exists.
      if (second != 0) return 11;
      rec->subType = PrFourCC("RAW ");
      rec->formats = reinterpret_cast<int32_t*>(g_memory->newPtr(8));
      if (rec->formats) {
        rec->formats[0] = 8;
        rec->formats[1] = 48000;
      }
      return 0;
    }
    default:
      break;
  }
  auto* r = reinterpret_cast<Recorder*>(first);
  if (!r) return 0;
  switch (selector) {
    case recmod_PrepRecord: {
      auto* p = reinterpret_cast<PrRec2PrepRecord*>(second);
      // A refused prepare leaves the previously stored record in place.
      if (!p || !p->captureWanted) return 1;
      r->prep = *p;
      return 0;
    }
    case recmod_StartRecord:
      // The address is kept, not the contents, so the host's pair must stay valid until StopRecord
      // has written it; CloseRecord forgets it.
      r->results = reinterpret_cast<PrRec2ResultPair*>(second);
      r->served = 0;
      if (r->prep.startProc && r->prep.startProc(r->prep.context) != 0) return rm2StartRefused;
      return 0;
    case recmod_ServiceRecord:
      ++r->served;
      // A limit of 0, a negative one or 0x7FFFFFFF never ends the capture. With a limit of 3 the
      // first two calls return 0 and the third returns 9.
      return r->prep.frameLimit > 0 && r->prep.frameLimit != 0x7FFFFFFF && r->served >= r->prep.frameLimit
                 ? 9
                 : 0;
    case recmod_StopRecord:
      if (r->prep.statusProc) r->prep.statusProc(r->prep.context, "                          ", 0);
      if (r->results && std && std->funcs->utility) {
        r->results->first = std->funcs->utility->getSetting(21);
        r->results->second = std->funcs->utility->getSetting(22);
      }
      return 0;
    case recmod_CloseRecord:
      r->results = nullptr;
      return 0;
    case recmod_StillRecord:
    case recmod_QueryInfo:
      return 1;
    case recmod_ShowOptions: {
      auto* o = reinterpret_cast<PrRec2OptionsRecord*>(second);
      if (!o || !o->deviceNumber) return 5;
      // The field points to the host's pointer. An existing block is kept; a new one holds a
      // single 32-bit number.
      if (!*o->deviceNumber) {
        *o->deviceNumber = reinterpret_cast<int32_t*>(g_memory->newPtr(4));
        if (*o->deviceNumber) **o->deviceNumber = 1;
      }
      return 0;
    }
    case recmod_SetActive:
      r->active = second != 0;
      if (r->active && r->open.formatProc && std && std->funcs->utility) {
        auto get = std->funcs->utility->getSetting;
        int32_t code = get(13);
        // One setting carries two values: a code of 0x40020 gives a depth field of 32 from the low
        // 16 bits and, from bit 18, a last argument of 1.
        PrRec2Depth depth{code & 0xFFFF, 24, 1};
        int32_t s21 = get(21), s22 = get(22), s1 = get(1), s2 = get(2);
        r->open.formatProc(r->open.context, s21, s22, s1, s2, depth, (code >> 18) & 1);
      }
      return 0;
    case recmod_SetDisp: {
      auto* d = reinterpret_cast<PrRec2DisplayRecord*>(second);
      // The size is filled in only when the host asks for it.
      if (d && d->wantSize) {
        d->width = 640;
        d->height = 360;
      }
      return 0;
    }
    case recmod_GetSetupInfo: {
      auto* s = reinterpret_cast<PrRec2SetupRecord*>(second);
      if (!s) return 5;
      s->hasSetup = s->enabled = 1;
      std::snprintf(s->text, sizeof s->text, "Select Device...");
      return 0;
    }
    default:
      return 0;
  }
}
