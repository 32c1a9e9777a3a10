// The property frame: a modal dialog with a tab (a radio button) per page
// above the page area, and OK, Cancel and Apply below it. Every page is made
// and connected to the objects first (SetPageSite, SetObjects, GetPageInfo);
// a page's dialog is made the first time its tab is chosen (Activate) and
// shown or hidden after that. OK and Apply commit the pages that say they
// are dirty; Cancel commits nothing. On closing, the made pages are
// deactivated, then every page is disconnected and let go.
#include <streams.h>
#include <tarn/stub.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Shows property pages for a set of objects in one modal dialog. OleCreatePropertyFrame creates
// the pages, builds a dialog template in memory and runs the dialog with Frame::Proc. The Frame
// lives on that function's stack and is shared by the dialog procedure and the page sites. A page
// reports a change through its site, which enables Apply; OK and Apply then go through the slots.
// The clean-up at the end serves the failure paths as well as a closed dialog.
constexpr int kTabBase = 1000;
constexpr int kApply = 0x3021;
constexpr int kMargin = 7, kTabHeight = 20, kTabWidth = 110, kButtonWidth = 75, kButtonHeight = 23, kGap = 6;

// A dialog template in memory (DLGTEMPLATE form, with a font).
class Template {
 public:
  // The order of these words is the binary layout of DLGTEMPLATE. The style must contain
  // DS_SETFONT, as the font size and name at the end are read only with that flag.
  void Header(DWORD style, WORD items, const std::u16string& title) {
    Dword(style);
    Dword(0);
    Word(items);
    // Position 0,0 and size 100 by 100 are placeholders; Frame::Layout sets the real size in
    // pixels.
    for (int i = 0; i < 4; ++i) Word(i < 2 ? 0 : 100);
    Word(0);  // no menu
    Word(0);  // the dialog class
    Text(title);
    Word(8);
    Text(u"MS Shell Dlg");
  }
  // Each item must start on a 32-bit boundary, so an odd number of words is padded first: 31 words
  // become 32.
  void Button(const std::u16string& text, WORD id, DWORD style) {
    while (m_words.size() % 2) m_words.push_back(0);
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    for (int i = 0; i < 4; ++i) Word(i < 2 ? 0 : 10);  // placed in pixels later
    Word(id);
    // 0xFFFF announces a predefined window class by number instead of by name.
    Word(0xFFFF);
    Word(0x0080);  // Button
    Text(text);
    // The length of the creation data: none.
    Word(0);
  }
  // The pointer leads into m_words, so it holds until another item is added or the template goes.
  LPCDLGTEMPLATE Data() const { return reinterpret_cast<LPCDLGTEMPLATE>(m_words.data()); }

 private:
  void Word(WORD w) { m_words.push_back(w); }
  void Dword(DWORD d) {
    Word(WORD(d & 0xFFFF));
    Word(WORD(d >> 16));
  }
  void Text(const std::u16string& s) {
    for (char16_t c : s) Word(WORD(c));
    Word(0);
  }
  std::vector<WORD> m_words;
};

class Frame;

// The link from a page back to the frame. A page may keep its reference after the frame has gone,
// so the site is counted on its own and Detach cuts the link to the frame.
class PageSite final : public IPropertyPageSite {
 public:
  PageSite(Frame* frame, LCID lcid) : m_frame(frame), m_lcid(lcid) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
      *ppv = static_cast<IPropertyPageSite*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG left = InterlockedDecrement(&m_refs);
    if (left == 0) delete this;
    return ULONG(left);
  }
  STDMETHODIMP OnStatusChange(DWORD flags) override;
  STDMETHODIMP GetLocaleID(LCID* lcid) override {
    if (!lcid) return E_POINTER;
    *lcid = m_lcid;
    return S_OK;
  }
  STDMETHODIMP GetPageContainer(IUnknown** unk) override {
    TARN_STUB("IPropertyPageSite::GetPageContainer");
    if (unk) *unk = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }
  void Detach() { m_frame = nullptr; }

 private:
  Frame* m_frame;
  LCID m_lcid;
  // Starts at 1 for the reference the frame holds, which OleCreatePropertyFrame releases at the
  // end.
  volatile LONG m_refs = 1;
};

// Plain pointers, so copying a slot into the vector changes no counts; OleCreatePropertyFrame
// releases the page and the site.
struct Slot {
  IPropertyPage* page = nullptr;
  PageSite* site = nullptr;
  std::u16string title;
  SIZE size{0, 0};
  bool made = false;
};

class Frame {
 public:
  std::vector<Slot> slots;
  HWND hwnd = nullptr;
  // No page has been chosen while this is -1, so the first Choose has nothing to hide.
  int active = -1;
  RECT page_area{};

