// The stream thread and delivery loop every capture pin of the library runs:
// commands from the filter (init, pause, run, stop, exit), and while running,
// buffers filled by the pin and delivered until a command comes, the pin's
// duration limit is reached (the loop then waits for the next command) or a
// fill fails (end of stream and EC_ERRORABORT).
#pragma once

#include <streams.h>

class TFSourceStream : public CSourceStream {
 public:
  TFSourceStream(LPCTSTR objectName, HRESULT* phr, CSource* filter, LPCWSTR pinName)
      : CSourceStream(objectName, phr, filter, pinName) {}

  // Returns once the delivery loop has ended (Pause from running waits here
  // after sending its command).
  void waitDeliveryLoopLeft() { CAutoLock hold(&m_processing); }

 protected:
  DWORD ThreadProc() override;
  HRESULT DoBufferProcessingLoop() override;

  // True once the pin has delivered all that its duration limit allows.
  virtual bool atLimit() = 0;
  // An event that opens delivery (the first captured frame), or null when
  // the loop delivers at once.
  virtual HANDLE deliveryGate() { return nullptr; }
  // True for a pin whose thread waits on the card's time (through the
  // layer's waits): it then keeps the paced clock's pace.
  virtual bool keepsPace() { return false; }
  // Around each delivery loop: after the run command was answered, and
  // once the loop has ended.
  virtual void onRunStart() {}
  virtual void onRunEnd() {}
  // While the pin is paused, until a command comes (returns once one
  // waits): a pin may watch its card meanwhile.
  virtual void whilePaused() {}

  // Held by the delivery loop while it runs.
  CCritSec m_processing;

 private:
  // A command that came while delivering: true when it ends the loop.
  bool endsLoop(Command command);
};
