// A reference clock driven by the card's video interrupts: the time of the
// last field the card reported, plus the time the layer's counter has run
// since that interrupt.
#pragma once

#include <streams.h>

#include <tarn/clock.h>

#include <functional>
#include <mutex>
#include <optional>

#include "ActiveWorker.h"
#include "FilterMix.h"

class CTFRefClock : public CBaseReferenceClock, public ActiveWorker {
 public:
  CTFRefClock(LPUNKNOWN outer, HRESULT* phr, LoomsetFactory4Fn factory);
  ~CTFRefClock() override;

  // 0, the device library's attach result, or -1 (invalid card, no device
  // object). Called while the owner is stopped.
  int configure(int card, int videoMode, int channelKind, int unused);
  int SetRate(double framesPerSecond);
  REFERENCE_TIME GetPrivateTime() override;
  void workCycle() override;
  // The field wait belongs to the card's time: the worker keeps its pace.
  void onThreadStart() override { m_pace.emplace(); }
  void onThreadExit() override { m_pace.reset(); }

  int attachedCard() const { return m_card; }
  // Called on the clock's worker when a field wait fails because the card no
  // longer answers (it left the bus). The owner clears it (null) before it
  // goes; the call is not under way once that returns.
  void setLossHandler(std::function<void()> handler);

 private:
  LoomsetFactory4Fn m_factory;
  CLoomset4* m_device = nullptr;
  int m_card = -1;
  int m_videoMode = 32;  // VID_INVALID
  int m_channelKind = 0;
  int m_reserved[4] = {1, 0, 25, 0};
  double m_rate = 0;
  uint32_t m_fieldCount = 0;
  CCritSec m_clockLock;
  HANDLE m_event;
  // The input's field wait, stoppable.
  int waitInputField(unsigned* fields);
  OVERLAPPED m_inputWait{};
  VideoSyncWaitInfo m_inputWaitInfo{};
  LONGLONG m_frequency = 1;
  LONGLONG m_lastCounter = 0;
  std::mutex m_lossLock;
  std::function<void()> m_onLoss;
  std::optional<tarn::clock::KeepPace> m_pace;  // made and ended on the worker's thread
};
