// Planar 4:2:x to packed 4:2:2: byte reorders, one row of pixel pairs at a time.
#include "intrinsics.h"

#include "Pixpack.h"
#include "pixpack_internal.h"

namespace pixpack {
namespace {

// n pairs: luma supplies two bytes, u and v one each. Yuy2: Y0 U Y1 V; Uyvy: U Y0 V Y1.
template <bool Uyvy>
void RowReference(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d, size_t n, size_t from) {
  // Indices count from the row's start, so a vector row passes its pointers unadvanced with the
  // number of pairs already done as `from`; nothing happens when that equals n.
  for (size_t i = from; i < n; ++i) {
    uint8_t* o = d + 4 * i;
    if (Uyvy)
      o[0] = u[i], o[1] = y[2 * i], o[2] = v[i], o[3] = y[2 * i + 1];
    else
      o[0] = y[2 * i], o[1] = u[i], o[2] = y[2 * i + 1], o[3] = v[i];
  }
}

// Interleaves twice: u with v into u0 v0 u1 v1..., then that with luma, which yields Y0 U Y1 V or
// U Y0 V Y1 by operand order alone.
template <bool Uyvy>
void RowSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d, size_t n) {
  size_t i = 0;
  // A step reads 16 bytes of each chroma row and 32 of luma and writes 64. The bound keeps these
  // loads and stores inside the n pairs, and unaligned forms are used because no alignment is
  // required.
  for (; i + 16 <= n; i += 16) {
    const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
    const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i + 16));
    const __m128i uv0 = _mm_unpacklo_epi8(uu, vv), uv1 = _mm_unpackhi_epi8(uu, vv);
    __m128i* o = reinterpret_cast<__m128i*>(d + 4 * i);
    if (Uyvy) {
      _mm_storeu_si128(o, _mm_unpacklo_epi8(uv0, y0));
      _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(uv0, y0));
      _mm_storeu_si128(o + 2, _mm_unpacklo_epi8(uv1, y1));
      _mm_storeu_si128(o + 3, _mm_unpackhi_epi8(uv1, y1));
    } else {
      _mm_storeu_si128(o, _mm_unpacklo_epi8(y0, uv0));
      _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(y0, uv0));
      _mm_storeu_si128(o + 2, _mm_unpacklo_epi8(y1, uv1));
      _mm_storeu_si128(o + 3, _mm_unpackhi_epi8(y1, uv1));
    }
  }
  // Finishes the 0 to 15 pairs left; with n = 37 the loop stops at i = 32 and this writes pairs 32
  // to 36.
  RowReference<Uyvy>(y, u, v, d, n, i);
}

// The AVX2 target applies to this function alone, so it may be entered only on a processor with
// AVX2; the caller's `isa` decides that.
template <bool Uyvy>
__attribute__((target("avx2"))) void RowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d,
                                             size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i uu = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i));
    const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
    // uv pairs in pixel order across both 128-bit lanes.
    const __m256i lo = _mm256_unpacklo_epi8(uu, vv), hi = _mm256_unpackhi_epi8(uu, vv);
    // The unpacks work within 128-bit halves: lo holds pairs 0-7 and 16-23, hi holds 8-15 and
    // 24-31. Selector 0x20 joins the two low halves and 0x31 the two high ones.
    const __m256i uv0 = _mm256_permute2x128_si256(lo, hi, 0x20);  // pairs 0..15
    const __m256i uv1 = _mm256_permute2x128_si256(lo, hi, 0x31);  // pairs 16..31
    const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * i));
    const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 2 * i + 32));
    __m256i* o = reinterpret_cast<__m256i*>(d + 4 * i);
    const __m256i* uvs[2] = {&uv0, &uv1};
    const __m256i* ys[2] = {&y0, &y1};
    // Each pass turns 16 pairs into 64 bytes. Here a holds pairs 0-3 and 8-11 and b holds 4-7 and
    // 12-15, so the same two selectors are needed again to store 0-7, then 8-15.
    for (int h = 0; h < 2; ++h) {
      const __m256i a = Uyvy ? _mm256_unpacklo_epi8(*uvs[h], *ys[h]) : _mm256_unpacklo_epi8(*ys[h], *uvs[h]);
      const __m256i b = Uyvy ? _mm256_unpackhi_epi8(*uvs[h], *ys[h]) : _mm256_unpackhi_epi8(*ys[h], *uvs[h]);
      _mm256_storeu_si256(o + 2 * h, _mm256_permute2x128_si256(a, b, 0x20));
      _mm256_storeu_si256(o + 2 * h + 1, _mm256_permute2x128_si256(a, b, 0x31));
    }
  }
  RowReference<Uyvy>(y, u, v, d, n, i);
}

