// Menus: popup and system menus as item lists in the handle table.
// TrackPopupMenu announces the menu (WM_INITMENUPOPUP) and takes the choice
// from the test chooser, else from the person at a display; the command goes to the owner as WM_COMMAND
// (WM_SYSCOMMAND for the system menu) or is returned with TPM_RETURNCMD.
#include <algorithm>
#include <cstring>

#include "tarn/ui_test.h"
#include "user_internal.h"

namespace tarn::ui {
namespace {

// Stores menus as handle-table objects whose items are commands, separators or links to submenus,
// and shows them as popups. RefMenu turns a handle into a shared pointer and Find locates an item
// in it. To track a menu, the owner is first told, then OpenMenuWindow measures and shows it, the
// chooser or RunMenuWindow picks a command id, and the id is checked against the menu before it is
// returned or posted. An id of 0 means nothing was chosen. Painting, sizing and hit testing each
// walk the rows themselves and must agree on their heights.
struct MenuItem {
  UINT flags = 0;
  // The command, or with MF_POPUP the submenu's handle; test the flag before using the value as
  // either.
  UINT_PTR id = 0;
  std::u16string text;
};

class Menu : public win32::Object {
 public:
  Menu() : win32::Object(win32::ObjectKind::Other) {}
  bool popup = false;
  // Set by GetSystemMenu; makes a choice go out as WM_SYSCOMMAND with the menu's position in
  // lParam.
  bool system = false;
  std::vector<MenuItem> items;
};

// Null for a handle that is not a menu. Holding the result keeps the items alive if the menu is
// destroyed meanwhile.
std::shared_ptr<Menu> RefMenu(HMENU h) { return std::dynamic_pointer_cast<Menu>(win32::ReferenceObject(h)); }

HMENU NewMenu(bool popup) {
  auto m = std::make_shared<Menu>();
  m->popup = popup;
  return static_cast<HMENU>(win32::InsertObject(m));
}

// By position only m's own items count. By command the search goes depth first through submenus,
// and an entry that opens a submenu never matches itself. The result points into the items vector,
// so adding or removing items makes it invalid.
MenuItem* Find(Menu& m, UINT pos, UINT flags) {
  if (flags & MF_BYPOSITION) return pos < m.items.size() ? &m.items[pos] : nullptr;
  for (auto& i : m.items) {
    if (!(i.flags & MF_POPUP) && i.id == pos) return &i;
    if (i.flags & MF_POPUP)
      if (auto sub = RefMenu(reinterpret_cast<HMENU>(i.id)))
        if (auto* f = Find(*sub, pos, flags)) return f;
  }
  return nullptr;
}

constexpr int kItemHeight = 20;
constexpr int kSeparatorHeight = 9;

HFONT MenuFont() {
  // Used for measuring and drawing alike, so the widths found by OpenMenuWindow fit what is
  // painted.
  static HFONT f = CreateFontW(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, u"Tahoma");
  return f;
}

// The open popup's window: its items drawn as a menu shows them.
LRESULT CALLBACK MenuWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg != WM_PAINT) return DefWindowProcW(hwnd, msg, wparam, lparam);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  // Looked up at each paint, so a menu destroyed while its window is up leaves just background and
  // border.
  auto m = RefMenu(reinterpret_cast<HMENU>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)));
  RECT rc;
  GetClientRect(hwnd, &rc);
  FillRect(dc, &rc, GetSysColorBrush(COLOR_MENU));
  FrameRect(dc, &rc, GetSysColorBrush(COLOR_BTNSHADOW));
  if (m) {
    HGDIOBJ old = SelectObject(dc, MenuFont());
    SetBkMode(dc, TRANSPARENT);
    int y = 2;
    for (const MenuItem& item : m->items) {
      if (item.flags & MF_SEPARATOR) {
        RECT line{4, y + 4, rc.right - 4, y + 5};
        FillRect(dc, &line, GetSysColorBrush(COLOR_BTNSHADOW));
        y += kSeparatorHeight;
        continue;
      }
      const bool grayed = item.flags & (MF_GRAYED | MF_DISABLED);
      // The window's extra bytes hold the marked item's index; -1 matches none.
      const bool hot = int(&item - m->items.data()) == int(GetWindowLongPtrW(hwnd, 0));
      if (hot) {
        RECT band{2, y, rc.right - 2, y + kItemHeight};
        FillRect(dc, &band, GetSysColorBrush(COLOR_HIGHLIGHT));
      }
      // Gray wins over the highlight, so a disabled item stays recognizable on the band.
      SetTextColor(dc, GetSysColor(grayed ? COLOR_GRAYTEXT : hot ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT));
      std::u16string label = item.text, shortcut;
      // Text after a tab is the shortcut, drawn at the right: the system menu's last item splits
      // into "&Close" and "Alt+F4".
      size_t tab = label.find(u'\t');
      if (tab != std::u16string::npos) {
        shortcut = label.substr(tab + 1);
        label = label.substr(0, tab);
      }
      RECT tr{22, y, rc.right - 8, y + kItemHeight};
      DrawTextW(dc, label.c_str(), int(label.size()), &tr, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
      if (!shortcut.empty())
        DrawTextW(dc, shortcut.c_str(), int(shortcut.size()), &tr,
                  DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_NOPREFIX);
      if (item.flags & MF_CHECKED) {
        RECT mark{8, y + 7, 14, y + 13};
        FillRect(dc, &mark, GetSysColorBrush(hot ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT));
      }
      y += kItemHeight;
    }
    SelectObject(dc, old);
  }
  EndPaint(hwnd, &ps);
  return 0;
}

