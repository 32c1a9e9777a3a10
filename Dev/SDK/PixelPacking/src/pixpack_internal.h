// Pixpack internals: the colour tables, the converter variants and the dispatch.
// Tests and benchmarks include this header to reach every variant directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixpack {

// Decode tables (YCbCr index to a scaled RGB term), as the converters define them.
struct DecodeSet10 {
  int16_t y[1024], crR[1024], cbG[1024], crG[1024], cbB[1024];
};
struct DecodeSet8 {
  int16_t y[256], crR[256], cbG[256], crG[256], cbB[256];
};
// Encode tables: R-to-Y, G-to-Y, B-to-Y, R-to-Cb, G-to-Cb, B-to-Cb, R-to-Cr, G-to-Cr, B-to-Cr.
struct EncodeSet {
  int16_t t[9][256];
};

// The same decode terms laid out as four 16-bit lanes in B, G, R, A order, so
// that one saturating add of three entries gives a whole pixel before the shift.
struct alignas(8) Lanes {
  int16_t v[4];
};
struct LaneSet10 {
  Lanes y[1024], cb[1024], cr[1024];  // y carries the rounding bias and alpha
};
struct LaneSet8 {
  Lanes y[256], cb[256], cr[256];
};

// V210 encoder records: nine coefficients and the luma offset, plus the
// per-component products (component x coefficient) so that no multiply is repeated.
struct V210Matrix {
  double c[9];
  double yOffset;
};

// Arithmetic form of one decode table, for the fast decoders. With k' = k - base
// and the factor split as ci + cf (ci an integer, cf in [0, 1)), entry k is
//   ci x k' - 512 + trunc(fma(k', cf, off)),  off = 513.5 where the entry is
//   negative (it rounds toward zero, up) and 512.5 elsewhere,
// in single precision: the integer part exact, only the small fraction
// rounded. Found and checked entry by entry at load; a set where any table has
// no such form keeps the lookups.
// (No member initialisers: the tables live in a zero-initialised global that
// the load-time constructor fills.)
struct FloatTerm {
  float cf;
  int ci;
  int base;
  bool negative;
};
inline int FloatTermValue(const FloatTerm& t, int k);
struct FloatSet {
  FloatTerm y, crR, cbG, crG, cbB;
  // All five terms reproduce their tables, and their factors have the usual
  // signs (luma, Cr-to-R and Cb-to-B positive, the green terms negative).
  bool exact;
};
// Searches factors near `coefficient` for a form that gives all n entries of
// the table; false if none does.
bool FitFloatTerm(const int16_t* table, int n, int base, double coefficient, FloatTerm& out);

// Split form of one 1024-entry decode table, for decoders that work in 16-bit
// lanes with 32-entry register lookups. With k = 32h + l (h, l in 0..31):
//   entry k = p[h] + ((a[h] + z[l]) >> 5)  (+ fixAdd where k >= fixFrom)
// in 16-bit arithmetic, the shift arithmetic. z[l] holds 32 times a column
// term plus the column's rank r[l] (0..31) and a[h] = 32 - t[h] a row
// threshold, so the shift adds the column term and the carry [r[l] >= t[h]]:
// the carry of the row's and the column's fractional parts, which for a
// table of rounded c x k + d is an order relation between 64 values. The fix
// is the step where the tables' rounding toward zero starts between two rows
// of 32 (a step on a row boundary folds into p). Found from the table and
// checked entry by entry at load; a set where any table has no such form keeps
// the other paths.
struct SplitTerm {
  int16_t p[32], a[32], z[32];
  int fixFrom;  // 1024: none
  int fixAdd;   // 0, 1 or -1
};
inline int SplitTermValue(const SplitTerm& t, int k) {
  const int h = (k >> 5) & 31, l = k & 31;
  const int16_t s = static_cast<int16_t>(t.a[h] + t.z[l]);
  int16_t v = static_cast<int16_t>(t.p[h] + (s >> 5));
  if (k >= t.fixFrom) v = static_cast<int16_t>(v + t.fixAdd);
  return v;
}
// Finds the split form of a 1024-entry table; false if it has none.
bool FitSplitTerm(const int16_t* table, SplitTerm& out);
// The AVX-512 kernel's constants for one set, prepared at load so that a call
// sets nothing up: each term's split form, the luma row terms carrying the
// rounding bias and the green ones 1 - fixFrom (the kernel adds
// min(max(k, fixFrom - 1), fixFrom) for the step), and those bounds in
// every lane.
struct SplitLanes {
  int16_t p[32], a[32], z[32];
};
struct alignas(64) SplitKernelData {
  SplitLanes y, crR, cbG, crG, cbB;
  int16_t cbGFrom1[32], crGFrom1[32], cbGFrom[32], crGFrom[32];
};
struct SplitSet {
  SplitTerm y, crR, cbG, crG, cbB;
  // All five terms reproduce their tables, only the two green terms have a
  // fix (adding one), and a pixel's red and green sums (with the rounding
  // bias) stay inside 16 bits.
  bool exact;
  SplitKernelData kernel;  // filled where exact
};

