// Playback modules: the host plays its timeline through a module's one
// entry, xPlayEntry, called with a selector.
//
//   PrResult xPlayEntry(int32_t selector, PrStandardParms* stdParms, void* player, intptr_t param);
//
// `player` is what the module stored at open: for playmod_Open and
// playmod_NewList it is the address (void**) where the module stores its new
// player; for selectors that need no player it is null, except for
// playmod_GetIndFormat, where it is the format record (and `param` the
// format index). `param` points at the selector's record (below) or carries
// a value where the table says so.
//
// A playback module carries the descriptor resource "CLSS" 1000: a 16-bit
// zero, then the codes 'SDK_' and 'DTEK' each with its bytes reversed, then
// the module's zero-terminated name.
#pragma once

#include "premiere/host.h"
#include "premiere/suites.h"

enum PrPlaymodSelector : int32_t {
  playmod_Startup = 1,  // param: the module's identifier buffer (36 characters, from version 800)
  playmod_Shutdown = 2,
  playmod_Open = 3,  // param: PrPlayOpenRecord*
  playmod_GetInfo = 4,
  playmod_SetDisp = 5,  // param: PrDisplayRecord*
  playmod_Update = 6,
  playmod_Stop = 10,
  playmod_PlayIdle = 11,
  playmod_Close = 12,
  playmod_GetIndFormat = 14,  // player: PrPlayFormatRecord*, param: index
  playmod_NewList = 21,       // param: PrPlayNewListRecord*
  playmod_GetFilePrefs = 34,  // param: PrPlaySettingsRecord*
  playmod_UpdateMarkers = 45,
  playmod_SetFilePrefs = 46,  // param: the file prefs record
  playmod_PutFrame = 49,      // param: PrPlayPutFrameRecord*
  playmod_SetQuality = 53,
  playmod_SetPlaybackSpeed = 54,  // param: float*, written back
  playmod_Play = 55,              // param: PrPlayRecord*
  playmod_SetPos = 56,            // param: PrTicks*
  playmod_GetPos = 57,            // param: PrPlayPosition*
  playmod_Step = 59,              // param: PrTicks* (offset)
  playmod_Preroll = 60,           // param: PrPlayPrerollRecord*
  playmod_AdornSafeAreas = 61,    // param: PrPlaySafeAreas*
  playmod_Activate = 62,          // param: PrPlayActivateRecord*
  playmod_EnterScrub = 63,
  playmod_LeaveScrub = 64,
  playmod_SetView = 65,  // param: PrFloatRect* (fractions of the picture)
  playmod_SetDisplayMode = 66,
  playmod_PutFrameRequest = 67,      // param: PrPlayFrameFormats*
  playmod_SetVideoDisplayType = 69,  // param: PrPlayDisplayType*
  playmod_DisplayMoving = 70,
  playmod_DisplayChanged = 71,
  playmod_GetAudioInfo = 74,         // param: PrPlayAudioInfo*
  playmod_GetAudioChannelInfo = 75,  // param: PrPlayAudioChannelInfo*
  playmod_PushPlayerSettings = 76,
  playmod_EnableDynamicPlayback = 77,
  playmod_AllowSetPositionDuringPlayback = 78,
  playmod_VideoSequenceHasChanged = 79,
  playmod_GetRTStatusForTime = 80,  // param: PrPlayRTStatus*
  playmod_SelectorsForceSize = 81,
};

// Results of xPlayEntry.
constexpr PrResult playmod_ErrNone = 0;
constexpr PrResult playmod_BadFormatIndex = 4;
constexpr PrResult playmod_ErrBadSettings = 5;
constexpr PrResult playmod_Unsupported = 9;
constexpr PrResult playmod_PrefsChanged = 13;
constexpr PrResult playmod_FrameNotShown = 15;
constexpr PrResult playmod_SpeedUnchanged = 16;
constexpr PrResult playmod_ErrFailed = 99;

// Host field types of the open records.
constexpr int32_t PrFieldsNone = 0;
constexpr int32_t PrFieldsUpperFirst = 1;
constexpr int32_t PrFieldsLowerFirst = 2;

struct PrPlayOpenRecord {
  char mediaPath[256];  // a single clip's media file (UTF-8), for a single-clip open
  PrFrameRate* frameRate;
  uint32_t fileType;  // 'MooV' ...
  uint32_t subType;   // 'TRmv' ...
  int32_t playerId;   // passed back with every playback audio suite call
  int32_t timelineId;
  void* filePrefs;  // the module's file prefs record kept with the project, or null
  int32_t width;
  int32_t height;
  int32_t renderHint0;  // passed back with the render suite's requests
  int32_t renderHint1;
  int32_t fieldType;  // PrFields...
};

