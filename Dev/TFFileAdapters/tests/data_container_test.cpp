/*
 * Checks a container of named values kept as text, one "name value" pair per line. Setters write
 * straight to a wide output stream and keep nothing in the container; load() fills it from an
 * input stream, one record per call, and the getters then answer by name from the record loaded
 * last. So the reading tests call load() first. String streams carry the text, except in one round
 * trip through a real file, and the last test covers the base class alone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DataContainer.h"
#include "testing/scratch.h"

namespace {

// The marker survives when the name is absent, because getString then leaves its output alone; a
// value that is present but empty replaces it with "".
std::wstring get(DataContainer& c, const wchar_t* name) {
  std::wstring v = L"<absent>";
  c.getString(name, v);
  return v;
}

TEST(TextFileContainer, WritesOneLinePerValue) {
  std::wostringstream out;
  TextFileContainer c(out);
  EXPECT_TRUE(c.setInt(L"Version", 22570));
  EXPECT_TRUE(c.setInt(L"neg", -42));
  // Digits are lost here: 29.97002997 comes out as 29.97, as with a stream's default six
  // significant digits.
  EXPECT_TRUE(c.setDouble(L"rate", 29.97002997));
  EXPECT_TRUE(c.setDouble(L"big", 1e20));
  EXPECT_TRUE(c.setString(L"name", L"my clip.arv"));
  EXPECT_TRUE(c.setString(L"audio", L""));
  EXPECT_FALSE(c.setReserved(L"x", 1));
  EXPECT_EQ(out.str(),
            L"Version 22570\r\nneg -42\r\nrate 29.97\r\nbig 1e+20\r\nname my clip.arv\r\naudio \r\n");
  EXPECT_EQ(c.count(), 0);  // setters write through only
}

TEST(TextFileContainer, SetterFailsOnAFailedStream) {
  std::wostringstream out;
  out.setstate(std::ios::badbit);
  TextFileContainer c(out);
  EXPECT_FALSE(c.setInt(L"Version", 1));
}

// The endclip line closes a record and is not counted as an entry.
TEST(TextFileContainer, LoadsRecordsInTurn) {
  std::wistringstream in(L"Version 22570\nname clip.arv\nendclip\nvideo x\n");
  TextFileContainer c(in);
  ASSERT_TRUE(c.load());
  EXPECT_EQ(c.count(), 2);
  EXPECT_EQ(get(c, L"Version"), L"22570");
  EXPECT_EQ(get(c, L"name"), L"clip.arv");
  // Loading replaces the earlier record, so the count is 1, not 3.
  ASSERT_TRUE(c.load());
  EXPECT_EQ(c.count(), 1);
  EXPECT_EQ(get(c, L"video"), L"x");
  // A load that finds nothing more also empties the container.
  EXPECT_FALSE(c.load());
  EXPECT_EQ(c.count(), 0);
}

// Blank lines and leading spaces are skipped. One space separates name from value and further ones
// belong to the value, so three spaces after "name" leave two; the version loses its padding.
TEST(TextFileContainer, FirstLineForms) {
  const struct {
    const wchar_t* text;
    int count;
    const wchar_t* version;
    const wchar_t* name;
    const wchar_t* value;
  } cases[] = {
      {L"5\nname x\n", 2, L"5", L"name", L"x"},  // a bare number is the version
      {L"title My Clip 2\nflip 1\n", 2, L"<absent>", L"title", L"My Clip 2"},
      {L"0 zero\nflip 1\n", 2, L"<absent>", L"0", L"zero"},  // 0 is not a version
      {L"\n\n  Version   7\n\nname   two  spaces\n", 2, L"7", L"name", L"  two  spaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text);
    std::wistringstream in(c.text);
    TextFileContainer tc(in);
    EXPECT_TRUE(tc.load());
    EXPECT_EQ(tc.count(), c.count);
    EXPECT_EQ(get(tc, L"Version"), c.version);
    EXPECT_EQ(get(tc, c.name), c.value);
  }
}

TEST(TextFileContainer, GettersAndDefaults) {
  std::wistringstream in(
      L"Version 3\nflip 1\naudio \nrate 12.7\nexp 1e2\nneg -2.9\nhuge 1e300\nword abc\nflip 0\nnothing");
  TextFileContainer c(in);
  ASSERT_TRUE(c.load());
  int i = -1;
  EXPECT_TRUE(c.getInt(L"flip", i));
  EXPECT_EQ(i, 1);  // the first value stays
  // Numbers are cut toward zero, 12.7 to 12 and -2.9 to -2, and exponents are understood.
  EXPECT_TRUE(c.getInt(L"rate", i));
  EXPECT_EQ(i, 12);
  EXPECT_TRUE(c.getInt(L"exp", i));
  EXPECT_EQ(i, 100);
  EXPECT_TRUE(c.getInt(L"neg", i));
  EXPECT_EQ(i, -2);
  EXPECT_TRUE(c.getInt(L"huge", i));
  EXPECT_EQ(i, 2147483647);  // held at the end of the range
  // True means the name was found, not that its text is a number.
  EXPECT_TRUE(c.getInt(L"word", i));
  EXPECT_EQ(i, 0);
  i = 5;
  EXPECT_FALSE(c.getInt(L"absent", i));
  EXPECT_EQ(i, 5);
  // The default is stored although the result is false.
  EXPECT_FALSE(c.getInt(L"absent", 9, i));
  EXPECT_EQ(i, 9);

  double d = 0;
  EXPECT_TRUE(c.getDouble(L"rate", 1.0, d));
  EXPECT_DOUBLE_EQ(d, 12.7);
  EXPECT_FALSE(c.getDouble(L"absent", 2.5, d));
  EXPECT_EQ(d, 2.5);

  std::wstring s = L"keep";
  // Unlike an absent name, an empty value clears the output.
  EXPECT_FALSE(c.getString(L"audio", s));  // present but empty
  EXPECT_EQ(s, L"");
  c.getString(L"audio", L"dflt", s);
  EXPECT_EQ(s, L"dflt");
  EXPECT_FALSE(c.getString(L"nothing", s));  // a name alone at the end
  c.getString(L"word", L"dflt", s);
  EXPECT_EQ(s, L"abc");

  // Ten lines went in, flip twice, and nine entries are held.
  EXPECT_EQ(c.count(), 9);
  EXPECT_EQ(c.remove(L"absent"), 0);
  EXPECT_EQ(c.remove(L"flip"), 1);
  EXPECT_EQ(c.count(), 8);
  EXPECT_EQ(c.createChild(L"child"), nullptr);
}

// Of the 600 letters 510 are kept. That load still succeeds, but the lines after it are lost, to
// the next load as well.
TEST(TextFileContainer, OverlongLineStopsReading) {
  std::wstring text = L"Version 1\nlong " + std::wstring(600, L'a') + L"\nafter 1\n";
  std::wistringstream in(text);
  TextFileContainer c(in);
  EXPECT_TRUE(c.load());
  std::wstring v;
  EXPECT_TRUE(c.getString(L"long", v));
  EXPECT_EQ(v.size(), 510u);
  EXPECT_FALSE(c.getString(L"after", v));
  EXPECT_FALSE(c.load());
}

// Written through a file, read back through a file, with Windows line ends;
// bytes above 0x7F each stay one character.
TEST(TextFileContainer, FileRoundTripWithCrLf) {
  const std::string path = testing_support::ScratchRoot() + "/clip.txt";
  {
    // Binary mode, since the setters write \r\n themselves and a text-mode stream on Windows would
    // add another \r.
    std::wofstream out(path, std::ios::binary);
    TextFileContainer::imbueByteText(out);
    TextFileContainer c(out);
    EXPECT_TRUE(c.setInt(L"Version", 14393));
    EXPECT_TRUE(c.setString(L"name", L"Caf\u00e9 take 1"));
    EXPECT_TRUE(c.setDouble(L"fps", 23.976));
    EXPECT_TRUE(c.setString(L"empty", L""));
  }
  {
    // The writer's scope has ended, so the file is flushed and closed before its bytes are
    // compared.
    std::ifstream raw(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "Version 14393\r\nname Caf\xe9 take 1\r\nfps 23.976\r\nempty \r\n");
  }
  // Binary mode leaves the \r in the input, so the loader has to drop it for these values to
  // match.
  std::wifstream in(path, std::ios::binary);
  TextFileContainer::imbueByteText(in);
  TextFileContainer c(in);
  ASSERT_TRUE(c.load());
  EXPECT_EQ(c.count(), 4);
  EXPECT_EQ(get(c, L"Version"), L"14393");
  EXPECT_EQ(get(c, L"name"), L"Caf\u00e9 take 1");
  double fps = 0;
  EXPECT_TRUE(c.getDouble(L"fps", fps));
  EXPECT_DOUBLE_EQ(fps, 23.976);
  std::wstring e = L"x";
  EXPECT_FALSE(c.getString(L"empty", e));
  EXPECT_EQ(e, L"");
}

TEST(DataContainer, BaseHasNoBackend) {
  DataContainer c;
  EXPECT_FALSE(c.setInt(L"a", 1));
  EXPECT_FALSE(c.setDouble(L"a", 1));
  EXPECT_FALSE(c.setString(L"a", L"b"));
  EXPECT_FALSE(c.load());
  EXPECT_EQ(c.count(), 0);
}

}  // namespace
