// The window layer's private state: windows, classes, thread queues and GDI
// objects. Windows and GDI objects are objects of the Win32 layer's handle
// table; USER state is guarded by one lock that is never held while a window
// procedure runs.
#pragma once
#include <cairo.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/object.h"
#include "tarn/ui_test.h"
#include "tarn/utf.h"

namespace tarn::ui {

// ---- text -----------------------------------------------------------------
// Conversion is the Win32 layer's: malformed input becomes U+FFFD.
inline std::u16string Widen(std::string_view utf8) { return win32::Utf8ToUtf16(utf8); }
inline std::string Narrow(std::u16string_view utf16) { return win32::Utf16ToUtf8(utf16); }
std::u32string ToUtf32(std::u16string_view utf16);
std::u16string WidenN(LPCSTR s, int count);  // count < 0: up to the terminator
std::u16string CopyN(LPCWSTR s, int count);
std::u16string ResourceName(LPCWSTR s);  // "#123" for an integer resource
std::u16string ResourceName(LPCSTR s);

// ---- rectangles -----------------------------------------------------------
inline bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
inline RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (Empty(r)) r = RECT{0, 0, 0, 0};
  return r;
}
inline RECT Union(const RECT& a, const RECT& b) {
  if (Empty(a)) return b;
  if (Empty(b)) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}
inline RECT Offset(RECT r, int dx, int dy) {
  return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// ---- surfaces ---------------------------------------------------------------
// A 32-bit XRGB (or premultiplied ARGB) cairo image surface.
struct Surface {
  cairo_surface_t* s = nullptr;
  int width = 0;
  int height = 0;
  Surface(int w, int h, bool alpha = false);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  uint32_t* Row(int y) {
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                       size_t(y) * cairo_image_surface_get_stride(s));
  }
  int Stride() const { return cairo_image_surface_get_stride(s); }
  bool HasAlpha() const { return cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32; }
  // What was drawn since the presenter last took it (window surfaces), and,
  // while a presenter runs, a copy of the pixels made by the drawing thread
  // when it lets go of a DC, so that the presenter never reads the surface
  // while it is drawn.
  std::mutex dirty_lock;
  RECT dirty{};
  std::vector<uint32_t> shown;
  // `copy`: called by the thread that drew (the presenter only re-sends).
  void MarkDirty(RECT r, bool copy = true);
  // The dirty rectangle (empty when none) and its pixels, row by row.
  RECT TakeDirty(std::vector<uint32_t>* pixels);
};

// The presenter (presenter.h): the X11 driver, started with the first window
// surface when DISPLAY is set, shows each visible top-level window as an X
// window; headless otherwise.
void StartPresenterIfDisplay();
bool PresenterActive();

// ---- GDI objects --------------------------------------------------------------
class GdiObject : public win32::Object {
 public:
  explicit GdiObject(DWORD type) : win32::Object(win32::ObjectKind::Other), type(type) {}
  DWORD type;
  bool stock = false;
  int selected = 0;  // number of DCs it is selected into
};
class Brush : public GdiObject {
 public:
  Brush() : GdiObject(OBJ_BRUSH) {}
  bool null = false;
  COLORREF color = 0;
};
class Pen : public GdiObject {
 public:
  Pen() : GdiObject(OBJ_PEN) {}
  int style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
};
struct FontFace;
class Font : public GdiObject {
 public:
  Font() : GdiObject(OBJ_FONT) {}
  LOGFONTW log{};
  std::shared_ptr<FontFace> face;  // resolved on first use
};
class Bitmap : public GdiObject {
 public:
  Bitmap() : GdiObject(OBJ_BITMAP) {}
  std::shared_ptr<Surface> surface;
  int bits_per_pixel = 32;   // as created (1, 24 or 32); stored as 32-bit pixels
  void* dib_bits = nullptr;  // CreateDIBSection: the caller's view (bottom-up BGRX)
};
class Region : public GdiObject {
 public:
  Region() : GdiObject(OBJ_REGION) {}
  RECT rect{};
};

