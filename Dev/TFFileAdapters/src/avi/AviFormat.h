// On-disk records of OpenDML AVI files and the parser that takes a file's
// streams and chunk positions from its indexes. The parser works on any byte
// source, so the adapter and the fuzz entry point share it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../wave/WaveFormat.h"

namespace tffa::avi {

using tffa::wave::ByteSource;
using tffa::wave::MemorySource;

#pragma pack(push, 1)
struct AviMainHeader {  // "avih"
  UINT32 microSecPerFrame;
  UINT32 maxBytesPerSec;
  UINT32 paddingGranularity;
  UINT32 flags;
  UINT32 totalFrames;
  UINT32 initialFrames;
  UINT32 streams;
  UINT32 suggestedBufferSize;
  UINT32 width;
  UINT32 height;
  UINT32 reserved[4];
};

struct AviStreamHeader {  // "strh", written as 64 bytes with 8 zero bytes after it
  char type[4];
  char handler[4];
  UINT32 flags;
  UINT16 priority;
  UINT16 language;
  UINT32 initialFrames;
  UINT32 scale;
  UINT32 rate;
  UINT32 start;
  UINT32 length;
  UINT32 suggestedBufferSize;
  UINT32 quality;
  UINT32 sampleSize;
  INT16 frame[4];
};

struct BitmapHeader {  // video "strf"
  UINT32 size;
  INT32 width;
  INT32 height;
  UINT16 planes;
  UINT16 bitCount;
  UINT32 compression;
  UINT32 sizeImage;
  INT32 xPelsPerMeter;
  INT32 yPelsPerMeter;
  UINT32 clrUsed;
  UINT32 clrImportant;
};

struct AudioFormat {  // audio "strf"
  UINT16 formatTag;
  UINT16 channels;
  UINT32 samplesPerSec;
  UINT32 avgBytesPerSec;
  UINT16 blockAlign;
  UINT16 bitsPerSample;
  UINT16 extraSize;
};

struct SuperIndexHeader {  // "indx" content before its entries
  UINT16 longsPerEntry;
  BYTE subType;
  BYTE indexType;
  UINT32 entriesInUse;
  char chunkId[4];
  UINT32 reserved[3];
};

struct SuperIndexEntry {
  UINT64 offset;  // of an 'ix##' chunk
  UINT32 size;
  UINT32 duration;
};

struct StandardIndexHeader {  // 'ix##' content before its entries
  UINT16 longsPerEntry;
  BYTE subType;
  BYTE indexType;
  UINT32 entriesInUse;
  char chunkId[4];
  UINT64 baseOffset;
  UINT32 reserved;
};

struct StandardIndexEntry {
  UINT32 offset;  // of the data, from the base offset
  UINT32 size;    // bit 31: not a key frame
};
#pragma pack(pop)

static_assert(sizeof(AviMainHeader) == 56);
static_assert(sizeof(AviStreamHeader) == 56 && offsetof(AviStreamHeader, length) == 32);
static_assert(sizeof(BitmapHeader) == 40 && offsetof(BitmapHeader, compression) == 16);
static_assert(sizeof(AudioFormat) == 18 && offsetof(AudioFormat, blockAlign) == 12);
static_assert(sizeof(SuperIndexHeader) == 24 && sizeof(SuperIndexEntry) == 16);
static_assert(sizeof(StandardIndexHeader) == 24 && offsetof(StandardIndexHeader, baseOffset) == 12);
static_assert(sizeof(StandardIndexEntry) == 8);

constexpr BYTE kIndexOfIndexes = 0;
constexpr BYTE kIndexOfChunks = 1;
constexpr UINT32 kAvihHasIndex = 0x10;
constexpr UINT32 kAvihInterleaved = 0x100;

constexpr UINT32 fourcc(const char (&s)[5]) {
  return UINT32(BYTE(s[0])) | UINT32(BYTE(s[1])) << 8 | UINT32(BYTE(s[2])) << 16 | UINT32(BYTE(s[3])) << 24;
}

// Memory formats this library writes, and what each is called in a file.
struct VideoCoding {
  int memoryFormat;
  UINT32 compression;  // 0: uncompressed RGB, bottom-up
  UINT16 bitCount;
};
// One spelling both ways: v210 is written and read in lower case.
inline constexpr VideoCoding kVideoCodings[] = {
    {3, fourcc("v210"), 20}, {2, fourcc("YUY2"), 16}, {6, 0, 32}, {8, fourcc("UYVY"), 16}, {9, 0, 24},
};
const VideoCoding* codingForMemoryFormat(int memoryFormat);
// The memory format of a file's video format, or 10 when none fits.
int memoryFormatForCoding(UINT32 compression, UINT16 bitCount);

struct ChunkPosition {
  UINT64 offset;  // of the data
  UINT32 size;
};

struct ParsedStream {
  bool present = false;
  AviStreamHeader header{};
  BitmapHeader video{};
  AudioFormat audio{};
  std::vector<ChunkPosition> chunks;
};

struct ParsedAvi {
  AviMainHeader main{};
  ParsedStream video;
  ParsedStream audio;
  UINT32 totalFrames = 0;  // from "dmlh"
  UINT32 frameBytes = 0;   // image size of one video frame
};

// Largest frame the reader accepts, and most chunks a stream may list.
constexpr UINT32 kMaxFrameBytes = 256u << 20;
constexpr size_t kMaxChunks = 1u << 24;

// Parses the file; false with `error` set when it is not an AVI file this
// library reads or a count, size or offset disagrees with the file.
bool parseAvi(ByteSource& source, ParsedAvi& out, const char** error);

}  // namespace tffa::avi
