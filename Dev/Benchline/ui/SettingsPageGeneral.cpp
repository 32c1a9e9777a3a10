// The General, VTR and EDL settings pages.
#include <Loomset.h>

#include <cstdio>
#include <cstdlib>

#include "DeckPorts.h"
#include "FormatTables.h"
#include "SettingsSheet.h"
#include "Status.h"

namespace {

void setCheck(CWnd* page, int id, bool on) {
  ::SendMessageA(::GetDlgItem(page->GetSafeHwnd(), id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}
bool isChecked(const CWnd* page, int id) {
  return ::SendMessageA(::GetDlgItem(page->GetSafeHwnd(), id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}
void enableItem(CWnd* page, int id, bool on) { ::EnableWindow(::GetDlgItem(page->GetSafeHwnd(), id), on); }

// The integer an offset edit's text starts with ("12abc" is 12, "-5" is -5,
// no digits 0).
int leadingInt(HWND edit) {
  // Zero-filled, so a missing or empty edit leaves an empty string and gives 0.
  char text[64] = {};
  ::GetWindowTextA(edit, text, sizeof text);
  return int(std::strtol(text, nullptr, 10));
}

}  // namespace

// ---- CMSGeneral -----------------------------------------------------------------

BEGIN_MESSAGE_MAP(CMSGeneral, CPropertyPage)
ON_CBN_SELCHANGE(1077, OnCardChanged)
ON_CBN_SELCHANGE(1016, OnModeChanged)
ON_BN_CLICKED(1022, OnSingleLink)
ON_BN_CLICKED(1023, OnDualLink)
ON_CBN_SELCHANGE(1092, OnScalingChanged)
ON_CBN_SELCHANGE(1046, OnSaveFilesChanged)
ON_BN_CLICKED(1028, OnPreCreate)
ON_BN_CLICKED(1029, OnDropWarn)
ON_BN_CLICKED(1076, OnIgnoreErrors)
END_MESSAGE_MAP()

CMSGeneral::CMSGeneral() : CPropertyPage(IDD) {}

// The controls are attached here and read directly by the handlers; 1091 alone is exchanged by
// value, through m_saveInProject.
void CMSGeneral::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  DDX_Control(dx, 1077, m_cards);
  DDX_Control(dx, 1016, m_modes);
  DDX_Control(dx, 1022, m_single);
  DDX_Control(dx, 1023, m_dual);
  DDX_Control(dx, 1092, m_scaling);
  DDX_Control(dx, 1046, m_saveFiles);
  DDX_Control(dx, 1028, m_preCreate);
  DDX_Control(dx, 1029, m_dropWarn);
  DDX_Control(dx, 1071, m_template);
  DDX_Control(dx, 1076, m_ignoreErrors);
  DDX_Check(dx, 1091, m_saveInProject);
}

// The order of these entries is fixed by the code that uses their positions: OnScalingChanged and
// refresh for the first list, CreateFoldersMode for the second. The lists are filled before
// refresh selects in them.
BOOL CMSGeneral::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  for (const char* entry : {"read file's header", "force CGR conversion", "force SMPTE conversion"})
    m_scaling.AddString(entry);
  for (const char* entry : {"into project folder (no subfolders)", "create folder for media files",
                            "create folder for each clip"})
    m_saveFiles.AddString(entry);
  refresh();
  return TRUE;
}

// The mode list holds each row of videoModeTable in turn, so the list position is used directly as
// the table row. Sorting the list or leaving out a row would break that.
int CMSGeneral::selectedVideoRow() const {
  return m_modes.GetSafeHwnd() != nullptr ? m_modes.GetCurSel() : -1;
}

void CMSGeneral::refresh() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr) return;
  Settings& s = *m_settings;
  m_cards.ResetContent();
  std::vector<std::string> names;
  Status::instance().getCardNames(names);
  for (const std::string& name : names) m_cards.AddString(name.c_str());
  // DeviceId counts from 1 and the list from 0. A DeviceId of 0 gives -1, which selects nothing;
  // OnCardChanged does the reverse.
  m_cards.SetCurSel(s.DeviceId - 1);
  m_modes.ResetContent();
  for (const VideoModeInfo& row : videoModeTable()) m_modes.AddString(row.description.c_str());
  std::string name;
  getVideoModeName(s.VideoMode, name);
  // Cleared first so that a mode whose name is not in the table leaves no selection, which
  // updateLinkButtons then handles.
  m_modes.SetCurSel(-1);
  for (size_t i = 0; i < videoModeTable().size(); ++i) {
    if (videoModeTable()[i].description == name) {
      m_modes.SetCurSel(int(i));
      break;
    }
  }
  updateLinkButtons();
  // Position 0 is no forcing; otherwise ForceScalingVal false gives 1 and true gives 2.
  m_scaling.SetCurSel(!s.ForceScaling ? 0 : int(s.ForceScalingVal) + 1);
  m_saveFiles.SetCurSel(s.CreateFoldersMode);
  m_preCreate.SetCheck(s.PreCreate ? 1 : 0);
  m_dropWarn.SetCheck(s.PreviewDropWarn ? 1 : 0);
  m_ignoreErrors.SetCheck((s.UIFlags & UI_IGNORE_VTR_ERRORS) ? 1 : 0);
  m_template.SetWindowText(s.NamePattern.c_str());
  m_saveInProject = (s.UIFlags & UI_SETTINGS_IN_PROJECT) ? 1 : 0;
  // The member and the box are set separately because no UpdateData(FALSE) runs here. They must
  // agree, as commit reads the box back into the member.
  setCheck(this, 1091, m_saveInProject != 0);
}