struct Window;
class DeviceContext : public GdiObject {
 public:
  DeviceContext(DWORD t) : GdiObject(t) {}
  std::shared_ptr<Surface> target;
  POINT origin{0, 0};     // device point (0, 0) in target pixels
  RECT clip{0, 0, 0, 0};  // in target pixels
  RECT base_clip{0, 0, 0, 0};
  HWND hwnd = nullptr;
  HBITMAP bitmap = nullptr;
  HPEN pen = nullptr;
  HBRUSH brush = nullptr;
  HFONT font = nullptr;
  COLORREF text_color = RGB(0, 0, 0);
  COLORREF bk_color = RGB(255, 255, 255);
  int bk_mode = OPAQUE;
  UINT text_align = TA_LEFT | TA_TOP;
  int stretch_mode = BLACKONWHITE;
  int rop2 = R2_COPYPEN;
  POINT pos{0, 0};
  POINT viewport{0, 0};
  struct Saved {
    RECT clip;
    HPEN pen;
    HBRUSH brush;
    HFONT font;
    COLORREF text_color, bk_color;
    int bk_mode;
    UINT text_align;
    int stretch_mode;
    POINT pos, viewport;
  };
  std::vector<Saved> saved;
};

std::shared_ptr<GdiObject> RefGdi(HGDIOBJ h);
std::shared_ptr<DeviceContext> RefDC(HDC h);
template <class T>
std::shared_ptr<T> RefAs(HGDIOBJ h, DWORD type) {
  auto o = RefGdi(h);
  if (!o || o->type != type) return nullptr;
  return std::static_pointer_cast<T>(o);
}
// A DC drawing into `target` with its origin and clip (window DCs).
HDC MakeWindowDC(HWND hwnd, std::shared_ptr<Surface> target, POINT origin, RECT clip);
void FillSurfaceRect(Surface& s, RECT r, COLORREF color);

// ---- windows ------------------------------------------------------------------
struct WndClass {
  std::u16string name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  bool unicode = false;
  int cls_extra = 0;
  int wnd_extra = 0;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  ATOM atom = 0;
  bool builtin = false;  // a standard class: a registration of the same name replaces it once
};

// A dialog from a template of `size` bytes (see CreateDialogIndirectParam).
HWND CreateDialogChecked(HINSTANCE instance, const void* data, size_t size, HWND owner, DLGPROC proc,
                         LPARAM param);

// The window procedure of a standard control class (upper-case name), or null.
WNDPROC ControlProcFor(const std::u16string& folded_name);

struct ThreadQueue;

struct Window : public win32::Object {
  Window() : win32::Object(win32::ObjectKind::Other) {}
  HWND handle = nullptr;
  std::shared_ptr<WndClass> cls;
  WNDPROC proc = nullptr;
  bool unicode = false;
  DWORD style = 0;
  DWORD ex_style = 0;
  std::u16string text;
  HWND parent = nullptr;       // child windows
  HWND owner = nullptr;        // top-level windows
  std::vector<HWND> children;  // top of the z-order first
  RECT rect{};                 // window rectangle, in the parent's client coordinates (screen for top level)
  RECT client{};               // client rectangle, in window coordinates
  LONG_PTR id = 0;             // control id, or the menu of a top-level window
  HMENU menu = nullptr;
  HMENU system_menu = nullptr;
  LONG_PTR user_data = 0;
  std::vector<uint8_t> extra;
  HINSTANCE instance = nullptr;
  DWORD thread_id = 0;
  std::shared_ptr<ThreadQueue> queue;
  RECT invalid{};
  bool erase = false;
  HFONT font = nullptr;
  bool destroying = false;
  bool gone = false;
  bool minimized = false;
  std::shared_ptr<Surface> surface;  // top-level windows
  std::shared_ptr<void> control;     // a standard control's or dialog's own state
};

std::recursive_mutex& UserLock();
std::shared_ptr<Window> RefWindow(HWND hwnd);        // null (ERROR_INVALID_WINDOW_HANDLE) when gone
std::shared_ptr<Window> RefWindowLocked(HWND hwnd);  // as above, caller holds UserLock
std::vector<HWND>& TopLevelWindows();                // top first
RECT ScreenRect(const Window& w);                    // window rectangle in screen coordinates
POINT ClientOrigin(const Window& w);                 // client (0, 0) in screen coordinates
Window* TopLevelOf(Window* w);
void EnsureSurface(Window& top);