HWND OpenMenuWindow(Menu& m, HMENU menu, int x, int y, HWND owner) {
  // The initializer runs once, so the class is registered with the first menu only.
  static bool registered = [] {
    WNDCLASSW wc{};
    wc.style = CS_SAVEBITS;
    wc.cbWndExtra = sizeof(LONG_PTR);  // the item under the mouse or keys, -1: none
    wc.lpfnWndProc = MenuWindowProc;
    wc.lpszClassName = u"#32768";
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, MenuFont());
  // The height starts with the 2 pixels above and the 2 below the rows.
  int width = 60, label_w = 0, key_w = 0, height = 4;
  for (const MenuItem& item : m.items) {
    if (item.flags & MF_SEPARATOR) {
      height += kSeparatorHeight;
      continue;
    }
    height += kItemHeight;
    std::u16string label = item.text, shortcut;
    size_t tab = label.find(u'\t');
    if (tab != std::u16string::npos) {
      shortcut = label.substr(tab + 1);
      label = label.substr(0, tab);
    }
    RECT a{0, 0, 0, 0}, b{0, 0, 0, 0};
    DrawTextW(dc, label.c_str(), int(label.size()), &a, DT_SINGLELINE | DT_CALCRECT);
    DrawTextW(dc, shortcut.c_str(), int(shortcut.size()), &b, DT_SINGLELINE | DT_CALCRECT | DT_NOPREFIX);
    label_w = std::max<int>(label_w, a.right);
    key_w = std::max<int>(key_w, b.right);
  }
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  // 22 on the left leaves room for the check mark, 24 separates the shortcuts and 12 is the right
  // margin. Labels of 50 and shortcuts of 40 give 22 + 50 + 24 + 40 + 12 = 148; a lone label of 20
  // gives 54, raised to 60.
  width = std::max(width, 22 + label_w + (key_w ? 24 + key_w : 0) + 12);
  HWND h = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, u"#32768", u"", WS_POPUP, x, y, width, height,
                           owner, nullptr, nullptr, nullptr);
  if (!h) return nullptr;
  // Both values must be in place before the window is shown: the first paint needs the menu, and
  // extra bytes start as 0, which would mark the first item.
  SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(menu));
  SetWindowLongPtrW(h, 0, -1);
  // Shown without being activated, so the owner stays active.
  ShowWindow(h, SW_SHOWNA);
  UpdateWindow(h);
  return h;
}

