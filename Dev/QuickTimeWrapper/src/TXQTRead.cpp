// Reading: own movies by their data header, other v210 movies through
// QuickTime.
#include <algorithm>
#include <cstring>

#include "TXQTPremiere.h"
#include "header.h"
#include "movie_internal.h"
#include "runtime_binding.h"

using namespace txqt;

namespace {

// Opens a movie for reading and hands out its frames and audio by one of two routes.
// OpenForReading loads the header and lets markerOf choose: a marked file is described by its own
// fields and read at computed offsets, while a file without a marker is examined through
// QuickTime, which then locates samples whose bytes are still read straight from the file. Both
// routes fill m_info and, for video, m_slotBytes, so an open has to succeed before ReadImageFrame
// or ReadAudioFrame is called. Those two can continue from the last position, which they keep in
// m_lastFrameRead and m_audioReadPos.
constexpr uint32_t kV210 = 'v' << 24 | '2' << 16 | '1' << 8 | '0';
constexpr uint32_t kTwos = 't' << 24 | 'w' << 16 | 'o' << 8 | 's';
constexpr uint32_t kSowt = 's' << 24 | 'o' << 16 | 'w' << 8 | 't';
constexpr uint32_t kRaw = 'r' << 24 | 'a' << 16 | 'w' << 8 | ' ';
// OpenThroughQuickTime copies sizeof v.codec bytes from this text, so it must not be shorter than
// that field.
const char kQuickTimeCodec[] = "10-bit YUV422 QT 10-bit YUV422 Codec";

// Text fields in the file may fill their width without a terminator, so the length search stops at
// fromBytes. Clearing the target first and copying at most toBytes - 1 characters keeps the result
// terminated: 18 characters going into a 12-byte target leave 11 and a zero.
void readText(char* to, size_t toBytes, const uint8_t* from, size_t fromBytes) {
  std::memset(to, 0, toBytes);
  std::memcpy(to, from, std::min(toBytes - 1, strnlen(reinterpret_cast<const char*>(from), fromBytes)));
}

}  // namespace

int TXQTPremiere::OpenForReading(const char* path, int mode, int withAudio) {
  std::strcpy(m_path, path);
  // The create flag is masked out so that opening for reading cannot ask for a new file.
  int result = m_data.Open(path, dataFileMode(path, mode & ~TXQT_MODE_CREATE));
  if (result != 0) return result;
  uint8_t* header = allocateAligned(kHeaderBytes);
  result = header == nullptr ? int(ERROR_NOT_ENOUGH_MEMORY) : m_data.ReadData(header, kHeaderBytes, 1);
  DWORD high = 0;
  const DWORD low = m_data.GetFileSize(&high);
  // A file shorter than the header is refused even when the read itself reported success, since
  // the fields would then be read from bytes the file never supplied. The size is joined from two
  // 32-bit halves, so high 1 and low 0 means 4 GiB.
  if (result == 0 && (uint64_t(high) << 32 | low) < kHeaderBytes) result = TXQT_ERR_HEADER;
  if (result != 0) {
    freeAligned(header);
    m_data.Close();
    return TXQT_ERR_HEADER;
  }
  // Both open routes set just the fields they know, so whatever they leave alone has to be zero
  // and not a value from an earlier movie.
  std::memset(static_cast<void*>(&m_info), 0, sizeof m_info);
  m_info.recordSize = sizeof m_info;
  if (markerOf(header) != Marker::None)
    result = OpenOwnLayout(header);
  else
    result = OpenThroughQuickTime(withAudio);
  freeAligned(header);
  // The two open routes return as soon as something fails and leave their handles as they are;
  // this block is where a half-finished open is undone. The audio entries are further handles on
  // the movie itself and not side files, hence the false.
  if (result != 0) {
    ReleaseQuickTime();
    if (m_data.GetFileHandle() != INVALID_HANDLE_VALUE) m_data.Close();
    CloseAudioFiles(false);
  }
  return result;
}

