// Watches the deck on a thread of its own and publishes its time code,
// status and edit preset as events to the windows that show the deck.
#pragma once

#include <windows.h>

#include <atomic>

#include "DeckController.h"
#include "Events.h"

// Paces the observer's polling.
class VTRSynchroniser {
 public:
  virtual ~VTRSynchroniser() = default;
  // Sleeps 30 ms and answers the stored word.
  virtual DWORD wait(DWORD argument);
  virtual void hook1(DWORD argument);
  virtual bool hook3(DWORD a, DWORD b, DWORD c);
  virtual void hook0();
  virtual bool hook0Then3(DWORD a, DWORD b, DWORD c);

  DWORD word = 0;
};

class VTRObserver {
 public:
  enum : int { GROUP_NOTICE = 1, GROUP_TIMECODE = 2, GROUP_STATUS = 4, GROUP_TIMECODE2 = 8 };
  static constexpr int kCyclePeriod = 10;

  class TimeCodeEvent : public Evoker::EventInfo {
   public:
    TimeCodeEvent() : EventInfo(EVENT_DECK_TIMECODE) {}
    DWORD timecode = 0;
    DWORD syncWord = 0;
  };
  class StatusEvent : public Evoker::EventInfo {
   public:
    StatusEvent() : EventInfo(EVENT_DECK_STATUS) {}
    DeckStatus status;
  };
  class EditPresetEvent : public Evoker::EventInfo {
   public:
    EditPresetEvent() : EventInfo(EVENT_DECK_EDIT_PRESET) {}
    DWORD preset = 0;
  };

  // Makes the polling thread (idle until started).
  VTRObserver();
  VTRObserver(const VTRObserver&) = delete;
  VTRObserver& operator=(const VTRObserver&) = delete;
  // Ends the thread (within one cycle).
  ~VTRObserver();

  void startEvoke();
  // Polling has stopped when it returns.
  void stopEvoke();
  // Group 1, 2, 4 or 8; other values register nothing. Does nothing on the
  // polling thread (from a listener's callback).
  void addListener(int group, Listener* listener);
  void removeListener(int group, Listener* listener);
  // Reads the edit preset and tells group 4.
  void pollEditPreset();

  VTRControllerV* controller = nullptr;  // not owned; set before starting
  int groupMask() const { return m_mask.load(); }
  bool started() const { return m_started.load(); }

 private:
  static DWORD WINAPI threadProc(void* self);
  void run();
  void cycle();
  Evoker* evokerOf(int group);

  std::atomic<int> m_mask{0};
  HANDLE m_startEvent;
  HANDLE m_stopEvent;
  HANDLE m_ackEvent;
  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
  std::atomic<bool> m_quit{false};
  int m_counter = 0;
  std::atomic<bool> m_started{false};
  VTRSynchroniser m_synchroniserMember;
  VTRSynchroniser* m_synchroniser = &m_synchroniserMember;
  Evoker m_notices, m_timecodes, m_statuses, m_timecodes2;
};
