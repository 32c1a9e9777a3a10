// Code page conversion and the wide-string functions.
#include <gtest/gtest.h>

#include <string>

#include "windows.h"

namespace {

// Checks code page conversion in both directions, then the wide and narrow C runtime string
// functions, against fixed expected values. Conversions are first asked for a size with a null
// buffer, then run with a buffer of that size, and the UTF-16 result is fed back to regain the
// original bytes. The string tests reuse one scratch buffer from call to call, so the order of
// their lines matters.
TEST(CodePages, RoundTripAndSizeRules) {
  const char* utf8 = "Grüße €𝄞";  // 2-, 3- and 4-byte sequences
  int needed = MultiByteToWideChar(CP_ACP, 0, utf8, -1, nullptr, 0);
  ASSERT_EQ(needed, 10);  // 8 characters, one a surrogate pair, plus the terminator
  std::u16string wide(size_t(needed), u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), needed), needed);
  // The -1 length makes the terminator part of the converted text, so the expected string needs an
  // explicit one too.
  EXPECT_EQ(wide, std::u16string(u"Grüße €𝄞") + u'\0');
  // Too small a buffer fails cleanly.
  WCHAR small[4];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, utf8, -1, small, 4), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // Explicit lengths carry no terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 2, small, 4), 2);

  int bytes = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  // The sequences add up to 1+1+2+2+1+1+3+4 = 15 bytes, and the terminator makes 16.
  ASSERT_EQ(bytes, int(strlen(utf8)) + 1);
  std::string back(size_t(bytes), '\0');
  // Starts as TRUE so that the later check proves the call cleared it.
  BOOL used_default = TRUE;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, back.data(), bytes, nullptr, &used_default),
            bytes);
  EXPECT_STREQ(back.c_str(), utf8);
  EXPECT_FALSE(used_default);
}

TEST(CodePages, InvalidInput) {
  // The literals are split after \xFF because a hex escape takes every hex digit that follows, and
  // the b would become part of it.
  struct Case {
    std::string bytes;
    std::u16string lenient;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                  // not a lead byte
      {"a\xE2\x82", u"a\uFFFD"},      // cut sequence
      {"\xC0\xAF", u"\uFFFD"},        // overlong
      {"\xED\xA0\x80z", u"\uFFFDz"},  // encoded surrogate
  };
  for (auto& c : cases) {
    WCHAR out[16];
    int n = MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), int(c.bytes.size()), out, 16);
    EXPECT_EQ(std::u16string(out, size_t(n)), c.lenient) << c.bytes;
    // With the flag, the same bytes must fail outright instead of yielding U+FFFD.
    EXPECT_EQ(
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), int(c.bytes.size()), out, 16), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
  }
  const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
  char out[16];
  int n = WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, 16, nullptr, nullptr);
  // n counts 1+3+1 bytes plus the terminator, 6 in all; c_str() drops that last one from the
  // comparison.
  EXPECT_STREQ(std::string(out, size_t(n)).c_str(),
               "a\xEF\xBF\xBD"
               "b");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(WideStrings, Functions) {
  WCHAR buf[32];
  wcscpy(buf, u"Capture");
  wcscat(buf, u".AVI");
  EXPECT_EQ(wcslen(buf), 11u);
  EXPECT_EQ(std::u16string(wcsrchr(buf, u'.')), u".AVI");
  EXPECT_EQ(_wcsicmp(wcsrchr(buf, u'.'), u".avi"), 0);
  // The first five letters match once case is folded, so the shorter string sorts first.
  EXPECT_LT(_wcsicmp(u"Äpfel", u"äpfelz"), 0);  // case-blind beyond ASCII
  EXPECT_EQ(_wcsnicmp(u"TARNfell", u"tarnFELLx", 8), 0);
  EXPECT_GT(wcscmp(u"b", u"a"), 0);
  EXPECT_EQ(wcsstr(buf, u"ture"), buf + 3);
  EXPECT_EQ(wcschr(buf, u'z'), nullptr);
  // Changes buf in place; the search checks above depend on the original case.
  EXPECT_EQ(std::u16string(_wcslwr(buf)), u"capture.avi");
  EXPECT_EQ(std::u16string(_wcsupr(buf)), u"CAPTURE.AVI");
  WCHAR* end = nullptr;
  EXPECT_EQ(wcstol(u"  -42xyz", &end, 10), -42);
  EXPECT_EQ(std::u16string(end), u"xyz");
  EXPECT_EQ(wcstoul(u"ff", nullptr, 16), 255u);
  EXPECT_EQ(_wtoi(u"1080"), 1080);
  EXPECT_EQ(_wtoi64(u"9000000000"), 9000000000LL);
  EXPECT_DOUBLE_EQ(_wtof(u"29.97"), 29.97);
  EXPECT_EQ(std::u16string(_itow(-255, buf, 10)), u"-255");
  WCHAR* dup = _wcsdup(u"dup");
  EXPECT_EQ(std::u16string(dup), u"dup");
  free(dup);
  WCHAR four[4];
  // Four characters and a terminator need five places, and the failed copy leaves an empty string.
  EXPECT_EQ(wcscpy_s(four, u"abcd"), ERANGE);
  EXPECT_EQ(four[0], 0);
  EXPECT_EQ(lstrlenW(u"five!"), 5);
  // The count includes the terminator, so three characters fit.
  lstrcpynW(four, u"abcdef", 4);
  EXPECT_EQ(std::u16string(four), u"abc");
}

TEST(NarrowStrings, CrtExtras) {
  char buf[40];
  struct Case {
    // Each result is copied into its own string before the next call overwrites buf.
    std::string got, want;
  } cases[] = {
      {_itoa(-42, buf, 10), "-42"},
      {_itoa(-1, buf, 16), "ffffffff"},
      {_ltoa(255, buf, 2), "11111111"},
      {_ultoa(4000000000ul, buf, 10), "4000000000"},
      {_i64toa(-9000000000LL, buf, 10), "-9000000000"},
      {_ui64toa(0xFFFFFFFFFFFFFFFFull, buf, 16), "ffffffffffffffff"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(_stricmp("MXF", "mxf"), 0);
  EXPECT_EQ(_strnicmp("ABCx", "abcy", 3), 0);
  EXPECT_EQ(_atoi64("-123456789012"), -123456789012LL);
  char small[6];
  EXPECT_EQ(strcpy_s(small, "12345"), 0);
  EXPECT_EQ(strcat_s(small, "6"), ERANGE);
  EXPECT_STREQ(small, "");
  // Truncation is reported by a nonzero return, yet the five characters that fit are kept, unlike
  // the overflow above.
  EXPECT_EQ(strncpy_s(small, sizeof small, "abcdefgh", _TRUNCATE), 80);
  EXPECT_STREQ(small, "abcde");
  EXPECT_EQ(lstrcmpiA("Tarnfell", "TARNFELL"), 0);
  EXPECT_EQ(std::string(_strupr(strcpy(buf, "abc1"))), "ABC1");
}

}  // namespace
