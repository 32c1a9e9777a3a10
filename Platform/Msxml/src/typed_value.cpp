// Typed values: an element's text read and written as its data type.
#include <oleauto.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "dom_internal.h"

namespace tarn::msxml {
namespace {

// How the text of a type is read and written. Several types share a kind and differ only in the
// variant type they produce, as i1 and i8 do.
enum class Kind {
  kText,
  kSigned,
  kUnsigned,
  kReal,
  kBoolean,
  kChar,
  kDate,
  kDateTime,
  kTime,
  kBinHex,
  kBase64
};

// One row of the table: the name as it stands in the document, the rule for its text, and the
// variant type that reading yields and numeric writing converts to.
struct DataType {
  const char* name;
  Kind kind;
  VARTYPE vt;
};

// The data types and the variant type each reads as.
constexpr DataType kDataTypes[] = {
    {"string", Kind::kText, VT_BSTR},
    {"int", Kind::kSigned, VT_I4},
    {"i1", Kind::kSigned, VT_I1},
    {"i2", Kind::kSigned, VT_I2},
    {"i4", Kind::kSigned, VT_I4},
    {"i8", Kind::kSigned, VT_I8},
    {"ui1", Kind::kUnsigned, VT_UI1},
    {"ui2", Kind::kUnsigned, VT_UI2},
    {"ui4", Kind::kUnsigned, VT_UI4},
    {"ui8", Kind::kUnsigned, VT_UI8},
    {"float", Kind::kReal, VT_R8},
    {"r8", Kind::kReal, VT_R8},
    {"r4", Kind::kReal, VT_R4},
    {"number", Kind::kText, VT_BSTR},
    {"boolean", Kind::kBoolean, VT_BOOL},
    {"char", Kind::kChar, VT_UI2},
    {"date", Kind::kDate, VT_DATE},
    {"dateTime", Kind::kDateTime, VT_DATE},
    {"dateTime.tz", Kind::kDateTime, VT_DATE},
    {"time", Kind::kTime, VT_DATE},
    {"time.tz", Kind::kTime, VT_DATE},
    {"bin.hex", Kind::kBinHex, VT_ARRAY | VT_UI1},
    {"bin.base64", Kind::kBase64, VT_ARRAY | VT_UI1},
    {"uri", Kind::kText, VT_BSTR},
    {"uuid", Kind::kText, VT_BSTR},
    {"id", Kind::kText, VT_BSTR},
    {"idref", Kind::kText, VT_BSTR},
    {"idrefs", Kind::kText, VT_BSTR},
    {"nmtoken", Kind::kText, VT_BSTR},
    {"nmtokens", Kind::kText, VT_BSTR},
    {"entity", Kind::kText, VT_BSTR},
    {"entities", Kind::kText, VT_BSTR},
    {"enumeration", Kind::kText, VT_BSTR},
    {"notation", Kind::kText, VT_BSTR},
};

const DataType kUntyped = {"", Kind::kText, VT_BSTR};

// Names match exactly, including case. The empty name finds kUntyped, so null means only an
// unknown type. The result points to static data and is not to be freed.
const DataType* FindType(std::string_view name) {
  if (name.empty()) return &kUntyped;
  for (const DataType& type : kDataTypes)
    if (name == type.name) return &type;
  return nullptr;
}

// std::from_chars takes a minus but no plus, hence the plus is dropped first. It skips no white
// space either, so " 5" fails.
bool ParseSigned(std::string_view text, int64_t* value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // The whole text must be used up: "12x" stops at 'x' and is refused, and a number outside 64
  // bits comes back as an error.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseUnsigned(std::string_view text, uint64_t* value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '-') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// std::from_chars also reads "inf" and "nan"; the finite test at the end turns them away.
bool ParseReal(std::string_view text, double* value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *value, std::chars_format::general);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(*value);
}

// Days from 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March so that the leap day falls at its end; January and February
  // belong to the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  // The lowering by 146096 makes the division round down for negative days, so doe stays within 0
  // to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March here, 0 to 11, which the lines below turn back into 1 to 12,
  // with January and February moved into the next year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}
// Subtracting this from a day count based on 1970 gives the day number of a VT_DATE: 1970-01-01 is
// 0 + 25569 = 25569.
constexpr int64_t kOleEpochDays = -25569;  // 1899-12-30 from 1970-01-01

// Reads exactly `count` digits and checks the length itself, so callers may pass a position near
// or past the end. *value means something only on true.
bool Digits(std::string_view text, size_t at, size_t count, unsigned* value) {
  if (at + count > text.size()) return false;
  *value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + unsigned(text[i] - '0');
  }
  return true;
}

// "hh:mm:ss[.fff]" at text[at]; the fraction of a day, and where it ends.
bool ParseTimeOfDay(std::string_view text, size_t at, double* fraction, size_t* end) {
  // Seconds may be left out: "12:00" leaves s at 0 and gives a fraction of 0.5.
  unsigned h, m, s = 0;
  if (!Digits(text, at, 2, &h) || text.size() <= at + 2 || text[at + 2] != ':' ||
      !Digits(text, at + 3, 2, &m))
    return false;
  size_t pos = at + 5;
  if (pos < text.size() && text[pos] == ':') {
    if (!Digits(text, pos + 1, 2, &s)) return false;
    pos += 3;
  }
  double sub = 0;
  if (pos < text.size() && text[pos] == '.') {
    double scale = 0.1;
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each further digit weighs a tenth of the one before, so ".25" adds 2 * 0.1 and 5 * 0.01 of
      // a second; any number of digits is taken.
      sub += scale * (text[pos++] - '0');
      scale /= 10;
    }
  }
  if (h > 24 || m > 59 || s > 59) return false;
  *fraction = (h * 3600.0 + m * 60.0 + s + sub) / 86400.0;
  *end = pos;
  return true;
}

