/*
 * Builds and checks DPX headers and moves one frame per file between disk and the caller's buffer.
 * For writing, build lays out the fields common to the sequence in the header block, and stamp
 * adds each frame's own and copies the block in front of the picture. For reading, parse checks
 * raw bytes without touching the object, and accept makes the result the sequence's layout;
 * readFile parses each file again and compares it with that layout. Headers are handled as bytes
 * at offsets because their byte order is known only at run time.
 */
#include "DPXAdapter.h"

#include <loomset_defs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "LogFile.h"
#include "TFFileIO.h"
#include "VideoModeTable.h"
#include "dpx_records.h"

using tffa::dpx::Header;

namespace {

// Largest picture a header may describe: keeps every size within 32 bits.
constexpr uint32_t kMaxSide = 16384;

#define AT(field) (offsetof(Header, field))

void refuse(const char* reason) {
  OutputDebugStringA(reason);
  logPrint("%s", reason);
}

}  // namespace

// The magic is read first because every later multi-byte number depends on the byte order it
// gives. On false, out may be partly filled and must not be used.
bool DPXImpl::parse(const BYTE* h, size_t bytes, DpxHeaderInfo& out) {
  out = DpxHeaderInfo();
  if (h == nullptr || bytes < tffa::dpx::kGenericSize) return false;
  HeaderOrder probe;
  if (std::memcmp(h, "SDPX", 4) == 0) {
    out.bigEndian = true;
  } else if (std::memcmp(h, "XPDS", 4) == 0) {
    out.bigEndian = false;
  } else {
    OutputDebugStringA("DPXImpl::checkHeader - unknown header\n");
    return false;
  }
  probe.big = out.bigEndian;
  out.orientation = probe.get16(h + AT(image.orientation));
  if (out.orientation != 0) OutputDebugStringA("DPXImpl::m_Image_Information->orientation != 0\n");
  const uint16_t elements = probe.get16(h + AT(image.elementCount));
  const BYTE* e1 = h + AT(image.element[0]);
  if (elements >= 1 && elements <= 3) {
    const int bits = e1[offsetof(tffa::dpx::ImageElement, bitSize)];
    if (bits != 10) {
      refuse("DPXImpl::pImage_element->bit_size != 10\n");
      char text[96];
      std::snprintf(text, sizeof text, "DPX file of %d-bit samples refused: only 10-bit RGB is read\n", bits);
      logPrint("%s", text);
      return false;
    }
  }
  out.dataOffset = probe.get32(h + AT(file.imageOffset));
  if (out.dataOffset == kUndefined32) return false;
  out.width = probe.get32(h + AT(image.pixelsPerLine));
  out.height = probe.get32(h + AT(image.linesPerElement));
  // At the limit of 16384 by 16384 a picture takes 1073741824 bytes, so the product in setImage
  // cannot wrap.
  if (out.width < 1 || out.height < 1 || out.width > kMaxSide || out.height > kMaxSide) return false;

  // The film and television sections follow the generic header only when the
  // industry header size says so and the image data does not start first.
  const uint32_t industry = probe.get32(h + AT(file.industrySize));
  // Here end is the offset just past a field. The field counts only if it lies within the declared
  // header, before the picture and inside the bytes given; otherwise picture data could be taken
  // for header values.
  auto present = [&](size_t end) {
    return industry != kUndefined32 && end <= size_t(tffa::dpx::kGenericSize) + industry &&
           end <= out.dataOffset && end <= bytes;
  };
  if (present(AT(film.frameRate) + 4)) {
    const float rate = probe.getFloat(h + AT(film.frameRate));
    // The undefined pattern 0x7F800000 is infinity and all ones is not a number, so both leave
    // frameRate at 0, for which matchRate answers 1.
    if (std::isfinite(rate) && rate > 0 && rate < 1000) out.frameRate = rate;
  }
  if (present(AT(television.timeCode) + 4)) {
    const uint32_t tc = probe.get32(h + AT(television.timeCode));
    out.hasTimeCode = true;
    out.timeCode = tc == kUndefined32 ? 0 : tc;
  }
  const uint32_t low = probe.get32(e1 + offsetof(tffa::dpx::ImageElement, refLowData));
  const uint32_t high = probe.get32(e1 + offsetof(tffa::dpx::ImageElement, refHighData));
  // Limits of 64 and 940 give 1, 0 and 1023 give 0, and an undefined limit gives 2. Since build
  // writes 0 and 1023 for everything but 1, a scaling of 2 reads back as 0.
  out.scaling = (low == kUndefined32 || high == kUndefined32) ? 2 : (low != 0 && high != 1023) ? 1 : 0;
  out.flip = out.orientation == 0xFFFF ? 2 : out.orientation == 2 ? 1 : 0;
  out.transfer = e1[offsetof(tffa::dpx::ImageElement, transfer)];
  std::memcpy(out.deviceName, h + AT(orientation.inputDevice), sizeof out.deviceName);
  return true;
}

