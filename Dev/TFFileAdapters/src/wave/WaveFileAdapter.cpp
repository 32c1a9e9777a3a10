/*
 * Reads and writes sound as a single RIFF wave file. CWaveFileImpl holds the format and builds the
 * header; CWaveFileAdapter owns the file handle and the positions. Writing runs SetFileInfo,
 * OpenWrite, WriteAudioSamples and CloseWrite: the header is first written for empty data, then
 * again over the same bytes once the length is known. Reading starts with OpenRead, which parses
 * the header and moves to the first sample. m_dataCounter counts bytes while writing but sample
 * frames while reading.
 */
#include "WaveFileAdapter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "LogFile.h"
#include "TFFileIO.h"

using namespace tffa::wave;

namespace {

// Data bytes a RIFF file can describe after its header.
constexpr UINT64 kMaxRiffBody = 0xFFFFFFFFull;

bool writeAll(HANDLE file, const void* data, DWORD length) {
  DWORD done = 0;
  return WriteFile(file, data, length, &done, nullptr) && done == length;
}

void put32(BYTE* p, UINT32 v) { std::memcpy(p, &v, 4); }

// A file handle as a byte source for the parser.
class HandleSource : public ByteSource {
 public:
  explicit HandleSource(HANDLE file) : m_file(file) {
    LARGE_INTEGER size;
    m_size = GetFileSizeEx(file, &size) ? UINT64(size.QuadPart) : 0;
  }
  UINT64 size() const override { return m_size; }
  // Moves the handle's own file pointer, so OpenRead has to place it again after parsing. A
  // failure reads as 0 bytes.
  DWORD read(UINT64 offset, void* buffer, DWORD length) override {
    if (setFilePosition(m_file, INT64(offset), FILE_BEGIN) < 0) return 0;
    DWORD done = 0;
    return ReadFile(m_file, buffer, length, &done, nullptr) ? done : 0;
  }

 private:
  HANDLE m_file;
  UINT64 m_size = 0;
};

}  // namespace

CWaveFileImpl::CWaveFileImpl() { std::memset(&m_format, 0, sizeof m_format); }
CWaveFileImpl::~CWaveFileImpl() = default;

// Refuses before touching m_format, so a bad request keeps the old format. 24 bits and 2 channels
// at 48000 Hz give a block of 6 bytes and 288000 bytes a second.
bool CWaveFileImpl::setFormat(int bits, int rate, int channels, bool extensible) {
  if (bits < 8 || bits > 32 || bits % 8 != 0 || channels < 1 || channels > kMaxChannels || rate <= 0 ||
      UINT32(rate) > kMaxSampleRate)
    return false;
  std::memset(&m_format, 0, sizeof m_format);
  m_extensible = extensible ? 1 : 0;
  m_format.formatTag = extensible ? kFormatExtensible : kFormatPcm;
  m_format.channels = UINT16(channels);
  m_format.sampleRate = UINT32(rate);
  m_format.blockAlign = UINT16(channels * (bits / 8));
  m_format.avgBytesPerSec = UINT32(m_format.blockAlign) * UINT32(rate);
  m_format.bitsPerSample = UINT16(bits);
  if (extensible) {
    m_format.extraSize = 22;
    m_format.validBits = UINT16(bits);
    // One bit for each channel, so 6 channels give 0x3F; 32 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    m_format.channelMask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
    std::memcpy(m_format.subFormat, kPcmSubFormat, 16);
  }
  return true;
}

