/*
 * Runs workCycle on its own thread until endThread sets both a flag, which ends the loop, and an
 * event, which wakes a cycle waiting in waitForStop.
 */
#include "ActiveWorker.h"

// Manual reset keeps the event set after a stop request, so every later wait returns at once until
// start resets it.
ActiveWorker::ActiveWorker() : m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ActiveWorker::~ActiveWorker() {
  if (m_thread) endThread();
  CloseHandle(m_stopEvent);
}

void ActiveWorker::start(bool suspended) {
  m_stop = false;
  m_exited = false;
  ResetEvent(m_stopEvent);
  m_thread = CreateThread(nullptr, 0, &ActiveWorker::threadMain, this, suspended ? CREATE_SUSPENDED : 0,
                          &m_threadId);
  if (!m_thread) m_exited = true;
}

void ActiveWorker::resume() {
  if (m_thread) ResumeThread(m_thread);
}

void ActiveWorker::stop(bool waitForIdle) {
  if (!m_thread) return;
  // A thread still suspended would never become idle or leave its loop, so it must run before
  // either wait.
  ResumeThread(m_thread);
  if (waitForIdle && !m_exited) {
    while (!isIdle()) Sleep(10);
  }
  endThread();
}

void ActiveWorker::endThread() {
  ResumeThread(m_thread);
  m_stop = true;
  SetEvent(m_stopEvent);
  if (WaitForSingleObject(m_thread, 10000) != WAIT_OBJECT_0) WaitForSingleObject(m_thread, INFINITE);
  CloseHandle(m_thread);
  m_thread = nullptr;
  m_threadId = 0;
}

bool ActiveWorker::waitForStop(DWORD ms) { return WaitForSingleObject(m_stopEvent, ms) == WAIT_OBJECT_0; }

DWORD WINAPI ActiveWorker::threadMain(LPVOID param) {
  auto* self = static_cast<ActiveWorker*>(param);
  while (!self->m_stop) self->workCycle();
  self->m_exited = true;
  return 0;
}
