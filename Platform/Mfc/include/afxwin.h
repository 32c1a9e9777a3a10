// The application framework over the window layer: strings and geometry,
// command targets with message maps, windows, frames, threads and the
// application object, and the GDI object wrappers.
//
// Message maps bind a message (or a command id and notification code) to a
// member function with the framework's handler signature; the map of a class
// chains to its base class's map. Commands route from the window to the
// frame and then to the application; update-UI handlers (CCmdUI) decide
// whether a menu item or accelerator command is enabled. Class identity is
// asked with dynamic_cast.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <cstdarg>
#include <string>

#define afx_msg
#define AFXAPI
#define AFX_CDECL
#ifndef PASCAL
#define PASCAL
#endif
#ifndef ASSERT
// The argument is dropped unevaluated, so an expression with a needed side effect belongs in
// VERIFY.
#define ASSERT(e) ((void)0)
#endif
#ifndef VERIFY
// Still evaluates its argument and discards only the result, so calls wrapped in it do run.
#define VERIFY(e) ((void)(e))
#endif
#ifndef TRACE
#define TRACE(...) ((void)0)
#endif
#define ASSERT_VALID(p) ((void)0)
// Class identity is dynamic_cast's; these declare nothing.
#define DECLARE_DYNAMIC(c)
#define IMPLEMENT_DYNAMIC(c, b)
#define DECLARE_DYNCREATE(c)
#define IMPLEMENT_DYNCREATE(c, b)

// ---- strings ----------------------------------------------------------------
class CString {
 public:
  CString() = default;
  CString(const CString&) = default;
  CString(CString&&) = default;
  // A null pointer gives an empty string. The constructor is not explicit, so a C string can be
  // passed where a CString is expected.
  CString(LPCSTR s) : s_(s ? s : "") {}
  // Takes exactly n characters, even past a terminator, so s must have that many readable. A
  // negative n or a null s gives an empty string.
  CString(LPCSTR s, int n) : s_(s ? std::string(s, size_t(n < 0 ? 0 : n)) : std::string()) {}
  // Repeats c n times; a negative n gives an empty string.
  CString(char c, int n = 1) : s_(size_t(n < 0 ? 0 : n), c) {}
  CString(const std::string& s) : s_(s) {}
  CString& operator=(const CString&) = default;
  CString& operator=(CString&&) = default;
  CString& operator=(LPCSTR s) {
    s_ = s ? s : "";
    return *this;
  }
  CString& operator=(char c) {
    s_.assign(1, c);
    return *this;
  }

  // Counts bytes, not characters of a multibyte code page, and includes embedded nulls. It can
  // therefore exceed what strlen reports for the same text.
  int GetLength() const { return int(s_.size()); }
  BOOL IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  // The pointer belongs to this string and stays valid only until the string is changed or
  // destroyed. Keep a copy of the CString, not the pointer, when the text must last.
  operator LPCSTR() const { return s_.c_str(); }
  LPCSTR GetString() const { return s_.c_str(); }
  const std::string& str() const { return s_; }
  // at() checks the index and throws std::out_of_range. A negative i becomes a huge size_t and
  // throws too, and so does i equal to the length, so the terminator cannot be read this way.
  char GetAt(int i) const { return s_.at(size_t(i)); }
  char operator[](int i) const { return GetAt(i); }
  void SetAt(int i, char c) { s_.at(size_t(i)) = c; }

  CString& operator+=(const CString& o) {
    s_ += o.s_;
    return *this;
  }
  // Adding a null pointer leaves the string as it was.
  CString& operator+=(LPCSTR o) {
    if (o) s_ += o;
    return *this;
  }
  CString& operator+=(char c) {
    s_ += c;
    return *this;
  }
  friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
  // A null C string counts as empty in the concatenations and comparisons with LPCSTR, so a
  // CString that is empty compares equal to a null pointer.
  friend CString operator+(const CString& a, LPCSTR b) { return CString(a.s_ + (b ? b : "")); }
  friend CString operator+(LPCSTR a, const CString& b) { return CString((a ? a : "") + b.s_); }
  friend CString operator+(const CString& a, char b) { return CString(a.s_ + b); }
  friend CString operator+(char a, const CString& b) { return CString(a + b.s_); }
  friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }
  friend bool operator==(const CString& a, LPCSTR b) { return a.s_ == (b ? b : ""); }
  friend bool operator==(LPCSTR a, const CString& b) { return b == a; }
  friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
  friend bool operator!=(const CString& a, LPCSTR b) { return !(a == b); }
  friend bool operator!=(LPCSTR a, const CString& b) { return !(b == a); }
  // Orders by byte value, so upper-case ASCII letters sort before lower-case ones. This is what
  // ordered containers keyed by CString use.
  friend bool operator<(const CString& a, const CString& b) { return a.s_ < b.s_; }

  // Only the sign of the result has a meaning; callers must not expect exactly -1 or 1.
  int Compare(LPCSTR o) const { return s_.compare(o ? o : ""); }
  int CompareNoCase(LPCSTR o) const;
  // Passes the whole length as the count, which is more than remains once first is above 0. The
  // two-argument form has to cut it to the end of the string.
  CString Mid(int first) const { return Mid(first, GetLength()); }
  CString Mid(int first, int count) const;
  CString Left(int count) const { return Mid(0, count); }
  CString Right(int count) const;
  int Find(char c, int start = 0) const;
  int Find(LPCSTR sub, int start = 0) const;
  int ReverseFind(char c) const;
  int FindOneOf(LPCSTR chars) const;
  CString& MakeUpper();
  CString& MakeLower();
  // Both steps change this object and return a reference to it, so the call can be chained and no
  // copy is made.
  CString& Trim() { return TrimLeft().TrimRight(); }
  CString& Trim(LPCSTR chars) { return TrimLeft(chars).TrimRight(chars); }
  CString& TrimLeft(LPCSTR chars = " \t\r\n\v\f");
  CString& TrimRight(LPCSTR chars = " \t\r\n\v\f");
  CString& TrimLeft(char c);
  CString& TrimRight(char c);
  int Replace(char from, char to);
  int Replace(LPCSTR from, LPCSTR to);
  int Remove(char c);
  int Insert(int index, LPCSTR text);
  // The temporary CString lives until the full expression ends, so its pointer is valid throughout
  // the call. A null character arrives as an empty text and therefore inserts nothing.
  int Insert(int index, char c) { return Insert(index, CString(c).GetString()); }
  int Delete(int index, int count = 1);
  // pos is both input and output: it carries the scan position from one call to the next, so one
  // variable must be kept for the whole loop.
  CString Tokenize(LPCSTR tokens, int& pos) const;
  CString SpanIncluding(LPCSTR chars) const;
  CString SpanExcluding(LPCSTR chars) const;
  // The Windows printf dialect.
  void Format(LPCSTR format, ...);
  void FormatV(LPCSTR format, va_list args);
  void AppendFormat(LPCSTR format, ...);
  // Room for at least `min` characters; ReleaseBuffer takes the length (to
  // the terminator when -1).
  LPSTR GetBuffer(int min = 0);
  LPSTR GetBufferSetLength(int length);
  // Needed after writing through GetBuffer, since the string cannot notice a length changed behind
  // its back.
  void ReleaseBuffer(int length = -1);
  BOOL LoadString(UINT id);

 private:
  // std::string keeps its own length, which is why embedded nulls survive copying and joining and
  // get lost only where the text is read as a C string.
  std::string s_;
};
typedef CString CStringA;

// ---- geometry ---------------------------------------------------------------
class CSize : public SIZE {
 public:
  CSize() { cx = cy = 0; }
  CSize(int x, int y) { cx = x, cy = y; }
  CSize(SIZE s) { cx = s.cx, cy = s.cy; }
  bool operator==(const SIZE& o) const { return cx == o.cx && cy == o.cy; }
  bool operator!=(const SIZE& o) const { return !(*this == o); }
};

// Adds no data to POINT, so a CPoint can be handed to Windows calls that take a POINT or a pointer
// to one.
class CPoint : public POINT {
 public:
  CPoint() { x = y = 0; }
  CPoint(int ix, int iy) { x = ix, y = iy; }
  CPoint(POINT p) { x = p.x, y = p.y; }
  // Takes the coordinates as signed 16-bit halves: 0xFFFBFFF6 gives x = -10, y = -5. It is
  // explicit so that a plain number does not silently become a point.
  explicit CPoint(LPARAM l) { x = GET_X_LPARAM(l), y = GET_Y_LPARAM(l); }
  void Offset(int dx, int dy) { x += dx, y += dy; }
  bool operator==(const POINT& o) const { return x == o.x && y == o.y; }
  bool operator!=(const POINT& o) const { return !(*this == o); }
  // Adding or subtracting a size moves the point, while subtracting another point, below, gives
  // the distance between them as a CSize.
  CPoint operator+(const SIZE& s) const { return CPoint(x + s.cx, y + s.cy); }
  CPoint operator-(const SIZE& s) const { return CPoint(x - s.cx, y - s.cy); }
  CSize operator-(const POINT& p) const { return CSize(x - p.x, y - p.y); }
};

