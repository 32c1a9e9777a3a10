#include "PreviewFields.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "loomset_defs.h"

namespace {

inline UINT32 le32(const BYTE* p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}
inline UINT32 be32(const BYTE* p) {
  return UINT32(p[3]) | UINT32(p[2]) << 8 | UINT32(p[1]) << 16 | UINT32(p[0]) << 24;
}
inline BYTE v210Byte(UINT32 c) { return BYTE(std::min<UINT32>((c + 2) >> 2, 255)); }

// (c + 2) >> 2, at most 255, for every 10-bit component.
struct V210Table {
  BYTE value[1024];
  V210Table() {
    for (UINT32 c = 0; c < 1024; ++c) value[c] = v210Byte(c);
  }
};
const V210Table kV210;

// One line of V210 into UYVY for `pixels` pixels (a last partial block
// writes only its whole pixel pairs).
void v210Row(const BYTE* src, BYTE* dst, int pixels) {
  const BYTE* t = kV210.value;
  int done = 0;
  for (; done + 6 <= pixels; done += 6, src += 16, dst += 12) {
    const UINT32 w0 = le32(src), w1 = le32(src + 4), w2 = le32(src + 8), w3 = le32(src + 12);
    dst[0] = t[w0 & 0x3FF];
    dst[1] = t[(w0 >> 10) & 0x3FF];
    dst[2] = t[(w0 >> 20) & 0x3FF];
    dst[3] = t[w1 & 0x3FF];
    dst[4] = t[(w1 >> 10) & 0x3FF];
    dst[5] = t[(w1 >> 20) & 0x3FF];
    dst[6] = t[w2 & 0x3FF];
    dst[7] = t[(w2 >> 10) & 0x3FF];
    dst[8] = t[(w2 >> 20) & 0x3FF];
    dst[9] = t[w3 & 0x3FF];
    dst[10] = t[(w3 >> 10) & 0x3FF];
    dst[11] = t[(w3 >> 20) & 0x3FF];
  }
  if (done < pixels) {
    BYTE out[12];
    for (int w = 0; w < 4; ++w) {
      const UINT32 word = le32(src + 4 * w);
      out[3 * w] = t[word & 0x3FF];
      out[3 * w + 1] = t[(word >> 10) & 0x3FF];
      out[3 * w + 2] = t[(word >> 20) & 0x3FF];
    }
    std::memcpy(dst, out, size_t(pixels - done) * 2);
  }
}

void ls10Row(const BYTE* src, BYTE* dst, int pixels) {
  for (int p = 0; p < pixels; p += 8, src += 20, dst += 16)
    std::memcpy(dst, src + 4, size_t(std::min(8, pixels - p)) * 2);
}

template <bool kSwap>
void rgb10Row(const BYTE* src, BYTE* dst, int pixels, const PreviewLut* lut) {
  if (lut != nullptr) {
    for (int p = 0; p < pixels; ++p, src += 4, dst += 4) {
      const UINT32 w = kSwap ? be32(src) : le32(src);
      dst[0] = lut->blue[(w >> 2) & 0x3FF];
      dst[1] = lut->green[(w >> 12) & 0x3FF];
      dst[2] = lut->red[(w >> 22) & 0x3FF];
    }
    return;
  }
  for (int p = 0; p < pixels; ++p, src += 4, dst += 4) {
    const UINT32 w = kSwap ? be32(src) : le32(src);
    dst[0] = BYTE(w >> 4);
    dst[1] = BYTE(w >> 14);
    dst[2] = BYTE(w >> 24);
    dst[3] = 0;
  }
}

void bgrRow(const BYTE* src, BYTE* dst, int pixels) {
  int p = 0;
  // Four pixels from three whole words at a time.
  for (; p + 4 <= pixels; p += 4, src += 12, dst += 16) {
    UINT32 a, b, c;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + 4, 4);
    std::memcpy(&c, src + 8, 4);
    const UINT32 out[4] = {a | 0xFF000000u, (a >> 24) | (b << 8) | 0xFF000000u,
                           (b >> 16) | (c << 16) | 0xFF000000u, (c >> 8) | 0xFF000000u};
    std::memcpy(dst, out, 16);
  }
  for (; p < pixels; ++p, src += 3, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 255;
  }
}

