// On-disk records of the QuickTime movies this adapter writes and reads. All
// multi-byte numbers in atoms are big-endian; the structures below fix the
// sizes of the fixed-length atom payloads and sample description entries
// (the writers append the same fields one by one and check the sizes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qt {

constexpr uint32_t fourcc(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
         uint32_t(uint8_t(t[3]));
}

constexpr uint32_t kMacEpochStamp = 0xB99A6F0C;  // creation and modification time written
constexpr uint32_t kFixedOne = 0x00010000;       // 16.16
constexpr uint32_t kMatrixW = 0x40000000;        // 2.30

#pragma pack(push, 1)
struct MovieHeaderPayload {  // 'mvhd'
  uint8_t version;
  uint8_t flags[3];
  uint32_t created, modified, timeScale, duration, rate;
  uint16_t volume;
  uint8_t reserved[10];
  uint32_t matrix[9];
  uint32_t previewTime, previewDuration, posterTime, selectionTime, selectionDuration, currentTime,
      nextTrackId;
};
struct TrackHeaderPayload {  // 'tkhd'
  uint8_t version;
  uint8_t flags[3];
  uint32_t created, modified, trackId, reserved1, duration;
  uint8_t reserved2[8];
  uint16_t layer, alternateGroup, volume, reserved3;
  uint32_t matrix[9];
  uint32_t width, height;
};
struct MediaHeaderPayload {  // 'mdhd'
  uint8_t version;
  uint8_t flags[3];
  uint32_t created, modified, timeScale, duration;
  uint16_t language, quality;
};
struct SampleEntryHeader {  // start of every 'stsd' entry
  uint32_t size, format;
  uint8_t reserved[6];
  uint16_t dataReferenceIndex;
};
struct VideoSampleEntry {
  SampleEntryHeader header;
  uint16_t version, revision;
  uint32_t vendor, temporalQuality, spatialQuality;
  uint16_t width, height;
  uint32_t horizontalResolution, verticalResolution, dataSize;
  uint16_t frameCount;
  uint8_t compressorName[32];
  uint16_t depth;
  int16_t colorTableId;
};
struct SoundSampleEntry {  // version 0
  SampleEntryHeader header;
  uint16_t version, revision;
  uint32_t vendor;
  uint16_t channels, sampleSize;
  int16_t compressionId;
  uint16_t packetSize;
  uint32_t sampleRate;  // 16.16
};
struct SoundSampleEntryV2Tail {  // follows the version-2 common fields
  uint32_t sizeOfStruct;
  uint64_t sampleRateBits;  // IEEE double
  uint32_t channels, always7F000000, bitsPerChannel, formatFlags, bytesPerPacket, framesPerPacket;
};
struct TimeCodeSampleEntry {
  SampleEntryHeader header;
  uint32_t reserved, flags, timeScale, frameDuration;
  uint8_t numberOfFrames, reserved2;
};
#pragma pack(pop)

static_assert(sizeof(MovieHeaderPayload) == 100);
static_assert(sizeof(TrackHeaderPayload) == 84);
static_assert(sizeof(MediaHeaderPayload) == 24);
static_assert(sizeof(SampleEntryHeader) == 16);
static_assert(sizeof(VideoSampleEntry) == 86);
static_assert(sizeof(SoundSampleEntry) == 36);
static_assert(sizeof(SoundSampleEntryV2Tail) == 36);
static_assert(sizeof(TimeCodeSampleEntry) == 34);

// The 1024-byte block at the start of the movie data.
constexpr size_t kMetaBlockBytes = 1024;
constexpr size_t kMetaComposedBytes = 718;
constexpr size_t kMetaMarkerValueAt = 110;
constexpr size_t kMetaTimeCodeAt = 346;
constexpr size_t kMetaTimeCode2At = 364;
constexpr size_t kMetaNameAt = 462;
constexpr char kMetaMarker[] = "ZELK QUICKTIME FILE 1.7";
constexpr size_t kMetaMarkerPrefixLength = 19;  // "ZELK QUICKTIME FILE"
static_assert(sizeof(kMetaMarker) == 24);

// Largest 'mdat' atom (header included) written with the 32-bit size.
constexpr uint64_t kLargeMediaThreshold = 0xFFFFFFFFull;

}  // namespace qt