// Follows the Windows convention that left and top are inside and right and bottom are just
// outside. It adds no data to RECT, so it can stand in for one.
class CRect : public RECT {
 public:
  CRect() { left = top = right = bottom = 0; }
  CRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
  CRect(const RECT& r) { left = r.left, top = r.top, right = r.right, bottom = r.bottom; }
  // Reads through the pointer without a check, so r must not be null.
  CRect(const RECT* r) { left = r->left, top = r->top, right = r->right, bottom = r->bottom; }
  CRect(POINT p, SIZE s) { left = p.x, top = p.y, right = p.x + s.cx, bottom = p.y + s.cy; }
  // Takes the corners as given. When b lies left of or above a, the width or height is negative
  // until NormalizeRect is called.
  CRect(POINT a, POINT b) { left = a.x, top = a.y, right = b.x, bottom = b.y; }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CSize Size() const { return CSize(Width(), Height()); }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint BottomRight() const { return CPoint(right, bottom); }
  // The division is in integers: a rectangle from (0, 0) to (5, 3) has its centre at (2, 1).
  CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
  // Lets a CRect be passed where Windows fills in a RECT; the call then writes straight into this
  // object.
  operator LPRECT() { return this; }
  operator LPCRECT() const { return this; }
  // True when the width or height is zero or negative, whereas IsRectNull wants four zeros. {5, 5,
  // 5, 9} is empty but not null.
  BOOL IsRectEmpty() const { return ::IsRectEmpty(this); }
  BOOL IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  // Points on the right and bottom edges are outside: {0, 0, 10, 10} contains (9, 9) but not (10,
  // 5).
  BOOL PtInRect(POINT p) const { return ::PtInRect(this, p); }
  void SetRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
  void SetRectEmpty() { left = top = right = bottom = 0; }
  void OffsetRect(int dx, int dy) { ::OffsetRect(this, dx, dy); }
  void OffsetRect(POINT p) { ::OffsetRect(this, p.x, p.y); }
  void InflateRect(int dx, int dy) { ::InflateRect(this, dx, dy); }
  // Inflating by negative amounts moves each side inwards, so the width shrinks by twice dx and
  // the height by twice dy.
  void DeflateRect(int dx, int dy) { ::InflateRect(this, -dx, -dy); }
  // Takes a separate inset for each side. Insets larger than the rectangle turn it inside out, as
  // nothing limits them here.
  void DeflateRect(int l, int t, int r, int b) { left += l, top += t, right -= r, bottom -= b; }
  // Returns FALSE and makes this rectangle empty when a and b do not overlap.
  BOOL IntersectRect(LPCRECT a, LPCRECT b) { return ::IntersectRect(this, a, b); }
  BOOL UnionRect(LPCRECT a, LPCRECT b) { return ::UnionRect(this, a, b); }
  void NormalizeRect();
  // Offsets by the distance to the new corner, which keeps the size: {10, 20, 50, 60} moved to (0,
  // 0) becomes {0, 0, 40, 40}.
  void MoveToXY(int x, int y) { ::OffsetRect(this, x - left, y - top); }
  bool operator==(const RECT& o) const { return ::EqualRect(this, &o) != FALSE; }
  bool operator!=(const RECT& o) const { return !(*this == o); }
  CRect& operator=(const RECT& r) {
    left = r.left, top = r.top, right = r.right, bottom = r.bottom;
    return *this;
  }
};

// ---- objects and command targets --------------------------------------------
class CObject {
 public:
  // A virtual destructor lets derived objects be deleted through a base pointer, and makes the
  // classes polymorphic, which dynamic_cast requires.
  virtual ~CObject() = default;

 protected:
  CObject() = default;
};

class CCmdTarget;
class CWnd;
class CMenu;
class CDC;
class CCmdUI;

// What a message-map thunk gets: the message, its parameters and, for
// commands, the id and notification code and the update-UI object.
struct AFX_CALL {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // Id and code are filled for commands; the plain message thunks read just wParam and lParam. The
  // colour thunks are an exception and take the CTLCOLOR_* kind from nCode.
  UINT nID;
  UINT nCode;
  void* pExtra;
};
// Every handler, whatever its signature, is reached through this one function type; the thunk
// templates below unpack the parameters.
typedef LRESULT (*AFX_THUNK)(CCmdTarget*, const AFX_CALL&);
// One row of a message map. The ON_ macros fill the fields by position, so changing their order
// here means changing each of those macros.
struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // WM_COMMAND for commands, notifications and update-UI
  UINT nCode;     // notification code (CN_COMMAND, CN_UPDATE_COMMAND_UI, BN_CLICKED, ...)
  UINT nID;
  // The last id the entry covers, inclusive. Entries for a single command repeat nID here, and
  // window message entries leave both at 0.
  UINT nLastID;
  const UINT* pRegistered;  // ON_REGISTERED_MESSAGE: the variable holding the id
  AFX_THUNK pfn;
};
// One class's table and the way to its base class's table. The base is given as a function, not a
// data pointer, so each table is built on first use and start-up order between source files does
// not matter.
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};
// Filled by OnCmdMsg instead of calling the handler when asked only whether
// one exists.
struct AFX_CMDHANDLERINFO {
  CCmdTarget* pTarget;
  const AFX_MSGMAP_ENTRY* pEntry;
};

// Has the same value as BN_CLICKED, so a menu command and a button click with the same id look
// alike to the map.
#define CN_COMMAND 0
// As a UINT this is 0xFFFFFFFF, beyond the 16 bits of a real notification code. OnCmdMsg takes the
// code as an int, where the same value is -1.
#define CN_UPDATE_COMMAND_UI ((UINT)(-1))
// Added to a message number when a parent hands the message back to its control. WM_CTLCOLOR
// becomes 0xBC19, so a control's map can tell its own messages from reflected ones.
#define WM_REFLECT_BASE 0xBC00
// One number stands for the whole family of WM_CTLCOLOR* messages in the maps; the kind of control
// travels separately in nCode.
#define WM_CTLCOLOR 0x0019

class CCmdTarget : public CObject {
 public:
  // Looks for a handler of (nID, nCode) in this object's message map chain;
  // with pHandlerInfo only reports it. Update-UI handlers get pExtra as the
  // CCmdUI.
  virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo);

 protected:
  // The static form names the map of exactly this class and is what a derived map links to; the
  // virtual GetMessageMap finds the map of the object's real class.
  static const AFX_MSGMAP* PASCAL GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
  // The first entry of the chain matching a window message.
  const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT message, UINT code, UINT id) const;
};

// Leaves the access at private, so members declared after it in a class are private unless another
// access label follows.
#define DECLARE_MESSAGE_MAP()                          \
 protected:                                            \
  static const AFX_MSGMAP* PASCAL GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;    \
                                                       \
 private:

// Opens the function that holds the table, and the table itself; END_MESSAGE_MAP must close both.
// The entry macros rely on the name ThisClass defined here, and the sizeof uses it even when a map
// has no entries.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* PASCAL theClass::GetThisMessageMap() {                          \
    typedef theClass ThisClass;                                                     \
    typedef baseClass TheBaseClass;                                                 \
    (void)sizeof(ThisClass*);                                                       \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
// The all-zero row marks the end, as AFX_MSGMAP stores no count. The base map is linked by
// function address, so baseClass must have, or inherit, a GetThisMessageMap accessible from here.
#define END_MESSAGE_MAP()                                                                       \
  { 0, 0, 0, 0, nullptr, nullptr }                                                              \
  }                                                                                             \
  ;                                                                                             \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                                           \
  }

// The command UI of one menu item or command: update-UI handlers enable,
// check or rename it.
class CCmdUI {
 public:
  UINT m_nID = 0;
  UINT m_nIndex = 0;
  UINT m_nIndexMax = 0;
  CMenu* m_pMenu = nullptr;
  CMenu* m_pSubMenu = nullptr;
  CWnd* m_pOther = nullptr;
  BOOL m_bEnableChanged = FALSE;
  // Starts FALSE; a handler raises it through ContinueRouting.
  BOOL m_bContinueRouting = FALSE;

  virtual ~CCmdUI() = default;
  // The setters are virtual so that a derived class can apply the state to something other than a
  // menu item, while handlers keep working with a plain CCmdUI pointer.
  virtual void Enable(BOOL bOn = TRUE);
  virtual void SetCheck(int nCheck = 1);
  virtual void SetRadio(BOOL bOn = TRUE);
  virtual void SetText(LPCTSTR lpszText);
  // Only raises the flag. The call itself passes nothing on to another target.
  void ContinueRouting() { m_bContinueRouting = TRUE; }
  // Asks `target` for the state; with bDisableIfNoHandler a menu item that
  // no update-UI nor command handler claims is disabled.
  BOOL DoUpdate(CCmdTarget* target, BOOL bDisableIfNoHandler);
};