// Translates the header block into m_info. The marker decides which fields exist, so a field that
// a layout lacks gets a fixed value and is not read from the block.
int TXQTPremiere::OpenOwnLayout(const uint8_t* header) {
  const Marker marker = markerOf(header);
  const uint8_t* b = header + kBlockAt;
  TXVideoFileInfoTag& v = m_info.video;
  TXAudioFileInfoTag& a = m_info.audio;
  // Just V16 and V17 carry the has-video flag and the stream table. With other markers the file
  // counts as video without audio.
  const bool withAudioFields = marker == Marker::V16 || marker == Marker::V17;
  m_info.hasVideo = withAudioFields ? int32_t(le32(b, block::kHasVideo) == 1) : 1;
  m_info.metaDataPresent = 1;
  defaultMetaData(m_info.metaData);
  // Other layouts keep the defaults set above. The field widths here have to match the ones
  // writeTexts uses when the block is written.
  if (marker == Marker::V17) {
    readText(m_info.metaData.timeCode, sizeof m_info.metaData.timeCode, b + block::kTimeCode, 18);
    readText(m_info.metaData.timeCode2, sizeof m_info.metaData.timeCode2, b + block::kTimeCode2, 18);
    readText(m_info.metaData.tapeName, sizeof m_info.metaData.tapeName, b + block::kTape, 40);
    readText(m_info.metaData.name2, sizeof m_info.metaData.name2, b + block::kName2, 40);
    readText(m_info.metaData.text5, sizeof m_info.metaData.text5, b + block::kText5,
             kBlockBytes - block::kText5);
  }
  if (m_info.hasVideo) {
    v.kind = int32_t(le32(b, block::kKind));
    v.bits = int32_t(le32(b, block::kBits));
    v.wordSize = int32_t(le32(b, block::kWord));
    v.width = int32_t(le32(b, block::kWidth));
    v.height = int32_t(le32(b, block::kHeight));
    v.timeScale = int32_t(le32(b, block::kTimeScale));
    v.frameDuration = int32_t(le32(b, block::kFrameDuration));
    v.frameBytes = int32_t(le32(b, block::kFrameBytes));
    v.slotBytes = int32_t(le32(b, block::kSlotBytes));
    // The stored number means different things by layout. V17 holds the value as it is used in
    // memory; V16 maps 1 and 2 to 0 and the rest to 1; older markers map 1 alone to 0. A stored 2
    // therefore becomes 2, 0 or 1 respectively.
    const uint32_t field = le32(b, block::kFieldMode);
    if (marker == Marker::V17)
      v.fieldMode = int32_t(field);
    else if (marker == Marker::V16)
      v.fieldMode = (field == 1 || field == 2) ? 0 : 1;
    else
      v.fieldMode = field == 1 ? 0 : 1;
    v.zeroOrOne = int32_t(le32(b, block::kZeroOrOne));
    v.frameCount = int32_t(le32(b, block::kFrameCount));
    v.pixelAspect = marker == Marker::V12 ? 0 : int32_t(le32(b, block::kPixelAspect));
    // Movies of another bit depth are turned away before their sizes are looked at, with a
    // different code from the one for a damaged header.
    if (v.bits != 10) return TXQT_ERR_NOTHING_OPEN;
    // Sizes from the file are checked before they size a read.
    if (v.width < 1 || v.width > 4096 || v.height < 1 || v.height > 4096 || v.frameBytes <= 0 ||
        v.frameBytes > kMaxFrameBytes || v.slotBytes < v.frameBytes || v.slotBytes > kMaxFrameBytes + 4096 ||
        v.slotBytes % 512 != 0 || v.frameCount < 0)
      return TXQT_ERR_HEADER;
    // ReadImageFrame multiplies this by the frame number and also reads this many bytes, so it is
    // set after the range checks have passed.
    m_slotBytes = uint32_t(v.slotBytes);
    m_videoOpen = true;
  }
  if (withAudioFields) {
    const uint32_t streams = le32(b, block::kStreams);
    // The count comes from the file and indexes m_audio, m_audioDataPos and m_audioLength below,
    // so it is limited before the loop runs.
    if (streams > uint32_t(kMaxAudioStreams)) return TXQT_ERR_HEADER;
    if (streams > 0) {
      a.hasAudio = 1;
      a.mustBeOne = int32_t(le32(b, block::kAudio));
      a.mustBeZero = int32_t(le32(b, block::kAudio + 4));
      a.channels = int32_t(le32(b, block::kAudio + 12));
      a.sampleRate = float(le32(b, block::kAudio + 16));
      a.bits = int32_t(le32(b, block::kAudio + 20));
      a.further104 = int32_t(le32(b, block::kAudio + 24));
      a.bits2 = int32_t(le32(b, block::kAudio + 28));
      a.streams = int32_t(streams);
      // Without video these two stay at the zero left by the memset in OpenForReading.
      a.timeScale = v.timeScale;
      a.frameDuration = v.frameDuration;
      // ReadAudioFrame divides by the frame size made from these two values, so zero or odd sizes
      // must not get past this point.
      if ((a.channels != 1 && a.channels != 2) || (a.bits != 16 && a.bits != 24 && a.bits != 32))
        return TXQT_ERR_HEADER;
      // Each stream gets its own handle on the movie, already placed at its first sample. Streams
      // can then be read in turn, and mixed with frames, without moving each other's file
      // position.
      for (uint32_t i = 0; i < streams; ++i) {
        m_audioDataPos[i] = uint64_t(le32(b, block::kStreamPos + 8 * i)) |
                            uint64_t(le32(b, block::kStreamPos + 8 * i + 4)) << 32;
        m_audioLength[i] = le32(b, block::kStreamLength + 4 * i);
        int result = m_audio[i].Open(m_path, TXQT_MODE_READ | TXQT_MODE_SHARE_READ | TXQT_MODE_SHARE_WRITE);
        if (result == 0)
          result = m_audio[i].SeekData(DWORD(m_audioDataPos[i]), LONG(m_audioDataPos[i] >> 32), 0, nullptr);
        if (result != 0) return result;
      }
      m_audioOpen = int(streams);
    }
  }
  // With -10 no valid frame number equals m_lastFrameRead + 1, so the first frame read has to seek
  // to its slot and cannot start where the header read ended.
  m_lastFrameRead = -10;
  return 0;
}

