// "Tarnfell RS232 Trigger": a utility panel that watches CTS of a serial
// port and runs a script file in the host on every rising edge.
#include <commdlg.h>
#include <max/max.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "resource.h"
#include "tfxio.h"

namespace tfxio {

namespace {

// Polls one serial port's CTS line from a 50 ms window timer and runs the script named in the
// panel when the line goes from low to high. BeginEditParams creates the page; its WM_INITDIALOG
// leads to Open, which lists the ports that can be opened, opens the current one and starts the
// timer. From then on Tick samples the line and decides, and RunScript compiles and evaluates the
// text from TriggerScriptText. The edge state sits in two file-level variables, and a single
// static object serves the panel.
constexpr UINT_PTR kTimer = 12345;
constexpr int IDC_SCRIPT = 1071, IDC_BROWSE = 1072, IDC_PORTS = 1073, IDC_STATE = 1074;

// True once the present high level has been dealt with, so a run needs it false; a tick that finds
// the line low clears it.
bool g_armed = false;
// Ticks still to skip after a run: 10 ticks of 50 ms are about half a second.
int g_hold_off = 0;

HANDLE OpenPort(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "COM%d", n);
  // Share mode 0 makes the open exclusive, so a port already held, here or by another program,
  // fails to open and comes back as null.
  HANDLE h = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool Cts(HANDLE port) {
  DWORD status = 0;
  return port && GetCommModemStatus(port, &status) && (status & MS_CTS_ON);
}

}  // namespace

// The script text: fileIn "<path>" with every backslash doubled, at most 1022 characters.
std::string TriggerScriptText(const char* path) {
  std::string text = "fileIn \"";
  // C:\a.ms becomes fileIn "C:\\a.ms", because a script string takes a single backslash as an
  // escape.
  for (const char* p = path; *p; ++p) text += *p == '\\' ? std::string("\\\\") : std::string(1, *p);
  text += "\"";
  // A 260 character path of nothing but backslashes gives 8 + 520 + 1 = 529, so paths from the
  // panel stay below the cut.
  if (text.size() > 1022) text.resize(1022);
  return text;
}

class MaxTrigger : public UtilityObj {
 public:
  void BeginEditParams(Interface* ip, IUtil* iu) override {
    ip_ = ip, iu_ = iu;
    panel_ = ip->AddRollupPage(ModuleInstance(), MAKEINTRESOURCEA(IDD_TRIGGER), &PanelProc,
                               "Tarnfell RS232 Trigger", reinterpret_cast<LPARAM>(this), 0, 4000);
  }
  void EndEditParams(Interface* ip, IUtil*) override {
    // Without ip_ RunScript refuses to run, so a call after the panel has closed does nothing.
    ip_ = nullptr, iu_ = nullptr;
    if (panel_) ip->DeleteRollupPage(panel_);
    panel_ = nullptr;
    ClosePort();
  }
  void SelectionSetChanged(Interface*, IUtil*) override {}
  // The host gets the address of the static g_trigger, so there is nothing to free.
  void DeleteThis() override {}
  void SetStartupParam(const TCHAR*) override {}

  bool RunScript(const char* path) {
    if (!ip_) return false;
    const std::string text = TriggerScriptText(path);
    init_thread_locals();
    MAXScript_TLS* tls = thread_locals();
    void* saved = tls->error_frame;
    int frame = 0;
    // The frame is a local, so both ways out put the saved pointer back before it goes out of
    // scope.
    tls->error_frame = &frame;
    StringStream source(text.c_str());
    try {
      Parser parser(tls->current_stdout);
      ip_->RedrawViews(ip_->GetTime(), 1);
      Value* code = parser.compile_all(&source);
      code->eval();
      source.close();
      ip_->RedrawViews(ip_->GetTime(), 4);
      tls->error_frame = saved;
      return true;
    } catch (...) {
      tls->error_frame = saved;
      source.close();
      return false;
    }
  }

