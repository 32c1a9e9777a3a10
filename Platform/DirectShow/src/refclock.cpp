// Reference clocks on the layer's clock, with an advise thread.
#include <streams.h>
#include <tarn/clock.h>

#include <atomic>
#include <thread>
#include <vector>

// One entry serves both kinds of advise. A period of 0 tells AdviseThread to set the handle as an
// event and erase the entry; a positive period makes it release the handle as a semaphore and move
// due forward.
struct CBaseReferenceClock::Advise {
  DWORD_PTR cookie;
  REFERENCE_TIME due;
  REFERENCE_TIME period;  // 0: one-shot
  HANDLE handle;          // event (one-shot) or semaphore (periodic)
};

// The lock guards advises, next_cookie, running and thread, which callers and the advise thread
// share.
struct CBaseReferenceClock::Schedule {
  std::mutex lock;
  std::vector<Advise> advises;
  DWORD_PTR next_cookie = 0;
  HANDLE wake = nullptr;
  // Atomic because the advise thread tests it on each pass without taking the lock.
  std::atomic<bool> quit{false};
  bool running = false;  // started with the first advise
  std::thread thread;
};

CBaseReferenceClock::CBaseReferenceClock(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CUnknown(pName, pUnk, phr), m_schedule(new Schedule) {
  // An auto-reset event stays set until one wait consumes it, so a trigger that comes before the
  // thread begins to wait is not lost.
  m_schedule->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_schedule->wake) {
    if (phr) *phr = E_OUTOFMEMORY;
  }
}

CBaseReferenceClock::~CBaseReferenceClock() {
  // The thread uses both the wake event and the schedule, so it has to be joined before either
  // goes away.
  StopAdviseThread();
  if (m_schedule->wake) CloseHandle(m_schedule->wake);
  delete m_schedule;
}

void CBaseReferenceClock::StopAdviseThread() {
  // Set before the event, so that the woken thread finds it true and leaves its loop.
  m_schedule->quit = true;
  if (m_schedule->wake) SetEvent(m_schedule->wake);
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(m_schedule->lock);
    // The thread object is moved out under the lock but joined after the lock is dropped, because
    // AdviseThread takes the same lock and could otherwise never finish. A second call finds an
    // empty thread object and joins nothing.
    thread = std::move(m_schedule->thread);
  }
  if (thread.joinable()) thread.join();
}

STDMETHODIMP CBaseReferenceClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// REFERENCE_TIME counts 100 ns units, so a reading of 1,000,000 ns becomes 10,000, which is 1 ms.
REFERENCE_TIME CBaseReferenceClock::GetPrivateTime() { return tarn::clock::Now() / 100; }

STDMETHODIMP CBaseReferenceClock::GetTime(REFERENCE_TIME* pTime) {
  if (!pTime) return E_POINTER;
  REFERENCE_TIME now = GetPrivateTime();
  CAutoLock lock(this);
  // The reported time never runs backwards. The reading is taken before the lock, so another
  // caller may already have stored a later one; the stored value is then returned with S_FALSE.
  if (now > m_rtLastGotTime) {
    m_rtLastGotTime = now;
    *pTime = now;
    return S_OK;
  }
  *pTime = m_rtLastGotTime;
  return S_FALSE;
}

STDMETHODIMP CBaseReferenceClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime,
                                             HEVENT hEvent, DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  if (!hEvent) return E_INVALIDARG;
  // The stream time is relative to the base: 50,000,000 plus 10,000,000 falls due at 60,000,000,
  // or 6 s on this clock.
  REFERENCE_TIME due = baseTime + streamTime;
  if (due <= 0 || streamTime < 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> hold(m_schedule->lock);
    // Incrementing first makes the first cookie 1, which leaves 0 to mean that no advise was made.
    DWORD_PTR cookie = ++m_schedule->next_cookie;
    m_schedule->advises.push_back({cookie, due, 0, reinterpret_cast<HANDLE>(hEvent)});
    *pdwAdviseCookie = cookie;
    StartThreadLocked();
  }
  // The thread may be sleeping towards a later advise; waking it makes it work out its wait again
  // with the new entry included.
  TriggerThread();
  return S_OK;
}

