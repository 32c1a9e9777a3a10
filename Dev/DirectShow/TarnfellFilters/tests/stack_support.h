// The filters on the real stack (the core library, the kernel layer, the
// driver and the simulated card): a booted bench whose first card the test
// holds open, with COM and the library's device factory set up.
#pragma once

#include <gtest/gtest.h>
#include <stack_fixture.h>

#include <chrono>
#include <thread>

#include "LibraryState.h"
#include "bridge/BridgeCard.h"
#include "graph_support.h"

namespace stack_test {

using graph_test::Connect;
using graph_test::Create;
using graph_test::PinOf;

// Waits until the layer's clock has moved on by `ms`.
inline void LayerSleep(int ms) {
  const int64_t until = tarn::clock::Now() + int64_t(ms) * 1'000'000;
  while (tarn::clock::Now() < until) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

class FiltersOnBench : public stack::BootedBench {
 protected:
  explicit FiltersOnBench(const char* bench) : BootedBench(bench, true) {}
  void SetUp() override {
    BootedBench::SetUp();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_tfLibrary.factory = &LoomsetFactory4;
    // The first open of a card boots the bench.
    own = LoomsetFactory4();
    ASSERT_EQ(own->device_attach(1, 0), 0);
    ASSERT_NE(Booted(), nullptr);
    card = Booted()->Bridge(0);
    ASSERT_NE(card, nullptr);
  }
  void TearDown() override {
    if (own) {
      own->device_detach();
      LoomsetDestroy(own);
    }
    g_tfLibrary.factory = nullptr;
    CoUninitialize();
    BootedBench::TearDown();
  }
  static std::string Scratch(const std::string& name) { return testing_support::ScratchRoot() + "/" + name; }
  CLoomset4* own = nullptr;
  tarnhw::BridgeCard* card = nullptr;
};

}  // namespace stack_test