// Returns the header's length, which is where the sample data starts. The caller's block must have
// room for the longest header, kMaxHeader bytes in writeHeader.
DWORD CWaveFileImpl::buildHeader(BYTE* out) const {
  const DWORD formatBytes = m_extensible ? kExtensibleFormatBytes : kPlainFormatBytes;
  const UINT64 pad = UINT64(m_dataSize) & 1;
  // The RIFF size leaves out the file's first 8 bytes; the 20 are the WAVE mark (4) and the heads
  // of the format and data chunks (8 each). Data of 1001 bytes counts as 1002 here because of the
  // pad byte, while the data chunk itself states 1001.
  const UINT64 riff = UINT64(m_dataSize) + pad + formatBytes + 20 + (m_broadcast ? 8 + kBextBytes : 0);
  DWORD n = 0;
  std::memcpy(out, "RIFF", 4);
  put32(out + 4, UINT32(std::min<UINT64>(riff, 0xFFFFFFFFull)));
  std::memcpy(out + 8, "WAVE", 4);
  n = 12;
  if (m_broadcast) {
    std::memcpy(out + n, "bext", 4);
    put32(out + n + 4, kBextBytes);
    BroadcastExtension bext;
    std::memset(&bext, 0, sizeof bext);
    bext.timeReferenceLow = UINT32(UINT64(m_timeReference));
    bext.timeReferenceHigh = UINT32(UINT64(m_timeReference) >> 32);
    bext.version = 1;
    std::memcpy(out + n + 8, &bext, sizeof bext);
    n += 8 + kBextBytes;
  }
  std::memcpy(out + n, "fmt ", 4);
  put32(out + n + 4, formatBytes);
  std::memcpy(out + n + 8, &m_format, formatBytes);
  n += 8 + formatBytes;
  std::memcpy(out + n, "data", 4);
  put32(out + n + 4, UINT32(std::min<UINT64>(UINT64(m_dataSize), 0xFFFFFFFFull)));
  return n + 8;
}

// The header's length depends only on the extensible and broadcast flags, which OpenWrite fixes,
// so the second call at the close covers exactly the bytes of the first and leaves the samples
// alone.
bool CWaveFileImpl::writeHeader() {
  BYTE header[kMaxHeader];
  const DWORD n = buildHeader(header);
  if (setFilePosition(m_file, 0, FILE_BEGIN) != 0) return false;
  if (!writeAll(m_file, header, n)) return false;
  m_dataOffset = n;
  return true;
}

CWaveFileAdapter::CWaveFileAdapter() { m_adapterType = 3; }

CWaveFileAdapter::~CWaveFileAdapter() { closeFile(); }

// m_impl works on a copy of the handle, so both are cleared together. Write mode ends here too,
// which is why OpenWrite sets m_writing afterwards.
void CWaveFileAdapter::closeFile() {
  m_writing = false;
  closeFileHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
  m_impl.m_file = INVALID_HANDLE_VALUE;
}

// Only stores the values; OpenWrite checks them. A plain file record resets the wave-only
// settings, so nothing carries over from an earlier wave record.
int CWaveFileAdapter::SetFileInfo(Info& info) {
  if (info.kind != kInfoFile && info.kind != kInfoWave) return 0;
  const auto& file = static_cast<TFFA_FileInfo&>(info);
  m_bitsPerSample = file.bitsPerSample;
  m_sampleRate = file.sampleRate;
  m_channels = file.channels;
  m_extensible = 1;
  m_broadcast = 0;
  m_timeReference = 0;
  m_reserveSamples = 0;
  if (info.kind == kInfoWave) {
    const auto& wave = static_cast<TFFA_WaveFileInfo&>(info);
    m_extensible = wave.extensible;
    m_reserveSamples = wave.reserveSamples;
    m_broadcast = wave.broadcastExtension;
    m_timeReference = wave.timeReference;
  }
  return 1;
}

// Mode 0 keeps the file open for samples; any other mode writes a header for empty data and closes
// the file. The format is checked first, so a refused one neither closes a file already open nor
// creates a new one.
int CWaveFileAdapter::OpenWrite(int mode) {
  // Depths below 8 bits or no channels would give a block of 0 bytes.
  if (!m_impl.setFormat(m_bitsPerSample, m_sampleRate, m_channels, m_extensible != 0)) {
    logPrint("ERROR CWaveFileAdapter::OpenWrite format %d bits %d channels %d Hz\n", m_bitsPerSample,
             m_channels, m_sampleRate);
    return 0;
  }
  m_impl.m_broadcast = m_broadcast ? 1 : 0;
  m_impl.m_timeReference = m_timeReference;
  m_impl.m_dataSize = 0;
  closeFile();
  m_file = scsi_open_file(m_fileName, true, false, false, false);
  if (m_file == INVALID_HANDLE_VALUE) return 0;
  m_impl.m_file = m_file;
  m_dataCounter = 0;
  m_writing = mode == 0;
  if (!m_impl.writeHeader()) {
    closeFile();
    return 0;
  }
  if (mode != 0) {
    closeFile();
    return 1;
  }
  if (m_reserveSamples > 0) {
    // Extends the file to its expected length up front: 48000 samples of 6 bytes add 288000 bytes.
    // CloseWrite cuts off what was not used.
    const INT64 length = m_impl.m_dataOffset + INT64(blockBytes()) * m_reserveSamples;
    const bool set = setFilePosition(m_file, length, FILE_BEGIN) == length && SetEndOfFile(m_file);
    setFilePosition(m_file, m_impl.m_dataOffset, FILE_BEGIN);
    return set ? 1 : 0;
  }
  return 1;
}

