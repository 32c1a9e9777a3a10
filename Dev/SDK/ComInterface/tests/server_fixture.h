// The server as its clients meet it: registered from its module (as regsvr32
// does), created through the registry in a single-threaded apartment, over a
// bench of virtual cards installed as the core library's device factory.
#pragma once

#include <atlbase.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LoomsetCom.h"
#include "VirtualCard.h"

namespace loomsetcom_test {

std::u16string Wide(const char* text);

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The server's module entry point `name` (DllRegisterServer ...).
  HRESULT CallExport(const char* name);
  CComPtr<ILoomsetInterface> CreateInterface();

  tarn::VirtualCardBench bench_;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> factory_;
  HMODULE module_ = nullptr;
};

// VARIANT arguments as a script host builds them.
VARIANT I4(LONG value);
VARIANT I8(LONGLONG value);
VARIANT Text(const char* text);
VARIANT Ref(VARIANT* target);  // VT_BYREF | VT_VARIANT
VARIANT RefI4(LONG* target);   // VT_BYREF | VT_I4

// A late-bound client of one object: names to DISPIDs, then Invoke.
class ScriptClient {
 public:
  explicit ScriptClient(IDispatch* object) : object_(object) {}
  HRESULT Id(const char* name, DISPID* id);
  // Calls `name` with args given left to right; the result lands in *result.
  HRESULT Call(const char* name, std::vector<VARIANT> args, VARIANT* result = nullptr,
               UINT* arg_error = nullptr);

 private:
  CComPtr<IDispatch> object_;
};

}  // namespace loomsetcom_test
