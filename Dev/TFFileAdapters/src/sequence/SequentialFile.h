// Numbered image sequences: one file per frame, named by a prefix, a
// zero-padded frame number and a suffix. SequentialFile turns a path into that
// pattern, finds an existing sequence, creates the frame files of a new one
// ahead of time, and keeps a pool of files opened ahead of the reader or
// writer so that per-frame I/O runs on files already open. The format adapters
// (DPX, Cineon, TGA) supply the header and pixel work through six operations.
#pragma once

#include <windows.h>

#include <deque>
#include <string>

#include "TFFormatAdapter.h"

class SequentialFile {
 public:
  // One frame file of the pool.
  class FileHandle {
   public:
    FileHandle(HANDLE file_, const std::string& name_, int index_)
        : file(file_), name(name_), index(index_) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    virtual ~FileHandle();

    HANDLE file;
    std::string name;
    int index;  // the current index when it was opened: the file's number + 1
  };

  // Files opened ahead of the reader or writer, at most.
  static constexpr size_t kPoolSize = 64;

  SequentialFile();
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;
  virtual ~SequentialFile();

  virtual bool readFile(FileHandle& file, Info* request) = 0;   // 0
  virtual bool endRead();                                       // 1
  virtual bool prepareHeader();                                 // 2
  virtual DWORD fileBytes() = 0;                                // 3
  virtual bool writeFile(FileHandle& file, Info* request) = 0;  // 4
  virtual bool endWrite();                                      // 5

  // Builds the pattern from `path` and scans the folder for the sequence.
  bool setFileName(const char* path);
  // Expected frames, progress observer and first file number from a record.
  void setSequenceInfo(const SeqentialFileInfo& info);
  // Creates (and, with a file count, pre-creates and sizes) the frame files.
  bool openForWrite();
  bool writeNext(Info* request);
  bool readNext(Info* request);
  bool seekFrame(INT64 frame);
  // Ends writing; frame files made ahead and never written are deleted.
  bool closeWrite();
  bool closeRead();
  void resetMode();
  // Writes the current file name into the name buffer and moves on.
  void formatName();

  const std::string& pattern() const { return m_pattern; }
  const std::string& prefix() const { return m_prefix; }
  const std::string& suffix() const { return m_suffix; }
  int digitCount() const { return m_digits; }
  const char* currentName() const { return m_name.c_str(); }
  int currentIndex() const { return m_currentIndex; }
  int firstIndex() const { return m_firstIndex; }
  DWORD fileCount() const { return m_fileCount; }
  size_t readyCount();

  // Value of TF_FILE_START_INDEX, read once per process; false when unset.
  static bool startIndexOverride(int* value);

 protected:
  // Makes file `frame` of the sequence current and opens it with `open`; on
  // failure the sequence is back at its start.
  template <class Open>
  int openReadAt(int frame, Open open) {
    setCurrentIndex(firstIndex() + frame);
    formatName();
    const int ok = open();
    if (!ok) {
      setCurrentIndex(0);
      formatName();
    }
    return ok ? 1 : 0;
  }
  void setCurrentIndex(int index) { m_currentIndex = index; }
  void setFirstIndex(int index) { m_firstIndex = index; }
  bool writeMode() const { return m_writeMode != 0; }
  ProgressListener* listener() const { return m_listener; }
  void forgetListener() { m_listener = nullptr; }
  // Closes every pooled file.
  void closeAll();

 private:
  class Lock;
  int scan(DWORD* count);
  void openNextHandle();
  void fillPool();
  bool takeNext(FileHandle** out);
  void putUsed(FileHandle* file);

  std::string m_pattern;
  std::string m_prefix;
  std::string m_suffix;
  int m_digits = 5;
  std::string m_name;
  int m_currentIndex = 0;
  int m_firstIndex = 0;
  DWORD m_fileCount = 0;
  BYTE m_writeMode = 0;
  BYTE m_error = 0;
  HANDLE m_lock;  // auto-reset event, signalled while free
  std::deque<FileHandle*> m_ready;
  std::deque<FileHandle*> m_used;
  ProgressListener* m_listener = nullptr;
};

namespace tffa {

// The calls a frame write goes through: the system's overlapped write, cancel
// and result. Tests put slow ones in their place.
struct FrameWriteCalls {
  BOOL (*write)(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED ov);
  BOOL (*cancel)(HANDLE file, LPOVERLAPPED ov);
  BOOL (*result)(HANDLE file, LPOVERLAPPED ov, LPDWORD done, BOOL wait);
};
// Installs `calls` (null members: the system's) and answers the ones replaced.
FrameWriteCalls setFrameWriteCallsForTesting(const FrameWriteCalls& calls);

// Longest a frame write may take before it is abandoned.
constexpr DWORD kFrameWriteTimeoutMs = 5000;

// Writes `bytes` from `buffer` at the start of `file` as one overlapped write
// on `ov` (whose event is the caller's). A write that has not finished within
// the time-out is cancelled and waited for, so that buffer and record are free
// again when this returns. True when every byte was written in time.
bool writeWholeFile(HANDLE file, const void* buffer, DWORD bytes, OVERLAPPED& ov, DWORD timeoutMs);

// The frame request of kinds 50, 51 and 52, or null for anything else.
TFFA_VideoFrameInfo* frameRequest(Info* request);
// The time-code word of a frame request (TFFA_NO_TIME_CODE when it has none).
DWORD requestTimeCode(const Info* request);

// Bytes per sector of the drive of `path`, as the sequence writers align to.
DWORD sequenceSectorSize(const char* path);

// A page-aligned block for headers, from the system's page allocator.
void* allocateHeaderBlock(size_t bytes);
void freeHeaderBlock(void* block);

}  // namespace tffa
