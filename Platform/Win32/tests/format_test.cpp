// The Windows printf dialect, narrow and wide, and the functions built on it.
#include "tarn/format.h"

#include <gtest/gtest.h>

#include <climits>

#include "windows.h"

namespace {

using tarn::format::Format;
using tarn::format::FormatW;

// Each row calls Format while the array is being built, so all conversions have run before the
// first comparison. The %hd row shows the narrowing: 70000 - 65536 = 4464 for the 16-bit reads and
// 300 - 256 = 44 for the 8-bit one.
TEST(Format, WindowsDialectTable) {
  const LONGLONG big = -1234567890123LL;
  // The top bit is set, so a signed 64-bit read would print a negative number under %I64u.
  const ULONGLONG ubig = 0xFEDCBA9876543210ULL;
  const LONG neg = -5;
  // All 32 bits are set. If %lu or %lx took 64 bits, the value could come out wider than eight hex
  // digits and the 9 after it would be lost.
  const DWORD dw = 0xFFFFFFFFu;
  const WCHAR* wide = u"Wörld";
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%I64d", big), "-1234567890123"},
      {Format("%I64u", ubig), "18364758544493064720"},
      {Format("%I64x|%I64X", ubig, ubig), "fedcba9876543210|FEDCBA9876543210"},
      {Format("%016I64X", ULONGLONG(0xABC)), "0000000000000ABC"},
      {Format("tm:%I64d ", LONGLONG(42)), "tm:42 "},
      {Format("%lld|%llu", LLONG_MIN, ULLONG_MAX), "-9223372036854775808|18446744073709551615"},
      // LONG/DWORD are 32-bit: %ld and %lu read 32 bits, then the next argument follows.
      {Format("%ld %lu %lx %d", neg, dw, dw, 9), "-5 4294967295 ffffffff 9"},
      {Format("%I32d %Id", -7, intptr_t(-8)), "-7 -8"},
      {Format("%zu", size_t(123456789012ULL)), "123456789012"},
      {Format("%hd %hu %hhd", 70000, 70000, 300), "4464 4464 44"},
      {Format("%S and %ls and %ws", wide, wide, wide), "Wörld and Wörld and Wörld"},
      {Format("%hs|%s", "narrow", "plain"), "narrow|plain"},
      {Format("%-8S|%8.3S|", u"ab", u"abcdef"), "ab      |     abc|"},
      {Format("%C%lc%c", WCHAR(u'é'), WCHAR(u'x'), 'y'), "éxy"},
      {Format("%s|%S", static_cast<char*>(nullptr), static_cast<WCHAR*>(nullptr)), "(null)|(null)"},
      {Format("%5.2f|%e|%g", 3.14159, 1.5, 0.0001), " 3.14|1.500000e+00|0.0001"},
      {Format("%p", reinterpret_cast<void*>(uintptr_t(0x12FF7C))), "000000000012FF7C"},
      {Format("%*d|%-*d|%.*s", 5, 42, 4, 7, 3, "abcdef"), "   42|7   |abc"},
      {Format("%+d % d %#x %#o %05d", 3, 4, 255, 8, -42), "+3  4 0xff 010 -0042"},
      {Format("100%% %q"), "100% %q"},                         // an unknown conversion stays as written
      {Format("%d%n|", 5, static_cast<int*>(nullptr)), "5|"},  // %n writes nothing
      {Format("trailing %"), "trailing %"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// In a wide format %s and %c take wide arguments and %S and %C take narrow ones. The h and l
// prefixes fix the width whatever the format's own kind is.
TEST(Format, WideFormatsSwapTheStringKinds) {
  struct Case {
    std::u16string got, want;
  } cases[] = {
      {FormatW(u"%s|%S|%hs|%ls", u"wide", "narrow", "hs", u"ls"), u"wide|narrow|hs|ls"},
      {FormatW(u"%c%C%hc", WCHAR(u'Ω'), 'n', 'h'), u"Ωnh"},
      {FormatW(u"%I64d %ld %04X", LONGLONG(-9000000000LL), LONG(-1), 0xBEEFu), u"-9000000000 -1 BEEF"},
      {FormatW(u"%S", "Grüße"), u"Grüße"},  // narrow text is UTF-8
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, BufferRulesOfThePrintfFamily) {
  char buf[8];
  // _snprintf: -1 when cut, and (here) always terminated inside the count.
  memset(buf, 'x', sizeof buf);
  // Three characters and the terminator fill the count of 4 exactly. The result leaves the
  // terminator out.
  EXPECT_EQ(_snprintf(buf, 4, "%s", "abc"), 3);
  EXPECT_STREQ(buf, "abc");
  memset(buf, 'x', sizeof buf);
  // Six digits against a count of 4: "123" stays, the terminator goes to buf[3], and buf[4] keeps
  // its fill byte.
  EXPECT_EQ(_snprintf(buf, 4, "%I64d", LONGLONG(123456)), -1);
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(buf[4], 'x');  // nothing written past the count
  // sprintf_s: all or nothing.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(sprintf_s(buf, sizeof buf, "%s", "too long for it"), -1);
  EXPECT_STREQ(buf, "");
  // No size is passed here; this form takes it from the array type, so buf must stay a real array
  // and not a pointer.
  EXPECT_EQ(sprintf_s(buf, "%lu", DWORD(4000000000u)), -1);  // 10 digits do not fit in 8
  EXPECT_EQ(sprintf_s(buf, "%03ld", LONG(7)), 3);
  EXPECT_STREQ(buf, "007");
  // wsprintf stops at 1024 characters with the terminator.
  std::string longtext(3000, 'a');
  // The 'x' fill makes the stop visible: 1023 letters, the terminator at index 1023, and index
  // 1024 untouched.
  std::vector<char> big(4096, 'x');
  EXPECT_EQ(wsprintfA(big.data(), "%s", longtext.c_str()), 1023);
  EXPECT_EQ(big[1023], '\0');
  EXPECT_EQ(big[1024], 'x');
  WCHAR wbuf[32];
  EXPECT_EQ(wsprintfW(wbuf, u"%d-%s", 12, u"ab"), 5);
  EXPECT_EQ(std::u16string(wbuf), u"12-ab");
  // The count is in WCHARs, not bytes: 3 leaves room for "ab" and the terminator.
  EXPECT_EQ(_snwprintf(wbuf, 3, u"%S", "abcdef"), -1);
  EXPECT_EQ(std::u16string(wbuf), u"ab");
  // With _TRUNCATE a cut is allowed, so 7 of the 9 letters stay, where sprintf_s would empty the
  // buffer. The result is still -1.
  EXPECT_EQ(_snprintf_s(buf, sizeof buf, _TRUNCATE, "%s", "truncated"), -1);
  EXPECT_STREQ(buf, "truncat");
}

// The va_list form that log functions build on.
std::string Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buf[64];
  // n is the length of the whole text even when buf held less, so the "#n" suffix lets a test see
  // both the cut text and the full length.
  int n = tarn::format::VFormatTo(buf, sizeof buf, format, args);
  va_end(args);
  return std::string(buf) + "#" + std::to_string(n);
}

TEST(Format, VaListForm) {
  EXPECT_EQ(Log("frame %I64d of %lu", LONGLONG(5), DWORD(10)), "frame 5 of 10#13");
  // 100 letters into 64 bytes leave 63 and the terminator, yet the result is 100 and not the -1
  // that _snprintf gives.
  EXPECT_EQ(Log("%s", std::string(100, 'z').c_str()), std::string(63, 'z') + "#100");
}

}  // namespace
