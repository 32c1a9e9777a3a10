// Window classes and windows: creation and destruction, the tree, geometry,
// state and window data, and the default window procedure.
#include <algorithm>
#include <cstring>

#include "user_internal.h"

namespace tarn::ui {
namespace {

// Keeps the window classes and the window tree, and carries each window from creation through
// changes of geometry, state and text to destruction, with a default procedure for messages. The
// class table, the top-level list and the window fields are shared between threads under UserLock,
// which is recursive. The code here leaves its own lock scopes before it sends a message, because
// a handler may call back in or destroy the window. For the same reason liveness is tested again
// after sends, while a shared reference keeps the Window object itself valid. Geometry flows one
// way: NonClient gives the frame, UpdateClient derives the client area from it, and ScreenRect and
// ClientOrigin turn both into screen positions.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kCaption = 22;
constexpr int kBorder = 1;
constexpr int kFixedFrame = 3;
constexpr int kSizeFrame = 4;
constexpr int kMenuBar = 19;
constexpr int kEdge = 2;

// Entries are shared because each window keeps a pointer to its class, so erasing an entry does
// not pull the class from under windows already made from it. Atoms count up from 0xC000, and an
// erased class does not give its atom back.
struct ClassTable {
  std::vector<std::shared_ptr<WndClass>> classes;
  ATOM next_atom = 0xC000;
};
// Allocated once and not freed, so the table is still there for code that runs during static
// destruction. Callers hold UserLock while they use it.
ClassTable& Classes() {
  static ClassTable* t = new ClassTable;
  return *t;
}

// Folds ASCII letters only, so "Edit" and "EDIT" match while letters outside a to z must match
// exactly. Both sides of a class comparison have to go through here.
std::u16string Fold(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return s;
}

// Class names may be atoms.
std::u16string ClassKey(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) {
    // The atom is turned back into its class name by a linear search, so atom and string callers
    // end up with the same folded key. The search reads the class table, so the caller must hold
    // UserLock.
    ATOM atom = ATOM(reinterpret_cast<ULONG_PTR>(name));
    for (auto& c : Classes().classes)
      if (c->atom == atom) return Fold(c->name);
    return u"";
  }
  return Fold(name);
}

// The key must already be folded. Stored names keep the case they were registered with, since
// GetClassNameW hands them back as they are, and are folded again for each comparison.
std::shared_ptr<WndClass> FindClass(const std::u16string& key) {
  for (auto& c : Classes().classes)
    if (Fold(c->name) == key) return c;
  return nullptr;
}

LRESULT CALLBACK StaticDefProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// The system classes the layer knows without registration; UI1's controls
// replace their procedures by registering the same names.
void EnsureSystemClasses() {
  // The initialiser of a local static runs once, so later calls cost only a check. It fills the
  // class table, and the callers here already hold UserLock.
  static bool done = [] {
    for (const char16_t* n : {u"#32770", u"Static", u"Button", u"Edit", u"ComboBox", u"ListBox", u"ScrollBar",
                              u"msctls_progress32", u"msctls_updown32"}) {
      auto c = std::make_shared<WndClass>();
      c->name = n;
      c->proc = StaticDefProc;
      c->builtin = true;
      if (WNDPROC p = ControlProcFor(Fold(n))) c->proc = p;
      // This comes after the ControlProcFor lookup, so the dialog class gets DefDlgProcW whatever
      // that returned. With 8-byte pointers the three dialog slots end at offset 24, which fits in
      // the 30 bytes and so passes the bounds test in GetLong and SetLong.
      if (c->name == u"#32770") {
        c->proc = DefDlgProcW;
        c->wnd_extra = 30;  // DWLP_MSGRESULT, DWLP_DLGPROC, DWLP_USER
      }
      c->unicode = true;
      c->style = CS_DBLCLKS;
      c->atom = Classes().next_atom++;
      Classes().classes.push_back(c);
    }
    return true;
  }();
  (void)done;
}

// Adds a copy of the class under the lock and returns its new atom, or 0 if the name is taken.
// Names are compared folded, so registering "EDIT" meets an existing "Edit".
ATOM Register(const WndClass& in) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  EnsureSystemClasses();
  auto& t = Classes();
  std::u16string key = Fold(in.name);
  for (auto it = t.classes.begin(); it != t.classes.end(); ++it) {
    if (Fold((*it)->name) == key) {
      // A registration replaces a built-in class of the same name once.
      if ((*it)->builtin) {
        // Erasing invalidates the iterator, so the loop must end here. Windows already created
        // from the built-in class keep it, and the procedure they copied from it; only later
        // windows get the replacement.
        t.classes.erase(it);
        break;
      }
      SetLastError(1410);  // ERROR_CLASS_ALREADY_EXISTS
      return 0;
    }
  }
  auto c = std::make_shared<WndClass>(in);
  c->atom = t.next_atom++;
  t.classes.push_back(c);
  return c->atom;
}

struct Frame {
  int left, top, right, bottom;
};

// Computes how far the frame reaches in on each side. The border kinds exclude one another and the
// thickest wins; the client edge, the caption and the menu bar are added on top. A sizing frame
// with caption and menu gives 4 on three sides and 4 + 22 + 19 = 45 at the top.
Frame NonClient(DWORD style, DWORD ex_style, bool menu) {
  Frame f{0, 0, 0, 0};
  int b = 0;
  if (style & WS_THICKFRAME)
    b = kSizeFrame;
  else if ((style & WS_DLGFRAME) || (ex_style & WS_EX_DLGMODALFRAME))
    b = kFixedFrame;
  else if (style & WS_BORDER)
    b = kBorder;
  if (ex_style & WS_EX_CLIENTEDGE) b += kEdge;
  f.left = f.top = f.right = f.bottom = b;
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so both must be set; a plain
  // nonzero test would give a merely bordered window a caption.
  if ((style & WS_CAPTION) == WS_CAPTION) f.top += kCaption;
  if (menu) f.top += kMenuBar;
  return f;
}

// Derives the client area, relative to the window's own top left corner. It must run again after
// any change to the rectangle, either style word or the menu. A child's menu field is ignored.
void UpdateClient(Window& w) {
  Frame f = NonClient(w.style, w.ex_style, !(w.style & WS_CHILD) && w.menu);
  int width = w.rect.right - w.rect.left, height = w.rect.bottom - w.rect.top;
  // The clamps keep the client area from turning inside out in a window smaller than its frame: a
  // width of 5 with borders of 4 gives left 4 and right max(4, 1) = 4, an empty area.
  w.client = RECT{f.left, f.top, std::max(f.left, width - f.right), std::max(f.top, height - f.bottom)};
}

void SendNotify(HWND h, UINT msg, WPARAM wp, LPARAM lp) { Send(h, msg, wp, lp, true); }

// Tells the direct parent that a child is created or destroyed, unless the child opted out. The
// event is in the low word and the child's id in the high word, so WM_DESTROY (2) for id 5 arrives
// as 0x00050002. Only 16 bits of the id fit.
void ParentNotify(Window& w, UINT event) {
  if (!(w.style & WS_CHILD) || (w.ex_style & WS_EX_NOPARENTNOTIFY) || !w.parent) return;
  Send(w.parent, WM_PARENTNOTIFY, MAKEWPARAM(event, w.id), reinterpret_cast<LPARAM>(w.handle), true);
}

// Kept per thread, so a hook sees only the windows its own thread creates. It stays set, for
// nested creations too, until SetCreateHook is called again.
thread_local CreateHook t_create_hook = nullptr;

