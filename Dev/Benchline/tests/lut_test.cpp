// Preview lookup tables and LUT text files.
#include "Lut.h"

#include <gtest/gtest.h>
#include <tarn/disk_space.h>

#include <cstring>
#include <sstream>

#include "ErrorLog.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// Checks the preview lookup tables from the Cineon curve, through the 8-bit table and the text
// file, to the choice made in Settings::buildPreviewLUT. Curve tables are compared with the
// integers a Python script prints, which pythonTable collects. Files go through writeLutFile, then
// LutFile::load, which finds the values, then fillTables, which copies them out. The file tests
// map drive D: to a scratch folder, so the same file has a D: path for the tested code and a path
// under root for the test.
std::vector<int> pythonTable(const CineonLutParams& p, int low, int high) {
  std::ostringstream cmd;
  cmd << "python3 " << ARV_TEST_TOOLS << "/cineon_lut.py " << p.refBlack << ' ' << p.refWhite << ' '
      << p.filmGamma << ' ' << p.dispGamma << ' ' << p.softClip << ' ' << low << ' ' << high;
  const testing_support::ToolResult r = testing_support::RunTool(cmd.str());
  std::vector<int> values;
  std::istringstream in(r.output);
  // Reading stops at the first text that is not an integer, so a script that fails gives a short
  // or empty vector. The caller has to check the size before it indexes.
  for (int v; in >> v;) values.push_back(v);
  return values;
}

TEST(CineonLut, AgreesWithAnIndependentImplementation) {
  const struct {
    CineonLutParams p;
    int low, high;
  } cases[] = {
      {{95, 685, 0.6, 1.7, 0}, 0, 1023},  {{95, 685, 0.6, 1.7, 20}, 0, 1023},
      {{0, 685, 0.6, 1.7, 0}, 0, 1023},   {{64, 940, 0.45, 2.2, 50}, 0, 1023},
      {{95, 685, 0.6, 1.7, 10}, 64, 940}, {{180, 600, 1.0, 1.0, 5}, 0, 1023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.refBlack << ' ' << c.p.refWhite << ' ' << c.p.filmGamma << ' '
                                    << c.p.dispGamma << ' ' << c.p.softClip << " low " << c.low);
    WORD table[kLutEntries];
    makeCineonLut(table, c.p, c.low, c.high);
    const std::vector<int> expected = pythonTable(c.p, c.low, c.high);
    ASSERT_EQ(expected.size(), size_t(kLutEntries));
    // Only the first four differing entries are reported. A wrong curve could otherwise print up
    // to 1024 failures for one parameter set.
    int mismatches = 0;
    for (int i = 0; i < kLutEntries; ++i)
      if (table[i] != expected[i] && ++mismatches < 5)
        ADD_FAILURE() << "entry " << i << ": " << table[i] << " vs " << expected[i];
  }
}

TEST(CineonLut, UsualParameters) {
  WORD t[kLutEntries];
  makeCineonLut(t, {95, 685, 0.6, 1.7, 0}, 0, 1023);
  for (int i = 0; i < 95; ++i) EXPECT_EQ(t[i], 0) << i;
  for (int i = 685; i < kLutEntries; ++i) EXPECT_EQ(t[i], 1023) << i;
  // Starts at 96 so that the first comparison is with entry 95, the reference black itself. Equal
  // neighbours are allowed, since rounding to whole numbers can give two inputs the same output.
  for (int i = 96; i < 685; ++i) EXPECT_GE(t[i], t[i - 1]) << i;
  EXPECT_GT(t[400], 0);
  EXPECT_LT(t[684], 1023);
  // A reference black of 0 gives no zero run: the curve starts at entry 0.
  makeCineonLut(t, {0, 685, 0.6, 1.7, 0}, 0, 1023);
  EXPECT_EQ(t[0], 0);
  EXPECT_GT(t[20], 0);
}

