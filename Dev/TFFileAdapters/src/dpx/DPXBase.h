// Shared by the DPX and Cineon header classes: the sector size transfers are
// aligned to, a page-aligned header block, byte-order access to the header's
// numbers, and the overlapped record of frame writes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

// Reads numbers of a header in a given byte order.
struct HeaderOrder {
  bool big = false;
  uint32_t get32(const void* p) const {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return big ? __builtin_bswap32(v) : v;
  }
  uint16_t get16(const void* p) const {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return big ? __builtin_bswap16(v) : v;
  }
  float getFloat(const void* p) const {
    const uint32_t v = get32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
};

class DPXBase {
 public:
  DPXBase();
  DPXBase(const DPXBase&) = delete;
  DPXBase& operator=(const DPXBase&) = delete;
  virtual ~DPXBase();

  // 0 no valid header, 1 big-endian file, 2 little-endian file.
  virtual int byteOrder() const { return 0; }
  virtual void setSectorSize(DWORD bytes) { m_sectorSize = bytes != 0 ? bytes : 512; }
  DWORD sectorSize() const { return m_sectorSize; }

  // Header numbers in the file's byte order.
  uint32_t get32(const void* p) const { return HeaderOrder{m_bigEndian}.get32(p); }
  uint16_t get16(const void* p) const { return HeaderOrder{m_bigEndian}.get16(p); }
  float getFloat(const void* p) const { return HeaderOrder{m_bigEndian}.getFloat(p); }
  void put32(void* p, uint32_t v) const {
    if (m_bigEndian) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
  }
  void put16(void* p, uint16_t v) const {
    if (m_bigEndian) v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
  }
  void putFloat(void* p, float f) const {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(p, v);
  }
  // A pattern kept in little-endian order whatever the file's order.
  static void putLittle32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

  bool bigEndian() const { return m_bigEndian; }

  // The image of the header last built or accepted.
  BYTE* block() { return m_block; }
  bool valid() const { return m_valid; }
  void clear() { m_valid = false; }
  DWORD dataOffset() const { return m_dataOffset; }
  DWORD imageBytes() const { return m_imageBytes; }
  DWORD roundedImageBytes() const { return m_roundedBytes; }

  // Writes `bytes` from `buffer` at the start of `file` (overlapped, timed).
  bool writeFrame(HANDLE file, const void* buffer, DWORD bytes);

 protected:
  DWORD roundToSector(DWORD bytes) const {
    const DWORD s = m_sectorSize;
    return (bytes + s - 1) / s * s;
  }

  // Four bytes a pixel, the data starting `dataOffset` bytes into each file.
  // The rounded image runs to the end of the sector that holds the image's
  // last byte, so that a file (header and image) is whole sectors whatever
  // their size against the header's.
  void setImage(DWORD dataOffset, uint32_t width, uint32_t height) {
    m_dataOffset = dataOffset;
    m_imageBytes = width * height * 4;
    m_roundedBytes = roundToSector(dataOffset + m_imageBytes) - dataOffset;
  }

  static constexpr size_t kBlockBytes = 4096;
  BYTE* m_block;  // the header being built or last read
  DWORD m_sectorSize = 4096;
  bool m_bigEndian = false;
  bool m_valid = false;
  DWORD m_dataOffset = 0;
  DWORD m_imageBytes = 0;
  DWORD m_roundedBytes = 0;
  OVERLAPPED m_overlapped;
  HANDLE m_secondEvent;
};

// Float patterns of the headers.
constexpr uint32_t kUndefinedFloat = 0x7F800000u;
constexpr uint32_t kUndefined32 = 0xFFFFFFFFu;

class TFFA_FileInfo;
class SequentialFile;

// The description the DPX and Cineon adapters give of an open sequence:
// geometry, frame bytes, the video mode matching size and rate (with its time
// scale and frame duration), the memory format by byte order and the file
// format code for that byte order. Answers the video mode (TFFA_NO_VIDEO_MODE
// when no row matches).
int describeImageSequence(TFFA_FileInfo& file, int width, int height, float rate, bool bigEndian,
                          int bigFileFormat, int littleFileFormat, int frameBytes);

// What the DPX and Cineon adapters share around their headers.
namespace image_sequence {

// Opens the current file of `sequence` and reads its first sector (at least
// `headerBytes`) into the header block; the file is closed again. `got` is
// what was read.
bool readFirstSector(DPXBase& impl, const SequentialFile& sequence, bool sharedRead, DWORD headerBytes,
                     DWORD& got);

// The frame rate to report for a header's rate (1 when it carries none or no
// video mode matches) and the matching video mode, which `videoMode` keeps
// when there is none.
float matchRate(int width, int height, float headerRate, int& videoMode);

// A video mode's width, height and exact rate; false (nothing set) for an
// unknown mode.
bool modeGeometry(int videoMode, int& width, int& height, float& rate);

int getVideoFormat(const DPXBase& impl, int width, int height, float rate, int* heightOut, int* widthOut,
                   int* frameBytes, float* fps);

}  // namespace image_sequence
