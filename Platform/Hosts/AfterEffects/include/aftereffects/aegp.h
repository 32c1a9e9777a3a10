// The compositing host's plug-in interface as the system's plug-ins call it:
// the basic suite that hands out named, versioned suites, the item and
// composition suites, and the external monitor's registration record and
// frame descriptor. Records keep the published field order with pointers
// and procedures at native width (offsets differ from 32-bit builds).
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t A_Err;
typedef int32_t AEGP_PluginID;

enum : A_Err {
  A_Err_NONE = 0,
  A_Err_GENERIC = 1,
  A_Err_STRUCT = 2,
  A_Err_PARAMETER = 3,
  A_Err_ALLOC = 4,
  A_Err_MISSING_SUITE = 0x204,  // a suite (or the basic suite) the host does not offer
};

// Hands out suites by name and version; every acquired suite is released.
struct SPBasicSuite {
  A_Err (*AcquireSuite)(const char* name, int32_t version, const void** suite);
  A_Err (*ReleaseSuite)(const char* name, int32_t version);
};

// ---- items and compositions ------------------------------------------------------
typedef struct _AEGP_Item* AEGP_ItemH;
typedef struct _AEGP_Comp* AEGP_CompH;

enum : int32_t {
  AEGP_ItemType_NONE = 0,
  AEGP_ItemType_FOLDER = 1,
  AEGP_ItemType_COMP = 2,
  AEGP_ItemType_FOOTAGE = 4
};

struct A_Ratio {
  int32_t num;
  uint32_t den;
};

#define kAEGPItemSuite "AEGP Item Suite"
#define kAEGPItemSuiteVersion10 10
struct AEGP_ItemSuite10 {
  A_Err (*AEGP_GetActiveItem)(AEGP_ItemH* item);  // null when nothing is active
  A_Err (*AEGP_GetItemType)(AEGP_ItemH item, int32_t* type);
  A_Err (*AEGP_GetItemDimensions)(AEGP_ItemH item, int32_t* width, int32_t* height);
  A_Err (*AEGP_GetItemPixelAspectRatio)(AEGP_ItemH item, A_Ratio* ratio);
};

#define kAEGPCompSuite "AEGP Comp Suite"
#define kAEGPCompSuiteVersion9 9
struct AEGP_CompSuite9 {
  A_Err (*AEGP_GetCompFromItem)(AEGP_ItemH item, AEGP_CompH* comp);
  A_Err (*AEGP_GetCompFramerate)(AEGP_CompH comp, double* fps);
};

// ---- the external monitor -------------------------------------------------------
// The frame the host previews: four channels a pixel, alpha first.
struct EMP_Frame {
  int32_t width;        // pixels
  int32_t height;       // lines
  int32_t depth;        // bits a pixel: 32 (8 a channel) or 64 (16 a channel)
  int32_t pixel_order;  // 1: already in the card's PC byte order
  int32_t row_bytes;
  int32_t reserved[2];
  const void* pixels;
};

typedef void (*EMP_ReleaseProc)(void);
typedef A_Err (*EMP_QueryProc)(void* refcon, int32_t* answer);
typedef A_Err (*EMP_FrameProc)(void* refcon, const EMP_Frame* frame);

// Filled by the plug-in at registration.
struct EMP_Registration {
  int32_t reserved[9];
  EMP_ReleaseProc release;
  EMP_QueryProc query;
  SPBasicSuite* basic;  // the host's suites, offered to the plug-in
  EMP_FrameProc frame;
};

// The monitor plug-in's entry: the basic suite, host version, plug-in id,
// reserved, the registration record; 0 when registered.
typedef A_Err (*EMP_MainProc)(SPBasicSuite* basic, int32_t major_version, int32_t minor_version,
                              AEGP_PluginID id, EMP_Registration* record);

// ---- registration, utility and memory ----------------------------------------------
typedef A_Err (*AEGP_DeathHook)(AEGP_PluginID id, void* refcon);
typedef struct _AEGP_MemHandle* AEGP_MemHandle;
typedef struct _AEIO_OutSpec* AEIO_OutSpecH;
typedef struct _AEIO_InSpec* AEIO_InSpecH;
struct AEIO_ModuleInfo;
struct AEIO_FunctionBlock;

#define kAEGPRegisterSuite "AEGP Register Suite"
struct AEGP_RegisterSuite2 {
  A_Err (*AEGP_RegisterDeathHook)(AEGP_PluginID id, AEGP_DeathHook hook, void* refcon);
};
struct AEGP_RegisterSuite4 {
  A_Err (*AEGP_RegisterDeathHook)(AEGP_PluginID id, AEGP_DeathHook hook, void* refcon);
  A_Err (*AEGP_RegisterIO)(AEGP_PluginID id, void* refcon, const AEIO_ModuleInfo* info,
                           const AEIO_FunctionBlock* functions);
};

#define kAEGPUtilitySuite "AEGP Utility Suite"
struct AEGP_UtilitySuite7 {
  A_Err (*AEGP_RegisterWithAEGP)(void* refcon, const char* name, AEGP_PluginID* id);
};

