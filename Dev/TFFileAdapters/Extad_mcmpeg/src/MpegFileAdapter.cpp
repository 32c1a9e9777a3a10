/*
 * Writes MPEG files from raw 4:2:2 frames and PCM audio, and reads them back, by driving the codec
 * library's objects. For writing, SetFileInfo copies the preset's settings and OpenWrite builds
 * the chain: the encoders fill memory streams that a multiplexer joins into the file, or the video
 * encoder writes to the file directly for an elementary stream. CloseWrite finishes that chain and
 * frees it. For reading, OpenReadWithInfo makes a decoder, Seek notes the wanted frame and
 * ReadVideoFrame decodes it into the caller's buffer. Writer and reader keep separate state and
 * separate locks.
 */
#include "MpegFileAdapter.h"

#include <cstring>
#include <new>

#include "VideoModeTable.h"
#include "codec_support.h"

using tfmc::EventLock;

namespace {

// Zero stands for a format that is not handled; SetFileInfo and OpenReadWithInfo both turn it into
// a refusal.
UINT32 fourccForMemoryFormat(int memoryFormat) {
  if (memoryFormat == 8) return CODEC_FOURCC_UYVY;
  if (memoryFormat == 2) return CODEC_FOURCC_YUY2;
  return 0;
}

int memoryFormatForFourCC(UINT32 fourcc) {
  if (fourcc == CODEC_FOURCC_UYVY) return 8;
  if (fourcc == CODEC_FOURCC_YUY2) return 2;
  return -1;
}

// Picture sizes the card's modes take from files of another height.
constexpr int kNtscFileLines = 480;
constexpr int kNtscCardLines = 486;
// GetFileInfo reports such a picture as 486 lines at half its frame rate, while the decoder still
// delivers all 512 lines.
constexpr int kTallNtscLines = 512;

}  // namespace

// Both events are auto-reset and start signalled, so the first EventLock passes at once and the
// next one waits until the first is destroyed.
MpegFileAdapter::MpegFileAdapter() {
  m_readLock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  m_writeLock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
}

// A writer left open is finished here, so its file is still completed. The event handles go last.
MpegFileAdapter::~MpegFileAdapter() {
  closeWriter();
  CloseRead();
  if (m_readLock != nullptr) CloseHandle(m_readLock);
  if (m_writeLock != nullptr) CloseHandle(m_writeLock);
}

// Takes the format of the coming file from the record and its preset. The settings are copied, so
// a later change to the preset has no effect on this adapter until SetFileInfo is called again.
int MpegFileAdapter::SetFileInfo(Info& info) {
  if (info.kind != kInfoMCMP2) return 0;
  auto& record = static_cast<TFFA_MCMP2FileInfo&>(info);
  if (record.preset == nullptr) return 0;
  m_hasVideo = record.hasVideo;
  m_hasAudio = record.hasAudio;
  m_channels = record.channels;
  m_bitsPerSample = record.bitsPerSample;
  m_sampleRate = record.sampleRate;
  m_fourcc = fourccForMemoryFormat(record.memory_format);
  const void* settings = record.preset->GetSettings();
  m_haveSettings = settings != nullptr;
  if (m_haveSettings) std::memcpy(&m_settings, settings, sizeof m_settings);
  // Frames are read at the size the preset codes: it must be the mode's.
  const VideoModeInfo* row = VideoModeTable::find(record.video_mode);
  // WriteVideoFrame takes the picture size from the settings, not from the record. With a
  // 1920x1080 preset and a 720x576 mode it would read far past the end of the caller's frame, so
  // the pair is refused.
  if (m_hasVideo && m_haveSettings && row != nullptr &&
      (row->width != m_settings.video.width || row->height != m_settings.video.height))
    m_haveSettings = false;
  return m_fourcc != 0 && m_haveSettings && (m_hasVideo || m_hasAudio) ? 1 : 0;
}

