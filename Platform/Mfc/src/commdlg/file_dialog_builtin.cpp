// The file and folder dialogs shown when a display is present and no modal
// responder plays the user: a small dialog of the layer's own (the folder,
// its entries, the name field, the file types, OK and Cancel), used with the
// keyboard as any dialog (Tab, the arrows in the lists, Enter, Escape) or the
// mouse. A name naming a folder opens that folder instead of closing.
#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "dialog_template.h"
#include "tarn/paths.h"
#include "user_internal.h"

namespace tarn::ui {
namespace {

// Used by both the template and the handlers, and clear of IDOK and IDCANCEL, which share the same
// id space.
enum : WORD {
  kFolderText = 1001,
  kEntries = 1002,
  kName = 1003,
  kTypes = 1004,
};


// The state of one showing of the dialog. It lives on the stack of the function that runs the
// dialog, and the window keeps only a pointer to it, so it must outlive the window.
struct Run {
  std::shared_ptr<FileRequest> req;
  std::string folder;  // Windows form
  // Row for row what the entries list shows, so a selected row number indexes it directly.
  std::vector<std::string> entries;
  // 0 while the dialog is open; setting IDOK or IDCANCEL is what ends it.
  int result = 0;
};

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  char last = folder.back();
  return (last == '\\' || last == '/') ? folder + name : folder + "\\" + name;
}

// Only the start is looked at: a leading slash of either kind, or a colon in second place.
bool Absolute(const std::string& p) {
  return (!p.empty() && (p[0] == '\\' || p[0] == '/')) || (p.size() >= 2 && p[1] == ':');
}

bool IsFolder(const std::string& windows_path) {
  DWORD a = GetFileAttributesA(windows_path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Tries each pattern between semicolons, ignoring case: with "*.txt; *.log", B.LOG fails the first
// and matches the second once its leading space is cut. An empty list lets every name through.
bool Matches(const std::string& name, const std::string& patterns) {
  if (patterns.empty()) return true;
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t end = patterns.find(';', start);
    std::string p = patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
    p.erase(0, p.find_first_not_of(' '));
    // "*.*" is handled apart because fnmatch would demand a dot in the name, while here it means
    // all files.
    if (p == "*.*" || p == "*" || (!p.empty() && fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0))
      return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

int Selected(HWND dlg, int id) { return int(SendDlgItemMessageW(dlg, id, CB_GETCURSEL, 0, 0)); }

// The folder's entries: "[..]", then its folders in brackets, then the files
// the chosen type lets through (the folder browser lists folders only).
void Fill(HWND dlg, Run& run) {
  SetDlgItemTextA(dlg, kFolderText, run.folder.c_str());
  run.entries.clear();
  std::vector<std::string> folders, files;
  std::string patterns;
  int type = Selected(dlg, kTypes);
  // With no valid type selected the patterns stay empty, and Matches then accepts every file.
  if (type >= 0 && size_t(type) < run.req->filters.size()) patterns = run.req->filters[size_t(type)].second;
  if (auto posix = paths::ToPosix(run.folder)) {
    std::error_code ec;
    // The error-code forms do not throw, so a folder that cannot be read simply lists "[..]".
    for (std::filesystem::directory_iterator it(*posix, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      if (it->is_directory(ec))
        folders.push_back(name);
      else if (!run.req->folder && Matches(name, patterns))
        files.push_back(name);
      // The cut comes before sorting, so in a huge folder the rows are the first ones the iterator
      // gave, not the first by name.
      if (folders.size() + files.size() > 4096) break;  // a list, not an inventory
    }
  }
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  // The order here must equal the order of the rows added below; the combo has no sorting style
  // that would break the match.
  run.entries.push_back("[..]");
  for (auto& f : folders) run.entries.push_back("[" + f + "]");
  for (auto& f : files) run.entries.push_back(f);
  SendDlgItemMessageW(dlg, kEntries, CB_RESETCONTENT, 0, 0);
  for (auto& e : run.entries)
    SendDlgItemMessageA(dlg, kEntries, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e.c_str()));
}

// Text longer than the buffer is cut, and always terminated.
std::string TextOf(HWND dlg, int id) {
  char buf[MAX_PATH * 4] = {};
  GetDlgItemTextA(dlg, id, buf, sizeof buf);
  return buf;
}

std::string Parent(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
  size_t slash = f.find_last_of("\\/");
  if (slash == std::string::npos) return folder;
  std::string up = f.substr(0, slash);
  if (up.empty() || (up.size() == 2 && up[1] == ':')) up += "\\";
  return up;
}

// The folder is set before Fill, which reads it. For files the name field is emptied, so the next
// OK does not open the same folder again.
void Open(HWND dlg, Run& run, const std::string& folder) {
  run.folder = folder;
  SetDlgItemTextA(dlg, kName, run.req->folder ? folder.c_str() : "");
  Fill(dlg, run);
}

// OK: the names typed (several separated by ';' where several may be
// chosen), or a folder to open.
bool Accept(HWND dlg, Run& run) {
  std::string text = TextOf(dlg, kName);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Returning false keeps the dialog open, here and below.
  if (text.empty()) return false;
  if (run.req->folder) {
    // Existence is not checked here; SHBrowseForFolderA does that when its flags ask for it.
    run.req->chosen = {Absolute(text) ? text : Join(run.folder, text)};
    return true;
  }
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    // Without multiple selection a semicolon is an ordinary character of the name.
    size_t end = run.req->multi ? text.find(';', start) : std::string::npos;
    std::string n = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    n.erase(0, n.find_first_not_of(' '));
    // In C:\docs, "a.txt; D:\b.txt" gives C:\docs\a.txt and D:\b.txt.
    if (!n.empty()) names.push_back(Absolute(n) ? n : Join(run.folder, n));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Only a name standing alone opens a folder; among several names a folder is passed on like the
  // rest.
  if (names.size() == 1 && IsFolder(names[0])) {
    Open(dlg, run, names[0]);
    return false;
  }
  run.req->chosen = names;
  return !names.empty();
}

// Messages can arrive before WM_INITDIALOG has stored the pointer, so run may be null in the other
// cases. The procedure only records a result; the function that created the dialog destroys it.
INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  auto* run = reinterpret_cast<Run*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      run = reinterpret_cast<Run*>(lp);
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      FileRequest& req = *run->req;
      std::string name = req.file_name;
      if (Absolute(name) || name.find_first_of("\\/") != std::string::npos) {
        size_t slash = name.find_last_of("\\/");
        // A folder given by the request's initial_dir wins over the one in the file name; the name
        // loses its path either way.
        if (run->folder.empty()) run->folder = name.substr(0, slash);
        name = name.substr(slash + 1);
      }
      if (run->folder.empty()) {
        char cwd[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, cwd);
        run->folder = cwd;
      }
      for (auto& f : req.filters)
        SendDlgItemMessageA(dlg, kTypes, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.first.c_str()));
      // Turns the 1-based index into a row: with three filters, 0 gives row 0 and 9 gives row 2.
      // It must precede Fill, which reads the selection, and it sends no CBN_SELCHANGE, so it is
      // not recorded as a change by the user.
      if (!req.filters.empty())
        SendDlgItemMessageW(dlg, kTypes, CB_SETCURSEL,
                            WPARAM(std::clamp<int>(req.filter_index, 1, int(req.filters.size())) - 1), 0);
      Fill(dlg, *run);
      SetDlgItemTextA(dlg, kName, req.folder ? run->folder.c_str() : name.c_str());
      return TRUE;
    }
    case WM_COMMAND: {
      if (!run) return FALSE;
      WORD id = LOWORD(wp), code = HIWORD(wp);
      if (id == kTypes && code == CBN_SELCHANGE) {
        // Recorded 1-based, as nFilterIndex counts; RunFileDialog tells the hook after this dialog
        // returns.
        run->req->type_changes.push_back(Selected(dlg, kTypes) + 1);
        Fill(dlg, *run);
      } else if (id == kEntries && code == CBN_SELCHANGE) {
        int i = Selected(dlg, kEntries);
        if (i < 0 || size_t(i) >= run->entries.size()) return TRUE;
        const std::string& e = run->entries[size_t(i)];
        std::string path = e == "[..]"   ? Parent(run->folder)
                           : e[0] == '[' ? Join(run->folder, e.substr(1, e.size() - 2))
                                         : Join(run->folder, e);
        // A file's name goes to the field; a folder's path (opened by OK).
        SetDlgItemTextA(dlg, kName, e[0] == '[' || run->req->folder ? path.c_str() : e.c_str());
      } else if (id == IDOK && code == BN_CLICKED) {
        if (Accept(dlg, *run)) run->result = IDOK;
      } else if (id == IDCANCEL && code == BN_CLICKED) {
        run->result = IDCANCEL;
      }
      return TRUE;
    }
    // Handled as a cancel, and TRUE keeps the default handling from acting on the window as well.
    case WM_CLOSE:
      if (run) run->result = IDCANCEL;
      return TRUE;
  }
  return FALSE;
}