#define kAEGPMemorySuite "AEGP Memory Suite"
struct AEGP_MemorySuite1 {
  A_Err (*AEGP_NewMemHandle)(AEGP_PluginID id, const char* what, uint32_t size, int32_t flags,
                             AEGP_MemHandle* handle);
  A_Err (*AEGP_FreeMemHandle)(AEGP_MemHandle handle);
  A_Err (*AEGP_LockMemHandle)(AEGP_MemHandle handle, void** pointer);
  A_Err (*AEGP_UnlockMemHandle)(AEGP_MemHandle handle);
  A_Err (*AEGP_GetMemHandleSize)(AEGP_MemHandle handle, uint32_t* size);
};

// ---- output specs -----------------------------------------------------------------
#define kAEGPIOOutSuite "AEGP IO Out Suite"
struct AEGP_IOOutSuite4 {
  A_Err (*AEGP_GetOutSpecOptionsHandle)(AEIO_OutSpecH spec, void** options);
  A_Err (*AEGP_SetOutSpecOptionsHandle)(AEIO_OutSpecH spec, void* options, void** old_options);
  A_Err (*AEGP_GetOutSpecFilePath)(AEIO_OutSpecH spec, char* path, int32_t path_bytes);
  A_Err (*AEGP_GetOutSpecDimensions)(AEIO_OutSpecH spec, int32_t* width, int32_t* height);
  A_Err (*AEGP_GetOutSpecFPS)(AEIO_OutSpecH spec, double* fps);
  A_Err (*AEGP_GetOutSpecDepth)(AEIO_OutSpecH spec, int32_t* depth);  // 32 or 64 bits a pixel
};

#define kAEGPIOInSuite "AEGP IO In Suite"
struct AEGP_IOInSuite4 {
  A_Err (*AEGP_SetInSpecOptionsHandle)(AEIO_InSpecH spec, void* options, void** old_options);
};

// ---- output modules ---------------------------------------------------------------
enum : A_Err { AEIO_Err_USE_DFLT_CALLBACK = 9992 };  // "the host's default handling"

struct AEIO_FileKind {
  uint32_t type, creator;
};

struct AEIO_ModuleInfo {
  uint32_t signature;
  char name[32];
  uint32_t flags;
  int32_t max_width, max_height;
  int16_t num_filetypes, num_extensions;
  AEIO_FileKind create_kind;
  char create_ext[4];  // ".mov": the dot and three characters
  AEIO_FileKind read_kind;
  char read_ext[4];
};

// A frame the host renders: four channels a pixel, alpha first; 8 bits a
// channel, or 16 (0 to 32768) when deep.
struct PF_EffectWorld {
  int32_t width, height;
  int32_t rowbytes;
  int32_t deep;  // 1: 16 bits a channel
  void* data;
};

struct AEIO_Verbiage {
  char name[32];
  char type[32];
  char sub_type[32];
};

typedef A_Err (*AEIO_PlainProc)(void* refcon, AEIO_OutSpecH spec);

// The module's operations in the host's slot order. Those answered with
// nothing to do keep the plain form; the host answers AEIO_Err_USE_DFLT_CALLBACK
// from a slot as "do it yourself".
struct AEIO_FunctionBlock {
  AEIO_PlainProc InitInSpecFromFile, InitInSpecInteractive, DisposeInSpec, FlattenOptions;
  A_Err (*InflateOptions)(void* refcon, AEIO_InSpecH spec, AEGP_MemHandle flat);
  AEIO_PlainProc SynchInSpec, GetActiveExtent, GetInSpecInfo, DrawSparseFrame, GetDimensions, GetDuration,
      GetTime, GetSound, InqNextFrameTime;
  A_Err (*InitOutputSpec)(void* refcon, AEIO_OutSpecH spec, int32_t* user_interacted);
  A_Err (*GetFlatOutputOptions)(void* refcon, AEIO_OutSpecH spec, AEGP_MemHandle* flat);
  A_Err (*DisposeOutputOptions)(void* refcon, void* options);
  A_Err (*UserOptionsDialog)(void* refcon, AEIO_OutSpecH spec, int32_t* user_interacted);
  A_Err (*GetOutputInfo)(void* refcon, AEIO_OutSpecH spec, AEIO_Verbiage* verbiage);
  AEIO_PlainProc OutputInfoChanged, SetOutputFile;
  A_Err (*StartAdding)(void* refcon, AEIO_OutSpecH spec, int32_t flags);
  A_Err (*AddFrame)(void* refcon, AEIO_OutSpecH spec, int32_t frame_index, int32_t frames,
                    const PF_EffectWorld* world);
  A_Err (*EndAdding)(void* refcon, AEIO_OutSpecH spec, int32_t flags);
  AEIO_PlainProc OutputFrame, WriteLabels, GetSizes, Flush, AddSoundChunk;
  A_Err (*Idle)(void* refcon, int32_t* idle_flags);
  A_Err (*GetDepths)(void* refcon, AEIO_OutSpecH spec, int32_t* which);
  AEIO_PlainProc GetOutputSuffix, SeqOptionsDlg;
  A_Err (*NumAuxFiles)(void* refcon, AEIO_OutSpecH spec, int32_t* count);
  AEIO_PlainProc CloseSourceFiles, CountUserData, SetUserData, GetUserData, AddMarker, VerifyFileImportable;
};

// The output module's entry: the basic suite, host version, plug-in id, reserved.
typedef A_Err (*AEGP_MainProc)(SPBasicSuite* basic, int32_t major_version, int32_t minor_version,
                               AEGP_PluginID id, void* global_refcon);

}  // extern "C"
