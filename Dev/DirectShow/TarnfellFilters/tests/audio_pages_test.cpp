// The audio render and audio source pages: what they read when they connect
// and write, in order, when they disconnect (on a recording filter), their
// look in the system's property frame, the source page's channel boxes by
// input source, and a page closed with every channel box cleared on a real
// source.
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <tarn/ui_test.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../res/resource.h"
#include "AudioPages.h"
#include "AudioSource.h"
#include "LibraryState.h"

namespace {

// The frame creates pages by class id, so SetUp registers a factory under each of these ids and
// Open passes one of them on. The two uses must name the same id or the frame finds no page.
const CLSID kRenderPage = TARN_GUID("550787be-28ee-4309-b870-83de3a6bcc30");
const CLSID kSourcePage = TARN_GUID("8ee2c0f6-e996-4c2b-a044-62b10022f358");

// A filter that answers the audio families' interfaces and records calls.
class RecordingAudioFilter : public TFDispatchNotImpl<ITFFilterControl>,
                             public TFDispatchNotImpl<ITFAudioRenderControl>,
                             public TFDispatchNotImpl<ITFAudioSourceControl>,
                             public TFDispatchNotImpl<ITFAudioSourcePropertyControl> {
 public:
  // Clearing a flag makes QueryInterface refuse that interface with E_NOINTERFACE, which stands
  // for a filter that lacks it.
  bool render = true, source = true, properties = true;
  // What the getters answer. An autoSetting of 0 is read by the pages as automatic, while -1 and 5
  // are read as manual. The mask 0x3 is channels 1 and 2.
  int autoSetting = 0, card = 1, cards = 2, inputSource = 1, mask = 0x3;
  BOOL playThrough = FALSE;
  // One entry per control call, in call order, with the written value where a setter's text
  // includes it. QueryInterface and the reference counting are not recorded.
  std::vector<std::string> calls;

  // The four bases each carry their own IUnknown, so this must be cast to one named base. IUnknown
  // is answered through ITFFilterControl so that the object keeps a single identity.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITFFilterControl)
      *ppv = static_cast<ITFFilterControl*>(this);
    else if (riid == IID_ITFAudioRenderControl && render)
      *ppv = static_cast<ITFAudioRenderControl*>(this);
    else if (riid == IID_ITFAudioSourceControl && source)
      *ppv = static_cast<ITFAudioSourceControl*>(this);
    else if (riid == IID_ITFAudioSourcePropertyControl && properties)
      *ppv = static_cast<ITFAudioSourcePropertyControl*>(this);
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // The counts are fixed because the filter lives on the test's stack and must not delete itself,
  // whatever the pages or the frame do with their references.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP GetUseAVSync(BOOL*) override { return Note("GetUseAVSync"); }
  STDMETHODIMP SetUseAVSync(BOOL) override { return Note("SetUseAVSync"); }
  STDMETHODIMP SetDevice(int c) override { return Note("SetDevice " + std::to_string(c)); }
  // The card count is optional, as in the real renderer's GetDevice. The card pointer is written
  // without a check.
  STDMETHODIMP GetDevice(int* c, int* n) override {
    *c = card;
    if (n) *n = cards;
    return Note("GetDevice");
  }
  STDMETHODIMP SaveSettings(int) override { return Note("SaveSettings"); }
  STDMETHODIMP LoadSettings(int) override { return Note("LoadSettings"); }
  STDMETHODIMP GetAutoSetting(int* v) override {
    *v = autoSetting;
    return Note("GetAutoSetting");
  }
  STDMETHODIMP SetAutoSetting(int v) override { return Note("SetAutoSetting " + std::to_string(v)); }
  STDMETHODIMP SetWaitStartSampleTime(BOOL) override { return Note("SetWaitStartSampleTime"); }
  STDMETHODIMP GetWaitStartSampleTime(BOOL*) override { return Note("GetWaitStartSampleTime"); }
  STDMETHODIMP GetPlayThrough(BOOL* on) override {
    *on = playThrough;
    return Note("GetPlayThrough");
  }
  STDMETHODIMP SetPlayThrough(BOOL on) override { return Note("SetPlayThrough " + std::to_string(on)); }
  STDMETHODIMP SetChannelPairs(int) override { return Note("SetChannelPairs"); }
  STDMETHODIMP GetChannelPairs(int*, int*) override { return Note("GetChannelPairs"); }
  STDMETHODIMP SetDurationLimit(ULONGLONG) override { return Note("SetDurationLimit"); }
  STDMETHODIMP GetDurationLimit(ULONGLONG*) override { return Note("GetDurationLimit"); }
  STDMETHODIMP GetInputSource(int* s) override {
    *s = inputSource;
    return Note("GetInputSource");
  }
  // Unlike the other setters, which just record, this one keeps the value, so a later
  // GetInputSource answers what the page last chose.
  STDMETHODIMP SetInputSource(int s) override {
    inputSource = s;
    return Note("SetInputSource " + std::to_string(s));
  }
  // The first argument is left out of the text. The longest entry is 17 characters, 8 hex digits
  // and the terminator, 26 in all, so it fits the buffer.
  STDMETHODIMP SetChannelMask(int, int m) override {
    char text[40];
    std::snprintf(text, sizeof text, "SetChannelMask 0x%X", unsigned(m));
    return Note(text);
  }
  STDMETHODIMP GetChannelMask(int, int* m) override {
    *m = mask;
    return Note("GetChannelMask");
  }
  STDMETHODIMP SetReserved(int, int, int) override { return Note("SetReserved"); }
  STDMETHODIMP GetReserved(int, int) override { return Note("GetReserved"); }

 private:
  // Answers S_OK for whatever was recorded, so a page sees failures only from QueryInterface.
  HRESULT Note(std::string what) {
    calls.push_back(std::move(what));
    return S_OK;
  }
};

// Makes the two pages for the property frame.
class PageFactory : public IClassFactory {
 public:
  explicit PageFactory(bool source) : m_source(source) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_IClassFactory) ? static_cast<IClassFactory*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // A new page starts with a count of zero. The reference taken here keeps it alive through the
  // query: on success the caller's reference remains after the release, and on failure the release
  // deletes the page. The query's result replaces the one from the constructor.
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    HRESULT hr = S_OK;
    CUnknown* page = m_source ? static_cast<CUnknown*>(new CAudioProperties(TEXT("page"), outer, &hr))
                              : static_cast<CUnknown*>(new CAudioRenderProperties(TEXT("page"), outer, &hr));
    page->NonDelegatingAddRef();
    hr = page->NonDelegatingQueryInterface(riid, ppv);
    page->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  bool m_source;
};