// Builds the window in two stages. Under the lock it checks the arguments, fills the object and
// links it into the tree; with the lock released it sends the creation messages, any of which may
// refuse or destroy the window. Returns null on failure.
HWND Create(DWORD ex_style, const std::u16string& class_key, const std::u16string& name, DWORD style, int x,
            int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param,
            bool unicode) {
  std::shared_ptr<Window> w = std::make_shared<Window>();
  {
    // One lock covers the lookups and the linking, so neither the class nor the parent can go away
    // in between. The early returns need no cleanup, because nothing refers to the new object
    // until it is inserted.
    std::lock_guard<std::recursive_mutex> g(UserLock());
    EnsureSystemClasses();
    auto cls = FindClass(class_key);
    if (!cls) {
      SetLastError(1407);  // ERROR_CANNOT_FIND_WND_CLASS
      return nullptr;
    }
    std::shared_ptr<Window> p;
    // HWND_MESSAGE does not resolve to a window, so it counts as having no parent. Together with
    // WS_CHILD it is therefore refused just below.
    if (parent && parent != HWND_MESSAGE) {
      p = RefWindowLocked(parent);
      if (!p) return nullptr;
    }
    if ((style & WS_CHILD) && !p) {
      SetLastError(1406);  // ERROR_TLW_WITH_WSCHILD
      return nullptr;
    }
    w->cls = cls;
    // The procedure and its text encoding are copied from the class, so SetLong can replace them
    // for one window without touching others of that class.
    w->proc = cls->proc;
    w->unicode = cls->unicode;
    w->text = name;
    w->instance = instance;
    w->extra.assign(size_t(std::max(0, cls->wnd_extra)), 0);
    if (!(style & (WS_CHILD | WS_POPUP))) style |= WS_CAPTION | WS_CLIPSIBLINGS;  // overlapped windows
    // Visibility is held back here, although the local style keeps the bit for the creation
    // structures. ShowWindow at the end then sees a real change from hidden to shown and does its
    // notifying and repainting.
    w->style = style & ~WS_VISIBLE;
    w->ex_style = ex_style;
    w->thread_id = GetCurrentThreadId();
    w->queue = CurrentQueue();
    if (style & WS_CHILD) {
      w->parent = parent;
      // For a child the menu argument carries the control id, not a menu.
      w->id = reinterpret_cast<LONG_PTR>(menu);
    } else {
      // An owner is always raised to its top-level window: a popup created with a button as parent
      // is owned by the dialog around that button.
      w->owner = p ? TopLevelOf(p.get())->handle : nullptr;
      w->menu = menu;
    }
    // A default x discards y as well, and a default width discards the height, so each pair is
    // taken whole: x = CW_USEDEFAULT with y = 50 places the window at 0, 0.
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) width = 640, height = 480;
    w->rect = RECT{x, y, x + std::max(0, width), y + std::max(0, height)};
    UpdateClient(*w);
    // The handle exists only from here on, and the sibling lists below store handles, so the
    // object has to be inserted first.
    w->handle = static_cast<HWND>(tarn::win32::InsertObject(w));
    // A new child goes below its siblings, so that the first created is the
    // first child (a dialog's tab order); a new top-level window goes on top.
    if (style & WS_CHILD)
      p->children.push_back(w->handle);
    else  // top-level, owned or not
      TopLevelWindows().insert(TopLevelWindows().begin(), w->handle);
  }
  HWND h = w->handle;
  // CREATESTRUCT lists height before width and y before x, the reverse of the parameter order. The
  // string pointers refer to the window's own text and to its class, which w keeps alive.
  CREATESTRUCTW cw{param,
                   instance,
                   menu,
                   parent,
                   height,
                   width,
                   y,
                   x,
                   LONG(style),
                   w->text.c_str(),
                   w->cls->name.c_str(),
                   ex_style};
  // These copies must outlive both creation messages, because the narrow structure points into
  // their buffers.
  std::string name8 = Narrow(w->text), class8 = Narrow(w->cls->name);
  CREATESTRUCTA ca{param, instance, menu,        parent,        height,         width,
                   y,     x,        LONG(style), name8.c_str(), class8.c_str(), ex_style};
  // The window's own encoding, taken from its class, decides which structure is sent. Which of the
  // two creation functions the caller used does not matter.
  LPARAM cs = w->unicode ? reinterpret_cast<LPARAM>(&cw) : reinterpret_cast<LPARAM>(&ca);
  // The hook gets the handle before the first message, so whatever it changes on the window is in
  // place when WM_NCCREATE arrives.
  if (CreateHook hook = t_create_hook) hook(h);
  // Zero here refuses the window. The default procedure answers TRUE, so a procedure that handles
  // this message itself must return nonzero. The window is already linked in, hence the full
  // DestroyWindow.
  if (!Send(h, WM_NCCREATE, 0, cs, w->unicode)) {
    DestroyWindow(h);
    return nullptr;
  }
  // A handler may have destroyed the window and still returned success. The reference in w keeps
  // the memory valid, but the handle is then dead.
  if (!IsWindow(h)) return nullptr;
  if (Send(h, WM_CREATE, 0, cs, w->unicode) == -1 || !IsWindow(h)) {
    if (IsWindow(h)) DestroyWindow(h);
    SetLastError(1400);
    return nullptr;
  }
  // Read after WM_CREATE, so that a handler which resized or restyled the window is reported with
  // its final client area.
  RECT rc = w->client;
  SendNotify(h, WM_SIZE, 0, MAKELPARAM(rc.right - rc.left, rc.bottom - rc.top));
  SendNotify(h, WM_MOVE, 0, MAKELPARAM(w->rect.left + rc.left, w->rect.top + rc.top));
  ParentNotify(*w, WM_CREATE);
  if (!IsWindow(h)) return nullptr;
  // Shown last, once the window has been sized and its parent informed. Showing sends messages
  // too, so the handle is tested once more before it is returned.
  if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
  return IsWindow(h) ? h : nullptr;
}

// Appends the window before its children, at every level. DestroyWindow depends on this order:
// forwards it reaches parents first, backwards it reaches leaves first. The caller holds UserLock.
void CollectTree(HWND h, std::vector<HWND>& out) {
  auto w = RefWindowLocked(h);
  if (!w) return;
  out.push_back(h);
  for (HWND c : w->children) CollectTree(c, out);
}

}  // namespace

void SetCreateHook(CreateHook hook) { t_create_hook = hook; }

// The order is the stacking order, front topmost. Finding, walking and restacking of top-level
// windows all use this one list.
std::vector<HWND>& TopLevelWindows() {
  static std::vector<HWND>* v = new std::vector<HWND>;
  return *v;
}

// Climbs while the window is a child with a parent that still resolves, and returns the last
// window reached. The result is a borrowed pointer, so use it only while UserLock is held. Null in
// gives null out.
Window* TopLevelOf(Window* w) {
  while (w && (w->style & WS_CHILD) && w->parent) {
    auto p = RefWindowLocked(w->parent);
    if (!p) break;
    w = p.get();
  }
  return w;
}

// Calls ClientOrigin on the parent, which calls back here, so the pair climbs to the top-level
// window. A child's rectangle is relative to its parent's client area: a child at 10, 10 in a
// window at 100, 100 whose client area starts at 4, 26 lies at 114, 136 on the screen.
RECT ScreenRect(const Window& w) {
  RECT r = w.rect;
  if ((w.style & WS_CHILD) && w.parent) {
    auto p = RefWindowLocked(w.parent);
    if (p) {
      POINT o = ClientOrigin(*p);
      r = Offset(r, o.x, o.y);
    }
  }
  return r;
}

POINT ClientOrigin(const Window& w) {
  RECT r = ScreenRect(w);
  return POINT{r.left + w.client.left, r.top + w.client.top};
}