TEST(CineonLut, DegenerateSetsGiveTheIdentity) {
  const struct {
    const char* what;
    CineonLutParams p;
    int low;
  } cases[] = {
      {"film gamma 0", {95, 685, 0.0, 1.7, 0}, 0},
      {"film gamma 0 with a knee", {95, 685, 0.0, 1.7, 20}, 0},
      {"display gamma 0", {95, 685, 0.6, 0.0, 0}, 0},
      {"black equals white", {500, 500, 0.6, 1.7, 0}, 0},
      {"black equals white, raised output", {500, 500, 0.6, 1.7, 10}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WORD t[kLutEntries];
    makeCineonLut(t, c.p, c.low, 1023);
    // The identity is raised by the low output value and is not cut to 10 bits: with low at 64,
    // entry 0 is 64 and entry 1023 is 1087.
    for (int i = 0; i < kLutEntries; ++i) ASSERT_EQ(t[i], WORD(i + c.low)) << i;
  }
}

TEST(CineonLut, KneeBelowTheBlackPointStaysInRange) {
  // White so close to black that the knee starts below it: the curve there
  // is below 0, which is held at 0 rather than wrapping to a huge entry.
  WORD t[kLutEntries];
  makeCineonLut(t, {95, 100, 0.6, 1.7, 50}, 0, 1023);
  // The upper bound is enough to catch a negative curve value, because WORD is unsigned and -1
  // stored in it would read as 65535.
  for (int i = 0; i < kLutEntries; ++i) EXPECT_LE(t[i], 1023) << i;
}

TEST(Lut10to8, Table) {
  const struct {
    WORD in;
    BYTE out;
  } cases[] = {{0, 0}, {2, 0}, {3, 1}, {512, 128}, {1023, 255}, {1028, 255}, {65535, 255}};
  // The inputs are entry values, not indexes: entry 2 holds 3 and has to become 1, where 3 / 4 cut
  // to a whole number would give 0. Large values are held at 255; 1028 / 4 is 257, which would
  // wrap to 1 in a BYTE.
  WORD source[kLutEntries] = {};
  for (size_t i = 0; i < std::size(cases); ++i) source[i] = cases[i].in;
  BYTE target[kLutEntries];
  makeLut10to8(source, target);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(target[i], cases[i].out) << cases[i].in;
  WORD identity[kLutEntries];
  makeIdentityLut(identity);
  for (int i = 0; i < kLutEntries; ++i) ASSERT_EQ(identity[i], i);
}

// n values, each followed by `separator`.
std::string valueRun(int n, const std::string& separator, int first = 0) {
  std::string s;
  // The remainder keeps the values to three digits at most, so value 3071 of a run is written as
  // 71. That is why the case without a last line break ends in "71".
  for (int i = 0; i < n; ++i) s += std::to_string((first + i) % 1000) + separator;
  return s;
}

TEST(LutFileReader, TableRunRules) {
  const std::string root = mapScratchDrive('D', "lutfiles");
  PreviewLUTSettings written;
  written.UseOneLUT = false;
  written.red = {90, 680, 0.5, 1.6, 3};
  // The step of 7 and the offset of 100 per channel make the three tables differ, and entry 0 of
  // the first is 0.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kLutEntries; ++i) written.table16[c][i] = WORD((i * 7 + c * 100) % 1024);
  ASSERT_TRUE(writeLutFile("D:\\written.lut", &written));
  // Runs of 1022 and 1023 characters (the line break belongs to the run).
  const std::string runOf1022 = std::string(1021, 'x') + "\n", runOf1023 = std::string(1022, 'x') + "\n";
  const struct {
    const char* what;
    std::string content;  // empty: the written file
    bool found;
    size_t start;
    int first;  // expected first value
  } cases[] = {
      {"written file (rule 4)", "", true, 0, 0},
      {"3072 values with the last line break", valueRun(3072, "\n"), true, 0, 0},
      {"3072 values, CRLF", valueRun(3072, "\r\n"), true, 0, 0},
      {"3072 values without the last line break", valueRun(3071, "\n") + "71", false, 0, 0},
      {"3073 values", valueRun(3073, "\n"), false, 0, 0},
      // The header's number is one leading number too many (rule 4).
      {"a header line before the values", "LUT 1\n" + valueRun(3072, "\n", 5), true, 3, 5},
      // A lone comma reads as the empty text, as a line break does.
      {"commas and line breaks mixed", valueRun(1000, "\n") + valueRun(2072, ","), true, 0, 0},
      {"a separator change breaks the run", valueRun(1000, "\n") + valueRun(2072, ";;"), false, 0, 0},
      {"a 1022-character run is read", runOf1022 + valueRun(3072, "\n"), true, 1, 0},
      {"a 1023-character run ends the reading", runOf1023 + valueRun(3072, "\n"), false, 0, 0},
      {"empty file", "", false, 0, 0},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.what);
    std::string path = "D:\\written.lut";
    if (k != 0) {
      path = "D:\\case" + std::to_string(k) + ".lut";
      writeFile(root + "/case" + std::to_string(k) + ".lut", c.content);
    }
    LutFile file(3072);
    EXPECT_EQ(file.load(path.c_str()), c.found);
    // The written file has header lines before its values, so its start index is not compared. In
    // the case with a header line the start is 3, because the tokens before the first value are
    // the text "LUT ", the number 1 and the line break.
    if (!c.found || k == 0) continue;
    EXPECT_EQ(file.tableStart(), c.start);
    EXPECT_EQ(file.tokens()[file.tableStart()].number, c.first);
  }
  LutFile missing(3072);
  EXPECT_FALSE(missing.load("D:\\none.lut"));
}

