/*
 * Steps through a numbered run of frame files, or one single file, with a small pool of handles
 * opened ahead of use. setFileName splits the path into prefix, digits and suffix; openForWrite or
 * seekFrame then sets the mode and the start index. writeNext and readNext take the front handle
 * of m_ready, pass it to writeFile or readFile and park it in m_used until the pool runs empty.
 * m_name is the next file to open, and for a numbered run m_currentIndex is already one past it.
 * The functions at the end do overlapped writes with a time limit and check request kinds.
 */
#include "SequentialFile.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../core/adapter_helpers.h"
#include "LogFile.h"
#include "TFFileIO.h"

// Holds m_lock, an auto-reset event created signalled: the wait takes the signal and the
// destructor gives it back. Unlike a critical section it does not let the same thread in twice, so
// closeAll, takeNext and putUsed must not be called while a Lock is held.
class SequentialFile::Lock {
 public:
  explicit Lock(HANDLE event) : m_event(event) { WaitForSingleObject(m_event, INFINITE); }
  ~Lock() { SetEvent(m_event); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  HANDLE m_event;
};

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Frame files: read/write, no sharing, created or truncated, unbuffered.
HANDLE createFrameFile(const char* name, bool overlapped) {
  // Without system buffering, transfers must be whole sectors from suitably aligned memory.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING;
  if (overlapped) flags |= FILE_FLAG_OVERLAPPED;
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, flags, nullptr);
}

}  // namespace

