// Property sheets: a dialog with a row of tabs, the shown page and the OK,
// Cancel and Apply buttons; pages are child dialogs made from their
// templates the first time they are shown.
#include <afxdlgs.h>

#include <cstring>

#include "user_internal.h"

void AfxHookCreation(CWnd* wnd);
void AfxUnhookCreation(CWnd* outer);
INT_PTR AfxRunModalLoop(HWND dlg, const std::shared_ptr<tarn::ui::ModalBox>& box);

namespace {

// Sizes in dialog units, which follow the dialog font, not pixels.
constexpr int kMargin = 7, kTabs = 14, kButtonW = 50, kButtonH = 14, kGap = 4;

struct PageTemplate {
  std::vector<uint8_t> data;  // made a child: no caption or frame
  short cx = 0, cy = 0;
  std::string caption;
};

bool LoadPageTemplate(LPCSTR name, PageTemplate* out) {
  HINSTANCE inst = AfxGetResourceHandle();
  HRSRC r = ::FindResourceA(reinterpret_cast<HMODULE>(inst), name, RT_DIALOG);
  if (!r) return false;
  auto* p = static_cast<const uint8_t*>(::LockResource(::LoadResource(reinterpret_cast<HMODULE>(inst), r)));
  size_t n = ::SizeofResource(reinterpret_cast<HMODULE>(inst), r);
  // 26 bytes is the extended header up to and including cy, so the fixed-offset reads below stay
  // inside the data.
  if (!p || n < 26) return false;
  out->data.assign(p, p + n);
  // An extended template opens with version 1 and the signature 0xFFFF. Its longer header and
  // other field order move the style from 0 to 12 and the size from 14 to 22.
  bool ex = p[0] == 1 && p[1] == 0 && p[2] == 0xFF && p[3] == 0xFF;
  size_t style_at = ex ? 12 : 0, ex_at = ex ? 8 : 4, cx_at = ex ? 22 : 14;
  DWORD style, ex_style;
  std::memcpy(&style, &out->data[style_at], 4);
  std::memcpy(&ex_style, &out->data[ex_at], 4);
  // The page becomes a child without a frame of its own. WS_VISIBLE goes too, so it stays hidden
  // until SetActivePage shows it; DS_CONTROL and WS_EX_CONTROLPARENT let keyboard navigation in
  // the sheet reach the page's controls.
  style &= ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE | WS_THICKFRAME);
  style |= WS_CHILD | DS_CONTROL;
  ex_style |= WS_EX_CONTROLPARENT;
  std::memcpy(&out->data[style_at], &style, 4);
  std::memcpy(&out->data[ex_at], &ex_style, 4);
  std::memcpy(&out->cx, &out->data[cx_at], 2);
  std::memcpy(&out->cy, &out->data[cx_at + 2], 2);
  // The caption follows the menu and class (each empty, an ordinal or a string).
  size_t i = cx_at + 4;
  // An ordinal is 0xFFFF and one more word, 4 bytes; a string runs to its zero word; an empty
  // field is that zero word alone. An extended template with neither goes from 26 to 28 to 30,
  // where the caption starts. The i + 2 <= n tests stop at the end of the resource.
  for (int k = 0; k < 2 && i + 2 <= n; ++k) {
    WORD w;
    std::memcpy(&w, p + i, 2);
    if (w == 0xFFFF) {
      i += 4;
    } else {
      while (i + 2 <= n && (std::memcpy(&w, p + i, 2), w != 0)) i += 2;
      i += 2;
    }
  }
  std::u16string caption;
  for (WORD w; i + 2 <= n && (std::memcpy(&w, p + i, 2), w != 0); i += 2) caption.push_back(char16_t(w));
  out->caption = tarn::ui::Narrow(caption);
  return true;
}

