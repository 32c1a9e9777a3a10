// Events and worker threads over the layer's objects.
#include <streams.h>

// phr is written only when creation fails, so the caller starts it at a success code, and an error
// already in it survives a good event.
CAMEvent::CAMEvent(BOOL fManualReset, HRESULT* phr) {
  m_hEvent = CreateEventW(nullptr, fManualReset, FALSE, nullptr);
  if (!m_hEvent && phr) *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

void CAMEvent::Set() { SetEvent(m_hEvent); }
void CAMEvent::Reset() { ResetEvent(m_hEvent); }
BOOL CAMEvent::Wait(DWORD dwTimeout) { return WaitForSingleObject(m_hEvent, dwTimeout) == WAIT_OBJECT_0; }

// The request event stays set until the worker replies, so a worker that
// only peeked at a request (CheckRequest) still finds it in GetRequest.
CAMThread::CAMThread(HRESULT* phr) : m_EventSend(TRUE) {
  if (phr && (!HANDLE(m_EventSend) || !HANDLE(m_EventComplete))) *phr = E_OUTOFMEMORY;
}

CAMThread::~CAMThread() { Close(); }

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) { return static_cast<CAMThread*>(pv)->ThreadProc(); }

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (ThreadExists()) return FALSE;
  DWORD id = 0;
  m_hThread = CreateThread(nullptr, 0, &CAMThread::InitialThreadProc, this, 0, &id);
  return m_hThread != nullptr;
}

void CAMThread::Close() {
  HANDLE thread = m_hThread;
  if (!thread) return;
  // There is no time limit here, so the worker's procedure must be on its way out before Close is
  // called.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  m_hThread = nullptr;
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
  // Held until the reply is in, so callers queue up and the single parameter and return value
  // serve one request at a time.
  CAutoLock lock(&m_AccessLock);
  if (!ThreadExists()) return DWORD(E_FAIL);
  m_dwParam = dwParam;
  m_EventSend.Set();
  m_EventComplete.Wait();
  return m_dwReturnVal;
}

DWORD CAMThread::GetRequest() {
  m_EventSend.Wait();
  return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
  if (!m_EventSend.Check()) return FALSE;
  if (pParam) *pParam = m_dwParam;
  return TRUE;
}

void CAMThread::Reply(DWORD dw) {
  m_dwReturnVal = dw;
  // The request is cleared before the caller is released. The other way round, the next request
  // could be set in between and this Reset would wipe it out.
  m_EventSend.Reset();
  m_EventComplete.Set();
}