int CWaveFileAdapter::WriteAudioSamples(int, void* buffer, int offset, int count) {
  if (m_file == INVALID_HANDLE_VALUE || buffer == nullptr || offset < 0 || count < 0) return 0;
  // count is in sample frames, offset in steps of 4 bytes. The product is taken in 64 bits so that
  // it cannot wrap before the limit test, which also makes the narrowing to DWORD lossless.
  const UINT64 bytes = UINT64(count) * blockBytes();
  const UINT64 header = UINT64(m_impl.m_dataOffset);
  // The RIFF size field cannot describe more.
  if (UINT64(m_dataCounter) + bytes + header > kMaxRiffBody) return 0;
  // Always at the end of the data written so far, whatever a failed write left.
  if (setFilePosition(m_file, INT64(header) + m_dataCounter, FILE_BEGIN) < 0) return 0;
  DWORD written = 0;
  const BOOL ok =
      WriteFile(m_file, static_cast<BYTE*>(buffer) + 4 * INT64(offset), DWORD(bytes), &written, nullptr);
  // A refused write keeps none of its samples: the data ends with the last
  // call that was written whole, so a clip's sound never runs past the
  // picture whose sound was refused (the next write and the close start
  // from the same end).
  if (!ok || written != bytes) {
    logPrint("ERROR CWaveFileAdapter::WriteAudioSamples %u\n", GetLastError());
    return 0;
  }
  m_dataCounter += written;
  return 1;
}

int CWaveFileAdapter::CloseWrite(int mode) {
  if (mode == 0) {
    if (m_file == INVALID_HANDLE_VALUE) return 0;
    // The end comes from the counter, not from the file's length, so reserved space, samples taken
    // back by Seek and remains of a failed write are all cut off.
    const INT64 end = m_impl.m_dataOffset + m_dataCounter;
    setFilePosition(m_file, end, FILE_BEGIN);
    // RIFF chunks are padded to an even length; the pad byte is in the file but not in
    // m_dataCounter.
    if (m_dataCounter & 1) {
      const BYTE pad = 0;
      writeAll(m_file, &pad, 1);
    }
    SetEndOfFile(m_file);
  } else {
    closeFile();
    m_file = scsi_open_file(m_fileName, false, false, true, false);
    if (m_file == INVALID_HANDLE_VALUE) return 0;
    m_impl.m_file = m_file;
  }
  LARGE_INTEGER size;
  m_impl.m_fileSize = GetFileSizeEx(m_file, &size) ? DWORD(size.QuadPart) : 0;
  m_impl.m_dataSize = m_dataCounter;
  const bool ok = m_impl.writeHeader();
  closeFile();
  return ok ? 1 : 0;
}

// Mode 0 leaves the file open for reading; any other mode keeps the parsed format and closes it.
// The counters are cleared first, so a failed open reports no samples.
int CWaveFileAdapter::OpenRead(int mode) {
  closeFile();
  m_dataCounter = 0;
  m_readPosition = 0;
  m_file = scsi_open_file(m_fileName, false, false, false, false);
  if (m_file == INVALID_HANDLE_VALUE) return 0;
  HandleSource source(m_file);
  ParsedWave parsed;
  const ParseResult result = parseWave(source, parsed);
  if (result != ParseResult::ok) {
    logPrint("ERROR CWaveFileAdapter::OpenRead %s: %s\n", m_fileName, parseResultName(result));
    closeFile();
    return 0;
  }
  m_impl.m_format = parsed.format;
  m_impl.m_dataOffset = INT64(parsed.dataOffset);
  m_impl.m_dataSize = INT64(parsed.dataBytes);
  m_impl.m_broadcast = parsed.broadcast;
  m_impl.m_timeReference = parsed.timeReference;
  m_impl.m_file = m_file;
  m_bitsPerSample = parsed.format.bitsPerSample;
  m_sampleRate = int(parsed.format.sampleRate);
  m_channels = parsed.format.channels;
  m_broadcast = parsed.broadcast;
  m_timeReference = parsed.timeReference;
  m_dataCounter = INT64(parsed.sampleFrames);
  if (mode != 0) {
    closeFile();
    return 1;
  }
  return setFilePosition(m_file, m_impl.m_dataOffset, FILE_BEGIN) >= 0 ? 1 : 0;
}

