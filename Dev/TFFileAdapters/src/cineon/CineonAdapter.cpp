/*
 * Checks and builds Cineon headers and moves whole frames between disk and the caller's buffer for
 * the numbered-sequence base class. On the read side parse turns raw header bytes into a
 * CineonHeaderInfo, accept stores its layout, and tookHeader keeps the scaling and flip that
 * giveOwnDescription reports. On the write side takeOwnDescription saves the wanted scaling,
 * prepareHeader has build fill the header block, and stamp adds the frame's own name and index to
 * it. readFile refuses to run until accept or build has marked the header valid.
 */
#include "CineonAdapter.h"

#include <loomset_defs.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "LogFile.h"
#include "TFFileIO.h"
#include "VideoModeTable.h"
#include "cineon_records.h"

using tffa::cineon::Header;

namespace {

// Header serves as a map of byte offsets, so fields are reached in a plain byte buffer whatever
// its alignment or byte order.
#define AT(field) (offsetof(Header, field))

// At four bytes per pixel, 16384 by 16384 comes to 1073741824 bytes, so the size of an accepted
// image still fits in 32 bits.
constexpr uint32_t kMaxSide = 16384;

}  // namespace

// Apart from the frame rate, which has its own length check, the fields read here lie within the
// first 1024 bytes, which is why a shorter header is refused at once. The result is reset first
// and may be partly filled when the answer is false, so use it only after true.
bool CineonImpl::parse(const BYTE* h, size_t bytes, CineonHeaderInfo& out) {
  out = CineonHeaderInfo();
  if (h == nullptr || bytes < tffa::cineon::kGenericSize) return false;
  HeaderOrder order;
  order.big = true;
  // The magic number tells the byte order: a file starting 80 2A 5F D7 is big-endian, one starting
  // D7 5F 2A 80 is little-endian, and anything else is refused.
  if (order.get32(h) != tffa::cineon::kMagic) {
    order.big = false;
    if (order.get32(h) != tffa::cineon::kMagic) return false;
  }
  out.bigEndian = order.big;
  const uint8_t orientation = h[AT(image.orientation)];
  if (orientation != 0) {
    OutputDebugStringA("CineonImpl::m_Image_Information->orientation != 0\n");
    return false;
  }
  const uint8_t channels = h[AT(image.channelCount)];
  const BYTE* c1 = h + AT(image.channel[0]);
  using tffa::cineon::Channel;
  if (channels >= 1 && channels <= 7) {
    const uint8_t bits = c1[offsetof(Channel, bitsPerPixel)];
    if (bits != 10) {
      OutputDebugStringA("CineonImpl::pChannelInfo->bits_per_pixel != 10\n");
      logPrint("Cineon file of %u-bit channels refused: only 10-bit channels are read\n", unsigned(bits));
      return false;
    }
    const uint32_t lines = order.get32(c1 + offsetof(Channel, linesPerImage));
    // One height and one depth are kept for the whole image, so further channels must agree with
    // the first. The width is taken from the first channel alone.
    for (int k = 1; k < channels; ++k) {
      const BYTE* c = c1 + k * sizeof(Channel);
      if (order.get32(c + offsetof(Channel, linesPerImage)) != lines ||
          c[offsetof(Channel, bitsPerPixel)] != bits)
        return false;
    }
  }
  out.dataOffset = order.get32(h + AT(file.imageOffset));
  if (out.dataOffset == kUndefined32) return false;
  out.width = order.get32(c1 + offsetof(Channel, pixelsPerLine));
  out.height = order.get32(c1 + offsetof(Channel, linesPerImage));
  if (out.width < 1 || out.height < 1 || out.width > kMaxSide || out.height > kMaxSide) return false;
  // The film section is read only when the header says it is there.
  const uint32_t industry = order.get32(h + AT(file.industrySize));
  // The rate ends at byte 1072 + 4 = 1076. The industry part must therefore claim at least 52
  // bytes beyond the generic 1024, the image must not start before 1076, and the caller must have
  // supplied that many bytes.
  const size_t rateEnd = AT(film.frameRate) + 4;
  if (industry != kUndefined32 && rateEnd <= size_t(tffa::cineon::kGenericSize) + industry &&
      rateEnd <= out.dataOffset && rateEnd <= bytes) {
    const float rate = order.getFloat(h + AT(film.frameRate));
    // A NaN, infinite, zero, negative or absurdly high rate leaves frameRate at 0, which means the
    // file carries none.
    if (std::isfinite(rate) && rate > 0 && rate < 1000) out.frameRate = rate;
  }
  const float low = order.getFloat(c1 + offsetof(Channel, minData));
  const float high = order.getFloat(c1 + offsetof(Channel, maxData));
  // The data range of the first channel selects the scaling by exact comparison: 0 to 1023 gives
  // 0, both limits at 4294967296 give 2, and any other pair, such as the 64 to 940 that build
  // writes, gives 1.
  out.scaling = (low == 4294967296.0f && high == 4294967296.0f) ? 2
                : (low == 0.0f && high == 1023.0f)              ? 0
                                                                : 1;
  out.flip = orientation == 1 ? 1 : 0;
  return true;
}

