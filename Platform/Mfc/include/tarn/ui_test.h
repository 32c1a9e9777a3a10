// Test support of the window layer: pumping a thread's queue until it is idle,
// synthetic mouse and keyboard input at client points, the modal responder
// that answers message boxes, and screenshots of windows and of the desktop
// as PNG, compared with reviewed reference images.
//
//   tarn::ui::SetModalResponder([](const tarn::ui::ModalBox& b) { return IDYES; });
//   tarn::ui::Click(button, 5, 5);
//   tarn::ui::PumpUntilIdle();
//   EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(main), "main.png"));
//
// Set TARN_UPDATE_SCREENSHOTS=1 to rewrite the reference images for review.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::ui {

// ---- queues ---------------------------------------------------------------
// Dispatches this thread's messages (translating keys) until none is left,
// WM_PAINT and due timers included. `pre` may take a message before it is
// translated (return true: handled). Returns the number of messages handled;
// stops at WM_QUIT (left in the queue) or after `limit` messages.
int PumpUntilIdle(std::function<bool(MSG&)> pre = nullptr, int limit = 100000);

// ---- input ----------------------------------------------------------------
// Mouse input at a client point of `hwnd`, delivered to the window under that
// point (or the capture window) through the owner's queue, as the hardware
// would: moves, presses (double clicks inside the double-click time on the
// layer's clock for CS_DBLCLKS classes), releases, the wheel.
enum class Button { Left, Right, Middle };
void MouseMove(HWND hwnd, int x, int y);
void MouseDown(HWND hwnd, int x, int y, Button button = Button::Left);
void MouseUp(HWND hwnd, int x, int y, Button button = Button::Left);
void Click(HWND hwnd, int x, int y, Button button = Button::Left);
void Wheel(HWND hwnd, int x, int y, int delta);
// Keyboard input to the focus window (or the active window); the simulated key
// state follows (GetKeyState, GetAsyncKeyState).
void KeyDown(int vkey);
void KeyUp(int vkey);
// Presses the modifiers, then the key, and releases them in reverse order.
void PressKeys(std::initializer_list<int> keys);
void SetKeyDown(int vkey, bool down);  // state only, no message
// GetSystemMetrics(SM_REMOTESESSION / SM_REMOTECONTROL) answers.
void SetRemoteSession(bool remote);
// The window under a screen point, as the mouse finds it.
HWND HitTest(POINT screen);

// ---- message boxes ------------------------------------------------------------
// A message box, or a modal dialog or property sheet (`window` set, with the
// template id of a dialog), which the responder may drive by messages and
// input before it answers: for a dialog the answer is the button pressed
// (its WM_COMMAND) once the queued input is handled; a dialog still open
// after that is offered to the responder again (`round` counts).
// A file or folder dialog as the responder sees it, and what the user does
// in it: the filters switched to (each a type change, in order, reported
// even when the dialog is then cancelled) and the paths chosen.
struct FileRequest {
  bool save = false;
  bool folder = false;  // the folder browser
  bool multi = false;
  std::string title;
  std::vector<std::pair<std::string, std::string>> filters;  // description, patterns
  int filter_index = 0;                                      // one-based, as given
  std::string initial_dir;
  std::string file_name;
  DWORD flags = 0;
  // Filled by the responder:
  std::vector<int> type_changes;
  std::vector<std::string> chosen;  // full paths
};

struct ModalBox {
  HWND owner = nullptr;
  std::shared_ptr<FileRequest> file;  // file and folder dialogs
  HWND window = nullptr;
  int template_id = 0;
  int round = 0;
  std::string text;
  std::string caption;
  UINT type = 0;
  DWORD thread_id = 0;
  int answer = 0;  // 0 while open
};
// Called on the box's thread when a box opens; returns the answer, or 0 to
// leave the box open (answer it later with AnswerModal from any thread).
// Without a responder a box is unexpected: counted, answered with its default.
void SetModalResponder(std::function<int(const ModalBox&)> responder);
int UnexpectedModalCount();
void ResetUnexpectedModalCount();
std::vector<std::shared_ptr<ModalBox>> OpenModalBoxes();
bool AnswerModal(const std::shared_ptr<ModalBox>& box, int answer);
// For a responder answering a file or folder dialog: shows the layer's own
// dialog for the request (the one a display shows), lets `play` drive it
// once it is laid out and filled (input, screenshots), then presses its OK
// button when `play` answers IDOK (what the dialog holds then is chosen) and
// closes it. Returns the dialog's answer; the request's `chosen` and
// `type_changes` are filled as the dialog leaves them.
int PlayFileDialog(const ModalBox& box, const std::function<int(HWND)>& play);

// ---- menus ----------------------------------------------------------------
// Chooses the command of a popup menu that TrackPopupMenu opens (after
// WM_INITMENUPOPUP); 0 dismisses it. Without a chooser menus are dismissed.
void SetMenuChooser(std::function<UINT(HMENU)> chooser);

// ---- the X11 presenter ----------------------------------------------------------
// With DISPLAY set, top-level windows are shown as X windows.
bool PresenterRunning();
// Waits until everything drawn so far is on the X server and the X events
// received so far are delivered.
void FlushPresenter();
// Closes the presenter's windows and connection (before its server goes).
void StopPresenter();
// The X window (an XID) showing a top-level window, or 0.
unsigned long PresenterWindow(HWND hwnd);
// The virtual key the presenter posts for an X key (0: none): `base` is the
// key's keysym without modifiers, `keysym` and `text` what the X keyboard
// mapping makes of it with the modifiers held. TranslateMessage gives the
// key the character it typed on the display (without Ctrl or Alt), else the
// layout's character for the virtual key and the key state.
int VirtualKeyOfX(unsigned long base, unsigned long keysym, std::string_view text);

// ---- screenshots ----------------------------------------------------------------
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, rows top to bottom
  uint32_t At(int x, int y) const { return pixels[size_t(y) * width + x]; }
};
// The window as drawn (the whole window rectangle), or the desktop with every
// visible top-level window placed on it.
Image CaptureWindow(HWND hwnd);
Image CaptureClient(HWND hwnd);
Image CaptureDesktop();
// The part of an image inside `r` (clipped to it).
Image Crop(const Image& image, RECT r);
bool WritePng(const Image& image, const std::string& path);
bool ReadPng(const std::string& path, Image* image);
// Compares with a reference PNG (a path relative to TARN_SCREENSHOT_DIR when
// set at build time, else as given). On a mismatch writes `<name>.actual.png`
// and `<name>.diff.png` beside the working directory and returns false; with
// TARN_UPDATE_SCREENSHOTS=1 rewrites the reference and returns true.
bool MatchesReference(const Image& image, const std::string& reference, int tolerance = 0,
                      std::string* message = nullptr);

}  // namespace tarn::ui