// Needs a successful SetFileInfo and a file name, and refuses while a writer is open. For an
// elementary stream no audio encoder is made even when the record has audio; the open succeeds and
// WriteAudioSamples then returns 0.
int MpegFileAdapter::OpenWrite(int) {
  if (m_fourcc == 0 || !m_haveSettings || m_fileName == nullptr) return 0;
  if (m_videoEncoder != nullptr || m_fileStream != nullptr) return 0;
  m_multiplex = m_settings.mux.streamType != CODEC_STREAM_ELEMENTARY;
  // Audio is written as the record describes it: the preset must code that.
  if (m_hasAudio && m_multiplex &&
      (m_settings.audio.channels != m_channels || m_settings.audio.bits != m_bitsPerSample))
    return 0;
  m_fileStream = codecFileStreamOpen(m_fileName, tfmc::kFileStreamBuffer);
  if (m_fileStream == nullptr) return 0;
  bool ok = true;
  if (m_hasVideo) {
    m_videoEncoder =
        codecMpegVideoCreate(tfmc::codecAllocator, &m_settings.video, nullptr, -1, nullptr, nullptr);
    if (m_multiplex) m_videoStream = codecMemoryStreamCreate(tfmc::kVideoMemoryStream);
    // The video encoder writes either into the multiplexer's input or straight into the file.
    // Testing this pointer below also catches a memory stream that could not be created.
    CodecStream* out = m_multiplex ? m_videoStream : m_fileStream;
    ok = m_videoEncoder != nullptr && out != nullptr &&
         codecMpegVideoStart(m_videoEncoder, out, nullptr) == 0 &&
         codecMpegVideoSetOptions(m_videoEncoder, m_settings.video.optionWord1, m_settings.video.optionWord2,
                                  nullptr) == 0;
  }
  if (ok && m_hasAudio && m_multiplex) {
    m_audioStream = codecMemoryStreamCreate(tfmc::kAudioMemoryStream);
    // The reference selects the member to fill, so closeWriter can find and free the encoder.
    // WriteAudioSamples makes the same choice from the same audioType.
    CodecAudioEncoder*& encoder =
        m_settings.audio.audioType == CODEC_AUDIO_PCM ? m_pcmEncoder : m_mpegAudioEncoder;
    encoder = m_settings.audio.audioType == CODEC_AUDIO_PCM
                  ? codecPcmAudioCreate(tfmc::codecAllocator, &m_settings.audio, nullptr, -1, 48000)
                  : codecMpegAudioCreate(tfmc::codecAllocator, &m_settings.audio, nullptr, -1, 48000);
    ok = encoder != nullptr && m_audioStream != nullptr && codecAudioStart(encoder, m_audioStream) == 0;
  }
  if (ok && m_multiplex) {
    m_mux = codecMuxCreate(tfmc::codecAllocator, &m_settings.mux);
    ok = m_mux != nullptr && codecMuxStart(m_mux, nullptr, m_fileStream) == 0;
    CodecMuxStreamDesc desc{};
    if (ok && m_audioStream != nullptr) {
      desc.kind = CODEC_MUX_AUDIO;
      ok = codecMuxAddStream(m_mux, &desc, m_audioStream) == 0;
    }
    if (ok && m_videoStream != nullptr) {
      desc.kind = CODEC_MUX_VIDEO;
      ok = codecMuxAddStream(m_mux, &desc, m_videoStream) == 0;
    }
  }
  // Any step may have failed, so closeWriter releases what exists so far. It leaves the pointers
  // null, which lets OpenWrite be tried again.
  if (!ok) {
    closeWriter();
    return 0;
  }
  return 1;
}

int MpegFileAdapter::WriteVideoFrame(Info& frame) {
  if (frame.kind != kInfoVideoFrame) return 0;
  auto& request = static_cast<TFFA_VideoFrameInfo&>(frame);
  // The lock puts video writes in sequence. WriteAudioSamples does not take it, so audio need not
  // wait for a picture to be coded. CloseWrite does not take it either: callers must have stopped
  // writing before they close.
  EventLock lock(m_writeLock);
  if (m_videoEncoder == nullptr || request.buffer == nullptr || request.dataOffset < 0) return 0;
  const auto* picture = static_cast<const BYTE*>(request.buffer) + request.dataOffset;
  const int width = m_settings.video.width;
  // Both formats use two bytes a pixel, so a line of 720 pixels is 1440 bytes. A 720x576 picture
  // needs 829,440 bytes after dataOffset.
  return codecMpegVideoEncode(m_videoEncoder, picture, width * 2, width, m_settings.video.height, m_fourcc,
                              nullptr) == 0
             ? 1
             : 0;
}

