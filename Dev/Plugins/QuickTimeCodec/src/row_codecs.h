// The codec objects: the row geometry of each compressed format and its line
// converters to and from QuickTime's 32-bit ARGB and 16-bit 'b64a' pixels.
//
// Every converter stays within the row: a decoder reads no more than the row
// bytes for its width and writes exactly width + padding pixels; an encoder
// writes every byte of the row bytes and none past them, completing a last
// partial group with the line's last pixel.
#pragma once

#include <cstdint>

namespace tfcodec {

enum class PixelKind { kArgb32, kB64a };

inline int BytesPerPixel(PixelKind k) { return k == PixelKind::kB64a ? 8 : 4; }

class RowCodec {
 public:
  virtual ~RowCodec() = default;
  virtual int32_t RowBytes(int32_t width) const = 0;
  virtual int32_t Padding(int32_t width) const = 0;
  virtual void DecodeLine(const uint8_t* source, uint8_t* destination, PixelKind kind,
                          int32_t width) const = 0;
  // Pixels the encoder reads from a source line of this width.
  virtual int32_t SourcePixels(int32_t width) const { return width; }
  virtual void EncodeLine(uint8_t* destination, const uint8_t* source, int32_t width,
                          PixelKind kind) const = 0;
};

class DV10Codec final : public RowCodec {
 public:
  int32_t RowBytes(int32_t width) const override { return ((width + 1) >> 1) * 5; }
  int32_t Padding(int32_t) const override { return 0; }
  void DecodeLine(const uint8_t* source, uint8_t* destination, PixelKind kind, int32_t width) const override;
  void EncodeLine(uint8_t* destination, const uint8_t* source, int32_t width, PixelKind kind) const override;
};

class V210Codec final : public RowCodec {
 public:
  int32_t RowBytes(int32_t width) const override {
    return width == 1280 ? 3456 : int32_t(int64_t(width) * 8 / 3);
  }
  int32_t Padding(int32_t width) const override { return (48 - width % 48) % 48; }
  int32_t SourcePixels(int32_t width) const override { return width == 1280 ? 1296 : width; }
  void DecodeLine(const uint8_t* source, uint8_t* destination, PixelKind kind, int32_t width) const override;
  void EncodeLine(uint8_t* destination, const uint8_t* source, int32_t width, PixelKind kind) const override;
};

class RGBCodec final : public RowCodec {
 public:
  int32_t RowBytes(int32_t width) const override { return width * 4; }
  int32_t Padding(int32_t) const override { return 1; }
  void DecodeLine(const uint8_t* source, uint8_t* destination, PixelKind kind, int32_t width) const override;
  void EncodeLine(uint8_t* destination, const uint8_t* source, int32_t width, PixelKind kind) const override;
};

// The widest line the codecs take (QuickTime's image sizes are 16-bit).
constexpr int32_t kMaxWidth = 16384;

}  // namespace tfcodec
