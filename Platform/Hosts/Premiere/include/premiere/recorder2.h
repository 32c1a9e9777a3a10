// The Premiere Pro 2 recorder interface: the host's older capture window
// drives a record module through RecEntry with the selectors of
// premiere/recmod.h below 30, and these records.
//
//   PrResult RecEntry(int32_t selector, PrStandardParms* stdParms, intptr_t first, intptr_t second);
//
//   recmod_Startup            first: PrRec2ModuleInfo*                     answers rmInterfaceVersion
//   recmod_Open               first: void** (the host's place for the recorder), second: PrRec2OpenRecord*
//   recmod_Close              first: the recorder
//   recmod_GetAudioIndFormat  first: PrRec2AudioFormat*, second: index
//   others                    first: the recorder, second: the selector's record or value:
//     recmod_PrepRecord PrRec2PrepRecord*, recmod_StartRecord PrRec2ResultPair*,
//     recmod_ShowOptions PrRec2OptionsRecord*, recmod_SetActive 0 or 1,
//     recmod_SetDisp PrRec2DisplayRecord*, recmod_GetSetupInfo PrRec2SetupRecord*
//
// The module allocates through the host's memory functions (newPtr, and
// disposePtr to free). Blocks it hands to the host (the audio format block,
// the device-number setting) are the host's to dispose of.
#pragma once

#include "premiere/host.h"
#include "premiere/recmod.h"

// recmod_Startup: the module describes itself.
struct PrRec2ModuleInfo {
  int32_t reserved0;
  uint32_t fileType;           // +4
  uint32_t classId;            // +8
  int32_t canVideo;            // +12
  int32_t canAudio;            // +16
  int32_t canStep;             // +20
  int32_t canStill;            // +24
  int32_t canRecordLimit;      // +28
  int32_t reserved32[4];       // +32..+47
  int32_t acceptsTimecode;     // +48
  int32_t canSearchScenes;     // +52
  int32_t canPreview;          // +56
  int32_t reserved60;          // +60
  int32_t canGetTimecode;      // +64
  int32_t canGetDeviceStatus;  // +68
  int32_t interfaceVersion;    // +72
  int32_t reserved76;          // +76
  int32_t reserved80[16];      // +80..+143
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
  char name[256];              // +184
  int32_t reserved440[3];      // +440
  char moduleId[36];           // +452, no terminator
};
static_assert(sizeof(PrRec2ModuleInfo) == 488);
static_assert(offsetof(PrRec2ModuleInfo, name) == 184 && offsetof(PrRec2ModuleInfo, moduleId) == 452);

struct PrRec2AudioFormat {
  int32_t reserved0;
  uint32_t subType;  // 'RAW ' ...
  int32_t* formats;  // {sample bytes, sample rate}, allocated by the module, kept by the host
};

// The display record of recmod_SetDisp: the window and, when `wantSize` is
// set, the module writes the window's client size.
struct PrRec2DisplayRecord {
  HWND window;
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t wantSize;
};

// The format report of recmod_SetActive: (context, setting 21, setting 22,
// setting 1, setting 2, depth, flag).
struct PrRec2Depth {
  int32_t depth;
  int32_t value1;
  int32_t value2;
};
typedef int32_t (*PrRec2FormatProc)(intptr_t context, int32_t setting21, int32_t setting22, int32_t setting1,
                                    int32_t setting2, PrRec2Depth depth, int32_t flag);

struct PrRec2OpenRecord {
  PrRec2DisplayRecord display;  // the host's capture window
  intptr_t context;             // passed back to the format report
  int32_t** deviceNumber;       // the module's device-number setting (kept with the project)
  PrRec2FormatProc formatProc;
  int16_t reserved;
};

typedef int32_t (*PrRec2StatusProc)(intptr_t context, const char* text, int32_t value);
typedef int32_t (*PrRec2StartProc)(intptr_t context);

struct PrRec2PrepRecord {
  intptr_t context;
  void* captureWanted;  // must be non-null
  int32_t recordAudio;  // 0: video only
  int32_t stopOnDrop;
  char capturePath[256];
  PrRec2StatusProc statusProc;  // (context, text, 0)
  PrRec2StartProc startProc;    // (context): non-zero refuses the start
  int32_t frameLimit;           // 0 or less, or 0x7FFFFFFF: no limit
};

struct PrRec2ResultPair {
  int32_t first;
  int32_t second;
};

struct PrRec2OptionsRecord {
  int32_t reserved[2];
  int32_t** deviceNumber;  // as in the open record; null inside: no setting yet
};

struct PrRec2SetupRecord {
  int32_t hasSetup;
  int32_t enabled;
  char text[256];
};

// Results of the recorder besides those of premiere/recmod.h.
constexpr PrResult rm2StartRefused = 14;
constexpr PrResult rm2GraphFailed = 5;

typedef PrResult (*PrRec2EntryFunc)(int32_t selector, PrStandardParms* stdParms, intptr_t first,
                                    intptr_t second);
