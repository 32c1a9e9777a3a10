// TXFileEx: one open file with plain or overlapped transfers. Overlapped
// transfers either wait (at most one second, then the file's I/O is
// cancelled; one already under way is let finish) or go out on a ring of 20
// overlapped records that the caller polls with IOComplete.
#include <cstring>

#include "TXQTPremiere.h"

namespace {

constexpr DWORD kWaitMs = 1000;

}  // namespace

TXFileEx::TXFileEx() = default;

TXFileEx::~TXFileEx() { Close(); }

TXFileEx& TXFileEx::operator=(const TXFileEx& other) {
  if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof *this);
  return *this;
}

int TXFileEx::Open(const char* path, int flags) {
  return OpenWith(path, flags, (flags & TXQT_MODE_CREATE) ? OPEN_ALWAYS : OPEN_EXISTING);
}

int TXFileEx::Create(const char* path, int flags) { return OpenWith(path, flags, CREATE_NEW); }

int TXFileEx::OpenWith(const char* path, int flags, DWORD disposition) {
  if (m_hFile != INVALID_HANDLE_VALUE) return TXFILE_ERR_OPEN;
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD access = 0, share = 0, attributes = FILE_ATTRIBUTE_NORMAL;
  if (flags & TXQT_MODE_WRITE) access |= GENERIC_WRITE;
  if (flags & TXQT_MODE_READ) access |= GENERIC_READ;
  if (flags & TXQT_MODE_SHARE_READ) share |= FILE_SHARE_READ;
  if (flags & TXQT_MODE_SHARE_WRITE) share |= FILE_SHARE_WRITE;
  if (flags & TXQT_MODE_UNBUFFERED) attributes |= FILE_FLAG_NO_BUFFERING;
  const bool overlapped = (flags & TXQT_MODE_OVERLAPPED) != 0;
  if (overlapped) attributes |= FILE_FLAG_OVERLAPPED;
  HANDLE file = CreateFileA(path, access, share, nullptr, disposition, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error != 0 ? int(error) : int(ERROR_OPEN_FAILED);
  }
  if (overlapped) {
    m_hWaitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (OVERLAPPED& ov : m_ring) {
      ov = OVERLAPPED{};
      ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
  }
  m_hFile = file;
  m_bOverlapped = overlapped;
  m_offsetLow = m_offsetHigh = 0;
  m_ringPos = 0;
  return 0;
}

int TXFileEx::Transfer(void* buffer, DWORD bytes, int wait, bool write) {
  if (m_hFile == INVALID_HANDLE_VALUE) return TXFILE_ERR_CLOSED;
  DWORD done = 0;
  if (!m_bOverlapped) {
    const BOOL ok = write ? WriteFile(m_hFile, buffer, bytes, &done, nullptr)
                          : ReadFile(m_hFile, buffer, bytes, &done, nullptr);
    return ok ? 0 : int(GetLastError());
  }
  if (wait) {
    m_waitOverlapped = OVERLAPPED{};
    m_waitOverlapped.Offset = m_offsetLow;
    m_waitOverlapped.OffsetHigh = m_offsetHigh;
    m_waitOverlapped.hEvent = m_hWaitEvent;
    ResetEvent(m_hWaitEvent);
    const BOOL ok = write ? WriteFile(m_hFile, buffer, bytes, &done, &m_waitOverlapped)
                          : ReadFile(m_hFile, buffer, bytes, &done, &m_waitOverlapped);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return int(GetLastError());
    if (WaitForSingleObject(m_hWaitEvent, kWaitMs) == WAIT_OBJECT_0) {
      // Finished: a transfer that failed (a full disk) or moved fewer bytes
      // is an error, not a frame written.
      if (!GetOverlappedResult(m_hFile, &m_waitOverlapped, &done, FALSE)) return int(GetLastError());
      return done == bytes ? 0 : int(write ? ERROR_DISK_FULL : ERROR_HANDLE_EOF);
    }
    // Not done in time: cancel, and let the cancellation finish before the
    // record and the caller's buffer are given back. A transfer the disk had
    // already taken on is not stopped by the cancel; it finishes, and its own
    // result stands (a frame that reached the file is a frame written).
    CancelAndDrain();
    if (GetOverlappedResult(m_hFile, &m_waitOverlapped, &done, FALSE) && done == bytes) return 0;
    return TXFILE_ERR_TIMEOUT;
  }
  // A ring entry is reused only when its earlier transfer has finished; one
  // still in flight gets the same grace as a waited transfer and is then
  // refused rather than overwritten.
  OVERLAPPED& ov = m_ring[m_ringPos];
  if (!HasOverlappedIoCompleted(&ov) && WaitForSingleObject(ov.hEvent, kWaitMs) != WAIT_OBJECT_0 &&
      !HasOverlappedIoCompleted(&ov))
    return TXFILE_ERR_PENDING;
  HANDLE event = ov.hEvent;
  ov = OVERLAPPED{};
  ov.hEvent = event;
  ov.Offset = m_offsetLow;
  ov.OffsetHigh = m_offsetHigh;
  ResetEvent(event);
  const BOOL ok =
      write ? WriteFile(m_hFile, buffer, bytes, &done, &ov) : ReadFile(m_hFile, buffer, bytes, &done, &ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return int(GetLastError());
  m_ringPos = (m_ringPos + 1) % kRingEntries;
  return 0;
}

int TXFileEx::ReadData(void* buffer, DWORD bytes, int wait) { return Transfer(buffer, bytes, wait, false); }

int TXFileEx::WriteData(const void* buffer, DWORD bytes, int wait) {
  return Transfer(const_cast<void*>(buffer), bytes, wait, true);
}

int TXFileEx::SeekData(int64_t base, int64_t count, int64_t size, int method) {
  const int64_t offset = base + count * size;
  return SeekData(DWORD(uint64_t(offset)), LONG(uint64_t(offset) >> 32), method, nullptr);
}

int TXFileEx::SeekData(DWORD low, LONG high, int method, DWORD* remainder) {
  if (m_hFile == INVALID_HANDLE_VALUE) return TXFILE_ERR_CLOSED;
  if (remainder != nullptr) *remainder = 0;
  const int64_t offset = int64_t(uint64_t(uint32_t(high)) << 32 | low);
  if (m_bOverlapped) {
    m_offsetLow = low;
    m_offsetHigh = DWORD(high);
    return 0;
  }
  const DWORD how = method == 3 ? FILE_END : method == 2 ? FILE_CURRENT : FILE_BEGIN;
  LARGE_INTEGER to, now;
  to.QuadPart = offset;
  if (!SetFilePointerEx(m_hFile, to, &now, how)) {
    if (remainder == nullptr) return TXFILE_ERR_TIMEOUT;
    // Unbuffered files move in whole sectors: retry at the sector below and
    // hand back the part that was dropped.
    to.QuadPart = offset & ~int64_t(511);
    if (!SetFilePointerEx(m_hFile, to, &now, how)) return TXFILE_ERR_TIMEOUT;
    *remainder = DWORD(offset & 511);
  }
  m_offsetLow = DWORD(uint64_t(now.QuadPart));
  m_offsetHigh = DWORD(uint64_t(now.QuadPart) >> 32);
  return 0;
}

void TXFileEx::CancelAndDrain() {
  CancelIo(m_hFile);
  DWORD done = 0;
  if (m_waitOverlapped.hEvent != nullptr && !HasOverlappedIoCompleted(&m_waitOverlapped))
    GetOverlappedResult(m_hFile, &m_waitOverlapped, &done, TRUE);
  for (OVERLAPPED& ov : m_ring)
    if (ov.hEvent != nullptr && !HasOverlappedIoCompleted(&ov))
      GetOverlappedResult(m_hFile, &ov, &done, TRUE);
}

int TXFileEx::Close() {
  if (m_hFile == INVALID_HANDLE_VALUE) return TXFILE_ERR_CLOSED;
  if (m_bOverlapped) {
    CancelAndDrain();
    for (OVERLAPPED& ov : m_ring) {
      if (ov.hEvent != nullptr) CloseHandle(ov.hEvent);
      ov = OVERLAPPED{};
    }
    if (m_hWaitEvent != nullptr) CloseHandle(m_hWaitEvent);
    m_hWaitEvent = nullptr;
    m_waitOverlapped = OVERLAPPED{};
  }
  CloseHandle(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
  m_bOverlapped = FALSE;
  m_offsetLow = m_offsetHigh = 0;
  m_ringPos = 0;
  return 0;
}

int TXFileEx::IOComplete(int index) {
  if (m_hFile == INVALID_HANDLE_VALUE) return TXFILE_ERR_CLOSED;
  if (!m_bOverlapped) return 0;
  const int n = ((index % kRingEntries) + kRingEntries) % kRingEntries;
  OVERLAPPED& ov = m_ring[n];
  if (!HasOverlappedIoCompleted(&ov)) return TXFILE_ERR_PENDING;
  ResetEvent(ov.hEvent);
  return 0;
}

int TXFileEx::CancelIO(int) {
  if (m_hFile == INVALID_HANDLE_VALUE) return TXFILE_ERR_CLOSED;
  CancelIo(m_hFile);
  return 0;
}

DWORD TXFileEx::GetFileSize(DWORD* high) {
  if (m_hFile == INVALID_HANDLE_VALUE) return TXFILE_ERR_CLOSED;
  return ::GetFileSize(m_hFile, high);
}
