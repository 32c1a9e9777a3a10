// VARIANT handling and coercion between the automation types.
#include <oleauto.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A source value on its way to the target type.
struct Number {
  // Selects the valid member: f when set, i otherwise. Code that fills a Number with an integer
  // leaves this at its default, so it must start from a fresh one.
  bool is_float = false;
  double f = 0;
  // Wide enough for the full signed and unsigned 64-bit ranges at once, so range checks need no
  // special case for either.
  __int128 i = 0;
};

bool IsSpace(OLECHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Only the letters of a are folded, so b has to be given in lower case ASCII. The length is
// compared first, which keeps b[k] within its text.
bool SameTextBlind(const OLECHAR* a, size_t n, const char* b) {
  size_t m = std::strlen(b);
  if (n != m) return false;
  for (size_t k = 0; k < n; ++k) {
    OLECHAR c = a[k];
    if (c >= u'A' && c <= u'Z') c = OLECHAR(c - u'A' + u'a');
    if (c != OLECHAR(b[k])) return false;
  }
  return true;
}

// Decimal text: spaces, sign, digits with an optional fraction and exponent,
// spaces. "True"/"False" (any case) read as -1/0. Nothing else.
bool ParseNumber(BSTR text, Number* out) {
  size_t n = SysStringLen(text);
  size_t b = 0;
  size_t e = n;
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  // Empty or blank text is not a number, unlike VT_EMPTY, which ReadNumber takes as 0.
  if (b == e) return false;
  if (SameTextBlind(text + b, e - b, "true")) {
    out->i = -1;
    return true;
  }
  if (SameTextBlind(text + b, e - b, "false")) {
    out->i = 0;
    return true;
  }
  // Checked shape, then the narrow copy for strtod.
  size_t p = b;
  bool negative = false;
  // There is at least one character here, since blank text has already returned. Only one sign is
  // consumed, so "--1" fails later for want of digits.
  if (text[p] == u'+' || text[p] == u'-') negative = text[p++] == u'-';
  size_t int_digits = 0;
  __int128 value = 0;
  bool big = false;
  while (p < e && text[p] >= u'0' && text[p] <= u'9') {
    // Stops accumulating well before __int128 could overflow: a value below 2^100 times 10 plus a
    // digit is still below 2^104. Later digits are counted but not added, and the text goes to
    // strtod instead.
    if (value < (__int128(1) << 100)) {
      value = value * 10 + (text[p] - u'0');
    } else {
      big = true;
    }
    ++p;
    ++int_digits;
  }
  size_t frac_digits = 0;
  bool fraction = false;
  if (p < e && text[p] == u'.') {
    fraction = true;
    ++p;
    while (p < e && text[p] >= u'0' && text[p] <= u'9') {
      ++p;
      ++frac_digits;
    }
  }
  // One digit on either side of the point is enough, so ".5" and "5." pass while "." and "+" do
  // not.
  if (int_digits + frac_digits == 0) return false;
  bool exponent = false;
  if (p < e && (text[p] == u'e' || text[p] == u'E')) {
    exponent = true;
    ++p;
    if (p < e && (text[p] == u'+' || text[p] == u'-')) ++p;
    size_t exp_digits = 0;
    while (p < e && text[p] >= u'0' && text[p] <= u'9') {
      ++p;
      ++exp_digits;
    }
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  // Anything left over makes the text malformed. "12abc" stops at the a and "0x10" at the x.
  if (p != e) return false;
  // Plain integers stay exact and skip the double. 9223372036854775807 would otherwise round up to
  // 2^63 and fail the VT_I8 range check.
  if (!fraction && !exponent && !big) {
    out->i = negative ? -value : value;
    return true;
  }
  std::string narrow(e - b, '\0');
  // The scan has let through only digits, signs, a point and an exponent letter, so narrowing
  // loses nothing.
  for (size_t k = b; k < e; ++k) narrow[k - b] = char(text[k]);
  out->is_float = true;
  out->f = std::strtod(narrow.c_str(), nullptr);
  // Text such as "1e400" has a valid shape but becomes infinity, so it is refused here and ends as
  // a type mismatch rather than an overflow.
  return std::isfinite(out->f);
}

// Widens the source by its type tag without rounding. VT_NULL, interfaces and arrays fall to the
// default and have no numeric value.
HRESULT ReadNumber(const VARIANT& v, Number* out) {
  switch (v.vt) {
    case VT_EMPTY:
      out->i = 0;
      return S_OK;
    case VT_I1:
      out->i = v.cVal;
      return S_OK;
    case VT_UI1:
      out->i = v.bVal;
      return S_OK;
    case VT_I2:
      out->i = v.iVal;
      return S_OK;
    case VT_UI2:
      out->i = v.uiVal;
      return S_OK;
    case VT_I4:
      out->i = v.lVal;
      return S_OK;
    case VT_ERROR:
      out->i = v.scode;
      return S_OK;
    case VT_UI4:
      out->i = v.ulVal;
      return S_OK;
    case VT_INT:
      out->i = v.intVal;
      return S_OK;
    case VT_UINT:
      out->i = v.uintVal;
      return S_OK;
    case VT_I8:
      out->i = v.llVal;
      return S_OK;
    case VT_UI8:
      out->i = v.ullVal;
      return S_OK;
    case VT_BOOL:
      // Any nonzero boolVal reads as -1, whatever bits it holds, so true converts to the same
      // number from each source.
      out->i = v.boolVal ? -1 : 0;
      return S_OK;
    case VT_R4:
      out->is_float = true;
      out->f = v.fltVal;
      return S_OK;
    case VT_R8:
    case VT_DATE:
      out->is_float = true;
      out->f = v.dblVal;
      return S_OK;
    case VT_BSTR:
      return ParseNumber(v.bstrVal, out) ? S_OK : DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Integer of a number: floats round half to even, as automation does.
HRESULT IntegerOf(const Number& n, __int128 low, __int128 high, __int128* out) {
  __int128 value = n.i;
  if (n.is_float) {
    if (!std::isfinite(n.f)) return DISP_E_OVERFLOW;
    // Rounds by the current floating-point mode, which by default takes ties to even: 2.5 gives 2
    // and 3.5 gives 4.
    double r = std::nearbyint(n.f);
    // A coarse check that keeps the cast to __int128 defined for huge values. It is loose by
    // design near the limits: for VT_I8, double(high) is already 2^63, so r = 2^63 passes here and
    // is caught by the exact integer comparison below.
    if (r < double(low) - 1 || r > double(high) + 1) return DISP_E_OVERFLOW;
    value = __int128(r);
  }
  if (value < low || value > high) return DISP_E_OVERFLOW;
  *out = value;
  return S_OK;
}

// Writes the text into a narrow buffer first, then widens it. On failure no string is handed out.
// A string source does not normally arrive here, as Coerce copies equal types beforehand.
HRESULT FormatText(const VARIANT& v, USHORT flags, BSTR* out) {
  char narrow[64];
  switch (v.vt) {
    case VT_EMPTY:
      narrow[0] = 0;
      break;
    case VT_BOOL:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) {
        std::snprintf(narrow, sizeof narrow, "%s", v.boolVal ? "True" : "False");
      } else {
        std::snprintf(narrow, sizeof narrow, "%d", v.boolVal ? -1 : 0);
      }
      break;
    case VT_R4:
      // Seven significant digits suit a float; more would show digits that come from binary
      // rounding. Doubles get fifteen below for the same reason.
      std::snprintf(narrow, sizeof narrow, "%.7G", double(v.fltVal));
      break;
    case VT_R8:
    case VT_DATE:
      std::snprintf(narrow, sizeof narrow, "%.15G", v.dblVal);
      break;
    // Kept apart from the default case, whose signed cast would print 2^64 - 1 as -1.
    case VT_UI8:
      std::snprintf(narrow, sizeof narrow, "%llu", static_cast<unsigned long long>(v.ullVal));
      break;
    default: {
      Number n;
      HRESULT hr = ReadNumber(v, &n);
      if (FAILED(hr) || n.is_float) return DISP_E_TYPEMISMATCH;
      std::snprintf(narrow, sizeof narrow, "%lld", static_cast<long long>(n.i));
    }
  }
  OLECHAR wide[64];
  size_t k = 0;
  // The terminator is not copied, because SysAllocStringLen takes the length and adds its own.
  for (; narrow[k]; ++k) wide[k] = OLECHAR(narrow[k]);
  *out = SysAllocStringLen(wide, UINT(k));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Builds a by-value result in out, which is treated as uninitialised memory. The type tag is set
// only once a value is in place, so a failed conversion leaves VT_EMPTY and nothing to free.
// Expects s to have been dereferenced already.
HRESULT Coerce(const VARIANT& s, USHORT flags, VARTYPE vt, VARIANT* out) {
  VariantInit(out);
  // VariantCopy clears its destination first, which is why out had to be initialised above.
  if (vt == s.vt) return VariantCopy(out, &s);
  switch (vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_BSTR: {
      HRESULT hr = FormatText(s, flags, &out->bstrVal);
      if (SUCCEEDED(hr)) out->vt = VT_BSTR;
      return hr;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      // An empty source becomes a null interface pointer, and a null pointer of either interface
      // type stays null without a query.
      if (s.vt == VT_EMPTY) {
        out->vt = vt;
        out->punkVal = nullptr;
        return S_OK;
      }
      if (s.vt != VT_UNKNOWN && s.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      if (!s.punkVal) {
        out->vt = vt;
        out->punkVal = nullptr;
        return S_OK;
      }
      void* object = nullptr;
      // The reference that QueryInterface returns passes to out, so no AddRef follows. This runs
      // even though both types share punkVal, because the object may not offer the requested
      // interface.
      HRESULT hr = s.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &object);
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
      out->vt = vt;
      out->punkVal = static_cast<IUnknown*>(object);
      return S_OK;
    }
    default:
      break;
  }
  Number n;
  HRESULT hr = ReadNumber(s, &n);
  if (FAILED(hr)) return hr;
  __int128 i = 0;
  switch (vt) {
    case VT_R4:
      out->fltVal = n.is_float ? float(n.f) : float(n.i);
      // A finite double can exceed the float range, for example 1e39, and then shows up as
      // infinity.
      if (!std::isfinite(out->fltVal)) return DISP_E_OVERFLOW;
      break;
    case VT_R8:
    case VT_DATE:
      out->dblVal = n.is_float ? n.f : double(n.i);
      break;
    case VT_BOOL:
      // Tests for nonzero without rounding, so 0.4 is true although it would convert to the
      // integer 0.
      out->boolVal = (n.is_float ? n.f != 0 : n.i != 0) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_I1:
      // In each integer case i stays 0 when IntegerOf fails, so the store is harmless and the
      // shared check after the switch reports the error.
      hr = IntegerOf(n, INT8_MIN, INT8_MAX, &i);
      out->cVal = CHAR(i);
      break;
    case VT_UI1:
      hr = IntegerOf(n, 0, UINT8_MAX, &i);
      out->bVal = BYTE(i);
      break;
    case VT_I2:
      hr = IntegerOf(n, INT16_MIN, INT16_MAX, &i);
      out->iVal = SHORT(i);
      break;
    case VT_UI2:
      hr = IntegerOf(n, 0, UINT16_MAX, &i);
      out->uiVal = USHORT(i);
      break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      // The three types share 32 bits of the union, so writing lVal serves intVal and scode as
      // well.
      hr = IntegerOf(n, INT32_MIN, INT32_MAX, &i);
      out->lVal = LONG(i);
      break;
    case VT_UI4:
    case VT_UINT:
      hr = IntegerOf(n, 0, UINT32_MAX, &i);
      out->ulVal = ULONG(i);
      break;
    case VT_I8:
      hr = IntegerOf(n, INT64_MIN, INT64_MAX, &i);
      out->llVal = LONGLONG(i);
      break;
    case VT_UI8:
      hr = IntegerOf(n, 0, UINT64_MAX, &i);
      out->ullVal = ULONGLONG(i);
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) {
    out->llVal = 0;
    return hr;
  }
  out->vt = vt;
  return S_OK;
}

}  // namespace

void WINAPI VariantInit(VARIANTARG* v) {
  if (!v) return;
  // Does not release what v held. Use it on fresh memory, and VariantClear on a variant that may
  // own something.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  // A by-reference variant only borrows its target, so nothing behind it is released.
  if (!(v->vt & VT_BYREF)) {
    // Tested before the plain types because VT_ARRAY is a flag combined with the element type.
    if (v->vt & VT_ARRAY) {
      if (v->parray) SafeArrayDestroy(v->parray);
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) {
      v->punkVal->Release();
    }
  }
  // Resetting the tag and pointer makes a second clear do nothing.
  VariantInit(v);
  return S_OK;
}

// Makes dest own an independent duplicate: strings and arrays are cloned, interfaces get another
// reference, and by-reference variants copy just the pointer. Dest must be initialised, since its
// old content is released.
HRESULT WINAPI VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  // Without this, clearing dest would release the source's own content.
  if (dest == src) return S_OK;
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      copy.parray = nullptr;
      if (src->parray) {
        HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (src->vt == VT_BSTR) {
      if (src->bstrVal) {
        // Copies by byte length, so embedded nulls survive. A null string stays null.
        copy.bstrVal =
            SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal), SysStringByteLen(src->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
      }
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  // Cleared only after the duplicate exists. A failed allocation leaves dest intact, and an
  // interface held by both sides cannot reach zero references in between.
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

namespace {

// The value a by-reference VARIANT points at, as a by-value VARIANT (not
// owning anything).
HRESULT Dereference(const VARIANT& src, VARIANT* value) {
  // The result aliases what src owns or points at, so callers must not pass it to VariantClear.
  VariantInit(value);
  if (!(src.vt & VT_BYREF)) {
    *value = src;
    return S_OK;
  }
  VARTYPE vt = VARTYPE(src.vt & ~VT_BYREF);
  if (!src.byref) return E_INVALIDARG;
  if (vt & VT_ARRAY) {
    value->vt = vt;
    value->parray = *src.pparray;
    return S_OK;
  }
  switch (vt) {
    case VT_VARIANT:
      // Only one level is followed. A variant that refers to another by-reference variant is
      // refused, so the result is always by value.
      if (src.pvarVal->vt & VT_BYREF) return E_INVALIDARG;
      *value = *src.pvarVal;
      return S_OK;
    case VT_I1:
    case VT_UI1:
      // Signed and unsigned types of one width share their bits; the tag set at the end decides
      // how they are read.
      value->bVal = *src.pbVal;
      break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      value->iVal = *src.piVal;
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      value->lVal = *src.plVal;
      break;
    case VT_R4:
      value->fltVal = *src.pfltVal;
      break;
    case VT_I8:
    case VT_UI8:
      value->llVal = *src.pllVal;
      break;
    case VT_R8:
    case VT_DATE:
      value->dblVal = *src.pdblVal;
      break;
    case VT_BSTR:
      value->bstrVal = *src.pbstrVal;
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      value->punkVal = *src.ppunkVal;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  value->vt = vt;
  return S_OK;
}

}  // namespace

HRESULT WINAPI VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT value;
  HRESULT hr = Dereference(*src, &value);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  VariantInit(&copy);
  // Copies into a local first, so the borrowed value is still intact if dest is the variant it
  // came from.
  hr = VariantCopy(&copy, &value);
  if (FAILED(hr)) return hr;
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  // There is no conversion to array or by-reference types; only an exact match passes, as a plain
  // copy.
  if (vt & (VT_BYREF | VT_ARRAY)) {
    if (vt == src->vt) return VariantCopy(dest, src);
    return DISP_E_TYPEMISMATCH;
  }
  VARIANT value;
  HRESULT hr = Dereference(*src, &value);
  if (FAILED(hr)) return hr;
  VARIANT result;
  // Converting into a local lets dest and src be the same variant, and leaves dest unchanged on
  // failure. The old content, possibly the source text itself, is released only afterwards.
  hr = Coerce(value, flags, vt, &result);
  if (FAILED(hr)) return hr;
  VariantClear(dest);
  *dest = result;
  return S_OK;
}

HRESULT WINAPI VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}
