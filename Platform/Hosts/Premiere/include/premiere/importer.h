// Importers: the host lists, opens, describes and reads clips through an
// importer's one entry, xImportEntry.
//
//   PrResult xImportEntry(int32_t selector, PrStandardParms* stdParms, intptr_t first, intptr_t second);
//
// The host keeps the importer's per-file object in `privateData` of the file
// records and hands it back.
//
//   imInit                   first: PrImporterInfo*
//   imGetIndFormat           first: index, second: PrImportFormatRecord*
//   imGetIndPixelFormat      first: index, second: PrImportPixelFormatRecord*
//   imAnalysis               second: PrImportAnalysisRecord*
//   imOpenFile8              first: PrImportFileRecord* (fileRef out), second: PrImportFileRecord* (the open
//   record) imGetInfo8               first: PrImportFileRecord*, second: PrImportFileInfo*
//   imGetPreferredFrameSize  first: PrImportFrameSizeRecord*, second: PrImportPrivateRecord*
//   imGetSourceVideo         second: PrImportSourceVideo*
//   imImportAudio7           second: PrImportAudioRecord*
//   imQuietFile, imCloseFile first: PrImportFileRecord*, second: the per-file object
//   imSaveFile8              first: PrImportSaveRecord*
//   imDeleteFile8            first: PrImportDeleteRecord*
//   imTrimFile8              first: PrImportFileRecord*, second: PrImportTrimRecord*
#pragma once

#include "premiere/host.h"
#include "premiere/suites.h"

enum PrImportSelector : int32_t {
  imInit = 0,
  imShutdown = 1,
  imImportImage = 5,
  imQuietFile = 8,
  imCloseFile = 9,
  imAnalysis = 12,
  imDataRateAnalysis = 13,
  imGetIndFormat = 14,
  imGetMetaData = 23,
  imSetMetaData = 24,
  imImportAudio7 = 25,
  imGetIndPixelFormat = 27,
  imGetSupports7 = 28,
  imResetSequentialAudio = 29,
  imGetSequentialAudio = 30,
  imGetRollCrawlInfo = 32,
  imRollCrawlRenderPage = 33,
  imGetSupports8 = 36,
  imGetInfo8 = 37,
  imGetPrefs8 = 38,
  imOpenFile8 = 39,
  imSaveFile8 = 40,
  imDeleteFile8 = 41,
  imCalcSize8 = 42,
  imCheckTrim8 = 43,
  imTrimFile8 = 44,
  imGetPreferredFrameSize = 45,
  imCreateAsyncImporter = 46,
  imGetSourceVideo = 47,
  imDeferredProcessing = 48,
  imGetPeakAudio = 49,
  imRetargetAccelerator = 50,
  imCopyFile = 51,
  imGetTimeInfo8 = 52,
  imSetTimeInfo8 = 53,
  imGetSubTypeNames = 54,
  imGetFileAttributes = 55,
};

// Results.
constexpr PrResult imNoErr = 0;
constexpr PrResult imBadFile = 2;
constexpr PrResult imUnsupported = 3;
constexpr PrResult imSaveErr = 14;
constexpr PrResult imTrimErr = 22;
constexpr PrResult imIterateFrameSizes = 24;
constexpr PrResult imSupports8 = 101;
constexpr PrResult imBadFormatIndex = 301;
constexpr PrResult imOtherErr = 99;

struct PrImporterInfo {
  int32_t reserved0[2];
  int32_t canOpen;  // +8
  int32_t canSave;  // +12
  int32_t reserved16[2];
  int32_t canDelete;            // +24
  int32_t canResize;            // +28
  int32_t canDoContinuousTime;  // +32
  int32_t noFile;               // +36
  int32_t addToMenu;            // +40
  int32_t hasSetup;             // +44
  int32_t dontCache;            // +48
  int32_t setupOnDblClk;        // +52
  int32_t reserved56[3];
  int32_t avoidAudioConform;  // +68
  int32_t canTrim;            // +72
};
static_assert(sizeof(PrImporterInfo) == 76);

struct PrImportFormatRecord {
  uint32_t fileType;         // +0
  uint32_t flags;            // +4
  int32_t canWriteTimecode;  // +8
  char formatName[256];      // +12
  char shortName[32];        // +268
  char extensions[256];      // +300
};
static_assert(sizeof(PrImportFormatRecord) == 556);

struct PrImportPixelFormatRecord {
  int32_t reserved;
  uint32_t pixelFormat;  // written by the module
};
static_assert(sizeof(PrImportPixelFormatRecord) == 8);

struct PrImportAnalysisRecord {
  int32_t reserved[3];
  char* buffer;
  int32_t bufferSize;  // bytes of buffer
};

struct PrImportFileRecord {
  HANDLE fileRef;  // the open file of the clip, or null
  uint32_t fileType;
  const WCHAR* path;
  HANDLE openedFile;  // written by imOpenFile8
  int32_t reserved;
  void* privateData;  // the importer's per-file object
};

// imGetInfo8.
struct PrImportFileInfo {
  uint8_t hasVideo;
  uint8_t hasAudio;
  int32_t width;
  int32_t height;
  int16_t depth;
  uint32_t subType;
  uint8_t alphaType;
  int32_t pixelAspectNumerator;
  int32_t pixelAspectDenominator;
  int32_t reserved50[3];
  int32_t timeScale;
  int32_t frameDuration;
  int32_t duration;  // frames x frame duration
  int32_t audioChannels;
  float audioSampleRate;
  int32_t audioSampleType;
  int64_t audioSampleCount;
  int32_t reserved194;
  void* privateData;
  uint8_t reserved206;
  uint8_t hasDataRate;
  uint8_t isStill;
};

struct PrImportFrameSizeRecord {
  int32_t reserved[3];
  int32_t index;   // non-zero: no further sizes
  int32_t width;   // written by the module
  int32_t height;  // written by the module
};
static_assert(sizeof(PrImportFrameSizeRecord) == 24);

struct PrImportPrivateRecord {
  void* privateData;
};

struct PrImportPixelFormatEntry {
  int32_t width;
  int32_t height;
  uint32_t pixelFormat;
};
static_assert(sizeof(PrImportPixelFormatEntry) == 12);

struct PrImportSourceVideo {
  void* privateData;
  PrTicks time;
  PrImportPixelFormatEntry* formats;
  int32_t formatCount;
  PrPixelsHandle picture;  // written by the module; the module disposes of it at the next request or close
};

struct PrImportAudioRecord {
  int64_t position;  // samples; negative: go on from where the last read ended
  int32_t sampleCount;
  float** channels;  // one host buffer per channel
  void* privateData;
};

struct PrImportSaveRecord {
  const WCHAR* sourcePath;
  const WCHAR* destinationPath;
  uint8_t move;
};

struct PrImportDeleteRecord {
  const WCHAR* path;
};

struct PrImportTrimRecord {
  int32_t startTime;
  int32_t duration;
  int32_t keepAudio;
  int32_t keepVideo;
  const WCHAR* destinationPath;
  int32_t unitsPerFrame;
};

typedef PrResult (*PrImportEntryFunc)(int32_t selector, PrStandardParms* stdParms, intptr_t first,
                                      intptr_t second);
#define kPrImportEntryName "xImportEntry"