// Expects values that parse has passed, since nothing is checked again here.
void CineonImpl::accept(const CineonHeaderInfo& info) {
  m_bigEndian = info.bigEndian;
  setImage(info.dataOffset, info.width, info.height);
  m_valid = true;
}

// Byte order and image size are settled before the first field is written, because the fields are
// stored in the file's order and fileSize needs the rounded image size. The file name and frame
// position stay zero until stamp fills them.
bool CineonImpl::build(uint32_t width, uint32_t height, float rate, int scaling, bool bigEndian) {
  m_bigEndian = bigEndian;
  setImage(tffa::cineon::kHeaderSize, width, height);
  BYTE* h = m_block;
  // Clearing the block first means that fields not set below, such as dates and reserved areas, go
  // out as zeros and not as leftovers.
  std::memset(h, 0, tffa::cineon::kHeaderSize);
  put32(h + AT(file.magic), tffa::cineon::kMagic);
  put32(h + AT(file.imageOffset), tffa::cineon::kHeaderSize);
  put32(h + AT(file.genericSize), tffa::cineon::kGenericSize);
  put32(h + AT(file.industrySize), tffa::cineon::kHeaderSize - tffa::cineon::kGenericSize);
  put32(h + AT(file.userSize), 0);
  put32(h + AT(file.fileSize), tffa::cineon::kHeaderSize + m_roundedBytes);
  std::memcpy(h + AT(file.version), "V4.5", 4);
  h[AT(image.orientation)] = 0;
  h[AT(image.channelCount)] = 3;
  using tffa::cineon::Channel;
  for (int k = 0; k < 8; ++k) {
    BYTE* c = h + AT(image.channel[0]) + k * sizeof(Channel);
    // Three channels carry the picture. The other five entries get undefined markers, so that the
    // zeros from the memset are not taken for real sizes or ranges.
    if (k < 3) {
      c[0] = 0;
      c[1] = BYTE(k + 1);
      c[offsetof(Channel, bitsPerPixel)] = 10;
      c[offsetof(Channel, unused)] = 0xFF;
      put32(c + offsetof(Channel, pixelsPerLine), width);
      put32(c + offsetof(Channel, linesPerImage), height);
      putFloat(c + offsetof(Channel, minData), scaling == 1 ? 64.0f : 0.0f);
      put32(c + offsetof(Channel, minQuantity), kUndefinedFloat);
      putFloat(c + offsetof(Channel, maxData), scaling == 1 ? 940.0f : 1023.0f);
      put32(c + offsetof(Channel, maxQuantity), kUndefinedFloat);
    } else {
      std::memset(c, 0xFF, 4);
      putLittle32(c + offsetof(Channel, pixelsPerLine), kUndefined32);
      putLittle32(c + offsetof(Channel, linesPerImage), kUndefined32);
      for (size_t off : {offsetof(Channel, minData), offsetof(Channel, minQuantity),
                         offsetof(Channel, maxData), offsetof(Channel, maxQuantity)})
        putLittle32(c + off, kUndefinedFloat);
    }
  }
  for (int k = 0; k < 8; ++k) put32(h + AT(image.chromaticity) + 4 * k, kUndefinedFloat);
  h[AT(format.interleave)] = 0;
  h[AT(format.packing)] = 5;
  put32(h + AT(origination.xOffset), 0x80000000u);
  put32(h + AT(origination.yOffset), 0x80000000u);
  std::memcpy(h + AT(origination.inputDevice), "Tarnfell", 8);
  put32(h + AT(origination.xPitch), kUndefinedFloat);
  put32(h + AT(origination.yPitch), kUndefinedFloat);
  putFloat(h + AT(origination.gamma), 1.0f);
  std::memset(h + AT(film.manufacturer), 0xFF, 4);
  put32(h + AT(film.prefix), kUndefined32);
  put32(h + AT(film.count), kUndefined32);
  putFloat(h + AT(film.frameRate), rate);
  // The comparison is also false for a NaN rate, so such a header is not marked valid.
  m_valid = width != 0 && height != 0 && rate > 0;
  return m_valid;
}