// Makes the top-level window's drawing surface match its size. A new surface is made only when the
// size differs; the old pixels are not carried over, so the new one starts as plain face colour
// and wholly dirty. Sizes are raised to at least 1, so an empty window still gets a surface.
void EnsureSurface(Window& top) {
  int width = std::max<LONG>(1, top.rect.right - top.rect.left),
      height = std::max<LONG>(1, top.rect.bottom - top.rect.top);
  if (!top.surface || top.surface->width != width || top.surface->height != height) {
    auto s = std::make_shared<Surface>(width, height);
    FillSurfaceRect(*s, RECT{0, 0, width, height}, GetSysColor(COLOR_BTNFACE));
    StartPresenterIfDisplay();
    s->MarkDirty(RECT{0, 0, width, height});
    top.surface = s;
  }
}

}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
  // 87 is ERROR_INVALID_PARAMETER. The procedure is required because Create copies it into every
  // window of the class.
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(87);
    return 0;
  }
  WndClass c;
  c.name = IS_INTRESOURCE(wc->lpszClassName) ? u"" : std::u16string(wc->lpszClassName);
  c.style = wc->style;
  c.proc = wc->lpfnWndProc;
  // The registering function fixes the encoding: windows of this class receive UTF-16 text in
  // their messages, while those registered through the narrow function receive narrow text.
  c.unicode = true;
  c.cls_extra = wc->cbClsExtra;
  c.wnd_extra = wc->cbWndExtra;
  c.instance = wc->hInstance;
  c.icon = wc->hIcon;
  c.cursor = wc->hCursor;
  c.background = wc->hbrBackground;
  return Register(c);
}

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* wc) {
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(87);
    return 0;
  }
  WndClass c;
  c.name = Widen(wc->lpszClassName);
  c.style = wc->style;
  c.proc = wc->lpfnWndProc;
  c.unicode = false;
  c.cls_extra = wc->cbClsExtra;
  c.wnd_extra = wc->cbWndExtra;
  c.instance = wc->hInstance;
  c.icon = wc->hIcon;
  c.cursor = wc->hCursor;
  c.background = wc->hbrBackground;
  return Register(c);
}

ATOM WINAPI RegisterClassW(const WNDCLASSW* wc) {
  if (!wc) return 0;
  // The older structure lacks the size and small icon fields; they are filled in here so that one
  // function does the checks and the copying.
  WNDCLASSEXW x{sizeof(x), wc->style,   wc->lpfnWndProc,   wc->cbClsExtra,   wc->cbWndExtra,    wc->hInstance,
                wc->hIcon, wc->hCursor, wc->hbrBackground, wc->lpszMenuName, wc->lpszClassName, nullptr};
  return RegisterClassExW(&x);
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
  if (!wc) return 0;
  WNDCLASSEXA x{sizeof(x), wc->style,   wc->lpfnWndProc,   wc->cbClsExtra,   wc->cbWndExtra,    wc->hInstance,
                wc->hIcon, wc->hCursor, wc->hbrBackground, wc->lpszMenuName, wc->lpszClassName, nullptr};
  return RegisterClassExA(&x);
}

// Removes only the table entry. Existing windows share ownership of the class and go on working,
// but new ones can no longer find it. The instance plays no part in the match.
BOOL WINAPI UnregisterClassW(LPCWSTR name, HINSTANCE) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  std::u16string key = ClassKey(name);
  auto& v = Classes().classes;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (Fold((*it)->name) == key) {
      v.erase(it);
      return TRUE;
    }
  SetLastError(1411);
  return FALSE;
}

BOOL WINAPI UnregisterClassA(LPCSTR name, HINSTANCE instance) {
  if (IS_INTRESOURCE(name)) return UnregisterClassW(reinterpret_cast<LPCWSTR>(name), instance);
  return UnregisterClassW(Widen(name).c_str(), instance);
}

BOOL WINAPI GetClassInfoW(HINSTANCE, LPCWSTR name, LPWNDCLASSW wc) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  EnsureSystemClasses();
  auto c = FindClass(ClassKey(name));
  if (!c) {
    SetLastError(1411);
    return FALSE;
  }
  // A null structure makes this a plain test of existence. The name handed out points into the
  // table's entry, so it is good only as long as that class lives.
  if (wc) {
    *wc = WNDCLASSW{c->style, c->proc,   c->cls_extra,  c->wnd_extra, c->instance,
                    c->icon,  c->cursor, c->background, nullptr,      c->name.c_str()};
  }
  return c->atom;
}

BOOL WINAPI GetClassInfoA(HINSTANCE instance, LPCSTR name, LPWNDCLASSA wc) {
  WNDCLASSW w;
  std::u16string n = IS_INTRESOURCE(name) ? u"" : Widen(name);
  BOOL ok = GetClassInfoW(instance, IS_INTRESOURCE(name) ? reinterpret_cast<LPCWSTR>(name) : n.c_str(), &w);
  // The local structure is filled only on success, so it must not be read otherwise. The name
  // returned is the caller's own pointer, because the wide one found in the table cannot go into a
  // narrow structure.
  if (ok && wc) {
    *wc = WNDCLASSA{w.style, w.lpfnWndProc, w.cbClsExtra,    w.cbWndExtra, w.hInstance,
                    w.hIcon, w.hCursor,     w.hbrBackground, nullptr,      name};
  }
  return ok;
}

int WINAPI GetClassNameW(HWND hwnd, LPWSTR name, int max) {
  auto w = RefWindow(hwnd);
  if (!w || !name || max <= 0) return 0;
  // The maximum includes the terminator: with 5, "Button" is cut to "Butt" and 4 is returned.
  int n = std::min<int>(max - 1, int(w->cls->name.size()));
  std::copy_n(w->cls->name.data(), n, name);
  name[n] = 0;
  return n;
}

int WINAPI GetClassNameA(HWND hwnd, LPSTR name, int max) {
  auto w = RefWindow(hwnd);
  if (!w || !name || max <= 0) return 0;
  std::string s = Narrow(w->cls->name);
  int n = std::min<int>(max - 1, int(s.size()));
  std::memcpy(name, s.data(), size_t(n));
  name[n] = 0;
  return n;
}

HWND WINAPI CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID param) {
  // The key is found under the lock in a scope of its own. Holding the lock across Create would
  // keep it held while the creation messages run, since a recursive mutex is freed only by its
  // outermost owner.
  std::u16string key;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    EnsureSystemClasses();
    key = class_name ? ClassKey(class_name) : u"";
  }
  return Create(ex_style, key, window_name ? window_name : u"", style, x, y, width, height, parent, menu,
                instance, param, true);
}

HWND WINAPI CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID param) {
  std::u16string key;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    EnsureSystemClasses();
    // An atom is a number in pointer form, so it must be told apart before conversion; Widen would
    // read it as an address.
    key = !class_name                  ? u""
          : IS_INTRESOURCE(class_name) ? ClassKey(reinterpret_cast<LPCWSTR>(class_name))
                                       : Fold(Widen(class_name));
  }
  return Create(ex_style, key, window_name ? Widen(window_name) : u"", style, x, y, width, height, parent,
                menu, instance, param, false);
}

