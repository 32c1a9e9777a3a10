// The Targa file header as it lies on disk (18 bytes, little-endian), and the
// 32-byte header this library writes: the standard header followed by a
// 14-byte image identification field, so that the pixels start at 32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tffa::tga {

#pragma pack(push, 1)

struct Header {
  uint8_t idLength;
  uint8_t colorMapType;
  uint8_t imageType;  // 2 = uncompressed true colour
  uint16_t colorMapFirst;
  uint16_t colorMapLength;
  uint8_t colorMapEntryBits;
  uint16_t xOrigin;
  uint16_t yOrigin;
  uint16_t width;
  uint16_t height;
  uint8_t pixelDepth;
  uint8_t descriptor;  // bit 0x20: first line at the top
};

struct WrittenHeader {
  Header header;
  uint8_t identification[14];
};

#pragma pack(pop)

static_assert(sizeof(Header) == 18);
static_assert(offsetof(Header, colorMapLength) == 5);
static_assert(offsetof(Header, colorMapEntryBits) == 7);
static_assert(offsetof(Header, width) == 12);
static_assert(offsetof(Header, pixelDepth) == 16);
static_assert(sizeof(WrittenHeader) == 32);

constexpr uint8_t kTrueColour = 2;
constexpr uint8_t kTopFirst = 0x20;
constexpr uint32_t kWrittenHeaderSize = 32;

}  // namespace tffa::tga