// One UYVY pair k (pixels 2k and 2k + 1) of a V210 line: a block of six
// pixels holds three pairs.
void v210Pair(const BYTE* src, BYTE* dst, int k, int pixels) {
  const BYTE* t = kV210.value;
  const BYTE* block = src + size_t(k / 3) * 16;
  const UINT32 w0 = le32(block), w1 = le32(block + 4), w2 = le32(block + 8), w3 = le32(block + 12);
  BYTE out[4];
  switch (k % 3) {
    case 0:
      out[0] = t[w0 & 0x3FF], out[1] = t[(w0 >> 10) & 0x3FF], out[2] = t[(w0 >> 20) & 0x3FF];
      out[3] = t[w1 & 0x3FF];
      break;
    case 1:
      out[0] = t[(w1 >> 10) & 0x3FF], out[1] = t[(w1 >> 20) & 0x3FF], out[2] = t[w2 & 0x3FF];
      out[3] = t[(w2 >> 10) & 0x3FF];
      break;
    default:
      out[0] = t[(w2 >> 20) & 0x3FF], out[1] = t[w3 & 0x3FF], out[2] = t[(w3 >> 10) & 0x3FF];
      out[3] = t[(w3 >> 20) & 0x3FF];
      break;
  }
  std::memcpy(dst + size_t(k) * 4, out, size_t(std::min(4, (pixels - 2 * k) * 2)));
}

// The given units (pixel pairs on the 4:2:2 surfaces, else pixels) of a
// line.
void convertUnits(int memoryFormat, const BYTE* src, BYTE* dst, const std::vector<int>& units, int pixels,
                  const PreviewLut* lut) {
  switch (memoryFormat) {
    case MEM_FMT_LS10:
      // Four pairs in each 20-byte group, after its word of low-order bits.
      for (int unit : units) {
        const size_t u = size_t(unit);
        std::memcpy(dst + u * 4, src + (u / 4) * 20 + 4 + (u % 4) * 4, size_t(std::min(4, (pixels - 2 * unit) * 2)));
      }
      break;
    case MEM_FMT_V210:
      for (int unit : units) v210Pair(src, dst, unit, pixels);
      break;
    case MEM_FMT_DPX:
      for (int unit : units) rgb10Row<false>(src + size_t(unit) * 4, dst + size_t(unit) * 4, 1, lut);
      break;
    case MEM_FMT_CINEON:
      for (int unit : units) rgb10Row<true>(src + size_t(unit) * 4, dst + size_t(unit) * 4, 1, lut);
      break;
    case MEM_FMT_BGR:
      for (int unit : units) bgrRow(src + size_t(unit) * 3, dst + size_t(unit) * 4, 1);
      break;
    default:
      break;
  }
}

// Formats whose rows are plain copies: a whole row costs less than picking.
bool copiedRows(int memoryFormat) {
  return memoryFormat == MEM_FMT_LS8 || memoryFormat == MEM_FMT_2VUY || memoryFormat == MEM_FMT_ARGB_PC;
}

}  // namespace

int previewSurfaceOf(int memoryFormat) {
  switch (memoryFormat) {
    case MEM_FMT_LS10:
    case MEM_FMT_LS8:
      return 1;
    case MEM_FMT_V210:
    case MEM_FMT_2VUY:
      return 2;
    case MEM_FMT_DPX:
    case MEM_FMT_ARGB_PC:
    case MEM_FMT_CINEON:
    case MEM_FMT_BGR:
      return 3;
    default:
      return 0;
  }
}

size_t previewSourceLineBytes(int memoryFormat, int pixels) {
  const size_t p = size_t(std::max(pixels, 0));
  switch (memoryFormat) {
    case MEM_FMT_LS10:
      return p * 5 / 2;
    case MEM_FMT_LS8:
    case MEM_FMT_2VUY:
      return p * 2;
    case MEM_FMT_V210:
      return (p + 47) / 48 * 128;  // the device library's line: 48 pixels in 128 bytes
    case MEM_FMT_DPX:
    case MEM_FMT_ARGB_PC:
    case MEM_FMT_CINEON:
      return p * 4;
    case MEM_FMT_BGR:
      return p * 3;
    default:
      return 0;
  }
}

