// The framework's GDI object, device context and menu wrappers, and strings.
#include <afxwin.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "tarn/format.h"

// Temporary wrappers of handles nobody attached, per thread and per class,
// freed when the thread idles or ends. They never own their handle.
namespace {
template <class T>
struct TempMap {
  std::unordered_map<void*, std::unique_ptr<T>> map;
  ~TempMap() { Clear(); }
  void Clear() {
    // Each handle is nulled before its wrapper is destroyed, so a wrapper's destructor finds no
    // handle to free.
    for (auto& [h, o] : map) Release(*o);
    map.clear();
  }
  static void Release(CGdiObject& o) { o.m_hObject = nullptr; }
  static void Release(CDC& o) { o.m_hDC = o.m_hAttribDC = nullptr; }
  static void Release(CMenu& o) { o.m_hMenu = nullptr; }
  T* Get(void* h) {
    // A new handle gets an empty slot here. Until the next Clear the same handle gives the same
    // wrapper, and the wrapper's address survives growth of the map because the map holds it by
    // pointer.
    auto& slot = map[h];
    if (!slot) {
      slot = std::make_unique<T>();
      Set(*slot, h);
    }
    return slot.get();
  }
  static void Set(CGdiObject& o, void* h) { o.m_hObject = h; }
  static void Set(CDC& o, void* h) { o.m_hDC = o.m_hAttribDC = static_cast<HDC>(h); }
  static void Set(CMenu& o, void* h) { o.m_hMenu = static_cast<HMENU>(h); }
};
struct TempGdi {
  TempMap<CGdiObject> objects;
  TempMap<CPen> pens;
  TempMap<CBrush> brushes;
  TempMap<CFont> fonts;
  TempMap<CBitmap> bitmaps;
  TempMap<CDC> dcs;
  TempMap<CMenu> menus;
  void Clear() {
    objects.Clear(), pens.Clear(), brushes.Clear(), fonts.Clear(), bitmaps.Clear(), dcs.Clear(),
        menus.Clear();
  }
};
thread_local TempGdi t_gdi;
}  // namespace

// Pointers that the FromHandle functions gave out on this thread dangle after this call, including
// the old objects returned by the SelectObject methods.
void AfxClearTempGdi() { t_gdi.Clear(); }

CDC* tarn_afx::DCFromHandle(HDC h) { return CDC::FromHandle(h); }
CMenu* tarn_afx::MenuFromHandle(HMENU h) { return CMenu::FromHandle(h); }

// ---- GDI objects -------------------------------------------------------------
BOOL CGdiObject::Attach(HGDIOBJ h) {
  // A wrapper takes one handle at a time: a null handle, or a second handle while one is held, is
  // refused with FALSE and changes nothing.
  if (!h || m_hObject) return FALSE;
  m_hObject = h;
  return TRUE;
}
HGDIOBJ CGdiObject::Detach() {
  HGDIOBJ h = m_hObject;
  m_hObject = nullptr;
  return h;
}
BOOL CGdiObject::DeleteObject() {
  if (!m_hObject) return FALSE;
  BOOL ok = ::DeleteObject(m_hObject);
  m_hObject = nullptr;
  return ok;
}
BOOL CGdiObject::CreateStockObject(int index) { return Attach(::GetStockObject(index)); }
CGdiObject* PASCAL CGdiObject::FromHandle(HGDIOBJ h) { return h ? t_gdi.objects.Get(h) : nullptr; }
CPen* PASCAL CPen::FromHandle(HPEN h) { return h ? t_gdi.pens.Get(h) : nullptr; }
CBrush* PASCAL CBrush::FromHandle(HBRUSH h) { return h ? t_gdi.brushes.Get(h) : nullptr; }
CFont* PASCAL CFont::FromHandle(HFONT h) { return h ? t_gdi.fonts.Get(h) : nullptr; }
CBitmap* PASCAL CBitmap::FromHandle(HBITMAP h) { return h ? t_gdi.bitmaps.Get(h) : nullptr; }

BOOL CFont::CreatePointFont(int tenths, LPCSTR face, CDC* dc) {
  HDC hdc = dc ? dc->m_hDC : ::GetDC(nullptr);
  int dpi = hdc ? ::GetDeviceCaps(hdc, LOGPIXELSY) : 96;
  if (!dc && hdc) ::ReleaseDC(nullptr, hdc);
  LOGFONTA lf{};
  // A point is 1/72 inch, so tenths * dpi / 720 is the height in pixels, and 360 rounds it to the
  // nearest. 80 tenths at 96 dpi give (7680 + 360) / 720 = 11, stored as -11, since a negative
  // lfHeight asks for character height, not cell height. The 64-bit product cannot overflow.
  lf.lfHeight = -LONG((int64_t(tenths) * dpi + 360) / 720);
  lf.lfWeight = FW_NORMAL;
  if (face) snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face);
  return CreateFontIndirect(&lf);
}