// Accepts a movie whose first video track is v210 and fills in the same description the own layout
// gives. Failures return directly, and OpenForReading then releases what was acquired.
int TXQTPremiere::OpenThroughQuickTime(int withAudio) {
  FSSpec fileSpec;
  OSErr err = rt::NativePathNameToFSSpec(m_path, &fileSpec, 0);
  if (err == noErr) err = rt::OpenMovieFile(&fileSpec, &m_movieRef, fsRdPerm);
  if (err == noErr) err = rt::NewMovieFromFile(&m_movie, m_movieRef, nullptr, nullptr, newMovieActive, nullptr);
  if (err == noErr) {
    m_videoTrack = rt::GetMovieIndTrackType(m_movie, 1, VideoMediaType, movieTrackMediaType);
    m_videoMedia = m_videoTrack ? rt::GetTrackMedia(m_videoTrack) : nullptr;
    if (m_videoMedia == nullptr) err = invalidTrack;
  }
  // A missing sound track is not an error; m_soundMedia stays null and the movie opens with video
  // alone.
  if (err == noErr && withAudio) {
    m_soundTrack = rt::GetMovieIndTrackType(m_movie, 1, SoundMediaType, movieTrackMediaType);
    m_soundMedia = m_soundTrack ? rt::GetTrackMedia(m_soundTrack) : nullptr;
  }
  if (err == noErr) {
    // The handle may start empty because GetMediaSampleDescription resizes it to fit the
    // description.
    m_description = rt::NewHandleClear(0);
    if (m_description == nullptr) err = memFullErr;
  }
  if (err != noErr) return TXQT_ERR_QUICKTIME_OPEN;
  rt::GetMediaSampleDescription(m_videoMedia, 1, m_description);
  // The size is tested first, as a handle that is too small cannot be read as an ImageDescription.
  if (rt::GetHandleSize(m_description) < long(sizeof(ImageDescription)) ||
      reinterpret_cast<ImageDescription*>(*m_description)->cType != kV210) {
    std::strcpy(m_path, "none");
    return TXQT_ERR_HEADER;
  }
  const ImageDescription& d = *reinterpret_cast<ImageDescription*>(*m_description);
  // Requiring at least one sample also keeps the frame duration below from dividing by zero.
  const long samples = rt::GetMediaSampleCount(m_videoMedia);
  if (d.width < 1 || d.width > 4096 || d.height < 1 || d.height > 4096 || samples < 1)
    return TXQT_ERR_QUICKTIME_OPEN;
  TXVideoFileInfoTag& v = m_info.video;
  m_info.hasVideo = 1;
  v.kind = 1;
  v.bits = 10;
  v.wordSize = 32;
  v.throughQuickTime = 1;
  std::memcpy(v.codec, kQuickTimeCodec, sizeof v.codec);
  v.width = d.width;
  v.height = d.height;
  v.timeScale = rt::GetMediaTimeScale(m_videoMedia);
  // One duration stands for the whole movie, which assumes evenly timed frames: 100 samples
  // lasting 100100 units give 1001. ReadThroughQuickTime turns frame numbers back into media times
  // with it.
  v.frameDuration = int32_t(rt::GetMediaDuration(m_videoMedia) / samples);
  // A v210 line is whole groups of 48 pixels, 128 bytes each.
  v.frameBytes = int32_t(v210FrameBytes(uint32_t(d.width), uint32_t(d.height)));
  // Rounded up to whole 512-byte sectors. A 720 by 486 frame takes 1920 * 486 = 933120 bytes,
  // which gives a slot of 933376.
  m_slotBytes = (uint32_t(v.frameBytes) + 511) / 512 * 512;
  v.slotBytes = int32_t(m_slotBytes);
  v.frameCount = int32_t(samples);
  Handle pasp = nullptr;
  if (rt::GetImageDescriptionExtension(reinterpret_cast<ImageDescriptionHandle>(m_description), &pasp,
                                   kQTPixelAspectRatioImageDescriptionExtension, 1) == noErr &&
      rt::GetHandleSize(pasp) >= 8) {
    const auto* p = reinterpret_cast<const uint8_t*>(*pasp);
    // The extension holds two big-endian 32-bit numbers, so their low bytes sit at 3 and 7. The
    // ratio 64 to 45 is the one FinishMovie writes for pixelAspect 1.
    v.pixelAspect = (p[3] == 64 && p[7] == 45 && p[0] == 0 && p[4] == 0) ? 1 : 0;
  }
  rt::DisposeHandle(pasp);
  defaultMetaData(m_info.metaData);
  m_info.metaDataPresent = 0;
  if (m_soundMedia != nullptr) {
    Handle sd = rt::NewHandleClear(0);
    rt::GetMediaSampleDescription(m_soundMedia, 1, sd);
    bool usable = false;
    if (rt::GetHandleSize(sd) >= long(sizeof(SoundDescription))) {
      const SoundDescription& s = *reinterpret_cast<SoundDescription*>(*sd);
      const bool format = s.dataFormat == kTwos || s.dataFormat == kSowt || s.dataFormat == kRaw;
      // The rate is 16.16 fixed point. 48000 << 16 does not fit a signed 32-bit integer, so the
      // constant has to be unsigned.
      if (format && s.sampleRate == 48000u << 16) {
        const AudioStreamDescription in{s.sampleRate, s.dataFormat, uint32_t(s.numChannels),
                                        uint32_t(s.sampleSize)};
        // Whatever the source format, callers receive 16-bit stereo at 48000, which is also what
        // m_info.audio reports below. Equal rates in and out mean one input frame yields one
        // output frame.
        const AudioStreamDescription out{48000u << 16, kTwos, 2, 16};
        usable = rt::SoundConverterOpen(&in, &out, &m_converter) == noErr;
        m_soundFrameBytes = uint32_t(s.numChannels) * uint32_t(s.sampleSize) / 8;
      }
    }
    rt::DisposeHandle(sd);
    if (usable &&
        m_audio[0].Open(m_path, TXQT_MODE_READ | TXQT_MODE_SHARE_READ | TXQT_MODE_SHARE_WRITE) == 0) {
      TXAudioFileInfoTag& a = m_info.audio;
      a.hasAudio = 1;
      a.mustBeOne = 1;
      a.streams = 1;
      a.channels = 2;
      a.bits = a.bits2 = 16;
      a.sampleRate = 48000.0f;
      a.timeScale = v.timeScale;
      a.frameDuration = v.frameDuration;
      m_soundFrames = rt::GetMediaSampleCount(m_soundMedia);
    } else {
      // Sound that cannot be converted does not fail the open. With m_converter null,
      // ReadAudioThroughQuickTime refuses requests while the frames remain readable.
      rt::SoundConverterClose(m_converter);
      m_converter = nullptr;
      m_soundMedia = nullptr;
      m_soundTrack = nullptr;
    }
  }
  m_throughQuickTime = true;
  m_nextReadAt = -1;
  return 0;
}

