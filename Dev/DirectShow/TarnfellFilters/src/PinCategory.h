// The pin property set a capture pin answers: its category is capture. One
// implementation for every capture pin of the library; the pin supplies the
// IUnknown methods.
#pragma once

#include <streams.h>

class TFCapturePinCategory : public IKsPropertySet {
 public:
  STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceBytes, LPVOID data,
                   DWORD dataBytes) override;
  // The 16-byte PIN_CATEGORY_CAPTURE; only its size when no buffer is given.
  STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceBytes, LPVOID data, DWORD dataBytes,
                   DWORD* returned) override;
  STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override;
};
