/*
 * Moves whole frames between one file and the caller's buffers, with the frame length worked out
 * from the video mode and memory format when the file is opened. OpenWrite and OpenRead share one
 * handle, so either one closes what was open before, and each later write or read goes on where
 * the last one stopped.
 */
#include "RawFileAdapter.h"

#include <loomset_defs.h>

#include <cstdio>
#include <new>

#include "../core/adapter_helpers.h"
#include "TFFileIO.h"

static_assert(int(VID_INVALID) == TFFA_NO_VIDEO_MODE && int(MEM_FMT_NONE) == TFFA_NO_MEMORY_FORMAT,
              "record defaults follow the shared numberings");

CRawFileAdapter::CRawFileAdapter() : m_file(INVALID_HANDLE_VALUE) { m_adapterType = 1; }

CRawFileAdapter::~CRawFileAdapter() { closeFile(); }

void CRawFileAdapter::closeFile() {
  closeFileHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
}

DWORD CRawFileAdapter::goldenFrameBytes() const {
  if (m_fileName == nullptr || m_videoMode == TFFA_NO_VIDEO_MODE || m_memoryFormat == TFFA_NO_MEMORY_FORMAT)
    return 0;
  const int bytes = LoomsetGolden(unsigned(m_videoMode), unsigned(m_memoryFormat), UPD_FMT_FRAME);
  // A negative result becomes 0 here, since as a DWORD it would turn into a huge length.
  return bytes > 0 ? DWORD(bytes) : 0;
}

int CRawFileAdapter::OpenWrite(int) {
  const DWORD bytes = goldenFrameBytes();
  if (bytes == 0) return 0;
  // Closed only after the format check, so a call without a usable format leaves a file that is
  // already open as it was.
  closeFile();
  m_frameBytes = bytes;
  m_file = scsi_open_file(m_fileName, true, true, false, false);
  return m_file != INVALID_HANDLE_VALUE ? 1 : 0;
}

int CRawFileAdapter::WriteVideoFrame(Info& frame) {
  if (frame.kind != kInfoVideoFrame && frame.kind != kInfoQTFrame && frame.kind != kInfoDPXFrame) return 0;
  const auto& request = static_cast<TFFA_VideoFrameInfo&>(frame);
  if (m_file == INVALID_HANDLE_VALUE || request.buffer == nullptr) return 0;
  DWORD written = 0;
  const BOOL ok = WriteFile(m_file, request.buffer, m_frameBytes, &written, nullptr);
  tffa::debugPrint("Bytes Written %d \n", int(written));
  return ok && written == m_frameBytes ? 1 : 0;
}

int CRawFileAdapter::CloseWrite(int) {
  closeFile();
  return 1;
}

int CRawFileAdapter::OpenRead(int) {
  const DWORD bytes = goldenFrameBytes();
  if (bytes == 0) return 0;
  closeFile();
  m_frameBytes = bytes;
  m_framesRead = 0;
  m_file = scsi_open_file(m_fileName, false, true, m_sharedRead != 0, false);
  return m_file != INVALID_HANDLE_VALUE ? 1 : 0;
}

// Gives 0 until a file has been opened, and keeps the last length after closing.
int CRawFileAdapter::GetFrameBufferSize() { return int(m_frameBytes); }

int CRawFileAdapter::ReadVideoBuffer(void* buffer, int) {
  if (m_file == INVALID_HANDLE_VALUE || buffer == nullptr) return 0;
  DWORD read = 0;
  if (!ReadFile(m_file, buffer, m_frameBytes, &read, nullptr)) {
    tffa::debugPrint("hello\n");
    return 0;
  }
  // A successful read of no bytes is the end of the file and does not count as a frame.
  if (read == 0) return 0;
  ++m_framesRead;
  return 1;
}

int CRawFileAdapter::CloseRead() {
  closeFile();
  return 1;
}

CTarnFormatAdapter* newRawFileAdapter() { return new (std::nothrow) CRawFileAdapter(); }
