/*
 * Writes QuickTime movies from raw frames and 16-bit audio, and reads movies back. On writing,
 * media data goes straight into an open 'mdat' while the offsets of frames and audio chunks gather
 * in memory; CloseWrite builds the track tables from them and puts 'moov' behind the data. On
 * reading, openMovie parses 'moov' into the movie model, and the read calls turn the current
 * position into a file offset through locate. Formats must be set before OpenWrite, and CloseWrite
 * must run or the movie has no index. Frame writes, audio writes and the close hold a named mutex.
 */
#include "QTFileAdapter.h"

#include <loomset_defs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "../core/adapter_helpers.h"
#include "LogFile.h"
#include "TFFileIO.h"
#include "VideoModeTable.h"

using namespace qt;

// Searched both ways: modeRow goes from a mode to its rate when writing, modeFor from the rate and
// drop flag found in a file back to a mode. Drop-frame rows hold the rounded rate, 30 for 29.97.
const QTTimeCodeMode QTTimeCodeModeTable[8] = {
    {TC_MODE_30, 30, false}, {TC_MODE_2997DF, 30, true}, {TC_MODE_25, 25, false}, {TC_MODE_24, 24, false},
    {TC_MODE_60, 60, false}, {TC_MODE_5994DF, 60, true}, {TC_MODE_50, 50, false}, {TC_MODE_15, 15, false},
};

namespace {

// Reverses the bytes of each sample of `sampleBytes` bytes in place.
void swapSamples(uint8_t* data, size_t bytes, unsigned sampleBytes) {
  // Single bytes have no order to reverse. With 3-byte samples and 8 bytes of data the loop turns
  // bytes 0 to 2 and 3 to 5 and leaves the incomplete last two alone.
  if (sampleBytes < 2) return;
  for (size_t at = 0; at + sampleBytes <= bytes; at += sampleBytes)
    std::reverse(data + at, data + at + sampleBytes);
}

// Shared by the sound tracks of one read: two 16-bit stereo tracks take 8 bytes per sample time,
// so one pass of ReadAudioSamples handles at most 192000 of them.
constexpr size_t kStagingBytes = 1536000;
constexpr uint64_t kMaxMovieAtom = 256ull << 20;  // larger 'moov' atoms are refused
constexpr uint32_t kPage = 4096;

// Returns nullptr for a mode outside the table; buildModel then writes a frame rate of 0 and no
// drop flag.
const QTTimeCodeMode* modeRow(int mode) {
  for (const auto& row : QTTimeCodeModeTable)
    if (row.mode == mode) return &row;
  return nullptr;
}

// Returns 0 for a pair outside the table, such as 24 with drop frame; findTimeCode takes 0 as
// unknown and does not convert the start value.
int modeFor(int framesPerSecond, bool dropFrame) {
  for (const auto& row : QTTimeCodeModeTable)
    if (row.framesPerSecond == framesPerSecond && row.dropFrame == dropFrame) return row.mode;
  return 0;
}

// The result 0 marks a format that cannot be written: SetVideoFormat and OpenWrite both refuse it.
uint32_t codecFor(int memoryFormat) {
  switch (memoryFormat) {
    case MEM_FMT_ARGB:
      return fourcc("none");
    case MEM_FMT_LS10:
      return fourcc("DV10");
    case MEM_FMT_LS8:
      return fourcc("yuvs");
    case MEM_FMT_V210:
      return fourcc("v210");
    case MEM_FMT_2VUY:
      return fourcc("2vuy");
    default:
      return 0;
  }
}

// The memory format whose frames a codec stores, or -1 for codecs of other
// writers.
int memoryFormatOf(uint32_t codec) {
  // Asks codecFor about each format, so the pairs are kept in one place. A format added there must
  // join this list too, or openMovie skips the frame-size check for it.
  for (int format : {MEM_FMT_ARGB, MEM_FMT_LS10, MEM_FMT_LS8, MEM_FMT_V210, MEM_FMT_2VUY})
    if (codecFor(format) == codec) return format;
  return -1;
}

// Moves the handle's file pointer, then reads. A read cut short by the end of the file still
// returns true, so callers must compare `got` with what they need.
bool readAt(HANDLE file, uint64_t offset, void* out, DWORD count, DWORD* got) {
  *got = 0;
  LARGE_INTEGER to;
  to.QuadPart = LONGLONG(offset);
  if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) return false;
  return ReadFile(file, out, count, got, nullptr) != 0;
}

// Works for any nonzero unit, not just powers of two: 4097 rounded to 4096 gives 8192, while 4096
// and 0 stay as they are.
uint64_t roundUp(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

// Each byte is widened before its shift, so a first byte of 0x80 or more does not reach a sign
// bit.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Samples before media time `t` in a time-to-sample table; `duration` gets
// the sample duration of the entry holding it (0 when past the table).
uint64_t samplesBefore(const QTTrack& track, uint64_t t, uint32_t* duration) {
  // Walks the runs of equal duration. With runs of 3 samples at 100 and 2 at 50, t = 350 passes
  // the first run (300 units), then (350 - 300) / 50 = 1 gives 4 samples before it and a duration
  // of 50.
  uint64_t samples = 0, time = 0;
  *duration = 0;
  for (const auto& [count, d] : track.timeToSample) {
    // Widened first, because count times duration can pass 32 bits in a long track.
    const uint64_t span = uint64_t(count) * d;
    if (t < time + span) {
      *duration = d;
      return samples + (d ? (t - time) / d : 0);
    }
    time += span;
    samples += count;
  }
  // Past the table the result is the count of all samples, and `duration` stays 0 so that the
  // caller can tell.
  return samples;
}

}  // namespace

// Holds the write mutex for one operation.
class CQTFileAdapter::MutexHold {
 public:
  // A failed wait leaves held_ false with the reason already in m_lastError, so callers just test
  // held() and return 0.
  explicit MutexHold(CQTFileAdapter& a) : adapter_(a), held_(a.acquireWriteMutex()) {}
  ~MutexHold() {
    // Releasing a mutex that was not acquired is an error in Windows, and the release must come
    // from the thread that acquired it, so the object has to stay inside one call.
    if (held_) adapter_.releaseWriteMutex();
  }
  bool held() const { return held_; }

 private:
  CQTFileAdapter& adapter_;
  bool held_;
};

// The named mutex is created, or opened when it already exists, without taking it. A null handle
// is tolerated here, since reading does not need it; the first write reports it.
CQTFileAdapter::CQTFileAdapter() {
  m_adapterType = 2;
  m_mutex = CreateMutexA(nullptr, FALSE, kWriteMutexName);
}

// Closes handles without finishing a movie: one still open for writing gets no 'moov' unless
// CloseWrite ran before.
CQTFileAdapter::~CQTFileAdapter() {
  closeFileHandle(m_file);
  closeFileHandle(m_audioFile);
  if (m_mutex != nullptr) CloseHandle(m_mutex);
}

// Returns false so that bool methods can write `return fail(...)`; int methods append `, 0`, and
// the comma operator drops the false.
bool CQTFileAdapter::fail(const std::string& why) {
  m_lastError = why;
  return false;
}

bool CQTFileAdapter::acquireWriteMutex() {
  if (m_mutex == nullptr) return fail("the write mutex \"MutexToProtectWrite\" could not be opened");
  const DWORD r = WaitForSingleObject(m_mutex, m_mutexWaitMs);
  // An abandoned wait still gives this thread the mutex: its previous owner ended without
  // releasing it. Treating that as a failure would leave the mutex held with nobody to release it.
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
  char text[200];
  std::snprintf(
      text, sizeof text,
      "gave up after %u ms waiting for the write mutex \"MutexToProtectWrite\" (held by another writer)",
      unsigned(m_mutexWaitMs));
  logPrint("QuickTime: %s\n", text);
  return fail(text);
}

void CQTFileAdapter::releaseWriteMutex() { ReleaseMutex(m_mutex); }

// ---------------------------------------------------------------- formats

