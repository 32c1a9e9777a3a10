// The framework's file dialog over the common file dialogs.
#include <afxdlgs.h>

#include <cstring>

namespace {
UINT_PTR CALLBACK FileDialogHook(HWND, UINT msg, WPARAM, LPARAM lParam) {
  if (msg != WM_NOTIFY) return 0;
  auto* note = reinterpret_cast<OFNOTIFYA*>(lParam);
  // The constructor put the dialog object in lCustData, which is how this free function finds the
  // CFileDialog whose file type changed.
  if (note->hdr.code == UINT(CDN_TYPECHANGE) && note->lpOFN)
    reinterpret_cast<CFileDialog*>(note->lpOFN->lCustData)->OnTypeChange();
  return 0;
}
}  // namespace

CFileDialog::CFileDialog(BOOL open, LPCSTR default_ext, LPCSTR file_name, DWORD flags, LPCSTR filter,
                         CWnd* parent, DWORD, BOOL)
    : m_bOpenFileDialog(open) {
  m_pParentWnd = parent;
  m_ofn.lStructSize = sizeof m_ofn;
  // m_ofn points into this object's own buffers, so a bytewise copy would still read and write the
  // buffers of the first object.
  m_ofn.lpstrFile = m_szFileName;
  m_ofn.nMaxFile = MAX_PATH;
  m_ofn.lpstrFileTitle = m_szFileTitle;
  m_ofn.nMaxFileTitle = sizeof m_szFileTitle;
  m_ofn.Flags = flags | OFN_ENABLEHOOK | OFN_EXPLORER;
  m_ofn.lpfnHook = &FileDialogHook;
  m_ofn.lCustData = reinterpret_cast<LPARAM>(this);
  m_ofn.nFilterIndex = 1;
  if (default_ext) {
    m_strDefExt = default_ext;
    m_ofn.lpstrDefExt = m_strDefExt;
  }
  if (file_name) snprintf(m_szFileName, sizeof m_szFileName, "%s", file_name);
  if (filter) {
    // "desc|pat|desc|pat||" becomes "desc\0pat\0desc\0pat\0\0".
    m_strFilter = filter;
    std::string s = m_strFilter.str();
    for (char& c : s)
      if (c == '|') c = '\0';
    // This extra null closes the list even when the filter lacks its final "||"; the explicit
    // length below keeps the embedded nulls in the CString.
    s.push_back('\0');
    m_strFilter = CString(s.data(), int(s.size()));
    m_ofn.lpstrFilter = m_strFilter;
  }
}

INT_PTR CFileDialog::DoModal() {
  CWnd* main = AfxGetMainWnd();
  m_ofn.hwndOwner = m_pParentWnd ? m_pParentWnd->m_hWnd : main ? main->m_hWnd : nullptr;
  BOOL ok = m_bOpenFileDialog ? ::GetOpenFileNameA(&m_ofn) : ::GetSaveFileNameA(&m_ofn);
  // A failed call also comes back as IDCANCEL, not only a dismissed dialog.
  return ok ? IDOK : IDCANCEL;
}

namespace {
bool Multi(const OPENFILENAME& ofn) {
  if (!(ofn.Flags & OFN_ALLOWMULTISELECT) || !ofn.lpstrFile) return false;
  // With "C:\d", "a.txt" and "b.txt" in the buffer n is 4 and byte 5 is 'a', so there are several
  // names; after a single full path that byte is a second null.
  size_t n = strnlen(ofn.lpstrFile, ofn.nMaxFile);
  return n + 1 < ofn.nMaxFile && ofn.lpstrFile[n + 1] != '\0';
}
}  // namespace

CString CFileDialog::GetPathName() const {
  POSITION pos = GetStartPosition();
  return pos ? GetNextPathName(pos) : CString();
}

CString CFileDialog::GetFileName() const {
  CString path = GetPathName();
  // With no separator slash is -1 and Mid(0) keeps the whole name.
  int slash = std::max(path.ReverseFind('\\'), path.ReverseFind('/'));
  return path.Mid(slash + 1);
}

CString CFileDialog::GetFileExt() const {
  CString name = GetFileName();
  int dot = name.ReverseFind('.');
  return dot < 0 ? CString() : name.Mid(dot + 1);
}

CString CFileDialog::GetFileTitle() const {
  CString name = GetFileName();
  int dot = name.ReverseFind('.');
  return dot < 0 ? name : name.Left(dot);
}

CString CFileDialog::GetFolderPath() const {
  // In a multiple selection the buffer's first string is the folder alone, so there is nothing to
  // cut.
  if (Multi(m_ofn)) return CString(m_ofn.lpstrFile);
  CString path = GetPathName();
  int slash = std::max(path.ReverseFind('\\'), path.ReverseFind('/'));
  return slash < 0 ? CString() : path.Left(slash);
}

POSITION CFileDialog::GetStartPosition() const {
  if (!m_ofn.lpstrFile || !m_ofn.lpstrFile[0]) return nullptr;
  return m_ofn.lpstrFile;
}

CString CFileDialog::GetNextPathName(POSITION& pos) const {
  const char* buf = m_ofn.lpstrFile;
  const char* end = buf + m_ofn.nMaxFile;
  auto* p = static_cast<const char*>(pos);
  if (!p || p < buf || p >= end) {
    pos = nullptr;
    return CString();
  }
  if (!Multi(m_ofn)) {
    pos = nullptr;
    return CString(p, int(strnlen(p, size_t(end - p))));
  }
  // Several: the folder first, then the names.
  CString folder(buf, int(strnlen(buf, size_t(end - buf))));
  // Only the first call stands on the folder. With "C:\d" p moves from 0 to 5, "a.txt" ends at 10
  // and next is 11, where a 'b' gives the position for the next call; a null there ends the walk.
  if (p == buf) p += folder.GetLength() + 1;
  CString name(p, int(strnlen(p, size_t(end - p))));
  const char* next = p + name.GetLength() + 1;
  pos = (next < end && *next) ? const_cast<char*>(next) : nullptr;
  if (!folder.IsEmpty() && folder[folder.GetLength() - 1] != '\\') folder += '\\';
  return folder + name;
}