namespace tarn_afx {
// Declared but not defined, so a map entry that names something other than a matching member
// function fails to compile.
template <class T>
struct ClassOf;
// Matches non-const member functions, so a handler declared const does not fit. C is the class
// that declares the function: for an inherited handler it is the base class, even when the map
// writes &ThisClass::fn.
template <class R, class C, class... A>
struct ClassOf<R (C::*)(A...)> {
  using type = C;
};
template <auto F>
using Cls = typename ClassOf<decltype(F)>::type;
// An unchecked downcast. It holds because a map's entries are used with objects of the map's own
// class or a class derived from it; calling a thunk with another object is undefined behaviour.
template <auto F>
Cls<F>* Self(CCmdTarget* t) {
  return static_cast<Cls<F>*>(t);
}
// These three turn handles into wrapper pointers. They are declared as functions because CWnd, CDC
// and CMenu are still incomplete types here.
CWnd* WndFromHandle(HWND h);
CDC* DCFromHandle(HDC h);
CMenu* MenuFromHandle(HMENU h);

// For handlers without parameters or result. The returned 0 is the value Windows expects for a
// processed message of these kinds, such as WM_PAINT or WM_CLOSE.
template <auto F>
LRESULT Void(CCmdTarget* t, const AFX_CALL&) {
  (Self<F>(t)->*F)();
  return 0;
}
// The handler's result goes back to Windows unchanged: 0 lets the creation go on and -1 makes it
// fail.
template <auto F>
LRESULT Create(CCmdTarget* t, const AFX_CALL& c) {
  return (Self<F>(t)->*F)(reinterpret_cast<LPCREATESTRUCT>(c.lParam));
}
template <auto F>
LRESULT Timer(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(UINT_PTR(c.wParam));
  return 0;
}
template <auto F>
LRESULT Mouse(CCmdTarget* t, const AFX_CALL& c);
template <auto F>
LRESULT ContextMenu(CCmdTarget* t, const AFX_CALL& c);
template <auto F>
LRESULT Wheel(CCmdTarget* t, const AFX_CALL& c);
// Splits lParam into the repeat count and the upper 16 bits with scan code and key state. For
// 0x001E0001 the handler gets repeat 1 and flags 0x1E.
template <auto F>
LRESULT Key(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(UINT(c.wParam), UINT(LOWORD(c.lParam)), UINT(HIWORD(c.lParam)));
  return 0;
}
// The window is the one on the other side of the change: the one losing the focus for WM_SETFOCUS,
// the one gaining it for WM_KILLFOCUS. Windows may pass a null handle here.
template <auto F>
LRESULT Focus(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(WndFromHandle(reinterpret_cast<HWND>(c.wParam)));
  return 0;
}
// Takes nothing from the message and returns the handler's number as the result, as WM_GETDLGCODE
// needs for its DLGC_* bits.
template <auto F>
LRESULT UintVoid(CCmdTarget* t, const AFX_CALL&) {
  return LRESULT((Self<F>(t)->*F)());
}
template <auto F>
LRESULT CtlColor(CCmdTarget* t, const AFX_CALL& c) {
  // wParam: the DC; lParam: the control; nCode: the CTLCOLOR_* kind.
  return reinterpret_cast<LRESULT>((Self<F>(t)->*F)(DCFromHandle(reinterpret_cast<HDC>(c.wParam)),
                                                    WndFromHandle(reinterpret_cast<HWND>(c.lParam)),
                                                    c.nCode));
}
// The handler gets no window argument, unlike CtlColor above, because the object that receives the
// reflected message is itself the control.
template <auto F>
LRESULT CtlColorReflect(CCmdTarget* t, const AFX_CALL& c) {
  return reinterpret_cast<LRESULT>((Self<F>(t)->*F)(DCFromHandle(reinterpret_cast<HDC>(c.wParam)), c.nCode));
}
// wParam carries two values: the activation state in the low word and the minimized flag in the
// high word, which is turned into a clean TRUE or FALSE.
template <auto F>
LRESULT Activate(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(UINT(LOWORD(c.wParam)), WndFromHandle(reinterpret_cast<HWND>(c.lParam)),
                   BOOL(HIWORD(c.wParam) != 0));
  return 0;
}
// The id is passed unmasked. Windows uses its low four bits internally, so a handler should
// compare id & 0xFFF0 with the SC_* values.
template <auto F>
LRESULT SysCommand(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(UINT(c.wParam), c.lParam);
  return 0;
}
// The client size comes as two unsigned words: lParam 0x03A204FF means cx = 1279 and cy = 930.
template <auto F>
LRESULT Size(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(UINT(c.wParam), int(LOWORD(c.lParam)), int(HIWORD(c.lParam)));
  return 0;
}
// The result matters: nonzero tells Windows the background is done, zero leaves the window marked
// for erasing.
template <auto F>
LRESULT EraseBkgnd(CCmdTarget* t, const AFX_CALL& c) {
  return (Self<F>(t)->*F)(DCFromHandle(reinterpret_cast<HDC>(c.wParam)));
}
// The low word of lParam is the popup's position in its parent menu, and a nonzero high word says
// it is the window menu.
template <auto F>
LRESULT InitMenuPopup(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(MenuFromHandle(reinterpret_cast<HMENU>(c.wParam)), UINT(LOWORD(c.lParam)),
                   BOOL(HIWORD(c.lParam) != 0));
  return 0;
}
// Passes both parameters raw and returns the handler's value, so a handler bound this way must
// take (WPARAM, LPARAM) and may not return void.
template <auto F>
LRESULT Message(CCmdTarget* t, const AFX_CALL& c) {
  return (Self<F>(t)->*F)(c.wParam, c.lParam);
}
// Hands over the id, so that one handler can serve a whole range and still tell which command was
// chosen.
template <auto F>
LRESULT CommandRange(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(c.nID);
  return 0;
}
// The object travels as void*, so the sender must convert its pointer to CCmdUI* before storing
// it; a pointer to a derived class stored directly need not convert back correctly.
template <auto F>
LRESULT UpdateUI(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(static_cast<CCmdUI*>(c.pExtra));
  return 0;
}
}  // namespace tarn_afx

// Each expansion ends with its own comma, so map entries are written one after another without
// separators. The thunk is instantiated with the handler's address, and a handler with unsuitable
// parameters is rejected at compile time.
#define AFX_MSG_ENTRY(msg, thunk, fn) {msg, 0, 0, 0, nullptr, &tarn_afx::thunk<&ThisClass::fn>},
// In this and the following macros the handler's name is fixed, so the class must have, or
// inherit, a member of exactly that name. It must not be overloaded, or its address is ambiguous.
#define ON_WM_CREATE() AFX_MSG_ENTRY(WM_CREATE, Create, OnCreate)
#define ON_WM_PAINT() AFX_MSG_ENTRY(WM_PAINT, Void, OnPaint)
#define ON_WM_TIMER() AFX_MSG_ENTRY(WM_TIMER, Timer, OnTimer)
#define ON_WM_CLOSE() AFX_MSG_ENTRY(WM_CLOSE, Void, OnClose)
#define ON_WM_DESTROY() AFX_MSG_ENTRY(WM_DESTROY, Void, OnDestroy)
#define ON_WM_LBUTTONDOWN() AFX_MSG_ENTRY(WM_LBUTTONDOWN, Mouse, OnLButtonDown)
#define ON_WM_LBUTTONUP() AFX_MSG_ENTRY(WM_LBUTTONUP, Mouse, OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK() AFX_MSG_ENTRY(WM_LBUTTONDBLCLK, Mouse, OnLButtonDblClk)
#define ON_WM_RBUTTONDOWN() AFX_MSG_ENTRY(WM_RBUTTONDOWN, Mouse, OnRButtonDown)
#define ON_WM_RBUTTONUP() AFX_MSG_ENTRY(WM_RBUTTONUP, Mouse, OnRButtonUp)
#define ON_WM_MOUSEMOVE() AFX_MSG_ENTRY(WM_MOUSEMOVE, Mouse, OnMouseMove)
#define ON_WM_CONTEXTMENU() AFX_MSG_ENTRY(WM_CONTEXTMENU, ContextMenu, OnContextMenu)
#define ON_WM_MOUSEWHEEL() AFX_MSG_ENTRY(WM_MOUSEWHEEL, Wheel, OnMouseWheel)
#define ON_WM_KEYDOWN() AFX_MSG_ENTRY(WM_KEYDOWN, Key, OnKeyDown)
#define ON_WM_KEYUP() AFX_MSG_ENTRY(WM_KEYUP, Key, OnKeyUp)
#define ON_WM_CHAR() AFX_MSG_ENTRY(WM_CHAR, Key, OnChar)
#define ON_WM_SETFOCUS() AFX_MSG_ENTRY(WM_SETFOCUS, Focus, OnSetFocus)
#define ON_WM_KILLFOCUS() AFX_MSG_ENTRY(WM_KILLFOCUS, Focus, OnKillFocus)
#define ON_WM_GETDLGCODE() AFX_MSG_ENTRY(WM_GETDLGCODE, UintVoid, OnGetDlgCode)
#define ON_WM_CTLCOLOR() AFX_MSG_ENTRY(WM_CTLCOLOR, CtlColor, OnCtlColor)
// Matches the reflected number 0xBC19 and binds a member called CtlColor, not OnCtlColor. A class
// can thus answer for its own colours and, separately, for those of its children.
#define ON_WM_CTLCOLOR_REFLECT() AFX_MSG_ENTRY(WM_REFLECT_BASE + WM_CTLCOLOR, CtlColorReflect, CtlColor)
#define ON_WM_ACTIVATE() AFX_MSG_ENTRY(WM_ACTIVATE, Activate, OnActivate)
#define ON_WM_SYSCOMMAND() AFX_MSG_ENTRY(WM_SYSCOMMAND, SysCommand, OnSysCommand)
#define ON_WM_SIZE() AFX_MSG_ENTRY(WM_SIZE, Size, OnSize)
#define ON_WM_ERASEBKGND() AFX_MSG_ENTRY(WM_ERASEBKGND, EraseBkgnd, OnEraseBkgnd)
#define ON_WM_INITMENUPOPUP() AFX_MSG_ENTRY(WM_INITMENUPOPUP, InitMenuPopup, OnInitMenuPopup)
#define ON_MESSAGE(msg, fn) {UINT(msg), 0, 0, 0, nullptr, &tarn_afx::Message<&ThisClass::fn>},
// A registered message gets its number at run time, so the entry stores the variable's address and
// puts 0xFFFFFFFF in nMessage. The variable must be a UINT that lives as long as the map.
#define ON_REGISTERED_MESSAGE(var, fn) {0xFFFFFFFFu, 0, 0, 0, &var, &tarn_afx::Message<&ThisClass::fn>},
// Binds one command id to a handler that takes no parameters; first and last id are the same.
#define ON_COMMAND(id, fn) \
  {WM_COMMAND, CN_COMMAND, UINT(id), UINT(id), nullptr, &tarn_afx::Void<&ThisClass::fn>},
// Both ends belong to the range, and the handler receives the id as a UINT.
#define ON_COMMAND_RANGE(first, last, fn) \
  {WM_COMMAND, CN_COMMAND, UINT(first), UINT(last), nullptr, &tarn_afx::CommandRange<&ThisClass::fn>},
