// The server's own rules: HRESULTs from device results, calls before
// Initialize, the one event sink, the present counter, the addresses clients
// may name, the object's lifetime, and registration.
#include <cstring>
#include <functional>
#include <map>

#include "server_fixture.h"

namespace loomsetcom_test {
namespace {

// Each test begins with the server registered and one card on the bench, which the tests reach as
// device 1.
class Rules : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    bench_.AddCard(25);
  }
  tarn::VirtualCard TheCard() { return bench_.Card(1); }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
  // returning void. A failed step is therefore reported, and the object is still returned.
  CComPtr<ILoomsetInterface> Attached() {
    CComPtr<ILoomsetInterface> object = CreateInterface();
    EXPECT_EQ(object->Initialize(), S_OK);
    EXPECT_EQ(object->device_attach(1, 0), S_OK);
    return object;
  }
};

// What a row needs before its call. The two fault states also attach the card first, so only
// Detached leaves the object without a device.
enum class Card { Detached, Attached, DmaFails, PropertyFails };

// Table test: each row gets a new object, is brought to its card state, makes one call, then has
// both the HRESULT and the stored answer compared. The rows are grouped by the rule that turns a
// device result into an HRESULT.
TEST_F(Rules, HresultFollowsTheMethodAndTheDeviceResult) {
  struct Row {
    const char* method;
    Card card;
    std::function<HRESULT(ILoomsetInterface*, LONG* out)> call;
    HRESULT hr;
    std::function<void(LONG out)> check;
  };
  // For rows where only the HRESULT is fixed and the stored value may be anything.
  auto any = [](LONG) {};
  // The inner lambda copies expected, because it runs long after equals has returned.
  auto equals = [](LONG expected) { return [expected](LONG out) { EXPECT_EQ(out, expected); }; };
  // Declared outside the table because the rows capture it by reference and the method takes a
  // pointer to it.
  LONG mode = VID_FMT_1080I_5994;
  std::vector<Row> rows = {
      // Queries store the answer and succeed.
      {"has_input_sdi", Card::Attached,
       [](ILoomsetInterface* o, LONG* out) { return o->has_input_sdi(1, out); }, S_OK, equals(1)},
      {"has_input_sdi", Card::Detached,
       [](ILoomsetInterface* o, LONG* out) { return o->has_input_sdi(1, out); }, S_OK, any},
      {"count_video_mode", Card::Detached,
       [](ILoomsetInterface* o, LONG* out) { return o->count_video_mode(1, out); }, S_OK, any},
      {"GetHDCardType", Card::Detached,
       [](ILoomsetInterface* o, LONG* out) { return o->GetHDCardType(1, out); }, S_OK, any},
      // Transfers store the device's count and succeed, whatever it is.
      {"system_buffer_write_ex", Card::DmaFails,
       [](ILoomsetInterface* o, LONG* out) {
         LONGLONG buffer = 0;
         // The write accepts only addresses the object handed out, so the buffer is mapped first;
         // otherwise the answer would be E_INVALIDARG and not the transfer's result.
         o->system_buffer_map(&buffer, 0);
         return o->system_buffer_write_ex(buffer, 256, 0, 0, out);
       },
       S_OK, [](LONG out) { EXPECT_NE(out, 256); }},
      {"system_buffer_write_ex", Card::Attached,
       [](ILoomsetInterface* o, LONG* out) {
         LONGLONG buffer = 0;
         o->system_buffer_map(&buffer, 0);
         return o->system_buffer_write_ex(buffer, 256, 0, 0, out);
       },
       S_OK, equals(256)},
      // The device's result is ignored.
      {"device_attach_audio", Card::Detached,
       [](ILoomsetInterface* o, LONG*) { return o->device_attach_audio(); }, S_OK, any},
      {"device_detach_audio", Card::Detached,
       [](ILoomsetInterface* o, LONG*) { return o->device_detach_audio(); }, S_OK, any},
      {"video_capture_harvest", Card::Detached,
       [](ILoomsetInterface* o, LONG* out) {
         LONGLONG address = 1;
         LONG count = 0, frames = 0;
         return o->video_capture_harvest(&address, out, &count, &frames);
       },
       S_OK, any},
      {"system_buffer_map", Card::Detached,
       [](ILoomsetInterface* o, LONG* out) {
         // Starts at 1 so that the expected 0 can only come from the method storing it, even with
         // no device attached.
         LONGLONG address = 1;
         HRESULT hr = o->system_buffer_map(&address, 0);
         *out = LONG(address);
         return hr;
       },
       S_OK, equals(0)},
      {"video_playback_allocate_ex", Card::Detached,
       [](ILoomsetInterface* o, LONG* out) {
         LONGLONG address = 0;
         LONG underrun = 0;
         return o->video_playback_allocate_ex(&address, out, &underrun);
       },
       S_OK, any},
      // The device's integer is the HRESULT.
      {"GetAnalogCardProperty", Card::Detached,
       [](ILoomsetInterface* o, LONG*) {
         VARIANT v;
         VariantInit(&v);
         // The expected HRESULT(-1) has its top bit set, so callers using FAILED see a failure
         // even though -1 is not one of the E_ codes.
         return o->GetAnalogCardProperty(0, &v);
       },
       HRESULT(-1), any},
      // Everything else: 0 is S_OK, anything else E_FAIL.
      {"set_video_output_format", Card::Attached,
       [&](ILoomsetInterface* o, LONG*) { return o->set_video_output_format(&mode); }, S_OK, any},
      {"set_video_output_format", Card::Detached,
       [&](ILoomsetInterface* o, LONG*) { return o->set_video_output_format(&mode); }, E_FAIL, any},
      {"video_playback_start", Card::Detached,
       [](ILoomsetInterface* o, LONG*) { return o->video_playback_start(0, 0); }, E_FAIL, any},
      {"device_attach", Card::Detached, [](ILoomsetInterface* o, LONG*) { return o->device_attach(5, 0); },
       E_FAIL, any},
      {"SetCardPropertyUInt32", Card::PropertyFails,
       [](ILoomsetInterface* o, LONG*) {
         return o->SetCardPropertyUInt32(CARD_PROPERTY_OUTPUT_PLACEMENT, 1);
       },
       E_FAIL, any},
      {"QueryCardPropertyUInt32", Card::PropertyFails,
       [](ILoomsetInterface* o, LONG* out) {
         *out = 99;
         // With 99 stored beforehand, equals(0) proves that the failing query clears the output
         // instead of leaving it alone.
         return o->QueryCardPropertyUInt32(CARD_PROPERTY_OUTPUT_PLACEMENT, out);
       },
       E_FAIL, equals(0)},
      {"device_detach", Card::Detached, [](ILoomsetInterface* o, LONG*) { return o->device_detach(); },
       E_FAIL, any},
  };
  for (Row& row : rows) {
    // The state is printed as the enumerator's number, so "card state 2" in a failure means
    // DmaFails.
    SCOPED_TRACE(std::string(row.method) + " card state " + std::to_string(int(row.card)));
    CComPtr<ILoomsetInterface> object = CreateInterface();
    ASSERT_EQ(object->Initialize(), S_OK);
    if (row.card != Card::Detached) {
      ASSERT_EQ(object->device_attach(1, 0), S_OK);
    }
    // Faults go in after the attach, so that it is the row's own call that meets them.
    if (row.card == Card::DmaFails) TheCard().InjectFault(tarn::VirtualCardFault::Dma);
    if (row.card == Card::PropertyFails) TheCard().InjectFault(tarn::VirtualCardFault::Property);
    // No equals row expects -12345, so a method that leaves its output untouched fails those rows.
    LONG out = -12345;
    EXPECT_EQ(row.call(object, &out), row.hr);
    row.check(out);
  }
}