TEST(LutFileReader, FillTablesCutsTo16BitsAndClearsWithoutATable) {
  const std::string root = mapScratchDrive('D', "lutfill");
  std::string content;
  for (int i = 0; i < 3072; ++i)
    content += std::to_string(i == 5 ? 65536 + 17 : i == 6 ? 123456789 : i) + "\n";
  writeFile(root + "/big.lut", content);
  // The variable names a file that receives the numbers read from the LUT file. It has to be set
  // before the load and fill below for the dump to be there.
  SetEnvironmentVariableA("TF_ARVLOGLUT", "D:\\dump.txt");
  PreviewLUTSettings s;
  LutFile file(3072);
  ASSERT_TRUE(file.load("D:\\big.lut"));
  EXPECT_TRUE(file.fillTables(s));
  EXPECT_EQ(s.table16[0][5], 17);
  // Only the low 16 bits are kept: 123456789 is 0x075BCD15 and becomes 0xCD15, or 52501. Values
  // above 1023 that fit 16 bits pass unchanged, as the next two checks show.
  EXPECT_EQ(s.table16[0][6], WORD(123456789 & 0xFFFF));
  EXPECT_EQ(s.table16[1][0], 1024);
  EXPECT_EQ(s.table16[2][1023], 3071);
  // The dump holds the numbers as read, not cut.
  EXPECT_EQ(readFile(root + "/dump.txt"), [&] {
    std::string d;
    for (int i = 0; i < 3072; ++i) d += std::to_string(i == 5 ? 65536 + 17 : i == 6 ? 123456789 : i) + "\r\n";
    return d;
  }());
  // A null value removes the variable. Left set, it would still be there for later tests in the
  // same process.
  SetEnvironmentVariableA("TF_ARVLOGLUT", nullptr);

  LutFile none(3072);
  EXPECT_FALSE(none.load("D:\\missing.lut"));
  // s still holds the tables of the big file here, so the zeros below prove that a fill without a
  // table clears the old contents.
  EXPECT_FALSE(none.fillTables(s));
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kLutEntries; ++i) ASSERT_EQ(s.table16[c][i], 0);
}

