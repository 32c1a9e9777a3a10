// 8-bit encoder: 32-bit A, R, G, B pixels to Y0, Cb, Y1, Cr.
#include "Pixpack.h"
#include "convert_common.h"

namespace pixpack {
namespace {

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct Ycc {
  int y, cb, cr;
};

inline Ycc Convert(const EncodeSet& t, const uint8_t* px) {
  const int r = px[1], g = px[2], b = px[3];
  return Ycc{Clamp(((t.t[0][r] + t.t[1][g] + t.t[2][b] + 4) >> 3) + 16, 16, 235),
             Clamp(((t.t[3][r] + t.t[4][g] + t.t[5][b] + 4) >> 3) + 128, 16, 240),
             Clamp(((t.t[6][r] + t.t[7][g] + t.t[8][b] + 4) >> 3) + 128, 16, 240)};
}

}  // namespace

void Encode8(Isa, uint8_t* dst, const uint8_t* src, unsigned long width) {
  if (width == 0) return;
  const EncodeSet& t = GetTables().x8;
  const size_t pairs = width / 2 + (width & 1);
  int prevCb = 0, prevCr = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const Ycc a = Convert(t, src + 8 * i);
    // An odd width has no pixel after its last one: that pair repeats it.
    const size_t bi = 2 * i + 1 < width ? 2 * i + 1 : width - 1;
    const Ycc b = Convert(t, src + 4 * bi);
    if (i == 0) prevCb = a.cb, prevCr = a.cr;
    const bool last = i + 1 == pairs;
    const int nextCb = last ? 128 : b.cb, nextCr = last ? 128 : b.cr;
    uint8_t* o = dst + 4 * i;
    o[0] = static_cast<uint8_t>(a.y);
    o[1] = static_cast<uint8_t>((a.cb + ((nextCb + prevCb) >> 1)) >> 1);
    o[2] = static_cast<uint8_t>(b.y);
    o[3] = static_cast<uint8_t>((a.cr + ((nextCr + prevCr) >> 1)) >> 1);
    prevCb = b.cb, prevCr = b.cr;
  }
}

}  // namespace pixpack

void CompressStrip8Bit(char* destination, void* source, unsigned long unused, unsigned long width) {
  pixpack::Encode8(pixpack::ActiveIsa(), reinterpret_cast<uint8_t*>(destination),
                   static_cast<const uint8_t*>(source), width);
}
