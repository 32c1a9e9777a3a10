// Uncompressed RGB video types as the standard filters offer and check them.
#pragma once

#include <streams.h>

#include <cstdlib>
#include <cstring>

namespace tarn::ds {

// Bytes a pixel of an RGB subtype takes; 0 for any other subtype.
inline int RgbBytes(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_ARGB32) return 4;
  if (subtype == MEDIASUBTYPE_RGB24) return 3;
  return 0;
}

// A DIB line: whole 32-bit words.
inline LONG RgbStride(LONG width, int bytes) { return (width * bytes + 3) & ~3; }

// The picture of a VIDEOINFOHEADER type, or null when the type has none (or
// a size it cannot carry).
inline const VIDEOINFOHEADER* VideoHeader(const CMediaType& mt) {
  if (mt.formattype != FORMAT_VideoInfo || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER))
    return nullptr;
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
  LONG w = vih->bmiHeader.biWidth, h = std::labs(vih->bmiHeader.biHeight);
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return nullptr;
  return vih;
}

// An RGB video type of the given picture; bottom-up (biHeight > 0) unless
// the height given is negative.
inline CMediaType RgbVideoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME period) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  std::memset(vih, 0, sizeof *vih);
  int bytes = RgbBytes(subtype);
  vih->AvgTimePerFrame = period;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = WORD(bytes * 8);
  vih->bmiHeader.biCompression = BI_RGB;
  vih->bmiHeader.biSizeImage = DWORD(RgbStride(width, bytes) * std::labs(height));
  mt.SetSampleSize(vih->bmiHeader.biSizeImage);
  mt.SetTemporalCompression(FALSE);
  return mt;
}

// An RGB picture of a connected type: its geometry, checked.
struct RgbPicture {
  LONG width = 0, height = 0, stride = 0;
  int bytes = 0;
  bool bottom_up = true;
  REFERENCE_TIME period = 0;
  bool ok() const { return bytes != 0; }
  LONG image_bytes() const { return stride * height; }
};
inline RgbPicture RgbPictureOf(const CMediaType& mt) {
  RgbPicture p;
  if (mt.majortype != MEDIATYPE_Video) return p;
  const VIDEOINFOHEADER* vih = VideoHeader(mt);
  int bytes = RgbBytes(mt.subtype);
  if (!vih || !bytes || vih->bmiHeader.biBitCount != bytes * 8) return p;
  p.width = vih->bmiHeader.biWidth;
  p.height = std::labs(vih->bmiHeader.biHeight);
  p.bottom_up = vih->bmiHeader.biHeight > 0;
  p.bytes = bytes;
  p.stride = RgbStride(p.width, bytes);
  p.period = vih->AvgTimePerFrame;
  return p;
}

}  // namespace tarn::ds