// One output row of width pixels: whole pairs through the chosen variant; an
// odd width's last pair repeats its one luma sample so no byte past the row is read.
template <bool Uyvy>
void Row(Isa isa, const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d, int width) {
  const size_t n = static_cast<size_t>(width) / 2;
  switch (isa) {
    // AVX-512 has no row of its own here and takes the AVX2 one.
    case Isa::Avx512:
    case Isa::Avx2:
      RowAvx2<Uyvy>(y, u, v, d, n);
      break;
    case Isa::Sse2:
      RowSse2<Uyvy>(y, u, v, d, n);
      break;
    default:
      RowReference<Uyvy>(y, u, v, d, n, 0);
      break;
  }
  if (width & 1) {
    // Width 5 gives n = 2: the two whole pairs fill 8 bytes, then y[4] twice with u[2] and v[2]
    // fills bytes 8 to 11. An odd row therefore needs (width + 1) / 2 samples in each chroma row
    // and writes 2 * width + 2 bytes.
    const uint8_t last[2] = {y[width - 1], y[width - 1]};
    RowReference<Uyvy>(last, u + n, v + n, d + 4 * n, 1, 0);
  }
}

}  // namespace

// The source planes are read without padding: luma rows are `width` bytes apart and chroma rows
// (width + 1) / 2. `third` supplies the U position and `second` the V position.
void Planar422(Isa isa, const uint8_t* luma, const uint8_t* second, const uint8_t* third, uint8_t* dst,
               int width, int height, int dstPitch) {
  // Besides skipping empty pictures, this keeps a negative width from becoming a huge pair count
  // when Row casts it to size_t.
  if (width <= 0 || height <= 0) return;
  const ptrdiff_t chromaRun = (width + 1) / 2;
  for (int r = 0; r < height; ++r) {
    Row<false>(isa, luma + ptrdiff_t{r} * width, third + r * chromaRun, second + r * chromaRun,
               dst + ptrdiff_t{r} * dstPitch, width);
  }
}

// Treats the chroma as interlaced: even output rows take even chroma rows and odd ones odd, so the
// two fields' colours don't mix.
void I420Yuy2(Isa isa, const uint8_t* luma, const uint8_t* second, const uint8_t* third, uint8_t* dst,
              int width, int height, int lumaPitch, int dstPitch) {
  if (width <= 0 || height <= 0) return;
  const int chromaRows = (height + 1) / 2;
  const ptrdiff_t chromaPitch = lumaPitch / 2;
  for (int r = 0; r < height; ++r) {
    // Chroma row 2j serves rows 4j and 4j + 2, row 2j + 1 rows 4j + 1 and 4j + 3.
    int c = 2 * (r / 4) + (r & 1);
    // With height 6 there are 3 chroma rows; row 5 computes c = 3 and steps back to 1, staying in
    // the odd field. With height 2 the only chroma row, 0, also serves row 1.
    if (c >= chromaRows) c = c >= 2 ? c - 2 : chromaRows - 1;  // the field's last chroma row
    Row<false>(isa, luma + ptrdiff_t{r} * lumaPitch, third + c * chromaPitch, second + c * chromaPitch,
               dst + ptrdiff_t{r} * dstPitch, width);
  }
}

// Unlike I420Yuy2, shares each chroma row between two adjacent output rows: 0 and 1 use row 0, 2
// and 3 use row 1. r / 2 stays below (height + 1) / 2, so no clamp is needed.
void I420Uyvy(Isa isa, const uint8_t* luma, const uint8_t* second, const uint8_t* third, uint8_t* dst,
              int width, int height, int lumaPitch, int dstPitch) {
  if (width <= 0 || height <= 0) return;
  const ptrdiff_t chromaPitch = lumaPitch / 2;
  for (int r = 0; r < height; ++r) {
    const ptrdiff_t c = r / 2;
    Row<true>(isa, luma + ptrdiff_t{r} * lumaPitch, third + c * chromaPitch, second + c * chromaPitch,
              dst + ptrdiff_t{r} * dstPitch, width);
  }
}

}  // namespace pixpack

using pixpack::ActiveIsa;

// `unused` is ignored; the source spacing follows from the width alone.
void Planar422toYUY2(unsigned char* luma, unsigned char* second, unsigned char* third,
                     unsigned char* destination, int width, int height, int unused, int destinationPitch) {
  pixpack::Planar422(ActiveIsa(), luma, second, third, destination, width, height, destinationPitch);
}

// Does exactly what Planar422toYUY2 does, with the instruction set again taken from ActiveIsa().
void Planar422toYUY2_MMX(unsigned char* luma, unsigned char* second, unsigned char* third,
                         unsigned char* destination, int width, int height, int unused,
                         int destinationPitch) {
  pixpack::Planar422(ActiveIsa(), luma, second, third, destination, width, height, destinationPitch);
}

// Chroma has no pitch argument: its rows are taken to lie lumaPitch / 2 bytes apart.
void I420toYUY2(unsigned char* luma, unsigned char* second, unsigned char* third, unsigned char* destination,
                int width, int height, int lumaPitch, int destinationPitch) {
  pixpack::I420Yuy2(ActiveIsa(), luma, second, third, destination, width, height, lumaPitch,
                    destinationPitch);
}

void I420_UYVY(unsigned char* luma, unsigned char* second, unsigned char* third, unsigned char* destination,
               int width, int height, int lumaPitch, int destinationPitch) {
  pixpack::I420Uyvy(ActiveIsa(), luma, second, third, destination, width, height, lumaPitch,
                    destinationPitch);
}