// Builds a page directly, without class registration or a frame, by the same reference steps as
// PageFactory::CreateInstance. The caller owns the one reference left and must release it.
IPropertyPage* NewPage(bool source) {
  HRESULT hr = S_OK;
  CUnknown* object = source ? static_cast<CUnknown*>(new CAudioProperties(TEXT("page"), nullptr, &hr))
                            : static_cast<CUnknown*>(new CAudioRenderProperties(TEXT("page"), nullptr, &hr));
  object->NonDelegatingAddRef();
  IPropertyPage* page = nullptr;
  object->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&page));
  object->NonDelegatingRelease();
  return page;
}

// Connected and disconnected without a dialog: what each page reads and
// writes, in order.
TEST(AudioPages, ConnectAndDisconnectCallTheFilterInOrder) {
  // SaveSettings is expected only where the auto setting reads 0. The value 5 comes back as -1, so
  // a manual page does not hand back the number it read. No list holds a channel mask call, even
  // with the property interface present, because no dialog was ever opened.
  const struct {
    const char* what;
    bool source, properties;
    int autoSetting;
    std::vector<std::string> calls;
  } cases[] = {
      {"render, auto",
       false,
       true,
       0,
       {"GetDevice", "GetAutoSetting", "SetDevice 1", "SetAutoSetting 0", "SaveSettings"}},
      {"render, manual",
       false,
       true,
       -1,
       {"GetDevice", "GetAutoSetting", "SetDevice 1", "SetAutoSetting -1"}},
      {"source, auto",
       true,
       true,
       0,
       {"GetDevice", "GetAutoSetting", "GetInputSource", "GetPlayThrough", "SetInputSource 1",
        "SetPlayThrough 0", "SetAutoSetting 0", "SaveSettings"}},
      {"source without the property interface, manual",
       true,
       false,
       5,
       {"GetDevice", "GetAutoSetting", "GetInputSource", "GetPlayThrough", "SetInputSource 1",
        "SetPlayThrough 0", "SetAutoSetting -1"}},
  };
  // A new filter for each case starts with an empty call list, so nothing recorded for one page
  // can satisfy the next.
  for (const auto& c : cases) {
    RecordingAudioFilter filter;
    filter.properties = c.properties;
    filter.autoSetting = c.autoSetting;
    IPropertyPage* page = NewPage(c.source);
    IUnknown* object = static_cast<ITFFilterControl*>(&filter);
    ASSERT_EQ(page->SetObjects(1, &object), S_OK) << c.what;
    // Passing no objects disconnects the page, and this is when it writes. It has to come before
    // the filter goes out of scope, since the page holds a pointer to it that the fake counts do
    // not protect.
    ASSERT_EQ(page->SetObjects(0, nullptr), S_OK) << c.what;
    EXPECT_EQ(filter.calls, c.calls) << c.what;
    page->Release();
  }
}

