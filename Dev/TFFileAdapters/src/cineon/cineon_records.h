// Cineon file headers as they lie on disk (version V4.5, 2048 bytes: file,
// image, data format, origination and film sections). Numbers are in the
// file's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tffa::cineon {

#pragma pack(push, 1)

// genericSize and industrySize split the header in two. The file, image, format and origination
// sections add up to 192 + 488 + 32 + 312 = 1024 bytes, and the film section fills the other 1024.
struct FileSection {
  uint32_t magic;  // 0x802A5FD7 in the file's order
  uint32_t imageOffset;
  uint32_t genericSize;
  uint32_t industrySize;
  uint32_t userSize;
  uint32_t fileSize;
  char version[8];  // "V4.5"
  char fileName[100];
  char creationDate[12];
  char creationTime[12];
  uint8_t reserved[36];
};

// Floats are declared as uint32_t because their bytes may need swapping before they mean anything
// as a float.
struct Channel {
  uint8_t designator[2];
  uint8_t bitsPerPixel;
  uint8_t unused;
  uint32_t pixelsPerLine;
  uint32_t linesPerImage;
  uint32_t minData;      // float
  uint32_t minQuantity;  // float
  uint32_t maxData;      // float
  uint32_t maxQuantity;  // float
};

// There is room for eight channels whatever channelCount says, so the fields after the array keep
// their place.
struct ImageSection {
  uint8_t orientation;
  uint8_t channelCount;
  uint8_t unused[2];
  Channel channel[8];
  uint32_t chromaticity[8];  // white point and primaries, x and y (floats)
  char label[200];
  uint8_t reserved[28];
};

struct DataFormatSection {
  uint8_t interleave;
  uint8_t packing;
  uint8_t dataSigned;
  uint8_t imageSense;
  uint32_t eolPadding;
  uint32_t eocPadding;
  uint8_t reserved[20];
};

struct OriginationSection {
  uint32_t xOffset;
  uint32_t yOffset;
  char fileName[100];
  char creationDate[12];
  char creationTime[12];
  char inputDevice[64];
  char modelNumber[32];
  char serialNumber[32];
  uint32_t xPitch;  // float
  uint32_t yPitch;  // float
  uint32_t gamma;   // float
  uint8_t reserved[40];
};

struct FilmSection {
  uint8_t manufacturer;
  uint8_t filmType;
  uint8_t perfsOffset;
  uint8_t unused;
  uint32_t prefix;
  uint32_t count;
  char format[32];
  uint32_t framePosition;
  uint32_t frameRate;  // float
  char frameId[32];
  char slate[200];
  uint8_t reserved[740];
};

// The order of the members is the order on disk. CineonAdapter.cpp takes offsets from this type
// and does not lay it over a buffer.
struct Header {
  FileSection file;
  ImageSection image;
  DataFormatSection format;
  OriginationSection origination;
  FilmSection film;
};

#pragma pack(pop)

// Sizes and offsets are checked at compile time because a changed field would silently shift
// everything behind it. For example, channel 3 must start at 196 + 3 * 28 = 280.
static_assert(sizeof(FileSection) == 192);
static_assert(sizeof(Channel) == 28);
static_assert(sizeof(ImageSection) == 488);
static_assert(sizeof(DataFormatSection) == 32);
static_assert(sizeof(OriginationSection) == 312);
static_assert(sizeof(Header) == 2048);
static_assert(offsetof(Header, image.channel) == 196);
static_assert(offsetof(Header, image.channel[3]) == 280);
static_assert(offsetof(Header, image.chromaticity) == 420);
static_assert(offsetof(Header, format.packing) == 681);
static_assert(offsetof(Header, origination.xOffset) == 712);
static_assert(offsetof(Header, origination.inputDevice) == 844);
static_assert(offsetof(Header, origination.gamma) == 980);
static_assert(offsetof(Header, film.framePosition) == 1068);
static_assert(offsetof(Header, film.frameRate) == 1072);
static_assert(offsetof(Header, film.slate) == 1108);

constexpr uint32_t kMagic = 0x802A5FD7;
constexpr uint32_t kHeaderSize = 2048;
constexpr uint32_t kGenericSize = 1024;
// Up to this offset, 28672 bytes, readFile loads everything before the image too; beyond it, the
// image alone.
constexpr uint32_t kMaxDataOffset = 0x7000;

}  // namespace tffa::cineon
