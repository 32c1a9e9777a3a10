// The Capture settings page.
#include "FormatTables.h"
#include "SettingsSheet.h"
#include "Status.h"

namespace {
// The audio pair boxes, pair 1/2 first.
const int kPairIds[8] = {1049, 1072, 1073, 1074, 1050, 1076, 1077, 1079};
// Shown and hidden together by showPresetControls; enableForVideo greys all of them but 1046, the
// preset list.
const int kPresetControls[] = {1046, 1088, 1063, 1078, 1062, 1080};
}  // namespace

// The audio boxes' ids have gaps, so they take three ranges and a single entry. One wide range
// would also catch 1075, the video box, and 1078, the delete button.
BEGIN_MESSAGE_MAP(CMSCapture, CPropertyPage)
ON_CBN_SELCHANGE(1017, OnFormatChanged)
ON_BN_CLICKED(1025, OnSmpte)
ON_BN_CLICKED(1024, OnCgr)
ON_CONTROL_RANGE(BN_CLICKED, 1120, 1123, OnTimecodeSource)
ON_BN_CLICKED(1075, OnVideo)
ON_CONTROL_RANGE(BN_CLICKED, 1049, 1050, OnAudioPair)
ON_CONTROL_RANGE(BN_CLICKED, 1072, 1074, OnAudioPair)
ON_CONTROL_RANGE(BN_CLICKED, 1076, 1077, OnAudioPair)
ON_BN_CLICKED(1079, OnAudioPair1516)
ON_BN_CLICKED(1091, OnEmbed)
ON_BN_CLICKED(1047, OnRouting)
ON_BN_CLICKED(1048, OnBwf)
ON_CBN_SELCHANGE(1046, OnPresetChanged)
ON_BN_CLICKED(1063, OnEdit)
ON_BN_CLICKED(1078, OnDelete)
ON_BN_CLICKED(1062, OnImport)
ON_BN_CLICKED(1080, OnCopy)
END_MESSAGE_MAP()

CMSCapture::CMSCapture() : CPropertyPage(IDD) {}

bool CMSCapture::checked(int id) const {
  return ::SendMessageA(::GetDlgItem(GetSafeHwnd(), id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}
// BM_SETCHECK sends no BN_CLICKED, so refresh can set the boxes without running the handlers that
// write the settings.
void CMSCapture::check(int id, bool on) {
  ::SendMessageA(::GetDlgItem(GetSafeHwnd(), id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}
void CMSCapture::enable(int id, bool on) { ::EnableWindow(::GetDlgItem(GetSafeHwnd(), id), on); }

void CMSCapture::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  DDX_Control(dx, 1017, m_formats);
  DDX_Control(dx, 1046, m_presetBox);
}

BOOL CMSCapture::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  refresh();
  return TRUE;
}

// Returns a row of captureFormatTable, not a list position: unlisted formats are skipped when the
// list is filled, so with row 1 unlisted the second item stands for row 2. The row travels as item
// data; -1 means no list window or no selection.
int CMSCapture::selectedRow() const {
  if (m_formats.GetSafeHwnd() == nullptr) return -1;
  const int at = m_formats.GetCurSel();
  return at < 0 ? -1 : int(m_formats.GetItemData(at));
}

bool CMSCapture::cgrChecked() const { return GetSafeHwnd() != nullptr && checked(1024); }
bool CMSCapture::linearChecked() const { return GetSafeHwnd() != nullptr && checked(1093); }

// Works without the page's window too: the presets are then loaded with no list box to fill.
void CMSCapture::reloadPresets() {
  if (m_settings == nullptr) return;
  m_presets.load(m_settings->VideoMode, m_presetBox.GetSafeHwnd() != nullptr ? &m_presetBox : nullptr,
                 m_settings->currentFormatPresets());
}

// Carries the settings into the controls. The format selection and the check marks must be in
// place before enableForVideo at the end, because that reads them back from the controls to decide
// what is enabled.
void CMSCapture::refresh() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr) return;
  Settings& s = *m_settings;
  std::string name;
  getCaptureFormatName(s.FileFormat, s.MemoryFormat, name);
  const std::vector<CaptureFormatInfo>& table = captureFormatTable();
  m_formats.ResetContent();
  int row = -1;
  int item = -1;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].listed == 0) continue;
    const int at = m_formats.AddString(table[i].description.c_str());
    m_formats.SetItemData(at, DWORD_PTR(i));
    if (row < 0 && table[i].description == name) {
      row = int(i);
      item = at;
    }
  }
  if (row < 0 && m_formats.GetCount() > 0) {
    row = 0;
    item = 0;
    s.FileFormat = table[0].fileFormat;
    s.MemoryFormat = table[0].memoryFormat;
  }
  m_presetBox.setPresetList(&m_presets);
  reloadPresets();
  m_formats.SetCurSel(item);
  showPresetControls();
  const INT32 flags = row >= 0 ? table[size_t(row)].flags : 0;
  const bool scalingChoice = (flags & CF_FLAG_RGB_SCALING) != 0;
  // A format without the scaling choice shows 1025 checked whatever Scaling holds; the pair 1093
  // and 1094 below falls back to 1093 in the same way.
  check(1025, !scalingChoice || s.Scaling);
  check(1024, scalingChoice && !s.Scaling);
  const bool transferChoice = (flags & CF_FLAG_TRANSFER) != 0;
  check(1093, !transferChoice || s.TransferCharacteristics == 2);
  check(1094, transferChoice && s.TransferCharacteristics != 2);
  check(1091, s.AudioInterleaved);
  check(1047, s.AudioUseExt);
  check(1048, s.AudoUseBWF);
  check(1075, (s.Tracks & 1) != 0);
  // Bit 0 of Tracks is video and bit n is audio pair n. Tracks 5, binary 101, checks the video box
  // and 1072, the second pair.
  for (int n = 1; n <= 8; ++n) check(kPairIds[n - 1], (s.Tracks >> n) & 1);
  // The position in this array is the CaptureTimecodeSource value, so the order has to agree with
  // the mapping in OnTimecodeSource.
  const int sourceIds[4] = {1123, 1121, 1122, 1120};
  if (Status::instance().flags & STATUS_NEWEST_FAMILY) {
    for (int i = 0; i < 4; ++i) {
      // The fourth source stays greyed even here, though it still shows its check when the setting
      // is 3.
      enable(sourceIds[i], i != 3);
      check(sourceIds[i], s.CaptureTimecodeSource == i);
    }
  } else {
    for (int id : sourceIds) enable(id, false);
  }
  enableForVideo();
}