// Shares WM_COMMAND and the id with the command's own entry and differs from it in the code, so
// both entries can stand in one map.
#define ON_UPDATE_COMMAND_UI(id, fn) \
  {WM_COMMAND, CN_UPDATE_COMMAND_UI, UINT(id), UINT(id), nullptr, &tarn_afx::UpdateUI<&ThisClass::fn>},
// One handler serves the range; it reads m_nID of the CCmdUI it is given to see which command is
// being asked about.
#define ON_UPDATE_COMMAND_UI_RANGE(first, last, fn) \
  {WM_COMMAND, CN_UPDATE_COMMAND_UI, UINT(first), UINT(last), nullptr, &tarn_afx::UpdateUI<&ThisClass::fn>},
// Binds a control's notification code and id. The handler gets neither, so use the range form when
// it has to know which control sent it.
#define ON_CONTROL(code, id, fn) \
  {WM_COMMAND, UINT(code), UINT(id), UINT(id), nullptr, &tarn_afx::Void<&ThisClass::fn>},
#define ON_CONTROL_RANGE(code, first, last, fn) \
  {WM_COMMAND, UINT(code), UINT(first), UINT(last), nullptr, &tarn_afx::CommandRange<&ThisClass::fn>},
// Placed in the control's own map. The ids are 0 because the control is the receiver and has no
// need to be told apart by id.
#define ON_CONTROL_REFLECT(code, fn) \
  {WM_REFLECT_BASE + WM_COMMAND, UINT(code), 0, 0, nullptr, &tarn_afx::Void<&ThisClass::fn>},

// Control notification codes the framework routes.
#ifndef BN_CLICKED
#define BN_CLICKED 0
#endif
// BN_CLICKED and CN_COMMAND are both 0, so this expands to the same entry as ON_COMMAND with that
// id.
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_EN_CHANGE(id, fn) ON_CONTROL(EN_CHANGE, id, fn)
#define ON_EN_KILLFOCUS(id, fn) ON_CONTROL(EN_KILLFOCUS, id, fn)
#define ON_CBN_SELCHANGE(id, fn) ON_CONTROL(CBN_SELCHANGE, id, fn)

// The kinds count up in the order of the Windows messages from WM_CTLCOLORMSGBOX, 0x0132, to
// WM_CTLCOLORSTATIC, 0x0138. A kind is therefore the message minus 0x0132: WM_CTLCOLORDLG, 0x0136,
// is 4.
#define CTLCOLOR_MSGBOX 0
#define CTLCOLOR_EDIT 1
#define CTLCOLOR_LISTBOX 2
#define CTLCOLOR_BTN 3
#define CTLCOLOR_DLG 4
#define CTLCOLOR_SCROLLBAR 5
#define CTLCOLOR_STATIC 6

// ---- GDI objects ------------------------------------------------------------
class CGdiObject : public CObject {
 public:
  HGDIOBJ m_hObject = nullptr;
  CGdiObject() = default;
  // Copying is forbidden because two wrappers with the same handle would both try to delete it.
  CGdiObject(const CGdiObject&) = delete;
  CGdiObject& operator=(const CGdiObject&) = delete;
  ~CGdiObject() override { DeleteObject(); }
  operator HGDIOBJ() const { return m_hObject; }
  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  // Puts a handle into this wrapper, whose destructor calls DeleteObject. Call Detach first if the
  // object has to outlive the wrapper.
  BOOL Attach(HGDIOBJ h);
  HGDIOBJ Detach();
  BOOL DeleteObject();
  BOOL CreateStockObject(int index);
  // Returns the number of bytes written, or 0 on failure, in which case the contents of out must
  // not be used.
  int GetObject(int size, LPVOID out) const { return ::GetObjectA(m_hObject, size, out); }
  // A wrapper that does not own the handle, kept until the thread idles.
  static CGdiObject* PASCAL FromHandle(HGDIOBJ h);
};

class CPen : public CGdiObject {
 public:
  CPen() = default;
  // A constructor cannot report failure, so the result of CreatePen is dropped here; check
  // m_hObject for null where it matters.
  CPen(int style, int width, COLORREF color) { CreatePen(style, width, color); }
  BOOL CreatePen(int style, int width, COLORREF color) { return Attach(::CreatePen(style, width, color)); }
  operator HPEN() const { return static_cast<HPEN>(m_hObject); }
  static CPen* PASCAL FromHandle(HPEN h);
};

class CBrush : public CGdiObject {
 public:
  CBrush() = default;
  // Explicit, because a COLORREF is a plain integer and would otherwise convert to a brush by
  // itself.
  explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
  BOOL CreateSolidBrush(COLORREF color) { return Attach(::CreateSolidBrush(color)); }
  // Reads the system colour once and makes an ordinary brush of it. The brush belongs to this
  // wrapper, but it does not follow a later change of the system colours.
  BOOL CreateSysColorBrush(int index) { return Attach(::CreateSolidBrush(::GetSysColor(index))); }
  operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
  static CBrush* PASCAL FromHandle(HBRUSH h);
};

class CFont : public CGdiObject {
 public:
  // Like the other create functions, hands the new handle to Attach and returns its result.
  BOOL CreateFontIndirect(const LOGFONTA* lf) { return Attach(::CreateFontIndirectA(lf)); }
  BOOL CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic,
                  BYTE underline, BYTE strike_out, BYTE charset, BYTE out_precision, BYTE clip_precision,
                  BYTE quality, BYTE pitch_and_family, LPCSTR face) {
    return Attach(::CreateFontA(height, width, escapement, orientation, weight, italic, underline, strike_out,
                                charset, out_precision, clip_precision, quality, pitch_and_family, face));
  }
  // Size in tenths of a point at the DC's (or the screen's) resolution.
  BOOL CreatePointFont(int tenths, LPCSTR face, CDC* dc = nullptr);
  int GetLogFont(LOGFONTA* lf) const { return GetObject(sizeof(LOGFONTA), lf); }
  operator HFONT() const { return static_cast<HFONT>(m_hObject); }
  static CFont* PASCAL FromHandle(HFONT h);
};

class CBitmap : public CGdiObject {
 public:
  BOOL LoadBitmap(UINT id) { return LoadBitmap(MAKEINTRESOURCEA(id)); }
  BOOL LoadBitmap(LPCSTR name);
  BOOL CreateCompatibleBitmap(CDC* dc, int width, int height);
  // With null data the bitmap is created with undefined pixels, so draw over the whole of it
  // before use.
  BOOL CreateBitmap(int width, int height, UINT planes, UINT bits, const void* data) {
    return Attach(::CreateBitmap(width, height, planes, bits, data));
  }
  int GetBitmap(BITMAP* bm) const { return GetObject(sizeof(BITMAP), bm); }
  operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
  static CBitmap* PASCAL FromHandle(HBITMAP h);
};

class CDC : public CObject {
 public:
  // Drawing calls go to this handle and so do the queries written out in this class; m_hAttribDC
  // is a separate field they do not consult.
  HDC m_hDC = nullptr;
  HDC m_hAttribDC = nullptr;
  CDC() = default;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;
  ~CDC() override;
  operator HDC() const { return m_hDC; }
  HDC GetSafeHdc() const { return m_hDC; }
  BOOL Attach(HDC h);
  HDC Detach();
  BOOL CreateCompatibleDC(CDC* dc);
  BOOL DeleteDC();
  static CDC* PASCAL FromHandle(HDC h);