int CWaveFileAdapter::OpenReadAt(int, int sample, int mode) {
  if (OpenRead(mode) != 1) return 0;
  if (mode == 0) Seek(0, sample);
  return 1;
}

int CWaveFileAdapter::Seek(INT64, INT64 sample) {
  if (m_writing) {
    // While writing, the samples from `sample` on are taken back: the next
    // write and the close carry on from there.
    if (sample < 0 || m_file == INVALID_HANDLE_VALUE || sample * INT64(blockBytes()) > m_dataCounter)
      return 0;
    // With 6-byte blocks, going back to sample 400 sets the counter to 2400. The file pointer need
    // not move, since each write places it.
    m_dataCounter = sample * INT64(blockBytes());
    return 2;
  }
  // Here the counter is in sample frames and is compared directly. The end itself is allowed; a
  // read from there gives 0.
  if (sample < 0 || m_file == INVALID_HANDLE_VALUE || sample > m_dataCounter) return 0;
  if (setFilePosition(m_file, m_impl.m_dataOffset + sample * INT64(blockBytes()), FILE_BEGIN) < 0) return 0;
  m_readPosition = sample;
  return 2;
}

// Answers the sample frames read, at most what is left: at 900 of 1000, a request for 200 yields
// 100. The last bound keeps the byte count within an int.
int CWaveFileAdapter::ReadAudioSamples(int, void* buffer, int offset, int count) {
  if (m_file == INVALID_HANDLE_VALUE || buffer == nullptr || offset < 0 || count <= 0) return 0;
  // Never past the data chunk into whatever follows it.
  const INT64 frames =
      std::min<INT64>({INT64(count), m_dataCounter - m_readPosition, 0x7FFFFFFF / INT64(blockBytes())});
  if (frames <= 0) return 0;
  const DWORD bytes = DWORD(frames * blockBytes());
  DWORD read = 0;
  if (!ReadFile(m_file, static_cast<BYTE*>(buffer) + 4 * INT64(offset), bytes, &read, nullptr)) {
    logPrint("ERROR CWaveFileAdapter::ReadAudioSamples %u\n", GetLastError());
    return 0;
  }
  // Only whole blocks count: 1000 bytes of 6-byte blocks are 166 samples, and the file pointer
  // goes back over the other 4 bytes so that the next read starts on a block.
  const int whole = int(read / blockBytes());
  m_readPosition += whole;
  if (read % blockBytes() != 0)
    setFilePosition(m_file, m_impl.m_dataOffset + m_readPosition * INT64(blockBytes()), FILE_BEGIN);
  return whole;
}

int CWaveFileAdapter::GetAudioSampleCount() { return int(std::min<INT64>(m_dataCounter, 0x7FFFFFFF)); }

int CWaveFileAdapter::GetAudioFormat(int* bits, int* rate, int* channels) {
  if (bits != nullptr) *bits = m_bitsPerSample;
  if (rate != nullptr) *rate = m_sampleRate;
  if (channels != nullptr) *channels = m_channels;
  return 1;
}

// Needs an open file, so it fails after OpenRead with a nonzero mode, whereas GetAudioFormat and
// GetAudioSampleCount still answer.
int CWaveFileAdapter::GetFileInfo(Info& info) {
  if ((info.kind != kInfoFile && info.kind != kInfoWave) || m_file == INVALID_HANDLE_VALUE) return 0;
  auto& file = static_cast<TFFA_FileInfo&>(info);
  file.hasAudio = 1;
  file.bitsPerSample = m_bitsPerSample;
  file.sampleRate = m_sampleRate;
  file.channels = m_channels;
  file.samplesPerChunk = 0;
  file.sampleCount = m_dataCounter;
  file.file_format = 10;
  if (info.kind == kInfoWave) {
    auto& wave = static_cast<TFFA_WaveFileInfo&>(info);
    wave.reserveSamples = INT32(std::min<INT64>(m_dataCounter, 0x7FFFFFFF));
    wave.broadcastExtension = m_broadcast;
    wave.timeReference = m_timeReference;
  }
  return 1;
}

int CWaveFileAdapter::CloseRead() {
  closeFile();
  return 1;
}

CTarnFormatAdapter* newWaveFileAdapter() { return new (std::nothrow) CWaveFileAdapter(); }