struct PrPlayNewListRecord {
  PrFrameRate frameRate;
  int32_t playerId;
  int32_t timelineId;
  void* filePrefs;
  int32_t width;
  int32_t height;
  int32_t renderHint0;
  int32_t renderHint1;
  int32_t fieldType;
};

// playmod_GetIndFormat: the module describes the file format it plays.
struct PrPlayFormatRecord {
  uint32_t fileType;
  uint32_t subType;
  uint32_t classId;
  int32_t features;
  int32_t isDefault;
  int32_t supportMask;
  int32_t version;
};
static_assert(sizeof(PrPlayFormatRecord) == 28);

// playmod_GetFilePrefs: the module shows its settings for the file prefs
// record; when `filePrefs` is null it may allocate one (memory functions'
// newPtr), which the host keeps and disposes of.
struct PrPlaySettingsRecord {
  void* filePrefs;
};

struct PrPlayPutFrameRecord {
  PrPixelsHandle frame;
};

struct PrPlayRecord {
  PrTicks inTime;
  PrTicks outTime;
  PrTicks startTime;
};
static_assert(sizeof(PrPlayRecord) == 24);

struct PrPlayPosition {
  PrTicks position;  // written by the module
  int32_t playing;   // written by the module
};

// playmod_Preroll. With an export to tape running, `exportFlag` is set and
// `exportDevice` names the device the device control suite drives.
struct PrPlayPrerollRecord {
  PrTicks inTime;
  PrTicks outTime;
  PrTicks startTime;
  int32_t loop;
  float speed;
  int32_t exportFlag;
  void* exportDevice;
  int32_t reserved;
};

struct PrPlayActivateRecord {
  int32_t activate;  // non-zero: activate; zero: deactivate
};

struct PrPlaySafeAreas {
  int32_t firstOn;
  int32_t firstWidthPercent;
  int32_t firstHeightPercent;
  int32_t secondOn;
  int32_t secondWidthPercent;
  int32_t secondHeightPercent;
};
static_assert(sizeof(PrPlaySafeAreas) == 24);

struct PrPlayFrameFormats {
  int32_t reserved[3];
  int32_t width;              // written by the module
  int32_t height;             // written by the module
  uint32_t pixelFormats[64];  // written by the module, pixel-format codes
  int32_t pixelFormatCount;   // written by the module
};
static_assert(sizeof(PrPlayFrameFormats) == 280);

struct PrPlayDisplayType {
  int32_t displayType;
  uint8_t reserved[112];
};
static_assert(sizeof(PrPlayDisplayType) == 116);

struct PrPlayAudioInfo {
  int32_t reserved[3];
  int32_t channelCount;   // written by the module
  int32_t audioFlags;     // written by the module
  WCHAR playerName[256];  // written by the module
};
static_assert(sizeof(PrPlayAudioInfo) == 532);

struct PrPlayAudioChannelInfo {
  int32_t reserved[2];
  int32_t channelIndex;
  int32_t nameGiven;       // non-zero: the host has a name already
  WCHAR channelName[256];  // written by the module
};
static_assert(sizeof(PrPlayAudioChannelInfo) == 528);

// playmod_GetRTStatusForTime. Status 0: plays in real time from its media;
// non-zero: needs rendering.
struct PrPlayRTStatus {
  int32_t reserved[2];
  PrTicks time;
  PrTicks runEnd;  // written by the module: where this status ends
  int32_t status;  // written by the module
  int32_t reserved2;
};
static_assert(sizeof(PrPlayRTStatus) == 32);

typedef PrResult (*PrPlayEntryFunc)(int32_t selector, PrStandardParms* stdParms, void* player,
                                    intptr_t param);
#define kPrPlayEntryName "xPlayEntry"

// Timeline node type names and properties the host's video segment suite
// reports.
#define kPrNodeCompositor "RenderableNodeCompositorImpl"
#define kPrNodeClip "RenderableNodeClipImpl"
#define kPrNodeMedia "RenderableNodeMediaImpl"
#define kPrNodeTransition "RenderableNodeTransitionImpl"
#define kPrNodePreview "RenderableNodePreviewImpl"
#define kPrNodeMulticam "RenderableNodeMulticamImpl"