// Every member reached by its DISPID before Initialize: an error, no crash.
TEST_F(Rules, EveryDeviceMethodBeforeInitializeIsAnError) {
  // Walks the whole DISPID range through Invoke without knowing any signature. For each id the
  // argument count is found by trial, and the first answer other than a wrong count is the one
  // judged.
  CComPtr<ILoomsetInterface> object = CreateInterface();
  int members = 0;
  for (DISPID id = 1; id <= 0x140; ++id) {
    // These three are counted without being called, so they are part of the total of 187 and the
    // loop really invokes the other 184.
    if (id == 1 || id == 0xD9 || id == 0xDA) {  // Initialize, addEvent, removeEvent need no device
      ++members;
      continue;
    }
    // Seeded with the wrong-count error so that the inner loop runs at least once. If no count
    // from 0 to 10 fits, this value remains and the E_UNEXPECTED check below fails.
    HRESULT hr = DISP_E_BADPARAMCOUNT;
    for (UINT count = 0; count <= 10 && hr == DISP_E_BADPARAMCOUNT; ++count) {
      std::vector<VARIANT> args(count);
      // All arguments stay VT_EMPTY, so the missing device has to be reported whatever types the
      // member declares.
      for (VARIANT& v : args) VariantInit(&v);
      DISPPARAMS params = {count ? args.data() : nullptr, nullptr, count, 0};
      VARIANT result;
      VariantInit(&result);
      hr = object->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    }
    // Gaps in the numbering are allowed; the total below catches a member that disappears or is
    // added.
    if (hr == DISP_E_MEMBERNOTFOUND) continue;
    ++members;
    EXPECT_EQ(hr, E_UNEXPECTED) << "DISPID 0x" << std::hex << id;
  }
  EXPECT_EQ(members, 187);
  // An error code alone would not show that the device was left alone, so the bench's call record
  // must be empty too.
  EXPECT_TRUE(bench_.Calls().empty());
}

