/*
 * Keeps the preset names of one group and video mode, shows them in an owner-drawn combo box, and
 * edits, deletes, copies or imports the files behind them. A load has to come first, because it
 * sets the folder and mode that the other operations work with. The combo box items carry pointers
 * to strings in the list's two deques, and both drawing and selectedName read the text back
 * through those pointers. Default presets can be copied but neither edited nor deleted.
 */
#include "PresetControls.h"

#include <TFFileAdapters.h>
#include <TFFormatAdapter.h>
#include <afxdlgs.h>
#include <loomset_defs.h>

#include "FileMap.h"
#include "Presets.h"

namespace {

constexpr const char* kFilter = "All|*.*|Text|*.TXT||";

void refuse(const std::string& text) { ::MessageBoxA(nullptr, text.c_str(), "Error", MB_OK); }

// True for a folder of that name as well, so askFreeName treats such a name as taken too.
bool fileExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// ---- MCPresetList ---------------------------------------------------------------

MCPresetList::MCPresetList() : m_videoMode(VID_INVALID) {}

void MCPresetList::clear() {
  m_defaults.clear();
  m_users.clear();
  m_folder.clear();
  m_videoMode = VID_INVALID;
}

bool MCPresetList::load(int videoMode, CComboBox* list, MCPresets* group) {
  m_group = group;
  // The control's items point into the lists about to be emptied: it goes
  // empty with them.
  if (list != nullptr && list->GetSafeHwnd() != nullptr) list->ResetContent();
  clear();
  m_videoMode = videoMode;
  std::string folder;
  if (group == nullptr || !group->getPresetFolder(videoMode, folder)) return false;
  m_folder = folder;
  int count = 0;
  // Defaults come from the built-in table, not from the disk, so they are listed whether or not
  // their files are in the folder.
  const PresetFileRow* rows = getPresetFileTable(count);
  for (int i = 0; i < count; ++i)
    if (rows[i].videoMode == videoMode) m_defaults.emplace_back(rows[i].fileName);
  WIN32_FIND_DATAA found{};
  // The pattern is appended directly, as pathOf does with names, so the group's folder must end
  // with a separator.
  HANDLE find = ::FindFirstFileA((m_folder + "*.ini").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) m_users.emplace_back(found.cFileName);
    } while (::FindNextFileA(find, &found));
    ::FindClose(find);
  }
  m_activeName = group->activeNames()[videoMode];
  fill(list);
  return true;
}

bool MCPresetList::isDefault(const std::string& name) const {
  for (const std::string& d : m_defaults)
    if (d == name) return true;
  return false;
}

void MCPresetList::fill(CComboBox* list) {
  if (list == nullptr || list->GetSafeHwnd() == nullptr) return;
  list->ResetContent();
  int selected = -1;
  // The parameter has to stay a reference: the control keeps the pointer it is given, and a
  // by-value copy would be gone when the lambda returns.
  auto add = [&](const std::string& name) {
    int at = list->AddString(name.c_str());
    if (name == m_activeName && selected < 0) selected = at;
  };
  for (const std::string& d : m_defaults) add(d);
  // The folder scan also picks up the file of a default preset; skipping it here keeps that name
  // from showing twice.
  for (const std::string& u : m_users)
    if (!isDefault(u)) add(u);
  // When the active name is not in the list, selected is still -1, which leaves the control
  // without a selection.
  list->SetCurSel(selected);
}

std::string MCPresetList::selectedName(CComboBox* list) const {
  if (list == nullptr || list->GetSafeHwnd() == nullptr) return std::string();
  int at = list->GetCurSel();
  if (at < 0) return std::string();
  // GetItemData answers CB_ERR, that is -1, on failure; the all-ones test keeps that from being
  // read as a text pointer.
  auto text = reinterpret_cast<const char*>(list->GetItemData(at));
  return text != nullptr && text != reinterpret_cast<const char*>(~DWORD_PTR(0)) ? std::string(text)
                                                                                 : std::string();
}

bool MCPresetList::editSelected(CComboBox* list) {
  if (m_videoMode == int(VID_INVALID) || m_group == nullptr) return false;
  const std::string name = selectedName(list);
  if (name.empty()) return false;
  if (isDefault(name)) {
    refuse("Can't edit default presets");
    return false;
  }
  Preset* preset = CreateFormatAdapterPreset(m_group->groupName().c_str());
  if (preset == nullptr) return true;
  PresetInit init;
  init.hasVideo = 1;
  init.video_mode = m_videoMode;
  init.memory_format = 10;
  init.hasAudio = 0;
  bool result = true;
  const std::string path = pathOf(name);
  // Load is tried only after Init has succeeded, and the file is written back only when ShowDialog
  // answers 0.
  if (!preset->Init(init) || !preset->Load(init, path.c_str())) {
    refuse("Can't load preset " + name);
    result = false;
  } else if (preset->ShowDialog() == 0) {
    result = preset->Save(path.c_str());
  }
  // Reached on the failure paths as well, so the adapter's preset is released whatever the
  // outcome.
  DeleteFormatAdapterPreset(preset);
  return result;
}

bool MCPresetList::deleteSelected(CComboBox* list) {
  const std::string name = selectedName(list);
  if (name.empty()) return false;
  if (isDefault(name)) {
    refuse("Can't delete default presets");
    return false;
  }
  // The file goes first; if it cannot be deleted, the item and the active name stay as they were.
  if (!::DeleteFileA(pathOf(name).c_str())) return false;
  list->DeleteString(UINT(list->GetCurSel()));
  // A deleted active preset hands its place to the first default, or to an empty name when the
  // mode has no defaults.
  if (name == m_activeName) m_activeName = m_defaults.empty() ? std::string() : m_defaults.front();
  list->SetCurSel(0);
  return true;
}