// The item at a client point of the menu's window, -1 for none.
int ItemAt(const Menu& m, int y) {
  // For an item, a separator and an item the rows start at 2, 22 and 31: y = 30 gives 1, 31 gives
  // 2, and from 51 on the result is -1.
  int top = 2;
  for (size_t i = 0; i < m.items.size(); ++i) {
    int h = (m.items[i].flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight;
    if (y >= top && y < top + h) return int(i);
    top += h;
  }
  return -1;
}

// Submenu entries are excluded as well, since their id is a handle and not a command.
bool Choosable(const MenuItem& i) { return !(i.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_POPUP)); }

void Highlight(HWND window, int item) {
  // Mouse moves within one item end here without a repaint.
  if (int(GetWindowLongPtrW(window, 0)) == item) return;
  SetWindowLongPtrW(window, 0, item);
  InvalidateRect(window, nullptr, TRUE);
}

// The menu with a person at the display: its own modal loop until an item is
// chosen (a click, or Enter on the item the arrows moved to) or the menu is
// dismissed (Escape, a click outside it, the owner closing). The mouse moving
// over an item marks it.
UINT RunMenuWindow(const Menu& m, HWND window, HWND owner) {
  UINT choice = 0;
  bool done = false;
  // Finds the next choosable item in direction dir, wrapping round, or returns from if there is
  // none. A negative from starts just outside the list. With n = 4, going down from -1 gives (-1 +
  // 1 + 4) % 4 = 0, going up gives (4 - 1 + 4) % 4 = 3, and down from 3 wraps to 0. The added n
  // keeps the sum from being negative; an empty menu never reaches the division.
  auto step = [&](int from, int dir) {
    int n = int(m.items.size());
    for (int k = 1; k <= n; ++k) {
      int i = ((from < 0 ? (dir > 0 ? -1 : n) : from) + dir * k % n + n) % n;
      if (Choosable(m.items[size_t(i)])) return i;
    }
    return from;
  };
  // No item, a separator or a disabled item changes nothing, and the menu stays open.
  auto take = [&](int i) {
    if (i >= 0 && size_t(i) < m.items.size() && Choosable(m.items[size_t(i)])) {
      choice = UINT(m.items[size_t(i)].id);
      done = true;
    }
  };
  // Returns true to swallow a message. Other windows still get mouse moves, but the clicks and
  // keys handled here do not reach them while the menu is up.
  auto pre = [&](MSG& msg) {
    const bool mine = msg.hwnd == window;
    switch (msg.message) {
      case WM_MOUSEMOVE:
        if (mine) Highlight(window, ItemAt(m, GET_Y_LPARAM(msg.lParam)));
        return mine;
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
      case WM_RBUTTONDBLCLK:
        if (!mine) done = true;  // a click elsewhere dismisses it, and is not passed on
        return true;
      // The release chooses, not the press. A release outside is swallowed and leaves the menu
      // open, as may follow the click that opened it.
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
        if (mine) take(ItemAt(m, GET_Y_LPARAM(msg.lParam)));
        return true;
      case WM_KEYDOWN:
      case WM_SYSKEYDOWN: {
        int hot = int(GetWindowLongPtrW(window, 0));
        switch (msg.wParam) {
          case VK_DOWN:
            Highlight(window, step(hot, 1));
            break;
          case VK_UP:
            Highlight(window, step(hot, -1));
            break;
          // Starting from -1 finds the first choosable item, and for End the last.
          case VK_HOME:
            Highlight(window, step(-1, 1));
            break;
          case VK_END:
            Highlight(window, step(-1, -1));
            break;
          case VK_RETURN:
            take(hot);
            break;
          case VK_ESCAPE:
          case VK_MENU:
            done = true;
            break;
        }
        return true;
      }
      case WM_CHAR:
      case WM_SYSCHAR:
      case WM_KEYUP:
      case WM_SYSKEYUP:
        return true;
    }
    return false;
  };
  SetWindowLongPtrW(window, 0, -1);
  // The loop also ends on WM_QUIT; choice is then still 0, as when the menu is dismissed.
  RunModalLoop(nullptr, [&] { return done || !IsWindow(window) || !IsWindow(owner); }, pre);
  return choice;
}