// Brings SingleLink in line with what the selected mode and the device can do. If just one link
// type is possible it is forced; if both are, the user's choice stands and the buttons are
// enabled; if neither is, the setting is left alone.
void CMSGeneral::updateLinkButtons() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr) return;
  const std::vector<VideoModeInfo>& table = videoModeTable();
  if (table.empty()) return;
  const int index = m_modes.GetCurSel();
  // Without a valid selection row 0 is chosen and announced like a user's choice, since SetCurSel
  // sends no notification. A listener leads back into this method with a valid row, so the outer
  // call can stop; with no listener it carries on itself.
  if (index < 0 || size_t(index) >= table.size()) {
    m_modes.SetCurSel(0);
    raise(EVENT_VIDEO_MODE_CHOSEN);
    // The sheet applied row 0 and came back here.
    if (hasListeners()) return;
  }
  const VideoModeInfo& row = table[size_t(std::max(0, m_modes.GetCurSel()))];
  CLoomset* device = Status::instance().device;
  const bool single = (row.flags & VM_FLAG_NOT_1556) != 0;
  // Dual link depends on the hardware as well as the mode: with no device open it counts as
  // impossible.
  const bool dual =
      (row.flags & VM_FLAG_ALWAYS) != 0 && device != nullptr && device->has_output_key_v4444(0) != 0;
  if (single && !dual) m_settings->SingleLink = true;
  if (dual && !single) m_settings->SingleLink = false;
  m_single.SetCheck(m_settings->SingleLink ? 1 : 0);
  m_dual.SetCheck(m_settings->SingleLink ? 0 : 1);
  m_single.EnableWindow(single && dual);
  m_dual.EnableWindow(single && dual);
}

// Stores what has no handler of its own, the name pattern and the project flag, and reads the link
// choice again. If UpdateData fails, nothing is written.
void CMSGeneral::commit() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr || !UpdateData(TRUE)) return;
  m_settings->SingleLink = m_single.GetCheck() == BST_CHECKED;
  char text[1024] = {};
  m_template.GetWindowText(text, sizeof text);
  m_settings->setNamePattern(text);
  if (m_saveInProject != 0)
    m_settings->UIFlags |= UI_SETTINGS_IN_PROJECT;
  else
    m_settings->UIFlags &= ~UI_SETTINGS_IN_PROJECT;
}

