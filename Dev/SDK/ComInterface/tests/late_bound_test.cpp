// A script host's view: create by ProgID, look names up, invoke with VARIANT
// arguments and read the results.
#include <functional>

#include "server_fixture.h"

namespace loomsetcom_test {
namespace {

// Drives the server as a script host would, through IDispatch with names and VARIANTs, and checks
// both what comes back and what reached the core. The fixture's bench supplies simulated cards and
// logs the core calls, so a test can compare the arguments on each side. ScriptClient turns a
// method name and a list of arguments into a dispatch call. The tests cover a full session,
// queries by card number, refused calls, and the globals object with one exported C function.
class LateBound : public ServerTest {};

// The rows form one session on one object and must stay in this order: the get rows read back what
// earlier set rows stored, and the detach comes last.
TEST_F(LateBound, DrivesACardThroughNamesAndVariants) {
  bench_.AddCard(25);
  bench_.AddCard(17);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(Wide("LoomsetCom.LoomsetInterface").c_str(), &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_LoomsetInterface);
  CComPtr<IDispatch> object;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  ScriptClient script(object);

  LONG mode_in = VID_FMT_1080I_5994;
  LONG mode_out = -1;
  // Passed by reference as a whole VARIANT, the way a script passes its own variable, while
  // mode_in is passed as a reference to a bare LONG.
  VARIANT engine = I4(PLAYBACK);
  VARIANT unset;  // a script variable never assigned
  VariantInit(&unset);
  LONG property = 0;
  // The card type sub-code as the device object itself answers it.
  CLoomset4* direct = bench_.NewDevice();
  // Asks the core directly for the expected type, so the test needs no fixed number for it. This
  // attach is logged by the bench too, which is why two are counted at the end.
  ASSERT_EQ(direct->device_attach(1, 0), 0);
  const LONG hd_type = direct->GetHDCardType(1);
  delete direct;

  struct Row {
    const char* method;
    std::vector<VARIANT> args;
    HRESULT hr;
    std::function<void(const VARIANT& result)> check;
  };
  auto is_i4 = [](LONG expected) {
    return [expected](const VARIANT& r) {
      EXPECT_EQ(r.vt, VT_I4);
      EXPECT_EQ(r.lVal, expected);
    };
  };
  // A method with no return value must leave the caller's result VARIANT as VT_EMPTY, even when it
  // wrote to a by-reference argument.
  auto nothing = [](const VARIANT& r) { EXPECT_EQ(r.vt, VT_EMPTY); };
  std::vector<Row> rows;
  rows.push_back({"Initialize", {}, S_OK, nothing});
  rows.push_back({"device_enumerate", {}, S_OK, is_i4(2)});
  rows.push_back({"DEVICE_ATTACH", {I4(1), I4(0)}, S_OK, nothing});  // names are case-blind
  rows.push_back({"GetHDCardType", {I4(1)}, S_OK, is_i4(hd_type)});
  rows.push_back({"has_input_sdi", {Text("1")}, S_OK, is_i4(1)});  // text coerced to the device number
  rows.push_back({"set_video_output_format", {RefI4(&mode_in)}, S_OK, nothing});
  rows.push_back({"get_video_output_format", {RefI4(&mode_out)}, S_OK, nothing});
  rows.push_back({"set_video_engine", {Ref(&engine)}, S_OK, nothing});
  rows.push_back({"SetCardPropertyUInt32", {I4(CARD_PROPERTY_OUTPUT_PLACEMENT), I4(7)}, S_OK, nothing});
  rows.push_back(
      {"QueryCardPropertyUInt32", {I4(CARD_PROPERTY_OUTPUT_PLACEMENT), RefI4(&property)}, S_OK, nothing});
  rows.push_back(
      {"QueryCardPropertyUInt32", {I4(CARD_PROPERTY_OUTPUT_PLACEMENT), Ref(&unset)}, S_OK, nothing});
  // Placed after the engine and output format rows, so playback starts with both already set.
  rows.push_back({"video_playback_start", {I4(0), I4(0)}, S_OK, nothing});
  rows.push_back({"device_detach", {}, S_OK, nothing});

  for (Row& row : rows) {
    SCOPED_TRACE(row.method);
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(script.Call(row.method, row.args, &result), row.hr);
    row.check(result);
    VariantClear(&result);
  }
  EXPECT_EQ(mode_out, VID_FMT_1080I_5994);
  EXPECT_EQ(property, 7);
  EXPECT_EQ(unset.vt, VT_I4);  // the out argument came back into the script's variable
  EXPECT_EQ(unset.lVal, 7);
  // Looks at the card itself, so a server that merely remembered the 7 and handed it back would
  // fail. Card 1 is the one attached above.
  EXPECT_EQ(bench_.Card(1).Property(CARD_PROPERTY_OUTPUT_PLACEMENT, 0), 7u);
  auto attach = bench_.Calls("device_attach");
  ASSERT_EQ(attach.size(), 2u);  // the direct object's, then the server's
  EXPECT_EQ(attach.back().args, (std::vector<int64_t>{1, 0}));
}

// No card is attached here, so the card number in the call can come from nowhere but the caller's
// argument. Using card 2 also catches code that falls back to the first card.
TEST_F(LateBound, AsksAboutTheCardTheCallerNames) {
  bench_.AddCard(25);
  bench_.AddCard(17);
  CComPtr<ILoomsetInterface> object = CreateInterface();
  ScriptClient script(object);
  ASSERT_EQ(script.Call("Initialize", {}), S_OK);
  for (const char* method :
       {"count_video_mode", "has_output_sdi", "has_audio_output", "count_memory_format"}) {
    SCOPED_TRACE(method);
    // Empties the log for each method, so the size check below counts this round's call alone.
    bench_.ClearCalls();
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(script.Call(method, {I4(2)}, &result), S_OK);
    auto calls = bench_.Calls(method);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.back(), 2);
    EXPECT_EQ(result.vt, VT_I4);
  }
  bench_.ClearCalls();
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(script.Call("enum_video_mode", {I4(1), I4(2)}, &result), S_OK);
  auto calls = bench_.Calls("enum_video_mode");
  ASSERT_EQ(calls.size(), 1u);
  // Compares both arguments, so an index and a device number passed in the wrong order would show
  // up as {2, 1}.
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{1, 2}));
}

