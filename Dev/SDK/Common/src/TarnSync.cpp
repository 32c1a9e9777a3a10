// The Win32 wrappers behind the frame queues, and the engines' state lock.
#include "TarnfellQueue.h"

// Wraps unnamed kernel objects, each created by its constructor and closed by its destructor. The
// mutex belongs to the thread that locked it, whereas the state lock is a single event signal that
// waiters take in turn.
CTarnMutex::CTarnMutex() : m_hMutex(CreateMutexW(nullptr, FALSE, nullptr)) {}

CTarnMutex::~CTarnMutex() { CloseHandle(m_hMutex); }

void CTarnMutex::Lock() { WaitForSingleObject(m_hMutex, INFINITE); }

// Must run on the thread that holds the mutex, once for each Lock.
int CTarnMutex::Unlock() {
  ReleaseMutex(m_hMutex);
  return 1;
}

CTarnSignal::CTarnSignal(bool manualReset, bool initialState)
    : m_hEvent(CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr)) {}

CTarnSignal::~CTarnSignal() {
  if (m_hEvent != nullptr) {
    CloseHandle(m_hEvent);
  }
  m_hEvent = INVALID_HANDLE_VALUE;
}

int CTarnSignal::Set() {
  if (m_hEvent == nullptr) {
    return 0;
  }
  SetEvent(m_hEvent);
  return 1;
}

int CTarnSignal::Reset() {
  ResetEvent(m_hEvent);
  return 1;
}

DWORD CTarnSignal::Wait(DWORD milliseconds) { return WaitForSingleObject(m_hEvent, milliseconds); }

CTarnStateLock::CTarnStateLock() : m_hEvent(CreateEventW(nullptr, FALSE, TRUE, nullptr)) {}

CTarnStateLock::~CTarnStateLock() {
  if (m_hEvent != nullptr) {
    CloseHandle(m_hEvent);
  }
}

// A satisfied wait consumes the signal, so one waiter passes and the others sleep until Unlock
// sets it again.
void CTarnStateLock::Lock() { WaitForSingleObject(m_hEvent, INFINITE); }

void CTarnStateLock::Unlock() { SetEvent(m_hEvent); }