// An in-memory DIALOGEX template: the sheet's frame and its buttons.
class TemplateBuilder {
 public:
  // The order and width of the fields are fixed by the DIALOGEX format, and Header comes before
  // any Button. items must equal the number of Button calls that follow.
  void Header(DWORD style, short cx, short cy, const std::string& caption, WORD items) {
    Word(1), Word(0xFFFF), Dword(0), Dword(0), Dword(style), Word(items);
    Word(0), Word(0), Word(WORD(cx)), Word(WORD(cy));
    Word(0), Word(0);
    String(caption);
    Word(8), Word(FW_NORMAL), data_.push_back(0), data_.push_back(1);
    String("MS Shell Dlg");
  }
  // Each item has to begin on a 4-byte boundary of the template, hence the padding first.
  void Button(const char* text, DWORD id, DWORD style, short x, short y) {
    while (data_.size() % 4) data_.push_back(0);
    Dword(0), Dword(0), Dword(style), Word(WORD(x)), Word(WORD(y)), Word(kButtonW), Word(kButtonH), Dword(id);
    Word(0xFFFF), Word(0x80);
    String(text);
    Word(0);
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  void Word(WORD w) { data_.insert(data_.end(), {uint8_t(w), uint8_t(w >> 8)}); }
  void Dword(DWORD d) { Word(WORD(d)), Word(WORD(d >> 16)); }
  void String(const std::string& s) {
    for (char16_t c : tarn::ui::Widen(s)) Word(WORD(c));
    Word(0);
  }
  std::vector<uint8_t> data_;
};

}  // namespace

// ---- pages -----------------------------------------------------------------------
void CPropertyPage::SetModified(BOOL changed) {
  // The mark is kept without an open sheet too. FALSE clears only this mark; the Apply button
  // stays as it is until OnApplyPressed disables it.
  modified_ = changed;
  if (sheet_ && sheet_->m_hWnd && changed) ::EnableWindow(::GetDlgItem(sheet_->m_hWnd, ID_APPLY_NOW), TRUE);
}

void CPropertyPage::CancelToClose() {
  if (!sheet_ || !sheet_->m_hWnd) return;
  ::SetDlgItemTextA(sheet_->m_hWnd, IDCANCEL, "Close");
  ::EnableWindow(::GetDlgItem(sheet_->m_hWnd, IDOK), FALSE);
}

CString CPropertyPage::Title() const {
  CString title;
  if (caption_id_ && title.LoadString(caption_id_)) return title;
  PageTemplate t;
  if (LoadPageTemplate(m_lpszTemplateName, &t)) title = t.caption.c_str();
  return title;
}

// ---- sheets ----------------------------------------------------------------------
BEGIN_MESSAGE_MAP(CPropertySheet, CWnd)
ON_WM_PAINT()
ON_WM_LBUTTONDOWN()
END_MESSAGE_MAP()

CPropertySheet::CPropertySheet(LPCSTR caption, CWnd* parent, UINT select)
    : m_pParentWnd(parent), start_(select), title_(caption ? caption : "") {
  m_psh.dwSize = sizeof m_psh;
  m_psh.pszCaption = title_;
}

CPropertySheet::CPropertySheet(UINT caption_id, CWnd* parent, UINT select)
    : m_pParentWnd(parent), start_(select) {
  title_.LoadString(caption_id);
  m_psh.dwSize = sizeof m_psh;
  m_psh.pszCaption = title_;
}

void CPropertySheet::AddPage(CPropertyPage* page) {
  if (!page) return;
  // The sheet keeps a bare pointer, so the page must live as long as it is listed. pages_ and
  // made_ run in parallel; made_ tells whether the page's window exists.
  page->sheet_ = this;
  pages_.push_back(page);
  made_.push_back(false);
}

void CPropertySheet::RemovePage(int index) {
  if (index < 0 || index >= int(pages_.size())) return;
  if (pages_[size_t(index)]->m_hWnd) pages_[size_t(index)]->DestroyWindow();
  pages_.erase(pages_.begin() + index);
  made_.erase(made_.begin() + index);
  // active_ is an index, so it moves down with the list: removing page 0 while page 2 is shown
  // makes it 1, the same page.
  if (active_ >= index) active_ = std::max(-1, active_ - 1);
}

int CPropertySheet::GetPageIndex(CPropertyPage* page) const {
  for (size_t i = 0; i < pages_.size(); ++i)
    if (pages_[i] == page) return int(i);
  return -1;
}

