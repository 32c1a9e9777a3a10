// The video render and video source pages on recording filters: what they
// read when they connect and write, in order, when they disconnect; the
// controls applied at once (mode, device, preferred media type, allocator);
// the position grid and offset; their look in the system's property frame.
#include <gtest/gtest.h>
#include <tarn/ui_test.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../res/resource.h"
#include "FilterMix.h"
#include "VideoPages.h"

namespace {

// Drives the two property pages against a filter that notes the control calls made on it as text,
// in one list shared with its pin. The first tests connect and disconnect a page directly through
// SetObjects and look at the calls or the error code. The frame tests register a class factory for
// each page, open the system's property frame and work the dialog from a responder that runs while
// the frame is modal. What a page writes on closing is therefore checked after Open has returned.
const CLSID kRenderPage = TARN_GUID("3f0c2b8e-6a1d-4e52-9d5b-1c7f0a2e6b41");
const CLSID kSourcePage = TARN_GUID("9a4e1d27-5c3b-4f8a-b6e0-2d9c7f1a3e58");

using Calls = std::vector<std::string>;

// The output pin of the recording source: lists its types (only the fixed
// one once a format is set) and records IAMStreamConfig::SetFormat.
class RecordingPin : public CBaseOutputPin, public IAMStreamConfig {
 public:
  RecordingPin(CBaseFilter* filter, CCritSec* lock, HRESULT* hr, Calls* calls)
      : CBaseOutputPin(TEXT("pin"), filter, lock, hr, reinterpret_cast<LPCWSTR>(u"Capture")), m_calls(calls) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The base pin does not answer this interface, so without this line a page could not reach
    // SetFormat.
    if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) override { return S_OK; }
  HRESULT GetMediaType(int position, CMediaType* type) override {
    // Uses the list as it stands now: once a type is fixed, position 0 is that type and position 1
    // ends the enumeration.
    const std::vector<CMediaType> listed = Listed();
    if (position < 0) return E_INVALIDARG;
    // This is a success code, so a caller has to compare with S_OK to notice the end.
    if (size_t(position) >= listed.size()) return VFW_S_NO_MORE_ITEMS;
    *type = listed[size_t(position)];
    return S_OK;
  }
  STDMETHODIMP SetFormat(AM_MEDIA_TYPE* type) override {
    // Null takes the fixed type back, and the pin lists all its types again.
    if (!type) {
      m_calls->push_back("SetFormat none");
      m_fixed = -1;
      return S_OK;
    }
    const std::vector<CMediaType> all = All();
    // The comparison covers the whole type, format block included. A type that matches none leaves
    // the earlier choice standing, but the call is still recorded.
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == *static_cast<CMediaType*>(static_cast<AM_MEDIA_TYPE*>(type))) m_fixed = int(i);
    // The page's own text function writes the entry, so expected entries carry its trailing blank,
    // as in "SetFormat V210 VideoInfo ".
    m_calls->push_back("SetFormat " + CVideoSourceProperties::mediaTypeText(*type));
    return S_OK;
  }
  // These three refuse without being recorded, so a call to them would not show in the list.
  STDMETHODIMP GetFormat(AM_MEDIA_TYPE**) override { return E_NOTIMPL; }
  STDMETHODIMP GetNumberOfCapabilities(int*, int*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) override { return E_NOTIMPL; }

  // The order is part of the tests: UYVY with VideoInfo2, UYVY with VideoInfo, then V210 with the
  // same two. Behind the "No preferences" row the last of them is row 4 of the combo.
  static std::vector<CMediaType> All() {
    std::vector<CMediaType> all;
    for (const GUID* subtype : {&MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_V210})
      for (const GUID* format : {&FORMAT_VideoInfo2, &FORMAT_VideoInfo}) {
        CMediaType type;
        type.SetType(&MEDIATYPE_Video);
        type.SetSubtype(subtype);
        type.SetFormatType(format);
        all.push_back(type);
      }
    return all;
  }

 private:
  std::vector<CMediaType> Listed() const {
    std::vector<CMediaType> all = All();
    if (m_fixed < 0) return all;
    return {all[size_t(m_fixed)]};
  }
  // The filter owns this list and deletes the pin in its destructor body, before its own members
  // go, so the pointer stays good for the pin's life.
  Calls* m_calls;
  // Index into All(), or -1 while no type is fixed.
  int m_fixed = -1;
};

