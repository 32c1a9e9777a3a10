// The framework's dialogs: modal and modeless dialogs from templates, the
// dialog manager in their loop, data exchange, and the control wrappers.
#include <afxwin.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "user_internal.h"

void AfxHookCreation(CWnd* wnd);  // afx_wnd.cpp
void AfxUnhookCreation(CWnd* outer);

// ---- controls ----------------------------------------------------------------------
BOOL CButton::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_DRAWITEM) {
    DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
    if (result) *result = TRUE;
    return TRUE;
  }
  return CWnd::OnChildNotify(message, wParam, lParam, result);
}

// ---- dialogs -----------------------------------------------------------------------
BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

namespace {

// Looks the template up in the resource module. The outputs are written only once the resource is
// found; on a miss the id goes to the debug output, 0 standing for a template named by a string or
// by null.
bool FindTemplate(LPCSTR name, const void** data, size_t* size, HINSTANCE* instance) {
  HINSTANCE inst = AfxGetResourceHandle();
  HRSRC r = name ? ::FindResourceA(reinterpret_cast<HMODULE>(inst), name, RT_DIALOG) : nullptr;
  if (!r) {
    char line[96];
    snprintf(line, sizeof line, "dialog template %u not found\n",
             IS_INTRESOURCE(name) ? unsigned(reinterpret_cast<UINT_PTR>(name)) : 0u);
    ::OutputDebugStringA(line);
    return false;
  }
  *data = ::LockResource(::LoadResource(reinterpret_cast<HMODULE>(inst), r));
  *size = ::SizeofResource(reinterpret_cast<HMODULE>(inst), r);
  *instance = inst;
  return *data != nullptr;
}

}  // namespace

// The modal loop of a dialog or sheet: each message through the framework's
// PreTranslateMessage chain (the dialog manager); an answer of the modal
// responder presses its button once the queued input is handled.
INT_PTR AfxRunModalLoop(HWND dlg, const std::shared_ptr<tarn::ui::ModalBox>& box) {
  // Offers the message to the target window and then to each parent up to the top-level window;
  // the first that takes it ends the walk. Unlike CWinThread::PreTranslateMessage, it has no
  // fallback to the main window, so the main window's accelerators stay out of a modal dialog.
  auto pre_translate = [](MSG& msg) {
    for (HWND h = msg.hwnd; h; h = (::GetWindowLongA(h, GWL_STYLE) & WS_CHILD) ? ::GetParent(h) : nullptr) {
      CWnd* wnd = CWnd::FromHandlePermanent(h);
      if (wnd && wnd->PreTranslateMessage(&msg)) return true;
    }
    return false;
  };
  return tarn::ui::RunModalDialog(dlg, box, pre_translate, false);
}

BOOL CDialog::Create(LPCSTR template_name, CWnd* parent) {
  const void* data;
  size_t size;
  HINSTANCE inst;
  // An object holds one window at a time, so a set m_hWnd refuses a second creation here and in
  // DoModal.
  if (m_hWnd || !FindTemplate(template_name, &data, &size, &inst)) return FALSE;
  m_lpszTemplateName = template_name;
  if (parent) m_pParentWnd = parent;
  CWnd* main = AfxGetMainWnd();
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : main ? main->m_hWnd : nullptr;
  // The hook must surround the creation, since messages such as WM_INITDIALOG arrive before
  // CreateDialogChecked returns and have to reach this object.
  AfxHookCreation(this);
  HWND dlg = tarn::ui::CreateDialogChecked(inst, data, size, owner, nullptr, 0);
  AfxUnhookCreation(nullptr);
  if (!dlg) {
    // Creation can fail after the window was attached; without Detach the stale handle would block
    // the next attempt.
    if (m_hWnd) Detach();
    return FALSE;
  }
  return TRUE;
}

