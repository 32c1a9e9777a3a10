/*
 * Turns uncompressed 4:2:2 pictures into an H.264 file by driving the codec layer's encoder and
 * file stream. SetFileInfo has to run first, since it copies the preset's settings and picks the
 * pixel layout that OpenWrite and WriteVideoFrame rely on. The encoder and stream exist only
 * between a successful OpenWrite and closeWriter, which also serves failed opens and the
 * destructor.
 */
#include "H264FileAdapter.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "VideoModeTable.h"

namespace {

// The encoder looks up its memory functions by name; names other than these two get null.
void* codecAllocator(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&std::malloc);
  if (std::strcmp(name, "free") == 0) return reinterpret_cast<void*>(&std::free);
  return nullptr;
}

constexpr uint32_t kFileStreamBuffer = 64 * 1024;

}  // namespace

// An auto-reset event that starts signalled works as a lock: one wait takes it, and SetEvent hands
// it on.
H264FileAdapter::H264FileAdapter() { m_writeLock = CreateEventA(nullptr, FALSE, TRUE, nullptr); }

H264FileAdapter::~H264FileAdapter() {
  closeWriter();
  if (m_writeLock != nullptr) CloseHandle(m_writeLock);
}

int H264FileAdapter::SetFileInfo(Info& info) {
  if (info.kind != kInfoMCMP2) return 0;
  auto& record = static_cast<TFFA_MCMP2FileInfo&>(info);
  if (record.preset == nullptr) return 0;
  m_hasVideo = record.hasVideo;
  m_hasAudio = record.hasAudio;
  m_fourcc = record.memory_format == 8   ? CODEC_FOURCC_UYVY
             : record.memory_format == 2 ? CODEC_FOURCC_YUY2
                                         : 0;
  // The settings are copied, so later changes to the preset don't reach this adapter. A preset
  // without settings is still accepted here when the other checks pass, but OpenWrite then refuses
  // video.
  const void* settings = record.preset->GetSettings();
  m_haveSettings = settings != nullptr;
  if (m_haveSettings) std::memcpy(&m_settings, settings, sizeof m_settings);
  // Frames are read at the size the preset codes: it must be the mode's.
  const VideoModeInfo* row = VideoModeTable::find(record.video_mode);
  if (m_hasVideo && m_haveSettings && row != nullptr &&
      (row->width != m_settings.width || row->height != m_settings.height))
    return 0;
  return m_fourcc != 0 && (m_hasVideo || m_hasAudio) ? 1 : 0;
}

int H264FileAdapter::OpenWrite(int) {
  if (!m_hasVideo && !m_hasAudio) return 0;
  if (!m_hasVideo) return 1;  // nothing to write
  if (m_encoder != nullptr || !m_haveSettings || m_fourcc == 0 || m_fileName == nullptr) return 0;
  m_encoder = codecH264Create(codecAllocator, &m_settings, nullptr, -1, nullptr, nullptr);
  if (m_encoder == nullptr) return 0;
  m_fileStream = codecFileStreamOpen(m_fileName, kFileStreamBuffer);
  // closeWriter also clears m_encoder; if it stayed set, the next OpenWrite would be refused.
  if (m_fileStream == nullptr || codecH264Start(m_encoder, m_fileStream, nullptr, nullptr) != 0) {
    closeWriter();
    return 0;
  }
  return 1;
}

int H264FileAdapter::WriteVideoFrame(Info& frame) {
  if (frame.kind != kInfoVideoFrame) return 0;
  auto& request = static_cast<TFFA_VideoFrameInfo&>(frame);
  WaitForSingleObject(m_writeLock, INFINITE);
  int result = 0;
  if (m_encoder != nullptr && request.buffer != nullptr && request.dataOffset >= 0) {
    const auto* picture = static_cast<const BYTE*>(request.buffer) + request.dataOffset;
    // Both layouts take two bytes per pixel, so a 720-pixel row has a stride of 1440 bytes.
    result = codecH264Encode(m_encoder, picture, m_settings.width * 2, m_settings.width, m_settings.height,
                             m_fourcc, nullptr, nullptr) == 0
                 ? 1
                 : 0;
  }
  SetEvent(m_writeLock);
  return result;
}

int H264FileAdapter::WriteAudioSamples(int, void*, int, int) { return 0; }

int H264FileAdapter::CloseWrite(int) { return closeWriter() ? 1 : 0; }

// The encoder writes to the stream, so it is finished and freed before the stream is closed. The
// close stands left of the && so that it runs even when finishing failed. With nothing open the
// result is true.
bool H264FileAdapter::closeWriter() {
  bool ok = true;
  if (m_encoder != nullptr) ok = codecH264Finish(m_encoder, 0) == 0;
  codecH264Free(m_encoder);
  m_encoder = nullptr;
  if (m_fileStream != nullptr) ok = codecStreamClose(m_fileStream) == 0 && ok;
  m_fileStream = nullptr;
  return ok;
}

CTarnFormatAdapter* newH264FileAdapter() { return new (std::nothrow) H264FileAdapter(); }
