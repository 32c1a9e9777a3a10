// The image editor's export-module interface, as its export modules call it:
// the entry point and its selectors, the export record, the host's handle
// procedures, the scripting descriptor procedures (aliases) and the result
// codes. Records keep the published field order; pointers, handles and
// procedures are at native width, so offsets differ from 32-bit builds.
#pragma once

#include <cstdint>

extern "C" {

typedef int16_t OSErr;
typedef unsigned char Boolean;
typedef uint32_t DescriptorKeyID;   // four characters, first in the high byte
typedef uint32_t DescriptorTypeID;  // four characters, first in the high byte
typedef char* Ptr;
typedef char** Handle;

// ---- result codes ---------------------------------------------------------------
enum : OSErr {
  noErr = 0,
  userCanceledErr = -128,
  memFullErr = -108,
  nilHandleErr = -109,
  paramErr = -50,
  errPlugInHostInsufficient = -30900,
  errMissingParameter = -1715,
};

// ---- selectors ------------------------------------------------------------------
enum : int16_t {
  exportSelectorAbout = 0,
  exportSelectorStart = 1,
  exportSelectorContinue = 2,
  exportSelectorFinish = 3,
  exportSelectorPrepare = 4,
};

// ---- image modes ----------------------------------------------------------------
enum : int16_t {
  plugInModeBitmap = 0,
  plugInModeGrayScale = 1,
  plugInModeIndexedColor = 2,
  plugInModeRGBColor = 3,
  plugInModeCMYKColor = 4,
  plugInModeHSLColor = 5,
  plugInModeHSBColor = 6,
  plugInModeMultichannel = 7,
  plugInModeDuotone = 8,
  plugInModeLabColor = 9,
};

struct VRect {
  int32_t top, left, bottom, right;
};

// ---- handles --------------------------------------------------------------------
typedef Handle (*NewPIHandleProc)(int32_t size);
typedef void (*DisposePIHandleProc)(Handle h);
typedef int32_t (*GetPIHandleSizeProc)(Handle h);
typedef OSErr (*SetPIHandleSizeProc)(Handle h, int32_t size);
typedef Ptr (*LockPIHandleProc)(Handle h, Boolean move_high);
typedef void (*UnlockPIHandleProc)(Handle h);

struct HandleProcs {
  int16_t handleProcsVersion;
  int16_t numHandleProcs;
  NewPIHandleProc newProc;
  DisposePIHandleProc disposeProc;
  GetPIHandleSizeProc getSizeProc;
  SetPIHandleSizeProc setSizeProc;
  LockPIHandleProc lockProc;
  UnlockPIHandleProc unlockProc;
};

// ---- scripting descriptors --------------------------------------------------------
typedef struct PIOpaqueReadDescriptor* PIReadDescriptor;
typedef struct PIOpaqueWriteDescriptor* PIWriteDescriptor;
typedef Handle PIDescriptorHandle;

typedef PIReadDescriptor (*OpenReadDescriptorProc)(PIDescriptorHandle descriptor,
                                                   const DescriptorKeyID* keys);
typedef OSErr (*CloseReadDescriptorProc)(PIReadDescriptor token);
typedef Boolean (*GetKeyProc)(PIReadDescriptor token, DescriptorKeyID* key, DescriptorTypeID* type,
                              int32_t* flags);
typedef OSErr (*GetAliasProc)(PIReadDescriptor token, Handle* alias);

struct ReadDescriptorProcs {
  int16_t readDescriptorProcsVersion;
  int16_t numReadDescriptorProcs;
  OpenReadDescriptorProc openReadDescriptorProc;
  CloseReadDescriptorProc closeReadDescriptorProc;
  GetKeyProc getKeyProc;
  GetAliasProc getAliasProc;
};

typedef PIWriteDescriptor (*OpenWriteDescriptorProc)();
typedef OSErr (*CloseWriteDescriptorProc)(PIWriteDescriptor token, PIDescriptorHandle* descriptor);
typedef OSErr (*PutAliasProc)(PIWriteDescriptor token, DescriptorKeyID key, Handle alias);

struct WriteDescriptorProcs {
  int16_t writeDescriptorProcsVersion;
  int16_t numWriteDescriptorProcs;
  OpenWriteDescriptorProc openWriteDescriptorProc;
  CloseWriteDescriptorProc closeWriteDescriptorProc;
  PutAliasProc putAliasProc;
};

enum : int32_t { plugInDialogDontDisplay = 0, plugInDialogDisplay = 1, plugInDialogSilent = 2 };

struct PIDescriptorParameters {
  int16_t descriptorParametersVersion;
  int16_t playInfo;
  int16_t recordInfo;
  PIDescriptorHandle descriptor;
  WriteDescriptorProcs* writeDescriptorProcs;
  ReadDescriptorProcs* readDescriptorProcs;
};

constexpr DescriptorTypeID typeAlias = ('a' << 24) | ('l' << 16) | ('i' << 8) | 's';

// ---- the export record --------------------------------------------------------------
typedef Boolean (*TestAbortProc)();
typedef OSErr (*AdvanceStateProc)();

// Fields in the published order (with the ones export modules of this system
// use named); the rest are kept as reserved space of their own sizes.
struct ExportRecord {
  int32_t serialNumber;
  TestAbortProc abortProc;
  void* progressProc;
  int32_t maxData;  // bytes the module asks for per request (prepare)
  int16_t imageMode;
  int16_t imageSizeV;  // rows
  int16_t imageSizeH;  // columns
  int16_t depth;
  int16_t planes;
  uint8_t reserved_a[776];                                       // resolution, colour tables, ...
  int16_t theRectTop, theRectLeft, theRectBottom, theRectRight;  // the requested rectangle
  int16_t loPlane;
  int16_t hiPlane;
  void* data;        // what the host delivered: the planes interleaved, a byte a sample
  int32_t rowBytes;  // of the delivered data
  uint8_t reserved_b[344];
  HandleProcs* handleProcs;
  uint8_t reserved_c[8];
  AdvanceStateProc advanceState;
  uint8_t reserved_d[28];
  PIDescriptorParameters* descriptorParameters;
  uint8_t reserved_e[64];
};

// The module's one entry: selector, the export record, the module's own
// data (kept by the host between calls), the result word.
typedef void (*PluginMainProc)(int16_t selector, void* record, intptr_t* data, int16_t* result);

}  // extern "C"