// An event sink as a client writes one.
class EventSink : public ITarnfellEvent {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_ITarnfellEvent) {
      *object = static_cast<ITarnfellEvent*>(this);
      // A successful QueryInterface hands out a reference, which the receiver gives back with
      // Release.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Never deletes: the sinks are locals of the test, and the count exists only to be inspected.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(GetTypeInfoCount)(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHOD(DataReady)(LONG, LONGLONG, LONG, LONG, LONG*) override { return S_OK; }
  // Starts at 1 for the test's own reference, so a value of 1 later means that the server holds
  // nothing.
  ULONG refs = 1;
};

// Follows the single sink slot through its states: taken, refused to a second sink, emptied by the
// right id, taken again, and emptied when the object is destroyed. The reference counts show who
// holds what at each step.
TEST_F(Rules, SecondAddEventIsRefusedAndTheFirstSinkStays) {
  CComPtr<ILoomsetInterface> object = CreateInterface();
  EventSink first;
  EventSink second;
  LONG first_id = 0;
  ASSERT_EQ(object->addEvent(&first, &first_id), S_OK);
  EXPECT_NE(first_id, 0);
  // The count is recorded, not prescribed: the server may hold several references, as long as a
  // refused addEvent does not change them.
  const ULONG held = first.refs;
  EXPECT_GT(held, 1u);

  LONG second_id = 0;
  EXPECT_EQ(object->addEvent(&second, &second_id), E_FAIL);
  EXPECT_EQ(second_id, -1);
  EXPECT_EQ(second.refs, 1u);  // nothing of the refused sink is kept
  EXPECT_EQ(first.refs, held);

  // An id that was not handed out must fail and leave the first sink in place, which the
  // successful removal on the next line confirms.
  EXPECT_EQ(object->removeEvent(first_id + 1), E_FAIL);
  EXPECT_EQ(object->removeEvent(first_id), S_OK);
  EXPECT_EQ(first.refs, 1u);  // unadvised and released
  // An id is good for one removal only.
  EXPECT_EQ(object->removeEvent(first_id), E_FAIL);

  // A sink kept when the object goes is released with it.
  ASSERT_EQ(object->addEvent(&second, &second_id), S_OK);
  // Releases the only reference, which destroys the object while the second sink is still advised.
  object.Release();
  EXPECT_EQ(second.refs, 1u);
}