  // The typed overloads return the object that was selected before. Keep it and select it again
  // before deleting the new one, since GDI does not delete a pen, brush, font or bitmap still in
  // use by a DC.
  CPen* SelectObject(CPen* pen);
  CBrush* SelectObject(CBrush* brush);
  CFont* SelectObject(CFont* font);
  CBitmap* SelectObject(CBitmap* bitmap);
  CGdiObject* SelectStockObject(int index);
  // For bare handles; it returns a handle instead of a wrapper. The typed overloads are chosen
  // when a wrapper pointer is passed.
  HGDIOBJ SelectObject(HGDIOBJ h) { return ::SelectObject(m_hDC, h); }
  CFont* GetCurrentFont() const;
  // Returns the number to give to RestoreDC, or 0 on failure. RestoreDC(-1) goes back to the most
  // recent save.
  int SaveDC() { return ::SaveDC(m_hDC); }
  BOOL RestoreDC(int saved) { return ::RestoreDC(m_hDC, saved); }
  int GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }

  COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
  COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
  COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
  COLORREF GetBkColor() const { return ::GetBkColor(m_hDC); }
  int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
  UINT SetTextAlign(UINT align) { return ::SetTextAlign(m_hDC, align); }
  int SetStretchBltMode(int mode) { return ::SetStretchBltMode(m_hDC, mode); }
  int SetROP2(int mode) { return ::SetROP2(m_hDC, mode); }
  // Returns the previous origin, so a caller can put it back after drawing. It stays (0, 0) if the
  // call fails.
  CPoint SetViewportOrg(int x, int y) {
    POINT old{};
    ::SetViewportOrgEx(m_hDC, x, y, &old);
    return CPoint(old);
  }
  // The clip region can only get smaller this way. Wrap the drawing in SaveDC and RestoreDC to get
  // the former region back.
  int IntersectClipRect(int l, int t, int r, int b) { return ::IntersectClipRect(m_hDC, l, t, r, b); }
  int IntersectClipRect(LPCRECT r) {
    return ::IntersectClipRect(m_hDC, r->left, r->top, r->right, r->bottom);
  }
  int ExcludeClipRect(LPCRECT r) { return ::ExcludeClipRect(m_hDC, r->left, r->top, r->right, r->bottom); }
  int GetClipBox(LPRECT r) const { return ::GetClipBox(m_hDC, r); }

  COLORREF SetPixel(int x, int y, COLORREF c) { return ::SetPixel(m_hDC, x, y, c); }
  COLORREF GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }
  // Returns the previous pen position. MoveTo draws nothing; it sets where the next LineTo starts.
  CPoint MoveTo(int x, int y) {
    POINT old{};
    ::MoveToEx(m_hDC, x, y, &old);
    return CPoint(old);
  }
  CPoint MoveTo(POINT p) { return MoveTo(p.x, p.y); }
  // Draws up to the end point but not the end point itself, then makes it the current position, so
  // a chain of lines does not draw its joints twice.
  BOOL LineTo(int x, int y) { return ::LineTo(m_hDC, x, y); }
  BOOL LineTo(POINT p) { return LineTo(p.x, p.y); }
  BOOL Polyline(const POINT* p, int n) { return ::Polyline(m_hDC, p, n); }
  BOOL Polygon(const POINT* p, int n) { return ::Polygon(m_hDC, p, n); }
  // Outlines with the current pen and fills with the current brush; select a null brush for the
  // outline alone. Right and bottom are exclusive.
  BOOL Rectangle(int l, int t, int r, int b) { return ::Rectangle(m_hDC, l, t, r, b); }
  BOOL Rectangle(LPCRECT r) { return ::Rectangle(m_hDC, r->left, r->top, r->right, r->bottom); }
  BOOL Ellipse(int l, int t, int r, int b) { return ::Ellipse(m_hDC, l, t, r, b); }
  BOOL Ellipse(LPCRECT r) { return ::Ellipse(m_hDC, r->left, r->top, r->right, r->bottom); }
  void FillRect(LPCRECT r, CBrush* brush) { ::FillRect(m_hDC, r, brush ? HBRUSH(*brush) : nullptr); }
  void FrameRect(LPCRECT r, CBrush* brush) { ::FrameRect(m_hDC, r, brush ? HBRUSH(*brush) : nullptr); }
  void InvertRect(LPCRECT r) { ::InvertRect(m_hDC, r); }
  void FillSolidRect(LPCRECT r, COLORREF c);
  // Turns position and size into edges: (10, 20) with 30 x 40 becomes {10, 20, 40, 60}.
  void FillSolidRect(int x, int y, int cx, int cy, COLORREF c) {
    RECT r{x, y, x + cx, y + cy};
    FillSolidRect(&r, c);
  }
  void Draw3dRect(LPCRECT r, COLORREF top_left, COLORREF bottom_right);
  void Draw3dRect(int x, int y, int cx, int cy, COLORREF top_left, COLORREF bottom_right);
  BOOL DrawEdge(LPRECT r, UINT edge, UINT flags) { return ::DrawEdge(m_hDC, r, edge, flags); }
  void DrawFocusRect(LPCRECT r) { ::DrawFocusRect(m_hDC, r); }
  BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
  BOOL PatBlt(int x, int y, int w, int h, DWORD rop) { return ::PatBlt(m_hDC, x, y, w, h, rop); }
  // A null source is passed on as a null DC, which suits raster operations that use no source,
  // such as PATCOPY.
  BOOL BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop) {
    return ::BitBlt(m_hDC, x, y, w, h, src ? src->m_hDC : nullptr, sx, sy, rop);
  }
  BOOL StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, DWORD rop) {
    return ::StretchBlt(m_hDC, x, y, w, h, src ? src->m_hDC : nullptr, sx, sy, sw, sh, rop);
  }

  BOOL TextOut(int x, int y, LPCSTR text, int count) { return ::TextOutA(m_hDC, x, y, text, count); }
  // Passes the stored length, so embedded nulls do not cut the text short.
  BOOL TextOut(int x, int y, const CString& text) { return TextOut(x, y, text, text.GetLength()); }
  BOOL ExtTextOut(int x, int y, UINT options, LPCRECT r, LPCSTR text, UINT count, const INT* dx) {
    return ::ExtTextOutA(m_hDC, x, y, options, r, text, count, dx);
  }
  BOOL ExtTextOut(int x, int y, UINT options, LPCRECT r, const CString& text, const INT* dx) {
    return ExtTextOut(x, y, options, r, text, UINT(text.GetLength()), dx);
  }
  // A count of -1 means text ends at its terminator. With DT_CALCRECT nothing is drawn and r is
  // changed to fit the text.
  int DrawText(LPCSTR text, int count, LPRECT r, UINT format) {
    return ::DrawTextA(m_hDC, text, count, r, format);
  }
  int DrawText(const CString& text, LPRECT r, UINT format) {
    return DrawText(text, text.GetLength(), r, format);
  }
  // Measures one line with the DC's current font, so select the font first; line breaks are not
  // honoured. The size stays 0 x 0 if the call fails.
  CSize GetTextExtent(LPCSTR text, int count) const {
    SIZE s{};
    ::GetTextExtentPoint32A(m_hDC, text, count, &s);
    return CSize(s);
  }
  CSize GetTextExtent(const CString& text) const { return GetTextExtent(text, text.GetLength()); }
  BOOL GetTextMetrics(LPTEXTMETRICA tm) const { return ::GetTextMetricsA(m_hDC, tm); }

 protected:
  bool owns_ = false;  // created by CreateCompatibleDC: deleted with the wrapper
};

class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* wnd);
  ~CPaintDC() override;
  PAINTSTRUCT m_ps{};

 protected:
  // Keeps the window's handle, not the CWnd pointer, so this object does not depend on the wrapper
  // it was made from.
  HWND m_hWnd;
};

class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* wnd);
  ~CClientDC() override;

 protected:
  HWND m_hWnd;
};

class CWindowDC : public CDC {
 public:
  explicit CWindowDC(CWnd* wnd);
  ~CWindowDC() override;

 protected:
  HWND m_hWnd;
};

// ---- menus ------------------------------------------------------------------
class CMenu : public CObject {
 public:
  HMENU m_hMenu = nullptr;
  CMenu() = default;
  CMenu(const CMenu&) = delete;
  CMenu& operator=(const CMenu&) = delete;
  // Destroys the menu with the wrapper. A menu that a window goes on using, for example after
  // SetMenu, must be detached first or kept in a wrapper that lives long enough.
  ~CMenu() override { DestroyMenu(); }
  operator HMENU() const { return m_hMenu; }
  HMENU GetSafeHmenu() const { return m_hMenu; }
  BOOL Attach(HMENU h);
  HMENU Detach();
  BOOL CreateMenu() { return Attach(::CreateMenu()); }
  BOOL CreatePopupMenu() { return Attach(::CreatePopupMenu()); }
  BOOL LoadMenu(UINT id) { return LoadMenu(MAKEINTRESOURCEA(id)); }
  BOOL LoadMenu(LPCSTR name);
  BOOL DestroyMenu();
  static CMenu* PASCAL FromHandle(HMENU h);

  // With MF_POPUP in flags, id carries the handle of the submenu instead of a command id. That
  // submenu then belongs to this menu and is destroyed with it.
  BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCSTR text = nullptr) {
    return ::AppendMenuA(m_hMenu, flags, id, text);
  }
  BOOL InsertMenu(UINT position, UINT flags, UINT_PTR id = 0, LPCSTR text = nullptr) {
    return ::InsertMenuA(m_hMenu, position, flags, id, text);
  }
  // Also destroys a submenu opened by the item, whereas RemoveMenu only takes the item out and
  // leaves the submenu's handle usable.
  BOOL DeleteMenu(UINT position, UINT flags) { return ::DeleteMenu(m_hMenu, position, flags); }
  BOOL RemoveMenu(UINT position, UINT flags) { return ::RemoveMenu(m_hMenu, position, flags); }
  // Whether id is a command id or a position depends on MF_BYCOMMAND or MF_BYPOSITION in the
  // flags. MF_BYCOMMAND is 0 and so applies when neither is given.
  UINT EnableMenuItem(UINT id, UINT enable) { return ::EnableMenuItem(m_hMenu, id, enable); }
  UINT CheckMenuItem(UINT id, UINT check) { return ::CheckMenuItem(m_hMenu, id, check); }
  // Windows reports an invalid menu as -1, which arrives here as 0xFFFFFFFF and not as a count of
  // 0.
  UINT GetMenuItemCount() const { return UINT(::GetMenuItemCount(m_hMenu)); }
  // Gives 0 for a separator and 0xFFFFFFFF for an item that opens a submenu, so neither value is a
  // command to act on.
  UINT GetMenuItemID(int position) const { return ::GetMenuItemID(m_hMenu, position); }
  UINT GetMenuState(UINT id, UINT flags) const { return ::GetMenuState(m_hMenu, id, flags); }
  int GetMenuString(UINT id, CString& text, UINT flags) const;
  CMenu* GetSubMenu(int position) const { return FromHandle(::GetSubMenu(m_hMenu, position)); }
  BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* wnd, LPCRECT rect = nullptr);

 private:
  bool temporary_ = false;
  friend struct CMenuTemp;
};

// ---- windows ----------------------------------------------------------------
class CWnd : public CCmdTarget {
 public:
  // Null while the object has no window. The C++ object and the window are separate things, and
  // either can exist before or after the other.
  HWND m_hWnd = nullptr;

  CWnd() = default;
  // An object stands for one window, and the destructor destroys a live one, so a copy would lead
  // to a second destruction.
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;
  // Destroys a window that is still alive; messages posted to it are dropped.
  ~CWnd() override;

