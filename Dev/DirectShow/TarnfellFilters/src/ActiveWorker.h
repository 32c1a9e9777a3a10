// A worker thread that repeats one unit of work until it is stopped. The
// filters' render and capture workers and the card clock derive from it.
#pragma once

#include <windows.h>

#include <atomic>

class ActiveWorker {
 public:
  ActiveWorker();
  virtual ~ActiveWorker();
  ActiveWorker(const ActiveWorker&) = delete;
  ActiveWorker& operator=(const ActiveWorker&) = delete;

  virtual void start(bool suspended);
  virtual void resume();
  // Does nothing without a thread. With `waitForIdle`, polls isIdle every
  // 10 ms (unless the thread has already left its loop) before asking the
  // thread to end; then waits for it.
  virtual void stop(bool waitForIdle);
  virtual bool isIdle() { return true; }
  virtual void workCycle() {}

  bool running() const { return m_thread != nullptr; }

 protected:
  bool stopRequested() const { return m_stop.load(); }
  // Waits up to `ms` for a stop request; true when one came. For a work
  // cycle that must back off without holding up a stop.
  bool waitForStop(DWORD ms);

 private:
  static DWORD WINAPI threadMain(LPVOID self);
  void endThread();

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_exited{true};
  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
  HANDLE m_stopEvent;
};