SequentialFile::FileHandle::~FileHandle() {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

SequentialFile::SequentialFile() : m_lock(CreateEventA(nullptr, FALSE, TRUE, nullptr)) {}

SequentialFile::~SequentialFile() {
  closeAll();
  if (m_lock != nullptr) CloseHandle(m_lock);
}

bool SequentialFile::endRead() { return true; }
bool SequentialFile::prepareHeader() { return true; }
bool SequentialFile::endWrite() { return true; }

size_t SequentialFile::readyCount() {
  Lock lock(m_lock);
  return m_ready.size();
}

// Builds m_name and moves the index on: with 4 digits and index 7 the number is "0007" and
// m_currentIndex becomes 8. A number with more digits is not cut. Without digits the index stays
// as it is.
void SequentialFile::formatName() {
  if (m_digits > 0) {
    char number[48];
    std::snprintf(number, sizeof number, "%.*i", m_digits, m_currentIndex);
    m_name = m_prefix + number + m_suffix;
    ++m_currentIndex;
  } else {
    m_name = m_prefix + m_suffix;
  }
}

bool SequentialFile::setFileName(const char* path) {
  if (path == nullptr) return false;
  std::string p(path);
  // The '?' of this prefix would otherwise be taken for a digit place below.
  if (p.compare(0, 4, "\\\\?\\") == 0) p.erase(0, 4);
  if (p.find('?') == std::string::npos) {
    // The last run of digits before the extension, within the file name.
    const size_t dot = p.rfind('.');
    size_t nameStart = 0;
    for (size_t i = p.size(); i > 0; --i)
      if (isSeparator(p[i - 1])) {
        nameStart = i;
        break;
      }
    if (dot != std::string::npos && dot >= nameStart) {
      size_t i = dot;
      while (i > nameStart && !isDigit(p[i - 1])) --i;
      while (i > nameStart && isDigit(p[i - 1])) p[--i] = '?';
    }
  }
  m_pattern = p;
  const size_t q = p.find('?');
  if (q == std::string::npos) {
    m_digits = 0;
    m_prefix = p;
    m_suffix.clear();
  } else {
    size_t end = q;
    while (end < p.size() && p[end] == '?') ++end;
    m_prefix = p.substr(0, q);
    m_digits = int(end - q);
    m_suffix = p.substr(end);
  }
  m_name.reserve(m_pattern.size() + 32);
  m_firstIndex = scan(&m_fileCount);
  m_currentIndex = m_firstIndex;
  formatName();
  return true;
}

int SequentialFile::scan(DWORD* count) {
  *count = 0;
  const size_t q = m_pattern.find('?');
  if (q == std::string::npos) {
    *count = GetFileAttributesA(m_pattern.c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
    return 0;
  }
  const size_t tail = m_pattern.size() - q;
  const size_t digits = size_t(m_digits);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(m_pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int first = -1;
  bool any = false;
  // The search matches names without regard to case, as the system's own
  // comparisons do; the files are then opened by the spelling they have.
  bool suffixAsGiven = false;
  std::string suffixFound;
  do {
    const size_t n = std::strlen(found.cFileName);
    if (n < std::max(tail, digits)) continue;
    // The found name comes without its folder, so the digits are located from the end:
    // "shot2_0045.dpx" has 14 characters and a tail of 8, so they start at 6.
    const char* run = found.cFileName + (n - tail);
    // The wildcard accepts any character, so a name like "shot2_00a5.dpx" is dropped here.
    if (!std::all_of(run, run + digits, isDigit)) continue;
    const int number = std::atoi(std::string(run, digits).c_str());
    // The search promises no numeric order, hence the minimum. Gaps do not show in the count:
    // files 5, 6 and 9 give first 5 and count 3.
    if (!any || number < first) first = number;
    any = true;
    ++*count;
    const std::string suffix(run + digits);
    if (suffix == m_suffix)
      suffixAsGiven = true;
    else if (suffixFound.empty())
      suffixFound = suffix;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  if (!suffixAsGiven && !suffixFound.empty()) {
    m_suffix = suffixFound;
    m_pattern = m_pattern.substr(0, q + digits) + m_suffix;
  }
  return first;
}

void SequentialFile::setSequenceInfo(const SeqentialFileInfo& info) {
  // Replaces what the scan in setFileName found, so it has to come after it. A count of 0 means an
  // open-ended sequence: fillPool then has no upper limit.
  m_fileCount = info.expectedFrames > 0 ? DWORD(info.expectedFrames) : 0;
  m_listener = info.listener;
  m_firstIndex = info.start_frame_index;
}

bool SequentialFile::startIndexOverride(int* value) {
  static const struct Once {
    bool set = false;
    int value = 0;
    Once() {
      char text[64];
      const DWORD n = GetEnvironmentVariableA("TF_FILE_START_INDEX", text, sizeof text);
      // When the text does not fit, the call returns the size it needs, so such a value counts as
      // not set. The variable is read once per process; later changes have no effect.
      if (n > 0 && n < sizeof text) {
        set = true;
        value = std::atoi(text);
      }
    }
  } once;
  if (once.set && value != nullptr) *value = once.value;
  return once.set;
}

bool SequentialFile::openForWrite() {
  int start = 0;
  if (startIndexOverride(&start)) m_firstIndex = start;
  m_currentIndex = m_firstIndex;
  formatName();
  HANDLE first = createFrameFile(m_name.c_str(), false);
  if (first == INVALID_HANDLE_VALUE) return false;
  bool result = false;
  if (prepareHeader()) {
    m_currentIndex = m_firstIndex;
    formatName();
    result = true;
  }
  // This handle shares nothing, so it must be closed before the loop creates the same file again.
  CloseHandle(first);

  for (DWORD i = 0; result && i < m_fileCount; ++i) {
    m_currentIndex = m_firstIndex + int(i);
    formatName();
    HANDLE file = createFrameFile(m_name.c_str(), false);
    if (file == INVALID_HANDLE_VALUE) {
      logPrint("Failed to create file %s\n", m_name.c_str());
      result = false;
      break;
    }
    CloseHandle(file);
    if (m_listener != nullptr) m_listener->fileCreated(int(i));
  }
  const DWORD bytes = result && m_fileCount != 0 ? fileBytes() : 0;
  for (DWORD i = 0; result && i < m_fileCount; ++i) {
    m_currentIndex = m_firstIndex + int(i);
    formatName();
    HANDLE file = CreateFileA(m_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      logPrint("Failed to open file %s\n", m_name.c_str());
      result = false;
      break;
    }
    LARGE_INTEGER size;
    size.QuadPart = LONGLONG(bytes);
    const bool sized = SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    if (!sized) {
      logPrint("Failed to set file size %s\n", m_name.c_str());
      result = false;
      break;
    }
    if (m_listener != nullptr) m_listener->fileSized(int(i));
  }
  // The loops have moved the name on; openNextHandle opens whatever m_name holds, so it must be
  // the first file again.
  m_currentIndex = m_firstIndex;
  formatName();
  m_writeMode = 1;
  m_error = 0;
  return result;
}

// Under the lock.
void SequentialFile::openNextHandle() {
  HANDLE file;
  if (m_writeMode) {
    // Creating truncates, so a pooled file stays empty until its frame is written. These handles
    // are overlapped, and writes on them need an OVERLAPPED record; the read handles below are
    // synchronous.
    file = createFrameFile(m_name.c_str(), true);
  } else if (!tffa::isFileOrAbsent(m_name.c_str())) {
    file = INVALID_HANDLE_VALUE;
  } else {
    file = CreateFileA(m_name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) {
    // Name and index stay put, and fillPool opens nothing more until openForWrite, seekFrame or
    // resetMode clears the error. Handles already in the pool can still be taken.
    m_error = 1;
    return;
  }
  m_ready.push_back(new FileHandle(file, m_name, m_currentIndex));
  formatName();
}

// Under the lock.
void SequentialFile::fillPool() {
  while (m_ready.size() < kPoolSize) {
    if (!m_ready.empty() && m_digits == 0) break;
    if (m_error) break;
    // The index is one past the name, so the last file still passes: with first 10 and count 3,
    // file 12 has index 13 and is opened, while file 13 has index 14 and stops the loop.
    if (m_fileCount != 0 && INT64(m_firstIndex) + INT64(m_fileCount) < INT64(m_currentIndex)) break;
    openNextHandle();
  }
}

void SequentialFile::closeAll() {
  Lock lock(m_lock);
  for (FileHandle* file : m_ready) m_used.push_back(file);
  m_ready.clear();
  // Deleting an entry closes its handle. One that was taken and not yet put back is in neither
  // list and stays open.
  for (FileHandle* file : m_used) delete file;
  m_used.clear();
}

bool SequentialFile::takeNext(FileHandle** out) {
  bool empty;
  {
    Lock lock(m_lock);
    empty = m_ready.empty();
  }
  // Used handles are closed here in one batch, not after each frame.
  if (empty) {
    closeAll();
    Lock lock(m_lock);
    fillPool();
  }
  Lock lock(m_lock);
  if (m_ready.empty()) return false;
  *out = m_ready.front();
  m_ready.pop_front();
  return true;
}

void SequentialFile::putUsed(FileHandle* file) {
  Lock lock(m_lock);
  m_used.push_back(file);
}

bool SequentialFile::writeNext(Info* request) {
  FileHandle* file = nullptr;
  if (!takeNext(&file)) return false;
  const bool ok = writeFile(*file, request);
  if (!ok) {
    // A frame that was not written whole leaves no file behind: the sequence
    // ends with its last good frame, never with an empty or cut-short one.
    if (file->file != INVALID_HANDLE_VALUE) CloseHandle(file->file);
    // Keeps the FileHandle destructor from closing the handle a second time.
    file->file = INVALID_HANDLE_VALUE;
    if (DeleteFileA(file->name.c_str()) && m_listener != nullptr) m_listener->fileDeleted(file->index - 1);
  }
  putUsed(file);
  return ok;
}

bool SequentialFile::readNext(Info* request) {
  FileHandle* file = nullptr;
  if (!takeNext(&file)) return false;
  const bool ok = readFile(*file, request);
  putUsed(file);
  return ok;
}

bool SequentialFile::seekFrame(INT64 frame) {
  {
    // A single file that is already open: nothing to do. (For a numbered
    // sequence the name buffer runs ahead of the pool, so the same test would
    // wrongly take a frame far ahead for the next one.)
    Lock lock(m_lock);
    if (m_digits == 0 && !m_ready.empty() && INT64(m_firstIndex) + frame == INT64(m_currentIndex)) {
      formatName();
      return true;
    }
  }
  if (frame < 0 || frame > INT64(m_fileCount)) return false;
  closeAll();
  Lock lock(m_lock);
  m_currentIndex = m_firstIndex + int(frame);
  formatName();
  // Must be cleared before the pool is filled, or openNextHandle would truncate the files to be
  // read.
  m_writeMode = 0;
  m_error = 0;
  // A file that cannot be opened does not change the result here; it sets m_error, and the next
  // readNext fails.
  openNextHandle();
  fillPool();
  return true;
}

bool SequentialFile::closeWrite() {
  std::vector<int> doomed;
  {
    Lock lock(m_lock);
    // Counts the files taken from the pool; the 1 is the name formatted ahead. With first 10,
    // count 5, three taken and two still ready, the index is 16, so 16 - 10 - 2 - 1 = 3, and files
    // 13 and 14 are deleted.
    const INT64 written = INT64(m_currentIndex) - m_firstIndex - INT64(m_ready.size()) - 1;
    if (m_fileCount != 0 && m_digits > 0) {
      for (INT64 n = INT64(m_firstIndex) + std::max<INT64>(written, 0); n < INT64(m_firstIndex) + m_fileCount;
           ++n)
        doomed.push_back(int(n));
    } else {
      for (const FileHandle* file : m_ready) doomed.push_back(file->index - 1);
      // The first file of a numbered sequence was made when the writing
      // opened; with no frame written it is still empty and goes as well.
      if (m_digits > 0 && written <= 0) doomed.push_back(m_firstIndex);
    }
  }
  // The write handles share nothing, so the files cannot be deleted until they are closed.
  closeAll();
  for (int number : doomed) {
    m_currentIndex = number;
    formatName();
    DeleteFileA(m_name.c_str());
    if (m_listener != nullptr) m_listener->fileDeleted(m_currentIndex);
  }
  m_currentIndex = 0;
  return endWrite();
}

bool SequentialFile::closeRead() {
  closeAll();
  m_currentIndex = 0;
  return endRead();
}

void SequentialFile::resetMode() {
  m_writeMode = 0;
  m_error = 0;
}

namespace tffa {

namespace {

BOOL systemWrite(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED ov) {
  return WriteFile(file, buffer, bytes, done, ov);
}
BOOL systemCancel(HANDLE file, LPOVERLAPPED ov) { return CancelIoEx(file, ov); }
BOOL systemResult(HANDLE file, LPOVERLAPPED ov, LPDWORD done, BOOL wait) {
  return GetOverlappedResult(file, ov, done, wait);
}

FrameWriteCalls g_calls = {systemWrite, systemCancel, systemResult};

}  // namespace

FrameWriteCalls setFrameWriteCallsForTesting(const FrameWriteCalls& calls) {
  const FrameWriteCalls previous = g_calls;
  // A null entry puts the system call back.
  g_calls.write = calls.write != nullptr ? calls.write : systemWrite;
  g_calls.cancel = calls.cancel != nullptr ? calls.cancel : systemCancel;
  g_calls.result = calls.result != nullptr ? calls.result : systemResult;
  return previous;
}

bool writeWholeFile(HANDLE file, const void* buffer, DWORD bytes, OVERLAPPED& ov, DWORD timeoutMs) {
  // A copy, so that one write uses the same set of calls from start to end.
  const FrameWriteCalls calls = g_calls;
  // The record is reused for each write; hEvent is left alone and must already hold the caller's
  // event. Offset 0 puts the data at the start of the file.
  ov.Internal = 0;
  ov.InternalHigh = 0;
  ov.Offset = 0;
  ov.OffsetHigh = 0;
  DWORD done = 0;
  if (calls.write(file, buffer, bytes, &done, &ov)) return done == bytes;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(ov.hEvent, timeoutMs) != WAIT_OBJECT_0) {
    // Still in flight: it must be over before the buffer and the record are
    // used again.
    logPrint("ERROR frame write not done in %u ms, cancelled\n", timeoutMs);
    calls.cancel(file, &ov);
    // Cancelling only asks for the end; this call waits for it. A write that still completes in
    // the meantime is reported as failed all the same.
    calls.result(file, &ov, &done, TRUE);
    return false;
  }
  if (!calls.result(file, &ov, &done, TRUE)) return false;
  return done == bytes;
}

TFFA_VideoFrameInfo* frameRequest(Info* request) {
  if (request == nullptr) return nullptr;
  if (request->kind != kInfoVideoFrame && request->kind != kInfoQTFrame && request->kind != kInfoDPXFrame)
    return nullptr;
  return static_cast<TFFA_VideoFrameInfo*>(request);
}

DWORD requestTimeCode(const Info* request) {
  // The const_cast only lets frameRequest be reused; nothing is changed through it.
  const TFFA_VideoFrameInfo* frame = frameRequest(const_cast<Info*>(request));
  return frame != nullptr ? frame->timeCode : TFFA_NO_TIME_CODE;
}

DWORD sequenceSectorSize(const char* path) { return DWORD(sectorSizeOfPath(path)); }

void* allocateHeaderBlock(size_t bytes) {
  // The block starts on a page boundary and is zero-filled. It must go back through
  // freeHeaderBlock, not free or delete.
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void freeHeaderBlock(void* block) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace tffa