TEST(LutFileWriter, RoundTripWithCrlf) {
  const std::string root = mapScratchDrive('D', "lutwrite");
  PreviewLUTSettings s;
  s.UseOneLUT = true;
  s.shared = {95, 685, 0.6, 1.7, 0};
  for (int c = 0; c < 3; ++c) makeCineonLut(s.table16[c], s.shared, 0, 1023);
  // One green entry is made to differ from the shared curve. It comes back only if the file
  // carries the three tables as stored and not a curve worked out again from the shared set.
  s.table16[1][10] = 777;
  ASSERT_TRUE(writeLutFile("D:\\round.lut", &s));
  const std::string bytes = readFile(root + "/round.lut");
  EXPECT_EQ(
      bytes.substr(0, 92),
      "RED\r\n  REF_BLACK 95 REF_WHITE 685 FILM_GAMMA 0.600000 DISP_GAMMA 1.700000 SOFT_CLIP 0\r\nGREEN");
  // 3072 value lines and 6 header lines, two for each channel. The equal count of carriage returns
  // goes with the CRLF ending of the lines.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3078);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\r'), 3078);
  LutFile file(3072);
  ASSERT_TRUE(file.load("D:\\round.lut"));
  PreviewLUTSettings back;
  ASSERT_TRUE(file.fillTables(back));
  EXPECT_EQ(0, std::memcmp(back.table16, s.table16, sizeof s.table16));

  EXPECT_FALSE(writeLutFile(nullptr, &s));
  EXPECT_FALSE(writeLutFile("D:\\x.lut", nullptr));
  EXPECT_FALSE(writeLutFile("D:\\no\\such\\folder\\x.lut", &s));
}

TEST(LutFileWriter, AFullDiskIsReported) {
  const std::string root = mapScratchDrive('D', "lutfull");
  PreviewLUTSettings s;
  tarn::disk_space::LimitFolder(root, 4000);  // the file needs about 12 KB
  EXPECT_FALSE(writeLutFile("D:\\full.lut", &s));
  // The limit has to be lifted before the second write, which shows that the same path can be
  // written after a failed attempt.
  tarn::disk_space::ClearFolder(root);
  EXPECT_TRUE(writeLutFile("D:\\full.lut", &s));
}

TEST(PreviewLut, BuildFromTheSettings) {
  const std::string root = mapScratchDrive('D', "lutbuild");
  Settings s;
  s.buildPreviewLUT();  // LUT off: identity
  EXPECT_EQ(s.PreviewLUT.table16[0][700], 700);
  EXPECT_EQ(s.PreviewLUT.table8[2][1023], 255);
  EXPECT_EQ(s.PreviewLUT.table8[2][512], 128);
  s.PreviewLUT.UsePreviewLUT = true;
  s.SingleLink = true;  // single link: identity still
  s.buildPreviewLUT();
  EXPECT_EQ(s.PreviewLUT.table16[1][50], 50);
  s.SingleLink = false;
  s.buildPreviewLUT();  // generated from the shared set
  // Entry 50 tells the two sources apart: it was 50 in the identity and is 0 on the generated
  // curve, where it lies below the reference black.
  EXPECT_EQ(s.PreviewLUT.table16[1][50], 0);
  EXPECT_EQ(s.PreviewLUT.table16[1][900], 1023);
  s.PreviewLUT.GenerateLUT = false;
  s.PreviewLUT.LUTFileName = "D:\\absent.lut";
  // The log is one object for the whole process. Clearing it first lets the check below compare
  // the complete list, so an extra message would fail too.
  ErrorLog::instance().clear();
  s.buildPreviewLUT();  // a missing file: identity (never a black output) and an error line
  EXPECT_EQ(s.PreviewLUT.table16[0][900], 900);
  EXPECT_EQ(s.PreviewLUT.table8[0][1023], 255);
  std::list<std::string> errors;
  ErrorLog::instance().copyTo(errors);
  EXPECT_EQ(errors, std::list<std::string>{"Cannot load LUT file D:\\absent.lut"});
  ErrorLog::instance().clear();
  // Validity does not depend on the file being there: the settings still name the absent file and
  // count as valid.
  EXPECT_TRUE(s.PreviewLUT.isValid());
  s.PreviewLUT.GenerateLUT = true;
  // 51 is just past the accepted soft clip, and it makes the settings invalid only while the
  // shared set is in use.
  s.PreviewLUT.shared.softClip = 51;
  EXPECT_FALSE(s.PreviewLUT.isValid());
  s.PreviewLUT.UseOneLUT = false;  // the shared set no longer counts
  EXPECT_TRUE(s.PreviewLUT.isValid());
}

}  // namespace
