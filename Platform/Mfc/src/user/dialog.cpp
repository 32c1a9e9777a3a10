// Dialogs from templates: the template is read within its size, dialog units
// become pixels by the template's font, each control is made from its item,
// and the dialog procedure gets WM_INITDIALOG. The default dialog procedure
// keeps the default button and answers WM_CLOSE with IDCANCEL.
#include <cstring>

#include "user_internal.h"

namespace tarn::ui {
namespace {

// Builds dialogs from binary templates and gives them their default behaviour. CreateDialogChecked
// has Parse turn the bytes into a Template, checks the control classes, makes the window and its
// controls, and then sends WM_INITDIALOG. The state attached to the window carries the procedure,
// font, base units and default id from there to DefDlgProcW and MapDialogRect. EndDialog records
// the result in that state, and a modal loop learns of it through DialogEnded. A font marked as
// owned is deleted when the last reference to the state goes.
struct DialogState {
  DLGPROC proc = nullptr;
  HFONT font = nullptr;
  bool own_font = false;
  int base_x = 6, base_y = 13;  // pixels per 4 horizontal / 8 vertical dialog units
  int defid = 0;
  HWND saved_focus = nullptr;  // the control that had the focus when the dialog was deactivated
  bool ended = false;
  INT_PTR result = 0;
  ~DialogState() {
    if (own_font && font) DeleteObject(font);
  }
};

// Finds the state kept in the window's control slot. A #32770 window gets one on first use, so
// messages sent while it is still being created already find a state, with no procedure yet. A
// window of another class with an empty slot gives null.
std::shared_ptr<DialogState> StateOf(HWND h) {
  auto w = RefWindow(h);
  if (!w) return nullptr;
  std::lock_guard<std::recursive_mutex> g(UserLock());
  if (w->cls->name != u"#32770" && !w->control) return nullptr;
  if (!w->control) w->control = std::make_shared<DialogState>();
  return std::static_pointer_cast<DialogState>(w->control);
}

// Reads a template within its bounds; any read past the end marks it bad.
struct Reader {
  const uint8_t* p;
  size_t n;
  size_t i = 0;
  bool ok = true;
  // Failure sticks: after one short read the later ones give 0, so Parse can read straight on and
  // test ok once at the end.
  bool Need(size_t k) {
    if (!ok || i + k > n) ok = false;
    return ok;
  }
  WORD Word() {
    if (!Need(2)) return 0;
    WORD v;
    std::memcpy(&v, p + i, 2);
    i += 2;
    return v;
  }
  DWORD Dword() {
    if (!Need(4)) return 0;
    DWORD v;
    std::memcpy(&v, p + i, 4);
    i += 4;
    return v;
  }
  short Short() { return short(Word()); }
  BYTE Byte() {
    if (!Need(1)) return 0;
    return p[i++];
  }
  std::u16string String() {
    std::u16string s;
    for (;;) {
      WORD c = Word();
      if (!ok || c == 0) break;
      s.push_back(char16_t(c));
    }
    return s;
  }
  // A name or an ordinal (0xFFFF then the number).
  std::u16string NameOrOrdinal(WORD* ordinal) {
    *ordinal = 0;
    // Looks at the first word without consuming it, because in a name it is already the first
    // character.
    if (!Need(2)) return {};
    WORD first;
    std::memcpy(&first, p + i, 2);
    if (first == 0xFFFF) {
      i += 2;
      *ordinal = Word();
      return {};
    }
    return String();
  }
  // Rounds the offset from the template's start up to a multiple of 4: 5 becomes 8, and 8 stays.
  void Align4() { i = (i + 3) & ~size_t(3); }
};

struct Item {
  DWORD style, ex_style;
  short x, y, cx, cy;
  DWORD id;
  std::u16string cls;
  std::u16string text;
  std::vector<uint8_t> data;
};

struct Template {
  DWORD style = 0, ex_style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  std::u16string menu, cls, caption;
  WORD menu_id = 0;
  bool has_font = false;
  WORD point_size = 8, weight = FW_NORMAL;
  BYTE italic = 0;
  std::u16string face;
  std::vector<Item> items;
};

const char16_t* AtomClass(WORD atom) {
  switch (atom) {
    case 0x80:
      return u"Button";
    case 0x81:
      return u"Edit";
    case 0x82:
      return u"Static";
    case 0x83:
      return u"ListBox";
    case 0x84:
      return u"ScrollBar";
    case 0x85:
      return u"ComboBox";
  }
  return nullptr;
}

bool Parse(const void* data, size_t size, Template* t, std::string* error) {
  Reader r{static_cast<const uint8_t*>(data), size};
  bool ex = false;
  // These two words are read outside the Reader's checks, hence the size test. 1 followed by
  // 0xFFFF marks the extended format, which puts a help id and the extended style before the style
  // and uses 32-bit control ids.
  if (size >= 4) {
    WORD ver, sig;
    std::memcpy(&ver, r.p, 2);
    std::memcpy(&sig, r.p + 2, 2);
    ex = ver == 1 && sig == 0xFFFF;
  }
  WORD count;
  if (ex) {
    r.i = 4;
    r.Dword();  // help id
    t->ex_style = r.Dword();
    t->style = r.Dword();
  } else {
    t->style = r.Dword();
    t->ex_style = r.Dword();
  }
  count = r.Word();
  t->x = r.Short(), t->y = r.Short(), t->cx = r.Short(), t->cy = r.Short();
  WORD ord;
  t->menu = r.NameOrOrdinal(&t->menu_id);
  t->cls = r.NameOrOrdinal(&ord);
  // An unknown class number for the dialog falls back to the standard class, while for a control
  // it is an error.
  if (ord) t->cls = AtomClass(ord) ? AtomClass(ord) : u"#32770";
  t->caption = r.String();
  // The font fields exist in the data just when DS_SETFONT is set; reading them otherwise would
  // eat into the first control.
  if (t->style & DS_SETFONT) {
    t->has_font = true;
    t->point_size = r.Word();
    if (ex) {
      t->weight = r.Word();
      t->italic = r.Byte();
      r.Byte();  // charset
    }
    t->face = r.String();
  }
  for (WORD k = 0; k < count && r.ok; ++k) {
    r.Align4();
    Item it{};
    if (ex) {
      r.Dword();  // help id
      it.ex_style = r.Dword();
      it.style = r.Dword();
    } else {
      it.style = r.Dword();
      it.ex_style = r.Dword();
    }
    it.x = r.Short(), it.y = r.Short(), it.cx = r.Short(), it.cy = r.Short();
    it.id = ex ? r.Dword() : r.Word();
    it.cls = r.NameOrOrdinal(&ord);
    if (ord) {
      const char16_t* name = AtomClass(ord);
      if (!name) {
        *error = "control " + std::to_string(it.id) + " names an unknown class atom " + std::to_string(ord);
        return false;
      }
      it.cls = name;
    }
    it.text = r.NameOrOrdinal(&ord);
    // An image static names its icon or bitmap by number: passed on as
    // 0xFFFF and the number, which the static reads.
    std::u16string folded = it.cls;
    for (char16_t& c : folded) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
    if (ord && folded == u"STATIC") it.text = {u'\xFFFF', char16_t(ord)};
    WORD extra = r.Word();
    // Creation data for the control; a length past the end makes Need fail, and the check after
    // the loop refuses the template.
    if (extra && r.Need(extra)) {
      it.data.assign(r.p + r.i, r.p + r.i + extra);
      r.i += extra;
    }
    t->items.push_back(std::move(it));
  }
  if (!r.ok) {
    *error = "the template ends early";
    return false;
  }
  return true;
}

// The horizontal unit is the average letter width, rounded: 338 pixels for the 52 letters give 338
// / 26 = 13, then (13 + 1) / 2 = 7. Neither unit falls below 1.
void BaseUnits(HFONT font, int* bx, int* by) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
  static const char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE sz{};
  GetTextExtentPoint32W(dc, kAlphabet, 52, &sz);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  *bx = std::max<int>(1, (sz.cx / 26 + 1) / 2);
  *by = std::max<int>(1, tm.tmHeight);
  SelectObject(dc, old);
  DeleteDC(dc);
}

// Multiplies in 64 bits and rounds halves away from zero: 7 units at base 6 over 4 is 10.5, so 11,
// and -7 gives -11.
int Dlu(int v, int base, int div) { return int((int64_t(v) * base + (v >= 0 ? div / 2 : -div / 2)) / div); }

}  // namespace

