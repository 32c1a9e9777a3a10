// The COM-port adaptor.
#include "RS232Adaptor.h"

#include <algorithm>
#include <cstring>

#include "NinePin.h"

namespace {
// The abort bits end reads and writes still pending and the clear bits empty both driver queues,
// so nothing of an earlier exchange survives a purge.
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR;

// Collects an operation that was abandoned (purged or cancelled), waiting a
// bounded time so that a layer that never completes it cannot hang the caller.
void Reap(HANDLE port, OVERLAPPED* ov, DWORD* transferred) {
  // Cancelling only asks for the end of the operation; the driver may use the OVERLAPPED and the
  // caller's buffer until it completes, so the event is waited for below.
  CancelIoEx(port, ov);
  *transferred = 0;
  if (WaitForSingleObject(ov->hEvent, 1000) == WAIT_OBJECT_0) GetOverlappedResult(port, ov, transferred, FALSE);
}

void InitOverlapped(OVERLAPPED* ov) {
  std::memset(ov, 0, sizeof *ov);
  ov->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}
}  // namespace

// Reads, writes and event waits each have their own OVERLAPPED and event, so the end of one is not
// taken for the end of another.
CRS232Adaptor::CRS232Adaptor() : m_port(INVALID_HANDLE_VALUE) {
  InitOverlapped(&m_readOv);
  InitOverlapped(&m_writeOv);
  InitOverlapped(&m_eventOv);
  // An auto-reset event that starts signalled serves as the lock: a wait takes it and SetEvent
  // gives it back. It has no owning thread, so taking it twice in a row blocks forever.
  m_portLock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
}

CRS232Adaptor::~CRS232Adaptor() {
  if (m_open || m_port != INVALID_HANDLE_VALUE) Close();
  for (HANDLE h : {m_readOv.hEvent, m_writeOv.hEvent, m_eventOv.hEvent, m_portLock}) {
    if (h) CloseHandle(h);
  }
}

// The two int arguments are ignored. When the setup fails after the port was opened, the handle
// stays in m_port with m_open false, and the next Open or the destructor closes it.
bool CRS232Adaptor::Open(int, const char* portName, int) {
  m_open = false;
  if (m_port != INVALID_HANDLE_VALUE) Close();
  if (!portName) return false;
  m_port = CreateFileA(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  // No error text is shown: the failure is the result.
  if (m_port == INVALID_HANDLE_VALUE) return false;

  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS timeouts;
  std::memset(&timeouts, 0, sizeof timeouts);
  bool ok = GetCommState(m_port, &dcb) != FALSE;
  if (ok) {
    dcb.BaudRate = CBR_38400;
    dcb.ByteSize = 8;
    dcb.Parity = ODDPARITY;
    dcb.fParity = TRUE;
    dcb.StopBits = ONESTOPBIT;
  }
  ok = ok && GetCommTimeouts(m_port, &timeouts) != FALSE;
  if (ok) {
    // Reads wait for their full count; this adaptor bounds every wait itself.
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
  }
  ok = ok && SetCommState(m_port, &dcb) != FALSE;
  ok = ok && SetCommTimeouts(m_port, &timeouts) != FALSE;
  m_open = ok;
  // ReadMessage depends on this mask: WaitCommEvent reports only the events chosen here.
  if (m_open) SetCommMask(m_port, EV_RXCHAR);
  return m_open;
}

void CRS232Adaptor::Close() {
  if (m_port == INVALID_HANDLE_VALUE) return;
  SetCommMask(m_port, 0);
  CloseHandle(m_port);
  m_port = INVALID_HANDLE_VALUE;
  m_open = false;
}

void CRS232Adaptor::Purge() {
  if (m_port != INVALID_HANDLE_VALUE) PurgeComm(m_port, kPurgeAll);
}

bool CRS232Adaptor::Write(const BYTE* bytes, DWORD count) {
  if (!m_open || !bytes) return false;
  WaitForSingleObject(m_portLock, INFINITE);
  // Bytes left from an earlier reply go before the command does, so the next read starts with this
  // command's answer.
  Purge();
  DWORD sent = 0;
  // Each byte is a write of its own with its own time limit, and sent counts the bytes that went
  // through; a count of 0 only purges and returns true.
  for (; sent < count; ++sent) {
    DWORD written = 0;
    ResetEvent(m_writeOv.hEvent);
    if (!WriteFile(m_port, bytes + sent, 1, &written, &m_writeOv)) {
      if (GetLastError() != ERROR_IO_PENDING) break;
      if (WaitForSingleObject(m_writeOv.hEvent, kByteWriteWaitMs) != WAIT_OBJECT_0) {
        Purge();
        Reap(m_port, &m_writeOv, &written);
        break;
      }
      if (!GetOverlappedResult(m_port, &m_writeOv, &written, FALSE)) break;
    }
    if (written != 1) break;
  }
  SetEvent(m_portLock);
  return sent == count;
}

bool CRS232Adaptor::ReadReserved(BYTE*, DWORD*) { return false; }

bool CRS232Adaptor::ReadWithin(BYTE* buffer, DWORD count, DWORD waitMs, DWORD* got) {
  *got = 0;
  if (m_port == INVALID_HANDLE_VALUE || !buffer) return false;
  if (count == 0) return true;
  DWORD read = 0;
  ResetEvent(m_readOv.hEvent);
  if (!ReadFile(m_port, buffer, count, &read, &m_readOv)) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(m_readOv.hEvent, waitMs) != WAIT_OBJECT_0) {
      // A late reply must not be taken for the next command's.
      Purge();
      Reap(m_port, &m_readOv, &read);
      *got = read;
      return false;
    }
    if (!GetOverlappedResult(m_port, &m_readOv, &read, FALSE)) return false;
  }
  *got = read;
  return read == count;
}