void CPropertySheet::SetTitle(LPCSTR title) {
  title_ = title ? title : "";
  if (m_hWnd) SetWindowText(title_);
}

RECT CPropertySheet::PageRect() const {
  // Needs the window, whose font sets the scale, and page_dlu_ from DoModal. A 200 by 100 page
  // gives 7, 21, 207, 121 in dialog units before the mapping to pixels.
  RECT r{kMargin, kMargin + kTabs, kMargin + page_dlu_.cx, kMargin + kTabs + page_dlu_.cy};
  ::MapDialogRect(m_hWnd, &r);
  return r;
}

RECT CPropertySheet::TabRect(int index) const {
  RECT page = PageRect();
  HDC dc = ::GetDC(m_hWnd);
  HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageA(m_hWnd, WM_GETFONT, 0, 0)));
  int x = page.left;
  RECT r{};
  // Each tab begins where the last ended, so the walk starts at the first one. Text widths 30 and
  // 40 with page.left 10 give 10 to 52 and 52 to 104.
  for (int i = 0; i <= index && i < int(pages_.size()); ++i) {
    CString t = pages_[size_t(i)]->Title();
    SIZE sz{};
    ::GetTextExtentPoint32A(dc, t, t.GetLength(), &sz);
    r = RECT{x, page.top - tab_height_, x + sz.cx + 12, page.top};
    x = r.right;
  }
  ::SelectObject(dc, old);
  ::ReleaseDC(m_hWnd, dc);
  return r;
}

BOOL CPropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= int(pages_.size())) return FALSE;
  if (!m_hWnd) {
    start_ = UINT(index);
    return TRUE;
  }
  if (index == active_) return TRUE;
  CPropertyPage* old = GetActivePage();
  if (old && old->m_hWnd && !old->OnKillActive()) return FALSE;
  CPropertyPage* page = pages_[size_t(index)];
  if (!made_[size_t(index)]) {
    PageTemplate t;
    if (!LoadPageTemplate(page->m_lpszTemplateName, &t)) return FALSE;
    // The hook is in place only for this one creation and is taken out before the result is
    // tested, so the failure path needs no unhooking.
    AfxHookCreation(page);
    HWND h = tarn::ui::CreateDialogChecked(AfxGetResourceHandle(), t.data.data(), t.data.size(), m_hWnd,
                                           nullptr, 0);
    AfxUnhookCreation(nullptr);
    if (!h) {
      if (page->m_hWnd) page->Detach();
      return FALSE;
    }
    // The page's controls come first in the tab order, before the buttons.
    RECT r = PageRect();
    ::SetWindowPos(h, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE);
    made_[size_t(index)] = true;
  }
  // Asked before the old page is hidden, so a refusal leaves the old page on view and active_
  // unchanged.
  if (!page->OnSetActive()) return FALSE;
  if (old && old->m_hWnd) old->ShowWindow(SW_HIDE);
  active_ = index;
  page->ShowWindow(SW_SHOW);
  Invalidate();
  return TRUE;
}

