// DPX file headers as they lie on disk (2048 bytes: file, image, orientation,
// film and television sections). Numbers are in the file's byte order; the
// readers and writers go through the accessors of DPXBase.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tffa::dpx {

#pragma pack(push, 1)

struct FileSection {
  uint32_t magic;        // "SDPX" big-endian file, "XPDS" little-endian
  uint32_t imageOffset;  // offset to image data
  char version[8];       // "V2.0"
  uint32_t fileSize;
  uint32_t dittoKey;
  uint32_t genericSize;   // 1664
  uint32_t industrySize;  // 384 when the film and television sections are there
  uint32_t userSize;
  char fileName[100];
  char creationTime[24];
  char creator[100];
  char project[200];
  char copyright[200];
  uint32_t encryptionKey;
  uint8_t reserved[104];
};

struct ImageElement {
  uint32_t dataSign;
  uint32_t refLowData;
  uint32_t refLowQuantity;  // float
  uint32_t refHighData;
  uint32_t refHighQuantity;  // float
  uint8_t descriptor;
  uint8_t transfer;
  uint8_t colorimetric;
  uint8_t bitSize;
  uint16_t packing;
  uint16_t encoding;
  uint32_t dataOffset;
  uint32_t eolPadding;
  uint32_t eoiPadding;
  char description[32];
};

struct ImageSection {
  uint16_t orientation;
  uint16_t elementCount;
  uint32_t pixelsPerLine;
  uint32_t linesPerElement;
  ImageElement element[8];
  uint8_t reserved[52];
};

struct OrientationSection {
  uint32_t xOffset;
  uint32_t yOffset;
  uint32_t xCenter;  // float
  uint32_t yCenter;  // float
  uint32_t xOriginalSize;
  uint32_t yOriginalSize;
  char sourceFileName[100];
  char sourceTime[24];
  char inputDevice[32];
  char inputSerial[32];
  uint8_t border[8];
  uint8_t pixelAspect[8];
  uint32_t xScanned;  // float
  uint32_t yScanned;  // float
  uint8_t reserved[20];
};

struct FilmSection {
  uint8_t identity[48];  // manufacturer, type, offset, prefix, count, format
  uint32_t framePosition;
  uint32_t sequenceLength;
  uint32_t heldCount;
  uint32_t frameRate;     // float
  uint32_t shutterAngle;  // float
  char frameId[32];
  char slate[100];
  uint8_t reserved[56];
};

struct TelevisionSection {
  uint32_t timeCode;
  uint32_t userBits;
  uint8_t interlace;
  uint8_t fieldNumber;
  uint8_t videoSignal;
  uint8_t zero;
  uint32_t horizontalRate;  // float
  uint32_t verticalRate;    // float
  uint32_t frameRate;       // float
  uint32_t floats[7];       // sync offset, gamma, black level and gain, break point, white level, integration
  uint8_t reserved[76];
};

struct Header {
  FileSection file;
  ImageSection image;
  OrientationSection orientation;
  FilmSection film;
  TelevisionSection television;
};

#pragma pack(pop)

static_assert(sizeof(FileSection) == 768);
static_assert(sizeof(ImageElement) == 72);
static_assert(sizeof(ImageSection) == 640);
static_assert(sizeof(OrientationSection) == 256);
static_assert(sizeof(FilmSection) == 256);
static_assert(sizeof(TelevisionSection) == 128);
static_assert(sizeof(Header) == 2048);
static_assert(offsetof(Header, file.encryptionKey) == 660);
static_assert(offsetof(Header, image.element) == 780);
static_assert(offsetof(Header, image.element[1]) == 852);
static_assert(offsetof(Header, image.reserved) == 1356);
static_assert(offsetof(Header, orientation.sourceFileName) == 1432);
static_assert(offsetof(Header, orientation.inputDevice) == 1556);
static_assert(offsetof(Header, orientation.xScanned) == 1636);
static_assert(offsetof(Header, film.framePosition) == 1712);
static_assert(offsetof(Header, film.frameRate) == 1724);
static_assert(offsetof(Header, film.reserved) == 1864);
static_assert(offsetof(Header, television.timeCode) == 1920);
static_assert(offsetof(Header, television.frameRate) == 1940);
static_assert(offsetof(Header, television.reserved) == 1972);

constexpr uint32_t kGenericSize = 1664;
constexpr uint32_t kHeaderSize = 2048;
// Image data further into a file than this is not read.
constexpr uint32_t kMaxDataOffset = 0x7000;

}  // namespace tffa::dpx
