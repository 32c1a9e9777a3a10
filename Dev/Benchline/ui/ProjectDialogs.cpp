/*
 * Runs the dialog that names, opens or creates a project and the one that maps a moved project's
 * old folder to its new one. In the first, buttons and fields fill m_name, m_root and m_mode
 * before the dialog ends, so the caller reads the result from the object afterwards. Its text
 * fields are read and written directly, and just the check box goes through data exchange. The
 * second works out a pair of roots on construction, which choosing a folder by hand replaces.
 */
#include "ProjectDialogs.h"

#include <shlobj.h>

#include "ArvFileDialog.h"
#include "Clip.h"
#include "FileUtils.h"

namespace {

// A chosen folder's path, or empty when the browser was cancelled.
std::string browseFolder(HWND owner, UINT flags) {
  char display[MAX_PATH] = {};
  BROWSEINFOA info{};
  info.hwndOwner = owner;
  info.pszDisplayName = display;
  info.lpszTitle = "Select project folder:";
  info.ulFlags = flags;
  // The returned ID list belongs to the caller, so it is freed below on both outcomes of the path
  // conversion. An item without a file system path yields an empty string, just like a cancel.
  PIDLIST_ABSOLUTE chosen = ::SHBrowseForFolderA(&info);
  if (chosen == nullptr) return std::string();
  char path[MAX_PATH] = {};
  const bool ok = ::SHGetPathFromIDListA(chosen, path) != FALSE;
  ::CoTaskMemFree(chosen);
  return ok ? std::string(path) : std::string();
}

}  // namespace

// ---- CNewProjectDlg ---------------------------------------------------------------

const int CNewProjectDlg::kRecentIds[4] = {1092, 1094, 1093, 1095};

BEGIN_MESSAGE_MAP(CNewProjectDlg, CDialog)
ON_BN_CLICKED(1088, OnDisableFollow)
ON_EN_CHANGE(1065, OnNameChanged)
ON_BN_CLICKED(1091, OnBrowseRoot)
ON_BN_CLICKED(1090, OnBrowseProject)
ON_CONTROL_RANGE(BN_CLICKED, 1092, 1095, OnRecent)
ON_BN_CLICKED(1089, OnExit)
END_MESSAGE_MAP()

CNewProjectDlg::CNewProjectDlg(const std::string& projectName, const std::string& rootFolder,
                               bool cancelAllowed, bool disableFollow, const std::list<std::string>* recent,
                               CWnd* parent)
    : CDialog(IDD, parent),
      m_name(projectName),
      m_root(rootFolder),
      m_disableFollow(disableFollow ? 1 : 0),
      m_cancelAllowed(cancelAllowed ? 1 : 0),
      m_recent(recent) {}

void CNewProjectDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Check(dx, 1088, m_disableFollow);
}

std::string CNewProjectDlg::itemText(int id) const {
  char text[MAX_PATH + 64] = {};
  ::GetDlgItemTextA(GetSafeHwnd(), id, text, sizeof text);
  return text;
}

BOOL CNewProjectDlg::OnInitDialog() {
  // The base call runs DoDataExchange, which puts the constructor's disableFollow value into the
  // check box.
  CDialog::OnInitDialog();
  ::SetDlgItemTextA(GetSafeHwnd(), 1065, m_name.c_str());
  ::SetDlgItemTextA(GetSafeHwnd(), 1062, m_root.c_str());
  ::EnableWindow(::GetDlgItem(GetSafeHwnd(), IDCANCEL), m_cancelAllowed != 0);
  int n = 0;
  if (m_recent != nullptr) {
    for (const std::string& path : *m_recent) {
      // The list may be longer than the four buttons; its first four paths are shown, and buttons
      // left over are disabled below.
      if (n == 4) break;
      ::SetDlgItemTextA(GetSafeHwnd(), kRecentIds[n++], path.c_str());
    }
  }
  for (int i = 0; i < 4; ++i) ::EnableWindow(::GetDlgItem(GetSafeHwnd(), kRecentIds[i]), i < n);
  // Setting the name field above already raises EN_CHANGE; until this flag is set OnNameChanged
  // ignores it, since the root field was not filled at that moment.
  m_initialised = true;
  return TRUE;
}

void CNewProjectDlg::OnDisableFollow() { UpdateData(TRUE); }

// Lets the last folder of the root follow the project name while it is typed. With the old name
// Film and the root D:\Work\Film, typing Film2 gives D:\Work\Film2. The backslash required before
// the old name keeps a root such as D:\MyFilm unchanged.
void CNewProjectDlg::OnNameChanged() {
  if (!m_initialised) return;
  const std::string name = itemText(1065);
  if (m_disableFollow == 0) {
    std::string root = itemText(1062);
    // This refers to m_name itself, so m_name may be replaced only after the root has been
    // rebuilt. The size test that follows also guarantees a character in front of the old name to
    // look at.
    const std::string& old = m_name;
    if (old.size() < root.size() && root.compare(root.size() - old.size(), old.size(), old) == 0 &&
        root[root.size() - old.size() - 1] == '\\') {
      root = root.substr(0, root.size() - old.size()) + name;
      m_root = root;
      ::SetDlgItemTextA(GetSafeHwnd(), 1062, root.c_str());
    }
  }
  m_name = name;
}