// The client passes nOdd as 1 each time, yet the flags expected at the card alternate, so they
// must come from the object's own count of presents since the last start.
TEST_F(Rules, PresentsAfterAStartAlternateTheField) {
  CComPtr<ILoomsetInterface> object = Attached();
  LONG engine = PLAYBACK;
  ASSERT_EQ(object->set_video_engine(&engine), S_OK);
  auto present_three = [&] {
    ASSERT_EQ(object->video_playback_start(0, 0), S_OK);
    // Three presents, an odd number, make the reset visible: without it the second run would
    // continue with 1, 0, 1 instead of 0, 1, 0.
    for (int i = 0; i < 3; ++i) {
      LONGLONG address = 0;
      LONG buffer = 0, underrun = 0, unique = 0;
      ASSERT_EQ(object->video_playback_allocate(&address, &buffer, &underrun), S_OK);
      ASSERT_EQ(object->video_playback_present(&unique, buffer, 1, 0, /*nOdd=*/1), S_OK);
    }
  };
  present_three();
  object->video_playback_stop(0, 1);
  present_three();  // a new start begins again with 0
  std::vector<int> odd;
  // The bench recorded both runs in order, so the six flags come out as one sequence.
  for (const auto& call : bench_.Calls("video_playback_present_detail")) {
    odd.push_back((uint32_t(call.args[3]) & PRESENT_ODD) ? 1 : 0);
  }
  EXPECT_EQ(odd, (std::vector<int>{0, 1, 0, 0, 1, 0}));
}

