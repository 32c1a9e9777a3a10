// The COM layer's test server: one aggregatable class with a dual interface
// and an outgoing interface, registered from its registry script.
#pragma once

#include <ocidl.h>

inline constexpr GUID CLSID_TestCounter = TARN_GUID("6C1D2E40-8B5A-4F0E-9D7A-2B3C4D5E6F70");
inline constexpr GUID IID_ITestCounter = TARN_GUID("6C1D2E41-8B5A-4F0E-9D7A-2B3C4D5E6F70");
inline constexpr GUID IID_ITestCounterEvents = TARN_GUID("6C1D2E42-8B5A-4F0E-9D7A-2B3C4D5E6F70");
inline constexpr GUID LIBID_TestCounterLib = TARN_GUID("6C1D2E43-8B5A-4F0E-9D7A-2B3C4D5E6F70");

struct ITestCounter : public IDispatch {
  // Adds step to the count; the new count is [out, retval].
  virtual HRESULT STDMETHODCALLTYPE Add(LONG step, LONG* count) = 0;
  // Scales *value in place and names the result.
  virtual HRESULT STDMETHODCALLTYPE Scale(DOUBLE factor, LONG* value, BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE Wide(LONGLONG value, LONGLONG* twice) = 0;
};
TARN_DEFINE_UUIDOF(ITestCounter, IID_ITestCounter)

struct ITestCounterEvents : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Changed(LONG count) = 0;
};
TARN_DEFINE_UUIDOF(ITestCounterEvents, IID_ITestCounterEvents)