// Settles AudioInterleaved once more from the boxes and the final format, since a box can stay
// checked while greyed. The boxes with click handlers have already written their settings.
void CMSCapture::commit() {
  if (m_settings == nullptr || GetSafeHwnd() == nullptr) return;
  const CaptureFormatInfo* format = findCaptureFormat(m_settings->FileFormat);
  m_settings->AudioInterleaved =
      checked(1075) && checked(1091) && format != nullptr && (format->flags & CF_FLAG_EMBEDDED_AUDIO) != 0;
}

void CMSCapture::showPresetControls() {
  const bool shown = m_settings != nullptr && (m_settings->FileFormat == 9 || m_settings->FileFormat == 11);
  for (int id : kPresetControls) ::ShowWindow(::GetDlgItem(GetSafeHwnd(), id), shown ? SW_SHOW : SW_HIDE);
}

// Enables what depends on the video track and the chosen format, then hands over to enableAudio.
// Only the enabling changes here, never a check mark or a setting.
void CMSCapture::enableForVideo() {
  const bool video = m_settings != nullptr && (m_settings->Tracks & 1) != 0;
  enable(1017, video);
  for (int id : kPresetControls)
    if (id != 1046) enable(id, video);
  const int row = selectedRow();
  // With no valid row the flags are 0, which greys both scaling and both transfer buttons.
  const INT32 flags =
      row >= 0 && size_t(row) < captureFormatTable().size() ? captureFormatTable()[size_t(row)].flags : 0;
  enable(1025, (flags & CF_FLAG_RGB_SCALING) != 0);
  enable(1024, (flags & CF_FLAG_RGB_SCALING) != 0);
  enable(1093, (flags & CF_FLAG_TRANSFER) != 0);
  enable(1094, (flags & CF_FLAG_TRANSFER) != 0);
  enableAudio();
}

// Enables pair boxes up to the channels that can be recorded: the card's count, cut to the
// format's embedded count while audio is embedded. With 16 card channels and a format that embeds
// 8, pairs 1 to 4 stay enabled.
void CMSCapture::enableAudio() {
  if (m_settings == nullptr) return;
  const CaptureFormatInfo* format = findCaptureFormat(m_settings->FileFormat);
  const int card = Status::instance().audioChannels;
  int usable = card;
  bool embedding = false;
  if (format != nullptr) {
    const bool embeddable = (format->flags & CF_FLAG_EMBEDDED_AUDIO) != 0;
    // The embed box may still be checked from an earlier format, so the format's flag has to be
    // tested with it.
    embedding = embeddable && checked(1091) && checked(1075);
    enable(1091, checked(1075) && embeddable);
    if (embedding) {
      usable = std::min(card, int(format->embeddedAudioChannels));
      if (format->flags & CF_FLAG_ENCODER_AUDIO) usable = 0;
    }
  }
  // Embedding needs the video track, so the video box is locked until embedding is switched off.
  enable(1075, !embedding);
  enable(1047, !embedding);
  enable(1048, !embedding);
  for (int n = 1; n <= 8; ++n) enable(kPairIds[n - 1], usable >= 2 * n);
}

