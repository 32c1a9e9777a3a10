// The QuickTime component manager as components and their hosts call it:
// components registered by type and subtype with their resources, instances
// with storage, targets and delegation, default components, and the
// runtime's exported entries a component binds by name.
#pragma once

#include "Movies.h"

extern "C" {

typedef int32_t ComponentResult;
typedef struct ComponentRecord* Component;
typedef struct ComponentInstanceRecord* ComponentInstance;

// A call to a component: its selector and its arguments, each a pointer-sized slot.
struct ComponentParameters {
  uint8_t flags;
  uint8_t paramSize;  // bytes of arguments in params
  int16_t what;       // the selector
  intptr_t params[8];
};

typedef ComponentResult (*ComponentRoutine)(ComponentParameters* params, Handle storage);
// A handler reached through _CallComponentFunctionWithStorage.
typedef ComponentResult (*ComponentFunction)(Handle storage, ComponentParameters* params);

struct ComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
};

enum : int16_t {
  kComponentOpenSelect = -1,
  kComponentCloseSelect = -2,
  kComponentCanDoSelect = -3,
  kComponentVersionSelect = -4,
  kComponentRegisterSelect = -5,
  kComponentTargetSelect = -6,
  kComponentUnregisterSelect = -7,
};

enum : ComponentResult {
  badComponentInstance = ComponentResult(0x80008001),
  badComponentSelector = ComponentResult(0x80008002),
};
enum : OSErr { resNotFound = -192, invalidComponentID = -3000 };

// ---- registration (hosts) --------------------------------------------------------
Component RegisterComponent(const ComponentDescription* description, ComponentRoutine entry,
                            const char* name);
OSErr UnregisterComponent(Component component);
// Adds a resource (type, id) to a registered component; its bytes are copied.
OSErr AddComponentResource(Component component, OSType type, short id, const void* data, long size);
Component FindNextComponent(Component after, const ComponentDescription* looking_for);

// ---- instances ---------------------------------------------------------------------
OSErr OpenAComponent(Component component, ComponentInstance* instance);
ComponentInstance OpenDefaultComponent(OSType type, OSType sub_type);
OSErr CloseComponent(ComponentInstance instance);
void SetComponentInstanceStorage(ComponentInstance instance, Handle storage);
Handle GetComponentInstanceStorage(ComponentInstance instance);
ComponentResult ComponentSetTarget(ComponentInstance instance, ComponentInstance target);
// Sends the call, arguments unchanged, to another instance.
ComponentResult DelegateComponentCall(ComponentParameters* original, ComponentInstance to);
// A copy of the component's resource in a new handle (dispose it); resNotFound when it has none.
OSErr GetComponentResource(Component component, OSType type, short id, Handle* resource);
// The component an instance belongs to (an instance passed as a component is taken as its component).
Component GetComponentOf(ComponentInstance instance);
ComponentResult CallComponent(ComponentInstance instance, ComponentParameters* params);

// ---- the runtime's exported entries ------------------------------------------------
// Every call a component makes of the runtime, in one table.
struct QTDispatcher {
  uint32_t size;  // sizeof(QTDispatcher)
  void (*SetComponentInstanceStorage)(ComponentInstance instance, Handle storage);
  ComponentInstance (*OpenDefaultComponent)(OSType type, OSType sub_type);
  ComponentResult (*ComponentSetTarget)(ComponentInstance instance, ComponentInstance target);
  OSErr (*CloseComponent)(ComponentInstance instance);
  ComponentResult (*DelegateComponentCall)(ComponentParameters* original, ComponentInstance to);
  OSErr (*GetComponentResource)(Component component, OSType type, short id, Handle* resource);
  Handle (*NewHandle)(long size);
  void (*DisposeHandle)(Handle h);
};
extern const QTDispatcher theQuickTimeDispatcher;
ComponentResult _CallComponent(ComponentInstance instance, ComponentParameters* params);
ComponentResult _CallComponentFunctionWithStorage(Handle storage, ComponentParameters* params,
                                                  ComponentFunction function);

// ---- image codec records ------------------------------------------------------------
// Records holding pointers keep their published field order at native width;
// the codec information keeps its 72 bytes.
struct QTRect {
  int16_t top, left, bottom, right;
};

