/*
 * Stores and loads pictures as numbered files of uncompressed 24- or 32-bit true colour, leaving
 * the numbering and the file pool to SequentialFile. For writing, SetFileInfo fixes size and depth
 * and builds the header, which writeFile puts in front of each frame's pixels. For reading,
 * OpenRead takes size and depth from one file, and readFile holds later files to them. Both
 * directions share the m_header block, so reading a header replaces one built for writing.
 */
#include "TGAAdapter.h"

#include <loomset_defs.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "LogFile.h"
#include "TFFileIO.h"
#include "VideoModeTable.h"
#include "tga_records.h"

namespace {

// Size of the m_header block. OpenRead reads a whole sector into it and therefore refuses larger
// sectors.
constexpr size_t kBlockBytes = 4096;

uint16_t little16(const BYTE* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

TGAAdapter::TGAAdapter() : m_header(static_cast<BYTE*>(tffa::allocateHeaderBlock(kBlockBytes))) {
  m_adapterType = 7;
  std::memset(&m_overlapped, 0, sizeof m_overlapped);
  m_overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

TGAAdapter::~TGAAdapter() {
  closeAll();
  tffa::freeHeaderBlock(m_header);
  if (m_overlapped.hEvent != nullptr) CloseHandle(m_overlapped.hEvent);
}

bool TGAAdapter::parse(const BYTE* h, size_t bytes, TgaHeaderInfo& out) {
  // Cleared first, so that a refused header leaves no values of an earlier one.
  out = TgaHeaderInfo();
  if (h == nullptr || bytes < sizeof(tffa::tga::Header)) return false;
  using tffa::tga::Header;
  if (h[offsetof(Header, imageType)] != tffa::tga::kTrueColour) return false;
  const int bits = h[offsetof(Header, pixelDepth)];
  if (bits != 24 && bits != 32) return false;
  out.bits = bits;
  out.width = little16(h + offsetof(Header, width));
  out.height = little16(h + offsetof(Header, height));
  out.flip = (h[offsetof(Header, descriptor)] & tffa::tga::kTopFirst) ? 0 : 1;
  // A true-colour file may still carry a colour map, which has to be skipped: 256 entries of 24
  // bits take 768 bytes, and with a 14-byte identification the pixels start at 18 + 14 + 768 =
  // 800.
  const uint32_t mapBytes =
      uint32_t(little16(h + offsetof(Header, colorMapLength))) * h[offsetof(Header, colorMapEntryBits)] / 8;
  out.pixelOffset = sizeof(Header) + h[offsetof(Header, idLength)] + mapBytes;
  return out.width > 0 && out.height > 0;
}

DWORD TGAAdapter::roundToSector(DWORD bytes) const { return roundUpToMultiple(bytes, m_sector); }

int TGAAdapter::SetFileName(const char* path) {
  if (!setFileName(path)) return 0;
  return CTarnFormatAdapter::SetFileName(path);
}

int TGAAdapter::OpenWrite(int) {
  m_sector = tffa::sequenceSectorSize(m_fileName);
  return openForWrite() ? 1 : 0;
}

// Every check comes before the first assignment, so a refused record leaves the adapter as it was.
// Width and height come from the mode table.
int TGAAdapter::SetFileInfo(Info& info) {
  if (info.kind != kInfoTGA) return 0;
  auto& tga = static_cast<TFFA_TGAFileInfo&>(info);
  if (!tga.hasVideo) return 0;
  if (tga.memory_format != MEM_FMT_ARGB_PC && tga.memory_format != MEM_FMT_BGR) return 0;
  const VideoModeInfo* row = VideoModeTable::find(tga.video_mode);
  if (row == nullptr) return 0;
  SetVideoFormat(tga.video_mode, tga.memory_format);
  m_width = uint16_t(row->width);
  m_height = uint16_t(row->height);
  m_bits = tga.memory_format == MEM_FMT_BGR ? 24 : 32;
  m_flip = tga.flip;
  prepareHeader();
  setSequenceInfo(tga);
  // Tells the caller how many bytes to leave free before the pixels; writeFile refuses a frame
  // with any other offset.
  tga.frameHeaderRoom = int(tffa::tga::kWrittenHeaderSize);
  return 1;
}

bool TGAAdapter::prepareHeader() {
  tffa::tga::WrittenHeader w;
  std::memset(&w, 0, sizeof w);
  w.header.idLength = 14;
  w.header.imageType = tffa::tga::kTrueColour;
  w.header.width = m_width;  // the machine is little-endian, as the file
  w.header.height = m_height;
  w.header.pixelDepth = uint8_t(m_bits);
  // Only a flip of exactly 1 marks the file as bottom line first.
  w.header.descriptor = m_flip == 1 ? 0 : tffa::tga::kTopFirst;
  std::memcpy(m_header, &w, sizeof w);
  return true;
}

// Exact length, without sector rounding: 1920 x 1080 at 32 bits gives 8294400 + 32 = 8294432
// bytes.
DWORD TGAAdapter::fileBytes() { return DWORD(GetFrameSize()) + tffa::tga::kWrittenHeaderSize; }

int TGAAdapter::GetFrameSize() {
  // In 64 bits: 65535 x 65535 x 4 bytes does not fit in 32.
  const UINT64 bytes = UINT64(m_height) * UINT64(m_width) * UINT64(m_bits) / 8;
  // 0 stands for a size that an int cannot hold.
  return bytes > 0x7FFFFFFF ? 0 : int(bytes);
}

bool TGAAdapter::writeFile(FileHandle& file, Info* request) {
  TFFA_VideoFrameInfo* frame = tffa::frameRequest(request);
  if (frame == nullptr || frame->buffer == nullptr || file.file == INVALID_HANDLE_VALUE) return false;
  if (frame->dataOffset != int(tffa::tga::kWrittenHeaderSize)) return false;
  std::memcpy(frame->buffer, m_header, tffa::tga::kWrittenHeaderSize);
  // Rounded up to whole sectors, so the buffer must be readable beyond the pixels: with 512-byte
  // sectors, 8294432 bytes become 8294912.
  const DWORD bytes = roundToSector(tffa::tga::kWrittenHeaderSize + DWORD(GetFrameSize()));
  return tffa::writeWholeFile(file.file, frame->buffer, bytes, m_overlapped, tffa::kFrameWriteTimeoutMs);
}

int TGAAdapter::WriteVideoFrame(Info& frame) { return writeNext(&frame) ? 1 : 0; }
int TGAAdapter::CloseWrite(int) { return closeWrite() ? 1 : 0; }

// OpenRead probes currentName(), which openReadAt has set to the wanted frame, so size and depth
// come from that file.
int TGAAdapter::OpenReadAt(int frame, int, int) {
  return openReadAt(frame, [this] { return OpenRead(0); });
}

// Opens the current file only to check it and closes it again; frames are read later through
// pooled files. The size fields change only after all checks have passed.
int TGAAdapter::OpenRead(int) {
  m_valid = false;
  m_sector = tffa::sequenceSectorSize(currentName());
  if (m_sector > kBlockBytes) return 0;
  HANDLE file = scsi_open_file(currentName(), false, true, m_sharedRead != 0, false);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD got = 0;
  TgaHeaderInfo header;
  LARGE_INTEGER size{};
  bool ok = ReadFile(file, m_header, m_sector, &got, nullptr) && parse(m_header, got, header) &&
            GetFileSizeEx(file, &size);
  CloseHandle(file);
  if (!ok)
    logPrint("ERROR TGAAdapter::OpenRead %s: not an uncompressed 24- or 32-bit true-colour file\n",
             currentName());
  // The file must hold the picture its header declares, and the frame size
  // must be one the adapter can report.
  const UINT64 picture = UINT64(header.width) * header.height * UINT64(header.bits) / 8;
  if (ok && (picture > 0x7FFFFFFF || UINT64(header.pixelOffset) + picture > UINT64(size.QuadPart))) {
    logPrint("ERROR TGAAdapter::OpenRead %s: the file does not hold its %ux%u picture\n", currentName(),
             unsigned(header.width), unsigned(header.height));
    ok = false;
  }
  if (ok) {
    m_width = header.width;
    m_height = header.height;
    m_bits = header.bits;
    m_flip = header.flip;
    m_valid = true;
  }
  resetMode();
  return m_valid ? 1 : 0;
}

int TGAAdapter::Seek(INT64 frame, INT64) { return seekFrame(frame) ? 1 : 0; }
int TGAAdapter::GetFrameCount() { return int(fileCount()); }

int TGAAdapter::GetFileInfo(Info& info) {
  if (info.kind != kInfoTGA && info.kind != kInfoFile) return 0;
  auto& file = static_cast<TFFA_FileInfo&>(info);
  file.hasAudio = 0;
  file.hasVideo = m_valid ? 1 : 0;
  file.memory_format = m_bits == 24 ? MEM_FMT_BGR : MEM_FMT_ARGB_PC;
  file.file_format = m_bits == 24 ? 12 : 8;
  int cursor = 0;
  // A frame rate is taken from a table row of the same size; without such a row timeScale and
  // frameDuration keep the caller's values.
  if (const VideoModeInfo* row = VideoModeTable::match(m_width, m_height, 0, -1, -1, -1, &cursor)) {
    file.timeScale = row->timeScale;
    file.frameDuration = row->frameDuration;
  }
  file.frameBytes = GetFrameSize();
  file.frame_width = m_width;
  file.frame_height = m_height;
  file.video_mode = TFFA_NO_VIDEO_MODE;
  if (info.kind == kInfoTGA) file.flip = m_flip;
  return 1;
}

bool TGAAdapter::readFile(FileHandle& file, Info* request) {
  TFFA_VideoFrameInfo* frame = tffa::frameRequest(request);
  if (frame == nullptr || frame->buffer == nullptr) return false;
  LARGE_INTEGER at;
  at.QuadPart = 0;
  SetFilePointerEx(file.file, at, nullptr, FILE_BEGIN);
  DWORD got = 0;
  TgaHeaderInfo header;
  if (!ReadFile(file.file, m_header, m_sector, &got, nullptr) || !parse(m_header, got, header)) return false;
  // Every file of the sequence must hold the picture the first one described.
  if (header.width != m_width || header.height != m_height || header.bits != m_bits) return false;
  // The read starts on a sector boundary, so the pixels land offset bytes into the buffer: a
  // pixelOffset of 800 with 512-byte sectors reads from 512 and gives 288.
  DWORD offset = header.pixelOffset % m_sector;
  at.QuadPart = LONGLONG(header.pixelOffset - offset);
  if (!SetFilePointerEx(file.file, at, nullptr, FILE_BEGIN)) return false;
  const DWORD pixels = DWORD(GetFrameSize());
  DWORD want = offset + pixels;
  want = (want / m_sector + 1) * m_sector;  // a whole sector more when it is already a multiple
  auto* buffer = static_cast<BYTE*>(frame->buffer);
  // The rounded length may run past the end of the file, so a short read is accepted if it covers
  // the pixels. The buffer still needs room for the full rounded length.
  if (!ReadFile(file.file, buffer, want, &got, nullptr) || got < offset + pixels) return false;
  // Moves the pixels down to a multiple of 16 from the buffer's start: offset 18 becomes 16. The
  // ranges overlap, hence memmove.
  if (offset % 16 != 0) {
    const DWORD shift = offset % 16;
    std::memmove(buffer + offset - shift, buffer + offset, pixels);
    offset -= shift;
  }
  frame->dataOffset = int(offset);
  return true;
}

int TGAAdapter::ReadVideoFrame(Info& frame) { return readNext(&frame) ? 1 : 0; }
int TGAAdapter::CloseRead() { return closeRead() ? 1 : 0; }

CTarnFormatAdapter* newTGAFileAdapter() { return new (std::nothrow) TGAAdapter(); }
