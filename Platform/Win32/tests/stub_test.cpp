// Stub entries: the first reach of each writes one line naming the stub and
// the calling module; every reach goes to the observer.
#include <gtest/gtest.h>
#include <tarn/debug_sink.h>
#include <tarn/stub.h>

#include <string>
#include <vector>

#include "testing/stubs.h"

namespace {

std::vector<std::string>* g_stubsHeard = nullptr;

void HearStub(const char* name, const char* module) {
  if (g_stubsHeard) g_stubsHeard->push_back(std::string(name) + " from " + module);
}

__attribute__((noinline)) void AStub() { TARN_STUB("StubTest::AStub"); }
__attribute__((noinline)) void AnotherStub() { TARN_STUB("StubTest::AnotherStub"); }

TEST(Stub, FirstReachWritesALineNamingTheCallerAndEveryReachIsObserved) {
  testing_support::AllowStub("StubTest::AStub");
  testing_support::AllowStub("StubTest::AnotherStub");
  std::vector<std::string> heard;
  g_stubsHeard = &heard;
  // The test main's observer stands aside while this one listens.
  const tarn::stub::Observer before = tarn::stub::SetObserver(HearStub);
  tarn::debug::Capture capture;
  AStub();
  AStub();
  AnotherStub();
  tarn::stub::SetObserver(before);
  g_stubsHeard = nullptr;
  EXPECT_EQ(capture.Text(),
            "stub reached: StubTest::AStub (called from win32_tests)\n"
            "stub reached: StubTest::AnotherStub (called from win32_tests)\n");
  EXPECT_EQ(heard, (std::vector<std::string>{"StubTest::AStub from win32_tests", "StubTest::AStub from win32_tests",
                                             "StubTest::AnotherStub from win32_tests"}));
}

}  // namespace
