// The byte stream of the QuickTime adapter: movie data goes straight into a
// file opened without system buffering (every transfer whole sectors or
// pages), the movie atom is assembled in a memory buffer and written out in
// whole pages, and atoms are read back through a bounded cursor.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qt {

// Position record of one atom.
struct QTAtomRef {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size = 0;
  uint32_t type = 0;
};

// Page-aligned, zero-filled memory for unbuffered transfers.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t bytes) { reset(bytes); }
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  bool reset(size_t bytes);  // false when the memory cannot be had
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class QTAtomStream {
 public:
  explicit QTAtomStream(uint32_t pageSize = 4096);

  uint32_t pageSize() const { return pageSize_; }

  // --- file ---
  void attach(HANDLE file, uint64_t position) {
    file_ = file;
    filePosition_ = position;
    failed_ = false;
    error_.clear();
  }
  HANDLE file() const { return file_; }
  uint64_t filePosition() const { return filePosition_; }
  void setFilePosition(uint64_t position) { filePosition_ = position; }
  // Writes at the file position; the position moves only when the system
  // wrote every byte. A failure is kept (failed(), error()) and returned.
  bool WriteFile(const void* bytes, uint32_t count);
  bool failed() const { return failed_; }
  // Forgets a failed write, so that what was written whole before it can
  // still be closed. The position is where the failed write began.
  void clearFailure() {
    failed_ = false;
    error_.clear();
  }
  const std::string& error() const { return error_; }

  // --- the atom buffer (big-endian appenders) ---
  void Put8(uint8_t v) { buffer_.push_back(v); }
  void Put16(uint16_t v);
  void Put24(uint32_t v);
  void Put32(uint32_t v);
  void Put64(uint64_t v);
  void PutFixed16_16(double v);
  void PutFixed8_8(double v);
  void PutMatrix(const uint32_t (&m)[9]);
  void PutBytes(const void* bytes, size_t count);
  void PutZeros(size_t count) { buffer_.insert(buffer_.end(), count, 0); }
  void PutCountedString(const char* text);
  uint64_t bufferPosition() const { return buffer_.size(); }
  const std::vector<uint8_t>& buffer() const { return buffer_; }

  void BeginAtom(QTAtomRef& ref, uint32_t type);
  void EndAtom(QTAtomRef& ref);
  // Begins an atom in the file itself: its header goes into the first page
  // of the buffer, which is flushed at once.
  bool BeginDirectAtom(QTAtomRef& ref, uint32_t type);
  // Writes the buffer in whole pages at the file position, closing the last
  // page with a 'free' atom, and empties it.
  bool Flush();
  // Patches the header of the media-data atom begun directly at ref.start,
  // with the end of the data at the file position. The 64-bit form is taken
  // when the size exceeds `threshold`; `is64` tells which was taken.
  // The metadata block (`block`, `blockBytes`) follows the header in that page.
  bool CloseMediaData(const QTAtomRef& ref, uint64_t threshold, bool* is64, const uint8_t* block,
                      size_t blockBytes);

 private:
  uint32_t pageSize_;
  std::vector<uint8_t> buffer_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  uint64_t filePosition_ = 0;
  bool failed_ = false;
  std::string error_;
};

// Bounded big-endian reader over bytes held in memory. Reading past the end
// sets the failure flag and yields zeros; nothing is read outside the span.
class QTReader {
 public:
  QTReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t position() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  bool seek(size_t position);
  bool skip(size_t count) { return seek(pos_ + count); }
  uint8_t Get8();
  uint16_t Get16();
  uint32_t Get24();
  uint32_t Get32();
  uint64_t Get64();
  bool GetBytes(void* out, size_t count);
  // Descriptor length: up to four bytes of seven bits, most significant first.
  uint32_t GetExpandableLength();
  const uint8_t* data() const { return data_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// An atom header inside a span held by a QTReader: size 0 runs to
// `containerEnd`, 1 takes the 64-bit size, 2 to 7 count as 8. False when the
// header itself does not fit or the atom would pass `containerEnd`.
bool ReadAtomHeader(QTReader& in, size_t containerEnd, QTAtomRef& ref);

}  // namespace qt
