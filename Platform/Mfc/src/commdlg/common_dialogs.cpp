// The common file dialogs and the folder browser. Headless, the modal
// responder plays the user: it may switch filters (each switch is a type
// change, told to the dialog's hook at once) and chooses paths or cancels.
// A choice the dialog refuses (a missing file, a declined overwrite) is
// offered to the responder again. With a display and no responder, the
// layer's own dialog asks the user instead (file_dialog_builtin.cpp).
#include <commdlg.h>
#include <shlobj.h>

#include <cstring>

#include "user_internal.h"

namespace tarn::ui {
namespace {

// Per thread, so one thread's dialog does not change what CommDlgExtendedError reports on another.
// It stays 0 after a plain cancel, which is how a caller tells cancelling from failing.
thread_local DWORD t_commdlg_error = 0;

// The box shares the request instead of copying it, so the choices written through box->file are
// the ones RunFileDialog reads back through its own pointer.
std::shared_ptr<ModalBox> OpenRequest(HWND owner, const std::shared_ptr<FileRequest>& req,
                                      const std::string& title) {
  auto box = std::make_shared<ModalBox>();
  box->owner = owner;
  box->file = req;
  box->caption = title;
  box->thread_id = GetCurrentThreadId();
  return box;
}

// With directory false anything that has attributes passes, a folder included; with true only a
// folder does.
bool Exists(const std::string& path, bool directory) {
  DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  return !directory || (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare name gives an empty folder, which RunFileDialog takes as nothing to check.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A path ending in a separator gives an empty name; SHBrowseForFolderA allows for that.
std::string NameOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The responder when there is one; else, with a display, the layer's own
// dialog; else nobody: counted unexpected and cancelled.
int Respond(const std::shared_ptr<ModalBox>& box) {
  if (!HasModalResponder()) {
    StartPresenterIfDisplay();
    if (PresenterRunning()) return RunBuiltInFileDialog(box);
  }
  return RespondModal(box, IDCANCEL);
}

// Asks in rounds until a choice passes the checks, the user cancels or the answer cannot be
// returned. Once the owner is disabled, each way out goes through the end of the function, because
// a return from inside the loop would leave the owner disabled.
BOOL RunFileDialog(LPOPENFILENAMEA ofn, bool save) {
  t_commdlg_error = 0;
  // The size is measured up to pvReserved, so callers using the shorter structure without the
  // trailing fields are accepted. The file buffer is required because it carries the suggested
  // name in and the answer out.
  if (!ofn || ofn->lStructSize < offsetof(OPENFILENAMEA, pvReserved) || !ofn->lpstrFile || !ofn->nMaxFile) {
    t_commdlg_error = 0xFFFF;  // CDERR_DIALOGFAILURE
    return FALSE;
  }
  auto req = std::make_shared<FileRequest>();
  req->save = save;
  req->multi = ofn->Flags & OFN_ALLOWMULTISELECT;
  req->flags = ofn->Flags;
  req->title = ofn->lpstrTitle ? ofn->lpstrTitle : (save ? "Save As" : "Open");
  // The filter is a run of description and pattern strings closed by an empty one:
  // "Text\0*.txt\0All\0*.*\0\0" gives two pairs. When the pattern is missing, f already stands on
  // the closing NUL and must not step past it.
  for (const char* f = ofn->lpstrFilter; f && *f;) {
    std::string desc = f;
    f += desc.size() + 1;
    std::string patterns = f;
    f += patterns.size() + (*f ? 1 : 0);
    req->filters.push_back({desc, patterns});
    if (patterns.empty()) break;
  }
  req->filter_index = int(ofn->nFilterIndex);
  req->initial_dir = ofn->lpstrInitialDir ? ofn->lpstrInitialDir : "";
  // The length is bounded by nMaxFile, so a buffer without a terminator is not read past its end.
  req->file_name = std::string(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));
  auto box = OpenRequest(ofn->hwndOwner, req, req->title);
  HWND owner = ofn->hwndOwner;
  // An owner that was already disabled, say by an outer modal dialog, must stay so afterwards;
  // only a change made here is undone.
  bool reenable = owner && IsWindowEnabled(owner);
  if (reenable) EnableWindow(owner, FALSE);
  // Kept across rounds, since the list of changes is not cleared between them: after two changes
  // in round 0, the next round starts telling at index 2.
  size_t changes_told = 0;
  BOOL ok = FALSE;
  // The bound ends the dialog even if every choice is refused; the caller then gets FALSE with
  // error 0, as for a cancel.
  for (int round = 0; round < 20; ++round) {
    box->round = round;
    // Without this, a choice refused in the last round could pass for this round's answer.
    req->chosen.clear();
    int answer = Respond(box);
    // Every filter the user switched to is told at once, OK or not.
    for (; changes_told < req->type_changes.size(); ++changes_told) {
      // Stored before the hook runs, so the hook reads the new 1-based index from ofn. It stays
      // changed even if the dialog is then cancelled.
      ofn->nFilterIndex = DWORD(req->type_changes[changes_told]);
      if ((ofn->Flags & OFN_ENABLEHOOK) && ofn->lpfnHook) {
        OFNOTIFYA note{{nullptr, 0, UINT(CDN_TYPECHANGE)}, ofn, nullptr};
        ofn->lpfnHook(nullptr, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
      }
    }
    if (answer != IDOK || req->chosen.empty()) break;
    std::vector<std::string> files = req->chosen;
    if (!req->multi) files.resize(1);
    // The checks the dialog makes before it closes.
    bool refused = false;
    // The first file that fails refuses the whole selection, so one message at most is shown per
    // round.
    for (const std::string& f : files) {
      std::string folder = FolderOf(f);
      if ((ofn->Flags & OFN_PATHMUSTEXIST) && !folder.empty() && !Exists(folder, true)) {
        MessageBoxA(nullptr, (f + "\nPath does not exist.").c_str(), req->title.c_str(),
                    MB_OK | MB_ICONWARNING);
        refused = true;
      } else if ((ofn->Flags & OFN_FILEMUSTEXIST) && !save && !Exists(f, false)) {
        MessageBoxA(nullptr, (f + "\nFile not found.").c_str(), req->title.c_str(), MB_OK | MB_ICONWARNING);
        refused = true;
      } else if (save && (ofn->Flags & OFN_OVERWRITEPROMPT) && Exists(f, false) &&
                 MessageBoxA(nullptr, (f + " already exists.\nDo you want to replace it?").c_str(),
                             req->title.c_str(), MB_YESNO | MB_ICONWARNING) != IDYES) {
        refused = true;
      }
      if (refused) break;
    }
    if (refused) continue;
    // The answer into the caller's buffer: one path, or the folder and the names.
    std::string out;
    if (files.size() == 1) {
      out = files[0];
      out.push_back('\0');
    } else {
      // C:\docs\a.txt and C:\docs\b.txt become "C:\docs\0a.txt\0b.txt\0\0", 21 characters. The
      // layout has room for one folder only, so a file from another folder is an error; folders
      // are compared as text, case included.
      std::string folder = FolderOf(files[0]);
      out = folder + '\0';
      for (const std::string& f : files) {
        if (FolderOf(f) != folder) {
          t_commdlg_error = FNERR_INVALIDFILENAME;
          refused = true;
          break;
        }
        out += NameOf(f) + '\0';
      }
      if (refused) break;
    }
    out.push_back('\0');
    // The size counts both closing NULs, so the 21 characters above just fit an nMaxFile of 21. If
    // they do not fit, the needed size goes into the buffer's first two bytes, capped at 65535.
    if (out.size() > ofn->nMaxFile) {
      t_commdlg_error = FNERR_BUFFERTOOSMALL;
      if (ofn->nMaxFile >= 2)
        *reinterpret_cast<WORD*>(ofn->lpstrFile) = WORD(std::min<size_t>(out.size(), 0xFFFF));
      break;
    }
    std::memcpy(ofn->lpstrFile, out.data(), out.size());
    if (files.size() == 1) {
      // For C:\docs\a.txt the name starts at 13 - 5 = 8 and the extension at 10. A dot in a folder
      // name or at the start of the file name does not count; the extension offset then points at
      // the terminating NUL.
      size_t name = files[0].size() - NameOf(files[0]).size();
      size_t dot = files[0].rfind('.');
      ofn->nFileOffset = WORD(name);
      ofn->nFileExtension = WORD(dot != std::string::npos && dot > name ? dot + 1 : files[0].size());
    } else {
      ofn->nFileOffset = WORD(FolderOf(files[0]).size() + 1);
      ofn->nFileExtension = 0;
    }
    ok = TRUE;
    break;
  }
  // The owner may have been destroyed while the dialog ran or by the hook, hence the IsWindow
  // test.
  if (reenable && IsWindow(owner)) EnableWindow(owner, TRUE);
  ReturnToOwner(owner);
  return ok;
}

// Stands in for a shell item list: the magic marks a block made by SHBrowseForFolderA, and path is
// NUL-terminated.
struct Pidl {
  char magic[4];
  char path[MAX_PATH];
};

}  // namespace
}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

BOOL WINAPI GetOpenFileNameA(LPOPENFILENAMEA ofn) { return RunFileDialog(ofn, false); }
BOOL WINAPI GetSaveFileNameA(LPOPENFILENAMEA ofn) { return RunFileDialog(ofn, true); }
DWORD WINAPI CommDlgExtendedError(void) { return t_commdlg_error; }

// The caller owns the result and frees it with CoTaskMemFree. Unlike the file dialogs, an
// unsuitable choice leads to another round without a message, and t_commdlg_error is left alone.
PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderA(LPBROWSEINFOA bi) {
  if (!bi) return nullptr;
  auto req = std::make_shared<FileRequest>();
  req->folder = true;
  req->flags = bi->ulFlags;
  req->title = bi->lpszTitle ? bi->lpszTitle : "";
  auto box = std::make_shared<ModalBox>();
  box->owner = bi->hwndOwner;
  box->file = req;
  box->caption = "Browse For Folder";
  box->text = req->title;
  box->thread_id = GetCurrentThreadId();
  HWND owner = bi->hwndOwner;
  bool reenable = owner && IsWindowEnabled(owner);
  if (reenable) EnableWindow(owner, FALSE);
  PIDLIST_ABSOLUTE result = nullptr;
  for (int round = 0; round < 20 && !result; ++round) {
    box->round = round;
    req->chosen.clear();
    if (Respond(box) != IDOK || req->chosen.empty()) break;
    const std::string& path = req->chosen[0];
    // Leaves room for the terminator: with MAX_PATH at 260, the longest path taken is 259
    // characters.
    if (path.size() >= MAX_PATH) continue;
    if ((bi->ulFlags & BIF_RETURNONLYFSDIRS) && !Exists(path, true)) continue;
    auto* p = static_cast<Pidl*>(CoTaskMemAlloc(sizeof(Pidl)));
    if (!p) break;
    std::memcpy(p->magic, "TPID", 4);
    // The copy below brings no NUL of its own; the zeroed array supplies it.
    std::memset(p->path, 0, sizeof p->path);
    std::memcpy(p->path, path.c_str(), path.size());
    if (bi->pszDisplayName) {
      std::string name = NameOf(path);
      if (name.empty()) name = path;
      snprintf(bi->pszDisplayName, MAX_PATH, "%s", name.c_str());
    }
    result = reinterpret_cast<PIDLIST_ABSOLUTE>(p);
  }
  if (reenable && IsWindow(owner)) EnableWindow(owner, TRUE);
  ReturnToOwner(owner);
  return result;
}

BOOL WINAPI SHGetPathFromIDListA(PCIDLIST_ABSOLUTE pidl, LPSTR path) {
  auto* p = reinterpret_cast<const Pidl*>(pidl);
  // Lists without the magic are turned down, since their bytes hold no path in this layout.
  if (!p || !path || std::memcmp(p->magic, "TPID", 4) != 0) return FALSE;
  snprintf(path, MAX_PATH, "%s", p->path);
  return TRUE;
}

}  // extern "C"