TEST(AudioPages, MissingInterfacesRefuseTheConnection) {
  // A page needs just the control interface of its own family. The render page connects to a
  // filter without the source interface, and the source page to one without the render interface.
  const struct {
    bool source, render, sourceControl;
    HRESULT answer;
  } cases[] = {
      {false, false, true, E_NOINTERFACE},
      {true, true, false, E_NOINTERFACE},
      {false, true, false, S_OK},
      {true, false, true, S_OK},
  };
  for (const auto& c : cases) {
    RecordingAudioFilter filter;
    filter.render = c.render;
    filter.source = c.sourceControl;
    IPropertyPage* page = NewPage(c.source);
    IUnknown* object = static_cast<ITFFilterControl*>(&filter);
    EXPECT_EQ(page->SetObjects(1, &object), c.answer);
    page->SetObjects(0, nullptr);
    page->Release();
  }
  // One object is announced but its pointer is null. That is answered with E_POINTER, apart from
  // the E_NOINTERFACE of a real object that lacks the interface.
  IPropertyPage* page = NewPage(true);
  IUnknown* none = nullptr;
  EXPECT_EQ(page->SetObjects(1, &none), E_POINTER);
  page->Release();
}

class AudioPageFrame : public ::testing::Test {
 protected:
  // The registration is local to the process, so the frame gets the pages from these factories and
  // not from the registry. Multiple use is needed because a test may open the frame more than
  // once.
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CoRegisterClassObject(kRenderPage, &m_render, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_renderCookie);
    CoRegisterClassObject(kSourcePage, &m_source, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_sourceCookie);
  }
  // The factories are members of the fixture, so COM must let go of them before the fixture is
  // destroyed, and the revoking must come before CoUninitialize.
  void TearDown() override {
    tarn::ui::SetModalResponder(nullptr);
    CoRevokeClassObject(m_renderCookie);
    CoRevokeClassObject(m_sourceCookie);
    CoUninitialize();
  }
  // Opens the frame on `object` with one page; `inside` runs with the
  // page's dialog (found by control `id`), then the frame is closed with OK.
  void Open(IUnknown* object, const CLSID& page, int id,
            std::function<void(HWND frame, HWND dialog)> inside) {
    // Checked after the frame closes. Without it a frame that never showed the page would skip the
    // checks in `inside` and the test would still pass.
    bool found = false;
    // The responder is called while OleCreatePropertyFrame is still blocking, so the locals it
    // captures by reference are alive. Returning IDOK is what closes the frame.
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
      // Lets the pending window messages run first, so that the page is filled in before it is
      // searched, checked and captured.
      tarn::ui::PumpUntilIdle();
      HWND dialog = nullptr;
      // The page's dialog is a direct child of the frame. GetDlgItem looks just at a window's own
      // children, so the child that holds the control is the page and the frame's buttons are
      // passed over.
      for (HWND child = GetWindow(box.window, GW_CHILD); child && !dialog;
           child = GetWindow(child, GW_HWNDNEXT))
        if (GetDlgItem(child, id)) dialog = child;
      found = dialog != nullptr;
      if (dialog) inside(box.window, dialog);
      return IDOK;
    });
    CLSID pages[1] = {page};
    EXPECT_EQ(
        OleCreatePropertyFrame(nullptr, 0, 0, reinterpret_cast<LPCOLESTR>(u"Tarnfell Capture Audio C1ChA"), 1,
                               &object, 1, pages, 0, 0, nullptr),
        S_OK);
    EXPECT_TRUE(found);
  }
  static bool Checked(HWND dialog, int id) {
    bool on = false;
    getCheck(dialog, id, &on);
    return on;
  }
  static bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)); }
  // A mismatch fails the test with the comparison's own message but lets the remaining checks run.
  static void Expect(const tarn::ui::Image& shot, const char* name) {
    std::string message;
    EXPECT_TRUE(tarn::ui::MatchesReference(shot, std::string(TARNFELL_TEST_DATA) + "/screenshots/" + name, 0,
                                           &message))
        << message;
  }

  PageFactory m_render{false}, m_source{true};
  DWORD m_renderCookie = 0, m_sourceCookie = 0;
};