// A pixel map. rowBytes carries flag bits above its count: 0x8000 marks a
// pixel map (not a bit map), 0x4000 is reserved; the count is rowBytes & 0x3FFF.
struct PixMap {
  char* baseAddr;
  int16_t rowBytes;
  QTRect bounds;
  int16_t pmVersion;
  int16_t packType;
  int32_t packSize;
  int32_t hRes, vRes;
  int16_t pixelType;
  int16_t pixelSize;  // bits a pixel
  int16_t cmpCount;
  int16_t cmpSize;
  OSType pixelFormat;  // 0: taken from pixelSize
  void* pmTable;
  void* pmExt;
};
typedef PixMap** PixMapHandle;
enum : int16_t { kPixMapFlag = int16_t(0x8000), kRowBytesMask = 0x3FFF };
inline int32_t PixMapRowBytes(const PixMap& p) { return p.rowBytes & kRowBytesMask; }

struct CodecInfo {
  unsigned char typeName[32];
  int16_t version;
  int16_t revisionLevel;
  int32_t vendor;
  int32_t decompressFlags;
  int32_t compressFlags;
  int32_t formatFlags;
  uint8_t compressionAccuracy;
  uint8_t decompressionAccuracy;
  uint16_t compressionSpeed;
  uint16_t decompressionSpeed;
  uint8_t compressionLevel;
  uint8_t resvd;
  int16_t minimumHeight;
  int16_t minimumWidth;
  int16_t decompressPipelineLatency;
  int16_t compressPipelineLatency;
  int32_t privateData;
};
static_assert(sizeof(CodecInfo) == 72);

struct CodecCapabilities {
  int32_t flags;
  int16_t wantedPixelSize;
  int16_t extendWidth;
  int16_t extendHeight;
  int16_t bandMin;
  int16_t bandInc;
  int16_t pad;
  uint32_t time;
  int32_t flags2;
};

struct CodecDecompressParams {
  void* sequenceID;
  ImageDescriptionHandle imageDescription;
  char* data;
  int32_t bufferSize;
  int32_t frameNumber;
  int32_t startLine;
  int32_t stopLine;
  int32_t conditionFlags;
  int32_t callerFlags;
  CodecCapabilities* capabilities;
  PixMap dstPixMap;
  uint8_t reserved[40];
  int32_t requestedBufferWidth;          // set by preflight
  int32_t requestedBufferHeight;         // set by preflight
  OSType** wantedDestinationPixelTypes;  // a handle of pixel types ending in 0
};

struct CodecCompressParams {
  void* sequenceID;
  ImageDescriptionHandle imageDescription;
  char* data;
  int32_t bufferSize;
  int32_t frameNumber;
  int32_t startLine;
  int32_t stopLine;
  int32_t conditionFlags;
  int32_t callerFlags;
  CodecCapabilities* capabilities;
  PixMap srcPixMap;
  int32_t spatialQuality;
  int32_t temporalQuality;  // set to 0 by pre-compress
  uint8_t reserved[40];
  OSType wantedSourcePixelType;
  int16_t wantedPixelSize;
};

struct ImageSubCodecDecompressCapabilities {
  int32_t recordSize;
  int32_t decompressRecordSize;  // the codec's part of each decompress record
  uint8_t canAsync;
};

// A frame's decompress record; codecData is the codec's own part.
struct ImageSubCodecDecompressRecord {
  char* baseAddr;
  int32_t rowBytes;
  char* codecData;
  void* progressProcRecord;
  void* dataProcRecord;
  void* userDecompressRecord;
  uint8_t frameType;
};

// Selectors of image codecs.
enum : int16_t {
  kImageCodecGetCodecInfoSelect = 0,
  kImageCodecGetCompressionTimeSelect = 1,
  kImageCodecGetMaxCompressionSizeSelect = 2,
  kImageCodecPreCompressSelect = 3,
  kImageCodecBandCompressSelect = 4,
  kImageCodecGetCompressedImageSizeSelect = 8,
  kImageCodecPreflightSelect = 512,
  kImageCodecInitializeSelect = 513,
  kImageCodecBeginBandSelect = 514,
  kImageCodecDrawBandSelect = 515,
  kImageCodecEndBandSelect = 516,
};

}  // extern "C"