void MCPresetList::addUserName(CComboBox* list, const std::string& name) {
  m_users.push_back(name);
  // The item must get the text of the stored element, because the caller's string is a local that
  // ends with the copy or import.
  int at = list->AddString(m_users.back().c_str());
  list->SetCurSel(at);
}

// Repeats until the name is free, and leaves the last attempt in name. If a.ini and b.ini both
// exist and the user answers a.ini with b.ini, a copy next offers b.ini for correction, while an
// import (keepStartText) offers a.ini again.
bool MCPresetList::askFreeName(std::string& name, bool keepStartText) {
  const std::string start = name;
  while (fileExists(pathOf(name))) {
    CMCPresetNameDlg again("Preset already exists. Choose different name.", keepStartText ? start : name,
                           nullptr);
    if (again.DoModal() != IDOK) return false;
    name = again.name();
  }
  return true;
}

bool MCPresetList::copySelected(CComboBox* list) {
  const std::string name = selectedName(list);
  if (name.empty() || m_group == nullptr) return false;
  if (!m_group->isValidPreset(m_videoMode, pathOf(name), true)) {
    refuse("The preset is not valid");
    return false;
  }
  CMCPresetNameDlg ask("Enter preset name", name, nullptr);
  if (ask.DoModal() != IDOK) return false;
  std::string copy = ask.name();
  if (!askFreeName(copy, false)) return false;
  // TRUE makes the copy fail rather than overwrite, which covers a file that appears after
  // askFreeName has looked.
  if (!::CopyFileA(pathOf(name).c_str(), pathOf(copy).c_str(), TRUE)) return false;
  addUserName(list, copy);
  return true;
}

bool MCPresetList::importFile(CComboBox* list) {
  if (m_group == nullptr || list == nullptr) return false;
  CFileDialog dialog(TRUE, nullptr, nullptr, OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST, kFilter, nullptr);
  dialog.m_ofn.nFilterIndex = 1;
  // The dialog gets a pointer into m_folder, which therefore must not change until DoModal
  // returns.
  dialog.m_ofn.lpstrInitialDir = m_folder.c_str();
  if (dialog.DoModal() != IDOK) return false;
  const std::string chosen = static_cast<const char*>(dialog.GetPathName());
  if (!m_group->isValidPreset(m_videoMode, chosen, true)) {
    refuse("The preset is not valid");
    return false;
  }
  // The file keeps its own name unless that is already taken in the folder; unlike copySelected,
  // nothing is asked first.
  std::string name = static_cast<const char*>(dialog.GetFileName());
  if (!askFreeName(name, true)) return false;
  if (!::CopyFileA(chosen.c_str(), pathOf(name).c_str(), TRUE)) return false;
  addUserName(list, name);
  return true;
}

// ---- CMCPresetComboBox ----------------------------------------------------------

void CMCPresetComboBox::MeasureItem(LPMEASUREITEMSTRUCT item) { item->itemHeight = 14; }

void CMCPresetComboBox::DrawItem(LPDRAWITEMSTRUCT item) {
  const auto text = reinterpret_cast<const char*>(item->itemData);
  // An owner-drawn combo box may be asked to draw with no item, for example when nothing is
  // selected; there is no text to read then.
  if (text == nullptr || item->itemData == ~ULONG_PTR(0)) return;
  CDC dc;
  dc.Attach(item->hDC);
  const COLORREF oldText = dc.GetTextColor();
  const COLORREF oldBack = dc.GetBkColor();
  const bool selected = (item->itemState & ODS_SELECTED) != 0;
  // Red marks a control not bound to a list and green a default preset; both colours hold even for
  // the selected row, where just the background shows the selection.
  COLORREF colour;
  if (m_list == nullptr)
    colour = RGB(255, 0, 0);
  else if (m_list->isDefault(text))
    colour = RGB(0, 170, 0);
  else
    colour = selected ? ::GetSysColor(COLOR_HIGHLIGHTTEXT) : oldText;
  dc.SetTextColor(colour);
  if (selected) dc.SetBkColor(::GetSysColor(COLOR_HIGHLIGHT));
  RECT r = item->rcItem;
  dc.FillSolidRect(&r, selected ? ::GetSysColor(COLOR_HIGHLIGHT) : oldBack);
  dc.DrawText(text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  dc.SetTextColor(oldText);
  dc.SetBkColor(oldBack);
  // The DC belongs to the sender of the draw message; without Detach the CDC destructor would
  // delete it.
  dc.Detach();
}

// ---- CMCPresetNameDlg -------------------------------------------------------------

CMCPresetNameDlg::CMCPresetNameDlg(const std::string& prompt, const std::string& name, CWnd* parent)
    : CDialog(IDD, parent), m_prompt(prompt), m_name(name) {}

BOOL CMCPresetNameDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  ::SetDlgItemTextA(GetSafeHwnd(), 1082, m_prompt.c_str());
  ::SetDlgItemTextA(GetSafeHwnd(), 1081, m_name.c_str());
  return TRUE;
}

void CMCPresetNameDlg::OnOK() {
  char text[MAX_PATH] = {};
  ::GetDlgItemTextA(GetSafeHwnd(), 1081, text, sizeof text);
  // The text is taken while the control still exists, so that name() can be read after DoModal has
  // destroyed the window.
  m_name = text;
  CDialog::OnOK();
}
