// What the filters' graph tests share: objects made through COM, a filter's
// first pin of a direction, and a direct connection of two filters.
#pragma once

#include <streams.h>

namespace graph_test {

template <class I>
I* Create(const CLSID& clsid, const IID& iid) {
  I* object = nullptr;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object));
  return object;
}

// The first pin of `filter` facing `want`, with a reference, or null.
inline IPin* PinOf(IBaseFilter* filter, PIN_DIRECTION want) {
  IEnumPins* pins = nullptr;
  filter->EnumPins(&pins);
  IPin* pin = nullptr;
  IPin* found = nullptr;
  while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    pin->QueryDirection(&dir);
    if (dir == want)
      found = pin;
    else
      pin->Release();
  }
  pins->Release();
  return found;
}

inline HRESULT Connect(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to) {
  IPin* out = PinOf(from, PINDIR_OUTPUT);
  IPin* in = PinOf(to, PINDIR_INPUT);
  HRESULT hr = out && in ? graph->ConnectDirect(out, in, nullptr) : E_FAIL;
  if (out) out->Release();
  if (in) in->Release();
  return hr;
}

}  // namespace graph_test
