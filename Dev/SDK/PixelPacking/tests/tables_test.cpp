// The colour tables against an independent double-precision evaluation in Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "encode_lanes.h"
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

// The arithmetic forms that replace lookups in the fast decoders: each table
// that has one must be reproduced by it, and a table with one entry moved
// (first, middle, last) must be refused, so that such a set stays on
// the lookup path.
double Coefficient(const pixpack::FloatTerm& t) { return t.ci + static_cast<double>(t.cf); }

TEST(PixpackTables, ArithmeticFormsRefuseAPerturbedTable) {
  const pixpack::Tables& t = pixpack::GetTables();
  struct Case {
    std::string name;
    const int16_t* table;
    int n;
    const pixpack::FloatTerm& term;
    bool exact;
  };
  std::vector<Case> cases;
  auto add = [&](const std::string& name, const auto& dec, const pixpack::FloatSet& f, int n) {
    cases.push_back({name + ".y", dec.y, n, f.y, f.exact});
    cases.push_back({name + ".crR", dec.crR, n, f.crR, f.exact});
    cases.push_back({name + ".cbG", dec.cbG, n, f.cbG, f.exact});
    cases.push_back({name + ".crG", dec.crG, n, f.crG, f.exact});
    cases.push_back({name + ".cbB", dec.cbB, n, f.cbB, f.exact});
  };
  for (int s = 0; s < 4; ++s) add("dec10." + std::to_string(s), t.dec10[s], t.float10[s], 1024);
  add("dec8", t.dec8, t.float8, 256);
  int exactSets = 0;
  for (const Case& c : cases) {
    if (!c.exact) continue;
    ++exactSets;
    std::vector<int16_t> copy(c.table, c.table + c.n);
    pixpack::FloatTerm found{};
    ASSERT_TRUE(pixpack::FitFloatTerm(copy.data(), c.n, c.term.base, Coefficient(c.term), found)) << c.name;
    for (int k = 0; k < c.n; ++k)
      ASSERT_EQ(pixpack::FloatTermValue(found, k), c.table[k]) << c.name << " entry " << k;
    // An end entry can sit so near a rounding boundary that a neighbouring
    // factor moves it by one legitimately; three is beyond any nearby factor.
    const struct {
      int k, delta;
    } moves[] = {{0, -3}, {0, 3}, {c.n / 2 + 37, -1}, {c.n / 2 + 37, 1}, {c.n - 1, -3}, {c.n - 1, 3}};
    for (const auto [k, delta] : moves) {
      copy[k] = static_cast<int16_t>(c.table[k] + delta);
      EXPECT_FALSE(pixpack::FitFloatTerm(copy.data(), c.n, c.term.base, Coefficient(c.term), found))
          << c.name << " entry " << k << " moved by " << delta;
      copy[k] = c.table[k];
    }
  }
  // The 10-bit strip decoder's set must have its form, or its fast path (and
  // the variant comparison of it) would silently never run.
  EXPECT_TRUE(t.float10[pixpack::kSdStudio].exact);
  std::printf("pixpack tables: %d of %zu tables in sets with an exact arithmetic form\n", exactSets,
              cases.size());
}

}  // namespace