 private:
  void ClosePort() {
    if (port_handle_) CloseHandle(port_handle_);
    port_handle_ = nullptr;
  }
  void RunFromPanel() {
    char path[261] = {};
    GetDlgItemTextA(panel_, IDC_SCRIPT, path, sizeof path);
    RunScript(path);
  }
  void Open(HWND page) {
    panel_ = page;
    HWND list = GetDlgItem(page, IDC_PORTS);
    for (int n = 0; n <= 9; ++n) {
      HANDLE h = OpenPort(n);
      if (!h) continue;
      CloseHandle(h);
      char text[16];
      std::snprintf(text, sizeof text, "COM %d", n);
      LRESULT i = SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
      // The item carries the port number because its index can differ: with ports 1 and 3 present
      // the indices are 0 and 1.
      SendMessageA(list, CB_SETITEMDATA, WPARAM(i), n);
    }
    const int count = int(SendMessageA(list, CB_GETCOUNT, 0, 0));
    int chosen = 0;
    for (int i = 0; i < count; ++i)
      if (int(SendMessageA(list, CB_GETITEMDATA, WPARAM(i), 0)) == port_) chosen = i;
    if (count > 0) {
      SendMessageA(list, CB_SETCURSEL, WPARAM(chosen), 0);
      ClosePort();
      port_handle_ = OpenPort(port_);
      SetTimer(page, kTimer, 50, nullptr);
      // A line already high on opening counts as dealt with, so the first run waits for it to fall
      // and rise.
      g_armed = Cts(port_handle_);
      g_hold_off = 0;
    } else {
      EnableWindow(list, FALSE);
    }
  }
  void Browse(HWND page) {
    char name[MAX_PATH + 1] = {};
    GetDlgItemTextA(page, IDC_SCRIPT, name, sizeof name);
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = page;
    ofn.lpstrFilter = "MAXScript files\0*.MS\0All files\0*.*\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = name;
    ofn.nMaxFile = sizeof name;
    ofn.lpstrDefExt = "MS";
    ofn.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    BOOL ok = GetOpenFileNameA(&ofn);
    if (!ok && CommDlgExtendedError() == 0x3002) {  // the starting name is not valid
      name[0] = 0;
      ok = GetOpenFileNameA(&ofn);
    }
    if (ok) SetDlgItemTextA(page, IDC_SCRIPT, name);
  }
  void Tick(HWND page) {
    const bool level = Cts(port_handle_);
    SetDlgItemTextA(page, IDC_STATE, level ? "High" : "Low");
    if (g_hold_off > 0) {
      --g_hold_off;
    } else if (level && !g_armed) {
      RunFromPanel();
      g_armed = true;
      g_hold_off = 10;
    }
    // Also done during the hold-off: a line that fell and rose in it and is still high afterwards
    // runs the script on the first free tick.
    if (!level) g_armed = false;
  }
  static INT_PTR CALLBACK PanelProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<MaxTrigger*>(GetWindowLongPtrA(page, DWLP_USER));
    switch (message) {
      case WM_INITDIALOG:
        self = reinterpret_cast<MaxTrigger*>(lparam);
        SetWindowLongPtrA(page, DWLP_USER, lparam);
        self->Open(page);
        return TRUE;
      case WM_COMMAND:
        if (!self) return FALSE;
        if (LOWORD(wparam) == IDOK) {
          self->RunFromPanel();
          return TRUE;
        }
        if (LOWORD(wparam) == IDC_BROWSE) {
          self->Browse(page);
          return TRUE;
        }
        if (LOWORD(wparam) == IDC_PORTS && HIWORD(wparam) == CBN_SELCHANGE) {
          HWND list = GetDlgItem(page, IDC_PORTS);
          LRESULT i = SendMessageA(list, CB_GETCURSEL, 0, 0);
          // CB_GETCURSEL answers a negative value when nothing is selected; the current port then
          // stays.
          int n = i < 0 ? self->port_ : int(SendMessageA(list, CB_GETITEMDATA, WPARAM(i), 0));
          if (n != self->port_) {
            self->ClosePort();
            self->port_ = n;
            self->port_handle_ = OpenPort(n);
          }
          return TRUE;
        }
        return FALSE;
      case WM_TIMER:
        if (!self || wparam != kTimer) return FALSE;
        self->Tick(page);
        return TRUE;
      case WM_DESTROY:
        KillTimer(page, kTimer);
        return FALSE;
    }
    return FALSE;
  }

  Interface* ip_ = nullptr;
  IUtil* iu_ = nullptr;
  HWND panel_ = nullptr;
  int port_ = 1;
  HANDLE port_handle_ = nullptr;
};

namespace {
MaxTrigger g_trigger;

class MaxTriggerClassDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 1; }
  void* Create(BOOL) override { return &g_trigger; }
  const TCHAR* ClassName() override { return "Tarnfell RS232 Trigger"; }
  SClass_ID SuperClassID() override { return UTILITY_CLASS_ID; }
  Class_ID ClassID() override { return Class_ID(0x4EF35B9B, 0x50E7512A); }
  const TCHAR* Category() override { return ""; }
};
MaxTriggerClassDesc g_trigger_desc;
}  // namespace

ClassDesc* TriggerClassDesc() { return &g_trigger_desc; }

}  // namespace tfxio