// A filter that answers the video families' interfaces and records calls.
class RecordingVideoFilter : public CBaseFilter,
                             public TFDispatchNotImpl<ITFFilterControl>,
                             public TFDispatchNotImpl<ITFVideoRenderControl>,
                             public TFDispatchNotImpl<ITFVideoSourceControl> {
 public:
  // Each switch hides one control interface from QueryInterface, which is how the refusal test
  // gets a filter of the wrong kind.
  bool render = true, source = true;
  // The card counts from 1. A refusedMode of -1 refuses none of the modes the tests select.
  int autoSetting = 0, card = 1, cards = 2, videoMode = 8, refusedMode = -1;
  // One flag answers for key output, accepting RGB and generating RGB alike, so a case turns all
  // three on or off together.
  BOOL isOffset = FALSE, supported = TRUE;
  int x = 1, y = 1;
  BOOL forceAllocator = TRUE;
  RECT rect = {0, 0, 1920, 1080};
  Calls calls;

  RecordingVideoFilter() : CBaseFilter(TEXT("recording"), nullptr, &m_lock, GUID_NULL) {
    HRESULT hr = S_OK;
    m_pin = new RecordingPin(this, &m_lock, &hr, &calls);
    // The test's own reference: the filter lives on the stack.
    NonDelegatingAddRef();
  }
  // In the base classes a pin passes its reference counting on to its filter and does not delete
  // itself, so the filter has to.
  ~RecordingVideoFilter() override { delete m_pin; }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // This interface is answered in every test; the other two depend on the switches and otherwise
    // fall through to the base class, which refuses them.
    if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
    if (riid == IID_ITFVideoRenderControl && render)
      return GetInterface(static_cast<ITFVideoRenderControl*>(this), ppv);
    if (riid == IID_ITFVideoSourceControl && source)
      return GetInterface(static_cast<ITFVideoSourceControl*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
  // Several bases derive from IUnknown, so the conversion has to name one of them to be
  // unambiguous.
  IUnknown* Unknown() { return static_cast<ITFFilterControl*>(this); }

  // ITFFilterControl
  STDMETHODIMP GetUseAVSync(BOOL*) override { return Note("GetUseAVSync"); }
  STDMETHODIMP SetUseAVSync(BOOL) override { return Note("SetUseAVSync"); }
  // Only noted: card keeps its value, and a later GetDevice still answers the first card.
  STDMETHODIMP SetDevice(int c) override { return Note("SetDevice " + std::to_string(c)); }
  STDMETHODIMP GetDevice(int* c, int* n) override {
    *c = card;
    // The number of cards is optional for the caller; the card itself is not.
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

  // Shared by both control interfaces.
  STDMETHODIMP GetVideoMode(int* mode) override {
    *mode = videoMode;
    return Note("GetVideoMode");
  }
  STDMETHODIMP SetVideoMode(int mode) override {
    // A refusal is silent: the call is recorded and answers S_OK, but the old mode stays. A page
    // can notice it only by reading the mode back.
    if (mode != refusedMode) videoMode = mode;
    return Note("SetVideoMode " + std::to_string(mode));
  }
  STDMETHODIMP SetReservedFlag(BOOL) override { return Note("SetReservedFlag"); }
  STDMETHODIMP GetSyncEmbAudio(BOOL* on) override {
    *on = FALSE;
    return Note("GetSyncEmbAudio");
  }
  STDMETHODIMP SetSyncEmbAudio(BOOL on) override { return Note("SetSyncEmbAudio " + std::to_string(on)); }

  // ITFVideoRenderControl
  STDMETHODIMP SetPosition(BOOL offset, int px, int py) override {
    char text[64];
    // The offset flag comes first as 0 or 1, so an offset of (-10, 24) reads "SetPosition 1 -10
    // 24". The stored position is not changed.
    std::snprintf(text, sizeof text, "SetPosition %d %d %d", offset, px, py);
    return Note(text);
  }
  STDMETHODIMP GetPosition(BOOL* offset, int* px, int* py) override {
    *offset = isOffset;
    *px = x;
    *py = y;
    return Note("GetPosition");
  }
  STDMETHODIMP SetKeyOutput(BOOL on) override { return Note("SetKeyOutput " + std::to_string(on)); }
  STDMETHODIMP GetKeyOutput(BOOL* s, BOOL* on) override {
    *s = supported;
    *on = FALSE;
    return Note("GetKeyOutput");
  }
  STDMETHODIMP SetAcceptRGB(BOOL on) override { return Note("SetAcceptRGB " + std::to_string(on)); }
  STDMETHODIMP GetAcceptRGB(BOOL* s, BOOL* on) override {
    *s = supported;
    *on = supported;
    // Reported as on whenever it is supported, so a page that gives back what it read writes
    // "SetAcceptRGB 1", whereas key output comes back as 0.
    return Note("GetAcceptRGB");
  }
  STDMETHODIMP GetReservedValue(int*) override { return Note("GetReservedValue"); }
  STDMETHODIMP SetReservedValue(int) override { return Note("SetReservedValue"); }
  STDMETHODIMP SetForceAllocator(BOOL on) override {
    // The value is kept, unlike in most setters here, because the page reads it back after a click
    // and shows the answer.
    forceAllocator = on;
    return Note("SetForceAllocator " + std::to_string(on));
  }
  STDMETHODIMP GetForceAllocator(BOOL* on) override {
    *on = forceAllocator;
    return Note("GetForceAllocator");
  }
  STDMETHODIMP SetWaitStartSampleTime(BOOL) override { return Note("SetWaitStartSampleTime"); }
  STDMETHODIMP GetWaitStartSampleTime(BOOL*) override { return Note("GetWaitStartSampleTime"); }
  STDMETHODIMP GetShownFrames(LONGLONG*) override { return Note("GetShownFrames"); }
  STDMETHODIMP LoadStillImage(const char*, int) override { return Note("LoadStillImage"); }

  // ITFVideoSourceControl
  STDMETHODIMP GetPlayThrough(BOOL* on) override {
    *on = TRUE;
    return Note("GetPlayThrough");
  }
  STDMETHODIMP SetPlayThrough(BOOL on) override { return Note("SetPlayThrough " + std::to_string(on)); }
  STDMETHODIMP SetGenerateRGB(BOOL on) override { return Note("SetGenerateRGB " + std::to_string(on)); }
  STDMETHODIMP GetGenerateRGB(BOOL* s, BOOL* on) override {
    *s = supported;
    *on = FALSE;
    return Note("GetGenerateRGB");
  }
  STDMETHODIMP SetCaptureRect(const RECT* r) override {
    char text[64];
    // The casts make the arguments fit %ld whatever width the platform's LONG has.
    std::snprintf(text, sizeof text, "SetCaptureRect %ld %ld %ld %ld", long(r->left), long(r->top),
                  long(r->right), long(r->bottom));
    return Note(text);
  }
  STDMETHODIMP GetCaptureRect(RECT* r, BOOL* editable) override {
    *r = rect;
    *editable = TRUE;
    return Note("GetCaptureRect");
  }
  STDMETHODIMP SetDurationLimit(ULONGLONG, ULONGLONG*) override { return Note("SetDurationLimit"); }
  STDMETHODIMP GetDurationLimit(ULONGLONG*) override { return Note("GetDurationLimit"); }
  STDMETHODIMP SetVBICapture(BOOL) override { return Note("SetVBICapture"); }
  STDMETHODIMP GetVBICapture(BOOL*, BOOL*) override { return Note("GetVBICapture"); }
  STDMETHODIMP GetCaptureVBI(BOOL* on) override {
    *on = FALSE;
    return Note("GetCaptureVBI");
  }
  STDMETHODIMP SetCaptureVBI(BOOL on) override { return Note("SetCaptureVBI " + std::to_string(on)); }

 private:
  // Recording and answering S_OK in one call lets each interface method end with it. The list
  // keeps the order of the calls, which the tests compare.
  HRESULT Note(std::string what) {
    calls.push_back(std::move(what));
    return S_OK;
  }
  CCritSec m_lock;
  RecordingPin* m_pin = nullptr;
};

// Returns a page whose only reference is the caller's. A new object starts at 0 references; the
// first AddRef keeps it alive through the query, which adds the caller's reference, and the
// release drops the first again. The caller's Release then destroys the page.
template <class Page>
IPropertyPage* NewPage() {
  HRESULT hr = S_OK;
  CUnknown* object = new Page(TEXT("page"), nullptr, &hr);
  object->NonDelegatingAddRef();
  IPropertyPage* page = nullptr;
  object->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&page));
  object->NonDelegatingRelease();
  return page;
}