BOOL CBitmap::LoadBitmap(LPCSTR name) { return Attach(::LoadBitmapA(AfxGetResourceHandle(), name)); }
BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
  return Attach(::CreateCompatibleBitmap(dc ? dc->m_hDC : nullptr, width, height));
}

// ---- device contexts ---------------------------------------------------------
CDC::~CDC() {
  // Attach leaves owns_ alone and CreateCompatibleDC sets it, so a DC that was merely attached is
  // left for its giver to free.
  if (owns_ && m_hDC) ::DeleteDC(m_hDC);
}
BOOL CDC::Attach(HDC h) {
  if (!h || m_hDC) return FALSE;
  m_hDC = m_hAttribDC = h;
  return TRUE;
}
HDC CDC::Detach() {
  HDC h = m_hDC;
  m_hDC = m_hAttribDC = nullptr;
  owns_ = false;
  return h;
}
BOOL CDC::CreateCompatibleDC(CDC* dc) {
  if (!Attach(::CreateCompatibleDC(dc ? dc->m_hDC : nullptr))) return FALSE;
  owns_ = true;
  return TRUE;
}
BOOL CDC::DeleteDC() {
  if (!m_hDC) return FALSE;
  // Detach clears m_hDC and owns_ before the delete, so the destructor cannot delete the DC again.
  BOOL ok = ::DeleteDC(Detach());
  return ok;
}
CDC* PASCAL CDC::FromHandle(HDC h) { return h ? t_gdi.dcs.Get(h) : nullptr; }

CPen* CDC::SelectObject(CPen* pen) {
  // The pen selected before comes back as a temporary wrapper, or null if the call fails. It is
  // needed to restore the DC before the new pen is deleted, and is valid until AfxClearTempGdi
  // runs.
  return CPen::FromHandle(static_cast<HPEN>(::SelectObject(m_hDC, pen ? pen->m_hObject : nullptr)));
}
CBrush* CDC::SelectObject(CBrush* brush) {
  return CBrush::FromHandle(static_cast<HBRUSH>(::SelectObject(m_hDC, brush ? brush->m_hObject : nullptr)));
}
CFont* CDC::SelectObject(CFont* font) {
  return CFont::FromHandle(static_cast<HFONT>(::SelectObject(m_hDC, font ? font->m_hObject : nullptr)));
}
CBitmap* CDC::SelectObject(CBitmap* bitmap) {
  return CBitmap::FromHandle(
      static_cast<HBITMAP>(::SelectObject(m_hDC, bitmap ? bitmap->m_hObject : nullptr)));
}
CGdiObject* CDC::SelectStockObject(int index) {
  return CGdiObject::FromHandle(::SelectObject(m_hDC, ::GetStockObject(index)));
}
CFont* CDC::GetCurrentFont() const {
  return CFont::FromHandle(static_cast<HFONT>(::GetCurrentObject(m_hDC, OBJ_FONT)));
}

void CDC::FillSolidRect(LPCRECT r, COLORREF c) {
  // Opaque text output with no text fills the rectangle with the background colour, which needs no
  // brush; the DC's own colour is put back afterwards.
  COLORREF old = ::SetBkColor(m_hDC, c);
  ::ExtTextOutA(m_hDC, 0, 0, ETO_OPAQUE, r, nullptr, 0, nullptr);
  ::SetBkColor(m_hDC, old);
}
void CDC::Draw3dRect(int x, int y, int cx, int cy, COLORREF top_left, COLORREF bottom_right) {
  // The top and left lines stop one pixel short, so the two shared corners get bottom_right. For a
  // 10 by 5 box at 0,0 the top line covers x 0 to 8 and the right line takes x 9 in all five rows.
  FillSolidRect(x, y, cx - 1, 1, top_left);
  FillSolidRect(x, y, 1, cy - 1, top_left);
  FillSolidRect(x + cx - 1, y, 1, cy, bottom_right);
  FillSolidRect(x, y + cy - 1, cx, 1, bottom_right);
}
void CDC::Draw3dRect(LPCRECT r, COLORREF top_left, COLORREF bottom_right) {
  Draw3dRect(r->left, r->top, r->right - r->left, r->bottom - r->top, top_left, bottom_right);
}

CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::BeginPaint(m_hWnd, &m_ps)); }
CPaintDC::~CPaintDC() {
  // EndPaint needs the m_ps that BeginPaint filled. Detach then empties the base, so ~CDC finds no
  // DC to delete.
  if (m_hDC) ::EndPaint(m_hWnd, &m_ps);
  Detach();
}
CClientDC::CClientDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::GetDC(m_hWnd)); }
CClientDC::~CClientDC() {
  if (m_hDC) ::ReleaseDC(m_hWnd, m_hDC);
  Detach();
}
CWindowDC::CWindowDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::GetWindowDC(m_hWnd)); }
CWindowDC::~CWindowDC() {
  if (m_hDC) ::ReleaseDC(m_hWnd, m_hDC);
  Detach();
}

// ---- menus -------------------------------------------------------------------
BOOL CMenu::Attach(HMENU h) {
  if (!h || m_hMenu) return FALSE;
  m_hMenu = h;
  return TRUE;
}
HMENU CMenu::Detach() {
  HMENU h = m_hMenu;
  m_hMenu = nullptr;
  return h;
}
BOOL CMenu::LoadMenu(LPCSTR name) { return Attach(::LoadMenuA(AfxGetResourceHandle(), name)); }
BOOL CMenu::DestroyMenu() {
  if (!m_hMenu) return FALSE;
  return ::DestroyMenu(Detach());
}
CMenu* PASCAL CMenu::FromHandle(HMENU h) { return h ? t_gdi.menus.Get(h) : nullptr; }
int CMenu::GetMenuString(UINT id, CString& text, UINT flags) const {
  char buf[512] = {};
  int n = ::GetMenuStringA(m_hMenu, id, buf, sizeof buf, flags);
  text = CString(buf, n);
  return n;
}
BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* wnd, LPCRECT rect) {
  return ::TrackPopupMenu(m_hMenu, flags, x, y, 0, wnd ? wnd->m_hWnd : nullptr, rect);
}

// ---- geometry ----------------------------------------------------------------
void CRect::NormalizeRect() {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
}