// A time zone after a time ("Z" or "+hh:mm"): accepted and dropped.
bool SkipZone(std::string_view text, size_t pos) {
  if (pos == text.size()) return true;
  if (text[pos] == 'Z') return pos + 1 == text.size();
  unsigned h, m;
  // A numeric zone is exactly six characters. The length is tested before text[pos + 3] is read,
  // which keeps that read inside the text.
  return (text[pos] == '+' || text[pos] == '-') && Digits(text, pos + 1, 2, &h) && text.size() == pos + 6 &&
         text[pos + 3] == ':' && Digits(text, pos + 4, 2, &m);
}

// A time alone yields just the fraction, which is a moment on day 0. Otherwise the text must open
// with a ten-character date; only the date-and-time kind may go on with 'T' and a time.
bool ParseDate(Kind kind, std::string_view text, double* date) {
  double fraction = 0;
  size_t end = 0;
  if (kind == Kind::kTime) {
    if (!ParseTimeOfDay(text, 0, &fraction, &end) || !SkipZone(text, end)) return false;
    *date = fraction;
    return true;
  }
  unsigned y, mo, d;
  // Order matters: the length test stands before the first direct look at text[4], and it covers
  // text[7] as well.
  if (!Digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d) || mo < 1 || mo > 12 || d < 1 || d > 31)
    return false;
  if (text.size() > 10) {
    if (kind != Kind::kDateTime || text[10] != 'T' || !ParseTimeOfDay(text, 11, &fraction, &end) ||
        !SkipZone(text, end))
      return false;
  }
  // 1899-12-29T06:00 is day -1 with fraction 0.25, and so is stored as -1.25, not -0.75.
  double days = double(DaysFromCivil(y, mo, d) - kOleEpochDays);
  // Before the epoch the day counts down and the time of day still counts up.
  *date = days < 0 ? days - fraction : days + fraction;
  return true;
}

