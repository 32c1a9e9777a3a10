// 10-bit strip encoders: host pixels to 20-byte groups of 8 pixels.
#include "Pixpack.h"
#include "convert_common.h"

namespace pixpack {
namespace {

struct Layout {
  int bytes;       // per source pixel
  int r, g, b;     // byte offsets of the components (the high byte of a 16-bit word)
  bool quickTime;  // the QuickTime chroma filter
};
constexpr Layout kLayouts[4] = {
    {4, 2, 1, 0, false},  // B, G, R, A
    {4, 1, 2, 3, true},   // A, R, G, B
    {8, 5, 3, 1, false},  // 16-bit B, G, R, A
    {8, 3, 5, 7, false},  // 16-bit A, R, G, B
};

struct Px {
  int r, g, b;
};

}  // namespace

void Encode10(Isa, int variant, uint8_t* dst, const uint8_t* src, unsigned long width) {
  if (width == 0 || variant < 0 || variant > 3) return;
  const Layout& lay = kLayouts[variant];
  const EncodeSet& t = GetTables().x128;
  const size_t groups = Strip10Groups(width);
  // Pixels past the end of the line (the tail of the last group, and the P8
  // that its last chroma site filters with) repeat the line's last pixel.
  auto pixel = [&](size_t i) {
    const uint8_t* p = src + lay.bytes * (i < width ? i : width - 1);
    return Px{p[lay.r], p[lay.g], p[lay.b]};
  };
  auto filt = [](int s, int a, int b) { return (s + ((a + b) >> 1)) >> 1; };
  Px prev7{0, 0, 0};
  for (size_t gi = 0; gi < groups; ++gi) {
    Px p[9];
    for (int k = 0; k < 9; ++k) p[k] = pixel(8 * gi + k);
    int s[16];
    for (int k = 0; k < 4; ++k) {
      const Px& y0 = p[2 * k];
      const Px& y1 = p[2 * k + 1];
      s[4 * k] = ((t.t[0][y0.r] + t.t[1][y0.g] + t.t[2][y0.b] + 16) >> 5) + 64;
      s[4 * k + 2] = ((t.t[0][y1.r] + t.t[1][y1.g] + t.t[2][y1.b] + 16) >> 5) + 64;
      const int site = 2 * k;
      int a = site + 2, b = site;  // site 0: P2 and P0
      if (k == 1) a = 2, b = 4;
      if (k == 2) a = 4, b = 6;
      if (k == 3) a = 6, b = lay.quickTime ? 7 : 8;
      const Px& ps = p[site];
      Px pb = p[b];
      if (k == 0 && lay.quickTime && gi > 0) pb = prev7;
      const Px& pa = p[a];
      const int fr = filt(ps.r, pa.r, pb.r), fg = filt(ps.g, pa.g, pb.g), fb = filt(ps.b, pa.b, pb.b);
      s[4 * k + 1] = ((t.t[3][fr] + t.t[4][fg] + t.t[5][fb] + 16) >> 5) + 512;
      s[4 * k + 3] = ((t.t[6][fr] + t.t[7][fg] + t.t[8][fb] + 16) >> 5) + 512;
    }
    prev7 = p[7];
    uint8_t* o = dst + 20 * gi;
    // Low bits: samples 0-3 in byte 3, 4-7 in byte 2, 8-11 in byte 1, 12-15 in byte 0.
    for (int q = 0; q < 4; ++q) {
      int low = 0;
      for (int j = 0; j < 4; ++j) low |= (s[4 * q + j] & 3) << (2 * j);
      o[3 - q] = static_cast<uint8_t>(low);
    }
    for (int k = 0; k < 16; ++k) o[4 + k] = static_cast<uint8_t>(s[k] >> 2);
  }
}

}  // namespace pixpack

void CompressStrip10Bit(char* destination, void* source, unsigned long unused, unsigned long width) {
  pixpack::Encode10(pixpack::ActiveIsa(), 0, reinterpret_cast<uint8_t*>(destination),
                    static_cast<const uint8_t*>(source), width);
}

void CompressStrip10Bit_QuickTime(char* destination, void* source, unsigned long unused,
                                  unsigned long width) {
  pixpack::Encode10(pixpack::ActiveIsa(), 1, reinterpret_cast<uint8_t*>(destination),
                    static_cast<const uint8_t*>(source), width);
}

void CompressStrip16BitDV10Bit(char* destination, char* source, unsigned long unused, unsigned long width,
                               bool wordOrder) {
  pixpack::Encode10(pixpack::ActiveIsa(), wordOrder ? 3 : 2, reinterpret_cast<uint8_t*>(destination),
                    reinterpret_cast<const uint8_t*>(source), width);
}
