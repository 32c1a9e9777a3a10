/*
 * Implements both directions of atom I/O. Writers append big-endian fields to buffer_ between
 * BeginAtom and EndAtom, then Flush pads the buffer to whole pages and hands it to WriteFile,
 * which moves filePosition_ forward. Media data takes its own path: BeginDirectAtom reserves a
 * page in the file, the data follows it, and CloseMediaData comes back to fill in the header.
 * Reading goes through QTReader, whose failure flag stays set once raised, and ReadAtomHeader,
 * which checks an atom against its container.
 */
#include "QTAtomStream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QTRecords.h"

namespace qt {

AlignedBuffer::~AlignedBuffer() { std::free(data_); }

// Drops the old memory first, so the earlier contents are gone even when the new allocation fails.
// The size is rounded up to a multiple of 4096: 5000 bytes give size() 8192.
bool AlignedBuffer::reset(size_t bytes) {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  if (bytes == 0) return true;
  const size_t rounded = (bytes + 4095) / 4096 * 4096;
  data_ = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
  if (data_ == nullptr) return false;
  std::memset(data_, 0, rounded);
  size_ = rounded;
  return true;
}

QTAtomStream::QTAtomStream(uint32_t pageSize) : pageSize_(pageSize ? pageSize : 4096) {
  buffer_.reserve(10 * size_t(pageSize_));
}

bool QTAtomStream::WriteFile(const void* bytes, uint32_t count) {
  if (failed_) return false;
  if (file_ == INVALID_HANDLE_VALUE) {
    failed_ = true;
    error_ = "no file is open";
    return false;
  }
  LARGE_INTEGER to;
  to.QuadPart = LONGLONG(filePosition_);
  if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN)) {
    failed_ = true;
    error_ = "seek failed, system error " + std::to_string(GetLastError());
    return false;
  }
  DWORD written = 0;
  if (!::WriteFile(file_, bytes, count, &written, nullptr) || written != count) {
    failed_ = true;
    error_ = "write of " + std::to_string(count) + " bytes at " + std::to_string(filePosition_) +
             " failed, system error " + std::to_string(GetLastError());
    return false;
  }
  filePosition_ += count;
  return true;
}

void QTAtomStream::Put16(uint16_t v) {
  Put8(uint8_t(v >> 8));
  Put8(uint8_t(v));
}
void QTAtomStream::Put24(uint32_t v) {
  Put8(uint8_t(v >> 16));
  Put16(uint16_t(v));
}
void QTAtomStream::Put32(uint32_t v) {
  Put16(uint16_t(v >> 16));
  Put16(uint16_t(v));
}
void QTAtomStream::Put64(uint64_t v) {
  Put32(uint32_t(v >> 32));
  Put32(uint32_t(v));
}
void QTAtomStream::PutFixed16_16(double v) {
  const double whole = std::trunc(v);
  Put16(uint16_t(int32_t(whole)));
  Put16(uint16_t((v - whole) * 65536.0));
}
void QTAtomStream::PutFixed8_8(double v) {
  const double whole = std::trunc(v);
  Put8(uint8_t(int32_t(whole)));
  Put8(uint8_t((v - whole) * 256.0));
}
void QTAtomStream::PutMatrix(const uint32_t (&m)[9]) {
  for (uint32_t v : m) Put32(v);
}
void QTAtomStream::PutBytes(const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  buffer_.insert(buffer_.end(), p, p + count);
}
void QTAtomStream::PutCountedString(const char* text) {
  const size_t length = text ? std::min<size_t>(std::strlen(text), 255) : 0;
  Put8(uint8_t(length));
  PutBytes(text, length);
}

void QTAtomStream::BeginAtom(QTAtomRef& ref, uint32_t type) {
  ref.start = buffer_.size();
  ref.type = type;
  Put32(0);
  Put32(type);
}

// Patches the size field that BeginAtom wrote as 0, header included. ref.start is an index into
// buffer_, so an atom must end before a Flush empties the buffer.
void QTAtomStream::EndAtom(QTAtomRef& ref) {
  const uint64_t size = buffer_.size() - ref.start;
  ref.end = buffer_.size();
  ref.size = size;
  for (int i = 0; i < 4; ++i) buffer_[ref.start + i] = uint8_t(size >> (24 - 8 * i));
}

// Flush pads the 8-byte header to a full page, so media data starts one page after ref.start. The
// size stays 0 until CloseMediaData patches it. Anything still in the buffer is discarded.
bool QTAtomStream::BeginDirectAtom(QTAtomRef& ref, uint32_t type) {
  buffer_.clear();
  ref.start = filePosition_;
  ref.type = type;
  Put32(0);
  Put32(type);
  return Flush();
}