INT_PTR CDialog::DoModal() {
  const void* data;
  size_t size;
  HINSTANCE inst;
  if (m_hWnd || !FindTemplate(m_lpszTemplateName, &data, &size, &inst)) return -1;
  // The owner: the given parent's top-level window, else the main window.
  CWnd* main = AfxGetMainWnd();
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : main ? main->m_hWnd : nullptr;
  if (owner && !::IsWindow(owner)) owner = nullptr;
  while (owner && (::GetWindowLongA(owner, GWL_STYLE) & WS_CHILD)) owner = ::GetParent(owner);
  // Only an owner that was enabled is enabled again. One already disabled, say by an outer modal
  // dialog, stays disabled when this one closes.
  bool reenable = owner && ::IsWindowEnabled(owner);
  if (reenable) ::EnableWindow(owner, FALSE);
  // Both are set before creation because OnInitDialog may already call EndDialog, which reads
  // modal_ and stores its result in m_nModalResult.
  m_nModalResult = -1;
  modal_ = true;
  AfxHookCreation(this);
  HWND dlg = tarn::ui::CreateDialogChecked(inst, data, size, owner, nullptr, 0);
  AfxUnhookCreation(nullptr);
  if (!dlg) {
    if (m_hWnd) Detach();
    modal_ = false;
    if (reenable) ::EnableWindow(owner, TRUE);
    return -1;
  }
  // Shown centred on its owner (the screen when it has none).
  if (!::IsWindowVisible(dlg)) {
    CenterWindow();
    ::ShowWindow(dlg, SW_SHOWNORMAL);
  }
  int template_id =
      IS_INTRESOURCE(m_lpszTemplateName) ? int(reinterpret_cast<UINT_PTR>(m_lpszTemplateName)) : 0;
  auto box = tarn::ui::OpenModalDialog(dlg, owner, template_id);

  INT_PTR result = AfxRunModalLoop(dlg, box);
  tarn::ui::CloseModalDialog(box);
  // EndDialog records its result in the object as well, so a result given there still counts when
  // the loop itself reports -1.
  if (result == -1 && m_nModalResult != -1) result = m_nModalResult;
  m_nModalResult = result;
  // The owner comes back before the dialog goes, so that it is activated.
  if (reenable && ::IsWindow(owner)) ::EnableWindow(owner, TRUE);
  if (::IsWindow(dlg)) {
    ::ShowWindow(dlg, SW_HIDE);
    ::DestroyWindow(dlg);
  }
  tarn::ui::ReturnToOwner(owner);
  // Frees the object for another DoModal if the destruction has not already cleared the handle.
  if (m_hWnd) Detach();
  modal_ = false;
  return m_nModalResult;
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // Handled ahead of the message map. The value of OnInitDialog becomes the message's result: TRUE
  // lets the dialog manager set the initial focus, FALSE keeps the focus the dialog chose.
  if (message == WM_INITDIALOG) {
    *result = OnInitDialog();
    return TRUE;
  }
  return CWnd::OnWndMsg(message, wParam, lParam, result);
}

BOOL CDialog::OnInitDialog() {
  // The lists are filled before the data exchange, so that DoDataExchange can select among their
  // items.
  ExecuteDlgInit(m_lpszTemplateName);
  UpdateData(FALSE);
  return TRUE;
}

