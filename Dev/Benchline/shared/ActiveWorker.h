// The worker-thread base: a thread that runs a unit of work until it is told
// to stop. The application's workers, the DirectShow filters' workers and
// card clocks, and the host plug-ins' workers all derive from this one class.
#pragma once

#include <windows.h>

#include <atomic>

// Owns at most one thread, which runs onThreadStart, then workCycle until the
// stop flag is set, then onThreadExit. Subclasses override the hooks. A work
// cycle is meant to wait for its work (a frame, a sample, the stop event);
// when cycles keep returning without ever giving up the processor (no device,
// a wait that fails at once), the thread pauses 1 ms between them rather than
// spin.
class ActiveWorker {
 public:
  ActiveWorker();
  ActiveWorker(const ActiveWorker&) = delete;
  ActiveWorker& operator=(const ActiveWorker&) = delete;
  // Stops the thread without the idle wait. A subclass whose work cycle uses
  // its own members stops the thread in its own destructor first.
  virtual ~ActiveWorker();

  // Starts a thread (it does not look for one already held).
  virtual void start();
  // Returns at once without a thread. With waitIdle, polls isIdle every 10 ms
  // until it answers true (unless the thread has already finished); then sets
  // the stop flag and waits for the thread (10 s, then without limit). A
  // thread started suspended is resumed first, so that it can end. Never
  // call it on the worker's own thread.
  virtual void stop(bool waitIdle);
  virtual void open(int argument);
  virtual void close();
  virtual int waitForSync();
  virtual bool isIdle();
  virtual void onThreadStart();
  virtual void onThreadExit();
  virtual void workCycle();

  // As start, with the thread held until resume (a worker that must not run
  // before its owner has set up what it reads).
  void startSuspended();
  void resume();

  bool hasThread() const { return m_thread != nullptr; }
  bool finished() const { return m_finished.load(); }
  bool stopRequested() const { return m_stop.load(); }

 protected:
  // Steps 3 to 5 of stop: flag, wait, close.
  void endThread();
  // Waits up to `ms` for a stop request; true when one came. For a work
  // cycle that must wait or back off without holding up a stop.
  bool waitForStop(DWORD ms);

 private:
  static unsigned __stdcall threadProc(void* self);
  void startThread(unsigned flags);

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_finished{true};
  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
  // Set with the stop flag, so that a waiting work cycle wakes at once.
  HANDLE m_stopEvent = nullptr;
};
