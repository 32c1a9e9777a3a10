/*
 * Runs a pin's worker thread: ThreadProc takes commands and hands running over to the delivery
 * loop, which checks for further commands between samples. During delivery the loop itself replies
 * to run, pause and unexpected commands, while stop and exit stay pending for ThreadProc to
 * answer. m_processing is held until the loop returns, which is what waitDeliveryLoopLeft waits
 * on.
 */
#include "SourceStream.h"

#include <tarn/clock.h>

#include <optional>

DWORD TFSourceStream::ThreadProc() {
  std::optional<tarn::clock::KeepPace> pace;
  if (keepsPace()) pace.emplace();
  if (!ThreadInit()) return 1;
  whilePaused();
  Command com;
  do {
    com = GetRequest();
    switch (com) {
      case CMD_RUN:
        Reply(S_OK);
        onRunStart();
        {
          const HRESULT ended = DoBufferProcessingLoop();
          onRunEnd();
          // Ended by a pause (answered in the loop): the pin is paused now.
          Command next;
          // S_FALSE also comes back for stop and exit, which are still pending; CheckRequest sees
          // them and the pause is skipped so that GetRequest can take them.
          if (ended == S_FALSE && !CheckRequest(&next)) whilePaused();
        }
        break;
      case CMD_PAUSE:
        Reply(S_OK);
        whilePaused();
        break;
      case CMD_STOP:
      case CMD_EXIT:
        Reply(S_OK);
        break;
      default:
        Reply(DWORD(E_NOTIMPL));
        break;
    }
  } while (com != CMD_EXIT);
  return OnThreadDestroy() == S_OK ? 0 : 1;
}

bool TFSourceStream::endsLoop(Command com) {
  if (com == CMD_RUN) {
    Reply(S_OK);
    return false;
  }
  if (com == CMD_PAUSE) {
    Reply(S_OK);
    return true;
  }
  if (com == CMD_STOP || com == CMD_EXIT) return true;  // the thread procedure answers it
  Reply(DWORD(E_UNEXPECTED));
  return false;
}

HRESULT TFSourceStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  CAutoLock processing(&m_processing);
  if (HANDLE gate = deliveryGate()) {
    for (;;) {
      HANDLE waits[2] = {GetRequestHandle(), gate};
      // With both handles signalled the lower index wins, so a command is handled before delivery
      // opens.
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) break;
      Command com;
      if (CheckRequest(&com) && endsLoop(com)) return S_FALSE;
    }
  }
  for (;;) {
    Command com;
    if (CheckRequest(&com)) {
      if (endsLoop(com)) return S_FALSE;
      continue;
    }
    IMediaSample* sample = nullptr;
    if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) {
      // Decommitted: a stop is on its way.
      WaitForSingleObject(GetRequestHandle(), 1);
      continue;
    }
    HRESULT hr = FillBuffer(sample);
    if (hr == S_OK) {
      hr = Deliver(sample);
      sample->Release();
      // A downstream refusal ends delivery without end of stream or an abort event; the thread
      // goes back to waiting for commands.
      if (hr != S_OK) return S_OK;
      continue;
    }
    sample->Release();
    if (hr == S_FALSE) {
      // At the duration limit nothing more is delivered: wait for the next
      // command rather than spin.
      if (atLimit()) WaitForSingleObject(GetRequestHandle(), INFINITE);
      continue;
    }
    DeliverEndOfStream();
    m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
  }
}