int CQTFileAdapter::SetVideoFormat(int videoMode, int memoryFormat) {
  // The request is stored before it is checked. m_videoSet therefore stays 1 after a refused
  // memory format, and OpenWrite fails on the zero codec or frame size instead of writing a movie
  // without picture.
  m_videoMode = videoMode;
  m_memoryFormat = memoryFormat;
  m_videoSet = 1;
  // The range is tested before the cast, as a negative mode would turn into a huge unsigned one. A
  // result of 0 or less becomes a frame size of 0, which means not writable.
  const int golden = (videoMode >= 0 && videoMode < int(VID_INVALID))
                         ? LoomsetGolden(unsigned(videoMode), unsigned(memoryFormat), UPD_FMT_FRAME)
                         : 0;
  m_frameSize = golden > 0 ? uint32_t(golden) : 0;
  const VideoModeInfo* row = VideoModeTable::find(videoMode);
  m_codec = codecFor(memoryFormat);
  if (row == nullptr) return fail("video mode not in the table"), 0;
  m_width = uint32_t(row->width);
  m_height = uint32_t(row->height);
  m_frameRate = row->framesPerSecond;
  // Two sizes are kept: WriteVideoFrame writes m_frameSize bytes per frame, while the sample table
  // in the movie declares m_sampleBytes.
  m_sampleBytes = frameBytesByMemoryFormat(memoryFormat, row->width, row->height);
  if (m_codec == 0 || m_frameSize == 0) return fail("memory format not written to movies"), 0;
  return 1;
}

// `perChunk` counts samples per channel. The fields further down are assigned after the last
// check, so a refused call leaves the earlier format values in place.
int CQTFileAdapter::SetAudioFormat(int bits, int rate, int channels, int perChunk) {
  if (bits != 16) return fail("audio must be 16 bits per sample"), 0;
  if (channels < 2 || channels > 16 || channels % 2 != 0)
    return fail("audio needs 2 to 16 channels in pairs"), 0;
  // The sound description holds the rate as 16.16: higher rates cannot be
  // told truthfully in it.
  if (rate <= 0 || rate > 65535) return fail("audio rate does not fit the sound description"), 0;
  uint32_t n = uint32_t(perChunk);
  if (perChunk < 0) return fail("negative samples per chunk"), 0;
  // Zero asks for the default of 24000, half a second at 48000; for other rates the caller has to
  // choose.
  if (n == 0) {
    if (rate != 48000) return fail("samples per chunk must be given for rates other than 48000"), 0;
    n = 24000;
  }
  // A chunk holds one run per channel pair, at 4 bytes per 16-bit stereo sample: 4 channels and
  // 24000 samples give 2 * 4 * 24000 = 192000 bytes.
  const uint64_t blockBytes = uint64_t(channels / 2) * 4 * n;
  if (blockBytes > (256u << 20)) return fail("audio chunk too large"), 0;
  // The extra page leaves room for writeAudioChunk, which writes the block rounded up to whole
  // sectors from this buffer.
  if (!m_chunkBuffer.reset(blockBytes + kPage)) return fail("out of memory for the audio chunk"), 0;
  m_bitsPerSample = bits;
  m_sampleRate = rate;
  m_channels = channels;
  m_samplesPerChunk = int(n);
  m_perChunk = n;
  m_chunkFill = 0;
  // Every channel pair becomes a stereo track of its own, so 6 channels give 3 entries. Assigning
  // also drops chunk offsets gathered so far.
  m_pairs.assign(size_t(channels / 2), PairTrack{});
  m_audioSet = 1;
  return 1;
}

int CQTFileAdapter::SetFileInfo(Info& info) {
  // The kind decides which record type `info` really is, so it must be tested before the casts
  // below.
  if (info.kind != kInfoFile && info.kind != kInfoQuickTime) return 0;
  const auto& fi = static_cast<const TFFA_FileInfo&>(info);
  m_sectorSize = uint32_t(sectorSizeOfPath(m_fileName));
  if (!fi.hasVideo && !fi.hasAudio) return 0;
  int ok = 1;
  if (fi.hasVideo) ok = SetVideoFormat(fi.video_mode, fi.memory_format);
  // Audio is set when video succeeded or was not asked for. After a video failure it is skipped
  // and the result stays 0.
  if (fi.hasAudio && (ok == 1 || !fi.hasVideo))
    ok = SetAudioFormat(fi.bitsPerSample, fi.sampleRate, fi.channels, fi.samplesPerChunk) == 1 ? ok : 0;
  if (info.kind == kInfoQuickTime) {
    const auto& qi = static_cast<const TFFA_QuickTimeInfo&>(info);
    m_timeCode.hasMarker = qi.timeCode.hasMarker;
    static_cast<TimeCode&>(m_timeCode.marker) = qi.timeCode.marker;
    m_timeCode.marker.mode = qi.timeCode.marker.mode;
    m_timeCode.hasTimeCodeTrack = qi.timeCode.hasTimeCodeTrack;
    static_cast<TimeCode&>(m_timeCode.start) = qi.timeCode.start;
    m_timeCode.start.mode = qi.timeCode.start.mode;
    m_timeCode.sampleOffset = qi.timeCode.sampleOffset;
  }
  // Kept for composeMetaBlock, which puts both values into the metadata block when CloseRead runs.
  // They are stored even if a format was refused.
  m_blockStartTimeCode = fi.startTimeCode;
  m_markerValue = fi.quickTimeMarker;
  return ok;
}

int CQTFileAdapter::SetMetaData(Info& info) {
  if (info.kind != kInfoMetaData) return 0;
  const auto& md = static_cast<const TFFA_MetaData&>(info);
  // A block shorter than kMetaBlockBytes replaces the front of m_metaBlock and leaves the bytes
  // behind it as they were.
  if (md.size < 1 || md.size > INT64(kMetaBlockBytes) || md.data == nullptr) return 0;
  std::memcpy(m_metaBlock, md.data, size_t(md.size));
  return 1;
}

int CQTFileAdapter::GetMetaData(Info& info) {
  // Without the marker at its front the block holds nothing to hand out. A smaller `size` gets the
  // front part, and 0 succeeds without copying.
  if (std::memcmp(m_metaBlock, kMetaMarker, kMetaMarkerPrefixLength) != 0) return 0;
  if (info.kind != kInfoMetaData) return 0;  // only a metadata record has room for the block
  auto& md = static_cast<TFFA_MetaData&>(info);
  if (md.size < 0 || md.size > INT64(kMetaBlockBytes) || (md.size > 0 && md.data == nullptr)) return 0;
  std::memcpy(md.data, m_metaBlock, size_t(md.size));
  return 1;
}

// ---------------------------------------------------------------- writing

bool CQTFileAdapter::videoTimeScale(uint32_t* timeScale, uint32_t* frameDuration) const {
  // A row gives scale / duration as the frame rate: 2997 / 100 = 29.97 and 24000 / 1001 is about
  // 23.976.
  static const struct {
    double rate;
    uint32_t scale, duration;
  } rows[] = {{29.97, 2997, 100},
              {25, 2500, 100},
              {24, 2400, 100},
              {30, 600, 20},
              {59.94, 5994, 100},
              {60, 600, 10},
              {50, 500, 10},
              {23.976, 24000, 1001},
              // The 2K film modes, as their rows in the mode table have them.
              {14.98, 15000, 1001},
              {15, 15000, 1000}};
  for (const auto& r : rows) {
    // The tolerance accepts both 29.97 and 30000/1001, yet keeps near neighbours apart: 24 and
    // 23.976 differ by 0.024, 15 and 14.98 by 0.02.
    if (std::fabs(m_frameRate - r.rate) < 0.01 ||
        (r.scale == 24000 && std::fabs(m_frameRate - 23.97) < 0.001)) {
      *timeScale = r.scale;
      *frameDuration = r.duration;
      return true;
    }
  }
  return false;
}