  void Dirty() {
    // The window is unknown until WM_INITDIALOG, so a page reporting a change while being
    // connected has no effect here.
    if (hwnd) EnableWindow(GetDlgItem(hwnd, kApply), TRUE);
  }

  static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    Frame* self = nullptr;
    if (msg == WM_INITDIALOG) {
      // The Frame arrives as the dialog's creation parameter and is kept with the window, where
      // later messages find it.
      SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
      self = reinterpret_cast<Frame*>(lparam);
      self->hwnd = hwnd;
      self->Layout();
      self->Choose(0);
      return TRUE;
    }
    self = reinterpret_cast<Frame*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    // Some messages, such as WM_SETFONT, come before WM_INITDIALOG, when no Frame is stored yet.
    if (!self) return FALSE;
    if (msg == WM_COMMAND && HIWORD(wparam) == BN_CLICKED) {
      int id = LOWORD(wparam);
      // A tab's control id is kTabBase plus its slot index, so id 1002 chooses the third page.
      if (id >= kTabBase && id < kTabBase + int(self->slots.size())) {
        self->Choose(id - kTabBase);
      } else if (id == IDOK) {
        // The pages are applied before the dialog ends, while their windows still exist.
        self->ApplyAll();
        EndDialog(hwnd, IDOK);
      } else if (id == IDCANCEL) {
        EndDialog(hwnd, IDCANCEL);
      } else if (id == kApply) {
        self->ApplyAll();
        EnableWindow(GetDlgItem(hwnd, kApply), FALSE);
      }
      return TRUE;
    }
    if (msg == WM_CLOSE) {
      EndDialog(hwnd, IDCANCEL);
      return TRUE;
    }
    return FALSE;
  }

 private:
  void Layout() {
    // At least wide enough for three buttons and two gaps, 3 * 75 + 2 * 6 = 237 pixels; the
    // largest page and the row of tabs can widen it.
    LONG width = 2 * kButtonWidth + kButtonWidth + 2 * kGap, height = 60;
    for (const Slot& s : slots) {
      width = std::max(width, s.size.cx);
      height = std::max(height, s.size.cy);
    }
    // Each tab as wide as its title (the radio mark and a margin beside it).
    std::vector<int> tabs(slots.size(), kTabWidth);
    LONG tabsWidth = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      HWND tab = GetDlgItem(hwnd, kTabBase + int(i));
      HDC dc = GetDC(tab);
      // Text is measured in the selected font, so the tab's own font has to be selected first and
      // the old one put back before the context is released.
      HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(tab, WM_GETFONT, 0, 0)));
      SIZE text{};
      const std::u16string& title = slots[i].title;
      if (GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(title.c_str()), int(title.size()), &text))
        tabs[i] = std::max<int>(kTabWidth, int(text.cx) + 24);
      SelectObject(dc, old);
      ReleaseDC(tab, dc);
      tabsWidth += tabs[i] + kGap;
    }
    width = std::max<LONG>(width, tabsWidth);
    // Below the margin, the tabs and a gap, so the top is 7 + 20 + 6 = 33. Pages get this
    // rectangle in Activate.
    page_area =
        RECT{kMargin, kMargin + kTabHeight + kGap, kMargin + width, kMargin + kTabHeight + kGap + height};
    for (size_t i = 0, x = kMargin; i < slots.size(); x += size_t(tabs[i] + kGap), ++i)
      MoveWindow(GetDlgItem(hwnd, kTabBase + int(i)), int(x), kMargin, tabs[i], kTabHeight, TRUE);
    int y = page_area.bottom + kGap, x = page_area.right - kButtonWidth;
    // Placed from right to left, which reads as OK, Cancel, Apply on the screen.
    for (int id : {kApply, IDCANCEL, IDOK}) {
      MoveWindow(GetDlgItem(hwnd, id), x, y, kButtonWidth, kButtonHeight, TRUE);
      x -= kButtonWidth + kGap;
    }
    EnableWindow(GetDlgItem(hwnd, kApply), FALSE);
    // The frame around a client area of the pages and buttons.
    RECT window{}, client{};
    GetWindowRect(hwnd, &window);
    GetClientRect(hwnd, &client);
    // A client rectangle starts at 0,0, so its right and bottom are its size; the difference is
    // the caption and borders.
    int extra_w = (window.right - window.left) - client.right,
        extra_h = (window.bottom - window.top) - client.bottom;
    SetWindowPos(hwnd, nullptr, 0, 0, page_area.right + kMargin + extra_w,
                 y + kButtonHeight + kMargin + extra_h, SWP_NOMOVE | SWP_NOZORDER);
  }

  void Choose(int index) {
    if (index < 0 || index >= int(slots.size())) return;
    for (size_t i = 0; i < slots.size(); ++i)
      SendMessageW(GetDlgItem(hwnd, kTabBase + int(i)), BM_SETCHECK,
                   int(i) == index ? BST_CHECKED : BST_UNCHECKED, 0);
    // The marks are set again above even when the tab is already active, but its page is left as
    // it is.
    if (index == active) return;
    if (active >= 0) slots[size_t(active)].page->Show(SW_HIDE);
    Slot& s = slots[size_t(index)];
    if (!s.made) {
      // A page that fails to activate stays unmade, so choosing its tab again after another one
      // makes a new attempt.
      if (SUCCEEDED(s.page->Activate(hwnd, &page_area, TRUE))) s.made = true;
    } else {
      s.page->Show(SW_SHOWNORMAL);
    }
    active = index;
  }

  void ApplyAll() {
    for (Slot& s : slots)
      if (s.page->IsPageDirty() == S_OK) s.page->Apply();
  }
};