bool CRS232Adaptor::Read(BYTE* buffer, DWORD* count) {
  if (!count) return false;
  const DWORD wanted = *count;
  const DWORD waitMs = std::max(kReadWaitPerByteMs * wanted, kReadWaitFloorMs);
  DWORD got = 0;
  const bool ok = ReadWithin(buffer, wanted, waitMs, &got);
  *count = got;
  return ok && got == wanted;
}

bool CRS232Adaptor::ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD wait) {
  if (!length) return false;
  *length = 0;
  if (!m_open || !buffer || capacity == 0) return false;
  DWORD mask = 0;
  ResetEvent(m_eventOv.hEvent);
  // The driver writes mask when the wait completes, so a pending wait has to be collected before
  // this function returns.
  if (!WaitCommEvent(m_port, &mask, &m_eventOv)) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(m_eventOv.hEvent, std::max(wait, kReadWaitFloorMs)) != WAIT_OBJECT_0) {
      // Setting the mask again ends the pending wait.
      SetCommMask(m_port, EV_RXCHAR);
      DWORD ignored = 0;
      Reap(m_port, &m_eventOv, &ignored);
      return false;
    }
    DWORD ignored = 0;
    if (!GetOverlappedResult(m_port, &m_eventOv, &ignored, FALSE)) return false;
  }
  if (!(mask & EV_RXCHAR)) return false;
  BYTE message[kNinePinMaxMessage];
  DWORD got = 0;
  // The shortest message has 3 bytes. The first one tells the data count n, and n further bytes
  // are read after these: n = 2 makes a whole of 5.
  if (!ReadWithin(message, 3, kReadWaitFloorMs, &got)) return false;
  const DWORD n = NinePinDataCount(message[0]);
  if (n >= 1) {
    DWORD count = n;
    if (!Read(message + 3, &count)) return false;
  }
  const DWORD whole = n + 3;
  const DWORD copied = std::min(whole, capacity);
  std::memcpy(buffer, message, copied);
  *length = copied;
  // A message longer than capacity gives its first part and false: 5 bytes into room for 4 set the
  // length to 4.
  return copied == whole;
}
