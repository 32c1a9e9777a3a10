// The Preview settings page: the preview's lookup table.
#include "ErrorLog.h"
#include "Lut.h"
#include "Presets.h"
#include "SettingsSheet.h"

namespace {
// Pairs of label and pattern; nFilterIndex counts them from 1, so the dialogs start with "All".
constexpr const char* kLutFilter = "All|*.*|Text|*.TXT||";
// Radio and choice buttons, and the file controls.
const int kChoiceIds[] = {1095, 1096, 1099, 1100, 1122, 1123};
}  // namespace

// Rows are the parameter sets: shared, red, green, blue. Columns are reference black, reference
// white, film gamma, display gamma and soft clip, the order that edit and DoDataExchange rely on.
const UINT CMSPreviewPage::kEditIds[SET_COUNT][PARAM_COUNT] = {
    {1103, 1101, 1121, 1104, 1106},
    {1105, 1102, 1124, 1109, 1110},
    {1111, 1112, 1125, 1113, 1114},
    {1115, 1116, 1126, 1117, 1118},
};

// The six buttons share one handler because it reads the state of the whole page and does not need
// to know which was clicked.
BEGIN_MESSAGE_MAP(CMSPreviewPage, CPropertyPage)
ON_BN_CLICKED(1095, OnChoice)
ON_BN_CLICKED(1096, OnChoice)
ON_BN_CLICKED(1099, OnChoice)
ON_BN_CLICKED(1100, OnChoice)
ON_BN_CLICKED(1122, OnChoice)
ON_BN_CLICKED(1123, OnChoice)
ON_BN_CLICKED(1108, OnBrowse)
ON_BN_CLICKED(1127, OnSaveLut)
END_MESSAGE_MAP()

CMSPreviewPage::CMSPreviewPage() : CPropertyPage(IDD) {
  for (int set = 0; set < SET_COUNT; ++set) {
    m_range[set][2].setRange(0, 50);  // soft clip
    m_gamma[set][0].setRange(0, 4);
    m_gamma[set][1].setRange(0, 4);
  }
}

// Maps a column of kEditIds to its control. The two gammas live in m_gamma and the rest in
// m_range, so soft clip, column 4, is m_range entry 2, the one limited to 0 to 50 in the
// constructor.
RangeEdit& CMSPreviewPage::edit(int set, int param) {
  switch (param) {
    case 0:
      return m_range[set][0];
    case 1:
      return m_range[set][1];
    case 2:
      return m_gamma[set][0];
    case 3:
      return m_gamma[set][1];
    default:
      return m_range[set][2];
  }
}

bool CMSPreviewPage::checked(int id) const {
  return ::SendMessageA(::GetDlgItem(GetSafeHwnd(), id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}
void CMSPreviewPage::check(int id, bool on) {
  ::SendMessageA(::GetDlgItem(GetSafeHwnd(), id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}
void CMSPreviewPage::enable(int id, bool on) { ::EnableWindow(::GetDlgItem(GetSafeHwnd(), id), on); }

void CMSPreviewPage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  for (int set = 0; set < SET_COUNT; ++set) {
    // The controls are attached before the texts are exchanged, so the first values already go
    // into attached edits.
    for (int p = 0; p < PARAM_COUNT; ++p) DDX_Control(dx, int(kEditIds[set][p]), edit(set, p));
    CineonLutParams& v = m_values[set];
    DDX_Text(dx, int(kEditIds[set][0]), v.refBlack);
    DDX_Text(dx, int(kEditIds[set][1]), v.refWhite);
    DDX_Text(dx, int(kEditIds[set][2]), v.filmGamma);
    DDX_Text(dx, int(kEditIds[set][3]), v.dispGamma);
    DDX_Text(dx, int(kEditIds[set][4]), v.softClip);
  }
  DDX_Text(dx, 1107, m_lutFile);
}

BOOL CMSPreviewPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  refresh();
  return TRUE;
}

void CMSPreviewPage::refresh() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr) return;
  const PreviewLUTSettings& lut = m_settings->PreviewLUT;
  // With a single link the table is shown as not in use, whatever UsePreviewLUT says.
  const bool inUse = lut.UsePreviewLUT && !m_settings->SingleLink;
  check(1096, inUse);
  check(1095, !inUse);
  check(1099, lut.GenerateLUT);
  check(1100, !lut.GenerateLUT);
  check(1122, lut.UseOneLUT);
  check(1123, !lut.UseOneLUT);
  m_values[0] = lut.shared;
  m_values[1] = lut.red;
  m_values[2] = lut.green;
  m_values[3] = lut.blue;
  m_lutFile = lut.LUTFileName.c_str();
  UpdateData(FALSE);
  applyEnabling();
}

