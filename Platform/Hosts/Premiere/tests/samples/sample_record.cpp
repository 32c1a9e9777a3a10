// A sample record module (the CS4 record interface) for the host's tests.
#include <premiere/recmod.h>

#include <cstdio>
#include <cstring>

#include "sample_common.h"

namespace {

// Answers the record selectors mostly with fixed values and simulates a short capture without any
// device. Open creates a Session that the host passes back until Close deletes it. PrepRecord8
// copies the host's record, with its callbacks, into the Session; ServiceRecord then counts its
// calls, reports through the status callback and announces the end, and StopRecord clears the
// status text.
struct Session {
  PrStandardParms* std = nullptr;
  PrRecPrepRecord prep{};
  int served = 0;
  bool active = false;
};

void FillInfo(PrRecInfoRecord* r) {
  // Cleared first so that each field not set below reads as 0; both start-up selectors rely on
  // this.
  std::memset(r, 0, sizeof *r);
  r->fileType = PrFourCC("AVIY");
  r->classId = PrFourCC("TARN");
  r->canVideo = r->canAudio = r->canStep = r->canStill = r->canRecordLimit = 1;
  r->interfaceVersion = 9;
  r->maxWidth = 1920;
  r->maxHeight = 1080;
  const char16_t name[] = u"Sample Record";
  std::memcpy(r->name, name, sizeof name);
  std::memcpy(r->moduleId, "00000000-SAMP-LE00-RECO-RD0000000000", 36);
}

}  // namespace

// For Open, session is the address that receives the new Session; elsewhere it is the Session
// itself, so s must not be followed in that case. funcs is null without std, and the cases that
// allocate test it.
extern "C" PrResult RecEntry(int32_t selector, PrStandardParms* std, void* session, intptr_t param) {
  Session* s = static_cast<Session*>(session);
  PrHostFunctions* funcs = std ? std->funcs : nullptr;
  switch (selector) {
    case recmod_Startup: {
      auto* r = reinterpret_cast<PrRecInfoRecordOld*>(param);
      if (!r) return rmFailed;
      PrRecInfoRecord full;
      FillInfo(&full);
      // The older record takes just the leading bytes of the full one, so the two must agree in
      // layout over that length. Its name is narrow text and is written separately.
      std::memcpy(r->head, &full, sizeof r->head);
      std::snprintf(r->name, sizeof r->name, "Sample Record");
      return rmInterfaceVersion;
    }
    case recmod_Startup8:
      if (!param) return rmFailed;
      FillInfo(reinterpret_cast<PrRecInfoRecord*>(param));
      return 0;
    case recmod_Shutdown:
      return 0;
    case recmod_Open:
      if (!session) return rmFailed;
      *static_cast<void**>(session) = new Session{std};
      return 0;
    case recmod_Close:
      delete s;
      return 0;
    case recmod_ShowOptions: {
      auto* h = reinterpret_cast<PrRecSettingsHolder*>(param);
      if (!h || !funcs) return rmFailed;
      // Settings that already exist are reused and get the same flags; a new block comes from the
      // host's allocator.
      if (!h->settings)
        h->settings = reinterpret_cast<PrRecSettings*>(funcs->memory->newPtr(sizeof(PrRecSettings)));
      if (h->settings) h->settings->flags = 0x21;
      return 0;
    }
    case recmod_SetActive:
      if (s) s->active = param != 0;
      return 0;
    case recmod_GetAudioIndFormat: {
      auto* r = reinterpret_cast<PrRecAudioFormatRequest*>(param);
      if (!r || !funcs) return rmFailed;
      if (r->index != 0) return rmBadFormatIndex;
      r->subType = PrFourCC("TRmv");
      // Eight bytes hold the two 32-bit values below. The block is handed over in the record and
      // not freed here.
      r->formats = reinterpret_cast<int32_t*>(funcs->memory->newPtr(8));
      if (!r->formats) return rmBadAllocation;
      r->formats[0] = 15;
      r->formats[1] = 48000;
      return 0;
    }
    case recmod_Idle:
    case recmod_SetDisp:
    case recmod_PrepRecord:
    case recmod_CloseRecord:
      return 0;
    case recmod_GetSetupInfo: {
      auto* r = reinterpret_cast<PrRecSetupInfo*>(param);
      if (!r) return rmFailed;
      r->count = r->enabled = 1;
      std::snprintf(r->name, sizeof r->name, "Setup");
      return 0;
    }
    case recmod_GetSetupInfo8: {
      auto* r = reinterpret_cast<PrRecSetupInfo8*>(param);
      if (!r) return rmFailed;
      r->count = r->enabled = 1;
      // Twelve bytes are five letters and the terminator at two bytes each.
      std::memcpy(r->name, u"Setup", 12);
      return 0;
    }
    case recmod_PrepRecord8: {
      auto* r = reinterpret_cast<PrRecPrepRecord*>(param);
      if (!s || !r) return rmFailed;
      // Copied because the callbacks are used by later selectors. Resetting the count lets the
      // same Session capture again.
      s->prep = *r;
      s->served = 0;
      // With an IN point the host's deck locates there with its preroll.
      if (r->inFrame != -1 && r->deviceControlProc) r->deviceControlProc(r->context);
      return 0;
    }
    case recmod_StartRecord:
      return s ? 0 : rmFailed;
    case recmod_ServiceRecord:
      if (!s) return 0;
      // Calls one to three report 1, 2 and 3 and return 0; the fourth returns rmCaptureDone
      // without a status call.
      if (++s->served > 3) return rmCaptureDone;
      if (s->prep.statusProc) s->prep.statusProc(s->prep.context, " Tarnfell", s->served);
      return 0;
    case recmod_StopRecord:
      if (s && s->prep.statusProc) s->prep.statusProc(s->prep.context, nullptr, 0);
      return 0;
    default:
      return rmUnsupported;
  }
}