// Covers the address check from both sides: transfers that fit exactly work, while anything
// outside a mapped range is refused before the device is called. Unmapping and detaching then
// withdraw addresses that were valid.
TEST_F(Rules, ClientAddressesMustLieInBuffersTheObjectHandedOut) {
  CComPtr<ILoomsetInterface> object = Attached();
  LONGLONG a = 0, b = 0;
  ASSERT_EQ(object->system_buffer_map(&a, 0), S_OK);
  ASSERT_EQ(object->system_buffer_map(&b, 1), S_OK);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_GT(uint64_t(a), 0xFFFFFFFFull);  // a native address, carried whole

  // A round trip through card buffer 2 by the 64-bit addresses.
  auto* source = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a));
  auto* sink = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(b));
  // The bytes go 3, 10, 17 and so on, wrapping from 255 at i = 36 to 6 at i = 37. As 7 is odd, 256
  // neighbouring bytes are all different, so shifted data would not compare equal.
  for (int i = 0; i < 4096; ++i) source[i] = uint8_t(i * 7 + 3);
  LONG bytes = 0;
  ASSERT_EQ(object->system_buffer_write_ex(a, 4096, 2, 0, &bytes), S_OK);
  EXPECT_EQ(bytes, 4096);
  // Reads into the other buffer, so the comparison cannot succeed merely because the source was
  // left unchanged.
  ASSERT_EQ(object->system_buffer_read_ex(b, 4096, 2, 0, &bytes), S_OK);
  EXPECT_EQ(std::memcmp(source, sink, 4096), 0);

  // A mapped buffer is bounded by what the driver mapped (1 MB for buffers 0
  // and 1), not by the frame of the current settings.
  constexpr LONG kMapped = 1 << 20;
  LONG golden = 0, count = 0, length = 0, actual = 0;
  ASSERT_EQ(object->render_buffer_sizeof(&count, &length, &actual, &golden), S_OK);
  // The frame size must differ from the mapped size, or the full-length read below could not tell
  // which of the two is the limit.
  ASSERT_NE(golden, kMapped);
  EXPECT_EQ(object->system_buffer_read_ex(b, kMapped, 2, 0, &bytes), S_OK);
  EXPECT_EQ(bytes, kMapped);
  // Drops the calls made so far, so the emptiness check after the loop speaks for the refused
  // calls alone.
  bench_.ClearCalls();
  struct Refused {
    const char* what;
    std::function<HRESULT()> call;
  };
  // Readable memory of this process, but not handed out by the object, so its address must be
  // refused as well.
  LONG local = 0;
  // Most rows miss by a little. "Past the end" starts 8 bytes before the end and asks for 16, so
  // it overruns by 8; a - 1 begins one byte too early; and unmapping needs the exact start, so a +
  // 8 is refused although it lies inside the buffer.
  std::vector<Refused> refused = {
      {"unknown address", [&] { return object->system_buffer_write_lng(0x10000, 16, 0, &bytes); }},
      {"the caller's own variable",
       [&] { return object->system_buffer_write(LONGLONG(uintptr_t(&local)), 4, 0, &bytes); }},
      {"null", [&] { return object->system_buffer_read(0, 16, 0, &bytes); }},
      {"past the end", [&] { return object->system_buffer_read_ex(a + kMapped - 8, 16, 2, 0, &bytes); }},
      {"one byte more than mapped",
       [&] { return object->system_buffer_read_ex(b, kMapped + 1, 2, 0, &bytes); }},
      {"negative size", [&] { return object->system_buffer_read_lng(a, -1, 0, &bytes); }},
      {"assign past the end", [&] { return object->system_buffer_assign_lng(a, 3, kMapped + 1, 3); }},
      {"write ex by address", [&] { return object->system_buffer_write_lng_ex(a - 1, 2, 16, 0); }},
      {"audio samples", [&] { return object->WriteAudioSample(0xFF, a + kMapped - 64, 16, 0); }},
      {"unmap inside a buffer", [&] { return object->system_buffer_unmap(a + 8); }},
  };
  for (Refused& r : refused) {
    EXPECT_EQ(r.call(), E_INVALIDARG) << r.what;
  }
  EXPECT_TRUE(bench_.Calls().empty());  // the device saw none of them

  ASSERT_EQ(object->system_buffer_unmap(a), S_OK);
  // The same address was accepted earlier; only the unmap has changed its standing.
  EXPECT_EQ(object->system_buffer_write_ex(a, 16, 2, 0, &bytes), E_INVALIDARG);
  EXPECT_EQ(object->system_buffer_unmap_lng(a), E_INVALIDARG);  // not twice
  ASSERT_EQ(object->device_detach(), S_OK);
  // Attached again so that the next refusal is due to the forgotten address and not to a missing
  // device.
  ASSERT_EQ(object->device_attach(1, 0), S_OK);
  EXPECT_EQ(object->system_buffer_read_ex(b, 16, 2, 0, &bytes), E_INVALIDARG);  // gone with the detach
}