bool QTAtomStream::Flush() {
  const uint64_t p = buffer_.size();
  uint64_t pages = (p + pageSize_ - 1) / pageSize_;
  if (p % pageSize_ != 0) {
    // A 'free' atom needs 8 bytes for its header. With 4096-byte pages and p = 4092 only 4 are
    // left, so a second page is taken and the atom covers 8192 - 4092 = 4100 bytes.
    if (pageSize_ - p % pageSize_ < 8) ++pages;
    const uint64_t freeBytes = pages * pageSize_ - p;
    Put32(uint32_t(freeBytes));
    Put32(fourcc("free"));
  }
  AlignedBuffer out(pages * pageSize_);
  if (pages != 0 && out.data() == nullptr) {
    failed_ = true;
    error_ = "out of memory for the movie atom";
    return false;
  }
  std::memcpy(out.data(), buffer_.data(), std::min<size_t>(buffer_.size(), out.size()));
  buffer_.clear();
  if (pages == 0) return true;
  return WriteFile(out.data(), uint32_t(pages * pageSize_));
}

// The size runs from ref.start to the file position, so this must be called right after the last
// media write. The buffer is made exactly one page long, so Flush adds no 'free' atom.
bool QTAtomStream::CloseMediaData(const QTAtomRef& ref, uint64_t threshold, bool* is64, const uint8_t* block,
                                  size_t blockBytes) {
  const uint64_t end = filePosition_;
  const uint64_t size = end - ref.start;
  const bool large = size > threshold;
  if (is64) *is64 = large;
  // The first page holds the header and the metadata block behind it.
  buffer_.assign(pageSize_, 0);
  auto put32At = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) buffer_[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  if (!large) {
    put32At(0, uint32_t(size));
    put32At(4, fourcc("mdat"));
  } else {
    put32At(0, 1);
    put32At(4, fourcc("mdat"));
    put32At(8, uint32_t(size >> 32));
    put32At(12, uint32_t(size));
  }
  const size_t blockAt = large ? 16 : 8;
  if (block != nullptr)
    std::memcpy(buffer_.data() + blockAt, block, std::min<size_t>(blockBytes, pageSize_ - blockAt));
  filePosition_ = ref.start;
  const bool ok = Flush();
  // The position returns to the end of the data even when the write failed, so later writes do not
  // land on the media.
  filePosition_ = end;
  return ok;
}

bool QTReader::seek(size_t position) {
  if (position > size_) {
    ok_ = false;
    pos_ = size_;
    return false;
  }
  pos_ = position;
  return true;
}

uint8_t QTReader::Get8() {
  if (pos_ + 1 > size_) {
    ok_ = false;
    pos_ = size_;
    return 0;
  }
  return data_[pos_++];
}
// The high byte is read in its own statement because the operands of | have no fixed evaluation
// order. The wider readers do the same.
uint16_t QTReader::Get16() {
  const uint16_t hi = Get8();
  return uint16_t(hi << 8 | Get8());
}
uint32_t QTReader::Get24() {
  const uint32_t hi = Get8();
  return hi << 16 | Get16();
}
uint32_t QTReader::Get32() {
  const uint32_t hi = Get16();
  return hi << 16 | Get16();
}
uint64_t QTReader::Get64() {
  const uint64_t hi = Get32();
  return hi << 32 | Get32();
}
bool QTReader::GetBytes(void* out, size_t count) {
  if (count > remaining()) {
    ok_ = false;
    pos_ = size_;
    return false;
  }
  std::memcpy(out, data_ + pos_, count);
  pos_ += count;
  return true;
}
// The top bit of a byte says that another follows: 0x81 0x00 gives 1 << 7 | 0 = 128.
uint32_t QTReader::GetExpandableLength() {
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = Get8();
    length = length << 7 | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return length;
}

// On success the reader stands just behind the header, 8 or 16 bytes after ref.start. The size is
// compared with the room left rather than added to the start, so a huge 64-bit size cannot wrap
// past the check.
bool ReadAtomHeader(QTReader& in, size_t containerEnd, QTAtomRef& ref) {
  ref = QTAtomRef{};
  ref.start = in.position();
  if (containerEnd > in.size() || ref.start + 8 > containerEnd) return false;
  uint64_t size = in.Get32();
  ref.type = in.Get32();
  if (size == 1) {
    if (ref.start + 16 > containerEnd) return false;
    size = in.Get64();
    if (size < 16) size = 16;
  } else if (size == 0) {
    size = containerEnd - ref.start;
  } else if (size < 8) {
    size = 8;
  }
  if (size > containerEnd - ref.start) return false;
  ref.size = size;
  ref.end = ref.start + size;
  return in.ok();
}

}  // namespace qt
