/*
 * Checks how CommandLineToArgvW cuts a command line into arguments, including quotes, backslashes,
 * an empty line and a null one. Split carries each line through UTF-16 and back, so the tables can
 * be written in plain UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/utf.h"
#include "shellapi.h"
#include "windows.h"

namespace {

// Returns an empty list if the call fails. The strings are copied out before LocalFree, because
// one call frees the array and its text together.
std::vector<std::string> Split(const std::string& line) {
  std::u16string wide = tarn::win32::Utf8ToUtf16(line);
  int count = -1;
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &count);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(tarn::win32::Utf16ToUtf8(argv[i]));
  // The array must end with a null entry after the last argument, as argv does.
  EXPECT_EQ(argv[count], nullptr);
  LocalFree(argv);
  return out;
}

TEST(CommandLineToArgvW, SplitsAsTheCRuntimeDoes) {
  // The program name follows its own rule: in the last row its closing quote ends it, so the x
  // right after it becomes a separate argument.
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"Arvenna.exe", {"Arvenna.exe"}},
      {"Arvenna.exe D:\\job.ssc", {"Arvenna.exe", "D:\\job.ssc"}},
      {"Arvenna.exe \"D:\\my jobs\\job.ssc\"", {"Arvenna.exe", "D:\\my jobs\\job.ssc"}},
      {"\"C:\\Program Files\\Arvenna.exe\"  a\tb ", {"C:\\Program Files\\Arvenna.exe", "a", "b"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},           // 2n+1 backslashes: n and a quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},        // 2n backslashes: n, the quote groups
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},         // backslashes before no quote stay
      {"p \"a \"\" b\"", {"p", "a \" b"}},         // "" inside quotes
      {"p \"\"", {"p", ""}},                       // an empty argument
      {"\"C:\\a b\\p\"x y", {"C:\\a b\\p", "x", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.args) << c.line;
}

TEST(CommandLineToArgvW, AnEmptyLineNamesTheProgramAndNullIsRefused) {
  std::vector<std::string> args = Split("");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_FALSE(args[0].empty());
  int count = 0;
  EXPECT_EQ(CommandLineToArgvW(nullptr, &count), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