INT_PTR CPropertySheet::DoModal() {
  if (m_hWnd || pages_.empty()) return -1;
  page_dlu_ = SIZE{0, 0};
  for (CPropertyPage* p : pages_) {
    PageTemplate t;
    if (!LoadPageTemplate(p->m_lpszTemplateName, &t)) {
      ::OutputDebugStringA("property sheet: a page's template is missing\n");
      return -1;
    }
    // The page area takes the largest width and the largest height: 200 by 100 and 180 by 120 make
    // 200 by 120, and with margins, tabs and buttons a sheet of 214 by 169.
    page_dlu_.cx = std::max<LONG>(page_dlu_.cx, t.cx);
    page_dlu_.cy = std::max<LONG>(page_dlu_.cy, t.cy);
  }
  bool apply = !(m_psh.dwFlags & PSH_NOAPPLYNOW);
  short cx = short(page_dlu_.cx + 2 * kMargin), cy = short(page_dlu_.cy + kTabs + 3 * kMargin + kButtonH);
  TemplateBuilder b;
  b.Header(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER, cx, cy,
           m_psh.pszCaption ? m_psh.pszCaption : "", WORD(apply ? 3 : 2));
  short y = short(cy - kMargin - kButtonH);
  // In a sheet of 214 by 169 y is 148 and the buttons are set from the right: Apply at 157, Cancel
  // at 103, OK at 49. Without Apply the other two move right by 54.
  short x = short(cx - kMargin - kButtonW);
  if (apply) {
    b.Button("&Apply", ID_APPLY_NOW, WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON, x, y);
    x = short(x - kButtonW - kGap);
  }
  short cancel_x = x, ok_x = short(x - kButtonW - kGap);
  b.Button("OK", IDOK, WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, ok_x, y);
  b.Button("Cancel", IDCANCEL, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, cancel_x, y);

  CWnd* main = AfxGetMainWnd();
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : main ? main->m_hWnd : nullptr;
  // A stale handle counts as no owner. A child window cannot own a popup, so the loop below climbs
  // to a top-level window.
  if (owner && !::IsWindow(owner)) owner = nullptr;
  while (owner && (::GetWindowLongA(owner, GWL_STYLE) & WS_CHILD)) owner = ::GetParent(owner);
  // An owner that was already disabled, for instance by an outer modal dialog, must stay so
  // afterwards.
  bool reenable = owner && ::IsWindowEnabled(owner);
  if (reenable) ::EnableWindow(owner, FALSE);
  AfxHookCreation(this);
  HWND sheet = tarn::ui::CreateDialogChecked(AfxGetResourceHandle(), b.data().data(), b.data().size(), owner,
                                             nullptr, 0);
  AfxUnhookCreation(nullptr);
  if (!sheet) {
    if (m_hWnd) Detach();
    if (reenable) ::EnableWindow(owner, TRUE);
    return -1;
  }
  RECT tabs{0, 0, 0, kTabs};
  ::MapDialogRect(sheet, &tabs);
  tab_height_ = tabs.bottom;
  active_ = -1;
  int start = start_ < pages_.size() ? int(start_) : 0;
  if (!SetActivePage(start)) {
    ::DestroyWindow(sheet);
    if (m_hWnd) Detach();
    if (reenable) ::EnableWindow(owner, TRUE);
    return -1;
  }
  OnInitDialog();
  CenterWindow();  // on its owner, as a dialog
  ::ShowWindow(sheet, SW_SHOWNORMAL);
  if (HWND first = ::GetNextDlgTabItem(GetActivePage()->m_hWnd, nullptr, FALSE)) ::SetFocus(first);
  auto box = tarn::ui::OpenModalDialog(sheet, owner, 0);
  INT_PTR result = AfxRunModalLoop(sheet, box);
  tarn::ui::CloseModalDialog(box);
  // The owner is enabled before the sheet goes; otherwise Windows would pass activation to some
  // other window.
  if (reenable && ::IsWindow(owner)) ::EnableWindow(owner, TRUE);
  if (::IsWindow(sheet)) {
    ::ShowWindow(sheet, SW_HIDE);
    ::DestroyWindow(sheet);
  }
  tarn::ui::ReturnToOwner(owner);
  if (m_hWnd) Detach();
  // The page windows went with the sheet, so the next DoModal has to make them again.
  for (size_t i = 0; i < pages_.size(); ++i) made_[i] = false;
  active_ = -1;
  return result;
}

bool CPropertySheet::OnOkPressed() {
  CPropertyPage* p = GetActivePage();
  if (p && p->m_hWnd && !p->OnKillActive()) return false;  // refused: nothing is committed
  // Only the shown page is asked, since SetActivePage already asked the others when they were
  // left. Pages that were not shown have no window and get no OnOK.
  for (size_t i = 0; i < pages_.size(); ++i)
    if (made_[i]) pages_[i]->OnOK();
  ::EndDialog(m_hWnd, IDOK);
  return true;
}

void CPropertySheet::OnCancelPressed() {
  for (size_t i = 0; i < pages_.size(); ++i)
    if (made_[i]) pages_[i]->OnCancel();
  ::EndDialog(m_hWnd, IDCANCEL);
}