void CMSCapture::OnFormatChanged() {
  if (m_settings == nullptr) return;
  const int row = selectedRow();
  if (row < 0 || size_t(row) >= captureFormatTable().size()) return;
  const CaptureFormatInfo& format = captureFormatTable()[size_t(row)];
  m_settings->MemoryFormat = format.memoryFormat;
  m_settings->FileFormat = format.fileFormat;
  reloadPresets();
  // Without the scaling choice the setting is forced to true. With it, only a checked 1024 changes
  // the setting, to false.
  if ((format.flags & CF_FLAG_RGB_SCALING) == 0)
    m_settings->Scaling = true;
  else if (checked(1024))
    m_settings->Scaling = false;
  m_settings->TransferCharacteristics = (format.flags & CF_FLAG_TRANSFER) && !checked(1093) ? 3 : 2;
  showPresetControls();
  enableForVideo();
}

void CMSCapture::OnSmpte() {
  if (m_settings != nullptr) m_settings->Scaling = true;
}

// Takes effect only when the selected format offers the scaling choice, as forced by
// OnFormatChanged.
void CMSCapture::OnCgr() {
  const int row = selectedRow();
  if (m_settings == nullptr || row < 0 || size_t(row) >= captureFormatTable().size()) return;
  if (captureFormatTable()[size_t(row)].flags & CF_FLAG_RGB_SCALING) m_settings->Scaling = false;
}

void CMSCapture::OnTimecodeSource(UINT id) {
  if (m_settings == nullptr) return;
  m_settings->CaptureTimecodeSource = id == 1123 ? 0 : id == 1121 ? 1 : id == 1122 ? 2 : 3;
}

void CMSCapture::OnVideo() {
  if (m_settings == nullptr) return;
  if (checked(1075))
    m_settings->Tracks |= 1;
  else
    m_settings->Tracks &= ~1;
  enableForVideo();
}

// Finds the pair's number from the id, as the ids are not in pair order. Box 1050 is the fifth
// entry, so it sets or clears bit 5, value 32.
void CMSCapture::OnAudioPair(UINT id) {
  if (m_settings == nullptr) return;
  for (int n = 1; n <= 8; ++n) {
    if (kPairIds[n - 1] != int(id)) continue;
    if (checked(int(id)))
      m_settings->Tracks |= 1 << n;
    else
      m_settings->Tracks &= ~(1 << n);
    // Has to follow the change to Tracks, so that the mask is updated with the new pairs in place.
    m_settings->updateChannelMask();
  }
}

// A single ON_BN_CLICKED entry passes no id, so the last pair's id is supplied here.
void CMSCapture::OnAudioPair1516() { OnAudioPair(1079); }

void CMSCapture::OnEmbed() {
  if (m_settings == nullptr) return;
  enableAudio();
  const CaptureFormatInfo* format = findCaptureFormat(m_settings->FileFormat);
  m_settings->AudioInterleaved =
      format != nullptr && (format->flags & CF_FLAG_EMBEDDED_AUDIO) && checked(1091);
}

void CMSCapture::OnRouting() {
  if (m_settings != nullptr) m_settings->AudioUseExt = checked(1047);
}

void CMSCapture::OnBwf() {
  if (m_settings != nullptr) m_settings->AudoUseBWF = checked(1048);
}

// An empty name, as when nothing is selected, leaves the active preset as it was.
void CMSCapture::OnPresetChanged() {
  if (m_settings == nullptr) return;
  const std::string name = m_presets.selectedName(&m_presetBox);
  if (!name.empty()) m_settings->setActivePresetName(name);
}

void CMSCapture::OnEdit() { m_presets.editSelected(&m_presetBox); }
void CMSCapture::OnDelete() { m_presets.deleteSelected(&m_presetBox); }
void CMSCapture::OnImport() { m_presets.importFile(&m_presetBox); }

void CMSCapture::OnCopy() {
  m_presets.copySelected(&m_presetBox);
  // A selection made by code sends no CBN_SELCHANGE, so the handler is called directly to store
  // the name now selected.
  OnPresetChanged();
}