  // Only stores the handle. The constructor does not subclass the window, so no messages reach the
  // object's map on account of it.
  explicit CWnd(HWND h) : m_hWnd(h) {}
  operator HWND() const { return m_hWnd; }
  HWND GetSafeHwnd() const { return m_hWnd; }
  // Compares the handles, so a permanent object and a temporary wrapper for the same window are
  // equal although their addresses differ.
  bool operator==(const CWnd& o) const { return m_hWnd == o.m_hWnd; }
  bool operator!=(const CWnd& o) const { return m_hWnd != o.m_hWnd; }

  // The object of a window: the permanent one attached to it, else a
  // temporary wrapper kept until the thread idles.
  static CWnd* PASCAL FromHandle(HWND h);
  static CWnd* PASCAL FromHandlePermanent(HWND h);
  BOOL Attach(HWND h);
  HWND Detach();
  // Routes the window's messages through this object's message map, keeping
  // its own window procedure for what the map does not handle.
  BOOL SubclassWindow(HWND h);
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  HWND UnsubclassWindow();

  virtual BOOL Create(LPCSTR class_name, LPCSTR window_name, DWORD style, const RECT& rect, CWnd* parent,
                      UINT id, void* context = nullptr);
  // For a child window id_or_menu carries the control id cast to HMENU; for other windows it is
  // the menu handle.
  virtual BOOL CreateEx(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y,
                        int width, int height, HWND parent, HMENU id_or_menu, LPVOID param = nullptr);
  BOOL CreateEx(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, const RECT& rect,
                CWnd* parent, UINT id, LPVOID param = nullptr);
  virtual BOOL DestroyWindow();
  virtual BOOL PreCreateWindow(CREATESTRUCT& cs);
  // TRUE means the message is used up and must not be translated or dispatched any further; FALSE
  // lets it continue.
  virtual BOOL PreTranslateMessage(MSG* msg);
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Two separate answers: the return value says whether the message was handled, and *result
  // carries the value to give back to its sender.
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // WM_COMMAND: commands without a control ask update-UI first and are
  // dropped while disabled; control notifications are reflected to the
  // control first, then routed with their code.
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
  // A message the parent passes back to its control (reflection).
  virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual void PostNcDestroy() {}
  // The current message to the default procedure.
  LRESULT Default();
  // Adds the initial list items that a dialog template's DLGINIT resource
  // gives; FALSE when that resource is malformed (what precedes is kept).
  BOOL ExecuteDlgInit(LPCSTR template_name);

  // State.
  DWORD GetStyle() const { return DWORD(::GetWindowLongA(m_hWnd, GWL_STYLE)); }
  DWORD GetExStyle() const { return DWORD(::GetWindowLongA(m_hWnd, GWL_EXSTYLE)); }
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
  // Returns whether the window was visible before, not whether the call succeeded.
  BOOL ShowWindow(int cmd) { return ::ShowWindow(m_hWnd, cmd); }
  // Paints at once if part of the window is invalid and does nothing otherwise. Invalidate alone
  // leaves painting to a later WM_PAINT.
  void UpdateWindow() { ::UpdateWindow(m_hWnd); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  // Returns nonzero when the window was disabled before the call. This is the earlier state, not a
  // success code.
  BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
  void InvalidateRect(LPCRECT r, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, r, erase); }
  // With the default flags the area is only marked for erasing and painting. Add RDW_UPDATENOW to
  // have it painted before the call returns.
  BOOL RedrawWindow(LPCRECT r = nullptr, HRGN rgn = nullptr, UINT flags = RDW_INVALIDATE | RDW_ERASE) {
    return ::RedrawWindow(m_hWnd, r, rgn, flags);
  }
  void SetWindowText(LPCSTR text) { ::SetWindowTextA(m_hWnd, text); }
  // max counts the terminator as well, so a buffer of 10 holds at most 9 characters; longer text
  // is cut.
  int GetWindowText(LPSTR text, int max) const { return ::GetWindowTextA(m_hWnd, text, max); }
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const { return ::GetWindowTextLengthA(m_hWnd); }
  void SetFont(CFont* font, BOOL redraw = TRUE);
  CFont* GetFont() const;

  // Geometry.
  void GetClientRect(LPRECT r) const { ::GetClientRect(m_hWnd, r); }
  // Gives screen coordinates, while MoveWindow expects a child's position relative to its parent.
  // Convert with the parent's ScreenToClient in between.
  void GetWindowRect(LPRECT r) const { ::GetWindowRect(m_hWnd, r); }
  void MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE) {
    ::MoveWindow(m_hWnd, x, y, w, h, repaint);
  }
  // Takes edges and passes on a width and height; r must not be null.
  void MoveWindow(LPCRECT r, BOOL repaint = TRUE) {
    ::MoveWindow(m_hWnd, r->left, r->top, r->right - r->left, r->bottom - r->top, repaint);
  }
  // The after argument takes an ordinary window or one of the wndTop family below.
  BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags);
  void ClientToScreen(LPPOINT p) const { ::ClientToScreen(m_hWnd, p); }
  void ClientToScreen(LPRECT r) const;
  void ScreenToClient(LPPOINT p) const { ::ScreenToClient(m_hWnd, p); }
  void ScreenToClient(LPRECT r) const;
  void CenterWindow(CWnd* alternate = nullptr);

  // Relations.
  CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
  // Child windows have no owner, so this finds one only for an owned top-level window. GetParent
  // gives the parent of a child, and the owner of an owned popup.
  CWnd* GetOwner() const { return FromHandle(::GetWindow(m_hWnd, GW_OWNER)); }
  CWnd* GetTopLevelParent() const;
  CWnd* GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  void SetDlgItemText(int id, LPCSTR text) { ::SetDlgItemTextA(m_hWnd, id, text); }
  int GetDlgItemText(int id, CString& text) const;
  CWnd* GetNextDlgTabItem(CWnd* control, BOOL previous = FALSE) const {
    return FromHandle(::GetNextDlgTabItem(m_hWnd, control ? control->m_hWnd : nullptr, previous));
  }
  CWnd* GetNextDlgGroupItem(CWnd* control, BOOL previous = FALSE) const {
    return FromHandle(::GetNextDlgGroupItem(m_hWnd, control ? control->m_hWnd : nullptr, previous));
  }
  CMenu* GetMenu() const { return CMenu::FromHandle(::GetMenu(m_hWnd)); }
  // A null menu removes the current one. Windows does not destroy the menu being replaced, so its
  // holder still has to.
  BOOL SetMenu(CMenu* menu) { return ::SetMenu(m_hWnd, menu ? menu->m_hMenu : nullptr); }
  // With revert TRUE Windows restores the standard window menu and returns no handle; ask with
  // FALSE to get a menu that can be changed.
  CMenu* GetSystemMenu(BOOL revert) const { return CMenu::FromHandle(::GetSystemMenu(m_hWnd, revert)); }

  // Input and messages.
  CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
  // Looks only at the calling thread's windows, so the handle from Windows is null while another
  // thread has the focus.
  static CWnd* PASCAL GetFocus() { return FromHandle(::GetFocus()); }
  CWnd* SetCapture() { return FromHandle(::SetCapture(m_hWnd)); }
  static CWnd* PASCAL GetCapture() { return FromHandle(::GetCapture()); }
  BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
  CWnd* SetActiveWindow() { return FromHandle(::SetActiveWindow(m_hWnd)); }
  static CWnd* PASCAL GetActiveWindow() { return FromHandle(::GetActiveWindow()); }
  void BringWindowToTop() { ::BringWindowToTop(m_hWnd); }
  // Returns after the window has processed the message, so pointers to local variables may be
  // passed in the parameters.
  LRESULT SendMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) const {
    return ::SendMessageA(m_hWnd, msg, w, l);
  }
  // Returns before the message is processed. Whatever the parameters point to must still exist
  // when the window gets to it, so locals will not do.
  BOOL PostMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) const { return ::PostMessageA(m_hWnd, msg, w, l); }
  // With a null proc the ticks arrive as WM_TIMER and reach a handler bound with ON_WM_TIMER.
  // Setting the same id again replaces the running timer.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) {
    return ::SetTimer(m_hWnd, id, elapse, proc);
  }
  BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
  // Pair each call with ReleaseDC; a DC obtained this way is lent by Windows and not meant to be
  // kept.
  CDC* GetDC();
  int ReleaseDC(CDC* dc);
  int MessageBox(LPCSTR text, LPCSTR caption = nullptr, UINT type = MB_OK);

  // These four name places in the stacking order for SetWindowPos and do not stand for real
  // windows.
  static const CWnd wndTop;
  static const CWnd wndBottom;
  static const CWnd wndTopMost;
  static const CWnd wndNoTopMost;

  // Handlers with the framework's signatures; the defaults pass the message
  // to the default procedure.
  afx_msg int OnCreate(LPCREATESTRUCT cs);
  // The handlers here are not virtual. Defining one of the same name in a derived class has no
  // effect until that class's message map gets the matching entry.
  afx_msg void OnPaint();
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnClose();
  afx_msg void OnDestroy();
  afx_msg void OnLButtonDown(UINT flags, CPoint point);
  afx_msg void OnLButtonUp(UINT flags, CPoint point);
  afx_msg void OnLButtonDblClk(UINT flags, CPoint point);
  afx_msg void OnRButtonDown(UINT flags, CPoint point);
  afx_msg void OnRButtonUp(UINT flags, CPoint point);
  afx_msg void OnMouseMove(UINT flags, CPoint point);
  afx_msg void OnContextMenu(CWnd* wnd, CPoint screen);
  // One notch of the wheel is 120, positive when turned away from the user. The point is in screen
  // coordinates, unlike that of the button and move handlers.
  afx_msg BOOL OnMouseWheel(UINT flags, short delta, CPoint screen);
  afx_msg void OnKeyDown(UINT ch, UINT repeat, UINT flags);
  afx_msg void OnKeyUp(UINT ch, UINT repeat, UINT flags);
  afx_msg void OnChar(UINT ch, UINT repeat, UINT flags);
  afx_msg void OnSetFocus(CWnd* old);
  afx_msg void OnKillFocus(CWnd* next);
  afx_msg UINT OnGetDlgCode();
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctl_color);
  afx_msg void OnActivate(UINT state, CWnd* other, BOOL minimized);
  afx_msg void OnSysCommand(UINT id, LPARAM lParam);
  afx_msg void OnSize(UINT type, int cx, int cy);
  // Return nonzero after painting the background, which also keeps the default procedure from
  // filling it with the class brush.
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  afx_msg void OnInitMenuPopup(CMenu* popup, UINT index, BOOL system);

 protected:
  WNDPROC m_pfnSuper = nullptr;  // the window's own procedure when subclassed
  // A friend because the window procedure is a free function and has to reach the protected
  // members.
  friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
  friend struct CWndTemp;
  DECLARE_MESSAGE_MAP()

 private:
  bool temporary_ = false;
};

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Because the object is deleted along with its window, a frame must be created with new and must
// not be a local, a static or a member. Pointers to it are invalid once the window is destroyed.
class CFrameWnd : public CWnd {
 public:
  static const CRect rectDefault;
  HACCEL m_hAccelTable = nullptr;
  // Menu items without an update-UI or command handler are disabled.
  BOOL m_bAutoMenuEnable = TRUE;

