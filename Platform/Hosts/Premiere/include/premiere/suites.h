// The host's suites, acquired through the basic suite (premiere/host.h) by
// name and version. Each suite is a table of functions at fixed positions;
// positions this host leaves unused hold a function that answers
// PrSuiteUnusedFunction. Suite functions answer 0 for success unless a
// function's comment says otherwise.
#pragma once

#include "premiere/host.h"

typedef PrResult (*PrUnusedFunction)();
constexpr PrResult PrSuiteUnusedFunction = PrResult(0x80000003u);

// ---- pictures -------------------------------------------------------------------------
#define kPrPPixSuite "Premiere PPix Suite"
#define kPrPPixSuiteVersion 1
// Access modes of getPixels and the creator.
constexpr int32_t PrPixelsReadOnly = 0;
constexpr int32_t PrPixelsWriteOnly = 1;
constexpr int32_t PrPixelsReadWrite = 2;
struct PrPPixSuite {
  PrResult (*dispose)(PrPixelsHandle pixels);                                    // 0
  PrResult (*getPixels)(PrPixelsHandle pixels, int32_t access, char** address);  // 1
  PrResult (*getBounds)(PrPixelsHandle pixels, PrRect* bounds);                  // 2
  PrResult (*getRowBytes)(PrPixelsHandle pixels, int32_t* rowBytes);             // 3
  PrUnusedFunction unused4;                                                      // 4
  PrResult (*getPixelFormat)(PrPixelsHandle pixels, uint32_t* pixelFormat);      // 5
};

#define kPrPPixCreatorSuite "Premiere PPix Creator Suite"
#define kPrPPixCreatorSuiteVersion 1
struct PrPPixCreatorSuite {
  // A new picture of the rectangle's size in the pixel format; the caller
  // disposes of it through the PPix suite.
  PrResult (*create)(PrPixelsHandle* pixels, int32_t access, uint32_t pixelFormat,
                     const PrRect* bounds);  // 0
};

// ---- time and the host's older services ---------------------------------------------------
#define kPrTimeSuite "Premiere Time Suite"
#define kPrTimeSuiteVersion 1
// Standard frame rates of getTicksPerVideoFrame.
enum PrVideoFrameRate : int32_t {
  PrRate_24 = 0,
  PrRate_23976 = 1,
  PrRate_25 = 2,
  PrRate_30 = 3,
  PrRate_2997 = 4,
  PrRate_50 = 5,
  PrRate_60 = 6,
  PrRate_5994 = 7,
};
struct PrTimeSuite {
  PrResult (*getTicksPerSecond)(PrTicks* ticks);                              // 0
  PrResult (*getTicksPerVideoFrame)(int32_t videoFrameRate, PrTicks* ticks);  // 1
};

#define kPrLegacySuite "Premiere Legacy Suite"
#define kPrLegacySuiteVersion 1
#define kPrLegacySuiteVersion2 2
struct PrLegacySuite {
  // Ticks per frame of a rate given as value / divisor frames per second.
  PrResult (*ticksPerFrame)(int32_t rateValue, int32_t rateDivisor, PrTicks* ticks);  // 0
};

#define kPrMemoryManagerSuite "Premiere Memory Manager Suite"
#define kPrMemoryManagerSuiteVersion 2
struct PrMemoryManagerSuite {
  char* (*newPtr)(uint32_t size);  // 0: null when the host has no room
  void (*disposePtr)(char* ptr);   // 1
};

#define kPrWindowSuite "Premiere Window Suite"
#define kPrWindowSuiteVersion 1
struct PrWindowSuite {
  HWND (*getMainWindow)();  // 0
};

#define kPrErrorSuite "Premiere Error Suite"
#define kPrErrorSuiteVersion 2
// Levels of postMessage.
constexpr uint32_t PrMessageInformation = 1;
constexpr uint32_t PrMessageWarning = 2;
constexpr uint32_t PrMessageError = 3;
struct PrErrorSuite {
  // Posts a message to the host's event list (texts in UTF-8).
  PrResult (*postMessage)(uint32_t level, const char* title, const char* detail);  // 0
};

