// The methods of the filter and drop controls that a filter answers alike
// whatever it is: the card it serves, the auto-setting rule over its settings
// key and the drop sink. `Filter` derives from TFFilterMix and this mixin and
// names its settings key with settingsPath().
#pragma once

#include <string>

#include "FilterMix.h"
#include "Settings.h"
#include "TFFilterInterfaces.h"

template <class Filter>
class TFFilterControlMix : public TFDispatchNotImpl<ITFFilterControl>,
                           public TFDispatchNotImpl<ITFDropControl> {
 public:
  // ITFFilterControl
  STDMETHODIMP GetDevice(int* card, int* cardCount) override {
    if (!card) return E_POINTER;
    const TFFilterMix& mix = filter();
    *card = mix.cardNumber;
    if (cardCount) *cardCount = mix.cardCount;
    return S_OK;
  }
  STDMETHODIMP GetAutoSetting(int* value) override {
    if (!value) return E_POINTER;
    tfGetAutoSetting(filter().settingsPath(), filter().factory(), value);
    return S_OK;
  }
  STDMETHODIMP SetAutoSetting(int value) override {
    tfSetAutoSetting(filter().settingsPath(), filter().factory(), value);
    return S_OK;
  }
  // ITFDropControl
  STDMETHODIMP SetDropFrameEvent(ITFDropFrameEvent* sink) override {
    static_cast<Filter&>(*this).setDropSink(sink);
    return S_OK;
  }

 private:
  const Filter& filter() const { return static_cast<const Filter&>(*this); }
};