// Fills list and combo boxes from the resource of type 240 that bears the template's name. No such
// resource counts as success; FALSE means the data could not be loaded or was malformed, and items
// added before the bad one remain.
BOOL CWnd::ExecuteDlgInit(LPCSTR template_name) {
  if (!template_name || !m_hWnd) return TRUE;
  HMODULE inst = reinterpret_cast<HMODULE>(AfxGetResourceHandle());
  HRSRC r = ::FindResourceA(inst, template_name, MAKEINTRESOURCEA(240));
  if (!r) return TRUE;  // no initial items
  auto* p = static_cast<const uint8_t*>(::LockResource(::LoadResource(inst, r)));
  size_t n = ::SizeofResource(inst, r), i = 0;
  if (!p) return FALSE;
  // Each item: control id, message (the 16-bit list and combo box add
  // messages), size, then the text; the items end with a zero id.
  while (i + 2 <= n) {
    // The fields are copied out with memcpy because an item can start at any offset. An item with
    // the text "One" and its terminator has size 4 and takes 12 bytes: 2 for the id, 2 for the
    // message, 4 for the size and 4 of text.
    WORD id, msg;
    DWORD size;
    std::memcpy(&id, p + i, 2);
    if (id == 0) return TRUE;
    if (i + 8 > n) break;
    std::memcpy(&msg, p + i + 2, 2);
    std::memcpy(&size, p + i + 4, 4);
    i += 8;
    // i is at most n here, so the subtraction can't wrap, whereas adding a huge size to i could on
    // a 32-bit build.
    if (size > n - i) break;  // runs past the resource: the rest is refused
    std::string text(reinterpret_cast<const char*>(p + i), size);
    // The stored size may count the terminator, so the text is cut at its first zero byte.
    text.resize(strnlen(text.c_str(), text.size()));
    i += size;
    // The 16-bit message numbers are mapped to today's. An item with some other message is stepped
    // over, not treated as an error.
    UINT to = msg == 0x0403 ? CB_ADDSTRING : msg == 0x0401 ? 0x0180 /* LB_ADDSTRING */ : 0;
    if (to) ::SendDlgItemMessageA(m_hWnd, id, to, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  ::OutputDebugStringA("dialog initial items: malformed, the rest ignored\n");
  return FALSE;
}

void CDialog::OnOK() {
  // Failed validation leaves the dialog open, with the focus where Fail put it.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// A modeless dialog is only hidden: its window and m_hWnd live on, so the code that created it has
// to destroy it.
void CDialog::EndDialog(int result) {
  m_nModalResult = result;
  if (m_hWnd) {
    if (modal_)
      ::EndDialog(m_hWnd, result);
    else
      ::ShowWindow(m_hWnd, SW_HIDE);
  }
}

// With save TRUE the controls are read into the members, with FALSE the members are shown in the
// controls. Failure is a flag and not an exception, so DoDataExchange runs to its end either way.
BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return !dx.m_bFailed;
}

BOOL CDialog::PreTranslateMessage(MSG* msg) {
  // Only keyboard messages go to the dialog manager, which turns Tab, the arrows, Enter and Escape
  // into focus moves and button commands; the rest is dispatched normally.
  if (!m_hWnd || msg->message < WM_KEYFIRST || msg->message > WM_KEYLAST) return FALSE;
  return ::IsDialogMessageA(m_hWnd, msg);
}

// Routes a command to the dialog, then to its owner, then to the application. Beyond the dialog go
// only commands and their UI updates with ids below 0xF000; control notifications stay here.
BOOL CDialog::OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) {
  if (CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo)) return TRUE;
  if ((UINT(nCode) != CN_COMMAND && UINT(nCode) != CN_UPDATE_COMMAND_UI) || nID >= 0xF000) return FALSE;
  HWND owner = m_hWnd ? ::GetWindow(m_hWnd, GW_OWNER) : nullptr;
  if (CWnd* o = CWnd::FromHandlePermanent(owner); o && o->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo))
    return TRUE;
  CWinApp* app = AfxGetApp();
  return app && app->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

