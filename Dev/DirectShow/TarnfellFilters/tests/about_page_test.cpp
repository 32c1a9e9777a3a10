// The About page in the system's property frame, headless: the library's
// texts in their controls, the page's fixed answers, and its picture.
#include <gtest/gtest.h>
#include <tarn/ui_test.h>

#include <string>

#include "../res/resource.h"
#include "AboutPage.h"
#include "LibraryState.h"

namespace {

// Tests the About page both through a real property frame and on its own. The fixture registers
// this class factory for the page's CLSID, so that OleCreatePropertyFrame can create the page in
// process, and fills the library texts the page shows. The factory is a member of the fixture and
// lives as long as it does, so its reference counts are constants. The frame is modal, so its
// checks are collected in a responder that runs while it is open.
class AboutFactory : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    HRESULT hr = S_OK;
    CUnknown* page = CAboutProperties::CreateInstance(outer, &hr);
    if (!page) return hr;
    // A new CUnknown starts with a count of 0. This temporary reference keeps the page alive
    // through the query; its release then leaves only the caller's reference, or destroys the page
    // if the query failed.
    page->NonDelegatingAddRef();
    hr = page->NonDelegatingQueryInterface(riid, ppv);
    page->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

class AboutPage : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CoRegisterClassObject(CLSID_TarnfellAbout, &m_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                          &m_cookie);
    // Texts as a version resource stores them, and an installed path.
    g_tfLibrary.fileVersion = "5, 8, 9, 12";
    g_tfLibrary.productVersion = "4, 2, 0, 7";
    std::string path = "C:\\Program Files\\Tarnfell\\Filters\\TarnfellFilters.dll";
    // string::copy writes no terminator, so the next line adds it.
    path.copy(g_tfLibrary.modulePath, 256);
    g_tfLibrary.modulePath[path.size()] = 0;
  }
  void TearDown() override {
    // The responder captures locals of a test by reference and must not outlast it.
    tarn::ui::SetModalResponder(nullptr);
    CoRevokeClassObject(m_cookie);
    CoUninitialize();
  }
  AboutFactory m_factory;
  DWORD m_cookie = 0;
};

std::string ControlText(HWND dialog, int id) {
  // The zeroed buffer gives an empty string for a missing control; text beyond 299 characters is
  // cut.
  char text[300] = {};
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}

TEST_F(AboutPage, ShowsTheLibraryTextsInTheFrame) {
  tarn::ui::Image shot;
  std::string fileVersion, productVersion, file;
  // Installed before the frame opens, because the call that opens it returns only after the frame
  // is closed; IDOK closes it.
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
    tarn::ui::PumpUntilIdle();
    HWND page = nullptr;
    // The page's dialog is the frame's child holding control 1045.
    for (HWND child = GetWindow(box.window, GW_CHILD); child && !page; child = GetWindow(child, GW_HWNDNEXT))
      if (GetDlgItem(child, IDC_ABOUT_FILE_VERSION)) page = child;
    // If no child has the control, the strings stay empty and the comparisons below fail.
    if (page) {
      fileVersion = ControlText(page, IDC_ABOUT_FILE_VERSION);
      productVersion = ControlText(page, IDC_ABOUT_PRODUCT_VERSION);
      file = ControlText(page, IDC_ABOUT_FILE);
    }
    shot = tarn::ui::CaptureWindow(box.window);
    return IDOK;
  });
  IUnknown* nothing = nullptr;
  CLSID pages[1] = {CLSID_TarnfellAbout};
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, reinterpret_cast<LPCOLESTR>(u"Tarnfell Render Audio C1ChA"),
                                   0, &nothing, 1, pages, 0, 0, nullptr),
            S_OK);
  EXPECT_EQ(fileVersion, "5, 8, 9, 12") << "the stored text, not the numeric version";
  EXPECT_EQ(productVersion, "4, 2, 0, 7");
  EXPECT_EQ(file, "C:\\Program Files\\Tarnfell\\Filters\\TarnfellFilters.dll");
  std::string message;
  EXPECT_TRUE(tarn::ui::MatchesReference(
      shot, std::string(TARNFELL_TEST_DATA) + "/screenshots/about_page.png", 0, &message))
      << message;
}

TEST_F(AboutPage, NeverDirtyAndNoHelp) {
  HRESULT hr = S_OK;
  CUnknown* object = CAboutProperties::CreateInstance(nullptr, &hr);
  ASSERT_NE(object, nullptr);
  object->NonDelegatingAddRef();
  IPropertyPage* page = nullptr;
  ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&page)), S_OK);
  // The page is asked without ever being given a site or activated.
  EXPECT_EQ(page->IsPageDirty(), S_FALSE);
  EXPECT_EQ(page->Help(nullptr), E_NOTIMPL);
  EXPECT_EQ(page->TranslateAccelerator(nullptr), E_NOTIMPL);
  page->Release();
  object->NonDelegatingRelease();
}

}  // namespace
