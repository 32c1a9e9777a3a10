/*
 * Sets up and releases the header block and events of a DPX or Cineon header object, and holds the
 * steps both adapters share when they open and describe a sequence. A header can be parsed from
 * the block only after readFirstSector has filled it, which also fixes the sector size. Header
 * rates go through matchRate, whose answer of 1 for no matching mode is what describeImageSequence
 * then tests for.
 */
#include "DPXBase.h"

#include <loomset_defs.h>

#include <algorithm>

#include "../sequence/SequentialFile.h"
#include "LogFile.h"
#include "TFFileIO.h"
#include "TFFormatAdapter.h"
#include "VideoModeTable.h"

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

// The object has one overlapped record for its writes, so one must end before the next begins.
bool DPXBase::writeFrame(HANDLE file, const void* buffer, DWORD bytes) {
  return tffa::writeWholeFile(file, buffer, bytes, m_overlapped, tffa::kFrameWriteTimeoutMs);
}

int describeImageSequence(TFFA_FileInfo& file, int width, int height, float rate, bool bigEndian,
                          int bigFileFormat, int littleFileFormat, int frameBytes) {
  int cursor = 0;
  // A rate of 1 means no mode was matched, so the lookup is skipped. With no scan kind given the
  // first row wins: 1920 by 1080 at 25 is described as mode 8, not 11 or 23.
  const VideoModeInfo* row =
      rate > 1 ? VideoModeTable::match(width, height, rate, -1, -1, -1, &cursor) : nullptr;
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
    // With a time scale of 1 the duration is in seconds, so a rate of 1 gives 1.0.
    file.timeScale = 1;
    file.frameDuration = 1.0 / rate;
  }
  return videoMode;
}

namespace image_sequence {

bool readFirstSector(DPXBase& impl, const SequentialFile& sequence, bool sharedRead, DWORD headerBytes,
                     DWORD& got) {
  got = 0;
  HANDLE file = scsi_open_file(sequence.currentName(), false, true, sharedRead, false);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD sector = tffa::sequenceSectorSize(sequence.currentName());
  impl.setSectorSize(sector);
  // The old header stops being valid before its bytes are overwritten, so a failed read leaves
  // none in force.
  impl.clear();
  // One sector, at least the header; a sector beyond the block is not read.
  const DWORD want = std::max<DWORD>(headerBytes, sector);
  // The limit is the size of the block. With a 2048-byte header, 512-byte sectors read 2048 bytes
  // and 4096-byte sectors 4096, while 8192 is refused.
  bool ok = want <= 4096;
  if (ok && (!ReadFile(file, impl.block(), want, &got, nullptr) || got < headerBytes)) {
    logPrint("ERROR ReadFile %u read %u requested %u\n", GetLastError(), got, want);
    ok = false;
  }
  CloseHandle(file);
  return ok;
}

namespace {
// The ratio is more exact than the table's rounded rate: 24000 / 1001 is about 23.976, where the
// row says 23.97.
float rowRate(const VideoModeInfo& row) { return float(double(row.rateNumerator) / row.rateDenominator); }
}  // namespace

bool modeGeometry(int videoMode, int& width, int& height, float& rate) {
  const VideoModeInfo* row = VideoModeTable::find(videoMode);
  if (row == nullptr) return false;
  width = row->width;
  height = row->height;
  rate = rowRate(*row);
  return true;
}

float matchRate(int width, int height, float headerRate, int& videoMode) {
  if (headerRate <= 0) return 1;
  int cursor = 0;
  const VideoModeInfo* row = VideoModeTable::match(width, height, headerRate, -1, -1, -1, &cursor);
  if (row == nullptr) return 1;
  videoMode = row->videoMode;
  return rowRate(*row);
}

int getVideoFormat(const DPXBase& impl, int width, int height, float rate, int* heightOut, int* widthOut,
                   int* frameBytes, float* fps) {
  if (!impl.valid()) return 0;
  if (heightOut != nullptr) *heightOut = height;
  if (widthOut != nullptr) *widthOut = width;
  // This count includes the padding to whole sectors but not the header.
  if (frameBytes != nullptr) *frameBytes = int(impl.roundedImageBytes());
  if (fps != nullptr) *fps = rate;
  return 1;
}

}  // namespace image_sequence