// Tears a window down in a fixed order: owned windows, notice to the parent, hiding, focus and
// capture, then the destroy messages over the whole tree, and last the unlinking of each window.
// Every stage can run handlers, so lists are copied before they are walked.
BOOL WINAPI DestroyWindow(HWND hwnd) {
  auto w = RefWindow(hwnd);
  if (!w) return FALSE;
  if (!IsOwnerThread(*w)) {
    SetLastError(5);  // ERROR_ACCESS_DENIED: only the owner thread destroys a window
    return FALSE;
  }
  // A handler that calls DestroyWindow on a window already being torn down gets success at once.
  // This stops the recursion, also for descendants, which are marked below.
  if (w->destroying) return TRUE;
  // Owned top-level windows go first.
  std::vector<HWND> owned;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    // The owned handles are collected first because each DestroyWindow edits the top-level list,
    // which would break a loop running over it.
    for (HWND t : TopLevelWindows()) {
      auto o = RefWindowLocked(t);
      if (o && o->owner == hwnd) owned.push_back(t);
    }
  }
  for (HWND o : owned) DestroyWindow(o);
  // Destroying an owned window ran its handlers, and one of them may already have destroyed this
  // window.
  if (!IsWindow(hwnd)) return TRUE;
  w->destroying = true;
  ParentNotify(*w, WM_DESTROY);
  // Hidden while it is still linked, so that a parent can be told to repaint the area the child
  // covered.
  if (w->style & WS_VISIBLE) ShowWindow(hwnd, SW_HIDE);
  std::vector<HWND> tree;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    // The tree is captured and marked before WM_DESTROY goes out, so handlers that alter the child
    // lists cannot upset the loops below.
    CollectTree(hwnd, tree);
    for (HWND h : tree) {
      auto t = RefWindowLocked(h);
      if (t) t->destroying = true;
    }
  }
  // The focus and the capture leave the tree before it goes.
  HWND focus = GetFocus();
  if (focus && std::find(tree.begin(), tree.end(), focus) != tree.end()) SetFocus(nullptr);
  HWND capture = GetCapture();
  if (capture && std::find(tree.begin(), tree.end(), capture) != tree.end()) ReleaseCapture();
  // WM_DESTROY from the window down, WM_NCDESTROY from the leaves up.
  for (HWND h : tree) {
    std::vector<UINT_PTR> ids;
    Send(h, WM_DESTROY, 0, 0, true);
  }
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    HWND h = *it;
    // A handler may have removed this window already, in which case it is skipped. Otherwise the
    // reference keeps the object alive until the end of the pass, even after its handle is
    // removed.
    auto t = RefWindow(h);
    if (!t) continue;
    Send(h, WM_NCDESTROY, 0, 0, true);
    std::lock_guard<std::recursive_mutex> g(UserLock());
    // Set for those who still hold a reference: IsWindow then reports false whatever the object's
    // remaining lifetime.
    t->gone = true;
    DropWindowMessages(*t);
    if (t->system_menu) DestroyMenuTree(t->system_menu);
    if (t->parent) {
      auto p = RefWindowLocked(t->parent);
      if (p) p->children.erase(std::remove(p->children.begin(), p->children.end(), h), p->children.end());
    } else {
      auto& v = TopLevelWindows();
      v.erase(std::remove(v.begin(), v.end(), h), v.end());
    }
    // Focus and capture left the tree earlier, but the destroy handlers ran since and may have set
    // them again. Clearing them here keeps the input state from naming a dead window.
    InputState& in = Input();
    if (in.focus == h) in.focus = nullptr;
    if (in.capture == h) in.capture = nullptr;
    if (in.active == h) in.active = nullptr;
    // Comes last, because after this the handle no longer leads to the window.
    tarn::win32::RemoveHandle(h);
  }
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto o = tarn::win32::ReferenceObject(hwnd);
  // The handle table holds other kinds of object as well, so a valid handle that is not a window
  // fails the cast and gives FALSE.
  auto w = std::dynamic_pointer_cast<Window>(o);
  return w && !w->gone;
}

// True at any depth below the parent, but not for the parent itself. The climb stops at a window
// without WS_CHILD, so an owned popup is no child of its owner.
BOOL WINAPI IsChild(HWND parent, HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  while (w && (w->style & WS_CHILD) && w->parent) {
    if (w->parent == parent) return TRUE;
    w = RefWindowLocked(w->parent);
  }
  return FALSE;
}

// For a window that is not a child the answer is its owner, so null can mean an unowned window as
// well as a bad handle.
HWND WINAPI GetParent(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return nullptr;
  return (w->style & WS_CHILD) ? w->parent : w->owner;
}

HWND WINAPI SetParent(HWND hwnd, HWND parent) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return nullptr;
  HWND old = w->parent ? w->parent : nullptr;
  auto p = parent ? RefWindowLocked(parent) : nullptr;
  // The new parent is checked before anything is unlinked, so a failed call leaves the window
  // where it was.
  if (parent && !p) return nullptr;
  if (w->parent) {
    auto op = RefWindowLocked(w->parent);
    if (op)
      op->children.erase(std::remove(op->children.begin(), op->children.end(), hwnd), op->children.end());
  } else {
    auto& v = TopLevelWindows();
    v.erase(std::remove(v.begin(), v.end(), hwnd), v.end());
  }
  // The parent field and the list that holds the handle must change together, since DestroyWindow
  // chooses the list to clean by that field. The window enters at the front, above its new
  // siblings, whereas Create appends children at the back.
  if (p) {
    w->parent = parent;
    p->children.insert(p->children.begin(), hwnd);
  } else {
    w->parent = nullptr;
    TopLevelWindows().insert(TopLevelWindows().begin(), hwnd);
  }
  return old;
}

HWND WINAPI GetWindow(HWND hwnd, UINT cmd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return nullptr;
  // The first child and the owner are read straight from the window; the remaining commands need
  // its place among its siblings.
  if (cmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
  if (cmd == GW_OWNER) return (w->style & WS_CHILD) ? nullptr : w->owner;
  std::vector<HWND>* list = &TopLevelWindows();
  // Keeps the parent alive while list points into its children. A child without a resolvable
  // parent falls back to the top-level list.
  std::shared_ptr<Window> p;
  if ((w->style & WS_CHILD) && w->parent) {
    p = RefWindowLocked(w->parent);
    if (p) list = &p->children;
  }
  auto it = std::find(list->begin(), list->end(), hwnd);
  if (it == list->end() || list->empty()) return nullptr;
  switch (cmd) {
    case GW_HWNDFIRST:
      return list->front();
    case GW_HWNDLAST:
      return list->back();
    case GW_HWNDNEXT:
      // The list runs from top to bottom, so next means further down in the stacking order. At
      // either end the answer is null.
      return it + 1 == list->end() ? nullptr : *(it + 1);
    case GW_HWNDPREV:
      return it == list->begin() ? nullptr : *(it - 1);
  }
  return nullptr;
}

HWND WINAPI GetTopWindow(HWND hwnd) {
  if (!hwnd) {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    return TopLevelWindows().empty() ? nullptr : TopLevelWindows().front();
  }
  return GetWindow(hwnd, GW_CHILD);
}

// Null stands for the desktop: MapWindowPoints takes it as the screen origin, and GetTopWindow as
// the top-level list.
HWND WINAPI GetDesktopWindow(void) { return nullptr; }

HWND WINAPI GetDlgItem(HWND dialog, int id) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(dialog);
  if (!w) return nullptr;
  // Looks at direct children only, in list order, so with duplicate ids the first one wins.
  for (HWND c : w->children) {
    auto cw = RefWindowLocked(c);
    if (cw && int(cw->id) == id) return c;
  }
  SetLastError(1421);  // ERROR_CONTROL_ID_NOT_FOUND
  return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  return w && (w->style & WS_CHILD) ? int(w->id) : 0;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id) {
  auto w = RefWindow(hwnd);
  if (!w) return 0;
  if (process_id) *process_id = GetCurrentProcessId();
  return w->thread_id;
}