void CNewProjectDlg::OnBrowseRoot() {
  std::string path = browseFolder(GetSafeHwnd(), BIF_NEWDIALOGSTYLE | BIF_RETURNONLYFSDIRS);
  if (path.empty()) return;
  // The browser omits the closing separator for ordinary folders but includes it for a drive root,
  // so it is added just when missing.
  if (path.back() != '\\') path += '\\';
  m_root = path;
  ::SetDlgItemTextA(GetSafeHwnd(), 1062, path.c_str());
}

void CNewProjectDlg::loadProject(const std::string& path) {
  std::string drive, dir, name, ext;
  splitPath(path, &drive, &dir, &name, &ext);
  m_name = name + ext;
  m_root = drive + dir;
  m_mode = MODE_LOAD;
  EndDialog(IDOK);
}

void CNewProjectDlg::OnBrowseProject() {
  CArvFileDialog dialog(CArvFileDialog::OPEN, this, CArvFileDialog::KIND_PROJECT, nullptr, nullptr);
  if (dialog.DoModal() != IDOK) return;
  const std::string path = static_cast<const char*>(dialog.GetPathName());
  const std::string file = static_cast<const char*>(dialog.GetFileName());
  m_name = file;
  // Cutting off the file name leaves the closing separator: D:\Work\a.ext without the 5 characters
  // of a.ext is D:\Work\. In create mode OnOK stores the root without it.
  m_root = path.substr(0, path.size() - file.size());
  m_mode = MODE_LOAD;
  EndDialog(IDOK);
}

void CNewProjectDlg::OnRecent(UINT id) { loadProject(itemText(int(id))); }

void CNewProjectDlg::OnExit() {
  // Takes over the check box, so its state reaches the caller on this way out too. The separate
  // result code tells an exit from a cancel.
  UpdateData(TRUE);
  EndDialog(int(ID_EXIT));
}

void CNewProjectDlg::OnOK() {
  UpdateData(TRUE);
  std::string root = itemText(1062);
  if (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  m_root = root;
  m_name = itemText(1065);
  std::string drive, dir;
  splitPath(root + "\\", &drive, &dir, nullptr, nullptr);
  // A separator is put back so that the last folder counts as part of the directory and not as a
  // file name. If createFolders fails, a root that already exists is still accepted.
  const bool valid = !drive.empty() && !dir.empty() && (createFolders(root + "\\") || pathExists(root));
  if (!valid) {
    MessageBox("Please set root folder for project", "Invalid root folder", MB_OK);
    // Returning without EndDialog keeps the dialog open for another try; m_mode is not touched
    // until both checks have passed.
    return;
  }
  if (m_name.empty()) {
    MessageBox("Please set project name", "Invalid project name", MB_OK);
    return;
  }
  m_mode = MODE_CREATE;
  EndDialog(IDOK);
}

// ---- ProjectPathMap ---------------------------------------------------------------

BEGIN_MESSAGE_MAP(ProjectPathMap, CDialog)
ON_BN_CLICKED(ID_SELECT_FOLDER, OnSelectFolder)
END_MESSAGE_MAP()

ProjectPathMap::ProjectPathMap(const std::string& projectName, const std::string& storedFolder,
                               const std::string& currentFolder, CWnd* parent)
    : CDialog(IDD, parent), m_name(projectName), m_stored(storedFolder), m_current(currentFolder) {
  workOutRoots(m_stored, m_current, &m_oldRoot, &m_newRoot);
}

// Splits both paths into a differing root and a shared tail by comparing from the end. For
// C:\OldFilm\Cut and D:\NewFilm\Cut the common ending is Film\Cut, k = 8, which starts inside a
// folder name.
void ProjectPathMap::workOutRoots(const std::string& stored, const std::string& current, std::string* oldRoot,
                                  std::string* newRoot) {
  const size_t shorter = std::min(stored.size(), current.size());
  size_t k = 0;
  while (k < shorter && stored[stored.size() - 1 - k] == current[current.size() - 1 - k]) ++k;
  if (k < shorter) {
    // Cut at the first backslash from the differing character on.
    const size_t start = current.size() - k - 1;
    size_t at = start;
    while (at < current.size() && current[at] != '\\') ++at;
    k = at < current.size() ? k - (at - start) : 0;
  }
  *oldRoot = stored.substr(0, stored.size() - k);
  *newRoot = current.substr(0, current.size() - k);
}

BOOL ProjectPathMap::OnInitDialog() {
  CDialog::OnInitDialog();
  ::SetDlgItemTextA(GetSafeHwnd(), 1070, ("Project '" + m_name + "' was moved").c_str());
  ::SetDlgItemTextA(GetSafeHwnd(), 1066, m_stored.c_str());
  ::SetDlgItemTextA(GetSafeHwnd(), 1067, m_current.c_str());
  return TRUE;
}

void ProjectPathMap::OnSelectFolder() {
  const std::string path =
      browseFolder(GetSafeHwnd(), BIF_NEWDIALOGSTYLE | BIF_RETURNONLYFSDIRS | BIF_NONEWFOLDERBUTTON);
  if (path.empty()) {
    // Cancelling the folder browser cancels this dialog as well, and the roots from the
    // constructor stay as they are.
    EndDialog(IDCANCEL);
    return;
  }
  // A folder picked by hand stands for the entire stored folder, so the shared tail found by
  // workOutRoots no longer plays a part.
  m_oldRoot = m_stored;
  m_newRoot = path;
  // The browser names a folder without a closing separator; a stored folder
  // that has one must be replaced by one that has one too, or the names that
  // follow it would be glued to the folder's last name.
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (!m_oldRoot.empty() && separator(m_oldRoot.back()) && !separator(m_newRoot.back())) m_newRoot += '\\';
  EndDialog(IDOK);
}
