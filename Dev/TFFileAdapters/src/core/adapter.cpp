// Base behaviour of every adapter slot.
#include <cstring>
#include <new>
#include <string>

#include "TFFormatAdapter.h"
#include "adapter_helpers.h"
#include "text_convert.h"

namespace tffa {

// OpenReadWithInfo relies on this test before it casts a record to TFFA_FileInfo. The range check
// needs the kinds from kInfoFile to kInfoMCMP2 to stay consecutive; a description kind numbered
// outside them has to be named separately, as kInfoPresetInit is.
bool isFileInfoKind(int kind) { return (kind >= kInfoFile && kind <= kInfoMCMP2) || kind == kInfoPresetInit; }

bool isFrameKind(int kind) {
  return kind == kInfoVideoFrame || kind == kInfoQTFrame || kind == kInfoDPXFrame;
}

}  // namespace tffa

// The result is a string literal, so the caller must not free it; a kind without a case gives
// "unknown" rather than null.
const char* adapterInfoKindName(int kind) {
  switch (kind) {
    case kInfoFile:
      return "TFFA_FileInfo";
    case kInfoQuickTime:
      return "TFFA_QuickTimeInfo";
    case kInfoWave:
      return "TFFA_WaveFileInfo";
    case kInfoDPX:
      return "TFFA_DPXFileInfo";
    case kInfoCineon:
      return "TFFA_CineonFileInfo";
    case kInfoAVI:
      return "TFFA_AVIFileInfo";
    case kInfoTGA:
      return "TFFA_TGAFileInfo";
    case kInfoMCMP2:
      return "TFFA_MCMP2FileInfo";
    case kInfoVideoFrame:
      return "TFFA_VideoFrameInfo";
    case kInfoQTFrame:
      return "TFFA_QTFrameInfo";
    case kInfoDPXFrame:
      return "TFFA_DPXFrameInfo";
    case kInfoMetaData:
      return "TFFA_MetaData";
    case kInfoPresetInit:
      return "PresetInit";
    case kInfoQuickTimeModify:
      return "TFFA_QuickTimeModify";
    default:
      return "unknown";
  }
}

CTarnFormatAdapter::CTarnFormatAdapter() = default;

// The adapter owns its name, which SetFileName allocates with new[].
CTarnFormatAdapter::~CTarnFormatAdapter() { delete[] m_fileName; }

// The old name is released before the new one is copied, so a null path or a failed allocation
// leaves the adapter with no name and answers 0.
int CTarnFormatAdapter::SetFileName(const char* path) {
  delete[] m_fileName;
  m_fileName = nullptr;
  if (path == nullptr) return 0;
  const size_t n = std::strlen(path);
  m_fileName = new (std::nothrow) char[n + 1];
  if (m_fileName == nullptr) return 0;
  std::memcpy(m_fileName, path, n + 1);
  return 1;
}

// A path that cannot be converted within the limit answers 0 before SetFileName runs, so the
// former name stays in place.
int CTarnFormatAdapter::SetFileNameW(const WCHAR* path) {
  std::string narrow;
  if (!tffa::narrowFromWide(path, narrow, tffa::kMaxNarrowPath)) return 0;
  return SetFileName(narrow.c_str());
}

int CTarnFormatAdapter::OpenWrite(int) { return 1; }

int CTarnFormatAdapter::SetVideoFormat(int videoMode, int memoryFormat) {
  m_videoMode = videoMode;
  m_memoryFormat = memoryFormat;
  return 1;
}

int CTarnFormatAdapter::SetAudioFormat(int bits, int rate, int channels, int perChunk) {
  m_bitsPerSample = bits;
  m_sampleRate = rate;
  m_channels = channels;
  m_samplesPerChunk = perChunk;
  return 1;
}

// The kind must be checked before the cast. Only the plain record is accepted here; the other
// description kinds are refused although they derive from it, so an adapter for one of those has
// to override this.
int CTarnFormatAdapter::SetFileInfo(Info& info) {
  if (info.kind != kInfoFile) return 0;
  return tffa::applyFileInfo(*this, static_cast<TFFA_FileInfo&>(info));
}

int CTarnFormatAdapter::SetMetaData(Info&) { return 0; }

// The base stores nothing: it only tells whether the request is of a frame kind.
int CTarnFormatAdapter::WriteVideoFrame(Info& frame) { return tffa::isFrameKind(frame.kind) ? 1 : 0; }

// Wraps the bare buffer in a frame request and passes it to WriteVideoFrame, so an adapter that
// overrides WriteVideoFrame handles both forms. The second argument is ignored.
int CTarnFormatAdapter::WriteVideoBuffer(void* buffer, int) {
  TFFA_VideoFrameInfo frame(buffer, 0);
  return WriteVideoFrame(frame);
}

int CTarnFormatAdapter::WriteAudioSamples(int, void*, int, int) { return 1; }
int CTarnFormatAdapter::ReservedWrite1(int, int, int) { return 1; }
int CTarnFormatAdapter::ReservedWrite2(int, int, int, int, int) { return 1; }
int CTarnFormatAdapter::CloseWrite(int) { return 1; }
int CTarnFormatAdapter::ResetWrite() { return 1; }

int CTarnFormatAdapter::OpenReadWithInfo(Info* info) {
  // Only description records carry the shared-read byte.
  if (info != nullptr && tffa::isFileInfoKind(info->kind)) {
    // Set before OpenRead so that the opening code can already see it. With a null or other record
    // the former value is kept.
    m_sharedRead = static_cast<TFFA_FileInfo*>(info)->sharedRead;
  }
  return OpenRead(0);
}

int CTarnFormatAdapter::OpenReadAt(int, int, int) { return 1; }
int CTarnFormatAdapter::OpenRead(int) { return 1; }
int CTarnFormatAdapter::Seek(INT64, INT64) { return 0; }
int CTarnFormatAdapter::GetFrameBufferSize() { return 1; }
int CTarnFormatAdapter::GetFrameSize() { return 1; }
// With no media behind it the base answers -1, which cannot be mistaken for the count of an empty
// file.
int CTarnFormatAdapter::GetFrameCount() { return -1; }
int CTarnFormatAdapter::GetAudioSampleCount() { return -1; }
int CTarnFormatAdapter::GetAudioFormat(int*, int*, int*) { return 1; }
int CTarnFormatAdapter::GetVideoFormat(int*, int*, int*, float*) { return 1; }
int CTarnFormatAdapter::GetFileInfo(Info&) { return 0; }
int CTarnFormatAdapter::GetMetaData(Info&) { return 0; }
int CTarnFormatAdapter::ReadVideoFrame(Info&) { return 0; }

// The reading twin of WriteVideoBuffer. It answers 0 until ReadVideoFrame is overridden, since the
// base fills no buffer.
int CTarnFormatAdapter::ReadVideoBuffer(void* buffer, int) {
  TFFA_VideoFrameInfo frame(buffer, 0);
  return ReadVideoFrame(frame);
}

int CTarnFormatAdapter::ReadAudioSamples(int, void*, int, int) { return 0; }
int CTarnFormatAdapter::ReservedRead1(int, int, int) { return 0; }
int CTarnFormatAdapter::ReservedRead2(int, int, int, int, int) { return 0; }
int CTarnFormatAdapter::CloseRead() { return 0; }

int CTarnFormatAdapter::ModifyFile(Info& info) { return info.kind == kInfoQuickTimeModify ? 1 : 0; }
