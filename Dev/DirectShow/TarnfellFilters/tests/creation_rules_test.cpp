// The two creation rules over a family that fails each way: no device
// object, a constructor result of S_FALSE or an error, no memory.
#include <gtest/gtest.h>

#include "CreationRules.h"

namespace {

struct FakeFilter : public CUnknown {
  FakeFilter(bool withDevice, HRESULT result, HRESULT* phr)
      : CUnknown(TEXT("fake"), nullptr, phr), device(withDevice ? reinterpret_cast<void*>(this) : nullptr) {
    *phr = result;
  }
  void* device;
};

TEST(CreationRules, EachWayAFamilyCanFail) {
  enum Outcome { kObject, kNone };
  const struct {
    const char* what;
    bool allocated, withDevice;
    HRESULT constructed;
    Outcome orFail;
    HRESULT orFailResult;
    Outcome keeping;
    HRESULT keepingResult;
  } cases[] = {
      {"made", true, true, S_OK, kObject, S_OK, kObject, S_OK},
      {"no device object", true, false, S_OK, kNone, E_FAIL, kNone, E_FAIL},
      {"constructor S_FALSE", true, true, S_FALSE, kNone, E_FAIL, kNone, S_FALSE},
      {"no audio hardware", true, true, VFW_E_NO_AUDIO_HARDWARE, kNone, E_FAIL, kNone,
       VFW_E_NO_AUDIO_HARDWARE},
      {"no device and a failure", true, false, VFW_E_NO_AUDIO_HARDWARE, kNone, E_FAIL, kNone, E_FAIL},
      // The class factory answers E_OUTOFMEMORY for a null object with S_OK.
      {"no memory", false, true, S_OK, kNone, S_OK, kNone, S_OK},
  };
  for (const auto& c : cases) {
    auto make = [&](HRESULT* hr) -> FakeFilter* {
      return c.allocated ? new FakeFilter(c.withDevice, c.constructed, hr) : nullptr;
    };
    HRESULT hr = E_UNEXPECTED;
    CUnknown* object = tfCreateOrFail<FakeFilter>(&hr, make);
    EXPECT_EQ(object != nullptr, c.orFail == kObject) << c.what;
    EXPECT_EQ(hr, c.orFailResult) << c.what;
    delete object;
    hr = E_UNEXPECTED;
    object = tfCreateKeepingResult<FakeFilter>(&hr, make);
    EXPECT_EQ(object != nullptr, c.keeping == kObject) << c.what;
    EXPECT_EQ(hr, c.keepingResult) << c.what;
    delete object;
  }
}

}  // namespace
