#include "DPXBase.h"

#include <loomset_defs.h>

#include "TFFormatAdapter.h"
#include "VideoModeTable.h"

#include "../sequence/SequentialFile.h"

DPXBase::DPXBase() : m_block(static_cast<BYTE*>(tffa::allocateHeaderBlock(kBlockBytes))) {
  std::memset(&m_overlapped, 0, sizeof m_overlapped);
  m_overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_secondEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

DPXBase::~DPXBase() {
  tffa::freeHeaderBlock(m_block);
  if (m_overlapped.hEvent != nullptr) CloseHandle(m_overlapped.hEvent);
  if (m_secondEvent != nullptr) CloseHandle(m_secondEvent);
}

bool DPXBase::writeFrame(HANDLE file, const void* buffer, DWORD bytes) {
  return tffa::writeWholeFile(file, buffer, bytes, m_overlapped, tffa::kFrameWriteTimeoutMs);
}

int describeImageSequence(TFFA_FileInfo& file, int width, int height, float rate, bool bigEndian,
                          int bigFileFormat, int littleFileFormat, int frameBytes) {
  int cursor = 0;
  const VideoModeInfo* row = rate > 1 ? VideoModeTable::match(width, height, rate, -1, -1, -1, &cursor) : nullptr;
  const int videoMode = row != nullptr ? row->videoMode : TFFA_NO_VIDEO_MODE;
  file.video_mode = videoMode;
  file.hasVideo = 1;
  file.memory_format = bigEndian ? MEM_FMT_CINEON : MEM_FMT_DPX;
  file.file_format = bigEndian ? bigFileFormat : littleFileFormat;
  file.frameBytes = frameBytes;
  file.frame_width = width;
  file.frame_height = height;
  if (row != nullptr) {
    file.timeScale = row->timeScale;
    file.frameDuration = row->frameDuration;
  } else {
    file.timeScale = 1;
    file.frameDuration = 1.0 / rate;
  }
  return videoMode;
}