#define kPrAudioSuite "Premiere Audio Suite"
#define kPrAudioSuiteVersion 1
struct PrAudioSuite {
  PrUnusedFunction unused0;
  PrUnusedFunction unused1;
  PrUnusedFunction unused2;
  PrUnusedFunction unused3;
  PrUnusedFunction unused4;
  // Interleaved 16-bit samples into the host's per-channel float buffers.
  PrResult (*convertInterleaved16)(const int16_t* interleaved, float** channels, int32_t channelCount,
                                   int32_t sampleCount);  // 5
};

// ---- playback (premiere/playmod.h) ----------------------------------------------------------
#define kPrPlaymodRenderSuite "PremierePlaymodRenderSuite"
#define kPrPlaymodRenderSuiteVersion 3
struct PrPlaymodRenderSuite {
  // Renders the timeline's frame at `time` in the first of the pixel formats
  // the host can give; the picture is the caller's to dispose of (PPix suite).
  PrResult (*renderFrame)(int32_t playerId, PrTicks time, PrPixelsHandle* pixels, const uint32_t* formats,
                          int32_t formatCount, const PrRect* bounds, int32_t hint0, int32_t hint1,
                          int32_t quality, int32_t reserved, int32_t flags);  // 0
  PrUnusedFunction unused1;
  PrUnusedFunction unused2;
  PrUnusedFunction unused3;
  PrUnusedFunction unused4;
  PrUnusedFunction unused5;
  PrUnusedFunction unused6;
  // Asks the host to start rendering a frame ahead of time.
  PrResult (*prefetchFrame)(int32_t playerId, PrTicks time, const uint32_t* formats, int32_t formatCount,
                            const PrRect* bounds, int32_t hint0, int32_t hint1, int32_t quality,
                            int32_t flags);      // 7
  PrResult (*cancelPrefetch)(int32_t playerId);  // 8
};

// The span the host plays: in, out and start times, and whether it loops.
#pragma pack(push, 4)
struct PrPlayRange {
  PrTicks inTime;
  PrTicks outTime;
  PrTicks startTime;
  int32_t loop;
};
#pragma pack(pop)
static_assert(sizeof(PrPlayRange) == 28);

#define kPrPlaymodAudioSuite "Premiere Playmod Audio Suite"
#define kPrPlaymodAudioSuiteVersion 2
struct PrPlaymodAudioSuite {
  PrResult (*endAudio)(int32_t playerId);                                            // 0
  PrResult (*prepare)(int32_t playerId, int32_t scrubbing, const void* audioBlock);  // 1
  PrResult (*start)(int32_t playerId, const PrPlayRange* range, float speed, int32_t reserved0,
                    int32_t reserved1);  // 2
  // The next `samples` samples of every channel into `channels` (one float
  // buffer per channel); `secondary` receives the host's second buffer set.
  PrResult (*getNextSamples)(int32_t playerId, float** secondary, float** channels, int32_t samples);  // 3
  PrResult (*setPosition)(int32_t playerId, PrTicks position, PrTicks reserved);                       // 4
  PrUnusedFunction unused5;                                                                            // 5
  PrResult (*setRange)(int32_t playerId, const PrPlayRange* range, int32_t reserved);                  // 6
  PrResult (*setSpeed)(int32_t playerId, float speed);                                                 // 7
  PrResult (*stop)(int32_t playerId);                                                                  // 8
};

#define kPrPlaymodDeviceControlSuite "Premiere Playmod Device Control Suite"
#define kPrPlaymodDeviceControlSuiteVersion 1
struct PrPlaymodDeviceControlSuite {
  // Each drives the device of an export to tape; non-zero is a failure.
  PrResult (*seek)(void* exportDevice);    // 0
  PrResult (*arm)(void* exportDevice);     // 1
  PrResult (*record)(void* exportDevice);  // 2
  PrResult (*stop)(void* exportDevice);    // 3
};