HWND CreateDialogChecked(HINSTANCE instance, const void* data, size_t size, HWND owner, DLGPROC proc,
                         LPARAM param) {
  Template t;
  std::string error;
  if (!data || !Parse(data, size, &t, &error)) {
    OutputDebugStringA(
        ("dialog template refused: " + (data ? error : std::string("no template")) + "\n").c_str());
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Every control class must exist before anything is made.
  for (const Item& it : t.items) {
    WNDCLASSW wc;
    if (!GetClassInfoW(instance, it.cls.c_str(), &wc)) {
      OutputDebugStringA(("dialog template refused: control " + std::to_string(it.id) +
                          " has unknown class '" + Narrow(it.cls) + "'\n")
                             .c_str());
      SetLastError(1407);  // ERROR_CANNOT_FIND_WND_CLASS
      return nullptr;
    }
  }
  HFONT font = nullptr;
  if (t.has_font) {
    std::u16string face = t.face;
    // Points become pixels at 96 per inch: 8 points give 11, and the minus sign asks for character
    // height, not cell height.
    font = CreateFontW(-Dlu(t.point_size, 96, 72), 0, 0, 0, t.weight ? t.weight : FW_NORMAL, t.italic, 0, 0,
                       DEFAULT_CHARSET, 0, 0, 0, 0, face.c_str());
  }
  int bx, by;
  BaseUnits(font, &bx, &by);
  DWORD style = t.style;
  bool child = style & WS_CHILD;
  // The template's size is that of the client area, so the frame and menu are added to it.
  RECT rc{0, 0, Dlu(t.cx, bx, 4), Dlu(t.cy, by, 8)};
  AdjustWindowRectEx(&rc, style & ~WS_VISIBLE, !t.menu.empty() || t.menu_id, t.ex_style);
  int x = Dlu(t.x, bx, 4), y = Dlu(t.y, by, 8);
  // The position counts from the owner's client area unless DS_ABSALIGN is set; DS_CENTER below
  // overrides both.
  if (!child && owner && !(style & DS_ABSALIGN)) {
    POINT o{0, 0};
    ClientToScreen(owner, &o);
    x += o.x, y += o.y;
  }
  int w = rc.right - rc.left, h = rc.bottom - rc.top;
  if (!child && (style & DS_CENTER)) {
    RECT around{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (owner) GetWindowRect(owner, &around);
    x = (around.left + around.right - w) / 2;
    y = (around.top + around.bottom - h) / 2;
  }
  HMENU menu = nullptr;
  if (!child && (!t.menu.empty() || t.menu_id))
    menu = t.menu_id ? LoadMenuW(instance, MAKEINTRESOURCEW(t.menu_id)) : LoadMenuW(instance, t.menu.c_str());
  DWORD ex = t.ex_style | ((style & DS_MODALFRAME) ? WS_EX_DLGMODALFRAME : 0);
  // A dialog made to sit inside another lets its parent's keys reach its controls.
  if (style & DS_CONTROL) ex |= WS_EX_CONTROLPARENT;
  const std::u16string cls = t.cls.empty() ? u"#32770" : t.cls;
  // Made hidden and shown at the end, once the controls exist and WM_INITDIALOG has run. For a
  // child window the menu argument would be its id, so no menu is passed.
  HWND dlg = CreateWindowExW(ex, cls.c_str(), t.caption.c_str(), style & ~WS_VISIBLE, x, y, w, h, owner,
                             child ? nullptr : menu, instance, nullptr);
  if (!dlg) {
    // No window has taken over the font and menu yet, so they are freed here.
    if (font) DeleteObject(font);
    if (menu) DestroyMenu(menu);
    return nullptr;
  }
  if (auto st = StateOf(dlg)) {
    // Set after creation, so proc does not see the messages sent during CreateWindowExW. From here
    // on the state frees the font.
    st->proc = proc;
    st->font = font;
    st->own_font = font != nullptr;
    st->base_x = bx, st->base_y = by;
  }
  if (font) SendMessageW(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  for (const Item& it : t.items) {
    HWND c =
        CreateWindowExW(it.ex_style | WS_EX_NOPARENTNOTIFY, it.cls.c_str(), it.text.c_str(),
                        (it.style | WS_CHILD) & ~WS_POPUP, Dlu(it.x, bx, 4), Dlu(it.y, by, 8),
                        Dlu(it.cx, bx, 4), Dlu(it.cy, by, 8), dlg, reinterpret_cast<HMENU>(UINT_PTR(it.id)),
                        instance, it.data.empty() ? nullptr : const_cast<uint8_t*>(it.data.data()));
    if (!c) {
      OutputDebugStringA(("dialog: control " + std::to_string(it.id) + " of class '" + Narrow(it.cls) +
                          "' could not be made\n")
                             .c_str());
      DestroyWindow(dlg);
      return nullptr;
    }
    if (font) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
  // A nonzero answer asks for the default focus; zero means the procedure has dealt with the focus
  // itself. It may also have destroyed the dialog, so IsWindow is asked before going on.
  if (SendMessageW(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && IsWindow(dlg) && first) {
    SetFocus(first);
    if (SendMessageW(first, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageW(first, EM_SETSEL, 0, -1);
  }
  if (!IsWindow(dlg)) return nullptr;
  if (style & WS_VISIBLE) {
    ShowWindow(dlg, SW_SHOWNORMAL);
    UpdateWindow(dlg);
  }
  return dlg;
}

// A dialog with no state counts as ended and leaves *result untouched, so a loop waiting on it
// stops.
bool DialogEnded(HWND dialog, INT_PTR* result) {
  auto st = StateOf(dialog);
  if (!st) return true;
  std::lock_guard<std::recursive_mutex> g(UserLock());
  if (st->ended && result) *result = st->result;
  return st->ended;
}

}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

HWND WINAPI CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATE tmpl, HWND owner, DLGPROC proc,
                                       LPARAM param) {
  // Without a size the template is trusted to the largest a resource holds.
  return CreateDialogChecked(instance, tmpl, 0x10000, owner, proc, param);
}
HWND WINAPI CreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATE tmpl, HWND owner, DLGPROC proc,
                                       LPARAM param) {
  // Template strings are UTF-16 in both versions, so nothing is converted.
  return CreateDialogIndirectParamW(instance, tmpl, owner, proc, param);
}

static HWND DefaultButton(HWND dialog, int id) {
  if (id) return GetDlgItem(dialog, id);
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (SendMessageW(c, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON) return c;
  return nullptr;
}

LRESULT WINAPI DefDlgProcW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto st = StateOf(h);
  if (st && st->proc) {
    INT_PTR r = st->proc(h, msg, wp, lp);
    if (r) {
      // For these messages the procedure's own return value is the answer, such as a brush. For
      // others nonzero just means handled, and the result is read from DWLP_MSGRESULT.
      if ((msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) || msg == WM_INITDIALOG) return r;
      return GetWindowLongPtrW(h, DWLP_MSGRESULT);
    }
  }
  switch (msg) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(h, IDCANCEL);
      // A disabled Cancel button blocks closing; a dialog without one still gets IDCANCEL.
      if (cancel && !IsWindowEnabled(cancel)) return 0;
      SendMessageW(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case WM_ACTIVATE: {
      // Leaving, the dialog keeps the control that had the focus; coming
      // back, that control (else the first in the tab order) has it again.
      HWND focus = GetFocus();
      bool inside = focus && IsChild(h, focus);
      if (LOWORD(wp) == WA_INACTIVE) {
        if (st && inside) st->saved_focus = focus;
        return 0;
      }
      if (inside) return 0;
      HWND back = st ? st->saved_focus : nullptr;
      // The saved control may have been destroyed, hidden or disabled since.
      if (!back || !IsChild(h, back) || !IsWindowVisible(back) || !IsWindowEnabled(back))
        back = GetNextDlgTabItem(h, nullptr, FALSE);
      SetFocus(back ? back : h);
      return 0;
    }
    case DM_GETDEFID: {
      HWND b = DefaultButton(h, st ? st->defid : 0);
      // An id set by DM_SETDEFID wins over the button found; zero tells the caller there is none.
      int id = st && st->defid ? st->defid : b ? GetDlgCtrlID(b) : 0;
      return id ? MAKELRESULT(id, DC_HASDEFID) : 0;
    }
    case DM_SETDEFID: {
      if (!st) return FALSE;
      HWND old = DefaultButton(h, st->defid);
      HWND now = GetDlgItem(h, int(wp));
      // The style checks keep other button kinds, such as check boxes, from being turned into push
      // buttons.
      if (old && old != now && (GetWindowLongW(old, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
        SendMessageW(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
      if (now && (GetWindowLongW(now, GWL_STYLE) & BS_TYPEMASK) == BS_PUSHBUTTON)
        SendMessageW(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
      st->defid = int(wp);
      return TRUE;
    }
    case WM_ERASEBKGND: {
      HDC dc = reinterpret_cast<HDC>(wp);
      // Sent to the dialog itself, so its procedure can supply the background brush.
      HBRUSH b = reinterpret_cast<HBRUSH>(SendMessageW(h, WM_CTLCOLORDLG, wp, reinterpret_cast<LPARAM>(h)));
      RECT rc;
      GetClientRect(h, &rc);
      FillRect(dc, &rc, b ? b : GetSysColorBrush(COLOR_BTNFACE));
      return 1;
    }
  }
  return DefWindowProcW(h, msg, wp, lp);
}

LRESULT WINAPI DefDlgProcA(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefDlgProcW(h, msg, wp, lp); }

// Records the result and leaves the window alive; for a modal dialog, DialogBoxIndirectParamW
// destroys it after the loop.
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result) {
  auto st = StateOf(dialog);
  if (!st) return FALSE;
  {
    std::lock_guard<std::recursive_mutex> g(UserLock());
    st->ended = true;
    st->result = result;
  }
  PostMessageW(dialog, WM_NULL, 0, 0);  // wakes the dialog's loop
  return TRUE;
}

BOOL WINAPI MapDialogRect(HWND dialog, LPRECT r) {
  auto st = StateOf(dialog);
  if (!st || !r) return FALSE;
  // The edges are converted one by one: with base units 6 by 13, left 4 becomes 6 and bottom 8
  // becomes 13.
  r->left = Dlu(r->left, st->base_x, 4), r->right = Dlu(r->right, st->base_x, 4);
  r->top = Dlu(r->top, st->base_y, 8), r->bottom = Dlu(r->bottom, st->base_y, 8);
  return TRUE;
}

LONG WINAPI GetDialogBaseUnits(void) {
  int bx, by;
  BaseUnits(nullptr, &bx, &by);
  return MAKELONG(bx, by);
}

}  // extern "C"