TEST_F(Rules, CardPropertiesAndConnectorsReachTheCardAsBuilt) {
  CComPtr<ILoomsetInterface> object = Attached();
  // The 32-bit word at offset 8 goes as VT_UI4, whatever the caller's tag.
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I2;
  // Does not fit the 16 bits that VT_I2 promises: a conversion by the tag would deliver 6, so
  // finding 0x00050006 on the card shows that the whole word was passed.
  value.ulVal = 0x00050006;
  ASSERT_EQ(object->SetCardProperty(CARD_PROPERTY_OUTPUT_PLACEMENT, &value), S_OK);
  EXPECT_EQ(TheCard().Property(CARD_PROPERTY_OUTPUT_PLACEMENT, 0), 0x00050006u);
  EXPECT_EQ(value.vt, VT_I2);  // the caller's VARIANT is left alone

  ASSERT_EQ(object->set_connector_property(2, 11, 21, /*enable_dual_link=*/1, 12, 22), S_OK);
  // A second handle, opened through the core library, reads back what the server set without going
  // through the server.
  TARN_ATTACH_HANDLE handle = tarn_attach_to_device(1);
  ASSERT_NE(handle, nullptr);
  ConnectorSetting settings[4] = {};
  // In and out: the room in settings going in, the number of entries filled coming back. Dual link
  // gives two, pairing 11 with 21 and 12 with 22.
  unsigned count = 4;
  ASSERT_EQ(tarn_get_connector_property(handle, 2, &count, settings), 0);
  tarn_detach_from_device(&handle);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(settings[0].connector, 11u);
  EXPECT_EQ(settings[0].property, 21u);
  EXPECT_EQ(settings[1].connector, 12u);
  EXPECT_EQ(settings[1].property, 22u);
}

// Both ways of losing a device object, a second Initialize and the last Release, must detach it
// exactly once.
TEST_F(Rules, ReplacedOrReleasedDeviceObjectsAreDetached) {
  CComPtr<ILoomsetInterface> object = Attached();
  ASSERT_EQ(object->Initialize(), S_OK);  // replaces the attached object
  auto detaches = bench_.Calls("device_detach");
  ASSERT_EQ(detaches.size(), 1u);
  const unsigned first = detaches[0].device;
  // The replacement starts unattached, so it needs its own attach before buffers can be mapped.
  ASSERT_EQ(object->device_attach(1, 0), S_OK);
  LONGLONG mapped = 0;
  ASSERT_EQ(object->system_buffer_map(&mapped, 0), S_OK);
  object.Release();
  EXPECT_EQ(bench_.Calls("system_buffer_unmap").size(), 1u);  // what it mapped goes back
  detaches = bench_.Calls("device_detach");
  // The bench's record was not cleared, so the first detach is still entry 0 and the new one is
  // entry 1. Their device numbers must differ, which rules out a second detach of the replaced
  // object.
  ASSERT_EQ(detaches.size(), 2u);
  EXPECT_NE(detaches[1].device, first);
  // S_OK here means that no live object keeps the module loaded; a leaked one would give S_FALSE.
  EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
}

// The keys below a path, each "path = value" (named values as "path|name").
void DumpKey(HKEY parent, const std::string& path, std::vector<std::string>* out) {
  HKEY key = nullptr;
  // A missing key adds no lines, so it shows up as a difference in the caller's comparison.
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    char name[256];
    char data[1024];
    // The sizes are overwritten with the actual lengths by each call, so they must be reset for
    // every value.
    DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
    if (RegEnumValueA(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size) !=
        ERROR_SUCCESS) {
      break;
    }
    // The default value has an empty name and is written without the bar.
    out->push_back(path + (name[0] ? std::string("|") + name : std::string()) + " = " + std::string(data));
  }
  std::vector<std::string> children;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.push_back(name);
  }
  // Child names were collected first so that the key can be closed before descending; the
  // recursion opens each child by its full path from parent.
  RegCloseKey(key);
  for (const std::string& child : children) {
    // A subkey gets a line of its own even if it holds no value, which is how Programmable appears
    // in the expected list.
    out->push_back(path + "\\" + child);
    DumpKey(parent, path + "\\" + child, out);
  }
}