// The timeline as a tree of renderable nodes. A timeline's segments each
// carry a node hash; the node of a hash has a type name, children, operators
// and properties. Property texts are host memory, freed with the memory
// functions' disposePtr.
#define kPrVideoSegmentSuite "MediaCore Video Segment Suite"
#define kPrVideoSegmentSuiteVersion 2
struct PrNodeHash {
  uint64_t part[2];
};
typedef int32_t PrSegmentsID;
typedef int32_t PrNodeID;
struct PrVideoSegmentSuite {
  PrUnusedFunction unused0;
  PrResult (*acquireSegments)(int32_t timelineId, PrSegmentsID* segments);  // 1
  PrUnusedFunction unused2;
  PrResult (*releaseSegments)(PrSegmentsID segments);  // 3
  PrUnusedFunction unused4;
  PrResult (*getSegmentCount)(PrSegmentsID segments, int32_t* count);  // 5
  PrResult (*getSegment)(PrSegmentsID segments, int32_t index, PrTicks* start, PrTicks* end,
                         PrTicks* mediaOffset, PrNodeHash* hash);   // 6
  PrResult (*acquireNode)(const PrNodeHash* hash, PrNodeID* node);  // 7
  PrResult (*releaseNode)(PrNodeID node);                           // 8
  // The node's type name (at most 255 characters and a terminator) and hash.
  PrResult (*getNodeInfo)(PrNodeID node, char typeName[256], PrNodeHash* hash);  // 9
  PrResult (*getChildCount)(PrNodeID node, int32_t* count);                      // 10
  PrResult (*acquireChild)(PrNodeID node, int32_t index, PrNodeID* child);       // 11
  PrResult (*getOperatorCount)(PrNodeID node, int32_t* count);                   // 12
  PrUnusedFunction unused13;
  PrUnusedFunction unused14;
  // A property's text, or PrPropertyNotFound; the text is the caller's to free.
  PrResult (*getNodeProperty)(PrNodeID node, const char* name, char** text);  // 15
};
constexpr PrResult PrPropertyNotFound = PrResult(0x80000004u);

#define kPrScopeRenderSuite "Premiere Scope Render Suite"
#define kPrScopeRenderSuiteVersion 2
struct PrFloatRect {
  float left;
  float top;
  float right;
  float bottom;
};
struct PrScopeRenderSuite {
  // Draws the host's scope of a 32-bit picture into a window.
  PrResult (*renderScope)(const PrRect* bounds, int32_t rowBytes, const void* pixels,
                          const PrFloatRect* source, uint32_t pixelFormat, const void* displayType,
                          HWND window,
                          const PrRect* destination);  // 0
};

// ---- export (premiere/exporter.h) ---------------------------------------------------------
#define kPrExportParamSuite "MediaCore Export Param Suite"
#define kPrExportParamSuiteVersion 1
// Parameter types.
enum PrParamType : int32_t {
  PrParam_Group = 0,
  PrParam_Int = 2,
  PrParam_Real = 3,
  PrParam_Time = 4,
  PrParam_Button = 7,
  PrParam_Ratio = 11,
};
struct PrRatio {
  int32_t numerator;
  int32_t denominator;
};
struct PrParamValue {
  int32_t type;  // PrParamType
  int32_t intValue;
  double realValue;
  PrTicks timeValue;
  PrRatio ratioValue;
};
struct PrParamDesc {
  char identifier[64];
  WCHAR displayName[64];
  PrParamValue value;
  PrParamValue minimum;
  PrParamValue maximum;
  int32_t hasRange;
  int32_t disabled;
  int32_t hidden;
};
struct PrExportParamSuite {
  PrResult (*addGroup)(int32_t exporterId, const char* parentGroup, const char* identifier,
                       const WCHAR* displayName);                                         // 0
  PrResult (*addParam)(int32_t exporterId, const char* group, const PrParamDesc* param);  // 1
  PrResult (*getValue)(int32_t exporterId, const char* identifier, PrParamValue* value);  // 2
  PrResult (*clearValueList)(int32_t exporterId, const char* identifier);                 // 3
  PrResult (*addListValue)(int32_t exporterId, const char* identifier, const PrParamValue* value,
                           const WCHAR* label);                  // 4
  PrResult (*endParamSetup)(int32_t exporterId, int32_t flags);  // 5
};

