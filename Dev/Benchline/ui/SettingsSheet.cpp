/*
 * Runs two property sheets over a settings record, and the bounded number edits that hold the
 * focus until their text is in range. In the master sheet, pages raise events while the user
 * works, and the sheet answers by changing the record, restarting the device status or rebuilding
 * the format tables, then refilling the pages concerned. A click on OK goes through a focus check
 * and a data exchange before the pages commit and the base class closes the sheet. The EDL sheet
 * works on its own copy and stores it only after the dialog has ended with OK. The master sheet
 * needs its record set first, since it ignores events while that pointer is null.
 */
#include "SettingsSheet.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"

// ---- MSPageMix ------------------------------------------------------------------

void MSPageMix::raise(int kind) {
  // The event lives on this stack frame, so a listener must not keep the pointer.
  Evoker::EventInfo info(kind);
  notify(&info);
}

// ---- RangeEdit, GammaEdit -----------------------------------------------------------

BEGIN_MESSAGE_MAP(RangeEdit, CEdit)
ON_WM_KILLFOCUS()
ON_CONTROL_REFLECT(EN_KILLFOCUS, OnKillFocusReflect)
END_MESSAGE_MAP()

bool RangeEdit::validate() {
  char text[64] = {};
  GetWindowText(text, sizeof text);
  // Leading blanks and a sign, then the digits up to the first other
  // character; no digits give 0.
  const long value = std::strtol(text, nullptr, 10);
  // Both bounds are allowed. With the default 0 to 1023, "12abc" reads as 12 and passes, while
  // "1024" is refused. Empty text counts as 0, so it passes only if the range includes 0.
  if (value >= m_lower && value <= m_upper) return true;
  char message[128];
  std::snprintf(message, sizeof message, "Out of range. Should be within %d-%d range.", m_lower, m_upper);
  ::MessageBoxA(GetSafeHwnd(), message, nullptr, MB_OK);
  return false;
}

// The flag has to be set before Default, because the edit's own handling sends the EN_KILLFOCUS
// that comes back to OnKillFocusReflect. When next is null the previous flag stays in force.
void RangeEdit::OnKillFocus(CWnd* next) {
  if (next != nullptr) {
    const int id = next->GetDlgCtrlID();
    m_skip = id == IDCANCEL || id == 0;
  }
  Default();
}

// Taking the focus back is also the signal the master sheet's OK handling looks for.
void RangeEdit::OnKillFocusReflect() {
  if (!m_skip && !validate()) SetFocus();
}

BEGIN_MESSAGE_MAP(GammaEdit, RangeEdit)
ON_WM_CHAR()
END_MESSAGE_MAP()

void GammaEdit::OnChar(UINT ch, UINT, UINT) {
  // Digits, signs, the decimal point and editing keys still pass. The inherited check reads an
  // integer only, so "2.2" is tested as 2.
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return;
  Default();
}

// ---- CMasterSettings --------------------------------------------------------------

CMasterSettings::CMasterSettings(LPCSTR caption, CWnd* parent, UINT firstPage)
    : CPropertySheet(caption, parent, firstPage) {
  m_psh.dwFlags |= PSH_NOAPPLYNOW;
  // This order gives the tab order, and so the meaning of the remembered page index. It differs
  // from the order in which the members are declared.
  for (CPropertyPage* page : {static_cast<CPropertyPage*>(&m_general),
                              static_cast<CPropertyPage*>(&m_capture), static_cast<CPropertyPage*>(&m_vtr),
                              static_cast<CPropertyPage*>(&m_preview), static_cast<CPropertyPage*>(&m_edl)})
    addPage(page);
}

CMasterSettings::~CMasterSettings() {
  // The pages are members and still exist here; they are detached before the listener base of this
  // sheet is destroyed.
  for (MSPageMix* page : m_pages) page->removeListener(this);
}

void CMasterSettings::addPage(CPropertyPage* page) {
  // Only an object that is a page and speaks the page protocol is added.
  auto* mix = dynamic_cast<MSPageMix*>(page);
  if (page == nullptr || mix == nullptr) return;
  AddPage(page);
  mix->addListener(this);
  m_pages.push_back(mix);
}

