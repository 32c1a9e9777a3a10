/*
 * Locates the format, the time reference and the sample data of a RIFF or RF64 WAVE file through a
 * ByteSource, without reading any samples. parseWave checks the 12-byte file header, takes 64-bit
 * sizes from "ds64" for RF64, then steps from chunk to chunk by their sizes. The format is judged
 * after the walk, so its chunk may stand behind the data. A result other than ok can leave the
 * output partly filled, and callers should look at the result first.
 */
#include <algorithm>
#include <cstring>

#include "WaveFormat.h"

namespace tffa::wave {

const BYTE kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

DWORD MemorySource::read(UINT64 offset, void* buffer, DWORD length) {
  // This test comes before the subtraction below, which would wrap for an offset past the end.
  if (offset >= m_size) return 0;
  const UINT64 n = std::min<UINT64>(length, m_size - offset);
  std::memcpy(buffer, m_data + offset, size_t(n));
  return DWORD(n);
}

const char* parseResultName(ParseResult result) {
  switch (result) {
    case ParseResult::ok:
      return "ok";
    case ParseResult::notWave:
      return "not a RIFF WAVE file";
    case ParseResult::noDs64:
      return "RF64 file without a valid ds64 chunk";
    case ParseResult::noFormat:
      return "no valid format chunk";
    case ParseResult::unsupported:
      return "not integer PCM of 8 to 32 bits";
    case ParseResult::badRate:
      return "sample rate out of range";
    case ParseResult::badChannels:
      return "too many channels";
    case ParseResult::noData:
      return "no data chunk";
  }
  return "unknown";
}

namespace {
UINT32 le32(const BYTE* p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}
UINT64 le64(const BYTE* p) { return UINT64(le32(p)) | UINT64(le32(p + 4)) << 32; }
// The 32-bit size of an RF64 chunk whose real size is in "ds64".
constexpr UINT32 kSizeInDs64 = 0xFFFFFFFFu;
}  // namespace

ParseResult parseWave(ByteSource& source, ParsedWave& out) {
  out = ParsedWave{};
  const UINT64 fileSize = source.size();
  BYTE head[12];
  if (source.read(0, head, 12) != 12) return ParseResult::notWave;
  const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
  if ((!rf64 && std::memcmp(head, "RIFF", 4) != 0) || std::memcmp(head + 8, "WAVE", 4) != 0)
    return ParseResult::notWave;
  // The body ends where the RIFF size says, or earlier when the file is cut.
  // An RF64 file gives its sizes in "ds64", its first chunk.
  UINT64 end = std::min<UINT64>(fileSize, UINT64(le32(head + 4)) + 8);
  bool haveDs64 = false;
  UINT64 ds64DataSize = 0;
  if (rf64) {
    BYTE ds64[8 + kDs64Bytes];
    if (source.read(12, ds64, sizeof ds64) != sizeof ds64 || std::memcmp(ds64, "ds64", 4) != 0 ||
        le32(ds64 + 4) < kDs64Bytes || le32(ds64 + 4) > fileSize)
      return ParseResult::noDs64;
    const UINT64 riffSize = le64(ds64 + 8);
    // The comparison comes first because adding 8 to a size near the 64-bit limit would wrap to a
    // tiny body end.
    end = riffSize > fileSize ? fileSize : std::min<UINT64>(fileSize, riffSize + 8);
    ds64DataSize = le64(ds64 + 16);
    haveDs64 = true;
  }

  bool haveFormat = false, haveData = false;
  UINT64 dataSize = 0;
  UINT64 pos = 12;
  while (pos + 8 <= end) {
    BYTE chunk[8];
    if (source.read(pos, chunk, 8) != 8) break;
    const UINT32 size32 = le32(chunk + 4);
    const bool isData = std::memcmp(chunk, "data", 4) == 0;
    // The 64-bit size replaces the 32-bit one for a data chunk marked with all ones; a data chunk
    // with an ordinary size keeps its own.
    const UINT64 size = haveDs64 && isData && size32 == kSizeInDs64 ? ds64DataSize : UINT64(size32);
    const UINT64 body = pos + 8;
    const UINT64 available = end - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && !haveFormat) {
      // Unlike the data, the format is not accepted cut short. A 16-byte chunk leaves extraSize
      // and the fields after it at the zeros set on entry, so it can pass as plain PCM but not as
      // extensible.
      if (size < 16 || size > available) return ParseResult::noFormat;
      const DWORD n = DWORD(std::min<UINT64>(size, sizeof(WaveFormatRecord)));
      if (source.read(body, &out.format, n) != n) return ParseResult::noFormat;
      haveFormat = true;
    } else if (std::memcmp(chunk, "bext", 4) == 0 && !out.broadcast) {
      if (size >= kBextBytes && size <= 1023 && size <= available) {
        BYTE ref[8];
        if (source.read(body + 338, ref, 8) == 8) {
          out.timeReference = INT64(UINT64(le32(ref)) | UINT64(le32(ref + 4)) << 32);
          out.broadcast = true;
        }
      }
    } else if (isData && !haveData) {
      // A cut file or a writer that never fixed the size: keep what is there.
      dataSize = std::min<UINT64>(size, available);
      out.dataOffset = body;
      haveData = true;
      if (size > available) break;
    }
    // A chunk that runs past the body leaves no known place for the next header, so the walk ends
    // with what it has.
    if (size > available) break;
    // Chunks start on even offsets: a body at 20 with 5 bytes puts the next header at 26, not 25.
    pos = body + size + (size & 1);
  }
  if (!haveFormat) return ParseResult::noFormat;
  const WaveFormatRecord& f = out.format;
  const bool pcm = f.formatTag == kFormatPcm || (f.formatTag == kFormatExtensible && f.extraSize >= 22 &&
                                                 std::memcmp(f.subFormat, kPcmSubFormat, 16) == 0);
  if (!pcm || f.channels == 0 || f.bitsPerSample < 8 || f.bitsPerSample > 32 || f.bitsPerSample % 8 != 0)
    return ParseResult::unsupported;
  if (f.sampleRate == 0 || f.sampleRate > kMaxSampleRate) return ParseResult::badRate;
  if (f.channels > kMaxChannels) return ParseResult::badChannels;
  if (!haveData) return ParseResult::noData;
  const UINT64 block = UINT64(f.channels) * (f.bitsPerSample / 8);
  // The division drops a partial last frame: 10 bytes of 16-bit stereo, 4 bytes a frame, give 2
  // frames and 8 data bytes.
  out.sampleFrames = dataSize / block;
  out.dataBytes = out.sampleFrames * block;
  return ParseResult::ok;
}

}  // namespace tffa::wave
