// The filters on in-memory cards: COM and the library's device factory set
// up, a bench of virtual cards installed as the device library on the first
// Install. A test's own TearDown releases its filters and graph first, then
// calls this one.
#pragma once

#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <memory>

#include "LibraryState.h"

namespace graph_test {

class FiltersOnVirtualCards : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_tfLibrary.factory = &LoomsetFactory4;
  }
  void TearDown() override {
    bench.ReleaseWaiters();
    installed.reset();
    g_tfLibrary.factory = nullptr;
    CoUninitialize();
  }
  // A card of `cardType` on the bench, installed (once) as the device library.
  void Install(unsigned cardType) {
    if (installed) return;
    bench.AddCard(cardType);
    installed = bench.Install();
  }
  tarn::VirtualCardBench bench;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> installed;
};

}  // namespace graph_test