namespace {

// The split forms that the AVX-512 10-bit decoders read instead of the tables:
// every entry of every table reproduced, all four sets having one (or their
// fast paths, and the variant comparison of them, would silently never run),
// and a table with an entry moved either refused or reproduced with the move.
TEST(PixpackTables, SplitFormsReproduceTheirTablesAndNoOther) {
  const pixpack::Tables& t = pixpack::GetTables();
  for (int s = 0; s < 4; ++s) {
    const pixpack::DecodeSet10& dec = t.dec10[s];
    const pixpack::SplitSet& split = t.split10[s];
    EXPECT_TRUE(split.exact) << "set " << s;
    const struct {
      const char* name;
      const int16_t* table;
      const pixpack::SplitTerm& term;
    } terms[] = {{"y", dec.y, split.y},
                 {"crR", dec.crR, split.crR},
                 {"cbG", dec.cbG, split.cbG},
                 {"crG", dec.crG, split.crG},
                 {"cbB", dec.cbB, split.cbB}};
    for (const auto& c : terms) {
      const std::string what = "set " + std::to_string(s) + " " + c.name;
      for (int k = 0; k < 1024; ++k)
        ASSERT_EQ(pixpack::SplitTermValue(c.term, k), c.table[k]) << what << " " << k;
      std::vector<int16_t> copy(c.table, c.table + 1024);
      // Three away from its neighbours' trend no carry can explain an entry;
      // one away it may still have a form, which must then give the moved entry.
      const struct {
        int k, delta;
        bool refused;
      } moves[] = {{0, 3, true},     {0, -3, true},    {500, 3, true},   {513, -3, true}, {1023, 3, true},
                   {1023, -3, true}, {37, 1, false},   {37, -1, false},  {512, 1, false}, {512, -1, false},
                   {790, 1, false},  {790, -1, false}, {1023, 1, false}, {0, -1, false}};
      for (const auto& m : moves) {
        copy[m.k] = static_cast<int16_t>(c.table[m.k] + m.delta);
        pixpack::SplitTerm found{};
        const bool fits = pixpack::FitSplitTerm(copy.data(), found);
        if (m.refused) {
          EXPECT_FALSE(fits) << what << " entry " << m.k << " moved by " << m.delta;
        }
        for (int k = 0; fits && k < 1024; ++k)
          ASSERT_EQ(pixpack::SplitTermValue(found, k), copy[k])
              << what << " moved " << m.k << ", entry " << k;
        copy[m.k] = c.table[m.k];
      }
    }
  }
}

// The block the AVX-512 kernel reads (SplitKernelData): with its constants
// the kernel's sum for each term is the table entry, plus the rounding bias 32
// for luma, the green terms taking their step as min(max(k, from - 1), from).
TEST(PixpackTables, SplitKernelBlockGivesTheTableEntries) {
  const pixpack::Tables& t = pixpack::GetTables();
  for (int s = 0; s < 4; ++s) {
    const pixpack::DecodeSet10& dec = t.dec10[s];
    const pixpack::SplitKernelData& kd = t.split10[s].kernel;
    ASSERT_TRUE(t.split10[s].exact) << "set " << s;
    const struct {
      const char* name;
      const int16_t* table;
      const pixpack::SplitLanes& lanes;
      int bias;
      const int16_t* from1;  // green terms: their step's bounds
      const int16_t* from;
    } terms[] = {{"y", dec.y, kd.y, 32, nullptr, nullptr},
                 {"crR", dec.crR, kd.crR, 0, nullptr, nullptr},
                 {"cbG", dec.cbG, kd.cbG, 0, kd.cbGFrom1, kd.cbGFrom},
                 {"crG", dec.crG, kd.crG, 0, kd.crGFrom1, kd.crGFrom},
                 {"cbB", dec.cbB, kd.cbB, 0, nullptr, nullptr}};
    for (const auto& c : terms)
      for (int k = 0; k < 1024; ++k) {
        const int h = k >> 5, l = k & 31;
        int v = c.lanes.p[h] + (static_cast<int16_t>(c.lanes.a[h] + c.lanes.z[l]) >> 5);
        if (c.from) v += std::min(std::max(k, int{c.from1[l]}), int{c.from[l]});
        ASSERT_EQ(static_cast<int16_t>(v), c.table[k] + c.bias) << "set " << s << " " << c.name << " " << k;
      }
  }
}

}  // namespace

namespace {

// The arithmetic form the fast 8-bit and 10-bit strip encoders compute their
// table entries from: both encode sets have one, with the factors' signs the
// encoders take (or the fast paths, and the variant comparison of them, would
// silently never run), it gives every entry,
// and a set with one entry moved off its line is refused.
TEST(PixpackTables, EncodeSetsLinearFormsGiveEveryEntry) {
  const pixpack::Tables& t = pixpack::GetTables();
  const struct {
    const char* name;
    const pixpack::EncodeSet& set;
    const pixpack::LinearEncode& form;
  } sets[] = {{"x8", t.x8, t.linear8}, {"x128", t.x128, t.linear128}};
  for (const auto& s : sets) {
    ASSERT_TRUE(s.form.exact) << s.name;
    EXPECT_TRUE(pixpack::FastFormUsable(s.form)) << s.name;
    for (int i = 0; i < 9; ++i)
      for (int k = 0; k < 256; ++k)
        ASSERT_EQ(pixpack::LinearEncodeValue(s.form, i, k), s.set.t[i][k]) << s.name << " " << i << " " << k;
    const struct {
      int table, k, delta;
    } moves[] = {{0, 0, 1}, {1, 128, 2}, {3, 0, -1}, {4, 200, 2}, {8, 255, -3}, {5, 255, 3}};
    for (const auto& m : moves) {
      pixpack::EncodeSet copy = s.set;
      copy.t[m.table][m.k] = static_cast<int16_t>(copy.t[m.table][m.k] + m.delta);
      pixpack::LinearEncode found{};
      EXPECT_FALSE(pixpack::FitLinearEncode(copy, found))
          << s.name << " table " << m.table << " entry " << m.k << " moved by " << m.delta;
      EXPECT_FALSE(found.exact);
    }
  }
}

}  // namespace