// Lets the system's property frame create a page by class id, as it would from a registered
// server.
template <class Page>
class PageFactory : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_IClassFactory) ? static_cast<IClassFactory*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // The factories are members of the fixture, so these fixed counts stand for an object that no
  // release may destroy. That is also why QueryInterface adds no reference.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    HRESULT hr = S_OK;
    CUnknown* page = new Page(TEXT("page"), outer, &hr);
    // The temporary reference covers both outcomes: if the query fails, the release below destroys
    // the page, and if it succeeds, the caller's reference keeps it.
    page->NonDelegatingAddRef();
    hr = page->NonDelegatingQueryInterface(riid, ppv);
    page->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// Connected and disconnected without a dialog: what each page reads and
// writes, in order.
TEST(VideoPages, ConnectAndDisconnectCallTheFilterInOrder) {
  // In each row the first eight calls, all Gets, belong to connecting and the rest to
  // disconnecting. Features reported as unsupported are read but not written back. An auto setting
  // of 0 is written back and followed by SaveSettings; -1 and 3 both end as "SetAutoSetting -1"
  // with nothing saved.
  const struct {
    const char* what;
    bool source;
    int autoSetting;
    BOOL supported;
    Calls calls;
    // Stands last with a default so that only the row without a signal has to give it; with 32
    // there, no SetVideoMode is expected.
    int videoMode = 8;  // the mode the filter answers (the input's, for a source)
  } cases[] = {
      {"render, auto, key and RGB",
       false,
       0,
       TRUE,
       {"GetDevice", "GetAutoSetting", "GetVideoMode", "GetKeyOutput", "GetAcceptRGB", "GetPosition",
        "GetForceAllocator", "GetSyncEmbAudio", "SetVideoMode 8", "SetAcceptRGB 1", "SetKeyOutput 0",
        "SetPosition 0 1 1", "SetForceAllocator 1", "SetSyncEmbAudio 0", "SetDevice 1", "SetAutoSetting 0",
        "SaveSettings"}},
      {"render, manual, neither key nor RGB",
       false,
       -1,
       FALSE,
       {"GetDevice", "GetAutoSetting", "GetVideoMode", "GetKeyOutput", "GetAcceptRGB", "GetPosition",
        "GetForceAllocator", "GetSyncEmbAudio", "SetVideoMode 8", "SetPosition 0 1 1", "SetForceAllocator 1",
        "SetSyncEmbAudio 0", "SetDevice 1", "SetAutoSetting -1"}},
      {"source, auto, RGB",
       true,
       0,
       TRUE,
       {"GetDevice", "GetAutoSetting", "GetGenerateRGB", "GetVideoMode", "GetPlayThrough", "GetCaptureRect",
        "GetSyncEmbAudio", "GetCaptureVBI", "SetVideoMode 8", "SetPlayThrough 1", "SetSyncEmbAudio 0",
        "SetCaptureVBI 0", "SetGenerateRGB 0", "SetCaptureRect 0 0 1920 1080", "SetAutoSetting 0",
        "SaveSettings"}},
      {"source, manual, no RGB",
       true,
       3,
       FALSE,
       {"GetDevice", "GetAutoSetting", "GetGenerateRGB", "GetVideoMode", "GetPlayThrough", "GetCaptureRect",
        "GetSyncEmbAudio", "GetCaptureVBI", "SetVideoMode 8", "SetPlayThrough 1", "SetSyncEmbAudio 0",
        "SetCaptureVBI 0", "SetCaptureRect 0 0 1920 1080", "SetAutoSetting -1"}},
      // No signal on the input: no mode to give back, the source keeps its own.
      {"source, input without signal",
       true,
       -1,
       FALSE,
       {"GetDevice", "GetAutoSetting", "GetGenerateRGB", "GetVideoMode", "GetPlayThrough", "GetCaptureRect",
        "GetSyncEmbAudio", "GetCaptureVBI", "SetPlayThrough 1", "SetSyncEmbAudio 0", "SetCaptureVBI 0",
        "SetCaptureRect 0 0 1920 1080", "SetAutoSetting -1"},
       32},
  };
  for (const auto& c : cases) {
    RecordingVideoFilter filter;
    filter.autoSetting = c.autoSetting;
    filter.supported = c.supported;
    filter.videoMode = c.videoMode;
    IPropertyPage* page =
        c.source ? NewPage<CVideoSourceProperties>() : NewPage<CVideoRenderProperties>();
    IUnknown* object = filter.Unknown();
    // One object connects the page, which makes it read; the call with a count of 0 disconnects
    // it, which makes it write.
    ASSERT_EQ(page->SetObjects(1, &object), S_OK) << c.what;
    ASSERT_EQ(page->SetObjects(0, nullptr), S_OK) << c.what;
    // The whole list is compared, so an extra, missing or swapped call fails the case.
    EXPECT_EQ(filter.calls, c.calls) << c.what;
    page->Release();
  }
}

