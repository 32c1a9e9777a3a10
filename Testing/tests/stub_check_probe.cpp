// The test main's stub check, seen from outside (Testing/CMakeLists.txt runs
// this program and reads what it prints): a test that reaches a stub entry it
// did not allow fails, naming the stub and the caller's module; a test that
// allowed it, or reaches none, passes.
#include <gtest/gtest.h>
#include <tarn/stub.h>

#include "testing/stubs.h"

namespace {

__attribute__((noinline)) long AnEntryNobodyImplemented() {
  TARN_STUB("IProbe::Unimplemented");
  return 0x80004001L;  // E_NOTIMPL
}

TEST(StubCheck, AnUnexpectedStubFailsTheTest) { EXPECT_NE(AnEntryNobodyImplemented(), 0); }

TEST(StubCheck, AnAllowedStubPasses) {
  testing_support::AllowStub("IProbe::Unimplemented");
  EXPECT_NE(AnEntryNobodyImplemented(), 0);
}

TEST(StubCheck, NoStubPasses) { SUCCEED(); }

}  // namespace