// Run build first, and pass a buffer with room for 2048 bytes. The block is changed in place and
// then copied, so it keeps the last name and index until the next call.
void CineonImpl::stamp(BYTE* buffer, const char* fileName, int index) {
  BYTE* h = m_block;
  // Both name fields are cleared in full so that a short name does not keep the tail of a longer
  // one from the frame before.
  std::memset(h + AT(file.fileName), 0, 100);
  std::memset(h + AT(origination.fileName), 0, 100);
  // At most 99 of the 100 bytes are used, which leaves a terminating zero after the longest name.
  const size_t n = std::min<size_t>(std::strlen(fileName), 99);
  std::memcpy(h + AT(file.fileName), fileName, n);
  std::memcpy(h + AT(origination.fileName), fileName, n);
  put32(h + AT(film.framePosition), uint32_t(index));
  std::memcpy(buffer, h, tffa::cineon::kHeaderSize);
}

// The adapter's header states the size as a number of its own, so this stops the build if the two
// ever differ.
static_assert(CineonFormat::kHeaderBytes == tffa::cineon::kHeaderSize);

CineonAdapter::CineonAdapter() { m_adapterType = 5; }
// Closing here, and not in a base destructor, means virtual calls made on the way still reach this
// class.
CineonAdapter::~CineonAdapter() { closeAll(); }

// The cast is unchecked: the caller must pass a TFFA_CineonFileInfo.
void CineonAdapter::takeOwnDescription(Info& info) {
  auto& cin = static_cast<TFFA_CineonFileInfo&>(info);
  m_scaling = cin.scaling;
  m_flip = cin.flip;
  setSequenceInfo(cin);
}

bool CineonAdapter::prepareHeader() {
  m_impl.build(uint32_t(m_width), uint32_t(m_height), m_rate, m_scaling, m_memoryFormat == MEM_FMT_CINEON);
  return true;
}

bool CineonAdapter::writeFile(FileHandle& file, Info* request) {
  return writeStamped(file, request,
                      [&](BYTE* buffer) { m_impl.stamp(buffer, file.name.c_str(), file.index); });
}

void CineonAdapter::tookHeader(const CineonHeaderInfo& header) {
  m_scaling = header.scaling;
  m_flip = header.flip;
}

void CineonAdapter::giveOwnDescription(Info& info) {
  auto& file = static_cast<TFFA_FileInfo&>(info);
  file.scaling = m_scaling;
  file.flip = m_flip;
}

// Tells the caller through frame->dataOffset where the image starts in the buffer. Usually the
// header is read along with the image and the offset is the file's own; for an image far into the
// file it is 0.
bool CineonAdapter::readFile(FileHandle& file, Info* request) {
  TFFA_VideoFrameInfo* frame = tffa::frameRequest(request);
  if (!m_impl.valid() || frame == nullptr || frame->buffer == nullptr) return false;
  auto* buffer = static_cast<BYTE*>(frame->buffer);
  const DWORD offset = m_impl.dataOffset();
  DWORD got = 0;
  LARGE_INTEGER at;
  if (offset > tffa::cineon::kMaxDataOffset) {
    // Far into the file: the image alone, to the start of the buffer.
    at.QuadPart = offset;
    if (!SetFilePointerEx(file.file, at, nullptr, FILE_BEGIN)) return false;
    if (!ReadFile(file.file, buffer, m_impl.roundedImageBytes(), &got, nullptr)) return false;
    frame->dataOffset = 0;
    // The request is rounded up, so the file may end before it is filled. The read counts as good
    // once the image proper has arrived.
    return got >= m_impl.imageBytes();
  }
  at.QuadPart = 0;
  SetFilePointerEx(file.file, at, nullptr, FILE_BEGIN);
  // The length is a whole number of sectors. With 4096-byte sectors, an offset of 2048 plus
  // 8294400 image bytes makes 8296448, which is rounded up to 8298496.
  const DWORD want = roundUpToMultiple(offset + m_impl.roundedImageBytes(), m_impl.sectorSize());
  if (!ReadFile(file.file, buffer, want, &got, nullptr)) return false;
  frame->dataOffset = int(offset);
  return got >= offset + m_impl.imageBytes();
}

CTarnFormatAdapter* newCineonFileAdapter() { return new (std::nothrow) CineonAdapter(); }