// Searches from the topmost window down and returns the first match; a null argument matches
// anything. Class names are compared without regard to ASCII case but titles exactly, against the
// stored text, so no message is sent.
HWND WINAPI FindWindowW(LPCWSTR class_name, LPCWSTR window_name) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  std::u16string key = class_name ? ClassKey(class_name) : u"";
  for (HWND h : TopLevelWindows()) {
    auto w = RefWindowLocked(h);
    if (!w) continue;
    if (class_name && Fold(w->cls->name) != key) continue;
    if (window_name && w->text != window_name) continue;
    return h;
  }
  return nullptr;
}

HWND WINAPI FindWindowA(LPCSTR class_name, LPCSTR window_name) {
  // The converted strings are kept in locals because the call below takes pointers into them.
  std::u16string c = class_name && !IS_INTRESOURCE(class_name) ? Widen(class_name) : u"";
  std::u16string n = window_name ? Widen(window_name) : u"";
  return FindWindowW(!class_name                  ? nullptr
                     : IS_INTRESOURCE(class_name) ? reinterpret_cast<LPCWSTR>(class_name)
                                                  : c.c_str(),
                     window_name ? n.c_str() : nullptr);
}

// Negative indexes name fixed fields; others are byte offsets into the extra bytes that the class
// asked for.
static LONG_PTR GetLong(HWND hwnd, int index) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return 0;
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
    case GWLP_ID:
      return w->id;
    case GWL_STYLE:
      return LONG_PTR(LONG(w->style | (w->style & 0)));
    case GWL_EXSTYLE:
      return LONG_PTR(LONG(w->ex_style));
    case GWLP_USERDATA:
      return w->user_data;
  }
  // The whole LONG_PTR must fit, also when the caller wants only 32 bits. With 30 extra bytes and
  // 8-byte pointers, index 16 passes (24 <= 30) and 24 fails (32 > 30). The copy goes through
  // memcpy because an offset need not be aligned.
  if (index >= 0 && size_t(index) + sizeof(LONG_PTR) <= w->extra.size()) {
    LONG_PTR v;
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  SetLastError(1413);  // ERROR_INVALID_INDEX
  return 0;
}

// Returns the previous value. Since 0 is also the result of a failure, a caller who must tell them
// apart has to look at the last error.
static LONG_PTR SetLong(HWND hwnd, int index, LONG_PTR value, bool unicode) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return 0;
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      // The encoding follows the function used to set the procedure, so a procedure installed
      // through the wide call gets UTF-16 text even in a window of a narrow class.
      w->unicode = unicode;
      return old;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(w->instance);
      w->instance = reinterpret_cast<HINSTANCE>(value);
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      return old;
    case GWL_STYLE:
      old = LONG(w->style);
      // WS_CHILD keeps its old value whatever the caller passes, because the meaning of the
      // parent, owner, id and menu fields depends on it. Writing 0 to a child still leaves it a
      // child.
      w->style = (DWORD(value) & ~WS_CHILD) | (w->style & WS_CHILD);
      UpdateClient(*w);
      return old;
    case GWL_EXSTYLE:
      old = LONG(w->ex_style);
      w->ex_style = DWORD(value);
      UpdateClient(*w);
      return old;
    case GWLP_USERDATA:
      old = w->user_data;
      w->user_data = value;
      return old;
    case GWLP_HWNDPARENT:
      old = reinterpret_cast<LONG_PTR>(w->owner);
      if (!(w->style & WS_CHILD)) w->owner = reinterpret_cast<HWND>(value);
      return old;
  }
  if (index >= 0 && size_t(index) + sizeof(LONG_PTR) <= w->extra.size()) {
    std::memcpy(&old, w->extra.data() + index, sizeof old);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
  }
  SetLastError(1413);
  return 0;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hwnd, int index) { return GetLong(hwnd, index); }
LONG_PTR WINAPI GetWindowLongPtrA(HWND hwnd, int index) { return GetLong(hwnd, index); }
LONG_PTR WINAPI SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  return SetLong(hwnd, index, value, true);
}
LONG_PTR WINAPI SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  return SetLong(hwnd, index, value, false);
}
// The 32-bit forms keep only the low half of the value, so a procedure or other pointer needs the
// Ptr forms on a 64-bit build.
LONG WINAPI GetWindowLongW(HWND hwnd, int index) { return LONG(GetLong(hwnd, index)); }
LONG WINAPI GetWindowLongA(HWND hwnd, int index) { return LONG(GetLong(hwnd, index)); }
LONG WINAPI SetWindowLongW(HWND hwnd, int index, LONG value) {
  return LONG(SetLong(hwnd, index, value, true));
}
LONG WINAPI SetWindowLongA(HWND hwnd, int index, LONG value) {
  return LONG(SetLong(hwnd, index, value, false));
}

// Gives read access to a few class fields, shared by all windows of the class. An unknown index
// gives 0 without an error code.
ULONG_PTR WINAPI GetClassLongPtrW(HWND hwnd, int index) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w) return 0;
  switch (index) {
    case GCLP_HBRBACKGROUND:
      return reinterpret_cast<ULONG_PTR>(w->cls->background);
    case GCLP_HCURSOR:
      return reinterpret_cast<ULONG_PTR>(w->cls->cursor);
    case GCLP_HICON:
      return reinterpret_cast<ULONG_PTR>(w->cls->icon);
    case GCL_STYLE:
      return w->cls->style;
  }
  return 0;
}
ULONG_PTR WINAPI GetClassLongPtrA(HWND hwnd, int index) { return GetClassLongPtrW(hwnd, index); }

LRESULT WINAPI CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (!proc) return 0;
  auto w = RefWindow(hwnd);
  // A procedure is assumed to use the encoding of this call, unless it is the class's own, whose
  // registered encoding is known. So a wide subclass procedure can chain to a narrow class
  // procedure: CallProc is told that the procedure is narrow and the message wide.
  bool proc_unicode = true;
  if (w && w->cls->proc == proc) proc_unicode = w->cls->unicode;
  return CallProc(w.get(), proc, proc_unicode, hwnd, msg, wparam, lparam, true);
}

LRESULT WINAPI CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (!proc) return 0;
  auto w = RefWindow(hwnd);
  // The same rule as in the wide version, with narrow as the assumption.
  bool proc_unicode = false;
  if (w && w->cls->proc == proc) proc_unicode = w->cls->unicode;
  return CallProc(w.get(), proc, proc_unicode, hwnd, msg, wparam, lparam, false);
}

// ---- geometry -------------------------------------------------------------------------