// The sector size must be set before this, since setImage rounds with it. The bytes in m_block are
// not changed.
void DPXImpl::accept(const DpxHeaderInfo& info) {
  m_bigEndian = info.bigEndian;
  m_width = info.width;
  m_height = info.height;
  setImage(info.dataOffset, info.width, info.height);
  m_valid = true;
}

// The byte order has to be set first, because the put functions swap by it, and setImage must run
// before the file size is written, because it computes m_roundedBytes. File names, frame position
// and time code are left to stamp.
bool DPXImpl::build(uint32_t width, uint32_t height, float rate, int scaling, int transfer,
                    const char* deviceName, bool bigEndian) {
  m_bigEndian = bigEndian;
  m_width = width;
  m_height = height;
  setImage(tffa::dpx::kHeaderSize, width, height);
  BYTE* h = m_block;
  std::memset(h, 0, tffa::dpx::kHeaderSize);
  std::memcpy(h, bigEndian ? "SDPX" : "XPDS", 4);
  put32(h + AT(file.imageOffset), tffa::dpx::kHeaderSize);
  std::memcpy(h + AT(file.version), "V2.0", 4);
  // The size counts the padding to whole sectors: with 4096-byte sectors, 1920 by 1080 has 8294400
  // picture bytes, rounded to 8296448, and the 2048 of the header make 8298496.
  put32(h + AT(file.fileSize), m_roundedBytes + tffa::dpx::kHeaderSize);
  put32(h + AT(file.dittoKey), 1);
  put32(h + AT(file.genericSize), tffa::dpx::kGenericSize);
  // The film and television fields are found again by parse only if this size covers them.
  put32(h + AT(file.industrySize), tffa::dpx::kHeaderSize - tffa::dpx::kGenericSize);
  put32(h + AT(file.userSize), 0);
  std::memcpy(h + AT(file.creator), "Tarnfell", 8);
  put32(h + AT(file.encryptionKey), kUndefined32);

  put16(h + AT(image.orientation), 0);
  put16(h + AT(image.elementCount), 1);
  put32(h + AT(image.pixelsPerLine), width);
  put32(h + AT(image.linesPerElement), height);
  BYTE* e = h + AT(image.element[0]);
  using tffa::dpx::ImageElement;
  put32(e + offsetof(ImageElement, dataSign), 0);
  put32(e + offsetof(ImageElement, refLowData), scaling == 1 ? 64 : 0);
  put32(e + offsetof(ImageElement, refLowQuantity), kUndefinedFloat);
  put32(e + offsetof(ImageElement, refHighData), scaling == 1 ? 940 : 1023);
  put32(e + offsetof(ImageElement, refHighQuantity), kUndefinedFloat);
  e[offsetof(ImageElement, descriptor)] = 50;
  e[offsetof(ImageElement, transfer)] = BYTE(transfer);
  e[offsetof(ImageElement, colorimetric)] = 0xFF;
  e[offsetof(ImageElement, bitSize)] = 10;
  put16(e + offsetof(ImageElement, packing), 1);
  put16(e + offsetof(ImageElement, encoding), 0);
  put32(e + offsetof(ImageElement, dataOffset), tffa::dpx::kHeaderSize);
  for (int k = 1; k < 8; ++k) {
    BYTE* u = h + AT(image.element[0]) + k * sizeof(ImageElement);
    for (size_t off : {offsetof(ImageElement, dataSign), offsetof(ImageElement, refLowData),
                       offsetof(ImageElement, refHighData), offsetof(ImageElement, dataOffset),
                       offsetof(ImageElement, eolPadding), offsetof(ImageElement, eoiPadding)})
      putLittle32(u + off, kUndefined32);
    putLittle32(u + offsetof(ImageElement, refLowQuantity), kUndefinedFloat);
    putLittle32(u + offsetof(ImageElement, refHighQuantity), kUndefinedFloat);
    std::memset(u + offsetof(ImageElement, descriptor), 0xFF, 8);  // four bytes, packing, encoding
  }
  std::memset(h + AT(image.reserved), 0xFF, 52);

  put32(h + AT(orientation.xOffset), kUndefined32);
  put32(h + AT(orientation.yOffset), kUndefined32);
  put32(h + AT(orientation.xCenter), kUndefinedFloat);
  put32(h + AT(orientation.yCenter), kUndefinedFloat);
  put32(h + AT(orientation.xOriginalSize), kUndefined32);
  put32(h + AT(orientation.yOriginalSize), kUndefined32);
  // Exactly 32 bytes are read, so the name needs that much room; with null the field keeps its
  // zeros.
  if (deviceName != nullptr) std::memcpy(h + AT(orientation.inputDevice), deviceName, 32);
  std::memset(h + AT(orientation.border), 0xFF, 16);
  put32(h + AT(orientation.xScanned), kUndefinedFloat);
  put32(h + AT(orientation.yScanned), kUndefinedFloat);
  std::memset(h + AT(orientation.reserved), 0xFF, 20);

  put32(h + AT(film.sequenceLength), kUndefined32);
  put32(h + AT(film.heldCount), kUndefined32);
  putFloat(h + AT(film.frameRate), rate);
  put32(h + AT(film.shutterAngle), kUndefinedFloat);
  std::memset(h + AT(film.reserved), 0xFF, 56);

  put32(h + AT(television.userBits), kUndefined32);
  std::memset(h + AT(television.interlace), 0xFF, 4);
  put32(h + AT(television.horizontalRate), kUndefinedFloat);
  put32(h + AT(television.verticalRate), kUndefinedFloat);
  putFloat(h + AT(television.frameRate), rate);
  for (int k = 0; k < 7; ++k) put32(h + AT(television.floats) + 4 * k, kUndefinedFloat);
  std::memset(h + AT(television.reserved), 0xFF, 76);

  // With a side or rate of zero the block is filled all the same, but writeStamped then refuses to
  // write frames.
  m_valid = width != 0 && height != 0 && rate > 0;
  return m_valid;
}

