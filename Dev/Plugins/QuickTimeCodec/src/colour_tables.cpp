/*
 * Turns floating-point colour matrix weights into 16-bit fixed-point tables, so that weighting a
 * sample becomes a lookup. Each product is scaled by 16 for decoding or 128 for encoding and goes
 * through one shared rounding step. The results land in a single global, filled in place and
 * handed out by const reference from an accessor that makes sure it has been built.
 */
#include "colour_tables.h"

#include <bit>
#include <cstdint>

namespace tfcodec {

namespace {

// The 601 decoding weights are single-precision constants widened to double.
double Single(uint32_t bits) { return double(std::bit_cast<float>(bits)); }

// Rounds halves up for positive products only: 2.0 stays 2, but -2.0 becomes -1. A symmetric
// rounding would change the negative entries.
int16_t Entry(double product) { return int16_t(product + 0.5); }  // truncated toward zero

// Luma is offset by 64 and chroma by 512 before weighting. With the 709 weight, y[940] is 876 *
// 1.16437 * 16, stored as 16320, which is 1020 with 4 fractional bits.
void FillDecode(DecodeTables& d, double y, double cr_r, double cb_g, double cr_g, double cb_b) {
  for (int i = 0; i < 1024; ++i) {
    d.y[i] = Entry(double(i - 64) * y * 16);
    d.cr_r[i] = Entry(double(i - 512) * cr_r * 16);
    d.cb_g[i] = Entry(double(i - 512) * cb_g * 16);
    d.cr_g[i] = Entry(double(i - 512) * cr_g * 16);
    d.cb_b[i] = Entry(double(i - 512) * cb_b * 16);
  }
}

ColourTables g_tables;

}  // namespace

const EncodeWeights kWeights601 = {0.25678823351018565,  0.5041294273516712,   0.09790588336341521,
                                   -0.14845490297593322, -0.290760786921604,   0.43921568989753723,
                                   0.43921568989753723,  -0.36806274792470184, -0.07115294197283539};
const EncodeWeights kWeights709 = {0.1825,  0.61438, 0.06195,  -0.10059, -0.33862,
                                   0.43921, 0.43921, -0.39899, -0.04022};

void BuildColourTables(ColourTables& t) {
  FillDecode(t.rec601, Single(0x3F950A85), Single(0x3FCC4A9A), Single(0xBEC880BC), Single(0xBF50147B),
             Single(0x40011A55));
  FillDecode(t.rec709, 1.16437, 1.7903, -0.21301, -0.53259, 2.11261);
  const EncodeWeights& w = kWeights601;
  for (int i = 0; i < 256; ++i) {
    t.yr[i] = Entry(double(i) * w.y_r * 128);
    t.yg[i] = Entry(double(i) * w.y_g * 128);
    t.yb[i] = Entry(double(i) * w.y_b * 128);
    t.cbr[i] = Entry(double(i) * w.cb_r * 128);
    t.cbg[i] = Entry(double(i) * w.cb_g * 128);
    t.cbb[i] = Entry(double(i) * w.cb_b * 128);
    t.crr[i] = Entry(double(i) * w.cr_r * 128);
    t.crg[i] = Entry(double(i) * w.cr_g * 128);
    t.crb[i] = Entry(double(i) * w.cr_b * 128);
  }
}

const ColourTables& Tables() {
  // Filled at load by the library's attach; built here too for the static
  // copies the tests and benchmarks link.
  static const bool built = (BuildColourTables(g_tables), true);
  (void)built;
  return g_tables;
}

}  // namespace tfcodec
