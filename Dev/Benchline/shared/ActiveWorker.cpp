#include "ActiveWorker.h"

#include <sys/resource.h>
#include <time.h>

#include <cstdint>

namespace {
// Times the calling thread has given up the processor of its own accord
// (blocked in a wait or slept).
long VoluntarySwitches() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_nvcsw;
}

int64_t Nanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A work cycle that neither blocks nor sleeps (no device to wait on, a wait
// that fails at once) would otherwise be repeated as fast as the processor
// goes; at time-critical priority that takes a whole processor from the
// rest of the machine. After this many such cycles in a row each further one
// is followed by a pause off the processor.
constexpr int kCyclesBeforeBackOff = 256;
constexpr long kBackOffNanoseconds = 1'000'000;
// A cycle waited when it gave up the processor of its own accord for at
// least this long. A lock taken under contention also gives it up, for a few
// microseconds: a cycle that only does that still runs without a pause.
constexpr int64_t kWaitedNanoseconds = 100'000;

// What one cycle did with the processor.
class CycleWatch {
 public:
  CycleWatch() { Mark(); }
  // True when the thread blocked or slept since the last call.
  bool Waited() {
    const long switches = m_switches;
    const int64_t wall = m_wall, cpu = m_cpu;
    Mark();
    const int64_t offProcessor = (m_wall - wall) - (m_cpu - cpu);
    return m_switches != switches && offProcessor >= kWaitedNanoseconds;
  }
  void Mark() {
    m_switches = VoluntarySwitches();
    m_wall = Nanoseconds(CLOCK_MONOTONIC);
    m_cpu = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
  }

 private:
  long m_switches = 0;
  int64_t m_wall = 0;
  int64_t m_cpu = 0;
};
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
  CycleWatch watch;
  while (!worker->m_stop.load()) {
    worker->workCycle();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    cyclesWithoutWait = watch.Waited() ? 0 : cyclesWithoutWait + 1;
    if (cyclesWithoutWait >= kCyclesBeforeBackOff && !worker->m_stop.load()) {
      // A host pause, not one of the layer's clock: it only hands the
      // processor back and must not wait for a virtual clock to move.
      timespec pause{0, kBackOffNanoseconds};
      nanosleep(&pause, nullptr);
      watch.Mark();
    }
  }
  worker->onThreadExit();
  worker->m_finished.store(true);
  return 0;
}
