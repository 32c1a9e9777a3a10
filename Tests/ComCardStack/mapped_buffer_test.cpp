// A client of the automation server on the newest-family card: transfers
// through a mapped system buffer stay inside what the driver mapped, whatever
// frame the card's settings describe, for an early-bound client and for a
// script host calling by name with VARIANT arguments.
#include <atlbase.h>
#include <gtest/gtest.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "LoomsetCom.h"
#include "loomset_defs.h"
#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace {

// Each char becomes one 16-bit unit with no decoding, so this suits plain ASCII text such as
// method names and the ProgID.
std::u16string Wide(const char* text) {
  return std::u16string(text, text + std::char_traits<char>::length(text));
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
// The result only points at target, so target must outlive the call. VariantClear on a
// by-reference VARIANT does not touch what it points at, so Call can clear its arguments and the
// caller still has the answer.
VARIANT RefVariant(VARIANT* target) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_VARIANT;
  v.pvarVal = target;
  return v;
}

// A script host's call: the name looked up, then Invoke with the arguments
// given left to right; the method's return value lands in *out.
HRESULT Call(IDispatch* object, const char* name, std::vector<VARIANT> args, VARIANT* out = nullptr) {
  // names holds a bare pointer into this string, so it needs a named local that lives through
  // GetIDsOfNames.
  std::u16string wide = Wide(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  // Automation takes arguments last first: {address, size, 2, 0} is passed as {0, 2, size,
  // address}.
  std::reverse(args.begin(), args.end());
  DISPPARAMS params = {args.empty() ? nullptr : args.data(), nullptr, UINT(args.size()), 0};
  VARIANT result;
  VariantInit(&result);
  UINT error = 0;
  hr = object->Invoke(id, GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, &error);
  // The struct copy hands any string or object in the result to the caller, so it is cleared here
  // only when nobody takes it. What *out held before is overwritten without being cleared, so pass
  // one that owns nothing.
  if (out)
    *out = result;
  else
    VariantClear(&result);
  for (VARIANT& v : args) VariantClear(&v);
  return hr;
}

// Every test boots its own simulated card and registers the server afresh. Kernel checks that fail
// along the way are collected in checks_ and turned into test failures at the end of TearDown.
class ServerOnNewestCard : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::kernel::SetCheckHandler([this](const std::string& m) {
      std::lock_guard l(lock_);
      checks_.push_back(m);
    });
    // The counter outlives the fixture, so the tests of one process get separate system roots:
    // ComStack0, then ComStack1.
    static std::atomic<int> serial{0};
    tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/ComStack" + std::to_string(serial++));
    tarnhw::BenchDescription d;
    std::string error;
    ASSERT_TRUE(tarnhw::ParseBench("card quill 9 sdia=1080i50\n", &d, &error)) << error;
    tarnhw::InstallBenchForBoot(d);
    // readlink writes no terminator. The zeroed array and the byte held back from the length keep
    // the path a valid string.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // The driver library is looked for beside the test executable, so the working directory does
    // not matter.
    const std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/'));
    tarn::kernel::RegisterBootDriverLibrary("TarnQuillDriver", folder + "/libTarnQuillDriver.so");
    tarn::kernel::EnableBoot();
    module_ = LoadLibraryA("LoomsetCom.dll");
    ASSERT_NE(module_, nullptr);
    // Attached creates the object by its ProgID, which COM can resolve only once the server has
    // registered itself.
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }

  void TearDown() override {
    // COM lets go of the server before its module is freed. The test's own smart pointers are
    // locals of the test body and are released by now.
    CoUninitialize();
    // TearDown also runs after a failed assertion in SetUp, when the module may not have been
    // loaded.
    if (module_) {
      CallExport("DllUnregisterServer");
      FreeLibrary(module_);
    }
    tarn::kernel::ShutdownBoot();
    tarn::kernel::SetBootBench({});
    tarn::kernel::Stop();
    // The handler captures this fixture, so it is removed before the fixture dies and before
    // checks_ is read without the lock.
    tarn::kernel::SetCheckHandler(nullptr);
    for (auto& m : checks_) ADD_FAILURE() << "kernel check: " << m;
  }

  HRESULT CallExport(const char* name) {
    typedef HRESULT(WINAPI * Entry)();
    // A missing export gives E_NOTIMPL instead of a call through null, so SetUp's comparison with
    // S_OK fails cleanly.
    auto entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    return entry ? entry() : E_NOTIMPL;
  }

  // The server attached to the card, at 1080i 50 in ARGB: a frame of
  // 8,294,400 bytes, eight times a 1 MB system buffer.
  CComPtr<ILoomsetInterface> Attached() {
    // ASSERT macros need a void function, so failures here are only recorded and the pointer may
    // come back null. Callers test it before use.
    CComPtr<ILoomsetInterface> object;
    EXPECT_EQ(
        object.CoCreateInstance(Wide("LoomsetCom.LoomsetInterface").c_str(), nullptr, CLSCTX_INPROC_SERVER),
        S_OK);
    if (!object) return object;
    EXPECT_EQ(object->Initialize(), S_OK);
    EXPECT_EQ(object->device_attach(1, 0), S_OK);
    LONG mode = VID_FMT_1080I_5000, format = MEM_FMT_ARGB;
    EXPECT_EQ(object->set_video_output_format(&mode), S_OK);
    EXPECT_EQ(object->set_video_memory_format(&format), S_OK);
    LONG count = 0, length = 0, actual = 0, golden = 0;
    EXPECT_EQ(object->render_buffer_sizeof(&count, &length, &actual, &golden), S_OK);
    EXPECT_EQ(golden, kFrame) << "the card's frame at these settings";
    return object;
  }

  static constexpr LONG kFrame = 1920 * 1080 * 4;
  static constexpr LONG kMapped = 1 << 20;  // the driver's system buffers 0 and 1
  HMODULE module_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> checks_;
};

