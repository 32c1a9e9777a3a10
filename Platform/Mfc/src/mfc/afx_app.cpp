// Threads and the application object of the framework.
#include <afxwin.h>

#include <string>

void AfxClearTempWindows();
void AfxClearTempGdi();

namespace {
CWinApp* g_app = nullptr;
thread_local CWinThread* t_thread = nullptr;

// Runs on the new thread. The thread procedure wins if there is one; otherwise InitInstance
// decides between the message loop and an immediate ExitInstance.
DWORD WINAPI ThreadEntry(LPVOID param) {
  auto* thread = static_cast<CWinThread*>(param);
  t_thread = thread;
  UINT code;
  if (thread->m_pfnThreadProc) {
    code = thread->m_pfnThreadProc(thread->m_pThreadParams);
  } else if (thread->InitInstance()) {
    code = UINT(thread->Run());
  } else {
    code = UINT(thread->ExitInstance());
  }
  // Delete comes last because it may free the thread object; the exit code is kept in a local for
  // that reason, and t_thread no longer points to the object by then.
  t_thread = nullptr;
  AfxClearTempWindows();
  AfxClearTempGdi();
  thread->Delete();
  return code;
}
}  // namespace

CWinThread::~CWinThread() {
  if (m_hThread) ::CloseHandle(m_hThread);
}

// A thread object starts one thread at most: m_hThread stays set after the thread ends, until the
// destructor closes it.
BOOL CWinThread::CreateThread(DWORD flags, UINT stack, LPSECURITY_ATTRIBUTES sa) {
  if (m_hThread) return FALSE;
  m_hThread = ::CreateThread(sa, stack, &ThreadEntry, this, flags, &m_nThreadID);
  return m_hThread != nullptr;
}

BOOL CWinThread::PreTranslateMessage(MSG* msg) {
  if (!msg->hwnd) return FALSE;
  CWnd* main = GetMainWnd();
  HWND stop = main ? main->m_hWnd : nullptr;
  // The window, then its parents up to the top-level window.
  for (HWND h = msg->hwnd; h; h = (::GetWindowLongA(h, GWL_STYLE) & WS_CHILD) ? ::GetParent(h) : nullptr) {
    CWnd* wnd = CWnd::FromHandlePermanent(h);
    if (wnd && wnd->PreTranslateMessage(msg)) return TRUE;
    // The main window has had its turn in this walk, so the fallback below must not offer it the
    // message again.
    if (h == stop) return FALSE;
  }
  // A message of another top-level window: the main window may still take
  // it (its accelerators).
  if (main && stop && ::IsWindow(stop)) return main->PreTranslateMessage(msg);
  return FALSE;
}

BOOL CWinThread::PumpMessage() {
  // GetMessageA gives 0 for WM_QUIT, whose wParam stays in m_msgCur and becomes the exit code in
  // ExitInstance.
  if (!::GetMessageA(&m_msgCur, nullptr, 0, 0)) return FALSE;
  if (!PreTranslateMessage(&m_msgCur)) {
    ::TranslateMessage(&m_msgCur);
    ::DispatchMessageA(&m_msgCur);
  }
  return TRUE;
}

BOOL CWinThread::OnIdle(LONG) {
  AfxClearTempWindows();
  AfxClearTempGdi();
  // FALSE ends the idle phase in Run after this one call; an override that returns TRUE is called
  // again while the queue stays empty.
  return FALSE;
}

int CWinThread::Run() {
  LONG idle_count = 0;
  bool idle = true;
  for (;;) {
    // Idle work runs only while the queue is empty. Once idle is false, the thread blocks in
    // GetMessageA inside PumpMessage instead of spinning here.
    while (idle && !::PeekMessageA(&m_msgCur, nullptr, 0, 0, PM_NOREMOVE))
      if (!OnIdle(idle_count++)) idle = false;
    do {
      if (!PumpMessage()) return ExitInstance();
      // Paints, timers and mouse moves don't start a new idle phase, so a steady timer alone does
      // not make OnIdle run after each tick.
      if (m_msgCur.message != WM_PAINT && m_msgCur.message != WM_TIMER && m_msgCur.message != WM_MOUSEMOVE) {
        idle = true;
        idle_count = 0;
      }
    } while (::PeekMessageA(&m_msgCur, nullptr, 0, 0, PM_NOREMOVE));
  }
}

int CWinThread::ExitInstance() { return int(m_msgCur.wParam); }

// The object may be gone when this returns; callers must not touch it afterwards.
void CWinThread::Delete() {
  if (m_bAutoDelete) delete this;
}