int MpegFileAdapter::WriteAudioSamples(int, void* buffer, int offset, int count) {
  CodecAudioEncoder* encoder =
      m_settings.audio.audioType == CODEC_AUDIO_PCM ? m_pcmEncoder : m_mpegAudioEncoder;
  if (encoder == nullptr || buffer == nullptr || offset < 0 || count < 0) return 0;
  // Whole sample frames of the record's format.
  const UINT64 bytes = UINT64(count) * UINT64(m_channels) * UINT64(m_bitsPerSample / 8);
  if (bytes > 0xFFFFFFFFull) return 0;
  return codecAudioPut(encoder, static_cast<BYTE*>(buffer) + offset, UINT32(bytes)) == 0 ? 1 : 0;
}

int MpegFileAdapter::CloseWrite(int) { return closeWriter() ? 1 : 0; }

// The encoders are finished before the multiplexer, so their last data is in the memory streams
// when it writes the end of the file. The file stream is closed last because the others lead into
// it. With ok on the right of each &&, an earlier failure does not skip a later step.
bool MpegFileAdapter::closeWriter() {
  bool ok = true;
  if (m_videoEncoder != nullptr) ok = codecMpegVideoFinish(m_videoEncoder, 0) == 0 && ok;
  if (m_pcmEncoder != nullptr) ok = codecAudioFinish(m_pcmEncoder, 0) == 0 && ok;
  if (m_mpegAudioEncoder != nullptr) ok = codecAudioFinish(m_mpegAudioEncoder, 0) == 0 && ok;
  if (m_mux != nullptr) ok = codecMuxFinish(m_mux, 0) == 0 && ok;
  codecMpegVideoFree(m_videoEncoder);
  codecAudioFree(m_pcmEncoder);
  codecAudioFree(m_mpegAudioEncoder);
  codecMuxFree(m_mux);
  if (m_videoStream != nullptr) codecStreamClose(m_videoStream);
  if (m_audioStream != nullptr) codecStreamClose(m_audioStream);
  if (m_fileStream != nullptr) ok = codecStreamClose(m_fileStream) == 0 && ok;
  // Null pointers allow a new OpenWrite. They also make a second call, such as the destructor's
  // after CloseWrite, find nothing to finish and return true.
  m_videoEncoder = nullptr;
  m_pcmEncoder = m_mpegAudioEncoder = nullptr;
  m_mux = nullptr;
  m_videoStream = m_audioStream = m_fileStream = nullptr;
  return ok;
}

void MpegFileAdapter::fillPadLines(UINT32 fourcc) {
  // Black in the order of the output: Cb/Cr 0x80 and Y 0x10.
  const BYTE first = fourcc == CODEC_FOURCC_YUY2 ? 0x10 : 0x80;
  const BYTE second = fourcc == CODEC_FOURCC_YUY2 ? 0x80 : 0x10;
  // A two-byte step is enough because chroma and luma alternate in both formats. The buffer holds
  // 6 * 720 * 2 = 8640 bytes.
  for (size_t i = 0; i < sizeof m_black; i += 2) {
    m_black[i] = first;
    m_black[i + 1] = second;
  }
}

