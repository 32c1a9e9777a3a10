// On-disk records of RIFF WAVE files and the parser that finds them. The
// parser works on any byte source, so the adapter and the fuzz entry point
// share it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace tffa::wave {

#pragma pack(push, 1)
// The "fmt " chunk content; the plain form is the first 18 bytes.
struct WaveFormatRecord {
  UINT16 formatTag;
  UINT16 channels;
  UINT32 sampleRate;
  UINT32 avgBytesPerSec;
  UINT16 blockAlign;
  UINT16 bitsPerSample;
  UINT16 extraSize;
  UINT16 validBits;
  UINT32 channelMask;
  BYTE subFormat[16];
};

// The "bext" chunk content as this library writes it (602 bytes).
struct BroadcastExtension {
  char description[256];
  char originator[32];
  char originatorReference[32];
  char originationDate[10];
  char originationTime[8];
  UINT32 timeReferenceLow;
  UINT32 timeReferenceHigh;
  UINT16 version;
  BYTE umid[64];
  BYTE reserved[190];
};
#pragma pack(pop)

static_assert(sizeof(WaveFormatRecord) == 40);
static_assert(offsetof(WaveFormatRecord, blockAlign) == 12 && offsetof(WaveFormatRecord, extraSize) == 16);
static_assert(offsetof(WaveFormatRecord, channelMask) == 20 && offsetof(WaveFormatRecord, subFormat) == 24);
static_assert(sizeof(BroadcastExtension) == 602);
static_assert(offsetof(BroadcastExtension, timeReferenceLow) == 338);
static_assert(offsetof(BroadcastExtension, timeReferenceHigh) == 342);
static_assert(offsetof(BroadcastExtension, version) == 346);

constexpr UINT16 kFormatPcm = 1;
constexpr UINT16 kFormatExtensible = 0xFFFE;
constexpr UINT32 kPlainFormatBytes = 18;
constexpr UINT32 kExtensibleFormatBytes = 40;
constexpr UINT32 kBextBytes = 602;
// "ds64" of an RF64 file: 64-bit RIFF size, data size and sample count, then
// the length of a table of further chunk sizes.
constexpr UINT32 kDs64Bytes = 28;
// What this library writes and reads: up to 32 channels, sample rates up to
// 768 kHz.
constexpr int kMaxChannels = 32;
constexpr UINT32 kMaxSampleRate = 768000;
// The PCM sub-format {00000001-0000-0010-8000-00AA00389B71}, as stored.
extern const BYTE kPcmSubFormat[16];

// Reads `length` bytes at `offset`; answers the bytes read (fewer at the end).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual UINT64 size() const = 0;
  virtual DWORD read(UINT64 offset, void* buffer, DWORD length) = 0;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const void* data, size_t size) : m_data(static_cast<const BYTE*>(data)), m_size(size) {}
  UINT64 size() const override { return m_size; }
  DWORD read(UINT64 offset, void* buffer, DWORD length) override;

 private:
  const BYTE* m_data;
  size_t m_size;
};

// What a WAVE file holds, every value checked against the file.
struct ParsedWave {
  WaveFormatRecord format{};
  bool broadcast = false;
  INT64 timeReference = 0;
  UINT64 dataOffset = 0;  // first sample byte
  UINT64 dataBytes = 0;   // whole sample frames the file really holds
  UINT64 sampleFrames = 0;
};

enum class ParseResult {
  ok,
  notWave,      // no RIFF/WAVE header
  noDs64,       // RF64 without a valid "ds64" chunk
  noFormat,     // "fmt " missing or malformed
  unsupported,  // not integer PCM, or bits/channels this library cannot read
  badRate,      // sample rate 0 or beyond any audio rate
  badChannels,  // more channels than this library reads
  noData,       // "data" missing
};
const char* parseResultName(ParseResult result);

// Walks the chunks of the RIFF (or RF64) body in any order; "fmt ", "bext",
// "ds64" and "data" are found wherever they stand.
ParseResult parseWave(ByteSource& source, ParsedWave& out);

}  // namespace tffa::wave