int& CMasterSettings::rememberedPage() {
  static int page = 0;
  return page;
}

void CMasterSettings::setSettings(Settings* settings) {
  // The record is borrowed and must outlive its use by the sheet and the pages.
  m_settings = settings;
  for (MSPageMix* page : m_pages) page->setSettings(settings);
}

BOOL CMasterSettings::OnInitDialog() {
  CPropertySheet::OnInitDialog();
  // Every page is made (and filled from the record) before the user starts.
  for (int i = 1; i < GetPageCount(); ++i) SetActivePage(i);
  // This overrides the first page given to the constructor: the index kept at the last OK wins, or
  // 0 before there was one.
  SetActivePage(rememberedPage());
  return TRUE;
}

BOOL CMasterSettings::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) {
    HWND ok = ::GetDlgItem(GetSafeHwnd(), IDOK);
    const LONG style = ok != nullptr ? ::GetWindowLongA(ok, GWL_STYLE) & 0x0F : -1;
    // The low four style bits hold the button type. A missing button leaves style at -1, which
    // matches no type.
    const bool button = ok != nullptr && (::SendMessageA(ok, WM_GETDLGCODE, 0, 0) & DLGC_BUTTON) != 0 &&
                        (style == BS_PUSHBUTTON || style == BS_DEFPUSHBUTTON || style == BS_USERBUTTON ||
                         style == BS_OWNERDRAW);
    if (button) {
      // A numeric edit out of range keeps the focus: OK is refused.
      ::SetFocus(ok);
      // SetFocus makes the edit losing the focus run its range check at once. If that check took
      // the focus back, GetFocus no longer returns OK, and TRUE stops the command before the base
      // class can close the sheet.
      if (::GetFocus() != ok) return TRUE;
      // A page whose values do not read (no number where one belongs) says so
      // and keeps the focus too.
      CPropertyPage* active = GetActivePage();
      if (active != nullptr && active->GetSafeHwnd() != nullptr && !active->UpdateData(TRUE)) return TRUE;
      commitPages();
    }
  }
  return CPropertySheet::OnCommand(wParam, lParam);
}

void CMasterSettings::commitPages() {
  // The pages write first, so for any field written by both, the value set below is the one that
  // stays.
  for (MSPageMix* page : m_pages) page->commit();
  if (m_settings == nullptr) return;
  const int row = m_capture.selectedRow();
  const std::vector<CaptureFormatInfo>& table = captureFormatTable();
  if (row >= 0 && size_t(row) < table.size()) {
    const CaptureFormatInfo& format = table[size_t(row)];
    // Scaling is only ever cleared here; in the other cases the record keeps its value.
    if ((format.flags & CF_FLAG_RGB_SCALING) && m_capture.cgrChecked()) m_settings->Scaling = false;
    if (format.flags & CF_FLAG_TRANSFER)
      m_settings->TransferCharacteristics = m_capture.linearChecked() ? 2 : 3;
    rememberedPage() = GetActiveIndex();
    m_settings->MemoryFormat = format.memoryFormat;
    m_settings->FileFormat = format.fileFormat;
  } else {
    // No capture format offered: the record keeps its own.
    rememberedPage() = GetActiveIndex();
  }
}

// The new mode goes into the record first, because the preset list and the link buttons are worked
// out from it. With no valid row selected, nothing changes.
void CMasterSettings::videoModeChosen() {
  const int index = m_general.selectedVideoRow();
  const std::vector<VideoModeInfo>& table = videoModeTable();
  if (m_settings == nullptr || index < 0 || size_t(index) >= table.size()) return;
  const VideoModeInfo& row = table[size_t(index)];
  m_settings->VideoMode = row.mode;
  m_capture.reloadPresets();
  const bool dropFrame = (row.flags & VM_FLAG_DROP_FRAME) != 0;
  m_vtr.enableDropFrame(dropFrame);
  // With drop frame checked, a row whose time code mode is 1 gives 2, and any other row gives 6.
  // Unchecked, or for a row without the flag, the row's own value is used.
  if (dropFrame && m_vtr.dropFrameChecked())
    m_settings->TimeCodeMode = row.timeCodeMode == 1 ? 2 : 6;
  else
    m_settings->TimeCodeMode = row.timeCodeMode;
  m_general.updateLinkButtons();
}