int CQTFileAdapter::OpenWrite(int) {
  m_lastError.clear();
  if (m_fileName == nullptr) return fail("no file name"), 0;
  if (m_open) return fail("already open"), 0;
  // These checks run before the file is created, so a refused setup leaves no new file behind.
  uint32_t ts = 0, fd = 0;
  if (m_videoSet && !videoTimeScale(&ts, &fd)) return fail("no movie time scale for this frame rate"), 0;
  if (m_videoSet && (m_codec == 0 || m_frameSize == 0)) return fail("video format not set"), 0;
  m_sectorSize = uint32_t(sectorSizeOfPath(m_fileName));
  m_closed = false;
  m_frameCount = 0;
  m_samplesWritten = 0;
  m_chunkFill = 0;
  m_videoOffsets.clear();
  // The pairs stay, since they carry the audio format, but offsets from an earlier movie would
  // point into the wrong file.
  for (auto& p : m_pairs) p.chunkOffsets.clear();
  m_file = scsi_open_file(m_fileName, true, true, false, false);
  if (m_file == INVALID_HANDLE_VALUE) return fail("the movie file could not be created"), 0;
  m_stream.attach(m_file, 0);
  m_fileEnd = 0;
  if (!m_stream.BeginDirectAtom(m_mdat, fourcc("mdat"))) {
    closeFileHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    return fail(m_stream.error()), 0;
  }
  // The file ends right behind the 'mdat' header so far; reserveRoom compares against this value
  // and moves it ahead of the data.
  m_fileEnd = m_stream.filePosition();
  if (!reserveRoom(0, 0, 0)) {
    // Not even an empty movie fits: nothing worth keeping was written.
    closeFileHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    // The handle is closed first, because Windows refuses to delete a file that is open without
    // delete sharing.
    DeleteFileA(m_fileName);
    return 0;
  }
  m_open = true;
  return 1;
}

// Upper bound for what CloseWrite still adds behind the data. With pages of 4096 and 1000 video
// frames alone it is 40960 + 8192 (8000 rounded up) + 8192 = 57344 bytes.
uint64_t CQTFileAdapter::closingBytes(uint64_t frames, uint64_t chunksPerPair) const {
  const uint64_t page = m_stream.pageSize();
  uint64_t bytes = 0;
  uint64_t chunks = m_videoSet ? frames : 0;
  if (m_audioSet) {
    bytes += roundUp(uint64_t(m_pairs.size()) * 4 * m_perChunk, m_sectorSize);  // the last chunk
    // One more chunk per pair is counted, because CloseWrite may have to write a partly filled
    // one.
    chunks += (chunksPerPair + 1) * m_pairs.size();
  }
  if (m_videoSet && m_timeCode.hasTimeCodeTrack) {
    // The time code is a 4-byte sample, but CloseWrite gives it a whole page, and its chunk needs
    // one offset.
    bytes += kPage;
    chunks += 1;
  }
  // 'moov': the atoms of ten tracks without their chunk offsets take well
  // under ten pages; every chunk adds one offset (8 bytes as 'co64'); the
  // closing 'free' atom may take the rest of one more page.
  return bytes + 10 * page + roundUp(8 * chunks, page) + 2 * page;
}

// SetEndOfFile cuts or extends at the file pointer, hence the move first. It serves both to grow
// the file and to give unused room back, and m_fileEnd changes only when both calls worked.
bool CQTFileAdapter::setFileEnd(uint64_t end) {
  LARGE_INTEGER to;
  to.QuadPart = LONGLONG(end);
  if (!SetFilePointerEx(m_file, to, nullptr, FILE_BEGIN) || !SetEndOfFile(m_file)) return false;
  m_fileEnd = end;
  return true;
}

bool CQTFileAdapter::reserveRoom(uint64_t dataBytes, uint32_t newFrames, uint32_t newChunks) {
  // writeAudioChunk appends one offset to each pair, so the pairs have equal counts and the first
  // speaks for all.
  const uint64_t chunks = m_pairs.empty() ? 0 : m_pairs[0].chunkOffsets.size();
  // Counts the new data plus everything needed to close a movie that contains it. Keeping this
  // true before each write is what lets CloseWrite finish even when the disk has filled up.
  const uint64_t needed = roundUp(
      m_stream.filePosition() + dataBytes + closingBytes(m_frameCount + newFrames, chunks + newChunks),
      kPage);
  if (needed <= m_fileEnd) return true;
  // The file grows some frames ahead of the data, so that the file system is
  // not asked at every frame, and only as far as needed when the disk is
  // nearly full.
  const uint64_t block = m_audioSet ? uint64_t(m_pairs.size()) * 4 * m_perChunk : 0;
  // Eight frames or eight audio blocks, whichever is larger: one pair at 24000 samples has blocks
  // of 96000 bytes, so the file grows 768000 ahead.
  const uint64_t ahead = 8 * std::max<uint64_t>(m_videoSet ? m_frameSize : 0, block);
  if (ahead > 0 && setFileEnd(roundUp(needed + ahead, kPage))) return true;
  if (setFileEnd(needed)) return true;
  return fail("no room on the disk for more movie data and the movie's index, system error " +
              std::to_string(GetLastError()));
}

int CQTFileAdapter::WriteVideoFrame(Info& frame) {
  // The three kinds are read through the same TFFA_VideoFrameInfo; other records are refused
  // before the cast.
  if (frame.kind != kInfoVideoFrame && frame.kind != kInfoQTFrame && frame.kind != kInfoDPXFrame) return 0;
  const auto& request = static_cast<const TFFA_VideoFrameInfo&>(frame);
  MutexHold hold(*this);
  if (!hold.held()) return 0;
  if (!m_open || m_closed) return fail("no movie is open for writing"), 0;
  if (request.buffer == nullptr || request.dataOffset < 0) return fail("no frame buffer"), 0;
  if (m_stream.failed()) return fail(m_stream.error()), 0;
  // Room comes before data: a frame that fit while its index entry did not would make the movie
  // impossible to close.
  if (!reserveRoom(m_frameSize, 1, 0)) return 0;
  // Taken before the write, which moves the position on.
  const uint64_t at = m_stream.filePosition();
  if (!m_stream.WriteFile(static_cast<const uint8_t*>(request.buffer) + request.dataOffset, m_frameSize))
    return fail(m_stream.error()), 0;
  // Listed only after the write succeeded, so the index does not point at a frame that was cut
  // short.
  m_videoOffsets.push_back(at);
  ++m_frameCount;
  return 1;
}

bool CQTFileAdapter::writeAudioChunk() {
  const uint64_t blockBytes = uint64_t(m_pairs.size()) * 4 * m_perChunk;
  // Rounds to whole sectors: 192000 bytes with sectors of 4096 become 47 * 4096 = 192512. A partly
  // filled chunk is written at full size too, and the tables in buildModel count just its filled
  // part.
  const uint64_t rounded = (blockBytes + m_sectorSize - 1) / m_sectorSize * m_sectorSize;
  const uint64_t at = m_stream.filePosition();
  if (!m_stream.WriteFile(m_chunkBuffer.data(), uint32_t(rounded))) return fail(m_stream.error());
  // The runs of the pairs lie one behind the other, so with 24000 samples per chunk pair 1 starts
  // 96000 bytes behind pair 0.
  for (size_t k = 0; k < m_pairs.size(); ++k) m_pairs[k].chunkOffsets.push_back(at + k * 4ull * m_perChunk);
  // Reset after success only. When the write fails the chunk stays full, and CloseWrite tries it
  // once more.
  m_chunkFill = 0;
  return true;
}

// `offset` is in bytes, `count` in samples per channel. The samples gather in m_chunkBuffer,
// sorted by pair, and go to disk one full chunk at a time.
int CQTFileAdapter::WriteAudioSamples(int, void* buffer, int offset, int count) {
  if (!m_audioSet) return fail("audio format not set"), 0;
  MutexHold hold(*this);
  if (!hold.held()) return 0;
  if (!m_open || m_closed) return fail("no movie is open for writing"), 0;
  if (count < 0 || offset < 0 || (count > 0 && buffer == nullptr)) return fail("bad audio request"), 0;
  if (m_stream.failed()) return fail(m_stream.error()), 0;
  // Room for every chunk this call fills, or none of its samples is taken.
  const uint64_t filled = (uint64_t(m_chunkFill) + uint32_t(count)) / m_perChunk;
  const uint64_t blockBytes = roundUp(uint64_t(m_pairs.size()) * 4 * m_perChunk, m_sectorSize);
  if (filled > 0 && !reserveRoom(filled * blockBytes, 0, uint32_t(filled))) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(buffer) + offset;
  const size_t pairs = m_pairs.size();
  uint32_t left = uint32_t(count);
  while (left > 0) {
    // Takes no more than the current chunk has room for; a larger call goes round the loop again
    // after the chunk is written.
    const uint32_t n = std::min(left, m_perChunk - m_chunkFill);
    for (size_t k = 0; k < pairs; ++k) {
      // Input is interleaved by pair, the buffer is not. With two pairs, sample 1 of pair 1 comes
      // from input byte (1 * 2 + 1) * 4 = 12 and goes 4 bytes into the second run when the chunk
      // was empty.
      uint8_t* run = m_chunkBuffer.data() + k * 4ull * m_perChunk + 4ull * m_chunkFill;
      for (uint32_t s = 0; s < n; ++s) std::memcpy(run + 4ull * s, in + (s * pairs + k) * 4, 4);
    }
    in += size_t(n) * pairs * 4;
    left -= n;
    m_chunkFill += n;
    m_samplesWritten += n;
    // Writing as soon as the chunk is full keeps m_chunkFill below m_perChunk for the next pass,
    // which would otherwise take 0 samples.
    if (m_chunkFill == m_perChunk && !writeAudioChunk()) return 0;
  }
  return 1;
}