// Works from the check marks, so they must be set before the call. Parameters are editable only
// while a table is generated: set 0 with one table for all, sets 1 to 3 with separate ones. The
// file name is open only when a file is used.
void CMSPreviewPage::applyEnabling() {
  if (m_settings == nullptr) return;
  enable(1096, !m_settings->SingleLink);
  const bool use = checked(1096);
  const bool generate = checked(1099);
  const bool one = checked(1122);
  enable(1099, use);
  enable(1100, use);
  enable(1122, use && generate);
  enable(1123, use && generate);
  for (int set = 0; set < SET_COUNT; ++set)
    for (int p = 0; p < PARAM_COUNT; ++p)
      enable(int(kEditIds[set][p]), use && generate && (set == 0 ? one : !one));
  enable(1107, use && !generate);
}

// Copies the page into the settings. If a field cannot be read, UpdateData fails and the settings
// keep their old values.
void CMSPreviewPage::takeOver() {
  if (m_settings == nullptr || !UpdateData(TRUE)) return;
  PreviewLUTSettings& lut = m_settings->PreviewLUT;
  lut.UsePreviewLUT = checked(1096);
  lut.GenerateLUT = checked(1099);
  lut.UseOneLUT = checked(1122);
  lut.shared = m_values[0];
  lut.red = m_values[1];
  lut.green = m_values[2];
  lut.blue = m_values[3];
  lut.LUTFileName = static_cast<const char*>(m_lutFile);
}

void CMSPreviewPage::commit() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr) return;
  takeOver();
  PreviewLUTSettings& lut = m_settings->PreviewLUT;
  if (lut.UsePreviewLUT && !lut.GenerateLUT) {
    LutFile file(3 * kLutEntries);
    // A file that cannot be loaded is logged, and the settings fall back to a generated table so
    // that the preview does not depend on it.
    if (!file.load(lut.LUTFileName.c_str())) {
      ErrorLog::instance().add(kBadLutText);
      lut.GenerateLUT = true;
    }
  }
  // The table is rebuilt only from values that pass the validity test.
  if (lut.isValid()) m_settings->buildPreviewLUT();
}

void CMSPreviewPage::OnChoice() { applyEnabling(); }

void CMSPreviewPage::OnBrowse() {
  CFileDialog dialog(TRUE, nullptr, nullptr, OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST, kLutFilter, this);
  dialog.m_ofn.nFilterIndex = 1;
  if (dialog.DoModal() != IDOK) return;
  const CString path = dialog.GetPathName();
  LutFile file(3 * kLutEntries);
  // The file is test-loaded before it is accepted. On success its path goes into the edit, from
  // where takeOver picks it up; on failure the edit keeps its text and the choice moves to
  // generating.
  if (file.load(path)) {
    ::SetDlgItemTextA(GetSafeHwnd(), 1107, path);
    check(1099, false);
    check(1100, true);
  } else {
    ::MessageBoxA(GetSafeHwnd(), kBadLutText, "Error", MB_OK);
    check(1099, true);
    check(1100, false);
  }
  // Setting checks by message runs no click handler, so the enabling is updated by hand.
  applyEnabling();
}

void CMSPreviewPage::OnSaveLut() {
  // A save dialog names a new file: it need not exist (the overwrite prompt
  // guards the old ones).
  CFileDialog dialog(FALSE, nullptr, nullptr, OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT, kLutFilter, this);
  dialog.m_ofn.nFilterIndex = 1;
  // Has to live until DoModal returns, because the dialog keeps only a pointer to its characters.
  const std::string folder = getProgramFolder() + "LUTs\\";
  dialog.m_ofn.lpstrInitialDir = folder.c_str();
  if (dialog.DoModal() != IDOK || m_settings == nullptr) return;
  // The order matters: the page's values go into the settings, the table is built from them, and
  // only then is it written to the file.
  takeOver();
  m_settings->buildPreviewLUT();
  writeLutFile(dialog.GetPathName(), &m_settings->PreviewLUT);
}