STDMETHODIMP CBaseReferenceClock::AdvisePeriodic(REFERENCE_TIME StartTime, REFERENCE_TIME PeriodTime,
                                                 HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  if (!hSemaphore || StartTime <= 0 || PeriodTime <= 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> hold(m_schedule->lock);
    DWORD_PTR cookie = ++m_schedule->next_cookie;
    m_schedule->advises.push_back({cookie, StartTime, PeriodTime, reinterpret_cast<HANDLE>(hSemaphore)});
    *pdwAdviseCookie = cookie;
    StartThreadLocked();
  }
  TriggerThread();
  return S_OK;
}

// S_FALSE means the cookie is not in the list, as with a one-shot that has already fired. The
// thread signals handles under this same lock, so an entry removed here is not signalled after the
// return.
STDMETHODIMP CBaseReferenceClock::Unadvise(DWORD_PTR dwAdviseCookie) {
  std::lock_guard<std::mutex> hold(m_schedule->lock);
  auto& list = m_schedule->advises;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->cookie == dwAdviseCookie) {
      list.erase(it);
      return S_OK;
    }
  }
  return S_FALSE;
}

void CBaseReferenceClock::TriggerThread() { SetEvent(m_schedule->wake); }

// With the schedule's lock held. The thread starts with the first advise
// (not while a subclass is still being built) and reads the time only while
// advises are pending.
void CBaseReferenceClock::StartThreadLocked() {
  if (m_schedule->running) return;
  m_schedule->running = true;
  m_schedule->thread = std::thread([this] { AdviseThread(); });
}

void CBaseReferenceClock::AdviseThread() {
  // An advise fires at its point of the timeline however late the host runs
  // this thread: it keeps the paced clock's pace.
  tarn::clock::KeepPace pace;
  while (!m_schedule->quit) {
    bool idle;
    {
      std::lock_guard<std::mutex> hold(m_schedule->lock);
      idle = m_schedule->advises.empty();
    }
    if (idle) {
      WaitForSingleObject(m_schedule->wake, INFINITE);
      continue;
    }
    REFERENCE_TIME now = 0;
    // GetTime takes the clock object's own lock, so it is called while the schedule's lock is
    // free.
    GetTime(&now);
    REFERENCE_TIME next = -1;
    {
      std::lock_guard<std::mutex> hold(m_schedule->lock);
      auto& list = m_schedule->advises;
      for (auto it = list.begin(); it != list.end();) {
        if (it->due <= now) {
          if (it->period == 0) {
            SetEvent(it->handle);
            it = list.erase(it);
            continue;
          }
          // One release per period that has passed.
          LONG periods = LONG((now - it->due) / it->period + 1);
          ReleaseSemaphore(it->handle, periods, nullptr);
          // With due 1000, period 400 and now 1900, periods is 900 / 400 + 1 = 3 and due moves to
          // 2200, the first point after now.
          it->due += REFERENCE_TIME(periods) * it->period;
        }
        if (next < 0 || it->due < next) next = it->due;
        ++it;
      }
    }
    if (next < 0) continue;
    REFERENCE_TIME ahead = next - now;  // 100 ns units
    // Rounded up to whole milliseconds so the thread does not wake just short of the due time:
    // 25,000 units give 3 ms, not 2.
    DWORD wait = DWORD((ahead + 9999) / 10000);
    WaitForSingleObject(m_schedule->wake, wait == 0 ? 1 : wait);
  }
}

// The thread calls virtual methods on this object, so it is joined while the derived part still
// exists. The base destructor's own call then finds nothing to join.
CSystemClock::~CSystemClock() { StopAdviseThread(); }

CUnknown* CALLBACK CSystemClock::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return new CSystemClock(TEXT("System clock"), pUnk, phr);
}
