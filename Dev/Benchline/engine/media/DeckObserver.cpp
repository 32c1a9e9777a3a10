/*
 * Polls a deck controller on its own thread and hands the results to four groups of listeners.
 * Start and stop events steer the thread, and an acknowledge event tells stopEvoke that polling
 * has halted. The listener lists have no lock here, so adding or removing a listener stops the
 * polling, changes the list and starts it again. A bit mask of groups in use lets each cycle skip
 * work nobody listens for.
 */
#include "DeckObserver.h"

#include "AppLog.h"
#include "ErrorLog.h"

DWORD VTRSynchroniser::wait(DWORD) {
  Sleep(30);
  return word;
}
void VTRSynchroniser::hook1(DWORD) {}
bool VTRSynchroniser::hook3(DWORD, DWORD, DWORD) { return true; }
void VTRSynchroniser::hook0() {}
// Goes through the virtual hooks, so overriding either one changes this call too.
bool VTRSynchroniser::hook0Then3(DWORD a, DWORD b, DWORD c) {
  hook0();
  return hook3(a, b, c);
}

VTRObserver::VTRObserver()
    : m_startEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_stopEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_ackEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
  // Created in the constructor body, once the events and all other members exist, because the
  // thread uses them at once.
  m_thread = CreateThread(nullptr, 0, &VTRObserver::threadProc, this, 0, &m_threadId);
  if (m_thread != nullptr) SetThreadPriority(m_thread, THREAD_PRIORITY_ABOVE_NORMAL);
  const bool log = getEnvVar("TF_VTR_LOG") != nullptr;
  logPrint("VTR: TF_VTR_LOG (%i)\n", log ? 1 : 0);
}

VTRObserver::~VTRObserver() {
  // Set before stopEvoke, so the thread sees it when the stop wakes it and leaves its loop.
  m_quit.store(true);
  stopEvoke();
  if (m_thread != nullptr) {
    if (WaitForSingleObject(m_thread, 10000) != WAIT_OBJECT_0) {
      logPrint("VTRObserver::~VTRObserver cannot stop evoke thread!");
      // The thread uses this object: it must end before the object goes.
      WaitForSingleObject(m_thread, INFINITE);
    }
    CloseHandle(m_thread);
  }
  CloseHandle(m_startEvent);
  CloseHandle(m_stopEvent);
  CloseHandle(m_ackEvent);
}

void VTRObserver::startEvoke() {
  // The counter belongs to the polling thread while it runs, so reset it only while polling is
  // stopped.
  m_counter = 0;
  SetEvent(m_startEvent);
  m_started.store(true);
}

void VTRObserver::stopEvoke() {
  m_started.store(false);
  // Takes back a start the thread has not picked up yet.
  WaitForSingleObject(m_startEvent, 0);
  SetEvent(m_stopEvent);
  if (m_thread == nullptr) return;
  // On the polling thread this would wait for an acknowledgement only that thread can give, which
  // is why addListener and removeListener return early there.
  if (WaitForSingleObject(m_ackEvent, 10000) != WAIT_OBJECT_0)
    logPrint("VTRObserver::stopEvoke cannot stop evoke!");
}

Evoker* VTRObserver::evokerOf(int group) {
  switch (group) {
    case GROUP_NOTICE:
      return &m_notices;
    case GROUP_TIMECODE:
      return &m_timecodes;
    case GROUP_STATUS:
      return &m_statuses;
    case GROUP_TIMECODE2:
      return &m_timecodes2;
    default:
      return nullptr;
  }
}

void VTRObserver::addListener(int group, Listener* listener) {
  if (GetCurrentThreadId() == m_threadId) return;
  Evoker* evoker = evokerOf(group);
  if (evoker == nullptr) return;
  const bool wasStarted = m_started.load();
  if (wasStarted) stopEvoke();
  m_mask.fetch_or(group);
  evoker->addListener(listener);
  if (wasStarted) startEvoke();
}

void VTRObserver::removeListener(int group, Listener* listener) {
  if (GetCurrentThreadId() == m_threadId) return;
  Evoker* evoker = evokerOf(group);
  if (evoker == nullptr) return;
  const bool wasStarted = m_started.load();
  if (wasStarted) stopEvoke();
  evoker->removeListener(listener);
  // The bit goes only with the group's last listener.
  if (!evoker->hasListeners()) m_mask.fetch_and(~group);
  if (wasStarted) startEvoke();
}

void VTRObserver::pollEditPreset() {
  EditPresetEvent event;
  if (controller != nullptr && controller->getEditPreset(&event.preset)) m_statuses.notify(&event);
}

DWORD WINAPI VTRObserver::threadProc(void* self) {
  static_cast<VTRObserver*>(self)->run();
  return 0;
}

void VTRObserver::run() {
  SetEvent(m_ackEvent);
  while (!m_quit.load()) {
    HANDLE events[2] = {m_startEvent, m_stopEvent};
    const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    // Drops a leftover acknowledgement, so that the next stopEvoke waits for a fresh one.
    WaitForSingleObject(m_ackEvent, 0);
    if (woken == WAIT_OBJECT_0) {
      // With no listener there is nothing to poll: wait for the stop at
      // the cycle's pace rather than spin.
      for (;;) {
        const bool idle = m_mask.load() == 0;
        // With listeners this only checks for a stop, as the synchroniser's wait inside cycle sets
        // the pace.
        if (WaitForSingleObject(m_stopEvent, idle ? 30 : 0) == WAIT_OBJECT_0) break;
        if (!idle) cycle();
      }
      SetEvent(m_ackEvent);
    } else if (woken == WAIT_OBJECT_0 + 1) {
      SetEvent(m_ackEvent);
    } else {
      break;
    }
  }
  // Acknowledges on the way out too, so a stopEvoke during shutdown need not run into its timeout.
  SetEvent(m_ackEvent);
}

void VTRObserver::cycle() {
  const int mask = m_mask.load();
  TimeCodeEvent timecode;
  // Reaches 0 on every tenth cycle; at 30 ms or more each, status is due about every 300 ms at the
  // earliest.
  m_counter = (m_counter + 1) % kCyclePeriod;
  timecode.syncWord = m_synchroniser->wait(0);
  // Read once per cycle and shared by both time code groups.
  const bool ok = controller != nullptr && controller->getTimecode(&timecode.timecode);
  int sent = 0;
  if (mask & GROUP_NOTICE) {
    if (controller != nullptr) controller->statusByte2Bit7();
    Evoker::EventInfo notice(EVENT_DECK_POLLED);
    m_notices.notify(&notice);
    sent = 1;
  }
  if (mask & GROUP_TIMECODE) {
    if (ok) {
      m_timecodes.notify(&timecode);
      ++sent;
    } else {
      logPrint("VTR: Error could not get the timecode\n");
    }
  }
  // Status yields to the other traffic: when a notice and a good time code both went out, sent is
  // 2 and this cycle skips it.
  if ((mask & GROUP_STATUS) && m_counter == 0 && sent < 2) {
    StatusEvent status;
    if (controller != nullptr && controller->getStatus(&status.status)) m_statuses.notify(&status);
  }
  if ((mask & GROUP_TIMECODE2) && ok) m_timecodes2.notify(&timecode);
}