TEST_F(AudioPageFrame, TheRenderPageShowsItsCardInADisabledList) {
  RecordingAudioFilter filter;
  // Cards count from 1 and list entries from 0, so card 2 of 2 gives two entries with entry 1
  // selected.
  filter.card = 2;
  IUnknown* object = static_cast<ITFFilterControl*>(&filter);
  Open(object, kRenderPage, IDC_AR_DEVICE, [&](HWND frame, HWND dialog) {
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_AR_DEVICE, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_AR_DEVICE, CB_GETCURSEL, 0, 0), 1);
    EXPECT_FALSE(Enabled(dialog, IDC_AR_DEVICE));
    EXPECT_TRUE(Checked(dialog, IDC_AR_AUTO));
    Expect(tarn::ui::CaptureWindow(frame), "audio_render_page.png");
  });
  // The filter's auto setting is 0, so closing the frame ends with the save, as in the automatic
  // case without a dialog.
  EXPECT_EQ(filter.calls.back(), "SaveSettings");
}

// Sources 1 and 2: the upper eight channel boxes only for the stereo pairs
// that carry them; switching away clears and disables them.
TEST_F(AudioPageFrame, TheSourcePagesChannelBoxesFollowTheInputSource) {
  const struct {
    int source;
    const char* shot;
    bool upper;
  } cases[] = {{1, "audio_source_page_analog.png", false}, {2, "audio_source_page_pair0.png", true}};
  for (const auto& c : cases) {
    RecordingAudioFilter filter;
    filter.inputSource = c.source;
    // Channels 1 to 8 are bits 0 to 7, but channels 9 to 16 are bits 10 to 17, so bits 8 and 9
    // stay clear. Box CH8 therefore stands for bit 10, and CH2 is clear because bit 2 is.
    filter.mask = 0x3FC03;  // channels 1, 2 and 9-16
    IUnknown* object = static_cast<ITFFilterControl*>(&filter);
    Open(object, kSourcePage, IDC_AS_INPUT_SOURCE, [&](HWND frame, HWND dialog) {
      EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_AS_INPUT_SOURCE, CB_GETCURSEL, 0, 0), c.source);
      EXPECT_TRUE(Checked(dialog, IDC_AS_CH0));
      EXPECT_FALSE(Checked(dialog, IDC_AS_CH2));
      // The filter reports the same mask for both sources, so a clear upper box on the analog
      // input comes from the page's own rule and not from the mask.
      EXPECT_EQ(Checked(dialog, IDC_AS_CH8), c.upper);
      EXPECT_EQ(Enabled(dialog, IDC_AS_CH15), c.upper);
      char device[32] = {};
      GetDlgItemTextA(dialog, IDC_AS_DEVICE, device, sizeof device);
      EXPECT_STREQ(device, "Card 1");
      Expect(tarn::ui::CaptureWindow(frame), c.shot);
      if (c.upper) {
        // To the analog input: the upper boxes are cleared and disabled.
        SendDlgItemMessageA(dialog, IDC_AS_INPUT_SOURCE, CB_SETCURSEL, 1, 0);
        // CB_SETCURSEL sends no notification to the parent, so the change is announced by hand.
        // Without it the page would not learn of the new source and the upper boxes would stay as
        // they were.
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDC_AS_INPUT_SOURCE, CBN_SELCHANGE),
                     LPARAM(GetDlgItem(dialog, IDC_AS_INPUT_SOURCE)));
        EXPECT_FALSE(Checked(dialog, IDC_AS_CH8));
        EXPECT_FALSE(Enabled(dialog, IDC_AS_CH8));
      }
    });
    // Only this case switched the list. The count covers the page's whole life, so the write made
    // on disconnecting is one of the two.
    if (c.source == 2) {
      // Closed on the analog input (1): the mask is not written.
      EXPECT_EQ(std::count(filter.calls.begin(), filter.calls.end(), "SetInputSource 1"), 2);
    }
  }
}

