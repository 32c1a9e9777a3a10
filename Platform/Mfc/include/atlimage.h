// CImage: a bitmap loaded from a stream or a file (JPEG, PNG, BMP) and blitted
// into a DC.
#pragma once

#include <objidl.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "tarn/image.h"

// Owns one GDI bitmap and keeps its size beside it. Both Load overloads first drop the old image,
// then gather all the bytes into a vector and pass them to Attach, which decodes them and records
// the size. The drawing methods and GetPixel select the bitmap into a temporary memory DC for one
// call. A null bitmap_ with zero sizes means no image. Copying is deleted because two owners would
// delete the same handle.
class CImage {
 public:
  CImage() = default;
  CImage(const CImage&) = delete;
  CImage& operator=(const CImage&) = delete;
  ~CImage() { Destroy(); }

  // Reads the whole stream from its current position. E_FAIL (and a null
  // image) for data that does not decode.
  HRESULT Load(IStream* stream) {
    // Runs before the null check, so a null stream also leaves the object empty.
    Destroy();
    if (!stream) return E_POINTER;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    // Read may report success at the end of a stream, so the loop also needs the byte count, and a
    // count of zero ends it.
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buf, sizeof buf, &got)) && got) data.insert(data.end(), buf, buf + got);
    return Attach(data);
  }
  HRESULT Load(LPCSTR path) {
    // The old image goes even if the new file cannot be opened.
    Destroy();
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) return E_FAIL;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + got);
    std::fclose(f);
    return Attach(data);
  }
  void Destroy() {
    if (bitmap_) DeleteObject(bitmap_);
    bitmap_ = nullptr;
    width_ = height_ = 0;
  }
  bool IsNull() const { return bitmap_ == nullptr; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  // DecodeImage produces 32-bit bitmaps whatever depth the source had.
  int GetBPP() const { return bitmap_ ? 32 : 0; }
  // Lends the handle; this object still owns it and deletes it in Destroy.
  operator HBITMAP() const { return bitmap_; }
  // Hands ownership to the caller, who must call DeleteObject. Clearing bitmap_ keeps the
  // destructor from deleting it too.
  HBITMAP Detach() {
    HBITMAP b = bitmap_;
    bitmap_ = nullptr;
    width_ = height_ = 0;
    return b;
  }

  BOOL BitBlt(HDC dst, int x, int y, DWORD rop = SRCCOPY) const {
    return BitBlt(dst, x, y, width_, height_, 0, 0, rop);
  }
  BOOL BitBlt(HDC dst, int x, int y, int width, int height, int sx, int sy, DWORD rop = SRCCOPY) const {
    if (!bitmap_) return FALSE;
    HDC src = CreateCompatibleDC(dst);
    HGDIOBJ old = SelectObject(src, bitmap_);
    BOOL ok = ::BitBlt(dst, x, y, width, height, src, sx, sy, rop);
    // The old object goes back first, so that bitmap_ is no longer selected when the DC is deleted
    // and can be selected or deleted later.
    SelectObject(src, old);
    DeleteDC(src);
    return ok;
  }
  BOOL BitBlt(HDC dst, const RECT& r, const POINT& p, DWORD rop = SRCCOPY) const {
    // A RECT excludes its right and bottom edges: {10, 20, 110, 70} copies 100 by 50 pixels,
    // starting at p in the image.
    return BitBlt(dst, r.left, r.top, r.right - r.left, r.bottom - r.top, p.x, p.y, rop);
  }
  BOOL StretchBlt(HDC dst, int x, int y, int width, int height, DWORD rop = SRCCOPY) const {
    if (!bitmap_) return FALSE;
    HDC src = CreateCompatibleDC(dst);
    HGDIOBJ old = SelectObject(src, bitmap_);
    // The source is the whole image, scaled to the given width and height.
    BOOL ok = ::StretchBlt(dst, x, y, width, height, src, 0, 0, width_, height_, rop);
    SelectObject(src, old);
    DeleteDC(src);
    return ok;
  }
  COLORREF GetPixel(int x, int y) const {
    if (!bitmap_) return CLR_INVALID;
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap_);
    COLORREF c = ::GetPixel(dc, x, y);
    SelectObject(dc, old);
    DeleteDC(dc);
    return c;
  }

 private:
  // Overwrites bitmap_ without deleting it, so callers must run Destroy first. That also leaves
  // the sizes at zero when decoding fails.
  HRESULT Attach(const std::vector<uint8_t>& data) {
    bitmap_ = data.empty() ? nullptr : tarn::ui::DecodeImage(data.data(), data.size());
    if (!bitmap_) return E_FAIL;
    BITMAP bm;
    GetObjectW(bitmap_, sizeof bm, &bm);
    width_ = bm.bmWidth;
    height_ = bm.bmHeight;
    return S_OK;
  }
  HBITMAP bitmap_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};
