// The seam behind the core library's free functions. A device object that
// also implements Loomset3Backend (an in-memory card for tests) receives the
// tarn_* and HANC functions called with it; the functions validate their
// arguments before forwarding.
#pragma once

#include "Loomset3.h"

namespace tarn {

class LOOMSET3_API Loomset3Backend {
 public:
  virtual ~Loomset3Backend();

  virtual int WaitVideoSyncAsync(OVERLAPPED* overlapped, VideoSyncWaitInfo* info) = 0;
  virtual int GetHancBuffer(unsigned channel) = 0;
  virtual int PutHancBuffer(unsigned buffer_id, unsigned channel) = 0;
  virtual int GetHancInputBuffer(unsigned channel, unsigned* signal_state) = 0;
  virtual int GetHancQueuesInfo(unsigned channel, unsigned* first, unsigned* second, unsigned* state) = 0;
  virtual int HancInputFifoControl(unsigned channel, unsigned command) = 0;
  virtual int HancOutputFifoControl(unsigned channel, unsigned command) = 0;
  virtual int GetCaptureFrameInfo(TarnCaptureFrameInfo* info, unsigned kind) = 0;
  virtual int SetMetaDataInfo(unsigned buffer_id, unsigned property, const VARIANT& value) = 0;
  virtual int GetTimecodes(unsigned channel, uint32_t timecodes[8], uint32_t* field_count) = 0;
  virtual int LoadLookupTable(const TarnLookupTable1D& table) = 0;

  // Connector routing of card `card` (tarn_attach_to_device).
  virtual int SetConnectorProperty(unsigned count, const ConnectorSetting* settings) = 0;
  virtual int GetConnectorProperty(unsigned channel, unsigned* count, ConnectorSetting* settings) = 0;
  virtual int ControlVideoScaler(unsigned channel, bool only_read, float values[8]) = 0;

  // Cancels the outstanding wait of `overlapped` (it completes as cancelled);
  // -1 where the backend cannot cancel a wait.
  virtual int CancelVideoSyncWait(OVERLAPPED*) { return -1; }
};

}  // namespace tarn