BOOL WINAPI SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  auto w = RefWindow(hwnd);
  if (!w) return FALSE;
  RECT old_rect, new_rect;
  bool moved, sized;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    old_rect = w->rect;
    new_rect = old_rect;
    // The move keeps the size, and the sizing step then works from the moved corner, so both
    // combine: 10,10 to 110,60 moved to 20,20 and sized 50 by 40 becomes 20,20 to 70,60.
    if (!(flags & SWP_NOMOVE)) new_rect = Offset(new_rect, x - old_rect.left, y - old_rect.top);
    if (!(flags & SWP_NOSIZE)) {
      new_rect.right = new_rect.left + std::max(0, cx);
      new_rect.bottom = new_rect.top + std::max(0, cy);
    }
    w->rect = new_rect;
    UpdateClient(*w);
    if (!(flags & SWP_NOZORDER)) {
      std::vector<HWND>* list = &TopLevelWindows();
      std::shared_ptr<Window> p;
      if ((w->style & WS_CHILD) && w->parent) {
        p = RefWindowLocked(w->parent);
        list = &p->children;
      }
      // Taken out first, so that the position found for the other window is right when the handle
      // goes back in. With A, B, C, placing C after A gives A, C, B. An unknown neighbour sends
      // the window to the back, and the topmost values mean just the front.
      list->erase(std::remove(list->begin(), list->end(), hwnd), list->end());
      if (after == HWND_BOTTOM)
        list->push_back(hwnd);
      else if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST || !after)
        list->insert(list->begin(), hwnd);
      else {
        auto it = std::find(list->begin(), list->end(), after);
        list->insert(it == list->end() ? list->end() : it + 1, hwnd);
      }
    }
    // Judged from the old and new rectangles, not from the flags, so a call that sets the same
    // position again sends no messages and repaints nothing.
    moved = old_rect.left != new_rect.left || old_rect.top != new_rect.top;
    sized = (old_rect.right - old_rect.left) != (new_rect.right - new_rect.left) ||
            (old_rect.bottom - old_rect.top) != (new_rect.bottom - new_rect.top);
  }
  // SW_SHOWNA shows the window without activating it.
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOWNA);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  if (moved)
    SendNotify(hwnd, WM_MOVE, 0, MAKELPARAM(new_rect.left + w->client.left, new_rect.top + w->client.top));
  if (sized)
    SendNotify(hwnd, WM_SIZE, 0,
               MAKELPARAM(w->client.right - w->client.left, w->client.bottom - w->client.top));
  if ((moved || sized) && !(flags & SWP_NOREDRAW)) {
    // The whole client area is marked, even for a pure move.
    InvalidateRect(hwnd, nullptr, TRUE);
    if (w->style & WS_CHILD) {
      // The parent repaints what the window uncovered.
      RECT uncovered = old_rect;
      // The old rectangle can be passed as it is, because a child's rectangle is kept in its
      // parent's client coordinates.
      InvalidateRect(w->parent, &uncovered, TRUE);
    }
  }
  return TRUE;
}

// With repaint off only the invalidation is skipped; the move and size messages still go out.
BOOL WINAPI MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  return SetWindowPos(hwnd, nullptr, x, y, width, height,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL WINAPI GetWindowRect(HWND hwnd, LPRECT rect) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w || !rect) return FALSE;
  *rect = ScreenRect(*w);
  return TRUE;
}

BOOL WINAPI GetClientRect(HWND hwnd, LPRECT rect) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w || !rect) return FALSE;
  *rect = RECT{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
  return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hwnd, LPPOINT point) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w || !point) return FALSE;
  POINT o = ClientOrigin(*w);
  point->x += o.x;
  point->y += o.y;
  return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hwnd, LPPOINT point) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w || !point) return FALSE;
  POINT o = ClientOrigin(*w);
  point->x -= o.x;
  point->y -= o.y;
  return TRUE;
}

// Shifts the points by the difference of the two client origins: from 114, 136 to 100, 100 adds 14
// and 36. A null window means the screen. Both origins are read under one lock so that they belong
// together. A bad handle returns 0 and leaves the points alone, but 0 is also the result for equal
// origins.
int WINAPI MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  POINT a{0, 0}, b{0, 0};
  if (from) {
    auto w = RefWindowLocked(from);
    if (!w) return 0;
    a = ClientOrigin(*w);
  }
  if (to) {
    auto w = RefWindowLocked(to);
    if (!w) return 0;
    b = ClientOrigin(*w);
  }
  int dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  return MAKELONG(dx, dy);
}

// The inverse of UpdateClient, built on the same NonClient and the same caption rule as Create. A
// client area of 200 by 100 with sizing frame and caption grows to 208 by 130, and from that
// UpdateClient derives 200 by 100 again.
BOOL WINAPI AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL menu, DWORD ex_style) {
  if (!rect) return FALSE;
  if (!(style & (WS_CHILD | WS_POPUP))) style |= WS_CAPTION;
  Frame f = NonClient(style, ex_style, menu);
  rect->left -= f.left;
  rect->top -= f.top;
  rect->right += f.right;
  rect->bottom += f.bottom;
  return TRUE;
}

BOOL WINAPI AdjustWindowRect(LPRECT rect, DWORD style, BOOL menu) {
  return AdjustWindowRectEx(rect, style, menu, 0);
}

BOOL WINAPI GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* p) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  if (!w || !p) return FALSE;
  p->length = sizeof(*p);
  p->flags = 0;
  // Minimized is tested before visible, because a minimized window carries the visible bit as
  // well.
  p->showCmd = w->minimized ? SW_SHOWMINIMIZED : (w->style & WS_VISIBLE) ? SW_SHOWNORMAL : SW_HIDE;
  p->ptMinPosition = POINT{-1, -1};
  p->ptMaxPosition = POINT{-1, -1};
  p->rcNormalPosition = w->rect;
  return TRUE;
}

BOOL WINAPI SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* p) {
  if (!p || !IsWindow(hwnd)) return FALSE;
  const RECT& r = p->rcNormalPosition;
  // Placed before it is shown, so that it first appears in its new position.
  SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(hwnd, int(p->showCmd));
  return TRUE;
}

// The frame values come from the same constants NonClient uses, so layouts computed from them
// agree with the real client areas. The full-screen height leaves out one caption: 1080 - 22 =
// 1058. Indexes not listed give 0.
int WINAPI GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
    case SM_CXFULLSCREEN:
      return kScreenWidth;
    case SM_CYSCREEN:
      return kScreenHeight;
    case SM_CYFULLSCREEN:
      return kScreenHeight - kCaption;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
      return 17;
    case SM_CYCAPTION:
      return kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER:
      return kBorder;
    case SM_CXFIXEDFRAME:
    case SM_CYFIXEDFRAME:
      return kFixedFrame;
    case SM_CXSIZEFRAME:
    case SM_CYSIZEFRAME:
      return kSizeFrame;
    case SM_CXEDGE:
    case SM_CYEDGE:
      return kEdge;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR:
      return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    case SM_CYMENU:
      return kMenuBar;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
      return 4;
    case SM_CMONITORS:
      return 1;
    case SM_REMOTESESSION:
    case SM_REMOTECONTROL: {
      std::lock_guard<std::recursive_mutex> g(UserLock());
      return Input().remote_session ? 1 : 0;
    }
  }
  return 0;
}

// ---- state ---------------------------------------------------------------------------------

// Show, enable, title and invalidation of another thread's window take effect at
// once and never wait for that thread: a worker may retitle the main window while
// the interface thread waits for the worker.
BOOL WINAPI ShowWindow(HWND hwnd, int cmd) {
  auto w = RefWindow(hwnd);
  if (!w) return FALSE;
  bool was_visible;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    was_visible = w->style & WS_VISIBLE;
  }
  // Every command but SW_HIDE counts as showing, the minimizing ones included.
  bool show = cmd != SW_HIDE;
  bool same_thread = IsOwnerThread(*w);
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    // Recomputed on every call, so any command that does not minimize, even SW_HIDE, clears the
    // state.
    w->minimized = cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED || cmd == SW_SHOWMINNOACTIVE;
    if (cmd == SW_RESTORE) w->minimized = false;
  }
  if (show != was_visible) {
    // WM_SHOWWINDOW goes out before the style bit changes, so a handler still sees the old state.
    // A call from another thread skips the message and does not wait.
    if (same_thread) Send(hwnd, WM_SHOWWINDOW, show, 0, true);
    {
      std::lock_guard<std::recursive_mutex> g(UserLock());
      if (show)
        w->style |= WS_VISIBLE;
      else
        w->style &= ~WS_VISIBLE;
    }
    if (show) {
      RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    } else if ((w->style & WS_CHILD) && w->parent) {
      // Once the child is hidden, the parent has to repaint the area it occupied; the rectangle is
      // already in the parent's client coordinates.
      RECT r = w->rect;
      InvalidateRect(w->parent, &r, TRUE);
    }
    if (!show && same_thread) {
      HWND focus = GetFocus();
      // The focus must not stay on a window that cannot be seen, be it this one or any window
      // inside it.
      if (focus && (focus == hwnd || IsChild(hwnd, focus))) SetFocus(nullptr);
    }
  }
  // Only the owner thread activates, and only a top-level window that is neither minimized nor
  // shown by one of the commands that forbid it. Skipping the already active window avoids
  // activating it twice.
  if (same_thread && show && !(w->style & WS_CHILD) && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE &&
      cmd != SW_SHOWMINNOACTIVE && !w->minimized && GetActiveWindow() != hwnd)
    SetActiveWindow(hwnd);
  // The earlier visibility, not success: showing a hidden window returns FALSE.
  return was_visible;
}