void CDialog::NextDlgCtrl() const {
  HWND next = ::GetNextDlgTabItem(m_hWnd, ::GetFocus(), FALSE);
  if (next) ::SetFocus(next);
}
void CDialog::PrevDlgCtrl() const {
  HWND next = ::GetNextDlgTabItem(m_hWnd, ::GetFocus(), TRUE);
  if (next) ::SetFocus(next);
}
void CDialog::GotoDlgCtrl(CWnd* control) {
  if (!control || !control->m_hWnd) return;
  ::SetFocus(control->m_hWnd);
  // Controls that report DLGC_HASSETSEL, such as edit boxes, get their whole text selected, as
  // when reached by Tab.
  if (::SendMessageA(control->m_hWnd, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
    ::SendMessageA(control->m_hWnd, EM_SETSEL, 0, -1);
}

// ---- data exchange -----------------------------------------------------------------
HWND CDataExchange::PrepareCtrl(int id) {
  // Remembers the control so that a later Fail, also one from a DDV check, knows where to put the
  // focus. A DDV call must therefore come right after the DDX call of its control.
  HWND h = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
  m_idLastControl = h;
  m_bEditLastControl = FALSE;
  return h;
}

HWND CDataExchange::PrepareEditCtrl(int id) {
  HWND h = PrepareCtrl(id);
  m_bEditLastControl = TRUE;
  return h;
}

// Only the first failure moves the focus. The DDX and DDV functions here return at once when
// m_bFailed is set, so later fields are left alone, while members stored before the failure keep
// their new values.
void CDataExchange::Fail() {
  if (m_bFailed) return;
  m_bFailed = TRUE;
  if (m_idLastControl && ::IsWindow(m_idLastControl)) {
    ::SetFocus(m_idLastControl);
    if (m_bEditLastControl) ::SendMessageA(m_idLastControl, EM_SETSEL, 0, -1);
  }
}

namespace {

// A missing control reads as empty text, which the number parsers refuse.
CString ControlText(HWND h) {
  CString s;
  if (h) CWnd::FromHandle(h)->GetWindowText(s);
  return s;
}

// Whole-field numbers: surrounding blanks allowed, nothing else.
bool ParseLong(const CString& text, bool is_signed, long long* out) {
  const char* s = text;
  while (*s == ' ' || *s == '\t') ++s;
  if (!*s) return false;
  // strtoll takes a minus sign, so it is refused here to give an unsigned field its own message.
  if (!is_signed && *s == '-') return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

bool ParseDouble(const CString& text, double* out) {
  const char* s = text;
  while (*s == ' ' || *s == '\t') ++s;
  if (!*s) return false;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // strtod accepts "inf" and "nan" and turns 1e999 into infinity; the finite check refuses all
  // three.
  if (end == s || !std::isfinite(v)) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

// Exchanges one integer field. The value is parsed as long long and checked against low and high
// before it is narrowed to T: 3000000000 is refused for an int but fits a UINT. On failure the
// member keeps its old value.
template <class T>
void TextNumber(CDataExchange* dx, int id, T& value, bool is_signed, long long low, long long high) {
  if (dx->m_bFailed) return;
  HWND h = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate) {
    long long v;
    if (!ParseLong(ControlText(h), is_signed, &v) || v < low || v > high) {
      AfxMessageBox(is_signed ? "Please enter an integer." : "Please enter a positive integer.",
                    MB_ICONEXCLAMATION);
      // Fail follows the message box, so that the focus it sets is not taken away again by the
      // box.
      dx->Fail();
      return;
    }
    value = T(v);
  } else {
    CString s;
    if (is_signed)
      s.Format("%lld", static_cast<long long>(value));
    else
      s.Format("%llu", static_cast<unsigned long long>(value));
    ::SetWindowTextA(h, s);
  }
}

template <class T>
void TextFloat(CDataExchange* dx, int id, T& value, int digits) {
  if (dx->m_bFailed) return;
  HWND h = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate) {
    double v;
    if (!ParseDouble(ControlText(h), &v)) {
      AfxMessageBox("Please enter a number.", MB_ICONEXCLAMATION);
      dx->Fail();
      return;
    }
    value = T(v);
  } else {
    CString s;
    // digits counts significant digits, not decimals: with 6, the float nearest 0.1 shows as 0.1
    // and not as 0.100000001.
    s.Format("%.*g", digits, double(value));
    ::SetWindowTextA(h, s);
  }
}

}  // namespace

void AFXAPI DDX_Text(CDataExchange* dx, int id, int& value) {
  TextNumber(dx, id, value, true, INT32_MIN, INT32_MAX);
}
// A long is held to the 32-bit range whatever the platform's width of long.
void AFXAPI DDX_Text(CDataExchange* dx, int id, long& value) {
  TextNumber(dx, id, value, true, INT32_MIN, INT32_MAX);
}
void AFXAPI DDX_Text(CDataExchange* dx, int id, UINT& value) {
  TextNumber(dx, id, value, false, 0, UINT32_MAX);
}
void AFXAPI DDX_Text(CDataExchange* dx, int id, double& value) { TextFloat(dx, id, value, 15); }
void AFXAPI DDX_Text(CDataExchange* dx, int id, float& value) { TextFloat(dx, id, value, 6); }

// Text has no invalid form, so this never fails by itself; a length limit comes from DDV_MaxChars
// after it.
void AFXAPI DDX_Text(CDataExchange* dx, int id, CString& value) {
  if (dx->m_bFailed) return;
  HWND h = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = ControlText(h);
  else
    ::SetWindowTextA(h, value);
}

void AFXAPI DDX_Check(CDataExchange* dx, int id, int& value) {
  if (dx->m_bFailed) return;
  HWND h = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = int(::SendMessageA(h, BM_GETCHECK, 0, 0));
  else
    ::SendMessageA(h, BM_SETCHECK, WPARAM(value), 0);
}

void AFXAPI DDX_Radio(CDataExchange* dx, int id, int& value) {
  if (dx->m_bFailed) return;
  HWND first = dx->PrepareCtrl(id);
  if (!first) return;
  // -1 stands for no button checked. When showing, -1 matches no index and so clears the whole
  // group.
  if (dx->m_bSaveAndValidate) value = -1;
  // The group: from the first radio button to the next control with WS_GROUP.
  int index = 0;
  for (HWND h = first; h; h = ::GetWindow(h, GW_HWNDNEXT)) {
    if (h != first && (::GetWindowLongA(h, GWL_STYLE) & WS_GROUP)) break;
    // Other controls between the buttons are passed over without being counted: button, button,
    // label, button have the indices 0, 1 and 2.
    if (!(::SendMessageA(h, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON)) continue;
    if (dx->m_bSaveAndValidate) {
      if (::SendMessageA(h, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
    } else {
      ::SendMessageA(h, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    ++index;
  }
}

void AFXAPI DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // The control is attached once, normally in the first exchange from OnInitDialog; later
  // exchanges find m_hWnd set and return.
  if (dx->m_bFailed || control.m_hWnd) return;
  HWND h = dx->PrepareCtrl(id);
  if (h) control.SubclassWindow(h);
}

// Checks on saving only. The DDX call before it has already stored the value, so a number out of
// range stays in the member though UpdateData returns FALSE.
void AFXAPI DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max) {
  if (dx->m_bFailed || !dx->m_bSaveAndValidate || (value >= min && value <= max)) return;
  CString text;
  text.Format("Please enter an integer between %d and %d.", min, max);
  AfxMessageBox(text, MB_ICONEXCLAMATION);
  dx->Fail();
}

void AFXAPI DDV_MinMaxDouble(CDataExchange* dx, double const& value, double min, double max) {
  if (dx->m_bFailed || !dx->m_bSaveAndValidate || (value >= min && value <= max)) return;
  CString text;
  text.Format("Please enter a number between %g and %g.", min, max);
  AfxMessageBox(text, MB_ICONEXCLAMATION);
  dx->Fail();
}

void AFXAPI DDV_MaxChars(CDataExchange* dx, CString const& value, int max) {
  if (dx->m_bFailed) return;
  // When showing, the limit is set in the edit control itself, so that typing stops at max; when
  // saving, the length is checked.
  if (!dx->m_bSaveAndValidate) {
    if (dx->m_idLastControl) ::SendMessageA(dx->m_idLastControl, EM_LIMITTEXT, WPARAM(max), 0);
    return;
  }
  if (value.GetLength() <= max) return;
  CString text;
  text.Format("Enter no more than %d characters.", max);
  AfxMessageBox(text, MB_ICONEXCLAMATION);
  dx->Fail();
}

void CComboBox::GetLBText(int index, CString& text) const {
  int n = GetLBTextLen(index);
  // CB_ERR is negative: a bad index gives an empty text.
  if (n < 0) {
    text.Empty();
    return;
  }
  // CB_GETLBTEXT takes no buffer size, so the buffer is made larger than the reported length: 10
  // characters get 46 bytes. The result is cut at its terminator.
  std::string buf(size_t(n) * 3 + 16, '\0');
  n = int(SendMessage(CB_GETLBTEXT, WPARAM(index), reinterpret_cast<LPARAM>(buf.data())));
  text = CString(buf.c_str());
}

// An owner-drawn combo box draws and measures its own items; TRUE tells the caller that the
// message needs no further handling.
BOOL CComboBox::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_DRAWITEM) {
    DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
    if (result) *result = TRUE;
    return TRUE;
  }
  if (message == WM_MEASUREITEM) {
    MeasureItem(reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam));
    if (result) *result = TRUE;
    return TRUE;
  }
  return CWnd::OnChildNotify(message, wParam, lParam, result);
}
