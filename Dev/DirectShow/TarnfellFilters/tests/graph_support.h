// What the filters' graph tests share: objects made through COM, a filter's
// first pin of a direction, a direct connection of two filters, and the
// devices a host finds through the system device enumerator.
#pragma once

#include <streams.h>

#include <algorithm>
#include <string>
#include <vector>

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
  if (filter->EnumPins(&pins) != S_OK) return nullptr;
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

// Calls `each(name, moniker)` with every device of `category` the system
// device enumerator lists, by its friendly name, until `each` answers false.
template <class Each>
void ForEachDevice(const CLSID& category, Each each) {
  ICreateDevEnum* devices = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  if (!devices) return;
  IEnumMoniker* list = nullptr;
  if (devices->CreateClassEnumerator(category, &list, 0) == S_OK && list) {
    bool more = true;
    IMoniker* moniker = nullptr;
    while (more && list->Next(1, &moniker, nullptr) == S_OK) {
      IPropertyBag* bag = nullptr;
      if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)) == S_OK) {
        VARIANT name;
        VariantInit(&name);
        if (bag->Read(reinterpret_cast<LPCOLESTR>(u"FriendlyName"), &name, nullptr) == S_OK && name.vt == VT_BSTR)
          more = each(std::u16string(reinterpret_cast<const char16_t*>(name.bstrVal)), moniker);
        VariantClear(&name);
        bag->Release();
      }
      moniker->Release();
    }
    list->Release();
  }
  devices->Release();
}

// The first device of `category` listed as `name` that binds, as a filter
// with a reference, or null.
inline IBaseFilter* BindDevice(const CLSID& category, const std::u16string& name) {
  IBaseFilter* filter = nullptr;
  ForEachDevice(category, [&](const std::u16string& listed, IMoniker* moniker) {
    if (listed == name) moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    return filter == nullptr;
  });
  return filter;
}

// The names of `category` that start with "Tarnfell", sorted.
inline std::vector<std::string> TarnfellDeviceNames(const CLSID& category) {
  std::vector<std::string> names;
  ForEachDevice(category, [&](const std::u16string& listed, IMoniker*) {
    std::string narrow(listed.begin(), listed.end());
    if (narrow.rfind("Tarnfell", 0) == 0) names.push_back(narrow);
    return true;
  });
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace graph_test