int CQTFileAdapter::ResetWrite() {
  m_samplesWritten = 0;
  return 1;
}

// Fills the movie model from the counters and offsets gathered while writing. It must run after
// the last audio chunk and the time-code page are written, because their offsets go into the
// tables.
void CQTFileAdapter::buildModel(bool is64) {
  uint32_t videoScale = 0, frameDuration = 0;
  const bool video = m_videoSet && videoTimeScale(&videoScale, &frameDuration);
  // A movie without video counts time in audio samples instead.
  m_movie.timeScale = video ? videoScale : uint32_t(m_sampleRate > 0 ? m_sampleRate : 48000);
  const bool timeCode = video && m_timeCode.hasTimeCodeTrack;
  uint32_t nextId = 1;
  // Track ids follow the order in which the tracks are added.
  auto common = [&](QTTrack& t, TrackKind kind) {
    t.kind = kind;
    t.trackId = nextId++;
    t.offsets64 = is64;
    t.edits.assign(1, QTEdit{});
    t.descriptions.assign(1, QTSampleDescription{});
    if (timeCode && kind != TrackKind::BaseMedia) {
      t.referenceType = fourcc("tmcd");
      // The time-code track is added first and so has id 1; the sound and video tracks refer to it
      // by that number. Adding a track ahead of it would break the reference.
      t.referenceIds.assign(1, 1);
    }
  };
  if (timeCode) {
    QTTrack& t = *m_movie.AddTrack();
    common(t, TrackKind::BaseMedia);
    t.timeScale = videoScale;
    // Track sizes are 16.16 fixed point, hence the shift; openMovie shifts them back.
    t.width = m_width << 16;
    t.height = 20u << 16;
    t.volume = 0;
    t.handlerSubtype = fourcc("tmcd");
    t.handlerName = "Time Code Media Handler";
    t.dataHandlerFlags = 0x10000001;
    t.dataHandlerMask = 0x000101BF;
    QTSampleDescription& d = t.descriptions[0];
    d.format = fourcc("tmcd");
    d.isTimeCode = true;
    const QTTimeCodeMode* row = modeRow(m_timeCode.start.mode);
    // Bit 0 of the flags means drop frame, and findTimeCode reads it the same way.
    d.tcFlags = row && row->dropFrame ? 1 : 0;
    d.numberOfFrames = row ? uint8_t(row->framesPerSecond) : 0;
    d.tcTimeScale = videoScale;
    d.tcFrameDuration = frameDuration;
    d.name = m_timeCode.start.text;
    t.sampleToChunk = {{1, 1, 1}};
    t.chunkOffsets = {uint64_t(m_timeCode.sampleOffset)};
    t.sampleSize = 4;
    t.sampleCount = 1;
    // The one sample lasts for the whole movie: 250 frames of 100 units give 25000.
    t.timeToSample = {{1, frameDuration * m_frameCount}};
  }
  for (const PairTrack& pair : m_pairs) {
    QTTrack& t = *m_movie.AddTrack();
    common(t, TrackKind::Sound);
    t.timeScale = uint32_t(m_sampleRate);
    t.handlerSubtype = fourcc("soun");
    t.handlerName = "Apple Sound Media Handler";
    QTSampleDescription& d = t.descriptions[0];
    d.format = fourcc("sowt");
    d.channels = 2;
    d.sampleSize = 16;
    d.sampleRate = m_sampleRate;
    const uint32_t chunks = uint32_t(pair.chunkOffsets.size());
    const uint32_t rest = uint32_t(m_samplesWritten % m_perChunk);
    // One entry per run of equal chunks: none without chunks, one for a
    // single partly filled chunk.
    if (chunks == 1 && rest != 0)
      t.sampleToChunk = {{1, rest, 1}};
    else if (chunks > 0) {
      // Two entries cover a full run and a shorter last chunk. 50000 samples at 24000 per chunk
      // make 3 chunks with a rest of 2000: {1, 24000, 1} holds for chunks 1 and 2, {3, 2000, 1}
      // for the last.
      t.sampleToChunk = {{1, m_perChunk, 1}};
      if (rest != 0) t.sampleToChunk.push_back({chunks, rest, 1});
    }
    t.sampleSize = 1;
    t.sampleCount = uint32_t(m_samplesWritten);
    t.chunkOffsets = pair.chunkOffsets;
    // The track's time scale is the sample rate, so each sample lasts one unit.
    if (m_samplesWritten > 0) t.timeToSample = {{uint32_t(m_samplesWritten), 1}};
  }
  if (m_videoSet) {
    tffa::debugPrint("Duratuion Interval = %d TimeScaleconstant %d FrameCount %d \n", int(frameDuration),
                     int(videoScale), int(m_frameCount));
    QTTrack& t = *m_movie.AddTrack();
    common(t, TrackKind::Video);
    tffa::debugPrint("m_nDurationInterval = %d\n", int(frameDuration));
    t.timeScale = videoScale;
    t.width = m_width << 16;
    t.height = m_height << 16;
    t.handlerSubtype = fourcc("vide");
    t.handlerName = "Apple Video Media Handler";
    QTSampleDescription& d = t.descriptions[0];
    d.format = m_codec;
    d.vendor = fourcc("DV00");
    d.temporalQuality = 0;
    d.spatialQuality = 512;
    d.width = uint16_t(m_width);
    d.height = uint16_t(m_height);
    d.compressorName = "Tarnfell QT";
    d.depth = 24;
    d.colorTableId = -1;
    // Each frame is a chunk of its own with its own offset, so audio blocks may lie between
    // frames, and the bytes written per frame may differ from the sample size declared.
    t.sampleToChunk = {{1, 1, 1}};
    t.sampleSize = m_sampleBytes;
    t.sampleCount = m_frameCount;
    t.chunkOffsets = m_videoOffsets;
    if (m_frameCount > 0) t.timeToSample = {{m_frameCount, frameDuration}};
  }
}

int CQTFileAdapter::CloseWrite(int) {
  MutexHold hold(*this);
  // Failing here leaves the movie open with its state untouched, so the caller may call CloseWrite
  // again.
  if (!hold.held()) return 0;
  if (!m_open || m_closed) return fail("no movie is open for writing"), 0;
  // A write that failed on the way lost only itself: the frames and chunks
  // listed were written whole, and the room closing needs was kept behind
  // them, so the movie is finished with what it holds.
  const std::string earlier = m_stream.failed() ? m_stream.error() : m_lastError;
  // A stream that has failed must be cleared before the closing writes can go through it.
  m_stream.clearFailure();
  bool ok = true;
  if (m_audioSet && m_chunkFill > 0) ok = writeAudioChunk();
  if (ok && m_videoSet && m_timeCode.hasTimeCodeTrack) {
    AlignedBuffer page(kPage);
    const int frames = m_timeCode.start.toFrames(m_timeCode.start.mode);
    // A start time that cannot be turned into a frame number is stored as 0.
    const uint32_t value = frames < 0 ? 0 : uint32_t(frames);
    // The frame number is stored with the highest byte first: 90000 is 0x00015F90 and becomes 00
    // 01 5F 90.
    page.data()[0] = uint8_t(value >> 24);
    page.data()[1] = uint8_t(value >> 16);
    page.data()[2] = uint8_t(value >> 8);
    page.data()[3] = uint8_t(value);
    // Noted before the write moves the position; buildModel uses it as the chunk offset of the
    // time-code track.
    m_timeCode.sampleOffset = INT64(m_stream.filePosition());
    ok = m_stream.WriteFile(page.data(), kPage);
  }
  bool is64 = false;
  // The size of the media data decides is64, so 'mdat' must be closed before buildModel, which
  // passes the flag on to every track.
  if (ok) ok = m_stream.CloseMediaData(m_mdat, m_largeThreshold, &is64, m_metaBlock, kMetaBlockBytes);
  if (ok) {
    buildModel(is64);
    m_movie.Write(m_stream);
    ok = m_stream.Flush();
  }
  // The room kept and not used goes back.
  if (ok && m_fileEnd > m_stream.filePosition() && !setFileEnd(m_stream.filePosition()))
    ok = fail("the room kept for the movie's index could not be given back, system error " +
              std::to_string(GetLastError()));
  if (!ok)
    fail(m_stream.error().empty() ? m_lastError : m_stream.error());
  else
    m_lastError = earlier;
  // From here the state is reset whether or not closing worked, so a failed close cannot be
  // repeated.
  closeFileHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
  m_stream.attach(INVALID_HANDLE_VALUE, 0);
  m_is64 = is64;
  m_frameCount = 0;
  // With a frame size of 0, OpenWrite refuses video until SetVideoFormat has run again.
  m_frameSize = 0;
  m_samplesWritten = 0;
  m_pairs.clear();
  m_closed = true;
  m_open = false;
  return ok ? 1 : 0;
}