TEST(VideoPages, MissingInterfacesRefuseTheConnection) {
  for (bool source : {false, true}) {
    RecordingVideoFilter filter;
    // The switches are crossed: the source page meets a filter with only the render interface, and
    // the render page one with only the source interface.
    filter.render = source;
    filter.source = !source;
    IPropertyPage* page = source ? NewPage<CVideoSourceProperties>() : NewPage<CVideoRenderProperties>();
    IUnknown* object = filter.Unknown();
    EXPECT_EQ(page->SetObjects(1, &object), E_NOINTERFACE) << source;
    IUnknown* none = nullptr;
    // A count of 1 with a null entry is an error, unlike the count of 0 that disconnects.
    EXPECT_EQ(page->SetObjects(1, &none), E_POINTER) << source;
    page->Release();
  }
}

class VideoPageFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // COM has to be up before the factories are registered, and the cookies are kept to revoke
    // them later.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CoRegisterClassObject(kRenderPage, &m_render, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_renderCookie);
    CoRegisterClassObject(kSourcePage, &m_source, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_sourceCookie);
  }
  void TearDown() override {
    // The responder refers to locals of Open, so it must not stay installed once the test is over.
    tarn::ui::SetModalResponder(nullptr);
    // Revoked while COM is still up and the factories, members of this fixture, still exist.
    CoRevokeClassObject(m_renderCookie);
    CoRevokeClassObject(m_sourceCookie);
    CoUninitialize();
  }
  // Opens the frame on one page and runs the callback while it is up. The page's dialog is
  // recognised as the child window that holds the control id. The responder then answers IDOK, so
  // the frame closes as if OK had been pressed, and what the page writes on closing is in the list
  // when this returns.
  void Open(IUnknown* object, const CLSID& page, int id, std::function<void(HWND frame, HWND dialog)> inside) {
    bool found = false;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
      // Pending messages are worked off first, so that the frame has settled before its children
      // are searched and captured.
      tarn::ui::PumpUntilIdle();
      HWND dialog = nullptr;
      for (HWND child = GetWindow(box.window, GW_CHILD); child && !dialog;
           child = GetWindow(child, GW_HWNDNEXT))
        if (GetDlgItem(child, id)) dialog = child;
      found = dialog != nullptr;
      if (dialog) inside(box.window, dialog);
      return IDOK;
    });
    CLSID pages[1] = {page};
    EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, reinterpret_cast<LPCOLESTR>(u"Tarnfell Render Video C1ChA"),
                                     1, &object, 1, pages, 0, 0, nullptr),
              S_OK);
    // Without this check a frame lacking the page would pass, since the callback and its
    // expectations would never have run.
    EXPECT_TRUE(found);
  }
  static bool Checked(HWND dialog, int id) {
    bool on = false;
    getCheck(dialog, id, &on);
    return on;
  }
  static bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)); }
  static std::string Text(HWND dialog, int id) {
    char text[64] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
  }
  // Setting the selection by message sends no notification, so the one a user's choice would cause
  // is sent by hand; without it the page would not react.
  static void Select(HWND dialog, int id, int row) {
    SendDlgItemMessageA(dialog, id, CB_SETCURSEL, WPARAM(row), 0);
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(GetDlgItem(dialog, id)));
  }
  static void Click(HWND dialog, int id) {
    // Unlike the combo message, this one makes the button notify its parent itself.
    SendDlgItemMessageA(dialog, id, BM_CLICK, 0, 0);
  }
  static int Row(HWND dialog, int id) { return int(SendDlgItemMessageA(dialog, id, CB_GETCURSEL, 0, 0)); }
  // Turns a mode into its row, taking the combo to follow the order of the name table; -1 means
  // the table lacks the mode.
  static int ModeRow(int mode) {
    for (int i = 0; i < kVideoModeNameCount; ++i)
      if (VideoModeNameTable[i].mode == mode) return i;
    return -1;
  }
  static void Expect(const tarn::ui::Image& shot, const char* name) {
    std::string message;
    EXPECT_TRUE(tarn::ui::MatchesReference(shot, std::string(TARNFELL_TEST_DATA) + "/screenshots/" + name, 0,
                                           &message))
        << message;
  }
  // Counts entries equal to the whole text, arguments included.
  static size_t Count(const Calls& calls, const std::string& what) {
    return size_t(std::count(calls.begin(), calls.end(), what));
  }

  PageFactory<CVideoRenderProperties> m_render;
  PageFactory<CVideoSourceProperties> m_source;
  DWORD m_renderCookie = 0, m_sourceCookie = 0;
};

