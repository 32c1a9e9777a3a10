/*
 * Brings the server up for each test and offers a late-bound client for calling it by name.
 * Registration comes before any object is created, because creation looks the ProgID up in the
 * registry. Argument VARIANTs built here are handed to ScriptClient::Call, which also clears them.
 */
#include "server_fixture.h"

#include <algorithm>

namespace loomsetcom_test {

std::u16string Wide(const char* text) {
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The bench is installed first, so the server finds virtual cards from its first call on.
void ServerTest::SetUp() {
  factory_ = bench_.Install();
  module_ = LoadLibraryA("LoomsetCom.dll");
  ASSERT_NE(module_, nullptr);
  ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
}

// COM is shut down before the module is freed. Interface pointers must be gone by then, as their
// code lives in it.
void ServerTest::TearDown() {
  CoUninitialize();
  if (module_) {
    CallExport("DllUnregisterServer");
    FreeLibrary(module_);
  }
  factory_.reset();
}

HRESULT ServerTest::CallExport(const char* name) {
  typedef HRESULT(WINAPI * Entry)();
  auto entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  // A missing export reads as E_NOTIMPL, so checks for S_OK fail instead of calling null.
  return entry ? entry() : E_NOTIMPL;
}

CComPtr<ILoomsetInterface> ServerTest::CreateInterface() {
  CComPtr<ILoomsetInterface> object;
  EXPECT_EQ(
      object.CoCreateInstance(Wide("LoomsetCom.LoomsetInterface").c_str(), nullptr, CLSCTX_INPROC_SERVER),
      S_OK);
  return object;
}

VARIANT I4(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT I8(LONGLONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I8;
  v.llVal = value;
  return v;
}

VARIANT Text(const char* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(Wide(text).c_str());
  return v;
}

VARIANT Ref(VARIANT* target) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_VARIANT;
  v.pvarVal = target;
  return v;
}

VARIANT RefI4(LONG* target) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_I4;
  v.plVal = target;
  return v;
}

HRESULT ScriptClient::Id(const char* name, DISPID* id) {
  std::u16string wide = Wide(name);
  LPOLESTR names[] = {wide.data()};
  return object_->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

HRESULT ScriptClient::Call(const char* name, std::vector<VARIANT> args, VARIANT* result, UINT* arg_error) {
  DISPID id = 0;
  HRESULT hr = Id(name, &id);
  if (FAILED(hr)) return hr;
  // DISPPARAMS holds arguments last first.
  std::reverse(args.begin(), args.end());
  DISPPARAMS params = {args.empty() ? nullptr : args.data(), nullptr, UINT(args.size()), 0};
  UINT error = 0;
  hr = object_->Invoke(id, GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, &error);
  if (arg_error) *arg_error = error;
  // Frees strings made by Text; targets of by-reference arguments are left alone.
  for (VARIANT& v : args) VariantClear(&v);
  return hr;
}

}  // namespace loomsetcom_test
