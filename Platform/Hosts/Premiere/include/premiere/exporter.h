// Exporters: the host writes a sequence through an exporter's one entry,
// xSDKExport, called with a selector and the selector's record.
//
//   PrResult xSDKExport(int32_t selector, PrStandardParms* stdParms, void* record);
//
// An exporter instance lives from export_BeginInstance to export_EndInstance;
// the module keeps its instance data in the records' `privateData`, which
// the host hands back unchanged.
#pragma once

#include "premiere/host.h"
#include "premiere/suites.h"

enum PrExportSelector : int32_t {
  export_Startup = 0,  // PrExportInfoRecord*
  export_Shutdown = 1,
  export_BeginInstance = 2,          // PrExportInstanceRecord*
  export_GenerateDefaultParams = 3,  // PrExportInstanceRecord*
  export_FillValueLists = 4,         // PrExportInstanceRecord*
  export_ValidateParamChanged = 5,
  export_GetParamSummary = 6,
  export_ParamButton = 7,
  export_EndInstance = 8,          // PrExportInstanceRecord*
  export_Export = 9,               // PrExportRecord*
  export_QueryFileExtension = 10,  // PrExportExtensionRecord*
  export_QueryOutputFileList = 11,
  export_QueryStillSequence = 12,
  export_QueryOutputSettings = 13,  // PrExportOutputSettings*
  export_ValidateFileType = 14,     // PrExportFileTypeRecord*
};

// Results.
constexpr PrResult export_ErrNone = 0;
constexpr PrResult export_ErrMemory = 7;
constexpr PrResult export_ErrBadFileType = 20;
constexpr PrResult export_ErrFailed = 99;
constexpr PrResult export_Unsupported = -100;

// export_Startup: the exporter describes itself.
struct PrExportInfoRecord {
  int32_t reserved0;
  uint32_t fileType;         // +4
  WCHAR name[256];           // +8
  WCHAR extension[256];      // +520
  uint32_t classId;          // +1032
  int32_t reserved1036[4];   // +1036..+1051
  int32_t canExportVideo;    // +1052
  int32_t canExportAudio;    // +1056
  int32_t singleFrame;       // +1060
  int32_t reserved1064;      // +1064
  int32_t interfaceVersion;  // +1068
};
static_assert(sizeof(PrExportInfoRecord) == 1072);
static_assert(offsetof(PrExportInfoRecord, extension) == 520 &&
              offsetof(PrExportInfoRecord, classId) == 1032 &&
              offsetof(PrExportInfoRecord, interfaceVersion) == 1068);

struct PrExportInstanceRecord {
  int32_t exporterId;
  uint32_t fileType;  // written at export_BeginInstance
  void* privateData;  // the module's instance data
};

struct PrExportRecord {
  int32_t exporterId;
  uint32_t fileType;
  void* privateData;
  PrTicks startTime;
  PrTicks endTime;
  int32_t exportVideo;
  int32_t exportAudio;
};

struct PrExportExtensionRecord {
  int32_t exporterId;
  uint32_t fileType;
  void* privateData;
  WCHAR extension[8];  // written by the module
};

struct PrExportOutputSettings {
  int32_t exporterId;
  uint32_t fileType;
  void* privateData;
  int32_t width;  // written by the module
  int32_t height;
  PrTicks frameRate;  // frames per second as ticks per second / frame time
  int32_t pixelAspectNumerator;
  int32_t pixelAspectDenominator;
  int32_t fieldType;
  double audioSampleRate;
  int32_t audioSampleType;
  int32_t audioChannelType;
};

struct PrExportFileTypeRecord {
  int32_t exporterId;
  uint32_t fileType;
};

typedef PrResult (*PrExportEntryFunc)(int32_t selector, PrStandardParms* stdParms, void* record);
#define kPrExportEntryName "xSDKExport"
