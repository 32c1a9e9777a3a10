// What the layer's filters with several pins share: taking down an output
// whose type followed an input that went, and handing a stream event to
// every connected output.
#pragma once

#include <streams.h>

#include <initializer_list>

namespace tarn::ds {

// Breaks the connection of `out` at both ends (nothing when unconnected).
inline void DisconnectBothEnds(CBasePin* out) {
  if (!out || !out->IsConnected()) return;
  IPin* peer = out->GetConnected();
  peer->AddRef();
  peer->Disconnect();
  out->Disconnect();
  peer->Release();
}

// Calls `call` (DeliverEndOfStream, DeliverBeginFlush, ...) on each connected
// output; the last failure, else S_OK.
inline HRESULT ForConnectedOutputs(std::initializer_list<CBaseOutputPin*> outs, HRESULT (CBaseOutputPin::*call)()) {
  HRESULT hr = S_OK;
  for (CBaseOutputPin* out : outs) {
    if (!out->IsConnected()) continue;
    const HRESULT one = (out->*call)();
    if (FAILED(one)) hr = one;
  }
  return hr;
}

}  // namespace tarn::ds
