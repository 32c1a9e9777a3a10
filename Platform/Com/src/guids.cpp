// The identifiers of the system's own interfaces, and the GUID text forms.
#include <objbase.h>
#include <ocidl.h>

#include <cstdio>
#include <cstring>

extern "C" {
// Defines the identifiers of the system interfaces and converts GUIDs to and from their
// 38-character braced text. Parsing goes through ParseGuid, which serves IIDFromString here and
// the rest of the COM layer by way of ParseGuidText. Formatting goes through StringFromGUID2,
// which StringFromCLSID calls with a buffer from task memory. A failed parse leaves the caller's
// GUID unwritten, since the result is assembled in a local first.
const GUID GUID_NULL = {};
const IID IID_IUnknown = TARN_GUID("00000000-0000-0000-C000-000000000046");
const IID IID_IClassFactory = TARN_GUID("00000001-0000-0000-C000-000000000046");
const IID IID_IDispatch = TARN_GUID("00020400-0000-0000-C000-000000000046");
const IID IID_IConnectionPointContainer = TARN_GUID("B196B284-BAB4-101A-B69C-00AA00341D07");
const IID IID_IConnectionPoint = TARN_GUID("B196B286-BAB4-101A-B69C-00AA00341D07");
const IID IID_IEnumConnections = TARN_GUID("B196B287-BAB4-101A-B69C-00AA00341D07");
const IID IID_IEnumConnectionPoints = TARN_GUID("B196B285-BAB4-101A-B69C-00AA00341D07");
}

namespace {

constexpr int kGuidChars = 38;  // "{" 36 "}"

int HexValue(OLECHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Shifts in four bits per digit, so "1F" gives 1 * 16 + 15 = 31. *value is written only when every
// digit is valid.
bool ReadHex(const OLECHAR* s, int digits, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int h = HexValue(s[i]);
    if (h < 0) return false;
    v = (v << 4) | unsigned(h);
  }
  *value = v;
  return true;
}

// Exactly "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", nothing after it.
bool ParseGuid(const OLECHAR* s, GUID* guid) {
  if (!s || s[0] != u'{') return false;
  // A null among characters 1 to 36 ends the parse here, so the fixed offsets used below stay
  // inside a short string.
  for (int i = 1; i < kGuidChars - 1; ++i) {
    if (s[i] == 0) return false;
  }
  if (s[kGuidChars - 1] != u'}' || s[kGuidChars] != 0) return false;
  const OLECHAR* p = s + 1;
  // Offsets count from after the brace: the groups start at 0, 9, 14, 19 and 24, with a dash
  // before each but the first.
  if (p[8] != u'-' || p[13] != u'-' || p[18] != u'-' || p[23] != u'-') return false;
  uint64_t v = 0;
  GUID g{};
  if (!ReadHex(p, 8, &v)) return false;
  g.Data1 = uint32_t(v);
  if (!ReadHex(p + 9, 4, &v)) return false;
  g.Data2 = uint16_t(v);
  if (!ReadHex(p + 14, 4, &v)) return false;
  g.Data3 = uint16_t(v);
  for (int i = 0; i < 2; ++i) {
    if (!ReadHex(p + 19 + 2 * i, 2, &v)) return false;
    g.Data4[i] = uint8_t(v);
  }
  for (int i = 0; i < 6; ++i) {
    if (!ReadHex(p + 24 + 2 * i, 2, &v)) return false;
    g.Data4[2 + i] = uint8_t(v);
  }
  *guid = g;
  return true;
}

}  // namespace

// Returns 39, the characters written including the null, or 0 with nothing written when the buffer
// is too small for all of them.
int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int chars) {
  if (!text || chars < kGuidChars + 1) return 0;
  char narrow[kGuidChars + 1];
  snprintf(narrow, sizeof narrow, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(guid.Data1),
           unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
           guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  for (int i = 0; i <= kGuidChars; ++i) text[i] = OLECHAR(narrow[i]);
  return kGuidChars + 1;
}

// The caller owns the returned text and releases it with CoTaskMemFree.
HRESULT WINAPI StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, kGuidChars + 1);
  return S_OK;
}

HRESULT WINAPI StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromCLSID(iid, text); }

HRESULT WINAPI IIDFromString(LPCOLESTR text, LPIID iid) {
  if (!iid) return E_INVALIDARG;
  if (!text) {
    *iid = GUID_NULL;
    return S_OK;
  }
  return ParseGuid(text, iid) ? S_OK : E_INVALIDARG;
}

namespace tarn::com {
bool ParseGuidText(const OLECHAR* text, GUID* guid) { return ParseGuid(text, guid); }
}  // namespace tarn::com
