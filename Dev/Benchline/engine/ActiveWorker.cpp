#include "ActiveWorker.h"

#include <sys/resource.h>
#include <time.h>

namespace {
// Times the calling thread has given up the processor of its own accord
// (blocked in a wait or slept).
long VoluntarySwitches() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_nvcsw;
}

// A work cycle that neither blocks nor sleeps (no device to wait on, a wait
// that fails at once) would otherwise be repeated as fast as the processor
// goes; at time-critical priority that takes a whole processor from the
// rest of the machine. After this many such cycles in a row each further one
// is followed by a pause off the processor.
constexpr int kCyclesBeforeBackOff = 256;
constexpr long kBackOffNanoseconds = 1'000'000;
}  // namespace

ActiveWorker::ActiveWorker() : m_stopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

ActiveWorker::~ActiveWorker() {
  if (m_thread != nullptr) endThread();
  if (m_stopEvent != nullptr) CloseHandle(m_stopEvent);
}

void ActiveWorker::start() { startThread(0); }

void ActiveWorker::startSuspended() { startThread(CREATE_SUSPENDED); }

void ActiveWorker::startThread(unsigned flags) {
  m_stop.store(false);
  m_finished.store(false);
  if (m_stopEvent != nullptr) ResetEvent(m_stopEvent);
  unsigned id = 0;
  m_thread =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ActiveWorker::threadProc, this, flags, &id));
  m_threadId = id;
  if (m_thread == nullptr) m_finished.store(true);
}

void ActiveWorker::resume() {
  if (m_thread != nullptr) ResumeThread(m_thread);
}

void ActiveWorker::stop(bool waitIdle) {
  if (m_thread == nullptr) return;
  ResumeThread(m_thread);
  if (waitIdle && !m_finished.load()) {
    while (!isIdle()) Sleep(10);
  }
  endThread();
}

void ActiveWorker::endThread() {
  ResumeThread(m_thread);
  m_stop.store(true);
  if (m_stopEvent != nullptr) SetEvent(m_stopEvent);
  if (WaitForSingleObject(m_thread, 10000) != WAIT_OBJECT_0 && m_thread != nullptr)
    WaitForSingleObject(m_thread, INFINITE);
  CloseHandle(m_thread);
  m_thread = nullptr;
  m_threadId = 0;
}

bool ActiveWorker::waitForStop(DWORD ms) {
  if (m_stopEvent == nullptr) {
    Sleep(ms);
    return m_stop.load();
  }
  return WaitForSingleObject(m_stopEvent, ms) == WAIT_OBJECT_0;
}

void ActiveWorker::open(int) {}
void ActiveWorker::close() {}
int ActiveWorker::waitForSync() { return 0; }
bool ActiveWorker::isIdle() { return true; }
void ActiveWorker::onThreadStart() {}
void ActiveWorker::onThreadExit() {}
void ActiveWorker::workCycle() {}

unsigned __stdcall ActiveWorker::threadProc(void* self) {
  auto* worker = static_cast<ActiveWorker*>(self);
  worker->onThreadStart();
  int cyclesWithoutWait = 0;
  long switches = VoluntarySwitches();
  while (!worker->m_stop.load()) {
    worker->workCycle();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    const long now = VoluntarySwitches();
    cyclesWithoutWait = now == switches ? cyclesWithoutWait + 1 : 0;
    if (cyclesWithoutWait >= kCyclesBeforeBackOff && !worker->m_stop.load()) {
      // A host pause, not one of the layer's clock: it only hands the
      // processor back and must not wait for a virtual clock to move.
      timespec pause{0, kBackOffNanoseconds};
      nanosleep(&pause, nullptr);
      switches = VoluntarySwitches();
    } else {
      switches = now;
    }
  }
  worker->onThreadExit();
  worker->m_finished.store(true);
  return 0;
}
