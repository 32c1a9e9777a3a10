// A test filter with two property pages in OleCreatePropertyFrame, headless
// through the modal responder: the pages' connect, activate, apply,
// deactivate and disconnect calls in order; OK and Apply commit the dirty
// page only; Cancel commits nothing; the frame's screenshot.
#include <gtest/gtest.h>
#include <tarn/ui_test.h>

#include <string>
#include <vector>

#include "data/pages_resource.h"
#include "record_graph.h"

namespace {

// The same two ids serve as registration keys in SetUp and as the list from GetPages; the frame
// finds the pages only because they match.
const CLSID kLevelsPage = {0x3f1a7c20, 0x5d2e, 0x4b8a, {0x9c, 0x11, 0x7e, 0x42, 0xa0, 0x6b, 0x3d, 0x01}};
const CLSID kSourcePage = {0x3f1a7c20, 0x5d2e, 0x4b8a, {0x9c, 0x11, 0x7e, 0x42, 0xa0, 0x6b, 0x3d, 0x02}};

// Shared by both pages, so that it records the order of calls across them. It is cleared in SetUp
// and again before each case.
std::vector<std::string> g_log;

// Logs each call from the frame as name:call, for example levels:connect, and otherwise leaves the
// work to the base class.
class TestPage : public CBasePropertyPage {
 public:
  TestPage(const char* name, int dialog, int title)
      : CBasePropertyPage(TEXT("Test page"), nullptr, dialog, title), m_name(name) {}
  HRESULT OnConnect(IUnknown* unk) override {
    ISpecifyPropertyPages* pages = nullptr;
    if (FAILED(unk->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages))))
      return E_NOINTERFACE;
    // Only the presence of the interface matters: the page keeps no pointer to the object.
    pages->Release();
    return Log("connect");
  }
  HRESULT OnDisconnect() override { return Log("disconnect"); }
  HRESULT OnActivate() override { return Log("activate"); }
  HRESULT OnDeactivate() override { return Log("deactivate"); }
  HRESULT OnApplyChanges() override { return Log("apply"); }
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override {
    // A click on the check box marks the page as changed. That is what enables the frame's Apply
    // button and lets a later commit reach OnApplyChanges; all other messages go to the base
    // class.
    if (msg == WM_COMMAND && LOWORD(wparam) == IDC_PAGE_CHECK && HIWORD(wparam) == BN_CLICKED) {
      SetDirty();
      return TRUE;
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wparam, lparam);
  }
  HWND Dialog() const { return m_hwnd; }
  // Set by PageFactory whenever it creates a page, so that a test can reach the dialog inside the
  // frame. They own nothing and are good only while that frame is open.
  static TestPage* last_levels;
  static TestPage* last_source;

 private:
  HRESULT Log(const char* what) {
    g_log.push_back(m_name + ":" + what);
    return S_OK;
  }
  std::string m_name;
};
TestPage* TestPage::last_levels = nullptr;
TestPage* TestPage::last_source = nullptr;

// Creates one of the two test pages, chosen by the flag, whenever the frame asks COM for its class
// id.
class PageFactory : public IClassFactory {
 public:
  explicit PageFactory(bool levels) : m_levels(levels) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts: the factory is a member of the fixture, which decides its lifetime, so COM must
  // never delete it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    TestPage* page = m_levels ? new TestPage("levels", IDD_PAGE_LEVELS, IDS_PAGE_LEVELS)
                              : new TestPage("source", IDD_PAGE_SOURCE, IDS_PAGE_SOURCE);
    (m_levels ? TestPage::last_levels : TestPage::last_source) = page;
    // A new page starts with a count of zero. The temporary reference keeps it alive through the
    // query: on success the caller's reference remains, and on failure the Release deletes the
    // page.
    page->NonDelegatingAddRef();
    HRESULT hr = page->NonDelegatingQueryInterface(riid, ppv);
    page->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  bool m_levels;
};

// The filter side: names its two pages.
class PagedObject : public ISpecifyPropertyPages {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISpecifyPropertyPages) {
      *ppv = static_cast<ISpecifyPropertyPages*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetPages(CAUUID* pages) override {
    pages->cElems = 2;
    // Allocated with the COM task allocator because the receiver frees the array with
    // CoTaskMemFree, as Show does.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
    pages->pElems[0] = kLevelsPage;
    pages->pElems[1] = kSourcePage;
    return S_OK;
  }
};

class PropertyFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The frame is given class ids only and creates the pages through COM, so the factories must
    // be registered before Show. Multiple use lets one registration serve every frame a test
    // opens.
    CoRegisterClassObject(kLevelsPage, &m_levels, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookies[0]);
    CoRegisterClassObject(kSourcePage, &m_source, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookies[1]);
    g_log.clear();
  }
  void TearDown() override {
    // The responder refers to Show's own argument, so it must not outlive the test.
    tarn::ui::SetModalResponder(nullptr);
    CoRevokeClassObject(m_cookies[0]);
    CoRevokeClassObject(m_cookies[1]);
    CoUninitialize();
  }
  // Opens the frame on the object's pages; `drive` acts in it and answers.
  HRESULT Show(std::function<int(HWND frame)> drive) {
    // OleCreatePropertyFrame is modal and returns only when the frame closes. The responder runs
    // meanwhile, and the button id it returns closes the frame.
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) { return drive(box.window); });
    CAUUID pages{};
    m_object.GetPages(&pages);
    IUnknown* unk = &m_object;
    HRESULT hr = OleCreatePropertyFrame(nullptr, 0, 0, reinterpret_cast<LPCOLESTR>(u"Test filter"), 1, &unk,
                                        pages.cElems, pages.pElems, 0, 0, nullptr);
    CoTaskMemFree(pages.pElems);
    return hr;
  }
  static void Click(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    ASSERT_NE(control, nullptr) << id;
    tarn::ui::Click(control, 4, 4);
    // Lets the messages caused by the click arrive, so that the caller can check their effect at
    // once.
    tarn::ui::PumpUntilIdle();
  }

  PageFactory m_levels{true}, m_source{false};
  PagedObject m_object;
  DWORD m_cookies[2] = {0, 0};
};

using Log = std::vector<std::string>;

TEST_F(PropertyFrameTest, CallsReachThePagesInOrder) {
  struct Case {
    const char* name;
    bool edit_source;
    int answer;  // the button that closes the frame
    bool apply_first;
    Log expected;
  };
  // Both pages are connected before either is activated. The second is activated when its tab is
  // clicked, and the first is deactivated only when the frame closes. Apply then Cancel gives the
  // same log as OK: the commit happens once, and Cancel neither repeats nor undoes it.
  const Case cases[] = {
      {"OK with the second page changed",
       true,
       IDOK,
       false,
       {"levels:connect", "source:connect", "levels:activate", "source:activate", "source:apply",
        "levels:deactivate", "source:deactivate", "levels:disconnect", "source:disconnect"}},
      {"Apply then Cancel",
       true,
       IDCANCEL,
       true,
       {"levels:connect", "source:connect", "levels:activate", "source:activate", "source:apply",
        "levels:deactivate", "source:deactivate", "levels:disconnect", "source:disconnect"}},
      {"Cancel applies nothing",
       true,
       IDCANCEL,
       false,
       {"levels:connect", "source:connect", "levels:activate", "source:activate", "levels:deactivate",
        "source:deactivate", "levels:disconnect", "source:disconnect"}},
      {"OK with nothing changed applies nothing",
       false,
       IDOK,
       false,
       {"levels:connect", "source:connect", "levels:activate", "source:activate", "levels:deactivate",
        "source:deactivate", "levels:disconnect", "source:disconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    HRESULT hr = Show([&](HWND frame) {
      tarn::ui::PumpUntilIdle();
      Click(frame, 1001);  // the second tab
      // The page has a dialog only once it has been activated, so the tab click must come first.
      if (c.edit_source) Click(TestPage::last_source->Dialog(), IDC_PAGE_CHECK);
      // Control 0x3021 is the Apply button: it is enabled only while a page has uncommitted
      // changes, so it goes off again after the click below.
      EXPECT_EQ(IsWindowEnabled(GetDlgItem(frame, 0x3021)), c.edit_source ? TRUE : FALSE);
      if (c.apply_first) {
        Click(frame, 0x3021);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(frame, 0x3021)));
      }
      return c.answer;
    });
    EXPECT_EQ(hr, S_OK);
    // Compared after Show has returned, because the disconnect calls come while the frame closes.
    EXPECT_EQ(g_log, c.expected);
  }
}

TEST_F(PropertyFrameTest, FrameScreenshot) {
  tarn::ui::Image shot;
  Show([&](HWND frame) {
    tarn::ui::PumpUntilIdle();
    Click(frame, 1001);
    Click(TestPage::last_source->Dialog(), IDC_PAGE_CHECK);
    // Captured inside the callback, since the window is gone once Show returns.
    shot = tarn::ui::CaptureWindow(frame);
    return IDCANCEL;
  });
  std::string message;
  EXPECT_TRUE(tarn::ui::MatchesReference(
      shot, std::string(TARN_DS_TEST_DATA) + "/screenshots/property_frame.png", 0, &message))
      << message;
}

}  // namespace