void CMSGeneral::OnCardChanged() {
  if (m_settings == nullptr) return;
  m_settings->DeviceId = m_cards.GetCurSel() + 1;
  raise(EVENT_CARD_CHOSEN);
}

// The page does not store the mode itself; it only raises the event. Handling that can change
// SingleLink, for instance through updateLinkButtons, so the value from before is compared and the
// link event is raised only on a real change.
void CMSGeneral::OnModeChanged() {
  if (m_settings == nullptr) return;
  const bool kept = m_settings->SingleLink;
  raise(EVENT_VIDEO_MODE_CHOSEN);
  if (m_settings->SingleLink != kept) raise(EVENT_LINK_CHANGED);
}

void CMSGeneral::OnSingleLink() {
  if (m_settings == nullptr) return;
  m_settings->SingleLink = true;
  raise(EVENT_LINK_CHANGED);
}

void CMSGeneral::OnDualLink() {
  if (m_settings == nullptr) return;
  m_settings->SingleLink = false;
  raise(EVENT_LINK_CHANGED);
}

// Reverses the mapping in refresh. Position 0 leaves ForceScalingVal untouched, and no selection
// changes nothing.
void CMSGeneral::OnScalingChanged() {
  if (m_settings == nullptr) return;
  switch (m_scaling.GetCurSel()) {
    case 0:
      m_settings->ForceScaling = false;
      break;
    case 1:
      m_settings->ForceScaling = true;
      m_settings->ForceScalingVal = false;
      break;
    case 2:
      m_settings->ForceScaling = true;
      m_settings->ForceScalingVal = true;
      break;
    default:
      break;
  }
}

void CMSGeneral::OnSaveFilesChanged() {
  if (m_settings != nullptr && m_saveFiles.GetCurSel() >= 0)
    m_settings->CreateFoldersMode = m_saveFiles.GetCurSel();
}

void CMSGeneral::OnPreCreate() {
  if (m_settings != nullptr) m_settings->PreCreate = m_preCreate.GetCheck() == BST_CHECKED;
}

void CMSGeneral::OnDropWarn() {
  if (m_settings != nullptr) m_settings->PreviewDropWarn = m_dropWarn.GetCheck() == BST_CHECKED;
}

void CMSGeneral::OnIgnoreErrors() {
  if (m_settings == nullptr) return;
  if (m_ignoreErrors.GetCheck() == BST_CHECKED)
    m_settings->UIFlags |= UI_IGNORE_VTR_ERRORS;
  else
    m_settings->UIFlags &= ~UI_IGNORE_VTR_ERRORS;
}

// ---- CMSVTRPage -----------------------------------------------------------------

BEGIN_MESSAGE_MAP(CMSVTRPage, CPropertyPage)
ON_CBN_SELCHANGE(1018, OnPortChanged)
ON_CONTROL_RANGE(BN_CLICKED, 1050, 1052, OnSource)
ON_CONTROL_RANGE(EN_KILLFOCUS, 1053, 1055, OnOffsetLeft)
END_MESSAGE_MAP()

CMSVTRPage::CMSVTRPage() : CPropertyPage(IDD) {}

// The offset edits 1053 and 1055 are not exchanged here; refresh, commit and OnOffsetLeft handle
// their text directly. The preroll is brought into 0 to 59 when saving, so 75 becomes 59 and -3
// becomes 0.
void CMSVTRPage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  DDX_Control(dx, 1018, m_ports);
  DDX_Check(dx, 1061, m_showChangeTape);
  // The radio value is the position in the group: 0 for 1020, 1 for 1021, the drop-frame button.
  DDX_Radio(dx, 1020, m_dropFrame);
  DDX_Text(dx, 1109, m_preroll);
  if (dx->m_bSaveAndValidate && !dx->m_bFailed)
    m_preroll = m_preroll < 0 ? 0 : m_preroll > 59 ? 59 : m_preroll;
}

BOOL CMSVTRPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  refresh();
  return TRUE;
}

void CMSVTRPage::enableDropFrame(bool on) {
  if (GetSafeHwnd() == nullptr) return;
  enableItem(this, 1020, on);
  enableItem(this, 1021, on);
}

