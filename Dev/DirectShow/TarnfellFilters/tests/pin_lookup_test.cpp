// Pin lookup by direction on the layer's standard filters.
#include <gtest/gtest.h>
#include <streams.h>

#include "FilterMix.h"

namespace {

TEST(FindPinByDirection, FirstPinOfTheDirectionOrNull) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IBaseFilter* grabber = nullptr;
  IBaseFilter* renderer = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&grabber)),
            S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&renderer)),
            S_OK);
  // The grabber is a pass-through filter with a pin each way, so both lookups have to find one.
  for (int direction : {PINDIR_INPUT, PINDIR_OUTPUT}) {
    IPin* pin = findPinByDirection(grabber, direction);
    ASSERT_NE(pin, nullptr) << direction;
    PIN_DIRECTION d;
    ASSERT_EQ(pin->QueryDirection(&d), S_OK);
    EXPECT_EQ(int(d), direction);
    // The lookup hands its caller a reference on the pin, so each pass gives its own back before
    // the grabber is released below.
    pin->Release();
  }
  EXPECT_EQ(findPinByDirection(renderer, PINDIR_OUTPUT), nullptr) << "a renderer has no output";
  // A null filter is a permitted argument and gives null, the same answer as a filter with no pin
  // that way.
  EXPECT_EQ(findPinByDirection(nullptr, PINDIR_INPUT), nullptr);
  grabber->Release();
  renderer->Release();
  CoUninitialize();
}

}  // namespace