// A window counts as visible only if every ancestor up to the top level is visible too. Being
// covered by others or lying off the screen makes no difference.
BOOL WINAPI IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  while (w) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!(w->style & WS_CHILD) || !w->parent) return TRUE;
    w = RefWindowLocked(w->parent);
  }
  return FALSE;
}

BOOL WINAPI IsIconic(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  return w && w->minimized;
}

BOOL WINAPI EnableWindow(HWND hwnd, BOOL enable) {
  auto w = RefWindow(hwnd);
  if (!w) return FALSE;
  bool was_disabled;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    was_disabled = w->style & WS_DISABLED;
    if (enable)
      w->style &= ~WS_DISABLED;
    else
      w->style |= WS_DISABLED;
  }
  // True only on a real change: disabling an enabled window compares false with true. Repeating a
  // call therefore sends nothing.
  if (was_disabled != !enable) {
    if (IsOwnerThread(*w)) {
      if (!enable) {
        // The focus leaves before WM_ENABLE is sent, so keys no longer go to a disabled window or
        // to anything inside it.
        HWND focus = GetFocus();
        if (focus && (focus == hwnd || IsChild(hwnd, focus))) SetFocus(nullptr);
      }
      Send(hwnd, WM_ENABLE, enable, 0, true);
    }
    InvalidateRect(hwnd, nullptr, TRUE);
  }
  return was_disabled;
}

BOOL WINAPI IsWindowEnabled(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(UserLock());
  auto w = RefWindowLocked(hwnd);
  return w && !(w->style & WS_DISABLED);
}

static BOOL SetText(HWND hwnd, const std::u16string& text) {
  auto w = RefWindow(hwnd);
  if (!w) return FALSE;
  // On the owner thread the text travels as a message, so a procedure with its own idea of text
  // can act on it. The string has to live only until Send returns.
  if (IsOwnerThread(*w)) return BOOL(Send(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), true));
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    // From another thread the field is written directly, which skips the window's procedure in
    // exchange for not waiting.
    w->text = text;
  }
  if (!(w->style & WS_CHILD)) RedrawWindow(hwnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
  return TRUE;
}

BOOL WINAPI SetWindowTextW(HWND hwnd, LPCWSTR text) { return SetText(hwnd, text ? text : u""); }
BOOL WINAPI SetWindowTextA(HWND hwnd, LPCSTR text) { return SetText(hwnd, text ? Widen(text) : u""); }

static std::u16string GetText(HWND hwnd, bool* ok) {
  auto w = RefWindow(hwnd);
  *ok = bool(w);
  if (!w) return {};
  if (IsOwnerThread(*w)) {
    // Asks for the length and then the text, as any outside caller would, so a control that
    // answers these messages itself is respected. One more unit is reserved for the terminator.
    LRESULT n = Send(hwnd, WM_GETTEXTLENGTH, 0, 0, true);
    std::u16string buf(size_t(std::max<LRESULT>(0, n)) + 1, u'\0');
    LRESULT got = Send(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), true);
    // The reply is clamped because a procedure may return anything: with room for 6 units, an
    // answer of 9 is cut to 5 and a negative one to 0.
    buf.resize(size_t(std::clamp<LRESULT>(got, 0, LRESULT(buf.size()) - 1)));
    return buf;
  }
  std::lock_guard<std::recursive_mutex> g(UserLock());
  return w->text;
}

int WINAPI GetWindowTextW(HWND hwnd, LPWSTR text, int max) {
  if (!text || max <= 0) return 0;
  bool ok;
  std::u16string s = GetText(hwnd, &ok);
  // The maximum counts the terminator, so at most max - 1 units are copied and the result always
  // ends in zero.
  int n = std::min<int>(max - 1, int(s.size()));
  std::copy_n(s.data(), n, text);
  text[n] = 0;
  return n;
}

int WINAPI GetWindowTextA(HWND hwnd, LPSTR text, int max) {
  if (!text || max <= 0) return 0;
  bool ok;
  std::string s = Narrow(GetText(hwnd, &ok));
  int n = std::min<int>(max - 1, int(s.size()));
  std::memcpy(text, s.data(), size_t(n));
  text[n] = 0;
  return n;
}

int WINAPI GetWindowTextLengthW(HWND hwnd) {
  bool ok;
  return int(GetText(hwnd, &ok).size());
}
int WINAPI GetWindowTextLengthA(HWND hwnd) {
  bool ok;
  // Converts the whole text to count it, since the narrow length can differ from the number of
  // UTF-16 units.
  return int(Narrow(GetText(hwnd, &ok)).size());
}

BOOL WINAPI SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  return SetWindowTextW(GetDlgItem(dialog, id), text);
}
BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  return SetWindowTextA(GetDlgItem(dialog, id), text);
}
UINT WINAPI GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int max) {
  return UINT(GetWindowTextW(GetDlgItem(dialog, id), text, max));
}
UINT WINAPI GetDlgItemTextA(HWND dialog, int id, LPSTR text, int max) {
  return UINT(GetWindowTextA(GetDlgItem(dialog, id), text, max));
}

BOOL WINAPI BringWindowToTop(HWND hwnd) {
  // With moving and sizing switched off the zeros are ignored, and only the stacking order
  // changes.
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOREDRAW);
}

// ---- default window procedure ---------------------------------------------------------------