CWinApp::CWinApp(LPCSTR app_name) {
  // The first application object constructed is the one AfxGetApp returns; a later one does not
  // replace it.
  if (!g_app) g_app = this;
  m_bAutoDelete = FALSE;
  m_nThreadID = ::GetCurrentThreadId();
  if (app_name) {
    name_ = app_name;
  } else {
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    name_ = path;
    // The name is the program's file name without folder and last extension: C:\Tools\my.app.exe
    // gives my.app. A dot in first place is kept, so the name can't become empty through it.
    size_t slash = name_.find_last_of("\\/");
    if (slash != std::string::npos) name_.erase(0, slash + 1);
    size_t dot = name_.rfind('.');
    if (dot != std::string::npos && dot > 0) name_.erase(dot);
  }
  // Both pointers look into the strings, so they must be set again whenever name_ or cmdline_ is
  // assigned, as AfxWinMain does for the command line.
  m_pszAppName = name_.c_str();
  m_lpCmdLine = cmdline_.data();
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
  if (t_thread == this) t_thread = nullptr;
}

int CWinApp::ExitInstance() { return int(m_msgCur.wParam); }

HICON CWinApp::LoadIcon(UINT id) const { return ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id)); }
HICON CWinApp::LoadIcon(LPCSTR name) const { return ::LoadIconA(AfxGetResourceHandle(), name); }

CWinApp* AFXAPI AfxGetApp() { return g_app; }

CWinThread* AFXAPI AfxGetThread() {
  if (t_thread) return t_thread;
  // Covers code on the application's thread before AfxWinMain has set t_thread, such as
  // constructors of static objects.
  if (g_app && g_app->m_nThreadID == ::GetCurrentThreadId()) return g_app;
  return nullptr;
}

CWnd* AFXAPI AfxGetMainWnd() {
  CWinThread* thread = AfxGetThread();
  if (thread && thread->GetMainWnd()) return thread->GetMainWnd();
  // A thread without a main window of its own gets the application's.
  return g_app ? g_app->m_pMainWnd : nullptr;
}

HINSTANCE AFXAPI AfxGetInstanceHandle() {
  if (g_app && g_app->m_hInstance) return g_app->m_hInstance;
  return reinterpret_cast<HINSTANCE>(::GetModuleHandleA(nullptr));
}

HINSTANCE AFXAPI AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

int AFXAPI AfxWinMain(HINSTANCE instance, HINSTANCE, LPSTR cmdline, int show) {
  CWinApp* app = AfxGetApp();
  if (!app) return -1;
  app->m_hInstance = instance ? instance : reinterpret_cast<HINSTANCE>(::GetModuleHandleA(nullptr));
  app->cmdline_ = cmdline ? cmdline : "";
  app->m_lpCmdLine = app->cmdline_.data();
  app->m_nCmdShow = show;
  app->m_nThreadID = ::GetCurrentThreadId();
  CWinThread* outer = t_thread;
  t_thread = app;
  int code;
  if (!app->InitInstance()) {
    // A program that did its work in InitInstance (a dialog-based one, say)
    // ends here, leaving no window behind.
    if (app->m_pMainWnd && app->m_pMainWnd->m_hWnd) app->m_pMainWnd->DestroyWindow();
    code = app->ExitInstance();
  } else {
    code = app->Run();
  }
  t_thread = outer;
  return code;
}

BOOL AFXAPI AfxOleInit() { return SUCCEEDED(::CoInitialize(nullptr)); }

int AFXAPI AfxMessageBox(LPCSTR text, UINT type, UINT) {
  CWnd* main = AfxGetMainWnd();
  HWND owner = main && ::IsWindow(main->m_hWnd) ? main->m_hWnd : nullptr;
  LPCSTR caption = g_app ? g_app->m_pszAppName : "";
  return ::MessageBoxA(owner, text, caption, type);
}

int AFXAPI AfxMessageBox(UINT prompt_id, UINT type, UINT help_id) {
  CString text;
  text.LoadString(prompt_id);
  // The prompt's id stands in as the help id when none was given.
  return AfxMessageBox(text, type, help_id == UINT(-1) ? prompt_id : help_id);
}

CWinThread* AFXAPI AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority, UINT stack, DWORD flags,
                                  LPSECURITY_ATTRIBUTES sa) {
  if (!proc) return nullptr;
  auto* thread = new CWinThread(proc, param);
  // Created suspended in every case, so that the priority is set before the thread runs and while
  // the object surely still exists: a running thread may end and delete it. With m_bAutoDelete
  // set, a caller that needs the object later should pass CREATE_SUSPENDED and resume the thread
  // itself.
  if (!thread->CreateThread(flags | CREATE_SUSPENDED, stack, sa)) {
    delete thread;
    return nullptr;
  }
  thread->SetThreadPriority(priority);
  if (!(flags & CREATE_SUSPENDED)) thread->ResumeThread();
  return thread;
}