// Counts frames written while a movie is being written, and playable frames after OpenRead; both
// kinds of close set it to 0.
int CQTFileAdapter::GetFrameCount() { return int(m_frameCount); }
int CQTFileAdapter::GetFrameSize() { return int(m_frameSize); }

// ---------------------------------------------------------------- reading

void CQTFileAdapter::resetReadState() {
  closeFileHandle(m_file);
  closeFileHandle(m_audioFile);
  m_file = m_audioFile = INVALID_HANDLE_VALUE;
  // m_videoTrack and the entries of m_sound point into m_movie.tracks, so openMovie has to come
  // through here before it clears the tracks.
  m_videoTrack = nullptr;
  m_sound.clear();
  m_staging.clear();
  m_staging.shrink_to_fit();
  m_frameCount = 0;
  m_frameSize = 0;
  m_width = m_height = 0;
  m_is64 = false;
  m_perChunk = 0;
}

int CQTFileAdapter::OpenRead(int) {
  TFFA_FileInfo info;
  return OpenReadWithInfo(&info) == 1 ? 1 : 0;
}

int CQTFileAdapter::OpenReadAt(int frame, int sample, int flags) {
  if (OpenRead(flags) != 1) return 0;
  // Passes on the result of Seek, so 0 can also mean that the file opened but neither position was
  // usable.
  return Seek(frame, sample);
}

int CQTFileAdapter::OpenReadWithInfo(Info* info) {
  const int opened = openMovie(info);
  // A record of the wrong kind fails without a reason text, and then nothing is logged.
  if (!opened && !m_lastError.empty())
    logPrint("ERROR CQTFileAdapter::OpenRead %s: %s\n", m_fileName != nullptr ? m_fileName : "",
             m_lastError.c_str());
  return opened;
}

int CQTFileAdapter::openMovie(Info* info) {
  m_lastError.clear();
  if (info == nullptr || (info->kind != kInfoFile && info->kind != kInfoQuickTime)) return 0;
  if (m_fileName == nullptr) return fail("no file name"), 0;
  const bool shared = static_cast<TFFA_FileInfo*>(info)->sharedRead != 0;
  resetReadState();
  m_movie.tracks.clear();
  m_timeCode = QTTimecodeTrack{};
  m_mediaData.clear();
  m_timeCodeInMediaData = false;
  m_sectorSize = uint32_t(sectorSizeOfPath(m_fileName));
  m_samplesWritten = 0;
  m_videoFrame = 0;
  m_audioPosition = 0;

  // This handle serves the atom walk, the audio and unaligned frames. The handle for aligned frame
  // reads is opened last, once the movie is known to be usable.
  m_audioFile = scsi_open_file(m_fileName, false, false, shared, false);
  if (m_audioFile == INVALID_HANDLE_VALUE) return fail("the movie file could not be opened"), 0;
  LARGE_INTEGER size{};
  GetFileSizeEx(m_audioFile, &size);
  m_fileSize = uint64_t(size.QuadPart);

  // Top level: the metadata block behind each 'mdat' before the first 'moov'.
  uint64_t pos = 0;
  bool haveMovie = false;
  while (pos + 8 <= m_fileSize) {
    uint8_t h[16];
    DWORD got = 0;
    // Asks for 16 bytes in case the header has a 64-bit size, but 8 are enough for a small last
    // atom.
    if (!readAt(m_audioFile, pos, h, 16, &got) || got < 8) break;
    uint64_t start = pos;
    uint64_t atomSize = be32(h);
    uint32_t type = be32(h + 4);
    uint64_t header = 8;
    // 'wide' is an 8-byte filler in front of another atom, so the header behind it is read in the
    // same round.
    if (type == fourcc("wide")) {
      start += 8;
      if (!readAt(m_audioFile, start, h, 8, &got) || got < 8) break;
      atomSize = be32(h);
      type = be32(h + 4);
      if (atomSize == 0)
        atomSize = m_fileSize - start;
      else if (atomSize < 8)
        atomSize = 8;
    } else if (atomSize == 1) {
      if (got < 16) break;
      atomSize = uint64_t(be32(h + 8)) << 32 | be32(h + 12);
      header = 16;
      if (atomSize < 16) atomSize = 16;
    } else if (atomSize == 0) {
      atomSize = m_fileSize - start;
    } else if (atomSize < 8) {
      // A size below the header's own length is raised to it. Without that `pos` might not advance
      // and the walk would not end.
      atomSize = 8;
    }
    if (type == fourcc("mdat")) {
      // Compared by subtraction, because start + atomSize could overflow with a damaged 64-bit
      // size. Media data running past the file is cut at its end.
      const uint64_t end = atomSize > m_fileSize - start ? m_fileSize : start + atomSize;
      if (start + header <= end) m_mediaData.emplace_back(start + header, end);
      uint8_t block[kMetaBlockBytes];
      // Read into a local block first, so a short read leaves the earlier m_metaBlock alone.
      if (!haveMovie && readAt(m_audioFile, start + header, block, sizeof block, &got) && got == sizeof block)
        std::memcpy(m_metaBlock, block, sizeof block);
    } else if (type == fourcc("moov") && !haveMovie) {
      // The atom must lie whole inside the file, and the size limit also keeps the cast to DWORD
      // below exact.
      if (atomSize > m_fileSize - start || atomSize > kMaxMovieAtom)
        return fail("'moov' passes the end of the file"), 0;
      std::vector<uint8_t> moov;
      try {
        moov.resize(size_t(atomSize));
      } catch (const std::bad_alloc&) {
        return fail("out of memory for 'moov'"), 0;
      }
      if (!readAt(m_audioFile, start, moov.data(), DWORD(atomSize), &got) || got != atomSize)
        return fail("'moov' could not be read"), 0;
      QTReader in(moov.data(), moov.size());
      in.seek(header);
      std::string error;
      if (!m_movie.Read(in, moov.size(), error)) return fail("bad movie: " + error), 0;
      haveMovie = true;
      // The rest of the top level is walked only for its media data.
    }
    // Stops before `pos` can wrap round to a smaller value and repeat atoms.
    if (atomSize > UINT64_MAX - start) break;
    pos = start + atomSize;
  }
  if (!haveMovie) return fail("no 'moov' atom"), 0;

  for (auto& t : m_movie.tracks) {
    // With several video tracks the last one wins, while the sound tracks are all kept.
    if (t->kind == TrackKind::Video) m_videoTrack = t.get();
    if (t->kind == TrackKind::Sound) m_sound.push_back(SoundCursor{t.get(), 0, 0, 0});
  }
  if (m_videoTrack == nullptr && m_sound.empty()) return fail("the movie has neither video nor sound"), 0;

  if (m_videoTrack != nullptr) {
    QTTrack& v = *m_videoTrack;
    if (v.descriptions.empty()) return fail("video track without a sample description"), 0;
    uint32_t duration = 0;
    uint64_t total = 0;
    for (const auto& e : v.timeToSample) total += e.first;
    m_videoFirst = 0;
    uint64_t frames = 0;
    if (!v.edits.empty()) {
      const QTEdit& edit = v.edits.front();
      // A start above 0 skips leading frames: a media time of 1000 with frames of 100 units makes
      // frame 10 the first. Zero and negative times start at frame 0.
      if (edit.mediaTime > 0)
        m_videoFirst = samplesBefore(v, uint64_t(edit.mediaTime), &duration);
      else
        samplesBefore(v, 0, &duration);
      // The edit's duration is in the movie time scale, frames in the media's.
      if (duration != 0 && m_movie.timeScale != 0) {
        // An edit of 6000 at movie scale 600 is 6000 * 2500 / 600 = 25000 units at media scale
        // 2500, or 250 frames of 100.
        const double media = double(edit.duration) * v.timeScale / m_movie.timeScale;
        frames = uint64_t(std::llround(media / duration));
      }
    } else {
      samplesBefore(v, 0, &duration);
    }
    if (frames == 0) frames = total;
    // Clamped before the subtraction below, which is unsigned and would wrap.
    if (m_videoFirst > total) m_videoFirst = total;
    frames = std::min(frames, total - m_videoFirst);
    // An edit starting past the table gave no duration, so the first entry's is used.
    if (duration == 0 && !v.timeToSample.empty()) duration = v.timeToSample.front().second;
    m_frameDuration = duration;
    // The cap keeps the count positive when GetFrameCount returns it as int.
    m_frameCount = uint32_t(std::min<uint64_t>(frames, 0x7FFFFFFF));
    m_width = v.width >> 16;
    m_height = v.height >> 16;
    m_frameSize = v.sampleSize;
    if (m_frameSize > (1u << 30)) return fail("video frames too large"), 0;
    // A caller converts a frame at the size the movie declares, so frames of a
    // known layout must be just that size.
    const int memoryFormat = memoryFormatOf(v.descriptions.front().format);
    // Codecs unknown to memoryFormatOf, and tracks without one common sample size, pass without
    // this check.
    if (memoryFormat >= 0 && m_frameSize != 0 &&
        frameBytesByMemoryFormat(memoryFormat, int(m_width), int(m_height)) != m_frameSize)
      return fail("the frame size does not match the picture size"), 0;
  }
  if (!m_sound.empty()) {
    const QTSampleDescription* first = nullptr;
    m_channels = 0;
    for (SoundCursor& c : m_sound) {
      if (c.track->descriptions.empty()) return fail("sound track without a sample description"), 0;
      const QTSampleDescription& d = c.track->descriptions.front();
      if (first == nullptr) first = &d;
      // Samples are delivered at each track's own size; tracks whose sample
      // size cannot be delivered alongside the first one's are refused.
      if (d.sampleSize == 0 || d.sampleSize % 8 != 0 || d.sampleSize > 32 || d.channels == 0 ||
          d.channels > 64)
        return fail("sound track with an unreadable sample layout"), 0;
      if (d.sampleSize != first->sampleSize) return fail("sound tracks differ in sample size"), 0;
      // Bytes for one sample of all the track's channels: 24-bit stereo gives 3 * 2 = 6.
      c.frameBytes = uint32_t(d.sampleSize / 8) * d.channels;
      c.channels = d.channels;
      m_channels += d.channels;
      // The first edit's media time picks a sound track's first sample as it
      // does the video track's.
      uint32_t unused = 0;
      if (!c.track->edits.empty() && c.track->edits.front().mediaTime > 0)
        c.first = samplesBefore(*c.track, uint64_t(c.track->edits.front().mediaTime), &unused);
    }
    m_bitsPerSample = first->sampleSize;
    m_sampleRate = int(first->sampleRate);
    uint64_t samples = 0;
    for (const auto& e : m_sound.front().track->timeToSample) samples += e.first;
    // The first sound track sets the length for all. The clamp gives 0 when the edit starts past
    // the last sample.
    m_audioDuration = samples - std::min(samples, m_sound.front().first);
    m_staging.resize(kStagingBytes);
    tffa::debugPrint("Audio Duration  = %d\n", int(m_audioDuration));
  }
  findTimeCode();
  parseMetaBlock();
  m_file = scsi_open_file(m_fileName, false, true, shared, false);
  if (m_file == INVALID_HANDLE_VALUE) return fail("the movie file could not be opened for frames"), 0;
  return 1;
}