  BOOL Create(LPCSTR class_name, LPCSTR window_name, DWORD style = WS_OVERLAPPEDWINDOW,
              const RECT& rect = rectDefault, CWnd* parent = nullptr, LPCSTR menu_name = nullptr,
              DWORD ex_style = 0, void* context = nullptr);
  BOOL LoadAccelTable(LPCSTR name);
  BOOL PreCreateWindow(CREATESTRUCT& cs) override;
  // The accelerator table has to see a key message before it is dispatched, which is what this
  // step in the message loop allows.
  BOOL PreTranslateMessage(MSG* msg) override;
  // The frame, then the application.
  BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) override;
  // A frame deletes its object when its window is gone.
  void PostNcDestroy() override;

  // Hides CWnd's handler of the same name and does not override it; it takes effect through the
  // frame's own message map.
  afx_msg void OnClose();
  afx_msg void OnInitMenuPopup(CMenu* popup, UINT index, BOOL system);

 protected:
  DECLARE_MESSAGE_MAP()
};

// ---- threads and the application ------------------------------------------
typedef UINT(AFX_CDECL* AFX_THREADPROC)(LPVOID);

class CWinThread : public CCmdTarget {
 public:
  CWinThread() = default;
  // Only stores the function and its argument; CreateThread is the call that starts a thread.
  CWinThread(AFX_THREADPROC proc, LPVOID param) : m_pfnThreadProc(proc), m_pThreadParams(param) {}
  ~CWinThread() override;

  CWnd* m_pMainWnd = nullptr;
  CWnd* m_pActiveWnd = nullptr;
  // While TRUE, a pointer to the thread object may become invalid as soon as the thread ends.
  // Clear it before the thread runs if someone will wait on m_hThread.
  BOOL m_bAutoDelete = TRUE;
  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  AFX_THREADPROC m_pfnThreadProc = nullptr;
  LPVOID m_pThreadParams = nullptr;
  MSG m_msgCur{};

  operator HANDLE() const { return m_hThread; }
  BOOL CreateThread(DWORD flags = 0, UINT stack = 0, LPSECURITY_ATTRIBUTES sa = nullptr);
  // Returns the previous suspend count, so 1 means the thread now runs and 0xFFFFFFFF means
  // failure.
  DWORD ResumeThread() { return ::ResumeThread(m_hThread); }
  BOOL SetThreadPriority(int priority) { return ::SetThreadPriority(m_hThread, priority); }
  // Fails if the thread has no message queue yet, which it gets on its first call to a message
  // function. Such messages have no window, so DispatchMessage does not deliver them to one.
  BOOL PostThreadMessage(UINT msg, WPARAM w, LPARAM l) {
    return ::PostThreadMessageA(m_nThreadID, msg, w, l);
  }
  virtual CWnd* GetMainWnd() { return m_pMainWnd; }

  // The base class answers FALSE and CWinApp below TRUE, so a class derived directly from
  // CWinThread must override this to report success.
  virtual BOOL InitInstance() { return FALSE; }
  // The message loop: idle work while the queue is empty, then each message
  // through PreTranslateMessage; returns ExitInstance's code at WM_QUIT.
  virtual int Run();
  virtual BOOL PreTranslateMessage(MSG* msg);
  virtual BOOL PumpMessage();
  // count tells how many idle calls have been made since the last message. Returning nonzero asks
  // for another one; zero lets the thread sleep until a message arrives.
  virtual BOOL OnIdle(LONG count);
  virtual int ExitInstance();
  virtual void Delete();
};

class CWinApp : public CWinThread {
 public:
  explicit CWinApp(LPCSTR app_name = nullptr);
  ~CWinApp() override;

  LPCSTR m_pszAppName = nullptr;
  HINSTANCE m_hInstance = nullptr;
  LPSTR m_lpCmdLine = nullptr;
  int m_nCmdShow = SW_SHOWNORMAL;

  BOOL InitInstance() override { return TRUE; }
  int ExitInstance() override;
  HICON LoadIcon(UINT id) const;
  HICON LoadIcon(LPCSTR name) const;
  // A null instance selects the cursors that belong to Windows, named by the IDC_* values. They
  // are shared and must not be destroyed by the caller, and the same goes for the IDI_* icons
  // below.
  HCURSOR LoadStandardCursor(LPCSTR name) const { return ::LoadCursorA(nullptr, name); }
  HICON LoadStandardIcon(LPCSTR name) const { return ::LoadIconA(nullptr, name); }

 private:
  std::string name_;
  std::string cmdline_;
  // Gives the start-up function access to the private strings above.
  friend int AFXAPI AfxWinMain(HINSTANCE, HINSTANCE, LPSTR, int);
};

CWinApp* AFXAPI AfxGetApp();
CWinThread* AFXAPI AfxGetThread();
CWnd* AFXAPI AfxGetMainWnd();
HINSTANCE AFXAPI AfxGetInstanceHandle();
HINSTANCE AFXAPI AfxGetResourceHandle();
// Runs the application object: InitInstance, then (when it succeeds) Run;
// returns the exit code.
int AFXAPI AfxWinMain(HINSTANCE instance, HINSTANCE previous, LPSTR cmdline, int show);
BOOL AFXAPI AfxOleInit();
int AFXAPI AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT help_id = 0);
int AFXAPI AfxMessageBox(UINT prompt_id, UINT type = MB_OK, UINT help_id = UINT(-1));
// A window class of the framework with these traits; the name stays valid.
LPCSTR AFXAPI AfxRegisterWndClass(UINT class_style, HCURSOR cursor = nullptr, HBRUSH background = nullptr,
                                  HICON icon = nullptr);
// A worker thread running proc(param); the object deletes itself when the
// thread ends unless m_bAutoDelete is cleared (start suspended to change it).
CWinThread* AFXAPI AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority = THREAD_PRIORITY_NORMAL,
                                  UINT stack = 0, DWORD flags = 0, LPSECURITY_ATTRIBUTES sa = nullptr);

// ---- thunks that need the complete classes ----------------------------------
namespace tarn_afx {
// CPoint reads the coordinates as signed, so a drag with captured mouse that leaves the window to
// the left or top gives negative values.
template <auto F>
LRESULT Mouse(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(UINT(c.wParam), CPoint(c.lParam));
  return 0;
}
// The point is in screen coordinates. When the menu is asked for from the keyboard lParam is -1,
// which gives the point (-1, -1), and the handler has to choose a place itself.
template <auto F>
LRESULT ContextMenu(CCmdTarget* t, const AFX_CALL& c) {
  (Self<F>(t)->*F)(WndFromHandle(reinterpret_cast<HWND>(c.wParam)), CPoint(c.lParam));
  return 0;
}
// The cast to short keeps the direction: a high word of 0xFF88 becomes -120, a notch towards the
// user. The handler's BOOL is returned as the message result.
template <auto F>
LRESULT Wheel(CCmdTarget* t, const AFX_CALL& c) {
  return (Self<F>(t)->*F)(UINT(LOWORD(c.wParam)), short(HIWORD(c.wParam)), CPoint(c.lParam));
}
}  // namespace tarn_afx

// ---- controls -----------------------------------------------------------------
class CStatic : public CWnd {
 public:
  // The default id 0xFFFF is the usual one for labels that are never looked up; give a real id to
  // a label that GetDlgItem must find.
  BOOL Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id = 0xFFFF) {
    return CWnd::Create("Static", text, style, rect, parent, id);
  }
};

class CButton : public CWnd {
 public:
  BOOL Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create("Button", text, style, rect, parent, id);
  }
  int GetCheck() const { return int(SendMessage(BM_GETCHECK)); }
  void SetCheck(int check) { SendMessage(BM_SETCHECK, WPARAM(check)); }
  UINT GetState() const { return UINT(SendMessage(BM_GETSTATE)); }
  void SetState(BOOL highlight) { SendMessage(BM_SETSTATE, WPARAM(highlight)); }
  // The low 16 bits of the window style belong to the control class; the mask drops the general
  // WS_* bits above them.
  UINT GetButtonStyle() const { return UINT(GetStyle() & 0xFFFF); }
  void SetButtonStyle(UINT style, BOOL redraw = TRUE) { SendMessage(BM_SETSTYLE, style, redraw); }
  // Owner-draw buttons draw themselves here (reflected WM_DRAWITEM).
  virtual void DrawItem(LPDRAWITEMSTRUCT) {}
  // A button's parent receives WM_DRAWITEM, so this hook is where the control gets it back.
  // DrawItem above is empty, and a derived owner-draw button must override it to show anything.
  BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

