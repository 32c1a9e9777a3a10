// GDI+: the image pieces the system uses (a bitmap from a stream or a file,
// its size and pixels, and an HBITMAP made from it).
#pragma once

#include <objidl.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/image.h"

namespace Gdiplus {

// Loads an image from a stream and offers its size, its pixels and a copy as an HBITMAP. The
// Bitmap constructor reads the bytes, has them decoded and passes the handle to Image::Take, which
// records the handle, status and size. Image owns the handle and deletes it in its destructor.
// Constructors return no error, so callers check GetLastStatus, while the pixel and copy methods
// return a Status themselves.
enum Status { Ok = 0, GenericError = 1, InvalidParameter = 2, OutOfMemory = 3, UnknownImageFormat = 13 };
typedef DWORD ARGB;

// A colour packed as 0xAARRGGBB: Color(0x12, 0x34, 0x56) holds 0xFF123456. The default is opaque
// black.
class Color {
 public:
  Color() : argb_(0xFF000000) {}
  Color(BYTE r, BYTE g, BYTE b) : argb_(0xFF000000u | (DWORD(r) << 16) | (DWORD(g) << 8) | b) {}
  // The casts come before the shifts because a BYTE promotes to int, and 0xFF shifted left by 24
  // does not fit a signed int.
  Color(BYTE a, BYTE r, BYTE g, BYTE b) : argb_((DWORD(a) << 24) | (DWORD(r) << 16) | (DWORD(g) << 8) | b) {}
  ARGB GetValue() const { return argb_; }
  void SetValue(ARGB v) { argb_ = v; }
  BYTE GetR() const { return BYTE(argb_ >> 16); }
  BYTE GetG() const { return BYTE(argb_ >> 8); }
  BYTE GetB() const { return BYTE(argb_); }
  BYTE GetA() const { return BYTE(argb_ >> 24); }
  // Drops alpha and swaps the order, since a COLORREF keeps red in the low byte: 0xFF123456
  // becomes 0x00563412.
  COLORREF ToCOLORREF() const { return RGB(GetR(), GetG(), GetB()); }

 private:
  ARGB argb_;
};

struct GdiplusStartupInput {
  UINT32 GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
  void* NotificationHook = nullptr;
  void* NotificationUnhook = nullptr;
};
// Keeps no state and reads neither structure; the token is a fixed nonzero value, and a null token
// pointer is accepted.
inline Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput*, GdiplusStartupOutput*) {
  if (token) *token = 1;
  return Ok;
}
inline void GdiplusShutdown(ULONG_PTR) {}

class Image {
 public:
  // Virtual, so that deleting a Bitmap through an Image pointer runs the whole destruction.
  virtual ~Image() {
    if (bitmap_) DeleteObject(bitmap_);
  }
  UINT GetWidth() const { return size_.cx; }
  UINT GetHeight() const { return size_.cy; }
  Status GetLastStatus() const { return status_; }

 protected:
  Image() = default;
  // Takes ownership of the handle. Null leaves the size at 0 by 0 and sets UnknownImageFormat,
  // which is also what a null or empty stream ends with.
  void Take(HBITMAP b) {
    bitmap_ = b;
    status_ = b ? Ok : UnknownImageFormat;
    if (b) {
      BITMAP bm;
      GetObjectW(b, sizeof bm, &bm);
      size_ = SIZE{bm.bmWidth, bm.bmHeight};
    }
  }
  HBITMAP bitmap_ = nullptr;
  SIZE size_{0, 0};
  Status status_ = GenericError;
};

class Bitmap : public Image {
 public:
  // Reads the whole stream from its current position.
  explicit Bitmap(IStream* stream) {
    std::vector<uint8_t> data;
    if (stream) {
      uint8_t buf[65536];
      ULONG got = 0;
      while (SUCCEEDED(stream->Read(buf, sizeof buf, &got)) && got) data.insert(data.end(), buf, buf + got);
    }
    Take(data.empty() ? nullptr : tarn::ui::DecodeImage(data.data(), data.size()));
  }
  // Returns an object even when nothing decoded, so check GetLastStatus rather than the pointer.
  // The caller deletes it.
  static Bitmap* FromStream(IStream* stream, BOOL = FALSE) { return new Bitmap(stream); }
  Status GetPixel(INT x, INT y, Color* color) const {
    // Valid points run from 0 to size minus 1; anything else leaves *color untouched.
    if (!bitmap_ || !color || x < 0 || y < 0 || x >= size_.cx || y >= size_.cy) return InvalidParameter;
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap_);
    // A COLORREF carries no alpha, so the Color made from it has alpha 0xFF.
    COLORREF c = ::GetPixel(dc, x, y);
    SelectObject(dc, old);
    DeleteDC(dc);
    *color = Color(GetRValue(c), GetGValue(c), GetBValue(c));
    return Ok;
  }
  // A copy of the image as a new bitmap that the caller deletes.
  Status GetHBITMAP(const Color&, HBITMAP* out) const {
    if (!bitmap_ || !out) return InvalidParameter;
    HDC src = CreateCompatibleDC(nullptr), dst = CreateCompatibleDC(nullptr);
    HBITMAP copy = CreateBitmap(size_.cx, size_.cy, 1, 32, nullptr);
    HGDIOBJ a = SelectObject(src, bitmap_), b = SelectObject(dst, copy);
    ::BitBlt(dst, 0, 0, size_.cx, size_.cy, src, 0, 0, SRCCOPY);
    // Both bitmaps leave their DCs before the DCs are deleted, so the caller gets a copy that is
    // free to select elsewhere.
    SelectObject(src, a);
    SelectObject(dst, b);
    DeleteDC(src);
    DeleteDC(dst);
    *out = copy;
    return Ok;
  }
};

}  // namespace Gdiplus