void CQTFileAdapter::findTimeCode() {
  const QTTrack* referring = nullptr;
  if (m_videoTrack != nullptr && !m_videoTrack->referenceIds.empty() &&
      m_videoTrack->referenceType == fourcc("tmcd"))
    referring = m_videoTrack;
  // The video track's reference is preferred; without one, the last sound track that has a
  // reference counts.
  if (referring == nullptr)
    for (const SoundCursor& c : m_sound)
      if (!c.track->referenceIds.empty() && c.track->referenceType == fourcc("tmcd")) referring = c.track;
  if (referring == nullptr) return;
  const uint32_t id = referring->referenceIds.front();
  const QTTrack* tc = nullptr;
  for (const auto& t : m_movie.tracks)
    if (t->trackId == id && t->kind == TrackKind::BaseMedia) tc = t.get();
  if (tc == nullptr) return;
  // Set as soon as the track exists, even when it has no chunk to read a start from.
  m_timeCode.hasTimeCodeTrack = 1;
  if (tc->chunkOffsets.empty()) return;
  m_timeCode.sampleOffset = INT64(tc->chunkOffsets.front());
  // The first sample, as the track's own tables size it, must hold the frame
  // number and lie whole inside the media data.
  const uint64_t first = tc->chunkOffsets.front();
  // A common sample size takes precedence; when it is 0, the first entry of the per-sample table
  // counts, and a missing table gives 0, which fails the test below.
  const uint64_t bytes = tc->sampleSize != 0       ? tc->sampleSize
                         : tc->sampleSizes.empty() ? 0
                                                   : tc->sampleSizes.front();
  if (bytes >= 4)
    for (const auto& [from, to] : m_mediaData)
      if (first >= from && first <= to && bytes <= to - first) m_timeCodeInMediaData = true;
  m_is64 = tc->offsets64;
  uint8_t value[4];
  DWORD got = 0;
  const bool read = readAt(m_audioFile, tc->chunkOffsets.front(), value, 4, &got) && got == 4;
  if (tc->descriptions.empty()) return;
  const QTSampleDescription& d = tc->descriptions.front();
  const int mode = modeFor(d.numberOfFrames, (d.tcFlags & 1) != 0);
  m_timeCode.start.mode = mode;
  if (d.hasName) m_timeCode.start.text = d.name;
  // The stored number is brought into one day: at 25 frames a day has 2160000, so 2160025 becomes
  // 25, one second. A known mode also guarantees that the divisor is not 0.
  if (mode != 0 && read)
    m_timeCode.start.fromFrames(be32(value) % (uint32_t(d.numberOfFrames) * 86400u), mode);
}

void CQTFileAdapter::parseMetaBlock() {
  if (std::memcmp(m_metaBlock, kMetaMarker, kMetaMarkerPrefixLength) != 0) return;
  m_timeCode.hasMarker = 1;
  // One byte longer than the field and zeroed, so the text is terminated even if the block's field
  // is full.
  char text[kMetaTimeCode2At - kMetaTimeCodeAt + 1] = {};
  std::memcpy(text, m_metaBlock + kMetaTimeCodeAt, kMetaTimeCode2At - kMetaTimeCodeAt);
  m_timeCode.marker.fromString(text);
  const char* name = reinterpret_cast<const char*>(m_metaBlock + kMetaNameAt);
  // The length is bounded by the end of the block, as the name may have no terminator.
  m_timeCode.marker.text.assign(name, strnlen(name, kMetaBlockBytes - kMetaNameAt));
}