TEST_F(VideoPageFrame, TheRenderPageShowsTheCellAndAppliesModeDeviceAndAllocatorAtOnce) {
  RecordingVideoFilter filter;
  // A cell away from the default (1, 1), so that the page must have read it from the filter.
  filter.x = 2;
  filter.y = 0;
  filter.refusedMode = 0;
  Open(filter.Unknown(), kRenderPage, IDC_VR_STICK, [&](HWND frame, HWND dialog) {
    EXPECT_EQ(Text(dialog, IDC_VR_DEVICE), "Device 1");
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_VR_DEVICE, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(Row(dialog, IDC_VR_VIDEO_MODE), ModeRow(8));
    EXPECT_TRUE(Checked(dialog, IDC_VR_STICK));
    // Cells are numbered row by row as y * 3 + x: (2, 0) is cell 2 and the centre (1, 1) is cell
    // 4, hence ids 1028 here and 1030 for the click below.
    EXPECT_TRUE(Checked(dialog, 1028)) << "cell (2, 0)";
    EXPECT_FALSE(Enabled(dialog, IDC_VR_X));
    Expect(tarn::ui::CaptureWindow(frame), "video_render_page.png");
    // A mode the filter refuses: the combo shows the mode it keeps.
    Select(dialog, IDC_VR_VIDEO_MODE, ModeRow(0));
    EXPECT_EQ(Row(dialog, IDC_VR_VIDEO_MODE), ModeRow(8));
    Select(dialog, IDC_VR_VIDEO_MODE, ModeRow(3));
    EXPECT_EQ(Row(dialog, IDC_VR_VIDEO_MODE), ModeRow(3));
    // Rows count from 0 and devices from 1, so row 1 is device 2.
    Select(dialog, IDC_VR_DEVICE, 1);
    EXPECT_EQ(Count(filter.calls, "SetDevice 2"), 1u);
    Click(dialog, IDC_VR_FORCE_ALLOCATOR);
    // The page reads the value back after setting it, so the check box shows the filter's answer
    // and not just the click.
    EXPECT_EQ(filter.calls.back(), "GetForceAllocator");
    EXPECT_FALSE(Checked(dialog, IDC_VR_FORCE_ALLOCATOR));
    // The centre cell.
    Click(dialog, 1030);
  });
  // Found once, so the click itself wrote nothing: the position goes out when the page closes,
  // unlike the mode and the allocator.
  EXPECT_EQ(Count(filter.calls, "SetPosition 0 1 1"), 1u);
  EXPECT_EQ(Count(filter.calls, "SetVideoMode 3"), 2u) << "applied at once and again when closed";
  EXPECT_EQ(Count(filter.calls, "SetForceAllocator 0"), 2u);
}

