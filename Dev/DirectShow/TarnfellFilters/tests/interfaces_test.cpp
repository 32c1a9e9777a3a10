// The control interfaces as a client built against the published tables sees
// them: methods reached by slot number, IDispatch slots refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TFFilterInterfaces.h"

namespace {

// Records which method a call reached.
class RecordingFilterControl : public TFDispatchNotImpl<ITFFilterControl> {
 public:
  // Holds one text per call in order of arrival, so a test can check both which methods were
  // reached and in what sequence.
  std::vector<std::string> calls;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Fixed counts suit an object on the test's stack: no release can delete it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetUseAVSync(BOOL*) override { return Note("GetUseAVSync"); }
  HRESULT STDMETHODCALLTYPE SetUseAVSync(BOOL) override { return Note("SetUseAVSync"); }
  HRESULT STDMETHODCALLTYPE SetDevice(int card) override { return Note("SetDevice " + std::to_string(card)); }
  // Writes a known card number so that the test can tell the out pointer arrived intact. The
  // second pointer is never touched, which is why the test may pass null for it.
  HRESULT STDMETHODCALLTYPE GetDevice(int* card, int*) override {
    *card = 2;
    return Note("GetDevice");
  }
  HRESULT STDMETHODCALLTYPE SaveSettings(int) override { return Note("SaveSettings"); }
  HRESULT STDMETHODCALLTYPE LoadSettings(int) override { return Note("LoadSettings"); }
  HRESULT STDMETHODCALLTYPE GetAutoSetting(int*) override { return Note("GetAutoSetting"); }
  // The value goes into the recorded text, so an argument lost or changed on the way shows up as
  // well as a wrong slot.
  HRESULT STDMETHODCALLTYPE SetAutoSetting(int value) override {
    return Note("SetAutoSetting " + std::to_string(value));
  }

 private:
  // Only the interface's own methods come through here. The IDispatch methods are inherited from
  // the base and leave no entry, which the dispatch test relies on.
  HRESULT Note(std::string what) {
    calls.push_back(std::move(what));
    return S_OK;
  }
};

class RecordingDropSink : public TFDispatchNotImpl<ITFDropFrameEvent> {
 public:
  int dropped = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE OnFrameDropped() override {
    ++dropped;
    return S_OK;
  }
};

TEST(FilterInterfaces, SlotsReachTheMethodsInTheirPublishedOrder) {
  RecordingFilterControl control;
  // The slot table is a view of the object's method table. Its functions are called as plain
  // functions, so the object must be passed explicitly as the first argument.
  const ITFFilterControlSlots& slots = TFSlotsOf<ITFFilterControl>(&control);
  // Through raw slot numbers, as a client with only the table would call.
  auto raw = reinterpret_cast<void* const*>(&slots);
  using IntSetter = HRESULT(STDMETHODCALLTYPE*)(void*, int);
  // IUnknown fills slots 0 to 2 and IDispatch 3 to 6, so the interface's own methods start at 7.
  // SetDevice is the third of them, hence 9.
  EXPECT_EQ(reinterpret_cast<IntSetter>(raw[9])(&control, 3), S_OK);
  // SetAutoSetting is the eighth own method: 7 + 7 = 14. Moving, adding or removing a method
  // before it would send this call elsewhere.
  EXPECT_EQ(reinterpret_cast<IntSetter>(raw[14])(&control, -1), S_OK);
  int card = 0;
  EXPECT_EQ(slots.GetDevice(&control, &card, nullptr), S_OK);
  EXPECT_EQ(card, 2);
  // The whole list is compared, so an extra call or a different order fails too.
  EXPECT_EQ(control.calls, (std::vector<std::string>{"SetDevice 3", "SetAutoSetting -1", "GetDevice"}));

  RecordingDropSink sink;
  EXPECT_EQ(TFSlotsOf<ITFDropFrameEvent>(&sink).OnFrameDropped(&sink), S_OK);
  // The same method again by bare number: OnFrameDropped is the first after the seven inherited
  // slots. With the named call above, that makes the two drops expected below.
  EXPECT_EQ(reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(
                reinterpret_cast<void* const*>(&TFSlotsOf<ITFDropFrameEvent>(&sink))[7])(&sink),
            S_OK);
  EXPECT_EQ(sink.dropped, 2);
}

TEST(FilterInterfaces, DispatchSlotsAnswerNotImplemented) {
  RecordingFilterControl control;
  const TFDispatchSlots& slots = TFSlotsOf<ITFFilterControl>(&control).dispatch;
  UINT count = 7;
  EXPECT_EQ(slots.GetTypeInfoCount(&control, &count), E_NOTIMPL);
  EXPECT_EQ(slots.GetTypeInfo(&control, 0, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(slots.GetIDsOfNames(&control, IID_NULL, nullptr, 0, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(slots.Invoke(&control, 1, IID_NULL, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  // Shows that none of the four refused calls landed in one of the interface's own methods.
  EXPECT_TRUE(control.calls.empty());
  // SUCCEEDED accepts any value that is not negative, so 50 passes it. A client that must tell
  // "not supported" from done has to compare with the constant itself.
  EXPECT_TRUE(SUCCEEDED(TF_NOT_SUPPORTED)) << "not supported is a non-negative result";
  EXPECT_EQ(TF_NOT_SUPPORTED, 50);
}

TEST(FilterInterfaces, IdentifiersAreThePublishedOnes) {
  struct Row {
    const IID& iid;
    // A row keeps the first four bytes and the last byte of an identifier, the two ends of its
    // written form: D2B534B3 at the start and 6F at the end for the first entry.
    unsigned long data1;
    unsigned char last;
  } rows[] = {
      {IID_ITFFilterControl, 0xD2B534B3, 0x6F},      {IID_ITFDropControl, 0xCDCB84A4, 0xB6},
      {IID_ITFPropertiesControl, 0x3A995D47, 0xA8},  {IID_ITFAudioRenderControl, 0x0447E478, 0xE6},
      {IID_ITFAudioSourceControl, 0x79FB99B9, 0xDC}, {IID_ITFAudioSourcePropertyControl, 0x2E72F079, 0xBA},
      {IID_ITFVideoRenderControl, 0x2EA965DA, 0x0C}, {IID_ITFVideoSourceControl, 0x67E48FCA, 0xB3},
      {IID_ITFStreamControl, 0x30D851B3, 0xCE},      {IID_ITFDropFrameEvent, 0x63A93BE6, 0xD3},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.iid.Data1, r.data1);
    EXPECT_EQ(r.iid.Data4[7], r.last);
  }
  // The identifier attached to the type and the named constant are separate definitions, so their
  // agreement is checked for this interface.
  EXPECT_EQ(__uuidof(ITFStreamControl), IID_ITFStreamControl);
}

}  // namespace