// The dialog for the request, laid out, filled and shown; null when it
// cannot be made.
HWND CreateFileDialogWindow(const ModalBox& box, Run& run) {
  // Must be set before the window is created, because WM_INITDIALOG runs inside that call and uses
  // both the request and the folder.
  run.req = box.file;
  FileRequest& req = *run.req;
  run.folder = req.initial_dir;
  bool types = !req.folder && !req.filters.empty();
  // The last argument is the number of items added below: eight, or ten with the type label and
  // its list. That extra row also accounts for the 18 units of added height.
  Template t(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | (box.owner ? 0 : DS_CENTER),
             240, types ? 96 : 78, box.caption, WORD(types ? 10 : 8));
  short y = 7;
  t.Item(kStatic, req.folder ? "Folder:" : "Look in:", WORD(-1), SS_LEFT, 7, y + 2, 42, 8);
  t.Item(kStatic, "", kFolderText, SS_LEFT | SS_PATHELLIPSIS | SS_NOPREFIX, 52, y + 2, 181, 8);
  // Created in tab order: the name field first, where the focus starts.
  t.Item(kStatic, req.folder ? "&Path:" : "File &name:", WORD(-1), SS_LEFT, 7, y + 38, 42, 8);
  t.Item(kEdit, "", kName, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_GROUP, 52, y + 36, 181, 14);
  t.Item(kStatic, req.folder ? "F&olders:" : "&Entries:", WORD(-1), SS_LEFT, 7, y + 20, 42, 8);
  // The height of a drop-down combo includes its opened list, hence 110 units in a dialog only 78
  // or 96 high.
  t.Item(kCombo, "", kEntries, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_GROUP, 52, y + 18, 181, 110);
  if (types) {
    t.Item(kStatic, "Files of &type:", WORD(-1), SS_LEFT, 7, y + 56, 44, 8);
    t.Item(kCombo, "", kTypes, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_GROUP, 52, y + 54, 181, 80);
  }
  short by = types ? 75 : 57;
  t.Item(kButton,
         req.folder ? "OK"
         : req.save ? "&Save"
                    : "&Open",
         IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, 129, by, 50, 14);
  t.Item(kButton, "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 183, by, 50, 14);
  HWND dlg = CreateDialogChecked(nullptr, t.data().data(), t.data().size(), box.owner, Proc,
                                 reinterpret_cast<LPARAM>(&run));
  if (!dlg) return nullptr;
  ShowWindow(dlg, SW_SHOW);
  UpdateWindow(dlg);
  return dlg;
}

}  // namespace