// Defined down here because calling Dirty needs the complete Frame class.
STDMETHODIMP PageSite::OnStatusChange(DWORD flags) {
  if (m_frame && (flags & PROPPAGESTATUS_DIRTY)) m_frame->Dirty();
  return S_OK;
}

}  // namespace

STDAPI OleCreatePropertyFrame(HWND hwndOwner, UINT, UINT, LPCOLESTR lpszCaption, ULONG cObjects,
                              LPUNKNOWN* ppUnk, ULONG cPages, LPCLSID pPageClsID, LCID lcid, DWORD, LPVOID) {
  if ((cObjects && !ppUnk) || (cPages && !pPageClsID)) return E_POINTER;
  if (cPages == 0) return S_OK;
  Frame frame;
  HRESULT hr = S_OK;
  for (ULONG i = 0; i < cPages && SUCCEEDED(hr); ++i) {
    Slot s;
    hr = CoCreateInstance(pPageClsID[i], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                          reinterpret_cast<void**>(&s.page));
    if (FAILED(hr)) break;
    s.site = new PageSite(&frame, lcid);
    // The slot is stored before the page is connected, so a failure in the steps below still
    // reaches the clean-up at the end.
    frame.slots.push_back(s);
    Slot& added = frame.slots.back();
    hr = added.page->SetPageSite(added.site);
    if (SUCCEEDED(hr) && cObjects) hr = added.page->SetObjects(cObjects, ppUnk);
    // Zeroed so that the strings are null if GetPageInfo is not reached, and CoTaskMemFree does
    // nothing with null.
    PROPPAGEINFO info{};
    info.cb = sizeof info;
    if (SUCCEEDED(hr)) hr = added.page->GetPageInfo(&info);
    if (SUCCEEDED(hr)) {
      added.title = info.pszTitle ? std::u16string(reinterpret_cast<const char16_t*>(info.pszTitle)) : u"";
      added.size = info.size;
    }
    // The page allocates these strings for the caller, who must free them; the title has been
    // copied above.
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);
  }
  if (SUCCEEDED(hr)) {
    std::u16string caption = lpszCaption ? reinterpret_cast<const char16_t*>(lpszCaption) : u"";
    Template t;
    // The item count must match the buttons added below: one per page plus OK, Cancel and Apply,
    // so 5 for two pages.
    t.Header(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER,
             WORD(frame.slots.size() + 3), caption + u" Properties");
    // WS_GROUP on the first tab and again on OK bounds the radio group, so the arrow keys and
    // automatic unchecking stay within the tabs.
    for (size_t i = 0; i < frame.slots.size(); ++i)
      t.Button(frame.slots[i].title, WORD(kTabBase + i),
               BS_AUTORADIOBUTTON | WS_TABSTOP | (i == 0 ? WS_GROUP : 0));
    t.Button(u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP);
    t.Button(u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP);
    t.Button(u"&Apply", kApply, BS_PUSHBUTTON | WS_TABSTOP);
    // -1 means that the dialog could not be run. OK and Cancel both leave hr at S_OK, so the
    // caller cannot tell them apart.
    if (DialogBoxIndirectParamW(nullptr, t.Data(), hwndOwner, &Frame::Proc,
                                reinterpret_cast<LPARAM>(&frame)) == -1)
      hr = E_FAIL;
  }
  for (Slot& s : frame.slots)
    if (s.made) s.page->Deactivate();
  // Each page lets go of the objects and the site before its own release. Detach comes before the
  // site's release because a page may still hold the site when the Frame on this stack goes.
  for (Slot& s : frame.slots) {
    s.page->SetObjects(0, nullptr);
    s.page->SetPageSite(nullptr);
    s.site->Detach();
    s.site->Release();
    s.page->Release();
  }
  return hr;
}