void CMasterSettings::onEvent(Evoker::EventInfo* event) {
  if (event == nullptr || m_settings == nullptr) return;
  switch (event->kind) {
    case EVENT_VIDEO_MODE_CHOSEN:
      videoModeChosen();
      break;
    case EVENT_CARD_CHOSEN: {
      // SendMessage returns only after the parent has handled the command, so the parent can react
      // before the status object is closed.
      if (m_pParentWnd != nullptr && m_pParentWnd->GetSafeHwnd() != nullptr)
        m_pParentWnd->SendMessage(WM_COMMAND, ID_CARD_CHANGING, 0);
      Status::instance().close();
      Status::instance().init(*m_settings);
      // The pages are refilled only after the restart with the current record.
      for (MSPageMix* page : m_pages) page->refresh();
      break;
    }
    case EVENT_LINK_CHANGED: {
      std::set<int> formats;
      unsigned caps = 0;
      Status::instance().probeCapabilities(m_settings->DeviceId, m_settings->SingleLink, formats, caps);
      // The tables must be rebuilt before the capture page is refilled, since commitPages uses
      // that page's selected row as an index into them.
      buildFormatTables(formats, caps);
      m_preview.refresh();
      m_capture.refresh();
      break;
    }
    default:
      break;
  }
}

// ---- COpenEDL -------------------------------------------------------------------

COpenEDL::COpenEDL(LPCSTR caption, CWnd* parent, UINT firstPage)
    : CPropertySheet(caption, parent, firstPage), m_edited(Settings::instance()) {
  m_psh.dwFlags |= PSH_NOAPPLYNOW;
  // Deck processes read the global record on their own threads: the page
  // works on a copy, and the record changes only on OK, under their lock.
  m_page.setSettings(&m_edited);
  AddPage(&m_page);
}

INT_PTR COpenEDL::DoModal() {
  const INT_PTR result = CPropertySheet::DoModal();
  // The button click has already committed the page into m_edited. Any other result leaves the
  // global record as it was.
  if (result == IDOK) storeEdlSettings(m_edited);
  return result;
}

BOOL COpenEDL::OnInitDialog() {
  CPropertySheet::OnInitDialog();
  ::EnableWindow(::GetDlgItem(GetSafeHwnd(), IDCANCEL), FALSE);
  return TRUE;
}

BOOL COpenEDL::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (HIWORD(wParam) == BN_CLICKED) {
    // Escape and the close box arrive as Cancel without its button being
    // pressed: the sheet closes only by OK.
    if (LOWORD(wParam) == IDCANCEL) return TRUE;
    // BN_CLICKED is 0, so a menu command passes the test above too. Its lParam is null, and the
    // handle check keeps it from committing. Any push button commits, not just OK, which is
    // harmless to the global record because the page writes to the copy.
    HWND control = reinterpret_cast<HWND>(lParam);
    const LONG style = control != nullptr ? ::GetWindowLongA(control, GWL_STYLE) & 0x0F : -1;
    if (control != nullptr && (::SendMessageA(control, WM_GETDLGCODE, 0, 0) & DLGC_BUTTON) != 0 &&
        (style == BS_PUSHBUTTON || style == BS_DEFPUSHBUTTON || style == BS_USERBUTTON ||
         style == BS_OWNERDRAW))
      commitPages();
  }
  return CPropertySheet::OnCommand(wParam, lParam);
}

LRESULT COpenEDL::WindowProc(UINT msg, WPARAM w, LPARAM l) {
  // Windows uses the low four bits of a system command internally, so they are masked off: 0xF063
  // still counts as SC_CLOSE, 0xF060.
  if (msg == WM_CLOSE || (msg == WM_SYSCOMMAND && (w & 0xFFF0) == SC_CLOSE)) return 0;
  return CPropertySheet::WindowProc(msg, w, l);
}