std::mutex& ChooserLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// To be used only with ChooserLock held.
std::function<UINT(HMENU)>& Chooser() {
  static auto* f = new std::function<UINT(HMENU)>;
  return *f;
}

}  // namespace

// Submenus go first, then the menu itself. A submenu handle that no longer names a menu is passed
// over.
void DestroyMenuTree(HMENU menu) {
  auto m = RefMenu(menu);
  if (!m) return;
  for (auto& i : m->items)
    if (i.flags & MF_POPUP) DestroyMenuTree(reinterpret_cast<HMENU>(i.id));
  win32::RemoveHandle(menu);
}

void SetMenuChooser(std::function<UINT(HMENU)> chooser) {
  std::lock_guard<std::mutex> g(ChooserLock());
  Chooser() = std::move(chooser);
}

}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

HMENU WINAPI CreateMenu(void) { return NewMenu(false); }
HMENU WINAPI CreatePopupMenu(void) { return NewMenu(true); }
BOOL WINAPI DestroyMenu(HMENU menu) {
  if (!RefMenu(menu)) return FALSE;
  DestroyMenuTree(menu);
  return TRUE;
}

BOOL WINAPI InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR text) {
  auto m = RefMenu(menu);
  if (!m) return FALSE;
  // The position and append bits steer this call only and are not stored. An owner-draw item's
  // text argument need not be a string, so it is not read.
  MenuItem item{UINT(flags & ~UINT(MF_BYPOSITION | MF_APPEND)), id,
                (flags & (MF_SEPARATOR | MF_OWNERDRAW)) || !text ? u"" : std::u16string(text)};
  // The end is kept for UINT(-1) and for a command id not among this menu's own items. A position
  // past the end is clamped: 99 in a menu of 3 becomes 3.
  size_t at = m->items.size();
  if (flags & MF_BYPOSITION) {
    at = std::min<size_t>(position, m->items.size());
  } else if (position != UINT(-1)) {
    for (size_t i = 0; i < m->items.size(); ++i)
      if (m->items[i].id == position) at = i;
  }
  m->items.insert(m->items.begin() + long(at), item);
  return TRUE;
}
BOOL WINAPI InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCSTR text) {
  // Checked before Widen, which would read an owner-draw value as a string.
  std::u16string t = text && !(flags & (MF_SEPARATOR | MF_OWNERDRAW)) ? Widen(text) : u"";
  return InsertMenuW(menu, position, flags, id, t.c_str());
}
BOOL WINAPI AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
  return InsertMenuW(menu, UINT(-1), flags & ~MF_BYPOSITION, id, text);
}
BOOL WINAPI AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
  return InsertMenuA(menu, UINT(-1), flags & ~MF_BYPOSITION, id, text);
}

// Searches this menu's own items only. A submenu the item opens is not destroyed and its handle
// stays valid; DeleteMenu destroys it.
BOOL WINAPI RemoveMenu(HMENU menu, UINT position, UINT flags) {
  auto m = RefMenu(menu);
  if (!m) return FALSE;
  for (size_t i = 0; i < m->items.size(); ++i) {
    bool hit = (flags & MF_BYPOSITION) ? i == position : m->items[i].id == position;
    if (hit) {
      m->items.erase(m->items.begin() + long(i));
      return TRUE;
    }
  }
  return FALSE;
}
BOOL WINAPI DeleteMenu(HMENU menu, UINT position, UINT flags) {
  auto m = RefMenu(menu);
  if (!m) return FALSE;
  MenuItem* i = Find(*m, position, flags);
  // Must come before RemoveMenu, which erases the item holding the submenu's handle.
  if (i && (i->flags & MF_POPUP)) DestroyMenuTree(reinterpret_cast<HMENU>(i->id));
  return RemoveMenu(menu, position, flags);
}