void DPXImpl::stamp(BYTE* buffer, const char* fileName, int index, DWORD timeCode) {
  BYTE* h = m_block;
  // Clearing first keeps the tail of a longer earlier name out of the block, and copying at most
  // 99 bytes leaves a final zero.
  std::memset(h + AT(file.fileName), 0, 100);
  std::memset(h + AT(orientation.sourceFileName), 0, 100);
  const size_t n = std::min<size_t>(std::strlen(fileName), 99);
  std::memcpy(h + AT(file.fileName), fileName, n);
  std::memcpy(h + AT(orientation.sourceFileName), fileName, n);
  put32(h + AT(film.framePosition), uint32_t(index));
  put32(h + AT(television.timeCode), timeCode);
  std::memcpy(buffer, h, tffa::dpx::kHeaderSize);
}

// SetFileInfo tells the caller to leave kHeaderBytes of room, and stamp fills kHeaderSize, so the
// two must agree.
static_assert(DPXFormat::kHeaderBytes == tffa::dpx::kHeaderSize);

DPXAdapter::DPXAdapter() { m_adapterType = 4; }

// Closing is done here because virtual calls made from a base destructor would no longer reach
// this class's overrides.
DPXAdapter::~DPXAdapter() { closeAll(); }

void DPXAdapter::takeOwnDescription(Info& info) {
  auto& dpx = static_cast<TFFA_DPXFileInfo&>(info);
  std::memcpy(m_deviceName, dpx.deviceName, sizeof m_deviceName);
  m_scaling = dpx.scaling;
  m_flip = dpx.flip;
  m_transfer = dpx.transferCharacteristic;
  setSequenceInfo(dpx);
}