bool CQTFileAdapter::locate(const QTTrack& t, uint64_t sample, uint64_t* chunk, uint64_t* index,
                            uint64_t* left) const {
  // Entries are runs that last until the next entry's first chunk. With {1, 24000}, {3, 2000} and
  // 3 chunks, sample 49000 passes the first run's 48000 and lands in chunk index 2 at sample 1000,
  // with 1000 left.
  const uint64_t chunks = t.chunkOffsets.size();
  uint64_t before = 0;
  for (size_t i = 0; i < t.sampleToChunk.size(); ++i) {
    const QTSampleToChunk& e = t.sampleToChunk[i];
    // Chunks are numbered from 1 in the table. The zero test on samplesPerChunk protects the
    // divisions below.
    if (e.firstChunk == 0 || e.firstChunk > chunks || e.samplesPerChunk == 0) return false;
    // One past the run's last chunk; the final entry reaches to the end of the chunk list.
    uint64_t endChunk = chunks + 1;
    if (i + 1 < t.sampleToChunk.size())
      endChunk = std::min<uint64_t>(t.sampleToChunk[i + 1].firstChunk, endChunk);
    // Entries must ascend, otherwise the unsigned difference below would wrap.
    if (endChunk <= e.firstChunk) return false;
    const uint64_t covered = (endChunk - e.firstChunk) * e.samplesPerChunk;
    if (sample < before + covered) {
      const uint64_t k = (sample - before) / e.samplesPerChunk;
      *chunk = e.firstChunk - 1 + k;
      *index = (sample - before) % e.samplesPerChunk;
      *left = e.samplesPerChunk - *index;
      return *chunk < chunks;
    }
    before += covered;
  }
  return false;
}

// Returns 1 for a video position set, 2 for audio, 3 for both. A negative argument leaves that
// position alone, and a sample past the end is accepted here but yields nothing when read.
int CQTFileAdapter::Seek(INT64 frame, INT64 sample) {
  int result = 0;
  if (frame >= 0 && m_videoTrack != nullptr) {
    if (uint64_t(frame) < m_frameCount) {
      m_videoFrame = uint64_t(frame);
      result = 1;
    }
  }
  if (sample >= 0 && !m_sound.empty()) {
    m_audioPosition = uint64_t(sample);
    result += 2;
  }
  return result;
}

// The extra page gives room for the aligned path of ReadVideoFrame, which reads whole pages: a
// frame of 10000 bytes takes 12288.
int CQTFileAdapter::GetFrameBufferSize() { return int(m_frameSize + kPage); }

int CQTFileAdapter::GetAudioSampleCount() { return int(std::min<uint64_t>(m_audioDuration, 0x7FFFFFFF)); }

// Returns the number of sound tracks, not channels: two stereo tracks give 2, with 4 in
// `channels`. The pointers may be null.
int CQTFileAdapter::GetAudioFormat(int* bits, int* rate, int* channels) {
  if (m_sound.empty()) {
    if (bits) *bits = 0;
    if (rate) *rate = 0;
    if (channels) *channels = 0;
    return 0;
  }
  if (bits) *bits = m_bitsPerSample;
  if (rate) *rate = m_sampleRate;
  if (channels) *channels = m_channels;
  return int(m_sound.size());
}

int CQTFileAdapter::GetVideoFormat(int* height, int* width, int* frameBytes, float* fps) {
  if (m_audioFile == INVALID_HANDLE_VALUE || m_height == 0 || m_width == 0) return 0;
  if (height) *height = int(m_height);
  if (width) *width = int(m_width);
  if (frameBytes) *frameBytes = int(m_frameSize);
  if (fps)
    *fps = m_videoTrack && m_frameDuration ? float(double(m_videoTrack->timeScale) / m_frameDuration) : -1.0f;
  return 1;
}

int CQTFileAdapter::ReadVideoFrame(Info& frame) {
  if (frame.kind != kInfoVideoFrame && frame.kind != kInfoQTFrame && frame.kind != kInfoDPXFrame) return 0;
  auto& request = static_cast<TFFA_VideoFrameInfo&>(frame);
  if (m_file == INVALID_HANDLE_VALUE || m_videoTrack == nullptr || m_frameSize == 0 ||
      request.buffer == nullptr)
    return 0;
  if (m_videoFrame >= m_frameCount) return fail("past the last frame"), 0;
  uint64_t chunk = 0, index = 0, left = 0;
  // The caller's frame 0 is the first frame of the edit, so m_videoFirst is added before the
  // lookup.
  if (!locate(*m_videoTrack, m_videoFirst + m_videoFrame, &chunk, &index, &left))
    return fail("frame lies outside the sample tables"), 0;
  const uint64_t offset = m_videoTrack->chunkOffsets[chunk] + index * uint64_t(m_frameSize);
  if (offset >= m_fileSize || m_frameSize > m_fileSize - offset)
    return fail("frame lies past the end of the file"), 0;
  DWORD got = 0;
  bool ok;
  // The unbuffered handle needs both the file offset and the buffer address on a page boundary.
  const bool aligned = offset % kPage == 0 && reinterpret_cast<uintptr_t>(request.buffer) % kPage == 0;
  if (aligned) {
    const DWORD length = DWORD((uint64_t(m_frameSize) + kPage - 1) / kPage * kPage);
    // The rounded length may reach past the end of the file, so getting just the frame's bytes is
    // enough.
    ok = readAt(m_file, offset, request.buffer, length, &got) && got >= m_frameSize;
  } else {
    // Frames of other writers need not start on a sector: read them through
    // the buffered handle.
    ok = readAt(m_audioFile, offset, request.buffer, m_frameSize, &got) && got == m_frameSize;
  }
  if (!ok) {
    tffa::debugPrint("ReadFile Error %d\n", int(GetLastError()));
    return fail("frame read failed"), 0;
  }
  request.dataOffset = 0;
  // Advances after success only, so a failed read can be tried again at the same frame.
  ++m_videoFrame;
  return 1;
}

// Returns the samples per channel delivered, which is less than `count` at the end of the sound or
// after a failed read. `offset` is in bytes.
int CQTFileAdapter::ReadAudioSamples(int, void* buffer, int offset, int count) {
  if (m_sound.empty() || m_audioFile == INVALID_HANDLE_VALUE || buffer == nullptr || count <= 0 || offset < 0)
    return 0;
  // Every track is delivered: the channel count reported counts them all.
  const size_t delivered = m_sound.size();
  uint32_t stagingFrame = 0;
  for (const SoundCursor& c : m_sound) stagingFrame += c.frameBytes;
  uint8_t* out = static_cast<uint8_t*>(buffer) + offset;
  int done = 0;
  while (done < count) {
    uint64_t batch = uint64_t(count - done);
    // Keeps the batch small enough for the data of every track to fit in m_staging together.
    batch = std::min<uint64_t>(batch, m_staging.size() / stagingFrame);
    std::vector<uint64_t> offsets(m_sound.size());
    for (size_t i = 0; i < m_sound.size(); ++i) {
      const QTTrack& t = *m_sound[i].track;
      uint64_t chunk = 0, index = 0, left = 0;
      if (!locate(t, m_sound[i].first + m_audioPosition, &chunk, &index, &left)) return done;
      offsets[i] = t.chunkOffsets[chunk] + index * m_sound[i].frameBytes;
      // Cut to the shortest run left in any track's chunk, so that one contiguous read per track
      // covers the batch.
      batch = std::min(batch, left);
    }
    if (batch == 0) return done;
    size_t at = 0;
    std::vector<size_t> starts(m_sound.size());
    for (size_t i = 0; i < m_sound.size(); ++i) {
      const DWORD bytes = DWORD(batch * m_sound[i].frameBytes);
      DWORD got = 0;
      if (!readAt(m_audioFile, offsets[i], m_staging.data() + at, bytes, &got) || got != bytes) return done;
      starts[i] = at;
      at += bytes;
    }
    // The card and every caller take little-endian samples, and 8-bit ones
    // unsigned as WAVE and AVI files hold them: 'twos' and 'sowt' store 8-bit
    // sound signed, 'raw ' unsigned.
    for (size_t i = 0; i < m_sound.size(); ++i) {
      const QTSampleDescription& d = m_sound[i].track->descriptions.front();
      const size_t bytes = size_t(batch) * m_sound[i].frameBytes;
      if (d.bigEndian) swapSamples(m_staging.data() + starts[i], bytes, d.sampleSize / 8);
      // Flipping the top bit turns signed into unsigned: silence 0x00 becomes 0x80, and 0xFF (-1)
      // becomes 0x7F.
      if (d.sampleSize == 8 && (d.format == fourcc("twos") || d.format == fourcc("sowt")))
        for (size_t b = 0; b < bytes; ++b) m_staging[starts[i] + b] ^= 0x80;
    }
    // Interleaves the tracks again: for each sample time, the channels of track 0, then track 1
    // and so on.
    for (uint64_t s = 0; s < batch; ++s) {
      for (size_t i = 0; i < delivered; ++i) {
        const uint32_t fb = m_sound[i].frameBytes;
        std::memcpy(out, m_staging.data() + starts[i] + s * fb, fb);
        out += fb;
      }
    }
    done += int(batch);
    // Advanced batch by batch, so after an early return the position matches the count returned.
    m_audioPosition += batch;
  }
  return done;
}