// Reads the button itself, so the answer is current even when m_dropFrame has not been updated
// from the page.
bool CMSVTRPage::dropFrameChecked() const { return GetSafeHwnd() != nullptr && isChecked(this, 1021); }

// Loads the members and controls from the settings. UpdateData(FALSE) comes last because it copies
// the members to the page, so each has to hold its new value by then.
void CMSVTRPage::refresh() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr) return;
  Settings& s = *m_settings;
  std::string name;
  getVideoModeName(s.VideoMode, name);
  for (const VideoModeInfo& row : videoModeTable()) {
    if (row.description != name) continue;
    m_dropFrame = 0;
    const bool offered = (row.flags & VM_FLAG_DROP_FRAME) != 0;
    // Modes 2 and 6 are the two drop-frame values that commit writes. They count only if the video
    // mode offers drop frame; otherwise 1020 is selected.
    if (offered && (s.TimeCodeMode == 2 || s.TimeCodeMode == 6)) m_dropFrame = 1;
    // Offered again after a card or mode change that had taken it away.
    enableDropFrame(offered);
    break;
  }
  m_ports.ResetContent();
  int selected = -1;
  for (const std::string& port : DeckPortList()) {
    int at = m_ports.AddString(port.c_str());
    // The first entry equal to the stored port wins. If the port is not in the list, nothing is
    // selected and DeckPort keeps its value.
    if (port == s.DeckPort && selected < 0) selected = at;
  }
  m_ports.SetCurSel(selected);
  // These three values must match the mapping in OnSource.
  setCheck(this, 1050, s.TimeCodeSource == 3);
  setCheck(this, 1051, s.TimeCodeSource == 1);
  setCheck(this, 1052, s.TimeCodeSource == 2);
  char text[32];
  std::snprintf(text, sizeof text, "%i", s.CaptureOffset);
  ::SetDlgItemTextA(GetSafeHwnd(), 1053, text);
  std::snprintf(text, sizeof text, "%i", s.PrintOffset);
  ::SetDlgItemTextA(GetSafeHwnd(), 1055, text);
  m_showChangeTape = (s.UIFlags & UI_NO_TAPE_PROMPT) ? 0 : 1;
  m_preroll = s.Preroll;
  UpdateData(FALSE);
}

// The offsets are read again here because an edit that still has the focus has not yet sent
// EN_KILLFOCUS.
void CMSVTRPage::commit() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr || !UpdateData(TRUE)) return;
  Settings& s = *m_settings;
  s.CaptureOffset = leadingInt(::GetDlgItem(GetSafeHwnd(), 1053));
  s.PrintOffset = leadingInt(::GetDlgItem(GetSafeHwnd(), 1055));
  if (m_showChangeTape != 0)
    s.UIFlags &= ~UI_NO_TAPE_PROMPT;
  else
    s.UIFlags |= UI_NO_TAPE_PROMPT;
  // The time-code mode is derived from the video mode's own. Without drop frame it is taken as it
  // is; with it, a base mode of 1 becomes 2 and another base becomes 6. If drop frame is chosen
  // but not offered, the setting stays unchanged.
  if (const VideoModeInfo* row = findVideoMode(s.VideoMode)) {
    if (m_dropFrame == 0)
      s.TimeCodeMode = row->timeCodeMode;
    else if (row->flags & VM_FLAG_DROP_FRAME)
      s.TimeCodeMode = row->timeCodeMode == 1 ? 2 : 6;
  }
  s.Preroll = m_preroll;
}

// The list position is used as an index into DeckPortList, so the list has to keep that order. The
// bounds test covers a port list that has become shorter since refresh.
void CMSVTRPage::OnPortChanged() {
  const int at = m_ports.GetCurSel();
  if (m_settings != nullptr && at >= 0 && size_t(at) < DeckPortList().size())
    m_settings->DeckPort = DeckPortList()[size_t(at)];
}