class CEdit : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create("Edit", nullptr, style, rect, parent, id);
  }
  // SetSel(0, -1) selects the whole text, and a start of -1 removes the selection.
  void SetSel(int start, int end, BOOL no_scroll = FALSE) {
    (void)no_scroll;
    SendMessage(EM_SETSEL, WPARAM(start), LPARAM(end));
  }
  // The positions are fetched through pointers because the message's return value has just 16 bits
  // for each. end is the position after the last selected character, so start equals end when
  // nothing is selected.
  void GetSel(int& start, int& end) const {
    DWORD s = 0, e = 0;
    SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    start = int(s), end = int(e);
  }
  void ReplaceSel(LPCSTR text, BOOL can_undo = FALSE) {
    (void)can_undo;
    SendMessage(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
  }
  // Limits what the user can type or paste; text set by the program may be longer. A limit of 0
  // stands for the control's maximum, not for no input.
  void SetLimitText(UINT max) { SendMessage(EM_LIMITTEXT, max); }
  void LimitText(int max = 0) { SendMessage(EM_LIMITTEXT, WPARAM(max)); }
  BOOL SetReadOnly(BOOL read_only = TRUE) { return BOOL(SendMessage(EM_SETREADONLY, WPARAM(read_only))); }
  // Set by the control when the user edits the text and cleared when the program sets the text.
  BOOL GetModify() const { return BOOL(SendMessage(EM_GETMODIFY)); }
  void SetModify(BOOL modified = TRUE) { SendMessage(EM_SETMODIFY, WPARAM(modified)); }
};

// ---- dialogs ------------------------------------------------------------------
class CDialog;
// What DoDataExchange moves between the controls and the members, and which
// way; a failed check marks the exchange failed and later calls do nothing.
class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL save) : m_bSaveAndValidate(save), m_pDlgWnd(dialog) {}
  // TRUE moves the controls' values to the members and checks them; FALSE fills the controls from
  // the members.
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  // A window handle despite its name: the control that Fail returns to.
  HWND m_idLastControl = nullptr;
  // Tells whether the last control is an edit control, whose text can be selected for correction.
  BOOL m_bEditLastControl = FALSE;
  BOOL m_bFailed = FALSE;
  // A control is prepared before its value is moved, so that a failure can be traced to it. Edit
  // controls go through PrepareEditCtrl instead.
  HWND PrepareCtrl(int id);
  HWND PrepareEditCtrl(int id);
  // Puts the focus back on the last control (its text selected) and fails.
  void Fail();
};

void AFXAPI DDX_Text(CDataExchange* dx, int id, int& value);
void AFXAPI DDX_Text(CDataExchange* dx, int id, UINT& value);
void AFXAPI DDX_Text(CDataExchange* dx, int id, long& value);
void AFXAPI DDX_Text(CDataExchange* dx, int id, double& value);
void AFXAPI DDX_Text(CDataExchange* dx, int id, float& value);
void AFXAPI DDX_Text(CDataExchange* dx, int id, CString& value);
void AFXAPI DDX_Check(CDataExchange* dx, int id, int& value);
// The value is the zero-based position within the radio group that starts at id, with -1 for no
// button chosen.
void AFXAPI DDX_Radio(CDataExchange* dx, int id, int& value);
void AFXAPI DDX_Control(CDataExchange* dx, int id, CWnd& control);
// The checks take no control id, so the focus returns to the control exchanged last. Put each
// check directly after the DDX_ call for its value.
void AFXAPI DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max);
void AFXAPI DDV_MinMaxDouble(CDataExchange* dx, double const& value, double min, double max);
void AFXAPI DDV_MaxChars(CDataExchange* dx, CString const& value, int max);

class CDialog : public CWnd {
 public:
  CDialog() = default;
  explicit CDialog(UINT template_id, CWnd* parent = nullptr)
      : m_lpszTemplateName(MAKEINTRESOURCEA(template_id)), m_nIDHelp(template_id), m_pParentWnd(parent) {}
  // Keeps the pointer and makes no copy of the name, so the string must remain valid until the
  // dialog has been created.
  explicit CDialog(LPCSTR template_name, CWnd* parent = nullptr)
      : m_lpszTemplateName(template_name), m_pParentWnd(parent) {}

  LPCSTR m_lpszTemplateName = nullptr;
  UINT m_nIDHelp = 0;
  CWnd* m_pParentWnd = nullptr;

  // Runs the dialog on the calling thread, its owner disabled meanwhile;
  // returns the code given to EndDialog, or -1 when the dialog could not be
  // made (a missing or bad template, an unknown control class).
  virtual INT_PTR DoModal();
  // A modeless dialog.
  BOOL Create(UINT template_id, CWnd* parent = nullptr) {
    return Create(MAKEINTRESOURCEA(template_id), parent);
  }
  BOOL Create(LPCSTR template_name, CWnd* parent = nullptr);
  virtual BOOL OnInitDialog();
  // Virtual, unlike the message handlers, so a derived dialog can override it without a map entry
  // of its own.
  virtual void OnOK();
  virtual void OnCancel();
  // Ends a modal run and supplies the value DoModal returns.
  void EndDialog(int result);
  // Controls to members (save) or members to controls; FALSE when a check
  // failed.
  BOOL UpdateData(BOOL save = TRUE);
  // Empty by default. An override lists its DDX_ and DDV_ calls once, and the same list serves
  // both directions, depending on m_bSaveAndValidate.
  virtual void DoDataExchange(CDataExchange*) {}
  void NextDlgCtrl() const;
  void PrevDlgCtrl() const;
  void GotoDlgCtrl(CWnd* control);
  void SetDefID(UINT id) { SendMessage(DM_SETDEFID, id); }
  // Returns the message's raw value: the id is in the low word, and DC_HASDEFID is in the high
  // word when there is a default button. Compare LOWORD of it with a control id.
  DWORD GetDefID() const { return DWORD(SendMessage(DM_GETDEFID)); }

  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  // The dialog, then its owner, then the application.
  BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) override;

 protected:
  // Starts as -1, the value DoModal gives for a dialog that could not be made.
  INT_PTR m_nModalResult = -1;
  bool modal_ = false;
  DECLARE_MESSAGE_MAP()
};

class CComboBox : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create("ComboBox", nullptr, style, rect, parent, id);
  }
  int GetCount() const { return int(SendMessage(CB_GETCOUNT)); }
  // Gives -1 (CB_ERR) when nothing is selected, so test for it before using the result as an
  // index.
  int GetCurSel() const { return int(SendMessage(CB_GETCURSEL)); }
  // An index of -1 clears the selection; the call then returns -1 as well, although it did what
  // was asked.
  int SetCurSel(int index) { return int(SendMessage(CB_SETCURSEL, WPARAM(index))); }
  // Text, or (owner-draw without CBS_HASSTRINGS) the item's data.
  int AddString(LPCSTR item) { return int(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item))); }
  // An index of -1 appends the item. The list is not sorted even with CBS_SORT, which AddString
  // does respect.
  int InsertString(int index, LPCSTR item) {
    return int(SendMessage(CB_INSERTSTRING, WPARAM(index), reinterpret_cast<LPARAM>(item)));
  }
  // Returns the number of items left. The items behind the deleted one move up, so a loop that
  // deletes several should run from the last to the first.
  int DeleteString(UINT index) { return int(SendMessage(CB_DELETESTRING, index)); }
  void ResetContent() { SendMessage(CB_RESETCONTENT); }
  // The value is whatever the program stored for the item; an invalid index gives CB_ERR, which
  // cannot be told apart from stored data of -1.
  DWORD_PTR GetItemData(int index) const { return DWORD_PTR(SendMessage(CB_GETITEMDATA, WPARAM(index))); }
  int SetItemData(int index, DWORD_PTR data) {
    return int(SendMessage(CB_SETITEMDATA, WPARAM(index), LPARAM(data)));
  }
  void GetLBText(int index, CString& text) const;
  // The length leaves out the terminator, so a buffer for the text needs one character more.
  int GetLBTextLen(int index) const { return int(SendMessage(CB_GETLBTEXTLEN, WPARAM(index))); }
  // The search begins after item start and wraps around, so -1 covers the list from its top. The
  // whole text must match, though not its case.
  int FindStringExact(int start, LPCSTR text) const {
    return int(SendMessage(CB_FINDSTRINGEXACT, WPARAM(start), reinterpret_cast<LPARAM>(text)));
  }
  // Matches items that begin with text, not just equal ones, and selects the first found: "Reel"
  // would select "Reel A001". The result is -1 if none fits, and the selection then stays.
  int SelectString(int start, LPCSTR text) {
    return int(SendMessage(CB_SELECTSTRING, WPARAM(start), reinterpret_cast<LPARAM>(text)));
  }
  // An index of -1 asks for the height of the selection field and 0 for that of the list items.
  int GetItemHeight(int index) const { return int(SendMessage(CB_GETITEMHEIGHT, WPARAM(index))); }
  void ShowDropDown(BOOL show = TRUE) { SendMessage(CB_SHOWDROPDOWN, WPARAM(show)); }
  BOOL GetDroppedState() const { return BOOL(SendMessage(CB_GETDROPPEDSTATE)); }
  // Owner-drawn combo boxes draw and measure their items here.
  virtual void DrawItem(LPDRAWITEMSTRUCT) {}
  // Empty by default, so an owner-drawn combo box has to override it to choose its own item
  // height.
  virtual void MeasureItem(LPMEASUREITEMSTRUCT) {}
  // The parent receives the owner-draw messages, and this hook brings them back to the control for
  // DrawItem and MeasureItem.
  BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};