// Offset mode starts at (0, 0) with the edits enabled; back in Stick mode
// with no cell checked the page writes the position it had when it opened.
TEST_F(VideoPageFrame, OffsetEditsAndAStickWithoutACell) {
  {
    RecordingVideoFilter filter;
    Open(filter.Unknown(), kRenderPage, IDC_VR_STICK, [&](HWND, HWND dialog) {
      Click(dialog, IDC_VR_OFFSET);
      EXPECT_TRUE(Enabled(dialog, IDC_VR_X));
      EXPECT_FALSE(Enabled(dialog, 1030));
      // The filter's position is (1, 1), so the 0 shows that offset mode does not take over the
      // cell.
      EXPECT_EQ(Text(dialog, IDC_VR_X), "0");
      SetDlgItemTextA(dialog, IDC_VR_X, "-10");
      SetDlgItemTextA(dialog, IDC_VR_Y, "24");
    });
    // The leading 1 marks an offset; the negative X goes through with its sign.
    EXPECT_EQ(Count(filter.calls, "SetPosition 1 -10 24"), 1u);
  }
  {
    RecordingVideoFilter filter;
    // Not the default cell, so the position written at the end can only be the one read at
    // opening.
    filter.x = 0;
    filter.y = 2;
    Open(filter.Unknown(), kRenderPage, IDC_VR_STICK, [&](HWND, HWND dialog) {
      for (int id = IDC_VR_CELL0; id <= IDC_VR_CELL8; ++id) setCheck(dialog, id, false);
    });
    EXPECT_EQ(Count(filter.calls, "SetPosition 0 0 2"), 1u);
  }
}