// ---- strings -----------------------------------------------------------------
int CString::CompareNoCase(LPCSTR o) const {
  const char* a = s_.c_str();
  const char* b = o ? o : "";
  for (;; ++a, ++b) {
    // tolower is undefined for negative values, hence the unsigned char. The terminator takes part
    // in the comparison, so a string that is a prefix of the other sorts first: "ab" against "ABC"
    // compares 0 with 'c' and gives -1.
    int ca = std::tolower(static_cast<unsigned char>(*a)), cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
  }
}
CString CString::Mid(int first, int count) const {
  int n = GetLength();
  // first is limited before count so that n - first is never negative, as clamp requires. On
  // "hello", Mid(3, 10) gives first 3, count 2 and "lo"; a negative count gives an empty string.
  first = std::clamp(first, 0, n);
  count = std::clamp(count, 0, n - first);
  return CString(s_.substr(size_t(first), size_t(count)));
}
CString CString::Right(int count) const {
  count = std::clamp(count, 0, GetLength());
  return CString(s_.substr(s_.size() - size_t(count)));
}
int CString::Find(char c, int start) const {
  if (start < 0 || start > GetLength()) return -1;
  size_t p = s_.find(c, size_t(start));
  return p == std::string::npos ? -1 : int(p);
}
int CString::Find(LPCSTR sub, int start) const {
  if (!sub || start < 0 || start > GetLength()) return -1;
  size_t p = s_.find(sub, size_t(start));
  return p == std::string::npos ? -1 : int(p);
}
int CString::ReverseFind(char c) const {
  size_t p = s_.rfind(c);
  return p == std::string::npos ? -1 : int(p);
}
int CString::FindOneOf(LPCSTR chars) const {
  if (!chars) return -1;
  size_t p = s_.find_first_of(chars);
  return p == std::string::npos ? -1 : int(p);
}
CString& CString::MakeUpper() {
  for (char& c : s_) c = char(std::toupper(static_cast<unsigned char>(c)));
  return *this;
}
CString& CString::MakeLower() {
  for (char& c : s_) c = char(std::tolower(static_cast<unsigned char>(c)));
  return *this;
}
CString& CString::TrimLeft(LPCSTR chars) {
  // A null set trims nothing. When every character is in the set the search gives npos and the
  // whole string goes.
  size_t p = s_.find_first_not_of(chars ? chars : "");
  s_.erase(0, p == std::string::npos ? s_.size() : p);
  return *this;
}
CString& CString::TrimRight(LPCSTR chars) {
  size_t p = s_.find_last_not_of(chars ? chars : "");
  s_.erase(p == std::string::npos ? 0 : p + 1);
  return *this;
}
CString& CString::TrimLeft(char c) {
  char set[2] = {c, 0};
  return TrimLeft(set);
}
CString& CString::TrimRight(char c) {
  char set[2] = {c, 0};
  return TrimRight(set);
}
int CString::Replace(char from, char to) {
  int n = 0;
  for (char& c : s_)
    if (c == from) c = to, ++n;
  return n;
}
int CString::Replace(LPCSTR from, LPCSTR to) {
  if (!from || !*from) return 0;
  // Copies let from and to point into this very string, which the loop changes. The search resumes
  // after the inserted text, so replacing "a" with "aa" in "aXa" makes two replacements and ends
  // with "aaXaa".
  std::string f = from, t = to ? to : "";
  int n = 0;
  for (size_t p = s_.find(f); p != std::string::npos; p = s_.find(f, p + t.size())) {
    s_.replace(p, f.size(), t);
    ++n;
  }
  return n;
}
int CString::Remove(char c) {
  size_t before = s_.size();
  s_.erase(std::remove(s_.begin(), s_.end(), c), s_.end());
  return int(before - s_.size());
}
int CString::Insert(int index, LPCSTR text) {
  index = std::clamp(index, 0, GetLength());
  s_.insert(size_t(index), text ? text : "");
  return GetLength();
}
int CString::Delete(int index, int count) {
  // An index outside the string deletes nothing; a count past the end deletes up to the end.
  if (index >= 0 && index < GetLength() && count > 0) s_.erase(size_t(index), size_t(count));
  return GetLength();
}
CString CString::Tokenize(LPCSTR tokens, int& pos) const {
  // Callers pass 0 first, then the pos they got back, until it is -1. In "a,,b" with "," the first
  // token is "a" and pos becomes 2; the next call skips the second comma, yields "b" and sets pos
  // to 5, past the end; the third sets -1. Empty fields are not reported.
  if (pos < 0 || pos >= GetLength()) {
    pos = -1;
    return CString();
  }
  std::string set = tokens ? tokens : "";
  size_t start = s_.find_first_not_of(set, size_t(pos));
  if (start == std::string::npos) {
    pos = -1;
    return CString();
  }
  size_t end = s_.find_first_of(set, start);
  if (end == std::string::npos) end = s_.size();
  pos = int(end) + 1;
  return CString(s_.substr(start, end - start));
}
CString CString::SpanIncluding(LPCSTR chars) const {
  size_t p = s_.find_first_not_of(chars ? chars : "");
  return CString(s_.substr(0, p));
}
CString CString::SpanExcluding(LPCSTR chars) const {
  size_t p = s_.find_first_of(chars ? chars : "");
  return CString(s_.substr(0, p));
}
void CString::FormatV(LPCSTR format, va_list args) { s_ = tarn::format::VFormat(format, args); }
void CString::Format(LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}
void CString::AppendFormat(LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  s_ += tarn::format::VFormat(format, args);
  va_end(args);
}
LPSTR CString::GetBuffer(int min) {
  // The new characters are nulls and count as length until ReleaseBuffer. The pointer is good only
  // until the string next changes.
  if (min > GetLength()) s_.resize(size_t(min));
  return s_.data();
}
LPSTR CString::GetBufferSetLength(int length) {
  s_.resize(size_t(std::max(0, length)));
  return s_.data();
}
void CString::ReleaseBuffer(int length) {
  // A negative length means up to the first null: "abc" written into a 260-character buffer leaves
  // a length of 3. A given length can only shorten the string.
  if (length < 0)
    s_.resize(std::strlen(s_.c_str()));
  else
    s_.resize(std::min(size_t(length), s_.size()));
}
BOOL CString::LoadString(UINT id) {
  char buf[4096];
  int n = ::LoadStringA(AfxGetResourceHandle(), id, buf, sizeof buf);
  // An id that is missing or has empty text fails and leaves the old contents as they were.
  if (n <= 0) return FALSE;
  s_.assign(buf, size_t(n));
  return TRUE;
}