// ---- thread queues ------------------------------------------------------------------
struct SentMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
  bool unicode;
  LRESULT result = 0;
  bool done = false;
  std::shared_ptr<ThreadQueue> sender;
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  int64_t period_ns;
  int64_t due_ns;
  TIMERPROC proc;
};

// A posted message; input messages carry the keyboard state as it was when
// they were made, which GetKeyState reports while they are handled.
struct Posted {
  MSG msg;
  std::shared_ptr<const std::array<uint8_t, 256>> keys;
  char16_t typed = 0;  // a display key's character (WM_KEYDOWN), see DisplayKey
  // A key from the keyboard: it goes to the window with the focus when the
  // thread takes it (keys typed ahead follow the focus the keys before them
  // moved), to `msg.hwnd` only when no window of the thread has the focus or
  // is active.
  bool to_focus = false;
};

struct ThreadQueue {
  DWORD thread_id = 0;
  std::mutex m;
  std::condition_variable cv;
  uint64_t wake_seq = 0;
  std::deque<Posted> posted;
  std::array<uint8_t, 256> keys{};  // the key state of the input message last retrieved
  bool has_keys = false;
  // The display key last retrieved and the character its keyboard typed.
  MSG typed_msg{};
  char16_t typed = 0;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  bool quit = false;
  int quit_code = 0;
  bool alive = true;
  int in_send = 0;
  MSG last{};
  void Wake() {
    {
      std::lock_guard<std::mutex> g(m);
      ++wake_seq;
    }
    cv.notify_all();
  }
};

std::shared_ptr<ThreadQueue> CurrentQueue();
// Waits until something reaches the queue after `seen` (its wake_seq read
// before looking), or a timer is due.
void WaitForMessages(ThreadQueue& q, uint64_t seen);
std::shared_ptr<ThreadQueue> QueueOf(DWORD thread_id);
void DropWindowMessages(Window& w);
// Runs the sent messages waiting for this thread's windows; true when any ran.
bool ProcessSentMessages(ThreadQueue& q);
LRESULT CallProc(Window* w, WNDPROC proc, bool proc_unicode, HWND hwnd, UINT msg, WPARAM wparam,
                 LPARAM lparam, bool caller_unicode);