// "No preferences" and the pin's types; choosing one fixes it and the list
// then holds only it.
TEST_F(VideoPageFrame, TheSourcePageListsAndFixesThePinsMediaTypes) {
  RecordingVideoFilter filter;
  // Four different edges, so a mix-up between the fields would show.
  filter.rect = {16, 8, 1904, 1072};
  Open(filter.Unknown(), kSourcePage, IDC_VS_MEDIA_TYPE, [&](HWND frame, HWND dialog) {
    EXPECT_EQ(Text(dialog, IDC_VS_DEVICE), "Card 1");
    // The four types of the pin and the "No preferences" row.
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_VS_MEDIA_TYPE, CB_GETCOUNT, 0, 0), 5);
    EXPECT_EQ(Text(dialog, IDC_VS_MEDIA_TYPE), "No preferences");
    EXPECT_EQ(Text(dialog, IDC_VS_LEFT), "16");
    EXPECT_EQ(Text(dialog, IDC_VS_BOTTOM), "1072");
    EXPECT_TRUE(Checked(dialog, IDC_VS_PLAY_THROUGH));
    Expect(tarn::ui::CaptureWindow(frame), "video_source_page.png");
    Select(dialog, IDC_VS_MEDIA_TYPE, 4);
    // The list is filled again after the choice: "No preferences" and the one fixed type.
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_VS_MEDIA_TYPE, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(Text(dialog, IDC_VS_MEDIA_TYPE), "V210 VideoInfo ");
    // Row 0 sends a null format, which frees the pin and brings all five rows back.
    Select(dialog, IDC_VS_MEDIA_TYPE, 0);
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_VS_MEDIA_TYPE, CB_GETCOUNT, 0, 0), 5);
    // The card is the filter's: choosing another goes back.
    Select(dialog, IDC_VS_DEVICE, 1);
    EXPECT_EQ(Row(dialog, IDC_VS_DEVICE), 0);
    // Only the right edge is edited, so the rectangle written on closing must keep the other three
    // as they were read.
    SetDlgItemTextA(dialog, IDC_VS_RIGHT, "1280");
  });
  EXPECT_EQ(Count(filter.calls, "SetFormat V210 VideoInfo "), 1u);
  EXPECT_EQ(Count(filter.calls, "SetFormat none"), 1u);
  EXPECT_EQ(Count(filter.calls, "SetCaptureRect 16 8 1280 1072"), 1u);
  // The choice is undone in the combo alone; the filter is never asked to change its card.
  EXPECT_EQ(Count(filter.calls, "SetDevice 2"), 0u);
}

}  // namespace
