// Fixed-point colour tables of the codec, built once when the library loads.
#pragma once

#include <cstdint>

namespace tfcodec {

// Decoding tables for one matrix, indexed by 10-bit sample, 4 fractional bits.
struct DecodeTables {
  int16_t y[1024];
  int16_t cr_r[1024];
  int16_t cb_g[1024];
  int16_t cr_g[1024];
  int16_t cb_b[1024];
};

struct ColourTables {
  DecodeTables rec601;
  DecodeTables rec709;
  // Encoding tables of the 10-bit strip format, indexed by 8-bit component,
  // 7 fractional bits.
  int16_t yr[256], yg[256], yb[256];
  int16_t cbr[256], cbg[256], cbb[256];
  int16_t crr[256], crg[256], crb[256];
};

// The nine weights of the V210 encoders: Y from R, G, B; Cb from R, G, B; Cr from R, G, B.
struct EncodeWeights {
  double y_r, y_g, y_b, cb_r, cb_g, cb_b, cr_r, cr_g, cr_b;
};
extern const EncodeWeights kWeights601;
extern const EncodeWeights kWeights709;

void BuildColourTables(ColourTables& t);
const ColourTables& Tables();

}  // namespace tfcodec
