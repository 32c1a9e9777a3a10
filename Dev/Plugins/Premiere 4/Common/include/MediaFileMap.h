// The media files a timeline reads directly, each opened once and shared by
// reference count between the segments that use it; keyed by path.
#pragma once

#include <Events.h>
#include <TFFileAdapters.h>

#include <map>
#include <memory>
#include <string>

// The frame buffer every read goes into.
constexpr uint32_t kVideoResBytes = 0xC29000;
// The adapters align a frame in the buffer to this many bytes.
constexpr uint32_t kAdapterAlignment = 4096;

// Whether one frame of a described file fits a frame buffer: its frame size
// must be computable (a video track, a memory format with a size) and, with
// the adapters' alignment, within the buffer.
bool framesFitBuffer(const TFFA_FileInfo& info, uint32_t bufferBytes = kVideoResBytes);

class FileMap {
 public:
  class FileInfo : public RefCounter {
   public:
    ~FileInfo() override;
    std::string path;
    CTarnFormatAdapter* adapter = nullptr;  // null when closed
    std::unique_ptr<TFFA_FileInfo> info;    // null when none
  };

  FileMap() = default;
  ~FileMap() { closeAll(); }
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  // The entry of a path, opening the file when it has none; null when the
  // file does not open, cannot be described, or has frames larger than a
  // frame buffer. No reference is added.
  FileInfo* open(const std::string& path);
  // Opens an entry's adapter again when it was closed and reads its
  // description anew (dropped, with the adapter, when the file no longer fits).
  void reopen(FileInfo* entry);
  // Takes the entry out of the map when this is its last reference, then releases one.
  void release(FileInfo* entry);
  FileInfo* first() const { return m_files.empty() ? nullptr : m_files.begin()->second; }
  size_t size() const { return m_files.size(); }
  // Destroys every entry whatever its count.
  void closeAll();

 private:
  std::map<std::string, FileInfo*> m_files;
};