// Opens the named file for reading; the record supplies the memory format wanted for the frames.
// It refuses while a decoder is open, so CloseRead must come before another file.
int MpegFileAdapter::OpenReadWithInfo(Info* info) {
  m_nextAfterLast = -1;
  m_requested = -1;
  if (info == nullptr || (info->kind != kInfoFile && info->kind != kInfoMCMP2)) return 0;
  if (m_decoder != nullptr || m_fileName == nullptr) return 0;
  const UINT32 fourcc = fourccForMemoryFormat(static_cast<TFFA_FileInfo*>(info)->memory_format);
  if (fourcc == 0) return 0;
  m_decoder = codecDecoderCreate(tfmc::codecAllocator, 0);
  if (m_decoder == nullptr) return 0;
  const CodecDecoderOptions options{5, 5, 1, 1};
  // The tests stop at the first failure, and CloseRead then frees the decoder, so a refused file
  // leaves the reader closed.
  if (codecDecoderSetOptions(m_decoder, &options) != 0 ||
      codecDecoderSetOutputFourCC(m_decoder, fourcc) != 0 || codecDecoderOpen(m_decoder, m_fileName) != 0 ||
      codecDecoderGetInfo(m_decoder, &m_info) != 0 || (!m_info.hasVideo && !m_info.hasAudio)) {
    CloseRead();
    return 0;
  }
  if (m_info.hasVideo) {
    // The buffer stays null here; ReadVideoFrame puts the caller's pointer in before each decode.
    m_picture = CodecPictureDesc{m_info.width, m_info.height, fourcc, m_info.width * 2, nullptr};
  }
  fillPadLines(fourcc);
  return 1;
}

// Without a record there is no memory format to decode to, so these two ways of opening are
// refused.
int MpegFileAdapter::OpenReadAt(int, int, int) { return 0; }
int MpegFileAdapter::OpenRead(int) { return 0; }

// Returns 1 when the frame was accepted, 2 when the audio was moved, 3 for both and 0 for neither.
// The video part only notes the frame, and the next read does the decoding. A frame outside the
// file leaves the position as it was.
int MpegFileAdapter::Seek(INT64 frame, INT64 sample) {
  EventLock lock(m_readLock);
  if (m_decoder == nullptr) return 0;
  int result = 0;
  if (frame >= 0 && frame < m_info.frameCount && m_info.hasVideo) {
    m_requested = frame;
    result |= 1;
  }
  // The codec takes the 64-bit sample position as two halves: 4294967297 is passed as low 1 and
  // high 1.
  if (sample >= 0 && m_info.hasAudio &&
      codecDecoderSeekAudio(m_decoder, 0, UINT32(UINT64(sample) & 0xFFFFFFFFu), INT32(UINT64(sample) >> 32),
                            0) == 0)
    result |= 2;
  return result;
}

// A 720x480 file gives 720 * 486 * 2 = 699,840 bytes. A 720x512 file gives 737,280, more than the
// frameBytes that GetFileInfo reports, so read buffers must be sized from here or from
// decodedFrameBytes.
int MpegFileAdapter::GetFrameSize() {
  if (m_decoder == nullptr || !m_info.hasVideo) return 0;
  // What a read writes: a 480-line picture comes out as 486 lines.
  const int lines =
      m_info.width == kPadWidth && m_info.height == kNtscFileLines ? kNtscCardLines : m_info.height;
  return m_info.width * lines * 2;
}

int MpegFileAdapter::GetFrameCount() { return m_decoder == nullptr ? 0 : int(m_info.frameCount); }

int MpegFileAdapter::GetAudioSampleCount() { return m_decoder == nullptr ? 0 : int(m_info.audioSampleCount); }

int MpegFileAdapter::GetFileInfo(Info& info) {
  if (info.kind != kInfoFile && info.kind != kInfoMCMP2) return 0;
  if (m_decoder == nullptr) return 0;
  auto& record = static_cast<TFFA_FileInfo&>(info);
  bool result = true;
  record.hasVideo = m_info.hasVideo ? 1 : 0;
  if (m_info.hasVideo) {
    int height = m_info.height;
    double fps = m_info.frameRate;
    if (m_info.width == kPadWidth && m_info.height == kNtscFileLines) height = kNtscCardLines;
    // At 60000/1001 pictures a second, halving gives 30000/1001, the rate that the table look-up
    // then has to match. The true size of a decoded picture goes into decodedFrameBytes.
    if (m_info.width == kPadWidth && m_info.height == kTallNtscLines) {
      height = kNtscCardLines;
      fps /= 2;
      record.decodedFrameBytes = m_picture.lineBytes * kTallNtscLines;
    }
    record.frame_width = m_info.width;
    record.frame_height = height;
    record.frameBytes = m_info.width * height * 2;
    int cursor = 0;
    const VideoModeInfo* row = VideoModeTable::match(m_info.width, height, fps, -1, -1, -1, &cursor);
    // The sizes are already in the record when no mode fits. The call still returns 0, and the
    // audio details below are then left unfilled.
    if (row == nullptr) {
      result = false;
    } else {
      record.video_mode = row->videoMode;
      const int memoryFormat = memoryFormatForFourCC(m_info.outputFourCC);
      if (memoryFormat < 0)
        result = false;
      else
        record.memory_format = memoryFormat;
    }
  }
  record.hasAudio = m_info.hasAudio ? 1 : 0;
  if (result && m_info.hasAudio) {
    record.channels = m_info.channels;
    record.sampleRate = m_info.sampleRate;
    record.bitsPerSample = m_info.bitsPerSample;
    record.sampleCount = m_info.audioSampleCount;
  }
  return result ? 1 : 0;
}