bool convertPreviewField(int memoryFormat, const BYTE* picture, int pixels, int rows, BYTE* target,
                         LONG pitch, const PreviewLut* lut) {
  if (previewSurfaceOf(memoryFormat) == 0) return false;
  const size_t line = previewSourceLineBytes(memoryFormat, pixels);
  for (int i = 0; i < rows; ++i) {
    const BYTE* src = picture + size_t(2 * i) * line;
    BYTE* dst = target + ptrdiff_t(i) * pitch;
    switch (memoryFormat) {
      case MEM_FMT_LS10:
        ls10Row(src, dst, pixels);
        break;
      case MEM_FMT_LS8:
      case MEM_FMT_2VUY:
        std::memcpy(dst, src, size_t(pixels) * 2);
        break;
      case MEM_FMT_V210:
        // A 1280-pixel line holds 1296 pixels; every row but the last is
        // converted whole, its 16 extra pixels running into the start of the
        // next row, which that row then overwrites.
        v210Row(src, dst, pixels == 1280 && i + 1 < rows ? 1296 : pixels);
        break;
      case MEM_FMT_DPX:
        rgb10Row<false>(src, dst, pixels, lut);
        break;
      case MEM_FMT_CINEON:
        rgb10Row<true>(src, dst, pixels, lut);
        break;
      case MEM_FMT_ARGB_PC:
        std::memcpy(dst, src, size_t(pixels) * 4);
        break;
      case MEM_FMT_BGR:
        bgrRow(src, dst, pixels);
        break;
    }
  }
  return true;
}

int previewSampledIndex(int i, int source, int shown) {
  return int((int64_t(2 * i + 1) * source) / (2 * int64_t(shown)));
}

bool convertPreviewFieldShown(int memoryFormat, const BYTE* picture, int pixels, int rows, BYTE* target,
                              LONG pitch, const PreviewLut* lut, int shownWidth, int shownHeight) {
  if (shownWidth <= 0 || shownHeight <= 0 || (shownWidth >= pixels && shownHeight >= rows))
    return convertPreviewField(memoryFormat, picture, pixels, rows, target, pitch, lut);
  if (previewSurfaceOf(memoryFormat) == 0) return false;
  if (pixels <= 0 || rows <= 0) return true;
  // The units of a line the stretch takes: pixel pairs on the 4:2:2
  // surfaces (each shown pixel takes its pair's chroma), else pixels.
  const bool pairs = previewSurfaceOf(memoryFormat) != 3;
  const int unitsPerRow = pairs ? (pixels + 1) / 2 : pixels;
  std::vector<int> units;
  if (shownWidth < pixels && !copiedRows(memoryFormat)) {
    units.reserve(size_t(shownWidth));
    for (int i = 0; i < shownWidth; ++i) {
      const int x = previewSampledIndex(i, pixels, shownWidth);
      const int unit = pairs ? x / 2 : x;
      if (units.empty() || units.back() != unit) units.push_back(unit);
    }
    // Most of the row taken: converting it whole, block by block, is quicker.
    if (2 * units.size() >= size_t(unitsPerRow)) units.clear();
  }
  const size_t line = previewSourceLineBytes(memoryFormat, pixels);
  int previous = -1;
  for (int j = 0; j < shownHeight; ++j) {
    const int i = previewSampledIndex(j, rows, shownHeight);
    if (i == previous) continue;
    previous = i;
    const BYTE* src = picture + size_t(2 * i) * line;
    BYTE* dst = target + ptrdiff_t(i) * pitch;
    if (units.empty()) {
      // Every pixel of the row is taken: the whole row, without the spill
      // of 1280-pixel V210 lines (the next row may not be drawn).
      convertPreviewField(memoryFormat, src, pixels, 1, dst, pitch, lut);
      continue;
    }
    convertUnits(memoryFormat, src, dst, units, pixels, lut);
  }
  return true;
}
