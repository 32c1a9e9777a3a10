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

}  // extern "C"