TEST_F(LateBound, BadCallsAreRefusedWithTheirDispatchErrors) {
  CComPtr<ILoomsetInterface> object = CreateInterface();
  ScriptClient script(object);
  DISPID id = 0;
  EXPECT_EQ(script.Id("no_such_method", &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  ASSERT_EQ(script.Id("video_playback_present", &id), S_OK);
  // Clients may store dispatch ids instead of looking names up each time, so this number is part
  // of the interface and must not change.
  EXPECT_EQ(id, 0x77);
  EXPECT_EQ(script.Call("device_attach", {I4(1)}), DISP_E_BADPARAMCOUNT);
  // Starts at a value the call wouldn't give, so the 0 checked below must have been written by the
  // call.
  UINT arg_error = 99;
  // "yes" has no numeric reading, unlike the text "1" that the first test passes for a device
  // number. Dispatch arguments are stored in reverse: do_audio has index 0 and DeviceId index 1.
  EXPECT_EQ(script.Call("device_attach", {I4(1), Text("yes")}, nullptr, &arg_error), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_error, 0u);  // the last argument, counted from the end
  VARIANT none;
  VariantInit(&none);
  DISPPARAMS params = {nullptr, nullptr, 0, 0};
  // Calls Invoke directly because ScriptClient starts from a name, and this id belongs to no
  // method.
  EXPECT_EQ(object->Invoke(0x4242, GUID_NULL, 0, DISPATCH_METHOD, &params, &none, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
}

TEST_F(LateBound, GlobalsAnswerTheCoreLibrarysGeometry) {
  CComPtr<IDispatch> object;
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(Wide("LoomsetCom.LoomsetGlobals").c_str(), &clsid), S_OK);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  ScriptClient script(object);
  struct Row {
    const char* method;
    std::vector<VARIANT> args;
    LONG expected;
  };
  const unsigned m = VID_FMT_1080I_5994;
  // The expected numbers come from calling the core here with the same arguments, so the rows
  // check that the server passes them on unchanged, not that the geometry is right.
  std::vector<Row> rows = {
      {"LoomsetGolden", {I4(m), I4(1), I4(0)}, LoomsetGolden(m, 1, 0)},
      {"LoomsetLineBytes", {I4(m), I4(1)}, LoomsetLineBytes(m, 1)},
      {"LoomsetFrameBytes", {I4(m), I4(1), I4(0)}, LoomsetFrameBytes(m, 1, 0)},
      {"LoomsetFrameLines", {I4(m), I4(0)}, LoomsetFrameLines(m, 0)},
      {"LoomsetLinePixels", {I4(m)}, LoomsetLinePixels(m)},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.method);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(script.Call(row.method, row.args, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, row.expected);
    // Without this a row would pass when both sides answer 0, which would prove nothing about the
    // arguments.
    EXPECT_NE(row.expected, 0);
  }
  VARIANT version;
  VariantInit(&version);
  ASSERT_EQ(script.Call("LoomsetVersion", {}, &version), S_OK);
  ASSERT_EQ(version.vt, VT_BSTR);
  std::string narrow;
  // Cuts each wide character down to one byte, which is enough for a version text in plain ASCII.
  for (UINT i = 0; i < SysStringLen(version.bstrVal); ++i) narrow += char(version.bstrVal[i]);
  EXPECT_EQ(narrow, LoomsetVersion());
  VariantClear(&version);

  // The exported C functions answer the same.
  typedef int(WINAPI * Golden)(unsigned, unsigned, unsigned);
  // Looks the function up by its undecorated name, so the DLL must export it that way. The typedef
  // needs WINAPI as well: on 32-bit Windows a different calling convention would upset the stack.
  auto golden =
      reinterpret_cast<Golden>(reinterpret_cast<void*>(GetProcAddress(module_, "LoomsetGoldenCom")));
  ASSERT_NE(golden, nullptr);
  EXPECT_EQ(golden(m, 1, 0), LoomsetGolden(m, 1, 0));
}

}  // namespace
}  // namespace loomsetcom_test