TEST_F(ServerOnNewestCard, TransfersStayInsideTheMappedBuffer) {
  CComPtr<ILoomsetInterface> object = Attached();
  ASSERT_TRUE(object);
  LONGLONG buffers[2] = {};
  for (LONG id : {0, 1}) {
    ASSERT_EQ(object->system_buffer_map(&buffers[id], id), S_OK);
    ASSERT_NE(buffers[id], 0);
  }
  struct Row {
    const char* what;
    int buffer;
    LONG offset, size;
    HRESULT hr;
  };
  // The rows sit on both sides of the limit of 1,048,576 bytes. Offset 1,044,480 plus 4,097 ends
  // one byte past it and is refused, while the same offset plus 4,096 ends exactly on it and
  // passes.
  const Row rows[] = {
      {"a whole frame into buffer 0", 0, 0, kFrame, E_INVALIDARG},
      {"a whole frame into buffer 1", 1, 0, kFrame, E_INVALIDARG},
      {"one byte past the mapping", 1, 0, kMapped + 1, E_INVALIDARG},
      {"the last 4 KB and one byte more", 0, kMapped - 4096, 4097, E_INVALIDARG},
      {"the whole mapping", 0, 0, kMapped, S_OK},
      {"the last 4 KB", 1, kMapped - 4096, 4096, S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // No transfer reports -7, so finding it after both calls shows that neither wrote a count.
    LONG bytes = -7;
    const LONGLONG at = buffers[row.buffer] + row.offset;
    EXPECT_EQ(object->system_buffer_read_ex(at, row.size, 2, 0, &bytes), row.hr);
    EXPECT_EQ(object->system_buffer_write_ex(at, row.size, 2, 0, &bytes), row.hr);
    if (row.hr == E_INVALIDARG)
      EXPECT_EQ(bytes, -7) << "the device was never asked";
    else
      EXPECT_EQ(bytes, row.size) << "the card moved it";
  }
  for (LONGLONG buffer : buffers) EXPECT_EQ(object->system_buffer_unmap(buffer), S_OK);
  EXPECT_EQ(object->device_detach(), S_OK);
}

// The same calls from a script host: the address as a 64-bit integer, the
// count as the call's value.
TEST_F(ServerOnNewestCard, ScriptCallsByNameStayInsideTheMappedBuffer) {
  CComPtr<ILoomsetInterface> early = Attached();
  ASSERT_TRUE(early);
  CComPtr<IDispatch> object;
  // This is a second interface of the object Attached prepared, so the calls by name reach a
  // device that is already attached and set to the large frame.
  ASSERT_EQ(early->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object)), S_OK);
  VARIANT mapped;
  VariantInit(&mapped);
  ASSERT_EQ(Call(object, "system_buffer_map", {RefVariant(&mapped), I4(0)}), S_OK);
  ASSERT_EQ(mapped.vt, VT_I8);
  ASSERT_NE(mapped.llVal, 0);
  for (const char* method : {"system_buffer_read_ex", "system_buffer_write_ex"}) {
    SCOPED_TRACE(method);
    VARIANT bytes;
    VariantInit(&bytes);
    // The method's last parameter, the byte count, is not passed: it arrives as the call's result.
    // A refused call leaves that result VT_EMPTY.
    EXPECT_EQ(Call(object, method, {I8(mapped.llVal), I4(kFrame), I4(2), I4(0)}, &bytes), E_INVALIDARG);
    EXPECT_EQ(bytes.vt, VT_EMPTY);
    // Starting 8 bytes in, kMapped - 7 bytes end one past the mapping, and the kMapped - 8 of the
    // next call end exactly on it. The check must therefore count from the address given, not only
    // compare the size.
    EXPECT_EQ(Call(object, method, {I8(mapped.llVal + 8), I4(kMapped - 7), I4(2), I4(0)}, &bytes),
              E_INVALIDARG);
    EXPECT_EQ(bytes.vt, VT_EMPTY);
    EXPECT_EQ(Call(object, method, {I8(mapped.llVal + 8), I4(kMapped - 8), I4(2), I4(0)}, &bytes), S_OK);
    EXPECT_EQ(bytes.vt, VT_I4);
  }
  EXPECT_EQ(Call(object, "system_buffer_unmap", {I8(mapped.llVal)}), S_OK);
  EXPECT_EQ(Call(object, "device_detach", {}), S_OK);
}

}  // namespace