int CQTFileAdapter::GetFileInfo(Info& info) {
  if (info.kind != kInfoFile && info.kind != kInfoQuickTime) return 0;
  auto& fi = static_cast<TFFA_FileInfo&>(info);
  // Turns false for an unknown codec or sound format, yet the other fields are still filled, so a
  // result of 0 can come with usable data.
  bool ok = true;
  fi.hasVideo = m_videoTrack != nullptr;
  if (m_videoTrack != nullptr) {
    int h = 0, w = 0, bytes = 0;
    float fps = 0;
    GetVideoFormat(&h, &w, &bytes, &fps);
    fi.frame_height = h;
    fi.frame_width = w;
    fi.frameBytes = bytes;
    fi.video_mode = TFFA_NO_VIDEO_MODE;
    fi.frameDuration = m_frameDuration;
    fi.timeScale = m_videoTrack->timeScale;
    if (m_frameDuration != 0) {
      int cursor = 0;
      const VideoModeInfo* row =
          VideoModeTable::match(w, h, double(m_videoTrack->timeScale) / m_frameDuration, -1, -1, -1, &cursor);
      if (row != nullptr) {
        // A matching table row replaces the movie's own time scale and frame duration, which may
        // express the same rate in other numbers.
        fi.video_mode = row->videoMode;
        fi.frameDuration = row->frameDuration;
        fi.timeScale = row->timeScale;
      }
    }
    const uint32_t format =
        m_videoTrack->descriptions.empty() ? 0 : m_videoTrack->descriptions.front().format;
    switch (format) {
      case fourcc("DV10"):
        fi.memory_format = MEM_FMT_LS10;
        fi.file_format = 1;
        break;
      case fourcc("yuvs"):
        fi.memory_format = MEM_FMT_LS8;
        break;
      case fourcc("v210"):
        fi.memory_format = MEM_FMT_V210;
        fi.file_format = 2;
        break;
      case fourcc("2vuy"):
        fi.memory_format = MEM_FMT_2VUY;
        fi.file_format = 1;
        break;
      default:
        ok = false;
    }
    if (info.kind == kInfoQuickTime) {
      auto& qi = static_cast<TFFA_QuickTimeInfo&>(info);
      qi.framesPerSecond = fps;
      qi.frameBufferSize = GetFrameBufferSize();
      // The codec's highest byte comes first, which spells it in reading order: 'v', '2', '1',
      // '0'.
      for (int i = 0; i < 4; ++i) qi.codec[i] = char(format >> (24 - 8 * i));
      qi.codecEnd = 0;
      qi.frameCount = int(m_frameCount);
    }
  }
  fi.sampleCount = INT64(m_audioDuration);
  int bits = 0, rate = 0, channels = 0;
  GetAudioFormat(&bits, &rate, &channels);
  fi.bitsPerSample = bits;
  fi.sampleRate = rate;
  fi.channels = channels;
  if (m_sound.empty()) fi.sampleCount = 0;
  fi.hasAudio = bits > 0;
  if (info.kind == kInfoQuickTime) {
    auto& qi = static_cast<TFFA_QuickTimeInfo&>(info);
    qi.timeCode.hasMarker = m_timeCode.hasMarker;
    static_cast<TimeCode&>(qi.timeCode.marker) = m_timeCode.marker;
    qi.timeCode.marker.mode = m_timeCode.marker.mode;
    qi.timeCode.hasTimeCodeTrack = m_timeCode.hasTimeCodeTrack;
    static_cast<TimeCode&>(qi.timeCode.start) = m_timeCode.start;
    qi.timeCode.start.mode = m_timeCode.start.mode;
    qi.timeCode.sampleOffset = m_timeCode.sampleOffset;
    // 0 means no sound or an unknown format, 1 big-endian, 2 little-endian.
    qi.audioByteOrder = 0;
    if (!m_sound.empty()) {
      const uint32_t format = m_sound.front().track->descriptions.front().format;
      if (format == fourcc("sowt") || format == fourcc("twos") || format == fourcc("in24") ||
          format == fourcc("in32"))
        qi.audioByteOrder = m_sound.front().track->descriptions.front().bigEndian ? 1 : 2;
      else
        ok = false;
    }
  }
  return ok ? 1 : 0;
}

void CQTFileAdapter::composeMetaBlock() {
  uint8_t image[kMetaComposedBytes] = {};
  std::memcpy(image, kMetaMarker, sizeof kMetaMarker);
  TimeCode tc;
  const int mode = m_timeCode.start.mode;
  // Other modes have no frame rate to convert with, so the default time code is written.
  if (mode >= 1 && mode <= 8) tc.fromFrames(unsigned(m_blockStartTimeCode), mode);
  char text[16] = {};
  tc.toString(text, ':');
  // Copies 11 characters, the length of 00:00:00:00, without a terminator.
  std::memcpy(image + kMetaTimeCodeAt, text, 11);
  std::memcpy(image + kMetaTimeCode2At, text, 11);
  const uint32_t v = uint32_t(m_markerValue);
  // Stored with the lowest byte first, unlike the frame number in the time-code track: 0x01020304
  // becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) image[kMetaMarkerValueAt + i] = uint8_t(v >> (8 * i));
  std::memcpy(m_metaBlock, image, sizeof image);
}

int CQTFileAdapter::CloseRead() {
  // Replaces the block read from the file, so GetMetaData must be called before CloseRead to get
  // the movie's own.
  composeMetaBlock();
  resetReadState();
  return 1;
}

int CQTFileAdapter::ModifyFile(Info& info) {
  if (info.kind != kInfoQuickTimeModify) return 0;
  const auto& change = static_cast<const TFFA_QuickTimeModify&>(info);
  if (change.changeStartTimeCode != 1 || m_fileName == nullptr) return 0;
  TFFA_QuickTimeInfo movie;
  int described = 0;
  bool inMediaData = false;
  {
    // A separate reader: this adapter's model and block stay as they are.
    CQTFileAdapter reader;
    reader.SetFileName(m_fileName);
    if (reader.OpenRead(0) == 1) described = reader.GetFileInfo(movie);
    inMediaData = reader.m_timeCodeInMediaData;
    // Closes the reader's handles before the same file is opened for writing below.
    reader.CloseRead();
  }
  if (!described || !movie.timeCode.hasTimeCodeTrack || movie.timeCode.sampleOffset <= 0)
    return fail("the movie has no readable time-code track"), 0;
  // Anywhere else the four bytes would land in the movie's own structures or
  // past its end.
  if (!inMediaData) return fail("the time-code sample lies outside the media data"), 0;
  // The new time is counted in the mode of the movie's own track, since its sample description
  // stays unchanged.
  const int frames = change.startTimeCode.toFrames(movie.timeCode.start.mode);
  if (frames < 0) return fail("the time-code track has no known mode"), 0;
  HANDLE file = scsi_open_file(m_fileName, false, false, true, false);
  if (file == INVALID_HANDLE_VALUE) return fail("the movie file could not be opened"), 0;
  const INT64 at = setFilePosition(file, movie.timeCode.sampleOffset, FILE_BEGIN);
  const uint8_t value[4] = {uint8_t(frames >> 24), uint8_t(frames >> 16), uint8_t(frames >> 8),
                            uint8_t(frames)};
  DWORD written = 0;
  // Succeeds only when the position was reached, all 4 bytes went out and the flush to disk
  // worked.
  const bool ok = at == movie.timeCode.sampleOffset && WriteFile(file, value, 4, &written, nullptr) &&
                  written == 4 && FlushFileBuffers(file);
  closeFileHandle(file);
  return ok ? 1 : (fail("the new start time code could not be written"), 0);
}

// Returns nullptr when memory runs out instead of throwing; the caller must test for it.
CTarnFormatAdapter* newQuickTimeFileAdapter() { return new (std::nothrow) CQTFileAdapter(); }