std::string FormatDate(Kind kind, double date) {
  double whole = std::trunc(date);
  // The distance from the whole day is the time of day on both sides of the epoch: -1.25 splits
  // into day -1 and 0.25, which is 06:00.
  double fraction = std::fabs(date - whole);
  // Most times have no exact binary fraction, so the nearest second is taken; cutting off could
  // show one second too few.
  long seconds = std::lround(fraction * 86400.0);
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += date < 0 ? -1 : 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(int64_t(whole) + kOleEpochDays, &y, &m, &d);
  char text[64];
  if (kind == Kind::kDate)
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  else if (kind == Kind::kTime)
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02ld:%02ld:%02ld", static_cast<long long>(y), m, d,
                  seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Hex text must be pairs of digits with no white space; base64 text may have white space anywhere.
// Empty text is valid for both and gives no bytes. On false, `bytes` may hold a partial result.
bool DecodeBinary(Kind kind, std::string_view text, std::string* bytes) {
  bytes->clear();
  if (kind == Kind::kBinHex) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
      int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      bytes->push_back(char(hi * 16 + lo));
    }
    return true;
  }
  uint32_t bits = 0;
  int count = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = Base64Value(c);
    // Once a '=' has been seen, only more of them or white space may follow.
    if (v < 0 || padding) return false;
    bits = (bits << 6) | unsigned(v);
    // Four characters of six bits make 24 bits, written as three bytes from the top; the cast to
    // char keeps the low eight bits of each shift.
    if (++count == 4) {
      bytes->push_back(char(bits >> 16));
      bytes->push_back(char(bits >> 8));
      bytes->push_back(char(bits));
      bits = 0;
      count = 0;
    }
  }
  // A single leftover character carries six bits, too few for a byte.
  if (count == 1) return false;
  // Two leftovers hold 12 bits, of which the low four are filler: "TQ" is 19 and 16, so bits is
  // 1232, and 1232 >> 4 is 77, the letter M. Three leftovers hold 18 bits with two of filler.
  if (count == 2) bytes->push_back(char(bits >> 4));
  if (count == 3) {
    bytes->push_back(char(bits >> 10));
    bytes->push_back(char(bits >> 2));
  }
  return true;
}

std::string EncodeBinary(Kind kind, const unsigned char* data, size_t size) {
  std::string text;
  if (kind == Kind::kBinHex) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
      text.push_back(kHex[data[i] >> 4]);
      text.push_back(kHex[data[i] & 15]);
    }
    return text;
  }
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < size; i += 3) {
    // Each group is laid into the top of 24 bits, with missing bytes left zero and shown as '='.
    // The single byte 4D gives indexes 19 and 16, hence "TQ==".
    uint32_t bits = uint32_t(data[i]) << 16;
    if (i + 1 < size) bits |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) bits |= data[i + 2];
    text.push_back(kAlphabet[bits >> 18]);
    text.push_back(kAlphabet[(bits >> 12) & 63]);
    text.push_back(i + 1 < size ? kAlphabet[(bits >> 6) & 63] : '=');
    text.push_back(i + 2 < size ? kAlphabet[bits & 63] : '=');
  }
  return text;
}

// For floating types std::to_chars writes the shortest text that reads back as the same value of
// that type, so a float must arrive as a float: 0.1f gives "0.1", but widened to double it would
// show its extra digits. The output does not depend on the locale, and 32 characters hold the
// longest of these numbers.
template <class T>
std::string Decimal(T value) {
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

}  // namespace

// The empty name is ruled out here because FindType answers it with kUntyped.
bool IsKnownDataType(std::string_view type) { return !type.empty() && FindType(type) != nullptr; }

