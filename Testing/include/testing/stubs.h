// Stub entries of the platform layers in tests (tarn/stub.h): the test main
// fails a test that reaches a stub entry, naming the stub and the module that
// called it, unless the test allowed that stub first.
#pragma once

namespace testing_support {
// Lets the running test reach the stub `name` (the name its TARN_STUB
// gives) without failing; for tests that reach one on purpose.
void AllowStub(const char* name);
}  // namespace testing_support