// Can run after an open that stopped halfway and can run twice, since each member is reset once
// released. The movie is disposed before the file it came from is closed.
void TXQTPremiere::ReleaseQuickTime() {
  if (m_converter != nullptr) rt::SoundConverterClose(m_converter);
  m_converter = nullptr;
  rt::DisposeHandle(m_description);
  m_description = nullptr;
  if (m_movie != nullptr) rt::DisposeMovie(m_movie);
  m_movie = nullptr;
  if (m_movieRef != 0) rt::CloseMovieFile(m_movieRef);
  m_movieRef = 0;
  m_videoTrack = m_soundTrack = nullptr;
  m_videoMedia = m_soundMedia = nullptr;
  m_soundFrames = 0;
  freeAligned(m_alignedRead);
  m_alignedRead = nullptr;
  m_alignedReadBytes = 0;
}

int TXQTPremiere::ReadImageFrame(TXImageFormatTag* f) {
  if (f == nullptr || f->buffer == nullptr || (!m_videoOpen && !m_throughQuickTime) || m_writing)
    return TXQT_ERR_TRANSFER;
  f->dataOffset = 0;
  int32_t number = f->frameNumber;
  // A negative number asks for the frame after the last one read, or for frame 0 if none has been
  // read.
  if (number < 0) number = m_lastFrameRead < 0 ? 0 : m_lastFrameRead + 1;
  // Requests past the end repeat the last frame: with 100 frames, 250 becomes 99.
  if (m_info.video.frameCount > 0) number = std::min(number, m_info.video.frameCount - 1);
  int result;
  if (m_throughQuickTime) {
    result = ReadThroughQuickTime(f, number);
  } else {
    result = 0;
    // Reading a whole slot leaves the file at the next one, so consecutive frames need no seek.
    // After frame 7, frame 8 is read directly while 7 again or 9 seeks. Overlapped files are
    // placed on each read.
    if (number != m_lastFrameRead + 1 || m_overlapped)
      result = m_data.SeekData(int64_t(kDataOffset), int64_t(number), int64_t(m_slotBytes), 0);
    if (result == 0) result = m_data.ReadData(f->buffer, m_slotBytes, 1);
  }
  if (result != 0) return result;
  m_lastFrameRead = number;
  f->hasFrameValues = 0;
  return 0;
}

