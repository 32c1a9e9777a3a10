/*
 * Supplies the host-backed memory functions, the selector routing and the default recorder
 * behaviour that a concrete recorder builds on. A selector reaches the controller's dispatch, then
 * the recorder's, which turns the integer parameter into the right record pointer and calls a
 * virtual method. The open and prepare records are copied into the recorder, and later steps read
 * callbacks and limits from those copies. The preview window hooks a given window; a locked map
 * from window handle to object lets the static window procedure find its instance.
 */
#include "Recorder.h"

#include <LogFile.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Null until setHostAllocator is called. Until then hostAllocate gives null and hostFree does
// nothing.
std::atomic<PrMemoryFunctions*> g_memory{nullptr};

// Guards the map below. Both are function-local statics, built on first use. The mutex is not
// recursive, so code that holds it must not call subclass or unsubclass.
std::mutex& windowLock() {
  static std::mutex lock;
  return lock;
}
std::map<HWND, CPrRecorder::CPreviewWindow*>& subclassedWindows() {
  static std::map<HWND, CPrRecorder::CPreviewWindow*> windows;
  return windows;
}

}  // namespace

void setHostAllocator(PrMemoryFunctions* memory) { g_memory = memory; }

void* hostAllocate(size_t size) {
  PrMemoryFunctions* memory = g_memory.load();
  // The host takes a 32-bit size. Without the bound, a request of 0x100000010 bytes would be cut
  // to 0x10 and still look successful.
  if (memory == nullptr || memory->newPtr == nullptr || size > 0x7FFFFFFF) return nullptr;
  return memory->newPtr(uint32_t(size));
}

void hostFree(void* block) {
  PrMemoryFunctions* memory = g_memory.load();
  if (block == nullptr || memory == nullptr || memory->disposePtr == nullptr) return;
  memory->disposePtr(static_cast<char*>(block));
}

void* HostAllocated::operator new(size_t size) noexcept { return hostAllocate(size); }
void* HostAllocated::operator new(size_t size, const std::nothrow_t&) noexcept { return hostAllocate(size); }
void HostAllocated::operator delete(void* block) noexcept { hostFree(block); }

// ---- controller ----

int32_t CPrRecorderController::setting(int32_t which) const {
  // Each link of the chain may be absent, and any gap reads as a setting of 0. A caller cannot
  // tell that from a real 0.
  if (m_stdParms == nullptr || m_stdParms->funcs == nullptr || m_stdParms->funcs->utility == nullptr ||
      m_stdParms->funcs->utility->getSetting == nullptr)
    return 0;
  return m_stdParms->funcs->utility->getSetting(which);
}

PrResult CPrRecorderController::dispatch(CPrRecorder* recorder, int32_t selector, intptr_t parameter) {
  if (recorder == nullptr) return 0;
  return recorder->dispatch(selector, parameter);
}

// ---- recorder base ----

CPrRecorder::~CPrRecorder() { delete m_preview; }

// The record is copied before the preview is created, because an override of createPreviewWindow
// may read the window from m_open. A preview that already exists is kept.
PrResult CPrRecorder::open(const PrRec2OpenRecord* record) {
  if (record) memcpy(&m_open, record, sizeof m_open);
  if (m_preview == nullptr) m_preview = createPreviewWindow();
  return 0;
}

PrResult CPrRecorder::prepRecord(const PrRec2PrepRecord* record) {
  if (record) memcpy(&m_prep, record, sizeof m_prep);
  return 0;
}

PrResult CPrRecorder::startRecord(PrRec2ResultPair* results) {
  m_results = results;
  m_framesDone = 0;
  // The host's callback can veto the start with a nonzero result. The count has been reset by
  // then.
  if (m_prep.startProc != nullptr && m_prep.startProc(m_prep.context) != 0) return rm2StartRefused;
  return 0;
}

PrResult CPrRecorder::serviceRecord() {
  // 9 reports that the frame limit is reached. The test against zero keeps a limit of 0 from
  // counting as reached before a frame is done.
  return m_framesDone != 0 && m_framesDone == m_prep.frameLimit ? PrResult(9) : PrResult(0);
}

PrResult CPrRecorder::stopRecord() {
  if (m_prep.statusProc != nullptr) m_prep.statusProc(m_prep.context, "                          ", 0);
  return 0;
}

// Zeroing the records also clears the callbacks, so a later start, stop or activation skips them.
// A second call finds nothing left to delete.
PrResult CPrRecorder::closeRecord() {
  memset(&m_open, 0, sizeof m_open);
  memset(&m_prep, 0, sizeof m_prep);
  m_results = nullptr;
  delete m_preview;
  m_preview = nullptr;
  return 0;
}

