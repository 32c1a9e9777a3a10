/*
 * Writes and reads AVI files with at most one video and one audio stream, splitting long
 * recordings into RIFF segments that carry their own indexes. Writing goes SetFileInfo, OpenWrite,
 * the write calls, then CloseWrite, which fills in the headers at the front of the file. Both
 * streams go through writeChunk at one shared position, kept a multiple of the sector size because
 * the file is written unbuffered. OpenRead parses a file into a chunk list for each stream, and
 * frames and samples are then read through separate handles. One event serialises the frame,
 * sample and seek calls.
 */
#include "AVIAdapter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "LogFile.h"
#include "TFFileIO.h"
#include "VideoModeTable.h"

using namespace tffa::avi;

// These three kinds belong to TFFA_VideoFrameInfo or classes derived from it, so a request that
// passes may be cast to that type.
static bool isFrameKind(int kind) {
  return kind == kInfoVideoFrame || kind == kInfoQTFrame || kind == kInfoDPXFrame;
}

namespace {

// Copying the bytes works at any address, aligned or not, and leaves the value in the machine's
// little-endian order, which RIFF uses.
void put32(BYTE* p, UINT32 v) { std::memcpy(p, &v, 4); }
void putId(BYTE* p, const char* id) { std::memcpy(p, id, 4); }

// Unbuffered transfers need memory on a sector boundary. The result is null when memory runs out,
// and the block must go back through freeAligned with the same alignment.
BYTE* allocAligned(size_t bytes, size_t alignment) {
  return static_cast<BYTE*>(::operator new(bytes, std::align_val_t(alignment), std::nothrow));
}
void freeAligned(BYTE*& p, size_t alignment) {
  if (p != nullptr) ::operator delete(p, std::align_val_t(alignment));
  p = nullptr;
}

// A short write counts as failure, so callers may advance their own position only after a complete
// one.
bool writeAt(HANDLE file, UINT64 offset, const void* data, DWORD length) {
  if (setFilePosition(file, INT64(offset), FILE_BEGIN) != INT64(offset)) return false;
  DWORD done = 0;
  return WriteFile(file, data, length, &done, nullptr) && done == length;
}

// No sharing, so one handle must be closed before the next is opened on the same path. OPEN_ALWAYS
// keeps the content and length of an existing file; CloseWrite sets the final length.
HANDLE openReadWrite(const char* path, DWORD flags) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// Lets the parser read from an open file by absolute offset. The handle stays the caller's, the
// size is taken once at construction, and a failed size query gives 0, which makes the file look
// empty.
class HandleSource : public ByteSource {
 public:
  explicit HandleSource(HANDLE file) : m_file(file) {
    LARGE_INTEGER size;
    m_size = GetFileSizeEx(file, &size) ? UINT64(size.QuadPart) : 0;
  }
  UINT64 size() const override { return m_size; }
  // A failed seek or read answers 0 bytes, so the parser sees it as a short read.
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

AVIAdapter::AVIAdapter() {
  m_adapterType = 6;
  // An auto-reset event that starts signalled serves as the lock: the first wait takes it and
  // SetEvent hands it on.
  m_lock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
}

// Only releases resources: a recording dropped before CloseWrite never gets its headers.
AVIAdapter::~AVIAdapter() {
  releaseWriter();
  closeReaders();
  if (m_lock != nullptr) CloseHandle(m_lock);
}

// Not recursive: a thread that already holds the lock would wait here forever. That is why
// writeChunk, seekAudio and flushAudio take no lock themselves.
void AVIAdapter::lock() { WaitForSingleObject(m_lock, INFINITE); }
void AVIAdapter::unlock() { SetEvent(m_lock); }

// Frees the buffers with the alignment they were allocated with, so SetFileInfo calls this before
// it asks for a new sector size. Afterwards m_indexBuffer is null, and OpenWrite refuses until
// SetFileInfo succeeds again.
void AVIAdapter::releaseWriter() {
  closeFileHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
  freeAligned(m_indexBuffer, size_t(m_sectorSize));
  freeAligned(m_audioBuffer, size_t(m_sectorSize));
  m_writing = false;
}

void AVIAdapter::closeReaders() {
  closeFileHandle(m_videoFile);
  closeFileHandle(m_audioFile);
  m_videoFile = m_audioFile = INVALID_HANDLE_VALUE;
  m_parsed = ParsedAvi{};
}

// Rounded up to the sector size; a gap too small for a "JUNK" header gets
// one more sector.
UINT32 AVIAdapter::roundToSector(UINT64 bytes) const {
  const UINT64 sector = UINT64(m_sectorSize);
  UINT64 r = (bytes + sector - 1) / sector * sector;
  // With 512-byte sectors, 1000 bytes become 1024 and leave a gap of 24. 1020 bytes would leave
  // only 4, so they become 1536.
  if (r > bytes && r - bytes <= 8) r += sector;
  return UINT32(r);
}

// Prepares one recording: stream formats, buffers and index sizes. The index buffer is allocated
// last, so any earlier refusal leaves it null and OpenWrite fails too. Each file needs its own
// call, since CloseWrite releases the buffers.
int AVIAdapter::SetFileInfo(Info& info) {
  if (info.kind != kInfoAVI) return 0;
  auto& record = static_cast<TFFA_AVIFileInfo&>(info);
  releaseWriter();
  m_sectorSize = sectorSizeOfPath(m_fileName);
  if (m_sectorSize < 512 || (m_sectorSize & (m_sectorSize - 1)) != 0) m_sectorSize = 512;
  m_main = AviMainHeader{};
  m_video = Stream{};
  m_audio = Stream{};
  m_segmentEnds.clear();
  m_framesWritten = m_framesInFirstSegment = 0;
  m_audioBytesWritten = 0;
  m_audioFill = m_audioPayload = m_frameBytes = 0;
  m_expectedFrames = std::max(0, record.expectedFrames);
  // Set before the checks below, so the caller learns how much room to leave ahead of each frame
  // even when the call is refused.
  record.frameHeaderRoom = kFrameHeaderRoom;
  if (!record.hasVideo && !record.hasAudio) return 0;
  int streams = 0;

  if (record.hasVideo) {
    const VideoModeInfo* row = VideoModeTable::find(record.video_mode);
    // Memory format 1 (LS10) has no uncompressed AVI coding: refused rather than mislabelled.
    const VideoCoding* coding = codingForMemoryFormat(record.memory_format);
    if (row == nullptr || coding == nullptr) return 0;
    m_frameBytes = frameBytesByMemoryFormat(record.memory_format, row->width, row->height);
    if (m_frameBytes == 0) return 0;
    m_videoMode = record.video_mode;
    m_memoryFormat = record.memory_format;
    Stream& s = m_video;
    s.present = true;
    // Video takes its number first, so audio is stream 1 beside video and stream 0 alone. The
    // chunk ids and index names must agree with these numbers.
    s.number = streams++;
    std::memcpy(s.chunkId, "00dc", 4);
    std::memcpy(s.header.type, "vids", 4);
    s.header.scale = UINT32(row->rateDenominator);
    s.header.rate = UINT32(row->rateNumerator);
    s.header.suggestedBufferSize = m_frameBytes;
    s.video.size = sizeof(BitmapHeader);
    s.video.width = row->width;
    s.video.height = row->height;
    s.video.planes = 1;
    s.video.bitCount = coding->bitCount;
    s.video.compression = coding->compression;
    s.video.sizeImage = m_frameBytes;
    m_main.microSecPerFrame = UINT32(UINT64(row->rateDenominator) * 1000000 / UINT64(row->rateNumerator));
    // The product is formed in 64 bits because frame bytes times the rate numerator can pass 32
    // bits before the division.
    m_main.maxBytesPerSec =
        UINT32(UINT64(m_frameBytes) * UINT64(row->rateNumerator) / UINT64(row->rateDenominator));
    m_main.width = UINT32(row->width);
    m_main.height = UINT32(row->height);
    m_main.suggestedBufferSize = m_frameBytes;
    record.frameBytes = INT32(m_frameBytes);
  }
  if (record.hasAudio) {
    const int bits = record.bitsPerSample, channels = record.channels, rate = record.sampleRate;
    // Whole-byte samples only. These limits also keep one second of audio at or below 64 * 384000
    // = 24576000 bytes, so the 32-bit sums below cannot overflow.
    if (bits < 8 || bits > 32 || bits % 8 != 0 || channels < 1 || channels > 16 || rate <= 0 || rate > 384000)
      return 0;
    Stream& s = m_audio;
    s.present = true;
    s.number = streams++;
    std::memcpy(s.chunkId, s.number == 0 ? "00wb" : "01wb", 4);
    std::memcpy(s.header.type, "auds", 4);
    const UINT32 block = UINT32(bits / 8 * channels);
    s.audio.formatTag = 1;
    s.audio.channels = UINT16(channels);
    s.audio.samplesPerSec = UINT32(rate);
    s.audio.avgBytesPerSec = block * UINT32(rate);
    s.audio.blockAlign = UINT16(block);
    s.audio.bitsPerSample = UINT16(bits);
    s.header.scale = 1;
    s.header.rate = UINT32(rate);
    s.header.length = UINT32(std::max(0, record.audioLength));
    s.header.suggestedBufferSize = s.audio.avgBytesPerSec;
    s.header.sampleSize = block;
    m_bitsPerSample = bits;
    m_channels = channels;
    m_sampleRate = rate;
    // An audio chunk holds one second. At 48000 Hz, 16 bits and 2 channels that is 192000 bytes,
    // and the buffer with its 8-byte chunk header rounds up to 192512 with 512-byte sectors.
    m_audioPayload = s.audio.avgBytesPerSec;
    m_audioBufferBytes = roundToSector(8 + UINT64(m_audioPayload) + (m_audioPayload & 1));
    m_audioBuffer = allocAligned(m_audioBufferBytes, size_t(m_sectorSize));
    if (m_audioBuffer == nullptr) return 0;
    if (!record.hasVideo) m_main.suggestedBufferSize = s.audio.avgBytesPerSec;
  }
  m_main.streams = UINT32(streams);
  m_main.flags = kAvihHasIndex | (m_video.present && m_audio.present ? kAvihInterleaved : 0);
  m_main.totalFrames = UINT32(m_expectedFrames);
  // The number of segments fixes the size of the super indexes in the header, which cannot grow
  // once data follows it. Video filling two and a half segments gives 2 + 2 = 4: one for the
  // partial segment and one spare.
  m_segmentCapacity = m_expectedFrames > 0
                          ? UINT32(UINT64(m_frameBytes) * UINT64(m_expectedFrames) / m_segmentLimit + 2)
                          : kDefaultSegmentCapacity;
  // Each standard index holds a whole segment of the stream with the smaller chunks.
  UINT32 smallest = m_video.present ? m_frameBytes : m_audioPayload;
  if (m_audio.present) smallest = std::min(smallest, m_audioPayload);
  const UINT64 n = m_segmentLimit / std::max<UINT32>(smallest, 1);
  // 8 bytes an entry plus the headers. For 1000 chunks that is 8048 bytes, rounded to 8192 with
  // 512-byte sectors, which leaves room for (8192 - 32) / 8 = 1020 entries.
  m_indexBufferBytes = roundToSector(std::min<UINT64>(n, 1u << 24) * 8 + 48);
  m_indexCapacity = (m_indexBufferBytes - 32) / 8;
  m_indexBuffer = allocAligned(m_indexBufferBytes, size_t(m_sectorSize));
  if (m_indexBuffer == nullptr) return 0;
  m_segmentEnds.reserve(m_segmentCapacity);
  for (Stream* s : {&m_video, &m_audio}) {
    if (!s->present) continue;
    // Reserved once, since writeChunk stays within this capacity and clearing a vector keeps its
    // memory; no entry is reallocated while recording.
    s->entries.reserve(m_indexCapacity);
    // Index entries are 32-bit offsets from a base. The first segment counts from the start of the
    // file, and closeSegment moves the base for each later one.
    s->baseOffset = 0;
  }
  return 1;
}

// Sizes the file through an ordinary handle, then reopens it unbuffered for the data. Nothing is
// written at the front yet; only the space for the headers is set aside.
int AVIAdapter::OpenWrite(int) {
  if (m_indexBuffer == nullptr || m_fileName == nullptr) return 0;
  closeFileHandle(m_file);
  HANDLE file = openReadWrite(m_fileName, 0);
  if (file == INVALID_HANDLE_VALUE) return 0;
  if (m_expectedFrames > 0) {
    // Whole segments plus a spare, so that the file system need not grow the file during capture.
    const UINT64 bytes = UINT64(m_frameBytes) * UINT64(m_expectedFrames);
    const INT64 length = INT64((bytes / m_segmentLimit + 2) * m_segmentLimit);
    if (setFilePosition(file, length, FILE_BEGIN) != length || !SetEndOfFile(file)) {
      CloseHandle(file);
      return 0;
    }
  }
  CloseHandle(file);
  m_file = openReadWrite(m_fileName, FILE_FLAG_NO_BUFFERING);
  if (m_file == INVALID_HANDLE_VALUE) return 0;
  const UINT32 m = m_segmentCapacity;
  // 88 bytes reach the end of the main header; 280 are the 268-byte extended header list and the
  // 12-byte start of the movie list. The per-stream sums match what writeHeaders lays out, so a
  // change there must be made here too.
  UINT64 s = 88 + 280;
  if (m_video.present) s += 164 + 16ull * m;
  if (m_audio.present) s += 142 + 16ull * m;
  m_headerSize = roundToSector(s);
  m_position = m_headerSize;
  m_writing = true;
  return 1;
}

// Writes the index of one stream for the current segment and notes it in the super index. The
// whole buffer goes out as one chunk, its zeroed tail included; the entry count tells how much is
// used.
bool AVIAdapter::writeIndex(Stream& s) {
  if (s.superEntries.size() >= m_segmentCapacity) return false;
  std::memset(m_indexBuffer, 0, m_indexBufferBytes);
  const BYTE digit = BYTE('0' + s.number);
  BYTE* p = m_indexBuffer;
  p[0] = 'i', p[1] = 'x', p[2] = '0', p[3] = digit;
  put32(p + 4, m_indexBufferBytes - 8);
  StandardIndexHeader h{};
  h.longsPerEntry = 2;
  h.indexType = kIndexOfChunks;
  h.entriesInUse = UINT32(s.entries.size());
  std::memcpy(h.chunkId, s.chunkId, 4);
  h.baseOffset = s.baseOffset;
  std::memcpy(p + 8, &h, sizeof h);
  std::memcpy(p + 32, s.entries.data(), s.entries.size() * sizeof(StandardIndexEntry));
  if (!writeAt(m_file, m_position, m_indexBuffer, m_indexBufferBytes)) return false;
  // Recorded only after the write succeeded. The duration is in the stream's own units: frames for
  // video, sample frames for audio.
  s.superEntries.push_back({m_position, UINT32(s.entries.size() * 8 + 32), s.segmentUnits});
  m_position += m_indexBufferBytes;
  return true;
}

// Writes the indexes of the open segment and, unless it is the last, the start of the next one.
bool AVIAdapter::closeSegment(bool last) {
  // Keeps the last slot for the segment that CloseWrite ends: with a capacity of 4, three segments
  // can be closed here and the fourth only as the last.
  if (!last && m_segmentEnds.size() + 1 >= m_segmentCapacity) return false;
  // A failed step leaves the segment open as it was, so a later write can try again.
  const UINT64 start = m_position;
  const size_t videoEntries = m_video.superEntries.size(), audioEntries = m_audio.superEntries.size();
  auto undo = [&] {
    m_position = start;
    m_video.superEntries.resize(videoEntries);
    m_audio.superEntries.resize(audioEntries);
    return false;
  };
  for (Stream* s : {&m_video, &m_audio}) {
    if (s->present && !s->entries.empty() && !writeIndex(*s)) return undo();
  }
  if (!last) {
    BYTE* p = m_indexBuffer;  // free again once the indexes are on disk
    // One sector holds the start of the next segment, so chunk data begins aligned again. The RIFF
    // and movie list sizes stay 0 until writeHeaders patches them at offsets 4 and 16. With
    // 512-byte sectors the filler chunk is 480 bytes.
    std::memset(p, 0, size_t(m_sectorSize));
    putId(p, "RIFF");
    putId(p + 8, "AVIX");
    putId(p + 12, "LIST");
    putId(p + 20, "movi");
    putId(p + 24, "JUNK");
    put32(p + 28, UINT32(m_sectorSize) - 32);
    if (!writeAt(m_file, m_position, p, DWORD(m_sectorSize))) return undo();
  }
  // Taken before the position moves past the new segment's start, so each entry is both the end of
  // one segment and the beginning of the next.
  m_segmentEnds.push_back(m_position);
  if (m_segmentEnds.size() == 1) m_framesInFirstSegment = m_framesWritten;
  if (!last) m_position += UINT64(m_sectorSize);
  for (Stream* s : {&m_video, &m_audio}) {
    s->entries.clear();
    s->segmentUnits = 0;
    s->baseOffset = m_position;
  }
  return true;
}

// Writes one chunk in place from the caller's buffer, with `room` bytes ahead of the data for
// headers. The buffer must be sector-aligned and reach to the rounded total, because filler is
// written behind the data. Answers 0 when written, 2 for an unusable size or room, 3 when the
// segment or the disk refuses.
int AVIAdapter::writeChunk(Stream& s, BYTE* buffer, UINT32 room, UINT32 size, UINT32 units) {
  // 8 bytes hold just the chunk header; more must also fit a filler header, hence 16 at least. Odd
  // room would put the chunk header on an odd offset.
  if (room < 8 || (room > 8 && room < 16) || (room & 1) != 0) return 2;
  const UINT32 pad = size & 1;
  const UINT64 used = UINT64(room) + size + pad;
  const UINT64 total = roundToSector(used);
  if (total > 0xFFFFFFFFull) return 2;
  // An empty segment takes its chunk whatever the size; otherwise an oversized chunk would close
  // one segment after another.
  const bool segmentHasChunks = !m_video.entries.empty() || !m_audio.entries.empty();
  // Segment limits lie at fixed multiples from the start of the file, not from where the segment
  // began. The test below also leaves room for both streams' indexes.
  const UINT64 segmentEnd = UINT64(m_segmentEnds.size() + 1) * m_segmentLimit;
  if (segmentHasChunks &&
      (m_position + total + 2ull * m_indexBufferBytes > segmentEnd || s.entries.size() >= m_indexCapacity)) {
    if (!closeSegment(false)) return 3;
  }
  if (s.entries.size() >= m_indexCapacity) return 3;
  if (m_position + room - s.baseOffset > 0xFFFFFFFFull) return 3;
  if (room > 8) {
    // With a room of 512 the filler chunk covers 504 bytes, 496 of them content, and the real
    // header takes the 8 bytes right before the data.
    putId(buffer, "JUNK");
    put32(buffer + 4, room - 16);
  }
  std::memcpy(buffer + room - 8, s.chunkId, 4);
  put32(buffer + room - 4, size);
  if (pad) buffer[room + size] = 0;
  // The gap has space for a filler header because roundToSector never leaves one of 8 bytes or
  // less. 192000 bytes behind an 8-byte header end at 192008, and a 496-byte filler completes
  // 192512.
  if (total > used) {
    putId(buffer + used, "JUNK");
    put32(buffer + used + 4, UINT32(total - used - 8));
  }
  if (!writeAt(m_file, m_position, buffer, DWORD(total))) return 3;
  // Only a complete write enters the index.
  s.entries.push_back({UINT32(m_position + room - s.baseOffset), size});
  s.segmentUnits += units;
  // Moves only after success, so a repeated write after a failure lands on the same place.
  m_position += total;
  return 0;
}

// The request's dataOffset is the room ahead of the picture; that space and the tail behind the
// frame are overwritten. The size is the one fixed in SetFileInfo, not taken from the request.
int AVIAdapter::WriteVideoFrame(Info& frame) {
  if (!isFrameKind(frame.kind)) return 0;
  auto& request = static_cast<TFFA_VideoFrameInfo&>(frame);
  if (!m_writing || !m_video.present || request.buffer == nullptr || request.dataOffset < 0) return 0;
  lock();
  const int r =
      writeChunk(m_video, static_cast<BYTE*>(request.buffer), UINT32(request.dataOffset), m_frameBytes, 1);
  if (r == 0) ++m_framesWritten;
  unlock();
  return r == 0 ? 1 : 0;
}

// Gathers audio into one-second chunks; `offset` and `length` are in bytes.
int AVIAdapter::WriteAudioBytes(void* buffer, int offset, int length) {
  if (!m_writing || !m_audio.present || buffer == nullptr || offset < 0 || length < 0) return 2;
  lock();
  const BYTE* from = static_cast<const BYTE*>(buffer) + offset;
  int r = 0;
  UINT32 left = UINT32(length);
  // Runs on when the buffer is exactly full, so a full chunk is written at once. With 190000 of
  // 192000 bytes held, 5000 more complete one chunk and leave 3000. After a failed write the
  // buffer stays full, and the next call tries it again first.
  while (left > 0 || m_audioFill == m_audioPayload) {
    if (m_audioFill == m_audioPayload) {
      r = writeChunk(m_audio, m_audioBuffer, 8, m_audioFill, m_audioFill / m_audio.audio.blockAlign);
      if (r != 0) break;
      m_audioBytesWritten += m_audioFill;
      m_audioFill = 0;
      continue;
    }
    const UINT32 n = std::min(left, m_audioPayload - m_audioFill);
    std::memcpy(m_audioBuffer + 8 + m_audioFill, from, n);
    m_audioFill += n;
    from += n;
    left -= n;
  }
  unlock();
  return r;
}

// `count` is in sample frames but `offset` in bytes. WriteAudioBytes takes the lock, so this must
// not.
int AVIAdapter::WriteAudioSamples(int, void* buffer, int offset, int count) {
  if (!m_audio.present || count < 0) return 0;
  const UINT64 bytes = UINT64(count) * m_audio.audio.blockAlign;
  if (bytes > 0x7FFFFFFF) return 0;
  return WriteAudioBytes(buffer, offset, int(bytes)) == 0 ? 1 : 0;
}

// Writes the last, shorter audio chunk; nothing buffered counts as success. On failure the samples
// stay in the buffer.
int AVIAdapter::flushAudio() {
  if (!m_audio.present || m_audioFill == 0) return 0;
  const int r = writeChunk(m_audio, m_audioBuffer, 8, m_audioFill, m_audioFill / m_audio.audio.blockAlign);
  if (r == 0) {
    m_audioBytesWritten += m_audioFill;
    m_audioFill = 0;
  }
  return r;
}

// Builds the whole front of the file in memory and writes it in one go, then patches the later
// segments. Needs an ordinary buffered handle: neither this vector nor the 4-byte patches meet
// sector alignment.
bool AVIAdapter::writeHeaders(HANDLE file) {
  const UINT32 h = m_headerSize;
  const UINT32 m = m_segmentCapacity;
  std::vector<BYTE> b(h, 0);
  BYTE* p = b.data();
  const UINT64 end0 = m_segmentEnds.empty() ? m_position : m_segmentEnds[0];
  putId(p, "RIFF");
  put32(p + 4, UINT32(end0 - 8));
  putId(p + 8, "AVI ");
  putId(p + 12, "LIST");
  // The header list runs from its type at offset 20 to the movie list at h - 12, so the filler
  // chunk written below lies inside it.
  put32(p + 16, h - 32);
  putId(p + 20, "hdrl");
  AviMainHeader main = m_main;
  // With several segments the main header counts only the first one's frames; the extended header
  // below carries the total.
  main.totalFrames = m_segmentEnds.size() > 1 ? m_framesInFirstSegment : m_framesWritten;
  putId(p + 24, "avih");
  put32(p + 28, 56);
  std::memcpy(p + 32, &main, sizeof main);
  UINT32 at = 88;
  for (Stream* s : {&m_video, &m_audio}) {
    if (!s->present) continue;
    const UINT32 formatBytes = s == &m_video ? 40 : 18;
    AviStreamHeader header = s->header;
    header.length = s == &m_video ? m_framesWritten : UINT32(m_audioBytesWritten / m_audio.audio.blockAlign);
    putId(p + at, "LIST");
    // The whole super index is given space, used or not, so the layout depends only on the
    // capacity chosen in SetFileInfo.
    put32(p + at + 4, 116 + formatBytes + 16 * m);
    putId(p + at + 8, "strl");
    putId(p + at + 12, "strh");
    put32(p + at + 16, 64);
    std::memcpy(p + at + 20, &header, sizeof header);
    at += 84;
    putId(p + at, "strf");
    put32(p + at + 4, formatBytes);
    if (s == &m_video)
      std::memcpy(p + at + 8, &s->video, 40);
    else
      std::memcpy(p + at + 8, &s->audio, 18);
    at += 8 + formatBytes;
    putId(p + at, "indx");
    put32(p + at + 4, 24 + 16 * m);
    SuperIndexHeader sh{};
    sh.longsPerEntry = 4;
    sh.indexType = kIndexOfIndexes;
    sh.entriesInUse = UINT32(s->superEntries.size());
    std::memcpy(sh.chunkId, s->chunkId, 4);
    std::memcpy(p + at + 8, &sh, sizeof sh);
    if (!s->superEntries.empty())
      std::memcpy(p + at + 32, s->superEntries.data(), s->superEntries.size() * sizeof(SuperIndexEntry));
    at += 32 + 16 * m;
  }
  putId(p + at, "LIST");
  put32(p + at + 4, 260);
  putId(p + at + 8, "odml");
  putId(p + at + 12, "dmlh");
  put32(p + at + 16, 248);
  put32(p + at + 20, m_framesWritten);
  at += 268;
  // With both streams and a capacity of 2, the parts end at 726 and the header is 1024 bytes, so
  // the filler spans 726 to 1012 with 278 bytes of content.
  if (h - 12 > at) {
    putId(p + at, "JUNK");
    put32(p + at + 4, h - 12 - at - 8);
  }
  putId(p + h - 12, "LIST");
  put32(p + h - 8, UINT32(end0 - (h - 12) - 8));
  putId(p + h - 4, "movi");
  if (!writeAt(file, 0, p, h)) return false;
  for (size_t k = 1; k < m_segmentEnds.size(); ++k) {
    const UINT64 start = m_segmentEnds[k - 1];
    // Sizes count from behind their own field: the RIFF size from start + 8, the movie list, which
    // begins at start + 12, from start + 20.
    const UINT32 riff = UINT32(m_segmentEnds[k] - start - 8), movi = UINT32(m_segmentEnds[k] - start - 20);
    if (!writeAt(file, start + 4, &riff, 4) || !writeAt(file, start + 16, &movi, 4)) return false;
  }
  return true;
}

// Finishes the file in a fixed order: remaining audio, last indexes, final length, headers. A
// failed step does not stop the later ones but makes the answer 0, and the writer is released in
// any case. It takes no lock, so no write call may still be running.
int AVIAdapter::CloseWrite(int) {
  if (!m_writing || m_file == INVALID_HANDLE_VALUE) {
    releaseWriter();
    return 0;
  }
  bool ok = flushAudio() == 0;
  // The call stands left of `ok` so that it runs even when the audio flush failed.
  ok = closeSegment(true) && ok;
  const UINT64 end = m_segmentEnds.empty() ? m_position : m_segmentEnds.back();
  // Cuts off the space reserved in advance. The end is a sector multiple, as the unbuffered handle
  // requires.
  if (setFilePosition(m_file, INT64(end), FILE_BEGIN) != INT64(end) || !SetEndOfFile(m_file)) ok = false;
  CloseHandle(m_file);
  // The headers need a handle without unbuffered mode, and the unshared first one had to be closed
  // before this.
  m_file = openReadWrite(m_fileName, 0);
  if (m_file == INVALID_HANDLE_VALUE || !writeHeaders(m_file)) ok = false;
  releaseWriter();
  return ok ? 1 : 0;
}

// Reading.

int AVIAdapter::OpenRead(int) {
  closeReaders();
  m_sectorSize = sectorSizeOfPath(m_fileName);
  if (m_sectorSize < 512 || (m_sectorSize & (m_sectorSize - 1)) != 0) m_sectorSize = 512;
  m_nextFrame = 0;
  m_audioPosition = 0;
  m_audioChunk = 0;
  m_audioLeft = 0;
  HANDLE parse = scsi_open_file(m_fileName, false, false, m_sharedRead != 0, false);
  if (parse == INVALID_HANDLE_VALUE) return 0;
  HandleSource source(parse);
  const char* error = nullptr;
  const bool ok = parseAvi(source, m_parsed, &error);
  CloseHandle(parse);
  if (!ok) {
    logPrint("ERROR AVIAdapter::OpenRead %s: %s\n", m_fileName, error);
    m_parsed = ParsedAvi{};
    return 0;
  }
  // Frames are read unbuffered and audio through the cache. Two handles keep two file positions,
  // so reading one stream does not disturb the other.
  m_videoFile = scsi_open_file(m_fileName, false, true, m_sharedRead != 0, false);
  m_audioFile = scsi_open_file(m_fileName, false, false, m_sharedRead != 0, false);
  if (m_videoFile == INVALID_HANDLE_VALUE || m_audioFile == INVALID_HANDLE_VALUE) {
    closeReaders();
    return 0;
  }
  if (m_parsed.audio.present) {
    m_bitsPerSample = m_parsed.audio.audio.bitsPerSample;
    m_sampleRate = int(m_parsed.audio.audio.samplesPerSec);
    m_channels = m_parsed.audio.audio.channels;
  }
  return 1;
}

int AVIAdapter::OpenReadAt(int frame, int sample, int) {
  if (OpenRead(0) != 1) return 0;
  // Success when either position was accepted. A negative value becomes a huge unsigned one, which
  // normally lies past the end and leaves that stream at its start.
  return Seek(INT64(UINT32(frame)), INT64(UINT32(sample))) != 0 ? 1 : 0;
}

// Walks the chunk list to the one holding the sample. With two 100-byte chunks and 4-byte sample
// frames, sample 30 is byte 120: the second chunk is entered at byte 20 with 80 left. A sample at
// or past the end is refused and changes nothing.
bool AVIAdapter::seekAudio(INT64 sample) {
  const auto& chunks = m_parsed.audio.chunks;
  const UINT64 target = UINT64(sample) * m_parsed.audio.audio.blockAlign;
  UINT64 sum = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    sum += chunks[i].size;
    if (sum > target) {
      m_audioLeft = UINT32(sum - target);
      // Names the chunk to open once m_audioLeft has run out, not the current one.
      m_audioChunk = i + 1;
      m_audioPosition = sample;
      return setFilePosition(m_audioFile, INT64(chunks[i].offset + chunks[i].size - m_audioLeft),
                             FILE_BEGIN) >= 0;
    }
  }
  return false;
}

// Answers a bit for each stream moved: 1 for video, 2 for audio. A value out of range leaves that
// stream where it was, so callers can pass -1 for the one they don't want to move.
int AVIAdapter::Seek(INT64 frame, INT64 sample) {
  if (m_videoFile == INVALID_HANDLE_VALUE) return 0;
  lock();
  int result = 0;
  if (frame >= 0 && UINT64(frame) < m_parsed.video.chunks.size()) {
    m_nextFrame = size_t(frame);
    result |= 1;
  }
  if (sample >= 0 && sample <= 0xFFFFFFFFll && !m_parsed.audio.chunks.empty() && seekAudio(sample))
    result |= 2;
  unlock();
  return result;
}

int AVIAdapter::GetFrameSize() { return int(m_parsed.video.present ? m_parsed.frameBytes : m_frameBytes); }

int AVIAdapter::GetFrameCount() {
  // The parsed total wins over the length of the chunk list, although Seek and ReadVideoFrame go
  // by the list alone.
  if (m_parsed.totalFrames != 0) return int(std::min<UINT32>(m_parsed.totalFrames, 0x7FFFFFFF));
  return int(m_parsed.video.chunks.size());
}

int AVIAdapter::GetAudioSampleCount() {
  const UINT32 length = m_parsed.audio.header.length;
  return int(std::min<UINT32>(length, 0x7FFFFFFF));
}

int AVIAdapter::GetFileInfo(Info& info) {
  if (info.kind != kInfoFile && info.kind != kInfoAVI) return 0;
  auto& file = static_cast<TFFA_FileInfo&>(info);
  const ParsedStream& v = m_parsed.video;
  const ParsedStream& a = m_parsed.audio;
  file.hasVideo = v.present ? 1 : 0;
  if (v.present) {
    const double fps = v.header.scale != 0 ? double(v.header.rate) / v.header.scale : 0.0;
    file.video_mode = VideoModeTable::modeFor(int(m_parsed.main.width), int(m_parsed.main.height), fps, -1,
                                              -1, -1, nullptr);
    file.memory_format = memoryFormatForCoding(v.video.compression, v.video.bitCount);
    file.frameBytes = int(m_parsed.frameBytes);
    file.frame_width = int(m_parsed.main.width);
    file.frame_height = int(m_parsed.main.height);
    const VideoModeInfo* row = VideoModeTable::find(file.video_mode);
    if (row != nullptr) {
      // A known mode gives its own frame timing; otherwise the stream's rate and scale stand in,
      // so the frame duration still holds.
      file.timeScale = row->timeScale;
      file.frameDuration = row->frameDuration;
    } else {
      file.timeScale = v.header.rate;
      file.frameDuration = v.header.scale;
    }
    // Uncompressed RGB is stored bottom-up unless its height is negative.
    if (info.kind == kInfoAVI) file.flip = v.video.compression == 0 && v.video.height > 0 ? 1 : 0;
  }
  file.file_format = 7;
  file.hasAudio = a.present ? 1 : 0;
  if (a.present) {
    file.bitsPerSample = a.audio.bitsPerSample;
    file.sampleRate = int(a.audio.samplesPerSec);
    file.channels = a.audio.channels;
    file.sampleCount = INT64(a.header.length);
  }
  return 1;
}

// Reads whole sectors around the frame and reports where the picture begins through dataOffset.
// The buffer must be sector-aligned and hold up to the frame size plus two sectors less one byte.
// A failed or short read leaves the same frame next.
int AVIAdapter::ReadVideoFrame(Info& frame) {
  if (!isFrameKind(frame.kind)) return 0;
  auto& request = static_cast<TFFA_VideoFrameInfo&>(frame);
  if (m_videoFile == INVALID_HANDLE_VALUE || request.buffer == nullptr) return 0;
  lock();
  int result = 0;
  if (m_nextFrame < m_parsed.video.chunks.size()) {
    const UINT64 sector = UINT64(m_sectorSize);
    const UINT64 p = m_parsed.video.chunks[m_nextFrame].offset;
    const UINT64 f = m_parsed.frameBytes;
    const UINT64 e = p % sector;
    // With 512-byte sectors, a 2000-byte frame at offset 1000 is read from 512: 488 bytes of lead
    // and 2000 of picture round up to 2560. A sum already on a boundary gets a whole extra sector.
    const UINT64 length = e + f + sector - ((e + f) % sector);
    BYTE* buffer = static_cast<BYTE*>(request.buffer);
    DWORD read = 0;
    if (setFilePosition(m_videoFile, INT64(p - e), FILE_BEGIN) >= 0 &&
        ReadFile(m_videoFile, buffer, DWORD(length), &read, nullptr) && read >= e + f) {
      // Only a whole frame counts; the rounded tail may run past the end of the file.
      UINT64 offset = e;
      if (e % 16 != 0) {
        // Moves the picture down to a 16-byte boundary, from 488 to 480 in that case. The ranges
        // overlap, so memcpy would not do.
        std::memmove(buffer + e - e % 16, buffer + e, size_t((f + 31) / 32 * 32));
        offset -= e % 16;
      }
      request.dataOffset = INT32(offset);
      ++m_nextFrame;
      result = 1;
    }
  }
  unlock();
  return result;
}

// Continues from the file pointer of m_audioFile and crosses chunk borders as needed. Answers the
// bytes copied, fewer than asked at the end of the audio or on a read error.
int AVIAdapter::ReadAudioBytes(void* buffer, int length) {
  if (m_audioFile == INVALID_HANDLE_VALUE || buffer == nullptr || length <= 0) return 0;
  lock();
  const auto& chunks = m_parsed.audio.chunks;
  BYTE* to = static_cast<BYTE*>(buffer);
  UINT32 total = 0;
  while (total < UINT32(length)) {
    if (m_audioLeft == 0) {
      if (m_audioChunk >= chunks.size()) break;
      const ChunkPosition& c = chunks[m_audioChunk++];
      if (setFilePosition(m_audioFile, INT64(c.offset), FILE_BEGIN) < 0) break;
      m_audioLeft = c.size;
      // Checks again rather than reading at once, so a chunk of size 0 is passed over.
      continue;
    }
    const DWORD want = std::min<UINT32>(m_audioLeft, UINT32(length) - total);
    DWORD read = 0;
    if (!ReadFile(m_audioFile, to + total, want, &read, nullptr) || read == 0) break;
    total += read;
    m_audioLeft -= read;
  }
  const UINT32 blockAlign = m_parsed.audio.audio.blockAlign;
  // Keeps the division below from failing when no block size was parsed.
  const UINT32 block = std::max<UINT32>(blockAlign, 1);
  m_audioPosition += total / block;
  unlock();
  return int(total);
}

int AVIAdapter::ReadAudioSamples(int, void* buffer, int offset, int count) {
  if (!m_parsed.audio.present || buffer == nullptr || offset < 0 || count <= 0) return 0;
  const UINT32 block = UINT32(m_parsed.audio.audio.channels) * (m_parsed.audio.audio.bitsPerSample / 8);
  const UINT64 bytes = UINT64(count) * block;
  if (block == 0 || bytes > 0x7FFFFFFF) return 0;
  // Only complete sample frames are counted; bytes of a partial one at the end may be in the
  // buffer but are not reported. `offset` is in bytes.
  return ReadAudioBytes(static_cast<BYTE*>(buffer) + offset, int(bytes)) / int(block);
}

int AVIAdapter::CloseRead() {
  closeReaders();
  return 1;
}

// Answers null when memory runs out; otherwise the caller owns the adapter.
CTarnFormatAdapter* newAVIFileAdapter() { return new (std::nothrow) AVIAdapter(); }