HRESULT TypedValueFromText(std::string_view type_name, std::string_view text, VARIANT* value) {
  const DataType* type = FindType(type_name);
  if (!type) return E_FAIL;
  // Overwrites whatever `value` held without freeing it, so the caller must pass a variant that
  // owns nothing. An unknown type returns before this and leaves it untouched.
  VariantInit(value);
  switch (type->kind) {
    case Kind::kText:
      value->vt = VT_BSTR;
      value->bstrVal = ToBstr(text);
      return value->bstrVal ? S_OK : E_OUTOFMEMORY;
    case Kind::kSigned: {
      int64_t n;
      if (!ParseSigned(text, &n)) return E_FAIL;
      // The number is parsed at full width and VariantChangeType narrows it, which brings the
      // range check: "300" fits ui2 but fails as i1. A variant holding a plain number owns
      // nothing, so `wide` needs no clearing.
      VARIANT wide;
      VariantInit(&wide);
      wide.vt = VT_I8;
      wide.llVal = n;
      return SUCCEEDED(VariantChangeType(value, &wide, 0, type->vt)) ? S_OK : E_FAIL;
    }
    case Kind::kUnsigned: {
      uint64_t n;
      if (!ParseUnsigned(text, &n)) return E_FAIL;
      VARIANT wide;
      VariantInit(&wide);
      // Kept unsigned so that ui8 values above the signed maximum, such as 18446744073709551615,
      // survive.
      wide.vt = VT_UI8;
      wide.ullVal = n;
      return SUCCEEDED(VariantChangeType(value, &wide, 0, type->vt)) ? S_OK : E_FAIL;
    }
    case Kind::kReal: {
      double d;
      if (!ParseReal(text, &d)) return E_FAIL;
      if (type->vt == VT_R4) {
        // Tested before the cast, because converting a double beyond the range of float is
        // undefined.
        if (std::fabs(d) > std::numeric_limits<float>::max()) return E_FAIL;
        value->vt = VT_R4;
        value->fltVal = float(d);
      } else {
        value->vt = VT_R8;
        value->dblVal = d;
      }
      return S_OK;
    }
    case Kind::kBoolean:
      // Exactly these four spellings count; "TRUE" or a value with white space around it is
      // refused.
      if (text != "1" && text != "0" && text != "true" && text != "false") return E_FAIL;
      value->vt = VT_BOOL;
      value->boolVal = text == "1" || text == "true" ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case Kind::kChar: {
      BSTR wide = ToBstr(text);
      // One character means one UTF-16 unit, so a character above U+FFFF, which takes two, is
      // refused along with empty text.
      bool one = wide && SysStringLen(wide) == 1;
      value->vt = VT_UI2;
      value->uiVal = one ? USHORT(wide[0]) : 0;
      SysFreeString(wide);
      return one ? S_OK : E_FAIL;
    }
    case Kind::kDate:
    case Kind::kDateTime:
    case Kind::kTime:
      value->vt = VT_DATE;
      return ParseDate(type->kind, text, &value->date) ? S_OK : E_FAIL;
    case Kind::kBinHex:
    case Kind::kBase64: {
      std::string bytes;
      if (!DecodeBinary(type->kind, text, &bytes)) return E_FAIL;
      SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, ULONG(bytes.size()));
      if (!array) return E_OUTOFMEMORY;
      void* data = nullptr;
      if (FAILED(SafeArrayAccessData(array, &data))) {
        SafeArrayDestroy(array);
        return E_FAIL;
      }
      // An empty array may have no data to point at, and memcpy must not be given a null pointer
      // even for zero bytes.
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
      SafeArrayUnaccessData(array);
      // Set only when the array is complete. From here the caller owns it and frees it with
      // VariantClear.
      value->vt = VT_ARRAY | VT_UI1;
      value->parray = array;
      return S_OK;
    }
  }
  return E_FAIL;
}