// On a real source: closing the page with every channel box cleared leaves
// the filter's mask as it was.
TEST_F(AudioPageFrame, ClearingEveryChannelBoxKeepsTheSourcesMask) {
  tarn::VirtualCardBench bench;
  bench.AddCard(13);
  auto installed = bench.Install();
  // The factory is global state that the source needs when it is constructed, so it is set first
  // and cleared at the end for the tests that follow.
  g_tfLibrary.factory = &LoomsetFactory4;
  HRESULT hr = E_UNEXPECTED;
  auto* source = new CTFAudioSource(TEXT("Tarnfell Capture Audio C1ChA"), nullptr, &hr, 1, 1,
                                    TARN_GUID("7ce8375e-e9a3-4ddb-90e4-144cb735b32c"));
  // Taken before hr is checked, since the object exists and has a count of zero even when its
  // constructor reports a failure.
  source->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(source->SetChannelMask(0, 0xF), S_OK);
  ASSERT_EQ(source->SetInputSource(0), S_OK);
  IUnknown* object = static_cast<IBaseFilter*>(source);
  Open(object, kSourcePage, IDC_AS_INPUT_SOURCE, [&](HWND, HWND dialog) {
    // Shows that the page did read 0xF, whose bit 3 is the fourth channel. Otherwise clearing the
    // boxes would prove nothing about a mask that is kept.
    EXPECT_TRUE(Checked(dialog, IDC_AS_CH3));
    for (int box : CAudioProperties::kChannelBoxes) setCheck(dialog, box, false);
  });
  int mask = 0;
  ASSERT_EQ(source->GetChannelMask(0, &mask), S_OK);
  // The cleared boxes would add up to a mask of 0. The source keeps 0xF instead, and its four set
  // bits still give four channels.
  EXPECT_EQ(mask, 0xF);
  EXPECT_EQ(source->channels(), 4);
  source->NonDelegatingRelease();
  g_tfLibrary.factory = nullptr;
}

}  // namespace