// Reports the current format to the host on activation. Without a format callback or a controller
// it just stores the flag.
PrResult CPrRecorder::setActive(bool on) {
  m_active = on;
  if (!on || m_open.formatProc == nullptr || m_controller == nullptr) return 0;
  // Setting 13 packs two values: the depth in the low 16 bits and a flag in bit 18. For example,
  // 0x00040018 gives depth 24 and flag 1.
  const int32_t code = m_controller->setting(13);
  const int32_t depth = code & 0xFFFF;
  const int32_t flag = (code >> 18) & 1;
  // A depth of 24 keeps the fixed 24 and 1; any other depth takes both values from settings 25 and
  // 26.
  PrRec2Depth values{depth, 24, 1};
  if (depth != 24) {
    values.value1 = m_controller->setting(25);
    values.value2 = m_controller->setting(26);
  }
  m_open.formatProc(m_open.context, m_controller->setting(21), m_controller->setting(22), m_controller->setting(1),
                    m_controller->setting(2), values, flag);
  return 0;
}

PrResult CPrRecorder::getSetupInfo(PrRec2SetupRecord* record) {
  if (record) {
    record->hasSetup = 0;
    record->enabled = 0;
  }
  return 0;
}

// Selectors without a case, 16 for example, return 0. Opening, closing and the audio format are
// handled by the controller and do not arrive here.
PrResult CPrRecorder::dispatch(int32_t selector, intptr_t parameter) {
  switch (selector) {
    case 4:
      return prepRecord(reinterpret_cast<const PrRec2PrepRecord*>(parameter));
    case 5:
      return startRecord(reinterpret_cast<PrRec2ResultPair*>(parameter));
    case 6:
      return serviceRecord();
    case 7:
      return stopRecord();
    case 8:
      return closeRecord();
    case 9:
      return stepRecord();
    case 10:
      return stillRecord();
    case 11:
      return showOptions(reinterpret_cast<PrRec2OptionsRecord*>(parameter));
    case 12:
      return setActive(parameter != 0);
    case 14:
      return idle();
    case 15:
      return setDisp(reinterpret_cast<PrRec2DisplayRecord*>(parameter));
    case 19:
      return getSetupInfo(reinterpret_cast<PrRec2SetupRecord*>(parameter));
    case 21:
      return queryInfo();
    default:
      return 0;
  }
}

// ---- preview window ----

CPrRecorder::CPreviewWindow::~CPreviewWindow() { unsubclass(); }

bool CPrRecorder::CPreviewWindow::subclass() {
  if (m_window == nullptr || !IsWindow(m_window)) return false;
  // A second hook would save windowProc as its own previous procedure, and passing a message on
  // would then recurse without end.
  if (m_previous != nullptr) return true;
  std::lock_guard<std::mutex> hold(windowLock());
  // The object is entered before the procedure is swapped, and the lock is held until m_previous
  // is set. A message handled on another thread waits in windowProc and then finds both.
  subclassedWindows()[m_window] = this;
  m_previous = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(m_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CPreviewWindow::windowProc)));
  return true;
}

void CPrRecorder::CPreviewWindow::unsubclass() {
  if (m_previous == nullptr) return;
  std::lock_guard<std::mutex> hold(windowLock());
  // The old procedure goes back only while ours is still the current one, so a later hook by
  // someone else is not cut off. If ours stays in such a chain, it finds no map entry and uses
  // DefWindowProcW.
  if (IsWindow(m_window) &&
      reinterpret_cast<WNDPROC>(GetWindowLongPtrW(m_window, GWLP_WNDPROC)) == &CPreviewWindow::windowProc)
    SetWindowLongPtrW(m_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_previous));
  subclassedWindows().erase(m_window);
  m_previous = nullptr;
}

// TRUE means that result is final and the window's earlier procedure does not see the message;
// FALSE passes the message on to it.
BOOL CPrRecorder::CPreviewWindow::processMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case WM_SIZE:
      result = onSize(wParam, lParam);
      return TRUE;
    case WM_DISPLAYCHANGE:
      result = onDisplayChange(wParam, lParam);
      return TRUE;
    case WM_ERASEBKGND:
      result = onEraseBackground(wParam, lParam);
      return TRUE;
    case WM_DESTROY:
      result = onDestroy(wParam, lParam);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK CPrRecorder::CPreviewWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CPreviewWindow* self = nullptr;
  {
    // The lock covers the lookup alone. A handler that leads to unsubclass takes the same lock and
    // would block if it were still held here.
    std::lock_guard<std::mutex> hold(windowLock());
    auto it = subclassedWindows().find(window);
    if (it != subclassedWindows().end()) self = it->second;
  }
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  LRESULT result = 0;
  if (self->processMessage(message, wParam, lParam, result)) return result;
  return CallWindowProcW(self->m_previous, window, message, wParam, lParam);
}