bool CPropertySheet::OnApplyPressed() {
  CPropertyPage* p = GetActivePage();
  if (p && p->m_hWnd && !p->OnKillActive()) return false;
  for (size_t i = 0; i < pages_.size(); ++i)
    if (made_[i] && pages_[i]->modified_) {
      // A refusal stops here: earlier pages are applied and unmarked, this one and later ones keep
      // their mark, and the Apply button stays enabled.
      if (!pages_[i]->OnApply()) return false;
      pages_[i]->modified_ = false;
    }
  ::EnableWindow(::GetDlgItem(m_hWnd, ID_APPLY_NOW), FALSE);
  return true;
}

BOOL CPropertySheet::PressButton(int button) {
  int id = button == PSBTN_OK         ? IDOK
           : button == PSBTN_CANCEL   ? IDCANCEL
           : button == PSBTN_APPLYNOW ? ID_APPLY_NOW
                                      : 0;
  if (!id || !m_hWnd) return FALSE;
  PostMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(m_hWnd, id)));
  return TRUE;
}

BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (HIWORD(wParam) == BN_CLICKED) {
    switch (LOWORD(wParam)) {
      case IDOK:
        OnOkPressed();
        return TRUE;
      case IDCANCEL:
        OnCancelPressed();
        return TRUE;
      case ID_APPLY_NOW:
        OnApplyPressed();
        return TRUE;
    }
  }
  return CWnd::OnCommand(wParam, lParam);
}

BOOL CPropertySheet::PreTranslateMessage(MSG* msg) {
  if (!m_hWnd || msg->message < WM_KEYFIRST || msg->message > WM_KEYLAST) return FALSE;
  // Ctrl+Tab and Ctrl+Page Down go to the next page, with Shift or Page Up
  // to the one before, round the ends.
  if (msg->message == WM_KEYDOWN && (::GetKeyState(VK_CONTROL) & 0x8000) && !pages_.empty() &&
      (msg->wParam == VK_TAB || msg->wParam == VK_NEXT || msg->wParam == VK_PRIOR)) {
    bool back = msg->wParam == VK_PRIOR || (msg->wParam == VK_TAB && (::GetKeyState(VK_SHIFT) & 0x8000));
    int n = int(pages_.size());
    // Going back adds n - 1, which keeps the sum from being negative: with 3 pages, 0 goes back to
    // 2, and 2 goes forward to 0.
    if (SetActivePage(((active_ < 0 ? 0 : active_) + (back ? n - 1 : 1)) % n))
      if (HWND first = ::GetNextDlgTabItem(GetActivePage()->m_hWnd, nullptr, FALSE)) ::SetFocus(first);
    return TRUE;
  }
  return ::IsDialogMessageA(m_hWnd, msg);
}

BOOL CPropertySheet::OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) {
  return CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

void CPropertySheet::OnPaint() {
  CPaintDC dc(this);
  RECT page = PageRect();
  RECT frame = page;
  ::DrawEdge(dc, &frame, EDGE_RAISED, BF_RECT);
  dc.SelectObject(CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT))));
  dc.SetBkMode(TRANSPARENT);
  for (int i = 0; i < int(pages_.size()); ++i) {
    RECT r = TabRect(i);
    // The active tab keeps its full height and so stands 2 pixels above the others.
    if (i != active_) r.top += 2;
    dc.FillSolidRect(&r, ::GetSysColor(COLOR_BTNFACE));
    RECT e = r;
    ::DrawEdge(dc, &e, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT);
    // Two rows of face colour cover the page frame's top edge under the active tab, so that tab
    // and page look joined; one pixel is left at each side for the tab's own edges.
    if (i == active_)
      dc.FillSolidRect(r.left + 1, r.bottom - 1, r.right - r.left - 2, 2, ::GetSysColor(COLOR_BTNFACE));
    CString t = pages_[size_t(i)]->Title();
    dc.DrawText(t, &r, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  }
}

void CPropertySheet::OnLButtonDown(UINT, CPoint point) {
  for (int i = 0; i < int(pages_.size()); ++i) {
    RECT r = TabRect(i);
    // PtInRect leaves out the right and bottom edges, so neighbouring tabs that share an x do not
    // both match.
    if (::PtInRect(&r, point)) {
      SetActivePage(i);
      return;
    }
  }
}