LRESULT Send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, bool unicode);
bool Post(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Posts an input message with the current key state.
bool PostInput(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Posts a message retrieved before everything already queued (the character
// of a key, which comes before the keys typed after it).
bool PostNext(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Posts a key down typed on a display's keyboard with the character that
// keyboard's mapping gives it (0: none).
bool PostTypedKey(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, char16_t typed);
bool IsOwnerThread(const Window& w);

// ---- input state ------------------------------------------------------------------
struct InputState {
  HWND focus = nullptr;
  HWND capture = nullptr;
  HWND active = nullptr;
  POINT cursor{0, 0};
  uint8_t keys[256] = {};  // bit 7: down, bit 0: toggled
  HCURSOR cursor_shape = nullptr;
  bool remote_session = false;
  HWND last_click_hwnd = nullptr;
  UINT last_click_msg = 0;
  int64_t last_click_ns = -1;
  POINT last_click_pt{0, 0};
};
InputState& Input();  // guarded by UserLock

// The keyboard layout (US): the character `vk` types with those states (0:
// none), and the key that types `c` (0: none; `shift` says whether it needs
// Shift).
char16_t LayoutChar(UINT vk, bool shift, bool caps, bool ctrl);
UINT LayoutKeyOf(char16_t c, bool* shift);
// Input from a keyboard the layer did not see all of (a display's): the
// modifiers held and the Caps Lock toggle are set to what that keyboard
// says, without messages, before its next key is posted.
void MatchModifiers(bool shift, bool ctrl, bool alt, bool caps);
// A key of a display's keyboard, as KeyDown/KeyUp post keys, the key down
// with the character the display's keyboard mapping types with it:
// TranslateMessage gives that character rather than the layout's unless Ctrl
// or Alt is held.
void DisplayKey(int vkey, bool down, char16_t typed);
// The character of a display key retrieved last on this thread, 0 when `msg`
// is not that key.
char16_t TypedCharOf(const MSG& msg);

// ---- painting ------------------------------------------------------------------------
// The window (of this thread, inside `filter` when given) that waits for WM_PAINT.
HWND FindPaintWindow(DWORD thread_id, HWND filter);
void DrawNonClient(Window& w);

// ---- menus -----------------------------------------------------------------------------
void DestroyMenuTree(HMENU menu);

// Called on the creating thread for each new window before its first message
// (WM_NCCREATE): the framework attaches its object there.
using CreateHook = void (*)(HWND);
void SetCreateHook(CreateHook hook);

// Modal dialogs and sheets for the modal responder: opened (the responder is
// asked at once: its answer, or IDCANCEL for a dialog nobody expected), asked
// again when the dialog is idle and still open, closed.
std::shared_ptr<ModalBox> OpenModalDialog(HWND dialog, HWND owner, int template_id);
int AskModalAgain(const std::shared_ptr<ModalBox>& box);
int TakeModalAnswer(const std::shared_ptr<ModalBox>& box);
void CloseModalDialog(const std::shared_ptr<ModalBox>& box);
// Asks the responder about a box without a window (file and folder dialogs),
// listed as open meanwhile; nobody to ask: counted unexpected, the default.
int RespondModal(const std::shared_ptr<ModalBox>& box, int default_answer);
bool HasModalResponder();
bool Answered(const ModalBox& box);
// With a modal window gone, its owner is active again where nothing else
// is, as the platform activates the owner of the active window it destroys.
void ReturnToOwner(HWND owner);
// True when the person at a display answers modal windows: no responder, and
// the presenter runs (started here when DISPLAY is set).
bool PersonAnswers();
// The debug output's line for a box or dialog answered for nobody.
void LogUnattended(const std::string& kind, const std::string& caption, const std::string& text, int answer);
// The modal loop of a window of the layer's own (a message box, a file
// dialog, a popup menu; `dlg` null: none): this thread's messages, offered to
// `pre` first, then through the dialog manager of `dlg`, timers included,
// until `ended` says so or `dlg` goes; with the queue empty, `idle` is asked
// first and the loop waits only when it did nothing. True when a WM_QUIT
// ended it (put back for the outer loop). Every modal loop of the layer runs
// here.
bool RunModalLoop(HWND dlg, const std::function<bool()>& ended,
                  const std::function<bool(MSG&)>& pre = nullptr,
                  const std::function<bool()>& idle = nullptr);
// The modal loop of a dialog run by DialogBox or by the framework (its
// dialogs and property sheets): each message offered to `pre` (the dialog
// manager, or the framework's PreTranslateMessage chain), else translated and
// dispatched; with the queue empty, an answer of the modal responder presses
// its button (sent as `unicode` says), and one that keeps pressing in vain
// ends the dialog. A WM_QUIT ends it with IDCANCEL. The dialog's result (-1
// when it went without one).
INT_PTR RunModalDialog(HWND dlg, const std::shared_ptr<ModalBox>& box, const std::function<bool(MSG&)>& pre,
                       bool unicode);
// A message box's window, run modally with the person at the display; its
// answer (the default when a WM_QUIT ends it).
int RunMessageBoxWindow(const std::shared_ptr<ModalBox>& box);
// With a display and no responder, the file and folder dialogs are a small
// dialog of the layer's own, run modally: fills the request's choice and type
// changes as the responder would; IDOK or IDCANCEL.
int RunBuiltInFileDialog(const std::shared_ptr<ModalBox>& box);

// ---- images ---------------------------------------------------------------------------
// A device-independent bitmap (header, palette, bits) as a new 32-bit bitmap; null when malformed.
HBITMAP DibToBitmap(const uint8_t* data, size_t size);

// ---- resources --------------------------------------------------------------------------
const uint8_t* FindResourceData(HMODULE module, const std::u16string& type, const std::u16string& name,
                                size_t* size);

}  // namespace tarn::ui