void CMSVTRPage::OnSource(UINT id) {
  // Ignores a notification from a button that is not checked, so only the selected source is
  // stored.
  if (m_settings == nullptr || !isChecked(this, int(id))) return;
  m_settings->TimeCodeSource = id == 1050 ? 3 : id == 1051 ? 1 : 2;
}

// The message range also covers 1054, which is turned away here. The parsed number is written back
// to the edit, so "12abc" becomes "12" and an empty edit "0".
void CMSVTRPage::OnOffsetLeft(UINT id) {
  if (m_settings == nullptr || (id != 1053 && id != 1055)) return;
  INT32& field = id == 1053 ? m_settings->CaptureOffset : m_settings->PrintOffset;
  field = leadingInt(::GetDlgItem(GetSafeHwnd(), int(id)));
  char text[32];
  std::snprintf(text, sizeof text, "%i", field);
  ::SetDlgItemTextA(GetSafeHwnd(), int(id), text);
}

// ---- CMSEDLPage -----------------------------------------------------------------

BEGIN_MESSAGE_MAP(CMSEDLPage, CPropertyPage)
ON_BN_CLICKED(1091, updateExample)
ON_BN_CLICKED(1110, updateExample)
ON_BN_CLICKED(1111, updateExample)
ON_BN_CLICKED(1112, updateExample)
ON_BN_CLICKED(1113, updateExample)
END_MESSAGE_MAP()

CMSEDLPage::CMSEDLPage() : CPropertyPage(IDD) {}

void CMSEDLPage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  DDX_Text(dx, 1087, m_handles);
  DDX_Check(dx, 1062, m_outInclusive);
  DDX_Check(dx, 1091, m_useFileName);
  DDX_Radio(dx, 1110, m_counter);
  DDX_Check(dx, 1112, m_inPoint);
  DDX_Check(dx, 1113, m_outPoint);
  DDX_Text(dx, 1115, m_event);
  DDX_Text(dx, 1118, m_example);
}

// The example is built from the boxes, so refresh has to fill them first.
BOOL CMSEDLPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  refresh();
  updateExample();
  return TRUE;
}

// EDLNameConstruct packs the four name choices: bit 0 file name, bit 1 counter, bit 2 in point,
// bit 3 out point. The value 5 therefore gives the file name and the in point, with EVENT_001
// between them.
void CMSEDLPage::refresh() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr) return;
  const Settings& s = *m_settings;
  m_handles = s.EDLHandles;
  m_outInclusive = s.EDLOutinclusive ? 1 : 0;
  m_useFileName = s.EDLNameConstruct & 1;
  m_counter = (s.EDLNameConstruct >> 1) & 1;
  m_inPoint = (s.EDLNameConstruct >> 2) & 1;
  m_outPoint = (s.EDLNameConstruct >> 3) & 1;
  UpdateData(FALSE);
}

void CMSEDLPage::commit() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr || !UpdateData(TRUE)) return;
  Settings& s = *m_settings;
  s.EDLHandles = m_handles;
  s.EDLOutinclusive = m_outInclusive == 1;
  // The array order is the bit order that refresh unpacks. Each bit is set or cleared singly, so
  // higher bits of EDLNameConstruct survive.
  const int bits[4] = {m_useFileName, m_counter, m_inPoint, m_outPoint};
  for (int b = 0; b < 4; ++b) {
    if (bits[b] == 1)
      s.EDLNameConstruct |= 1 << b;
    else
      s.EDLNameConstruct &= ~(1 << b);
  }
}

// Reads the page into the members, builds the sample name and writes everything back. With file
// name, plain counter and in point chosen the result is "filename_001_01001505". If the page's
// values cannot be read, the old example stays.
void CMSEDLPage::updateExample() {
  if (GetSafeHwnd() == nullptr || !UpdateData(TRUE)) return;
  std::string example;
  if (m_useFileName) example += "filename_";
  example += m_counter == 1 ? "001" : "EVENT_001";
  if (m_inPoint) example += "_01001505";
  if (m_outPoint) example += "_24595925";
  m_example = example.c_str();
  m_event = m_counter == 1 ? "001" : "EVENT_001";
  UpdateData(FALSE);
}