// The frame is read in whole sectors around its sample. When the sample's
// place in its sector is a multiple of 16 the caller's buffer takes the
// sectors and the data offset says where the frame begins; otherwise the
// sectors go through the object's own buffer and the frame is moved to the
// start of the caller's.
int TXQTPremiere::ReadThroughQuickTime(TXImageFormatTag* f, int32_t number) {
  int64_t position = 0;
  long size = 0;
  OSErr err =
      rt::GetMediaSampleReference(m_videoMedia, number * m_info.video.frameDuration, &position, &size, nullptr);
  if (err != noErr || position < 0) return TXQT_ERR_TRANSFER;
  const uint64_t aligned = uint64_t(position) & ~uint64_t(511);
  const uint32_t remainder = uint32_t(uint64_t(position) - aligned);
  // The frame starts up to 511 bytes into the first sector, so a slot alone could miss its tail.
  // Two more sectors cover that and keep the length a multiple of 512. On the direct path the
  // caller's buffer must hold this many bytes.
  const DWORD bytes = m_slotBytes + 1024;
  int result = m_data.SeekData(DWORD(aligned), LONG(aligned >> 32), 0, nullptr);
  if (result != 0) return result;
  // A sample at 1040 has its sector at 1024 and remainder 16, so it is read directly with
  // dataOffset 16. One at 1000 has remainder 488, not a multiple of 16, and is copied.
  if (remainder % 16 == 0) {
    result = m_data.ReadData(f->buffer, bytes, 1);
    if (result == 0) f->dataOffset = int32_t(remainder);
  } else {
    // The buffer is kept between frames and replaced when too small. Recording size 0 after a
    // failed allocation makes the next call try again.
    if (m_alignedReadBytes < bytes) {
      freeAligned(m_alignedRead);
      m_alignedRead = allocateAligned(bytes);
      m_alignedReadBytes = m_alignedRead ? bytes : 0;
      if (m_alignedRead == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    }
    result = m_data.ReadData(m_alignedRead, bytes, 1);
    if (result == 0) std::memcpy(f->buffer, m_alignedRead + remainder, size_t(m_info.video.frameBytes));
  }
  if (result == 0) m_nextReadAt = int64_t(aligned + bytes);
  return result;
}

int TXQTPremiere::ReadAudioFrame(TXAudioFormatTag* a) {
  if (a == nullptr || a->buffer == nullptr || a->bytes < 0 || m_writing) return TXQT_ERR_TRANSFER;
  if (m_throughQuickTime) return ReadAudioThroughQuickTime(a);
  if (a->stream < 1 || a->stream > m_audioOpen) return TXQT_ERR_TRANSFER;
  const int s = a->stream - 1;
  const int64_t frameBytes = int64_t(m_info.audio.bits) * m_info.audio.channels / 8;
  // A position of -1 continues after the previous read of this stream; other negative values are
  // refused. Positions count sample frames, not bytes.
  if (a->position != -1) {
    if (a->position < 0) return TXQT_ERR_TRANSFER;
    const uint64_t at = m_audioDataPos[s] + uint64_t(a->position) * uint64_t(frameBytes);
    const int result = m_audio[s].SeekData(DWORD(at), LONG(at >> 32), 0, nullptr);
    if (result != 0) return result;
    m_audioReadPos[s] = a->position;
  }
  // Reads stop at the end of the stream's data.
  const int64_t left = (int64_t(m_audioLength[s]) - m_audioReadPos[s]) * frameBytes;
  // A request that runs past the end succeeds, with silence in the remainder. With 10 frames of 4
  // bytes left, a 100-byte request gets 40 bytes of sound and 60 zeros. A position beyond the end
  // makes left negative, and the result is all silence.
  const DWORD bytes = DWORD(std::max<int64_t>(0, std::min<int64_t>(a->bytes, left)));
  std::memset(a->buffer + bytes, 0, size_t(a->bytes) - bytes);
  const int result = bytes == 0 ? 0 : m_audio[s].ReadData(a->buffer, bytes, 1);
  if (result == 0) m_audioReadPos[s] += bytes / frameBytes;
  return result;
}

int TXQTPremiere::ReadAudioThroughQuickTime(TXAudioFormatTag* a) {
  if (m_converter == nullptr || a->stream != 1) return TXQT_ERR_TRANSFER;
  if (a->position != -1) {
    if (a->position < 0) return TXQT_ERR_TRANSFER;
    m_audioReadPos[0] = a->position;
  }
  constexpr uint32_t kOutFrame = 4;  // 16-bit stereo
  // The buffer is cleared next, so the part beyond the last source frame stays silent. If the
  // position is already past the end, frames is not positive and the loop is skipped.
  int64_t frames = std::min<int64_t>(a->bytes / kOutFrame, m_soundFrames - m_audioReadPos[0]);
  std::memset(a->buffer, 0, size_t(a->bytes));
  // Holds 32768 source bytes, so 16-bit stereo moves at most 8192 frames per pass.
  uint8_t piece[4096 * 8];
  uint8_t* out = a->buffer;
  while (frames > 0) {
    int64_t at = 0;
    long size = 0;
    if (rt::GetMediaSampleReference(m_soundMedia, TimeValue(m_audioReadPos[0]), &at, &size, nullptr) != noErr)
      return TXQT_ERR_TRANSFER;
    // Samples of one run lie together; a run ends where the next sample is
    // not right after this one.
    int64_t n = std::min<int64_t>(frames, sizeof piece / std::max<uint32_t>(m_soundFrameBytes, 1));
    // Tries the largest count first and halves it until the last sample lies exactly where an
    // unbroken run would put it. If a run has 3000 frames left, 8192 drops to 4096 and then 2048;
    // the next pass looks for the other 952. A single frame needs no test, so each pass makes
    // progress.
    while (n > 1) {
      int64_t last = 0;
      if (rt::GetMediaSampleReference(m_soundMedia, TimeValue(m_audioReadPos[0] + n - 1), &last, nullptr,
                                  nullptr) == noErr &&
          last == at + (n - 1) * int64_t(m_soundFrameBytes))
        break;
      n /= 2;
    }
    int result = m_audio[0].SeekData(DWORD(uint64_t(at)), LONG(uint64_t(at) >> 32), 0, nullptr);
    if (result == 0) result = m_audio[0].ReadData(piece, DWORD(n * m_soundFrameBytes), 1);
    if (result != 0) return result;
    unsigned long produced = 0;
    if (rt::SoundConverterConvertBuffer(m_converter, piece, (unsigned long)n, out, nullptr, &produced) != noErr)
      return TXQT_ERR_TRANSFER;
    // The converter's last result is a byte count, which suits the byte pointer, whereas the
    // position and the remaining count advance in frames.
    out += produced;
    frames -= n;
    m_audioReadPos[0] += n;
  }
  return 0;
}