// `given` is only read; conversions go into the local `value`. A failed conversion leaves nothing
// in it to free, which is why those paths may return at once.
HRESULT TextFromTypedValue(std::string_view type_name, const VARIANT& given, std::string* text) {
  const DataType* type = FindType(type_name);
  if (!type) return E_FAIL;
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = S_OK;
  switch (type->kind) {
    case Kind::kText:
      if (FAILED(VariantChangeType(&value, &given, 0, VT_BSTR))) return E_FAIL;
      // `value` now owns a string, so a failure is noted in hr and control still reaches the
      // VariantClear at the end.
      if (!ToUtf8(value.bstrVal, text)) hr = E_INVALIDARG;
      break;
    case Kind::kSigned:
    case Kind::kUnsigned:
      // Converting to the exact type checks the range: 300 does not go into ui1.
      if (FAILED(VariantChangeType(&value, &given, 0, type->vt))) return E_FAIL;
      switch (type->vt) {
        case VT_I1:
          *text = Decimal(int(value.cVal));
          break;
        case VT_I2:
          *text = Decimal(value.iVal);
          break;
        case VT_I4:
          *text = Decimal(value.lVal);
          break;
        case VT_I8:
          *text = Decimal(value.llVal);
          break;
        case VT_UI1:
          *text = Decimal(unsigned(value.bVal));
          break;
        case VT_UI2:
          *text = Decimal(value.uiVal);
          break;
        case VT_UI4:
          *text = Decimal(value.ulVal);
          break;
        // VT_UI8, the one integer type of the table not named above.
        default:
          *text = Decimal(value.ullVal);
          break;
      }
      break;
    case Kind::kReal:
      if (FAILED(VariantChangeType(&value, &given, 0, type->vt))) return E_FAIL;
      // ParseReal refuses infinities and NaN, so they are not written either.
      if (type->vt == VT_R4 ? !std::isfinite(value.fltVal) : !std::isfinite(value.dblVal)) return E_FAIL;
      *text = type->vt == VT_R4 ? Decimal(value.fltVal) : Decimal(value.dblVal);
      break;
    case Kind::kBoolean:
      if (FAILED(VariantChangeType(&value, &given, 0, VT_BOOL))) return E_FAIL;
      // Written as "1" or "0", both of which TypedValueFromText reads back.
      text->assign(1, value.boolVal ? '1' : '0');
      break;
    case Kind::kChar:
      // A string is the character itself: "7" stays "7". Converting it to VT_UI2 would read it as
      // the number 7 instead. A number is taken as a character code, so 55 also gives "7".
      if (given.vt == VT_BSTR) {
        if (SysStringLen(given.bstrVal) != 1 || !ToUtf8(given.bstrVal, text)) return E_FAIL;
      } else {
        if (FAILED(VariantChangeType(&value, &given, 0, VT_UI2))) return E_FAIL;
        OLECHAR c = OLECHAR(value.uiVal);
        if (!ToUtf8(&c, 1, text)) return E_FAIL;
      }
      break;
    case Kind::kDate:
    case Kind::kDateTime:
    case Kind::kTime:
      // A string is only checked and then stored as written, so its zone and fractions of a second
      // are kept, which a trip through VT_DATE would lose.
      if (given.vt == VT_BSTR) {
        std::string written;
        double date;
        if (!ToUtf8(given.bstrVal, &written) || !ParseDate(type->kind, written, &date)) return E_FAIL;
        *text = std::move(written);
      } else {
        if (FAILED(VariantChangeType(&value, &given, 0, VT_DATE))) return E_FAIL;
        // Comes before FormatDate, which casts the day to an integer; that cast is undefined for
        // NaN or infinity.
        if (!std::isfinite(value.date) || std::fabs(value.date) > 2958466.0) return E_FAIL;  // year 9999
        *text = FormatDate(type->kind, value.date);
      }
      break;
    case Kind::kBinHex:
    case Kind::kBase64: {
      // As with dates, a string that decodes is stored unchanged, keeping its letter case and
      // white space.
      if (given.vt == VT_BSTR) {
        std::string written, bytes;
        if (!ToUtf8(given.bstrVal, &written) || !DecodeBinary(type->kind, written, &bytes)) return E_FAIL;
        *text = std::move(written);
        break;
      }
      // Only a one-dimensional byte array held directly is taken; the exact comparison also
      // excludes one passed by reference.
      if (given.vt != (VT_ARRAY | VT_UI1) || !given.parray || SafeArrayGetDim(given.parray) != 1)
        return E_FAIL;
      // The starting bounds describe an empty array. The count includes both ends, so bounds 0 and
      // 3 give four bytes, and the lower bound need not be 0.
      LONG lower = 0, upper = -1;
      SafeArrayGetLBound(given.parray, 1, &lower);
      SafeArrayGetUBound(given.parray, 1, &upper);
      void* data = nullptr;
      if (FAILED(SafeArrayAccessData(given.parray, &data))) return E_FAIL;
      *text = EncodeBinary(type->kind, static_cast<const unsigned char*>(data),
                           upper >= lower ? size_t(upper - lower + 1) : 0);
      // Pairs with SafeArrayAccessData, which locks the caller's array; a return between the two
      // would leave it locked.
      SafeArrayUnaccessData(given.parray);
      break;
    }
  }
  VariantClear(&value);
  return hr;
}

}  // namespace tarn::msxml
