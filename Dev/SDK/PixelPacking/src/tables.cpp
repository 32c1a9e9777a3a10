// The colour tables: filled once per process while the library loads, read-only after.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "pixpack_internal.h"

namespace pixpack {
namespace {

// An entry is evaluated in double precision and stored as trunc(x + 0.5), the
// truncation cutting toward zero (a negative x + 0.5 rounds toward zero).
int16_t Entry(double x) { return static_cast<int16_t>(std::trunc(x + 0.5)); }

// Factors that the tables take in single precision.
constexpr float kY601f = 1.1643835f;
constexpr float kStudio601f[4] = {1.5960267f, -0.39160717f, -0.8128125f, 2.0172322f};

struct DecodeRecipe {
  int yBase;       // subtracted from the index for the Y entry; -1: the Y entry is k x 16
  double yFactor;  // times 16
  double f[4];     // Cr-to-R, Cb-to-G, Cr-to-G, Cb-to-B
  double chromaScale;
};

void FillDecode10(DecodeSet10& s, const DecodeRecipe& r) {
  for (int k = 0; k < 1024; ++k) {
    s.y[k] = r.yBase < 0 ? Entry(static_cast<double>(k) * 16.0)
                         : Entry(static_cast<double>(k - r.yBase) * r.yFactor * 16.0);
    const double c = static_cast<double>(k - 512);
    s.crR[k] = Entry(c * r.f[0] * r.chromaScale);
    s.cbG[k] = Entry(c * r.f[1] * r.chromaScale);
    s.crG[k] = Entry(c * r.f[2] * r.chromaScale);
    s.cbB[k] = Entry(c * r.f[3] * r.chromaScale);
  }
}

constexpr double kBt601[9] = {0.25678823, 0.50412943, 0.09790588,  -0.14845490, -0.29076079,
                              0.43921569, 0.43921569, -0.36806275, -0.07115294};

void FillEncode(EncodeSet& s, double scale) {
  for (int i = 0; i < 9; ++i)
    for (int k = 0; k < 256; ++k) s.t[i][k] = Entry(kBt601[i] * scale * static_cast<double>(k));
}

// Lane form: B, G, R, A. The luma lanes carry the rounding bias, and the alpha
// lane a value that shifts down to 255.
template <int N, class Src, class Dst>
void FillLanes(Dst& d, const Src& s, int bias, int shift) {
  for (int k = 0; k < N; ++k) {
    const int16_t y = static_cast<int16_t>(s.y[k] + bias);
    d.y[k] = Lanes{{y, y, y, static_cast<int16_t>(255 << shift)}};
    d.cb[k] = Lanes{{s.cbB[k], s.cbG[k], 0, 0}};
    d.cr[k] = Lanes{{0, s.crG[k], s.crR[k], 0}};
  }
}

// The arithmetic forms of a set's five tables; `exact` only when all five fit.
template <int N, class Set>
FloatSet FitSet(const Set& s, int yBase, double yFactor, int chromaBase, const double (&f)[4]) {
  FloatSet out{};
  out.exact =
      FitFloatTerm(s.y, N, yBase, yFactor, out.y) && FitFloatTerm(s.crR, N, chromaBase, f[0], out.crR) &&
      FitFloatTerm(s.cbG, N, chromaBase, f[1], out.cbG) &&
      FitFloatTerm(s.crG, N, chromaBase, f[2], out.crG) &&
      FitFloatTerm(s.cbB, N, chromaBase, f[3], out.cbB) &&
      // the signs the fast kernel is built for
      !out.y.negative && !out.crR.negative && out.cbG.negative && out.crG.negative && !out.cbB.negative;
  return out;
}

FloatSet FitDecode10(const DecodeSet10& s, const DecodeRecipe& r) {
  const double f[4] = {r.f[0] * r.chromaScale, r.f[1] * r.chromaScale, r.f[2] * r.chromaScale,
                       r.f[3] * r.chromaScale};
  return r.yBase < 0 ? FitSet<1024>(s, 0, 16.0, 512, f) : FitSet<1024>(s, r.yBase, r.yFactor * 16.0, 512, f);
}

// The split form of table t with the step fixAdd x [k >= fixFrom] taken out
// first. Rows start at p = the row's first entry; the column term is the
// least difference to it over the rows, and what remains must be a 0/1 carry
// whose rows are nested sets of columns (each row carries in the columns
// whose carry count reaches the row's threshold).
bool TrySplit(const int16_t* t, int fixFrom, int fixAdd, SplitTerm& out) {
  int u[1024];
  for (int k = 0; k < 1024; ++k) u[k] = t[k] - (k >= fixFrom ? fixAdd : 0);
  int q[32], count[32] = {}, row[32];
  for (int l = 0; l < 32; ++l) {
    q[l] = u[l] - u[0];
    for (int h = 1; h < 32; ++h) q[l] = std::min(q[l], u[32 * h + l] - u[32 * h]);
  }
  for (int h = 0; h < 32; ++h)
    for (int l = 0; l < 32; ++l) {
      const int c = u[32 * h + l] - u[32 * h] - q[l];
      if (c != 0 && c != 1) return false;
      count[l] += c;  // at most 31: the row with the least difference has none
    }
  for (int h = 0; h < 32; ++h) {
    row[h] = 32;  // no carry in this row
    for (int l = 0; l < 32; ++l)
      if (u[32 * h + l] - u[32 * h] - q[l] == 1) row[h] = std::min(row[h], count[l]);
    for (int l = 0; l < 32; ++l)
      if (u[32 * h + l] - u[32 * h] - q[l] != (count[l] >= row[h] ? 1 : 0)) return false;
  }
  const int qOff = (*std::min_element(q, q + 32) + *std::max_element(q, q + 32)) / 2;
  SplitTerm s{};
  for (int i = 0; i < 32; ++i) {
    const int z = 32 * (q[i] - qOff) + count[i], p = u[32 * i] + qOff;
    if (z < INT16_MIN || z + 31 > INT16_MAX || p < INT16_MIN || p > INT16_MAX) return false;
    s.z[i] = static_cast<int16_t>(z);
    s.a[i] = static_cast<int16_t>(32 - row[i]);
    s.p[i] = static_cast<int16_t>(p);
  }
  s.fixFrom = fixFrom;
  s.fixAdd = fixAdd;
  for (int k = 0; k < 1024; ++k)
    if (SplitTermValue(s, k) != t[k]) return false;
  out = s;
  return true;
}

// A set's split forms. The kernel adds the bias to the luma term, sums red
// (luma + Cr-to-R) and green (luma + Cb-to-G + Cr-to-G) in plain 16-bit adds,
// so those must stay inside 16 bits, and blue with a saturating add; the
// green terms' step it takes as + [k >= fixFrom].
SplitSet SplitDecode10(const DecodeSet10& s, int bias) {
  SplitSet out{};
  out.exact = FitSplitTerm(s.y, out.y) && FitSplitTerm(s.crR, out.crR) && FitSplitTerm(s.cbG, out.cbG) &&
              FitSplitTerm(s.crG, out.crG) && FitSplitTerm(s.cbB, out.cbB) && out.y.fixAdd == 0 &&
              out.crR.fixAdd == 0 && out.cbB.fixAdd == 0 && out.cbG.fixAdd >= 0 && out.crG.fixAdd >= 0;
  if (!out.exact) return out;
  auto range = [](const int16_t* t) {
    const auto [lo, hi] = std::minmax_element(t, t + 1024);
    return std::pair<int, int>{*lo, *hi};
  };
  const auto [yMin, yMax] = range(s.y);
  const auto [rMin, rMax] = range(s.crR);
  const auto [bgMin, bgMax] = range(s.cbG);
  const auto [rgMin, rgMax] = range(s.crG);
  const int pMax = *std::max_element(out.y.p, out.y.p + 32);
  out.exact = yMax + bias <= INT16_MAX && pMax + bias <= INT16_MAX && yMin + bias + rMin >= INT16_MIN &&
              yMax + bias + rMax <= INT16_MAX &&
              yMin + bias + std::min(bgMin, 0) + std::min(rgMin, 0) >= INT16_MIN &&
              yMax + bias + std::max(bgMax, 0) + std::max(rgMax, 0) <= INT16_MAX;
  if (!out.exact) return out;
  auto lanes = [](const SplitTerm& t, int add, SplitLanes& o) {
    for (int i = 0; i < 32; ++i) {
      if (t.p[i] + add < INT16_MIN || t.p[i] + add > INT16_MAX) return false;
      o.p[i] = static_cast<int16_t>(t.p[i] + add);
      o.a[i] = t.a[i];
      o.z[i] = t.z[i];
    }
    return true;
  };
  SplitKernelData& k = out.kernel;
  out.exact = lanes(out.y, bias, k.y) && lanes(out.crR, 0, k.crR) &&
              lanes(out.cbG, 1 - out.cbG.fixFrom, k.cbG) && lanes(out.crG, 1 - out.crG.fixFrom, k.crG) &&
              lanes(out.cbB, 0, k.cbB);
  for (int i = 0; i < 32; ++i) {
    k.cbGFrom1[i] = static_cast<int16_t>(out.cbG.fixFrom - 1);
    k.crGFrom1[i] = static_cast<int16_t>(out.crG.fixFrom - 1);
    k.cbGFrom[i] = static_cast<int16_t>(out.cbG.fixFrom);
    k.crGFrom[i] = static_cast<int16_t>(out.crG.fixFrom);
  }
  return out;
}

}  // namespace

bool FitFloatTerm(const int16_t* table, int n, int base, double coefficient, FloatTerm& out) {
  FloatTerm t{};
  t.base = base;
  t.negative = coefficient < 0;
  t.ci = static_cast<int>(std::floor(coefficient));
  auto fits = [&](float cf) {
    t.cf = cf;
    for (int k = 0; k < n; ++k)
      if (FloatTermValue(t, k) != table[k]) return false;
    return true;
  };
  // Candidates outward from the nearest float to the fraction, a few hundred ulps each way.
  const float start = static_cast<float>(coefficient - t.ci);
  float up = start, down = start;
  for (int step = 0; step < 512; ++step) {
    if (fits(up) || (step > 0 && down >= 0.0f && fits(down))) {
      out = t;
      return true;
    }
    up = std::nextafterf(up, INFINITY);
    down = std::nextafterf(down, -INFINITY);
  }
  return false;
}

bool FitLinearEncode(const EncodeSet& s, LinearEncode& out) {
  out.exact = false;
  for (int i = 0; i < 9; ++i) {
    const int16_t* t = s.t[i];
    const bool negative = t[255] < 0;
    // Factors near the table's slope; for each, the offsets that give every
    // entry form an interval (entry 0 of a negative table only needs a
    // non-negative value, which the cap at 0 takes down to 0).
    const int64_t slope = (int64_t(t[255]) * 65536 + (negative ? -127 : 127)) / 255;
    bool found = false;
    for (int64_t d = 0; d <= 4096 && !found; ++d)
      for (const int64_t m : {slope + d, slope - d}) {
        // k x m + r stays inside 32 bits.
        if (m == 0 || (m < 0) != negative || (m < 0 ? -m : m) * 255 > (int64_t(1) << 31) - (1 << 21))
          continue;
        int64_t lo = negative ? 0 : INT64_MIN, hi = INT64_MAX;
        for (int k = negative ? 1 : 0; k < 256; ++k) {
          lo = std::max<int64_t>(lo, int64_t(t[k]) * 65536 - k * m);
          hi = std::min<int64_t>(hi, (int64_t(t[k]) + 1) * 65536 - 1 - k * m);
        }
        if (lo > hi || lo > (1 << 20) || lo < -(1 << 20)) continue;
        out.m[i] = int32_t(m);
        out.r[i] = int32_t(lo);
        found = true;
        break;
      }
    if (!found) return false;
  }
  for (int i = 0; i < 9; ++i)
    for (int k = 0; k < 256; ++k)
      if (LinearEncodeValue(out, i, k) != s.t[i][k]) return false;
  out.exact = true;
  return true;
}

bool FitSplitTerm(const int16_t* table, SplitTerm& out) {
  if (TrySplit(table, 1024, 0, out)) return true;
  // A step of the rounding toward zero inside a row: it sits where the
  // entries pass zero.
  for (int k = 1; k < 1024; ++k) {
    if (std::abs(table[k - 1]) > 1 && std::abs(table[k]) > 1) continue;
    for (int add : {1, -1})
      if (TrySplit(table, k, add, out)) return true;
  }
  return false;
}

const V210Matrix kV210Matrices[4] = {
    {{0.25678823, 0.50412943, 0.09790588, -0.14845490, -0.29076079, 0.43921569, 0.43921569, -0.36806275,
      -0.07115294},
     64.0},
    {{0.29901001, 0.58697999, 0.11401000, -0.17261000, -0.33881000, 0.51141000, 0.51141000, -0.42822000,
      -0.08319000},
     0.0},
    {{0.1825, 0.61438, 0.06195, -0.10059, -0.33862, 0.43921, 0.43921, -0.39899, -0.04022}, 64.0},
    {{0.21259, 0.71539, 0.07208, -0.11713, -0.39429, 0.51141, 0.51141, -0.4646, -0.04681}, 0.0},
};

void BuildTables(Tables& t) {
  const DecodeRecipe sdStudio{64,
                              static_cast<double>(kY601f),
                              {kStudio601f[0], kStudio601f[1], kStudio601f[2], kStudio601f[3]},
                              16.0};
  const DecodeRecipe sdScaled{-1, 0.0, {21.93168, -5.3848, -11.17184, 27.71872}, 1.0};
  const DecodeRecipe hdStudio{64, 1.16437, {1.7903, -0.21301, -0.53259, 2.11261}, 16.0};
  const DecodeRecipe hdScaled{-1, 0.0, {1.53979, -0.1828, -0.45746, 1.81439}, 16.0};
  FillDecode10(t.dec10[kSdStudio], sdStudio);
  FillDecode10(t.dec10[kSdScaled], sdScaled);
  FillDecode10(t.dec10[kHdStudio], hdStudio);
  FillDecode10(t.dec10[kHdScaled], hdScaled);
  t.float10[kSdStudio] = FitDecode10(t.dec10[kSdStudio], sdStudio);
  t.float10[kSdScaled] = FitDecode10(t.dec10[kSdScaled], sdScaled);
  t.float10[kHdStudio] = FitDecode10(t.dec10[kHdStudio], hdStudio);
  t.float10[kHdScaled] = FitDecode10(t.dec10[kHdScaled], hdScaled);
  for (int set = 0; set < 4; ++set) t.split10[set] = SplitDecode10(t.dec10[set], 32);

  for (int k = 0; k < 256; ++k) {
    t.dec8.y[k] = Entry(static_cast<double>(k - 16) * static_cast<double>(kY601f) * 8.0);
    const double c = static_cast<double>(k - 128);
    t.dec8.crR[k] = Entry(c * static_cast<double>(kStudio601f[0]) * 8.0);
    t.dec8.cbG[k] = Entry(c * static_cast<double>(kStudio601f[1]) * 8.0);
    t.dec8.crG[k] = Entry(c * static_cast<double>(kStudio601f[2]) * 8.0);
    t.dec8.cbB[k] = Entry(c * static_cast<double>(kStudio601f[3]) * 8.0);
  }
  const double f8[4] = {kStudio601f[0] * 8.0, kStudio601f[1] * 8.0, kStudio601f[2] * 8.0,
                        kStudio601f[3] * 8.0};
  t.float8 = FitSet<256>(t.dec8, 16, static_cast<double>(kY601f) * 8.0, 128, f8);
  FillEncode(t.x128, 128.0);
  FillEncode(t.x8, 8.0);
  FitLinearEncode(t.x128, t.linear128);
  FitLinearEncode(t.x8, t.linear8);

  for (int s = 0; s < 4; ++s) FillLanes<1024>(t.lanes10[s], t.dec10[s], 32, 6);
  FillLanes<256>(t.lanes8, t.dec8, 4, 3);

  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 9; ++i)
      for (int k = 0; k < 256; ++k) t.v210Products[r][i][k] = static_cast<double>(k) * kV210Matrices[r].c[i];
}

}  // namespace pixpack
