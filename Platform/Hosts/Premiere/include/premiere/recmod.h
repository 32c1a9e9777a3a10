// Record (capture) modules: the host captures through a module's one entry,
// RecEntry, called with a selector.
//
//   PrResult RecEntry(int32_t selector, PrStandardParms* stdParms, void* session, intptr_t param);
//
// `session` is what the module stored at recmod_Open: for recmod_Open it is
// the address (void**) where the module stores its session; for selectors
// that need none it is null. `param` points at the selector's record (below)
// or carries a value where the table says so.
//
// A record module carries "RECM" 1000 and "TEXT" 1000 (premiere/descriptor.h).
// The Premiere Pro 2 recorder interface (premiere/recorder2.h) shares the
// entry's name and the selector numbers below 30.
#pragma once

#include "premiere/host.h"

enum PrRecmodSelector : int32_t {
  recmod_Startup = 0,  // param: PrRecInfoRecordOld*
  recmod_Shutdown = 1,
  recmod_Open = 2,  // param: PrRecOpenRecord*
  recmod_Close = 3,
  recmod_PrepRecord = 4,
  recmod_StartRecord = 5,
  recmod_ServiceRecord = 6,
  recmod_StopRecord = 7,
  recmod_CloseRecord = 8,
  recmod_StepRecord = 9,
  recmod_StillRecord = 10,
  recmod_ShowOptions = 11,        // param: PrRecSettingsHolder*
  recmod_SetActive = 12,          // param: 0 or 1
  recmod_GetAudioIndFormat = 13,  // param: PrRecAudioFormatRequest*
  recmod_Idle = 14,
  recmod_SetDisp = 15,  // param: PrDisplayRecord*
  recmod_DisplayFrame = 16,
  recmod_QueryFormat = 17,
  recmod_QueryDisplayPos = 18,
  recmod_GetSetupInfo = 19,  // param: PrRecSetupInfo*
  recmod_ProcessEvent = 20,
  recmod_QueryInfo = 21,
  recmod_GetAudioIndFormat7 = 22,
  recmod_StartSceneSearch = 23,
  recmod_StopSceneSearch = 24,
  recmod_ServiceSceneSearch = 25,
  recmod_Startup8 = 26,       // param: PrRecInfoRecord*
  recmod_GetSetupInfo8 = 27,  // param: PrRecSetupInfo8*
  recmod_PrepRecord8 = 28,    // param: PrRecPrepRecord*
  recmod_DeviceStatusChanged = 29,
  recmod_StartStopMotionCapture = 30,
  recmod_StopStopMotionCapture = 31,
  recmod_ChangeStopMotionSettings = 32,
  recmod_GetConnectedDeviceNames = 33,
  recmod_SelectCaptureDevice = 34,
};

// Results.
constexpr PrResult rmNoErr = 0;
constexpr PrResult rmUnsupported = 1;
constexpr PrResult rmBadAllocation = 6;
constexpr PrResult rmCaptureDone = 9;
constexpr PrResult rmBadFormatIndex = 11;
constexpr PrResult rmStatusDropped = 17;
constexpr PrResult rmFailed = 99;
constexpr PrResult rmInterfaceVersion = 400;  // recmod_Startup's answer

// recmod_Startup8: the module describes itself.
struct PrRecInfoRecord {
  int32_t reserved0;
  uint32_t fileType;           // 'AVIY' ...
  uint32_t classId;            // 'TARN' ...
  int32_t canVideo;            // +12
  int32_t canAudio;            // +16
  int32_t canStep;             // +20
  int32_t canStill;            // +24
  int32_t canRecordLimit;      // +28
  int32_t reserved32[4];       // +32..+47
  int32_t acceptsTimecode;     // +48
  int32_t canSearchScenes;     // +52
  int32_t canStopMotion;       // +56
  int32_t reserved60;          // +60
  int32_t canGetTimecode;      // +64
  int32_t canGetDeviceStatus;  // +68
  int32_t interfaceVersion;    // +72
  int32_t reserved76[17];      // +76..+143
  int32_t previewFlags;        // +144
  int32_t reserved148[2];      // +148
  int32_t reserved156;         // +156
  int32_t reserved160;         // +160
  int32_t maxWidth;            // +164
  int32_t maxHeight;           // +168
  int16_t pixelAspectWidth;    // +172
  int16_t pixelAspectHeight;   // +174
  int32_t previewWidth;        // +176
  int32_t previewHeight;       // +180
  WCHAR name[256];             // +184
  int32_t reserved696[3];      // +696..+707
  char moduleId[36];           // +708, no terminator
};
static_assert(sizeof(PrRecInfoRecord) == 744);
static_assert(offsetof(PrRecInfoRecord, maxWidth) == 164 && offsetof(PrRecInfoRecord, name) == 184 &&
              offsetof(PrRecInfoRecord, moduleId) == 708);

// recmod_Startup: the older description, the first 184 bytes of the above
// and the name as 8-bit text.
struct PrRecInfoRecordOld {
  uint8_t head[184];
  char name[256];
};
static_assert(sizeof(PrRecInfoRecordOld) == 440);

// The module's settings block (16 bytes), filled by recmod_ShowOptions and
// handed back with recmod_Open.
struct PrRecSettings {
  uint32_t flags;
  uint32_t reserved[3];
};
static_assert(sizeof(PrRecSettings) == 16);

struct PrRecOpenRecord {
  PrRecSettings* settings;  // null when the module has shown no settings yet
};

// recmod_ShowOptions: when `settings` is null the module allocates 16 bytes
// (memory functions' newPtr); the host keeps and disposes of them.
struct PrRecSettingsHolder {
  PrRecSettings* settings;
};

// recmod_GetAudioIndFormat: for index 0 the module writes its subtype and
// hangs a block of {channel flags, sample rate} (newPtr) on the record, which
// the host keeps and disposes of.
struct PrRecAudioFormatRequest {
  int32_t index;
  uint32_t subType;
  int32_t* formats;
};

struct PrRecSetupInfo {
  int32_t count;
  int32_t enabled;
  char name[256];
};

struct PrRecSetupInfo8 {
  int32_t count;
  int32_t enabled;
  WCHAR name[256];
};

typedef int32_t (*PrRecStatusProc)(intptr_t context, const char* text, int32_t value);
typedef int32_t (*PrRecDeviceControlProc)(intptr_t context);

// recmod_PrepRecord8.
struct PrRecPrepRecord {
  intptr_t context;   // passed back to both procedures
  void* videoWanted;  // non-null: capture video
  void* audioWanted;  // non-null: capture audio
  WCHAR capturePath[260];
  PrRecStatusProc statusProc;                // (context, text, frames)
  PrRecDeviceControlProc deviceControlProc;  // (context): the host's deck locate
  int32_t durationFrames;
  int16_t dropFrame;  // 1: drop frame
  int32_t inFrame;    // -1: no IN point
};

typedef PrResult (*PrRecEntryFunc)(int32_t selector, PrStandardParms* stdParms, void* session,
                                   intptr_t param);
#define kPrRecEntryName "RecEntry"