int WINAPI GetMenuItemCount(HMENU menu) {
  auto m = RefMenu(menu);
  return m ? int(m->items.size()) : -1;
}
// UINT(-1) stands for a bad menu or position and also for a submenu entry, which has no command.
UINT WINAPI GetMenuItemID(HMENU menu, int position) {
  auto m = RefMenu(menu);
  if (!m || position < 0 || size_t(position) >= m->items.size()) return UINT(-1);
  const MenuItem& i = m->items[size_t(position)];
  return (i.flags & MF_POPUP) ? UINT(-1) : UINT(i.id);
}
HMENU WINAPI GetSubMenu(HMENU menu, int position) {
  auto m = RefMenu(menu);
  if (!m || position < 0 || size_t(position) >= m->items.size()) return nullptr;
  const MenuItem& i = m->items[size_t(position)];
  return (i.flags & MF_POPUP) ? reinterpret_cast<HMENU>(i.id) : nullptr;
}
// 0 is a real state, an enabled and unchecked command; a missing item gives UINT(-1).
UINT WINAPI GetMenuState(HMENU menu, UINT id, UINT flags) {
  auto m = RefMenu(menu);
  MenuItem* i = m ? Find(*m, id, flags) : nullptr;
  return i ? (i->flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_SEPARATOR)) : UINT(-1);
}
int WINAPI GetMenuStringW(HMENU menu, UINT id, LPWSTR text, int max, UINT flags) {
  auto m = RefMenu(menu);
  MenuItem* i = m ? Find(*m, id, flags) : nullptr;
  if (!i) return 0;
  // Without a buffer the full length is returned, so the caller can size one.
  if (!text || max <= 0) return int(i->text.size());
  // One place is kept for the terminator: with max 7, a text of 13 characters is cut to 6.
  int n = std::min<int>(max - 1, int(i->text.size()));
  std::copy_n(i->text.data(), n, text);
  text[n] = 0;
  return n;
}
int WINAPI GetMenuStringA(HMENU menu, UINT id, LPSTR text, int max, UINT flags) {
  auto m = RefMenu(menu);
  MenuItem* i = m ? Find(*m, id, flags) : nullptr;
  if (!i) return 0;
  // Narrowed first, so the length and the cut refer to the converted text.
  std::string s = Narrow(i->text);
  if (!text || max <= 0) return int(s.size());
  int n = std::min<int>(max - 1, int(s.size()));
  std::memcpy(text, s.data(), size_t(n));
  text[n] = 0;
  return n;
}
// enable carries both the way to look the item up and its new state. MF_ENABLED is 0, so it clears
// both bits. Returns the earlier bits, or UINT(-1) if there is no such item.
UINT WINAPI EnableMenuItem(HMENU menu, UINT id, UINT enable) {
  auto m = RefMenu(menu);
  MenuItem* i = m ? Find(*m, id, enable) : nullptr;
  if (!i) return UINT(-1);
  UINT old = i->flags & (MF_GRAYED | MF_DISABLED);
  i->flags = (i->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return old;
}
// As in EnableMenuItem, check holds the lookup mode and the new state, and the earlier state is
// returned.
DWORD WINAPI CheckMenuItem(HMENU menu, UINT id, UINT check) {
  auto m = RefMenu(menu);
  MenuItem* i = m ? Find(*m, id, check) : nullptr;
  if (!i) return DWORD(-1);
  DWORD old = i->flags & MF_CHECKED;
  i->flags = (i->flags & ~MF_CHECKED) | (check & MF_CHECKED);
  return old;
}

HMENU WINAPI GetSystemMenu(HWND hwnd, BOOL revert) {
  auto w = RefWindow(hwnd);
  if (!w || !(w->style & WS_SYSMENU)) return nullptr;
  std::lock_guard<std::recursive_mutex> g(UserLock());
  // Drops the window's menu with any changes made to it; the next call without revert builds a new
  // one.
  if (revert) {
    if (w->system_menu) DestroyMenuTree(w->system_menu);
    w->system_menu = nullptr;
    return nullptr;
  }
  // Built on first request and kept, so changes made through the returned handle last.
  if (!w->system_menu) {
    w->system_menu = NewMenu(true);
    RefMenu(w->system_menu)->system = true;
    AppendMenuW(w->system_menu, MF_STRING, SC_RESTORE, u"&Restore");
    AppendMenuW(w->system_menu, MF_STRING, SC_MINIMIZE, u"Mi&nimize");
    AppendMenuW(w->system_menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(w->system_menu, MF_STRING, SC_CLOSE, u"&Close\tAlt+F4");
  }
  return w->system_menu;
}

HMENU WINAPI GetMenu(HWND hwnd) {
  auto w = RefWindow(hwnd);
  return w && !(w->style & WS_CHILD) ? w->menu : nullptr;
}
// Replaces the handle only; the former menu is not destroyed. Child windows are refused.
BOOL WINAPI SetMenu(HWND hwnd, HMENU menu) {
  auto w = RefWindow(hwnd);
  if (!w || (w->style & WS_CHILD)) return FALSE;
  w->menu = menu;
  return TRUE;
}

BOOL WINAPI TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND hwnd, LPTPMPARAMS) {
  auto m = RefMenu(menu);
  if (!m || !IsWindow(hwnd)) return FALSE;
  if (!(flags & TPM_NONOTIFY)) {
    // Sent before the menu is measured, so what the owner changes in WM_INITMENUPOPUP is already
    // in the window.
    SendMessageW(hwnd, WM_ENTERMENULOOP, TRUE, 0);
    SendMessageW(hwnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MAKELPARAM(0, m->system));
  }
  std::function<UINT(HMENU)> chooser;
  {
    std::lock_guard<std::mutex> g(ChooserLock());
    // Copied so that the chooser runs without the lock and may call SetMenuChooser itself.
    chooser = Chooser();
  }
  // The menu is drawn in its own window while the chooser decides, or the
  // person at the display (no chooser); headless with neither it is dismissed.
  HWND window = OpenMenuWindow(*m, menu, x, y, hwnd);
  UINT choice = 0;
  if (chooser)
    choice = chooser(menu);
  else if (window && PersonAnswers())
    choice = RunMenuWindow(*m, window, hwnd);
  // Closed before the choice is reported, so the owner does not handle the command with the menu
  // still up.
  if (window) DestroyWindow(window);
  // A grayed, disabled or unknown item cannot be chosen.
  MenuItem* item = choice ? Find(*m, choice, MF_BYCOMMAND) : nullptr;
  if (!item || (item->flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR))) choice = 0;
  if (!(flags & TPM_NONOTIFY)) SendMessageW(hwnd, WM_EXITMENULOOP, TRUE, 0);
  // The caller gets the id and nothing is posted; 0 means no choice.
  if (flags & TPM_RETURNCMD) return BOOL(choice);
  // Posted, not sent, so the owner's handler runs after this call has returned to its message
  // loop.
  if (choice)
    PostMessageW(hwnd, m->system ? WM_SYSCOMMAND : WM_COMMAND, choice, m->system ? MAKELPARAM(x, y) : 0);
  return TRUE;
}

BOOL WINAPI TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND hwnd, const RECT*) {
  return TrackPopupMenuEx(menu, flags, x, y, hwnd, nullptr);
}

BOOL WINAPI EndMenu(void) { return TRUE; }

}  // extern "C"