static LRESULT DefProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, bool unicode) {
  // This reference keeps the object valid for the whole call, even when a case such as WM_CLOSE
  // destroys the window. The unicode flag tells how text behind lparam is encoded.
  auto w = RefWindow(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_NCCREATE:
      // Create treats 0 as a refusal, so the default has to be nonzero.
      return TRUE;
    case WM_SETTEXT: {
      std::lock_guard<std::recursive_mutex> g(UserLock());
      w->text = !lparam   ? u""
                : unicode ? std::u16string(reinterpret_cast<LPCWSTR>(lparam))
                          : Widen(reinterpret_cast<LPCSTR>(lparam));
      if (!(w->style & WS_CHILD)) w->invalid = Union(w->invalid, RECT{0, 0, 1, 1});
      return TRUE;
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard<std::recursive_mutex> g(UserLock());
      // Counted in the units of the caller's encoding and without the terminator, so a buffer
      // needs one more.
      return unicode ? LRESULT(w->text.size()) : LRESULT(Narrow(w->text).size());
    }
    case WM_GETTEXT: {
      // A size of 0 must be stopped here, because the unsigned subtraction below would wrap round
      // to a huge count.
      if (!lparam || !wparam) return 0;
      std::lock_guard<std::recursive_mutex> g(UserLock());
      if (unicode) {
        auto* out = reinterpret_cast<LPWSTR>(lparam);
        size_t n = std::min(size_t(wparam) - 1, w->text.size());
        std::copy_n(w->text.data(), n, out);
        out[n] = 0;
        return LRESULT(n);
      }
      std::string s = Narrow(w->text);
      auto* out = reinterpret_cast<LPSTR>(lparam);
      size_t n = std::min(size_t(wparam) - 1, s.size());
      std::memcpy(out, s.data(), n);
      out[n] = 0;
      return LRESULT(n);
    }
    case WM_SETFONT: {
      std::lock_guard<std::recursive_mutex> g(UserLock());
      // Only the handle is stored; nothing here copies or deletes the font.
      w->font = reinterpret_cast<HFONT>(wparam);
    }
      if (LOWORD(lparam)) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    case WM_PAINT: {
      // Beginning and ending an empty paint validates the window. Without it the update region
      // would remain and WM_PAINT would keep coming.
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      HBRUSH b = w->cls->background;
      // 0 reports that the background was not erased.
      if (!b) return 0;
      // A class background may be a colour index plus one instead of a brush. Small values are
      // read that way: COLOR_WINDOW is 5, is passed as 6, and becomes 5 again here.
      if (reinterpret_cast<ULONG_PTR>(b) <= COLOR_INFOBK + 1)
        b = GetSysColorBrush(int(reinterpret_cast<ULONG_PTR>(b)) - 1);
      RECT rc;
      GetClientRect(hwnd, &rc);
      FillRect(reinterpret_cast<HDC>(wparam), &rc, b);
      return 1;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_ACTIVATE:
      // An activated window takes the focus itself, unless it is minimized and has nothing to type
      // into.
      if (LOWORD(wparam) != WA_INACTIVE && !w->minimized) SetFocus(hwnd);
      return 0;
    case WM_MOUSEACTIVATE:
      return 1;  // MA_ACTIVATE
    case WM_NCHITTEST: {
      POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      std::lock_guard<std::recursive_mutex> g(UserLock());
      RECT wr = ScreenRect(*w);
      // The left and top edges belong to the window and the right and bottom ones do not, so
      // windows side by side never both claim a point.
      if (p.x < wr.left || p.y < wr.top || p.x >= wr.right || p.y >= wr.bottom) return HTNOWHERE;
      POINT o = ClientOrigin(*w);
      RECT cr{o.x, o.y, o.x + w->client.right - w->client.left, o.y + w->client.bottom - w->client.top};
      if (p.x >= cr.left && p.y >= cr.top && p.x < cr.right && p.y < cr.bottom) return HTCLIENT;
      // Everything above the client area counts as caption, including the top border and a menu
      // bar. The side and bottom borders give HTNOWHERE.
      return p.y < cr.top ? HTCAPTION : HTNOWHERE;
    }
    case WM_SETCURSOR:
      // The window's own class cursor wins, but only over the client area.
      if (LOWORD(lparam) == HTCLIENT && w->cls->cursor) {
        SetCursor(w->cls->cursor);
        return TRUE;
      }
      // Without a cursor of its own a child passes the question up, and the parent's answer
      // becomes the result.
      if ((w->style & WS_CHILD) && w->parent) return Send(w->parent, WM_SETCURSOR, wparam, lparam, true);
      return FALSE;
    case WM_CONTEXTMENU:
      // Passed on with wparam unchanged, so an ancestor that shows the menu still learns which
      // window was clicked.
      if ((w->style & WS_CHILD) && w->parent) Send(w->parent, WM_CONTEXTMENU, wparam, lparam, true);
      return 0;
    case WM_RBUTTONUP: {
      POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      // The button message carries client coordinates while WM_CONTEXTMENU carries screen ones.
      ClientToScreen(hwnd, &p);
      Send(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(p.x, p.y), true);
      return 0;
    }
    case WM_MOUSEWHEEL:
      // A child that does not scroll hands the wheel to its parent, level by level, until a
      // procedure uses it or the top-level window is reached.
      if ((w->style & WS_CHILD) && w->parent) return Send(w->parent, msg, wparam, lparam, true);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits are for the system's own use and must be masked off: 0xF063 still means
      // SC_CLOSE, 0xF060.
      switch (wparam & 0xFFF0) {
        case SC_CLOSE:
          Send(hwnd, WM_CLOSE, 0, 0, true);
          return 0;
        case SC_MINIMIZE:
          ShowWindow(hwnd, SW_MINIMIZE);
          return 0;
        case SC_RESTORE:
          ShowWindow(hwnd, SW_RESTORE);
          return 0;
      }
      return 0;
    case WM_SYSKEYDOWN:
      if (wparam == VK_F4 && (HIWORD(lparam) & 0x2000)) {  // Alt+F4
        HWND top = hwnd;
        {
          // TopLevelOf returns a borrowed pointer, so its handle is read before the lock goes.
          std::lock_guard<std::recursive_mutex> g(UserLock());
          top = TopLevelOf(w.get())->handle;
        }
        // Posted, not sent, so the key message is finished before closing starts. The top-level
        // window is the target even when a control inside it has the focus.
        Post(top, WM_SYSCOMMAND, SC_CLOSE, 0);
      }
      return 0;
    case WM_GETDLGCODE:
      return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      // The result is a brush for the background, and the text background set here has the same
      // colour, so text does not stand out in a box of another shade.
      SetTextColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      // Static text, buttons, dialogs and scroll bars take the dialog face colour where edit and
      // list boxes take the window colour.
      SetTextColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  }
  return 0;
}

LRESULT WINAPI DefWindowProcW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefProc(hwnd, msg, wparam, lparam, true);
}
LRESULT WINAPI DefWindowProcA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefProc(hwnd, msg, wparam, lparam, false);
}

// ---- rectangles ------------------------------------------------------------------------------

BOOL WINAPI SetRect(LPRECT r, int left, int top, int right, int bottom) {
  if (!r) return FALSE;
  *r = RECT{left, top, right, bottom};
  return TRUE;
}
BOOL WINAPI SetRectEmpty(LPRECT r) { return SetRect(r, 0, 0, 0, 0); }
BOOL WINAPI CopyRect(LPRECT d, const RECT* s) {
  if (!d || !s) return FALSE;
  *d = *s;
  return TRUE;
}
// A null pointer counts as an empty rectangle.
BOOL WINAPI IsRectEmpty(const RECT* r) { return !r || Empty(*r); }
BOOL WINAPI PtInRect(const RECT* r, POINT p) {
  // The right and bottom edges are outside: in 0,0 to 10,10 the point 9,9 is in and 10,10 is not.
  return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
BOOL WINAPI OffsetRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  *r = Offset(*r, dx, dy);
  return TRUE;
}
BOOL WINAPI InflateRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  // Each side moves by the full amount, so the width grows by twice dx. Negative values shrink and
  // may cross over: 0 to 10 with dx = -6 becomes 6 to 4.
  r->left -= dx;
  r->right += dx;
  r->top -= dy;
  r->bottom += dy;
  return TRUE;
}
BOOL WINAPI IntersectRect(LPRECT d, const RECT* a, const RECT* b) {
  if (!d || !a || !b) return FALSE;
  *d = Intersect(*a, *b);
  // FALSE means that the two do not overlap; the destination is written all the same.
  return !Empty(*d);
}
BOOL WINAPI UnionRect(LPRECT d, const RECT* a, const RECT* b) {
  if (!d || !a || !b) return FALSE;
  *d = Union(*a, *b);
  // FALSE only if the combined rectangle is empty.
  return !Empty(*d);
}
BOOL WINAPI EqualRect(const RECT* a, const RECT* b) {
  // Compares the edges exactly, so two empty rectangles in different places are not equal. Null on
  // either side gives FALSE.
  return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

}  // extern "C"