int MpegFileAdapter::ReadVideoFrame(Info& frame) {
  if (frame.kind != kInfoVideoFrame) return 0;
  auto& request = static_cast<TFFA_VideoFrameInfo&>(frame);
  EventLock lock(m_readLock);
  if (m_decoder == nullptr || !m_info.hasVideo || request.buffer == nullptr) return 0;
  m_picture.buffer = request.buffer;
  if (codecDecoderSetOutputPicture(m_decoder, &m_picture) != 0) return 0;
  // Before any seek the first read gives the first frame.
  const INT64 wanted = m_requested < 0 ? 0 : m_requested;
  bool ok;
  // Going on from the last decoded frame is a sequential decode, even after a Seek to exactly that
  // frame. After frame 12, a Seek to 13 decodes the next picture, while a Seek to 10 decodes by
  // index. The first read after opening goes by index, since 0 differs from -1.
  if (wanted == m_nextAfterLast) {
    ok = codecDecoderDecodeNext(m_decoder) == 0;
  } else {
    // A failed decode by index is tried once more before the read gives up.
    ok = codecDecoderDecodeFrame(m_decoder, wanted) == 0 || codecDecoderDecodeFrame(m_decoder, wanted) == 0;
  }
  if (!ok) return 0;
  // The positions move only after a success, so a failed read leaves the same frame wanted by the
  // next one.
  m_nextAfterLast = wanted + 1;
  m_requested = m_nextAfterLast;
  request.dataOffset = 0;
  // The padding starts at 720 * 2 * 480 = 691,200 and ends at 699,840, which is the size
  // GetFrameSize reports. The caller's buffer must have room for it.
  if (m_info.width == kPadWidth && m_info.height == kNtscFileLines)
    std::memcpy(static_cast<BYTE*>(request.buffer) + size_t(kPadWidth) * 2 * kNtscFileLines, m_black,
                sizeof m_black);
  return 1;
}

// The offset is in bytes and the count in samples. The decoder's own result is returned, not 0 or
// 1. The lock is shared with ReadVideoFrame and Seek because all three use one decoder.
int MpegFileAdapter::ReadAudioSamples(int, void* buffer, int offset, int count) {
  EventLock lock(m_readLock);
  if (m_decoder == nullptr || buffer == nullptr || offset < 0 || count <= 0) return 0;
  return codecDecoderGetAudio(m_decoder, static_cast<BYTE*>(buffer) + offset, count);
}

// Returns 0 when nothing is open. It takes no lock, so reads on other threads must have ended
// before the decoder is freed.
int MpegFileAdapter::CloseRead() {
  if (m_decoder == nullptr) return 0;
  codecDecoderClose(m_decoder);
  codecDecoderFree(m_decoder);
  m_decoder = nullptr;
  m_info = CodecStreamInfo{};
  m_picture = CodecPictureDesc{};
  return 1;
}

bool MpegFileAdapter::decoderStats(CodecDecoderStats& stats) const {
  stats = CodecDecoderStats{};
  return m_decoder != nullptr && codecDecoderGetStats(m_decoder, &stats) == 0;
}

CTarnFormatAdapter* newMpegFileAdapter() { return new (std::nothrow) MpegFileAdapter(); }
