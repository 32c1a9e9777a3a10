// The colour tables against an independent double-precision evaluation in Python.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pixpack_internal.h"
#include "testing/scratch.h"

namespace {

template <size_t N>
void Dump(std::ofstream& out, const std::string& name, const int16_t (&t)[N]) {
  out << name;
  for (int16_t v : t) out << ' ' << v;
  out << '\n';
}

TEST(PixpackTables, MatchAPythonReferenceExactly) {
  if (std::system("python3 -c 'import sys' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const pixpack::Tables& t = pixpack::GetTables();
  const std::string path = testing_support::ScratchRoot() + "/pixpack_tables.txt";
  {
    std::ofstream out(path);
    const char* sets[4] = {"sdStudio", "sdScaled", "hdStudio", "hdScaled"};
    for (int s = 0; s < 4; ++s) {
      const std::string p = std::string("dec10.") + sets[s] + ".";
      Dump(out, p + "y", t.dec10[s].y);
      Dump(out, p + "crR", t.dec10[s].crR);
      Dump(out, p + "cbG", t.dec10[s].cbG);
      Dump(out, p + "crG", t.dec10[s].crG);
      Dump(out, p + "cbB", t.dec10[s].cbB);
    }
    Dump(out, "dec8.y", t.dec8.y);
    Dump(out, "dec8.crR", t.dec8.crR);
    Dump(out, "dec8.cbG", t.dec8.cbG);
    Dump(out, "dec8.crG", t.dec8.crG);
    Dump(out, "dec8.cbB", t.dec8.cbB);
    for (int i = 0; i < 9; ++i) {
      Dump(out, "x128." + std::to_string(i), t.x128.t[i]);
      Dump(out, "x8." + std::to_string(i), t.x8.t[i]);
    }
  }
  const std::string cmd =
      std::string("python3 ") + PIXPACK_TEST_DIR + "/tables_reference.py " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) output += buf;
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("0 mismatches"), std::string::npos) << output;
}

}  // namespace