// Shows the dialog for one round and waits until Proc records a result. A request refused by
// RunFileDialog comes back here as a new window.
int RunBuiltInFileDialog(const std::shared_ptr<ModalBox>& box) {
  Run run;
  HWND dlg = CreateFileDialogWindow(*box, run);
  if (!dlg) return IDCANCEL;
  box->window = dlg;
  // When the loop reports true the dialog counts as cancelled, whatever result was recorded.
  if (RunModalLoop(dlg, [&] { return run.result != 0; })) run.result = IDCANCEL;
  // The folder last shown is where the next round starts.
  run.req->initial_dir = run.folder;
  // Cleared before the window goes, so the box does not keep a handle to a destroyed dialog.
  box->window = nullptr;
  if (IsWindow(dlg)) DestroyWindow(dlg);
  return run.result ? run.result : IDCANCEL;
}

// Lets a callback work the real dialog in place of a modal loop. The callback's answer is not
// returned as such: the outcome is what Proc recorded, and nothing recorded means cancel.
int PlayFileDialog(const ModalBox& box, const std::function<int(HWND)>& play) {
  if (!box.file) return IDCANCEL;
  Run run;
  HWND dlg = CreateFileDialogWindow(box, run);
  if (!dlg) return IDCANCEL;
  PumpUntilIdle();
  const int answer = play ? play(dlg) : IDCANCEL;
  PumpUntilIdle();
  // An IDOK answer presses the OK button if the dialog is still undecided, so the text goes
  // through Accept. If Accept opens a folder instead, no result is set and IDCANCEL is returned.
  if (!run.result && answer == IDOK && IsWindow(dlg))
    SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, IDOK)));
  const int result = run.result ? run.result : IDCANCEL;
  run.req->initial_dir = run.folder;
  if (IsWindow(dlg)) DestroyWindow(dlg);
  PumpUntilIdle();
  return result;
}

}  // namespace tarn::ui