// Arithmetic form of the nine tables of an encode set, for the fast encoders:
// entry k of table i is (k x m[i] + r[i]) >> 16 (arithmetic shift), taken no
// higher than 0 where the factor is negative (those entries round toward zero,
// which sets entry 0 apart from the line through the others). Found and checked
// entry by entry at load; a set without it keeps the lookups.
struct LinearEncode {
  int32_t m[9], r[9];
  bool exact;
};
inline int LinearEncodeValue(const LinearEncode& l, int i, int k) {
  const int v = (k * l.m[i] + l.r[i]) >> 16;
  return l.m[i] < 0 && v > 0 ? 0 : v;
}
// Finds the form of all nine tables; false (and exact false) if one has none.
bool FitLinearEncode(const EncodeSet& s, LinearEncode& out);

enum DecodeSetId { kSdStudio = 0, kSdScaled = 1, kHdStudio = 2, kHdScaled = 3 };
enum V210RecordId { kRecSdStudio = 0, kRecSdVideo = 1, kRecHdStudio = 2, kRecHdVideo = 3 };

struct Tables {
  DecodeSet10 dec10[4];  // indexed by DecodeSetId
  DecodeSet8 dec8;
  EncodeSet x128;
  EncodeSet x8;
  LaneSet10 lanes10[4];
  LaneSet8 lanes8;
  double v210Products[4][9][256];   // [record][coefficient][component value]
  FloatSet float10[4];              // arithmetic forms of dec10, when exact
  FloatSet float8;                  // and of dec8
  SplitSet split10[4];              // split forms of dec10, when exact
  LinearEncode linear128, linear8;  // arithmetic forms of x128 and x8, when exact
};

extern const V210Matrix kV210Matrices[4];

// Built once while the library loads.
const Tables& GetTables();
void BuildTables(Tables& t);

inline int FloatTermValue(const FloatTerm& t, int k) {
  const int kk = k - t.base, s = t.negative ? -kk : kk;
  const float f = __builtin_fmaf(static_cast<float>(kk), t.cf, s < 0 ? 513.5f : 512.5f);
  return t.ci * kk - 512 + static_cast<int>(f);
}

#define PIXPACK_AVX512_TARGET "avx2,fma,avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi"
#define PIXPACK_AVX512 __attribute__((target(PIXPACK_AVX512_TARGET)))

// Line sizes: whole groups, the last one completed past the line's pixels.
inline size_t V210LineBytes(size_t width) { return (width + 47) / 48 * 128; }
inline size_t Strip10Groups(size_t width) { return (width + 7) / 8; }
inline size_t Strip10LineBytes(size_t width) { return Strip10Groups(width) * 20; }

// Converter variants. Reference is plain C++; the others handle the bulk of a
// line and leave the rest to the reference, giving the same bytes.
// Each variant may use everything the ones before it use: AVX-512 here means
// F, BW, VL, DQ and VBMI (byte permutes), on top of AVX2 and FMA.
enum class Isa : int { Reference = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };
constexpr int kIsaCount = 4;
const char* IsaName(Isa isa);
bool IsaSupported(Isa isa);
Isa ActiveIsa();  // chosen once at load from the processor's features

void Decode8(Isa isa, int order, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long width,
             unsigned long scale);  // order 0: Cb Y0 Cr Y1, 1: Cr Y0 Cb Y1
void Decode10(Isa isa, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long width,
              unsigned long scale);
void DecodeV210(Isa isa, const uint8_t* src, uint8_t* dst, unsigned long kind, unsigned long pitch,
                unsigned long width, unsigned long matrix);
void Encode8(Isa isa, uint8_t* dst, const uint8_t* src, unsigned long width);
// variant 0: B G R A source, site-6 filter with P8; 1: A R G B (QuickTime filter);
// 2/3: 16-bit words B G R A / A R G B with the filter of variant 0.
void Encode10(Isa isa, int variant, uint8_t* dst, const uint8_t* src, unsigned long width);
void EncodeV210(Isa isa, uint8_t* dst, const uint8_t* src, unsigned long kind, unsigned long width,
                unsigned long videoLevel);
// The samples the V210 encoder packs: width' = line pixels (rounded up to 48);
// y holds width' values, cb and cr width' / 2.
size_t EncodeV210Samples(const uint8_t* src, unsigned long kind, unsigned long width,
                         unsigned long videoLevel, uint16_t* y, uint16_t* cb, uint16_t* cr);
void Planar422(Isa isa, const uint8_t* luma, const uint8_t* second, const uint8_t* third, uint8_t* dst,
               int width, int height, int dstPitch);
void I420Yuy2(Isa isa, const uint8_t* luma, const uint8_t* second, const uint8_t* third, uint8_t* dst,
              int width, int height, int lumaPitch, int dstPitch);
void I420Uyvy(Isa isa, const uint8_t* luma, const uint8_t* second, const uint8_t* third, uint8_t* dst,
              int width, int height, int lumaPitch, int dstPitch);

}  // namespace pixpack