// Size and rate come from the mode SetFileInfo looked up. Once a sequence has ended they are zero,
// and build answers false.
bool DPXAdapter::prepareHeader() {
  return m_impl.build(uint32_t(m_width), uint32_t(m_height), m_rate, m_scaling, m_transfer, m_deviceName,
                      m_memoryFormat == MEM_FMT_CINEON);
}

bool DPXAdapter::writeFile(FileHandle& file, Info* request) {
  return writeStamped(file, request, [&](BYTE* buffer) {
    m_impl.stamp(buffer, file.name.c_str(), file.index, tffa::requestTimeCode(request));
  });
}

// Keeps the fields of the header OpenRead checked, for GetFileInfo to give back. Frames read later
// do not update them.
void DPXAdapter::tookHeader(const DpxHeaderInfo& header) {
  m_scaling = header.scaling;
  m_flip = header.flip;
  m_timeCode = header.timeCode;
  m_transfer = header.transfer;
  std::memcpy(m_deviceName, header.deviceName, sizeof m_deviceName);
}

void DPXAdapter::giveOwnDescription(Info& info) {
  auto& dpx = static_cast<TFFA_DPXFileInfo&>(info);
  std::memcpy(dpx.deviceName, m_deviceName, sizeof dpx.deviceName);
  dpx.scaling = m_scaling;
  dpx.flip = m_flip;
  dpx.startTimeCode = int(m_timeCode);
  dpx.transferCharacteristic = m_transfer;
}

// Reads header and picture in one call, straight into the caller's buffer, and only then checks
// what arrived. The sequence's layout fixes the size of the read, so the buffer must have room for
// header, picture and padding.
bool DPXAdapter::readFile(FileHandle& file, Info* request) {
  TFFA_VideoFrameInfo* frame = tffa::frameRequest(request);
  if (!m_impl.valid() || frame == nullptr || frame->buffer == nullptr) return false;
  DWORD known = m_impl.dataOffset();
  // Any defined offset passes parse, so it is bounded here before it enters the read size.
  if (known > tffa::dpx::kMaxDataOffset) return false;
  auto* buffer = static_cast<BYTE*>(frame->buffer);
  const DWORD want = roundUpToMultiple(known + m_impl.roundedImageBytes(), m_impl.sectorSize());
  DWORD got = 0;
  LARGE_INTEGER start;
  start.QuadPart = 0;
  SetFilePointerEx(file.file, start, nullptr, FILE_BEGIN);
  const BOOL read = ReadFile(file.file, buffer, want, &got, nullptr);
  DpxHeaderInfo header;
  if (!read || got < tffa::dpx::kGenericSize || !DPXImpl::parse(buffer, got, header) ||
      header.width != m_impl.width() || header.height != m_impl.height()) {
    logPrint("ERROR ReadFile %u read %u requested %u\n", GetLastError(), got, want);
    return false;
  }
  if (header.dataOffset != known) {
    // The caller's buffer holds the sequence's first layout: a file whose
    // image starts later would need more than that, so it is not read past
    // the bytes already asked for.
    if (header.dataOffset > known) {
      logPrint("ERROR DPX image data at %u in %s, beyond %u of the sequence\n", header.dataOffset,
               file.name.c_str(), known);
      return false;
    }
    known = header.dataOffset;
    m_impl.accept(header);
  }
  // Only the picture must be complete, not its padding: in the 1920 by 1080 case 8296448 of the
  // 8298496 bytes asked for are enough.
  const bool good = got >= known + m_impl.imageBytes();
  if (frame->kind == kInfoDPXFrame && header.hasTimeCode)
    static_cast<TFFA_DPXFrameInfo*>(frame)->timeCode = header.timeCode;
  // The picture is not moved; the caller finds it at this offset in its own buffer.
  frame->dataOffset = int(known);
  if (!good)
    logPrint("ERROR ReadFile %u read %u requested %u\n", GetLastError(), got, known + m_impl.imageBytes());
  return good;
}

CTarnFormatAdapter* newDPXFileAdapter() { return new (std::nothrow) DPXAdapter(); }