#define kPrExportFileSuite "MediaCore Export File Suite"
#define kPrExportFileSuiteVersion 1
struct PrExportFileSuite {
  // The output path; `length` holds the buffer's room in characters and
  // receives the path's length.
  PrResult (*getPath)(int32_t exporterId, WCHAR* path, int32_t* length);  // 0
};

#define kPrExportInfoSuite "MediaCore Export Info Suite"
#define kPrExportInfoSuiteVersion 1
// Source properties of getSourceInfo.
enum PrSourceInfo : int32_t {
  PrSource_Width = 0,
  PrSource_Height = 1,
  PrSource_FrameRate = 2,
  PrSource_FieldType = 3,
  PrSource_PixelAspectNumerator = 5,
  PrSource_PixelAspectDenominator = 6,
  PrSource_AudioChannelType = 8,
  PrSource_AudioSampleRate = 9,
};
struct PrInfoValue {
  int32_t intValue;
  double realValue;
};
struct PrExportInfoSuite {
  PrResult (*getSourceInfo)(int32_t exporterId, int32_t property, PrInfoValue* value);  // 0
};

#define kPrExportProgressSuite "MediaCore Export Progress Suite"
#define kPrExportProgressSuiteVersion 1
// Answers of updateProgress besides 0 (go on).
constexpr PrResult PrProgressCancel = 1;
constexpr PrResult PrProgressSuspended = PrResult(0x8003000Fu);
struct PrExportProgressSuite {
  PrResult (*setProgressText)(int32_t exporterId, const WCHAR* text);  // 0
  PrResult (*updateProgress)(int32_t exporterId, float fraction);      // 1
  PrResult (*waitForResume)(int32_t exporterId);                       // 2
};

#define kPrSequenceRenderSuite "MediaCore Sequence Render Suite"
#define kPrSequenceRenderSuiteVersion 3
struct PrSequenceRenderParams {
  const uint32_t* pixelFormats;
  int32_t pixelFormatCount;
  int32_t width;
  int32_t height;
  PrRatio pixelAspect;
  int32_t quality;
  int32_t fieldType;
  int32_t deinterlace;
  int32_t compositeOnBlack;
};
typedef int32_t PrRendererID;
struct PrSequenceRenderSuite {
  PrResult (*createVideoRenderer)(int32_t exporterId, PrTicks frameTime, PrRendererID* renderer);  // 0
  PrResult (*releaseVideoRenderer)(PrRendererID renderer);                                         // 1
  // How many times the frame at `time` repeats (1 or more).
  PrResult (*getRepeatCount)(PrRendererID renderer, PrTicks time, int32_t* count);  // 2
  // The frame at `time`; the picture is the caller's to dispose of.
  PrResult (*renderFrame)(PrRendererID renderer, PrTicks time, const PrSequenceRenderParams* params,
                          PrPixelsHandle* pixels);  // 3
};

#define kPrSequenceAudioSuite "MediaCore Sequence Audio Suite"
#define kPrSequenceAudioSuiteVersion 1
struct PrSequenceAudioSuite {
  PrResult (*createAudioRenderer)(int32_t exporterId, PrTicks startTime, int32_t channelType,
                                  int32_t sampleType, float sampleRate, PrRendererID* renderer);  // 0
  PrResult (*releaseAudioRenderer)(PrRendererID renderer);                                        // 1
  // Samples in one frame time.
  PrResult (*getSamplesPerFrame)(PrRendererID renderer, PrTicks frameTime, int32_t* samples);  // 2
  PrResult (*prepare)(PrRendererID renderer);                                                  // 3
  // The next `samples` samples of each channel into `channels`.
  PrResult (*getAudio)(PrRendererID renderer, float** channels, int32_t samples);  // 4
};