// Compares the complete contents of the six class keys with a list built from names and ids, so
// extra entries fail as well as missing ones. The fixture has already registered the server;
// removal is called here and its effects checked.
TEST_F(Rules, RegistrationWritesTheScriptsKeysAndRemovalTakesThemAway) {
  std::string module_path;
  {
    char path[1024];
    DWORD n = GetModuleFileNameA(module_, path, sizeof path);
    module_path.assign(path, n);
  }
  std::vector<std::string> keys;
  for (const char* root : {"LoomsetCom.LoomsetInterface.1", "LoomsetCom.LoomsetInterface",
                           "CLSID\\{57E8A91C-726D-4EBD-A967-98195F10D76B}", "LoomsetCom.LoomsetGlobals.1",
                           "LoomsetCom.LoomsetGlobals", "CLSID\\{A5E431F8-1E89-4783-802D-6527704B31F7}"}) {
    DumpKey(HKEY_CLASSES_ROOT, root, &keys);
  }
  // Both lists are sorted, so the order in which the registry enumerates does not matter.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> expected;
  for (const auto& [name, clsid, text] :
       {std::tuple<std::string, std::string, std::string>{
            "LoomsetInterface", "{57E8A91C-726D-4EBD-A967-98195F10D76B}", "LoomsetInterface Class"},
        {"LoomsetGlobals", "{A5E431F8-1E89-4783-802D-6527704B31F7}", "LoomsetGlobals Class"}}) {
    const std::string prog = "LoomsetCom." + name;
    const std::string key = "CLSID\\" + clsid;
    // The six starting keys appear only through their default values, because DumpKey lists the
    // keys below its path and not the path itself.
    expected.insert(expected.end(), {
                                        prog + ".1 = " + text,
                                        prog + ".1\\CLSID",
                                        prog + ".1\\CLSID = " + clsid,
                                        prog + " = " + text,
                                        prog + "\\CLSID",
                                        prog + "\\CLSID = " + clsid,
                                        prog + "\\CurVer",
                                        prog + "\\CurVer = " + prog + ".1",
                                        key + " = " + text,
                                        key + "\\ProgID",
                                        key + "\\ProgID = " + prog + ".1",
                                        key + "\\VersionIndependentProgID",
                                        key + "\\VersionIndependentProgID = " + prog,
                                        key + "\\Programmable",
                                        key + "\\InprocServer32",
                                        key + "\\InprocServer32 = " + module_path,
                                        key + "\\InprocServer32|ThreadingModel = Apartment",
                                        key + "\\TypeLib",
                                        key + "\\TypeLib = {2B880DFD-9FB5-4221-A8F9-2635A134116A}",
                                    });
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);

  std::vector<std::string> library;
  DumpKey(HKEY_CLASSES_ROOT, "TypeLib\\{2B880DFD-9FB5-4221-A8F9-2635A134116A}", &library);
  EXPECT_NE(std::find(library.begin(), library.end(),
                      "TypeLib\\{2B880DFD-9FB5-4221-A8F9-2635A134116A}\\1.0 = LoomsetCom 1.0 Type Library"),
            library.end());

  // The fixture's TearDown calls this again and ignores the result, so removing the entries early
  // does no harm there.
  ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
  for (const char* gone : {"LoomsetCom.LoomsetInterface.1", "LoomsetCom.LoomsetInterface",
                           "CLSID\\{57E8A91C-726D-4EBD-A967-98195F10D76B}", "LoomsetCom.LoomsetGlobals.1",
                           "LoomsetCom.LoomsetGlobals", "CLSID\\{A5E431F8-1E89-4783-802D-6527704B31F7}",
                           "TypeLib\\{2B880DFD-9FB5-4221-A8F9-2635A134116A}",
                           "Interface\\{057B813B-D8DF-4930-BBE5-A9A7862B2BD1}"}) {
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, gone, 0, KEY_READ, &key), ERROR_SUCCESS) << gone;
  }
  // CLSID is shared by all COM classes on the machine, so removal may take only this server's
  // subkeys.
  HKEY clsid = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);  // kept
  RegCloseKey(clsid);
  CComPtr<IUnknown> none;
  EXPECT_EQ(CoCreateInstance(CLSID_LoomsetInterface, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&none)),
            REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace loomsetcom_test
