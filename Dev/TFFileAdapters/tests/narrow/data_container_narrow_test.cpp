// The application's 8-bit build of the data containers: its time-code
// getters and its integer reading, and the text file read and written as
// 8-bit text.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "DataContainer.h"

// Stops the build if the containers were compiled for another text type, since the expectations
// below are for 8-bit strings.
static_assert(std::is_same_v<DataText, std::string>);

namespace {

// A container holding one record read from `lines`.
struct Loaded {
  explicit Loaded(const std::string& lines) : in(lines), container(in) { container.load(); }
  // Declared before the container because members are built in this order and the container's
  // constructor takes the stream.
  std::istringstream in;
  TextFileContainer container;
};

TEST(NarrowDataContainer, IntegersAreTheLeadingDecimalInteger) {
  // Reading stops at the first character that does not fit: 12.7 gives 12 and 1e2 gives 1. A value
  // without digits counts as found and gives 0, and one too large is held at 2147483647.
  Loaded r("Version 14393\r\na 12.7\r\nb 1e2\r\nc   -5 frames\r\nd none\r\ne 99999999999\r\n");
  struct Case {
    const char* name;
    int value;
  } cases[] = {{"Version", 14393}, {"a", 12}, {"b", 1}, {"c", -5}, {"d", 0}, {"e", 2147483647}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int v = 77;
    EXPECT_TRUE(r.container.getInt(c.name, v));
    EXPECT_EQ(v, c.value);
  }
  int v = 77;
  EXPECT_FALSE(r.container.getInt("absent", v));
  EXPECT_EQ(v, 77);
  // The form with a default still answers false for an absent name, but stores the default.
  EXPECT_FALSE(r.container.getInt("absent", 5, v));
  EXPECT_EQ(v, 5);
}

TEST(NarrowDataContainer, TimeCodesAreReadAsPairsOfDigits) {
  // A lone digit is skipped, so 1:02:03:04 yields the pairs 02, 03, 04 and the word 0x02030400.
  // Missing pairs are zero on the right, and a fifth pair is ignored.
  Loaded r(
      "Version 14393\r\nin_point_s 10:00:00:00\r\nout_point_s 01:02:03:04\r\nexport_in_s 1:02:03:04\r\n"
      "export_out_s no digits\r\nlong 11:22:33:44:55\r\nshort 12:34\r\nempty \r\n");
  struct Case {
    const char* name;
    bool found;
    DWORD word;
  } cases[] = {
      {"in_point_s", true, 0x10000000u},  {"out_point_s", true, 0x01020304u},
      {"export_in_s", true, 0x02030400u}, {"export_out_s", true, 0},
      {"long", true, 0x11223344u},        {"short", true, 0x12340000u},
      {"empty", false, 0xABCDEF01u},      {"absent", false, 0xABCDEF01u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recognisable start value shows that an empty or absent record leaves the word untouched.
    DWORD word = 0xABCDEF01u;
    EXPECT_EQ(r.container.getTimeCode(c.name, word), c.found);
    EXPECT_EQ(word, c.word);
    DWORD withDefault = 0;
    EXPECT_EQ(r.container.getTimeCode(c.name, 0x00000100u, withDefault), c.found);
    EXPECT_EQ(withDefault, c.found ? c.word : 0x00000100u);
  }
}

TEST(NarrowDataContainer, TextFileRoundTrip) {
  std::ostringstream out;
  TextFileContainer writer(out);
  EXPECT_TRUE(writer.setInt("Version", 14393));
  EXPECT_TRUE(writer.setString("name", "take 1.arv"));
  EXPECT_TRUE(writer.setString("audio", ""));
  EXPECT_TRUE(writer.setDouble("rate", 29.97002997));
  EXPECT_TRUE(writer.setInt("in_point", -3));
  EXPECT_FALSE(writer.setReserved("x", 1));
  EXPECT_EQ(out.str(), "Version 14393\r\nname take 1.arv\r\naudio \r\nrate 29.97\r\nin_point -3\r\n");
  // Records written out are not kept in the writing container.
  EXPECT_EQ(writer.count(), 0);

  // The first load stops at endclip, giving five records; the line after it waits for the second
  // load.
  Loaded r(out.str() + "endclip\r\nvideo next\r\n");
  EXPECT_EQ(r.container.count(), 5);
  std::string text = "x";
  EXPECT_TRUE(r.container.getString("name", text));
  EXPECT_EQ(text, "take 1.arv");
  // An empty value answers false yet clears the text, which held the name read just before.
  EXPECT_FALSE(r.container.getString("audio", text));
  EXPECT_EQ(text, "");
  r.container.getString("audio", "none", text);
  EXPECT_EQ(text, "none");
  double rate = 0;
  EXPECT_TRUE(r.container.getDouble("rate", rate));
  EXPECT_DOUBLE_EQ(rate, 29.97);
  EXPECT_EQ(r.container.remove("rate"), 1);
  EXPECT_EQ(r.container.remove("rate"), 0);
  // Continues in the same stream behind endclip, so the next record is the video line.
  ASSERT_TRUE(r.container.load());
  EXPECT_TRUE(r.container.getString("video", text));
  EXPECT_EQ(text, "next");
  EXPECT_EQ(r.container.createChild("child"), nullptr);
}

}  // namespace
