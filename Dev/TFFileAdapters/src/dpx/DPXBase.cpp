#include "DPXBase.h"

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
