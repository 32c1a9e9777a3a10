// Disk files: CreateFile and the calls on file handles.
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "io_object.h"
#include "tarn/paths.h"
#include "w2_common.h"
#include "win32/file.h"

namespace tarn::win32 {

namespace {

// ---- In-process share-mode table --------------------------------------------

struct ShareEntry {
  // Never 0 for a listed entry, as next_id starts at 1; AcquireShare and ReleaseShare use 0 for no
  // entry.
  uint64_t id;
  bool read, write, del;
  DWORD share;
};

struct ShareTable {
  std::mutex lock;
  // Keyed by device and inode, so opens through different paths or hard links to the same file
  // meet in one list.
  std::map<std::pair<dev_t, ino_t>, std::vector<ShareEntry>> files;
  uint64_t next_id = 1;
};

ShareTable& Shares() {
  static auto* table = new ShareTable;
  return *table;
}

// Tested both ways: what each open wants must be shared by the other. If a reader sharing only
// FILE_SHARE_READ holds the file, a new writer conflicts even when the writer itself shares
// everything.
bool Conflicts(const ShareEntry& a, const ShareEntry& b) {
  return (a.read && !(b.share & FILE_SHARE_READ)) || (a.write && !(b.share & FILE_SHARE_WRITE)) ||
         (a.del && !(b.share & FILE_SHARE_DELETE)) || (b.read && !(a.share & FILE_SHARE_READ)) ||
         (b.write && !(a.share & FILE_SHARE_WRITE)) || (b.del && !(a.share & FILE_SHARE_DELETE));
}

}  // namespace

// Registers an open of (dev, ino); 0 and ERROR_SHARING_VIOLATION when it
// conflicts with an open already held in this process.
uint64_t AcquireShare(dev_t dev, ino_t ino, bool read, bool write, bool del, DWORD share) {
  ShareTable& t = Shares();
  std::lock_guard l(t.lock);
  ShareEntry e{0, read, write, del, share};
  auto& list = t.files[{dev, ino}];
  for (const ShareEntry& other : list) {
    if (Conflicts(e, other)) {
      if (list.empty()) t.files.erase({dev, ino});
      SetLastError(ERROR_SHARING_VIOLATION);
      return 0;
    }
  }
  e.id = t.next_id++;
  list.push_back(e);
  return e.id;
}

void ReleaseShare(dev_t dev, ino_t ino, uint64_t id) {
  if (!id) return;
  ShareTable& t = Shares();
  std::lock_guard l(t.lock);
  auto it = t.files.find({dev, ino});
  if (it == t.files.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const ShareEntry& e) { return e.id == id; }), list.end());
  if (list.empty()) t.files.erase(it);
}

// True when some open of the file in this process does not share deletion.
bool HeldWithoutDeleteShare(dev_t dev, ino_t ino) {
  ShareTable& t = Shares();
  std::lock_guard l(t.lock);
  auto it = t.files.find({dev, ino});
  if (it == t.files.end()) return false;
  for (const ShareEntry& e : it->second) {
    if (!(e.share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

// The sector size of the file system that holds a path: the alignment every
// unbuffered transfer there keeps. It is the file system's direct-I/O
// alignment: the larger of the least offset and buffer alignment the kernel
// accepts (statx, where the kernel reports it) and the file system's block
// size. The kernel takes writes that start inside a block, but the file system
// then zeroes and serialises them (ext4: about 8x slower per byte). A path that
// does not exist yet answers for the nearest folder above it that does.
DWORD SectorSizeOfPath(const std::string& posix_path) {
  // v & (v - 1) is 0 just for powers of two: 4096 passes, 6144 leaves 4096 and fails. Values that
  // fail are ignored, not rounded.
  auto usable = [](uint64_t v) { return v >= 512 && v <= 65536 && (v & (v - 1)) == 0; };
  std::string p = posix_path.empty() ? std::string(".") : posix_path;
  for (;;) {
    struct statx sx {};
    if (syscall(SYS_statx, AT_FDCWD, p.c_str(), 0, STATX_DIOALIGN | STATX_BASIC_STATS, &sx) == 0) {
      uint64_t sector = 512;
      if (sx.stx_mask & STATX_DIOALIGN) {
        if (usable(sx.stx_dio_offset_align)) sector = std::max<uint64_t>(sector, sx.stx_dio_offset_align);
        if (usable(sx.stx_dio_mem_align)) sector = std::max<uint64_t>(sector, sx.stx_dio_mem_align);
      }
      // With a direct-I/O alignment of 512 and a block size of 4096 the answer is 4096. Taking the
      // largest is enough, since a smaller power of two divides a larger one.
      if (usable(sx.stx_blksize)) sector = std::max<uint64_t>(sector, sx.stx_blksize);
      return DWORD(sector);
    }
    // Only a missing path moves up to its parent. Any other error, or nothing left above, settles
    // for 512.
    if (errno != ENOENT || p == "/" || p == ".") return 512;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    // "/data/new/f" tries "/data/new", then "/data"; a bare "f" goes to "." and "/f" to "/".
    p = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash);
  }
}

namespace {

class FileObject;

struct FileRequest {
  // Keeps the descriptor open while the request is queued or running, even after the handle is
  // closed. As the file's pending_ list holds the request in turn, the two form a cycle until
  // RunRequest or Cancel unlists the request.
  std::shared_ptr<FileObject> file;
  HANDLE handle;
  std::thread::id thread;
  OVERLAPPED* ov;
  bool write;
  void* buffer;
  DWORD length;
  uint64_t offset;
  // RunRequest and Cancel both try to leave 0 by compare and exchange, so exactly one of them
  // reports through the record. A request that has reached 1 can no longer be cancelled.
  std::atomic<int> state{0};  // 0 queued, 1 running, 2 cancelled
};

class FileObject : public IoObject {
 public:
  FileObject(int fd, std::string path, DWORD flags, bool direct, DWORD sector, dev_t dev, ino_t ino, uint64_t share_id)
      : IoObject(ObjectKind::File),
        fd_(fd),
        path_(std::move(path)),
        flags_(flags),
        direct_(direct),
        sector_(sector),
        dev_(dev),
        ino_(ino),
        share_id_(share_id) {}

  ~FileObject() override {
    // Unlinks while the share entry still stands, so that a conflicting open in this process stays
    // refused until the name is gone.
    if (flags_ & FILE_FLAG_DELETE_ON_CLOSE) unlink(path_.c_str());
    ReleaseShare(dev_, ino_, share_id_);
    close(fd_);
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool overlapped() const { return flags_ & FILE_FLAG_OVERLAPPED; }
  bool unbuffered() const { return flags_ & FILE_FLAG_NO_BUFFERING; }
  bool direct() const { return direct_; }
  DWORD sector() const { return sector_; }

  // Applies to any handle opened with FILE_FLAG_NO_BUFFERING, also when the open fell back to
  // buffered I/O. With a sector of 4096, offset 8192 and length 4096 pass for a buffer on a 4096
  // boundary, and length 100 fails with ERROR_INVALID_PARAMETER.
  bool CheckAlignment(const void* buffer, DWORD length, uint64_t offset) const {
    if (!unbuffered()) return true;
    if (reinterpret_cast<uintptr_t>(buffer) % sector_ || length % sector_ || offset % sector_) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    return true;
  }

  BOOL Read(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override {
    return Transfer(h, false, buffer, length, done, ov);
  }
  BOOL Write(HANDLE h, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override {
    return Transfer(h, true, const_cast<void*>(buffer), length, done, ov);
  }

  BOOL Cancel(HANDLE h, const OVERLAPPED* ov, bool this_thread_only) override {
    std::vector<std::shared_ptr<FileRequest>> hit;
    {
      std::lock_guard l(lock_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        auto& r = *it;
        bool match = r->handle == h && (!ov || r->ov == ov) &&
                     (!this_thread_only || r->thread == std::this_thread::get_id());
        int queued = 0;
        // Fails for a request that a worker has already started; that one stays listed and runs to
        // its end.
        if (match && r->state.compare_exchange_strong(queued, 2)) {
          hit.push_back(r);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& r : hit) io::Complete(r->ov, io::StatusFromError(ERROR_OPERATION_ABORTED), 0);
    // Naming a record that is unknown, running or finished is an error; a cancel without a record
    // succeeds even when nothing was queued.
    if (ov && hit.empty()) {
      SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
    return TRUE;
  }

  void OnHandleClosed(HANDLE h) override { Cancel(h, nullptr, false); }

  BOOL Flush() override {
    // fsync gives EINVAL for descriptors that cannot be synced, which counts as success here.
    if (fsync(fd_) != 0 && errno != EINVAL) {
      SetErrorFromErrno(errno);
      return FALSE;
    }
    return TRUE;
  }

  std::mutex& position_lock() { return position_lock_; }

 private:
  // Moves bytes at `offset`; answers the count and the Win32 error.
  DWORD Move(bool write, void* buffer, DWORD length, uint64_t offset, DWORD* error) {
    DWORD total = 0;
    *error = write ? ChargeFolderSpace(path_, fd_, offset, length) : ERROR_SUCCESS;
    // The whole length is charged up front, so a write beyond the folder's limit moves no bytes
    // instead of a part.
    if (*error != ERROR_SUCCESS) return 0;
    while (total < length) {
      ssize_t n = write ? pwrite(fd_, static_cast<char*>(buffer) + total, length - total, off_t(offset + total))
                        : pread(fd_, static_cast<char*>(buffer) + total, length - total, off_t(offset + total));
      if (n < 0) {
        // A call interrupted by a signal before any byte moved is retried; other errors end the
        // loop, and the caller still gets the count moved so far.
        if (errno == EINTR) continue;
        *error = ErrorFromErrno(errno);
        break;
      }
      if (n == 0) break;  // end of file
      total += DWORD(n);
      // An unbuffered transfer stops at a short count (the end of the file).
      if (direct_ && !write) break;
    }
    return total;
  }

  BOOL Transfer(HANDLE h, bool write, void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) {
    if (done) *done = 0;
    if (!ov && !done) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    if (!buffer && length) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
    if (overlapped()) {
      if (!ov) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      uint64_t offset = (uint64_t(ov->OffsetHigh) << 32) | ov->Offset;
      // Checked before the record is marked, so a refused call queues nothing and leaves the
      // record as it was.
      if (!CheckAlignment(buffer, length, offset)) return FALSE;
      auto req = std::make_shared<FileRequest>();
      req->file = std::static_pointer_cast<FileObject>(shared_from_this());
      req->handle = h;
      req->thread = std::this_thread::get_id();
      req->ov = ov;
      req->write = write;
      req->buffer = buffer;
      req->length = length;
      req->offset = offset;
      // The record is marked and the request listed before the hand-over, because a worker may
      // finish it before SubmitIoWork returns. Marking later would overwrite the result, and
      // listing later would leave an entry that nobody removes.
      io::MarkPending(ov);
      {
        std::lock_guard l(lock_);
        pending_.push_back(req);
      }
      // The worker takes a plain pointer, so a shared pointer on the heap carries the ownership;
      // RunRequest deletes it on each path.
      auto* holder = new std::shared_ptr<FileRequest>(req);
      SubmitIoWork(&FileObject::RunRequest, holder);
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    // Synchronous handle: at the current position, or at the record's offset.
    std::lock_guard pl(position_lock_);
    // position_lock_ is held from reading the position to setting it again, so two threads that
    // rely on the position do not both start from the same place.
    uint64_t offset;
    if (ov) {
      offset = (uint64_t(ov->OffsetHigh) << 32) | ov->Offset;
    } else {
      off_t cur = lseek(fd_, 0, SEEK_CUR);
      if (cur < 0) {
        SetErrorFromErrno(errno);
        return FALSE;
      }
      offset = uint64_t(cur);
    }
    if (!CheckAlignment(buffer, length, offset)) return FALSE;
    DWORD error;
    DWORD n = Move(write, buffer, length, offset, &error);
    // A call with an explicit offset moves the position too: 100 bytes at offset 4096 leave it at
    // 4196. After an error it moves past the bytes that did transfer.
    lseek(fd_, off_t(offset + n), SEEK_SET);
    if (done) *done = n;
    if (ov) {
      // A read that finds no data is ERROR_HANDLE_EOF when there is a record; without one the call
      // returns TRUE with a count of 0. Asking for 0 bytes is not an end of file.
      NTSTATUS st = error ? io::StatusFromError(error)
                          : (!write && n == 0 && length ? io::StatusFromError(ERROR_HANDLE_EOF) : io::kStatusSuccess);
      io::Complete(ov, st, n);
      if (st != io::kStatusSuccess) {
        SetLastError(io::ErrorFromStatus(st));
        return FALSE;
      }
      return TRUE;
    }
    if (error) {
      SetLastError(error);
      return FALSE;
    }
    return TRUE;
  }

  static void RunRequest(void* arg) {
    std::unique_ptr<std::shared_ptr<FileRequest>> holder(static_cast<std::shared_ptr<FileRequest>*>(arg));
    FileRequest& r = **holder;
    int queued = 0;
    // Cancel answers for the record, which the caller may already have reused or freed, so it is
    // not touched here. Leaving frees the holder and with it the request's hold on the file.
    if (!r.state.compare_exchange_strong(queued, 1)) return;  // cancelled before it started
    DWORD error;
    DWORD n = r.file->Move(r.write, r.buffer, r.length, r.offset, &error);
    {
      // The block ends before the file is let go, since that may destroy the FileObject and this
      // mutex with it.
      std::lock_guard l(r.file->lock_);
      r.file->pending_.remove(*holder);
    }
    NTSTATUS st = error ? io::StatusFromError(error)
                        : (!r.write && n == 0 && r.length ? io::StatusFromError(ERROR_HANDLE_EOF) : io::kStatusSuccess);
    // Let go of the file before the caller hears of the completion: when its
    // handle is already closed, the file (and its sharing) goes now, so an
    // immediate reopen of the same path succeeds.
    r.file.reset();
    io::Complete(r.ov, st, n);
  }

  int fd_;
  std::string path_;
  DWORD flags_;
  bool direct_;
  DWORD sector_;
  dev_t dev_;
  ino_t ino_;
  uint64_t share_id_;
  std::mutex lock_;
  // Guards the descriptor's file position; SetFilePointerEx and SetEndOfFile take it too.
  // Overlapped transfers use pread and pwrite at their own offset and do without it.
  std::mutex position_lock_;
  std::list<std::shared_ptr<FileRequest>> pending_;
};

// GENERIC_EXECUTE counts as read access, both for the open mode and for the share check.
constexpr DWORD kReadAccess = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | GENERIC_EXECUTE;
constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

HANDLE OpenDiskFile(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  std::optional<std::string> mapped = paths::ToPosix(name);
  if (!mapped) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string& path = *mapped;
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  bool want_read = access & kReadAccess;
  bool want_write = access & kWriteAccess;
  bool want_delete = access & DELETE;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition == TRUNCATE_EXISTING && !want_write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  struct stat st;
  // Remembered from before the open, since O_CREAT hides whether the file was already there; the
  // truncation and the final ERROR_ALREADY_EXISTS depend on it.
  bool existed = stat(path.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || want_write || disposition == CREATE_NEW) {
      SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  int oflags = O_CLOEXEC;
  oflags |= want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    // No O_TRUNC here: CREATE_ALWAYS empties the file only after the share check, or a refused
    // open would already have destroyed the contents another handle relies on.
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    default: break;
  }
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  bool unbuffered = flags & FILE_FLAG_NO_BUFFERING;
  bool direct = false;
  int fd = -1;
  if (unbuffered && !(existed && S_ISDIR(st.st_mode))) {
    fd = open(path.c_str(), oflags | O_DIRECT, 0666);
    if (fd >= 0) {
      direct = true;
    } else if (errno != EINVAL) {
      DWORD err = ErrorFromErrno(errno, &path);
      // CREATE_NEW on an existing file is to give ERROR_FILE_EXISTS, while ERROR_ALREADY_EXISTS is
      // the note on a successful open below.
      if (err == ERROR_ALREADY_EXISTS) err = ERROR_FILE_EXISTS;
      SetLastError(err);
      return INVALID_HANDLE_VALUE;
    }
    // EINVAL: the file system takes no direct I/O (tmpfs); buffered below,
    // with the same alignment rules enforced.
  }
  if (fd < 0) fd = open(path.c_str(), oflags, 0666);
  if (fd < 0) {
    DWORD err = ErrorFromErrno(errno, &path);
    if (err == ERROR_ALREADY_EXISTS) err = ERROR_FILE_EXISTS;
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  struct stat fst;
  // Identity comes from the descriptor, not from the earlier stat, as the path may have come to
  // name another file in between.
  if (fstat(fd, &fst) != 0) {
    SetErrorFromErrno(errno);
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  // Once this succeeds, and until the FileObject exists, each way out must give back both the
  // descriptor and the share entry.
  uint64_t share_id = AcquireShare(fst.st_dev, fst.st_ino, want_read, want_write, want_delete, share);
  if (!share_id) {
    close(fd);
    if (!existed && (oflags & O_CREAT)) unlink(path.c_str());
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && S_ISREG(fst.st_mode)) {
    if (ftruncate(fd, 0) != 0) {
      DWORD err = ErrorFromErrno(errno);
      ReleaseShare(fst.st_dev, fst.st_ino, share_id);
      close(fd);
      SetLastError(err);
      return INVALID_HANDLE_VALUE;
    }
  }
  DWORD sector = unbuffered ? SectorSizeOfPath(path) : 512;
  auto object = std::make_shared<FileObject>(fd, path, flags, direct, sector, fst.st_dev, fst.st_ino, share_id);
  HANDLE h = InsertObject(object);
  // Windows reports an existing file opened by CREATE_ALWAYS or OPEN_ALWAYS.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
  return h;
}

HANDLE CreateFileImpl(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int port = 0;
  // The prefix is four characters, and something must follow it. "\\.\COM3" opens port 3,
  // "\\.\Name" goes to a device provider, plain "com3:" is port 3 as well, and the rest are disk
  // paths. The disposition matters to disk files alone.
  if (name.size() > 4 && (name.rfind("\\\\.\\", 0) == 0 || name.rfind("//./", 0) == 0)) {
    std::string device = name.substr(4);
    if (ParseCommName(device, &port)) return OpenCommPort(port, access, share, flags);
    return OpenDeviceFile(device, access, share, flags);
  }
  if (ParseCommName(name, &port)) return OpenCommPort(port, access, share, flags);
  return OpenDiskFile(name, access, share, disposition, flags);
}

std::shared_ptr<FileObject> ReferenceFile(HANDLE h) {
  return ReferenceObjectAs<FileObject>(h, ObjectKind::File);
}

}  // namespace

int DupFileDescriptor(HANDLE h, bool* writable) {
  auto file = ReferenceFile(h);
  if (!file) return -1;
  int flags = fcntl(file->fd(), F_GETFL);
  *writable = (flags & O_ACCMODE) != O_RDONLY;
  // The duplicate belongs to the caller, shares the file position with the handle and is not
  // counted in the share table.
  int fd = fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) SetErrorFromErrno(errno);
  return fd;
}

bool ParseCommName(const std::string& name, int* number) {
  std::string n = name;
  if (!n.empty() && n.back() == ':') n.pop_back();
  // "com" and one to three digits, after an optional colon is dropped: "COM12:" gives 12.
  if (n.size() < 4 || n.size() > 6 || !EqualsNoCase(n.substr(0, 3), "com")) return false;
  int value = 0;
  for (size_t i = 3; i < n.size(); ++i) {
    if (n[i] < '0' || n[i] > '9') return false;
    value = value * 10 + (n[i] - '0');
  }
  // Leading zeros are refused, so a plain "COM01" is an ordinary file name to CreateFileImpl, as
  // is "COM256".
  if (value < 1 || value > 255 || n[3] == '0') return false;
  *number = value;
  return true;
}

std::shared_ptr<IoObject> ReferenceIoObject(HANDLE h) {
  std::shared_ptr<Object> o = ReferenceObject(h);
  if (!o) return nullptr;
  switch (o->kind()) {
    case ObjectKind::File:
    case ObjectKind::Device:
    case ObjectKind::CommPort: return std::static_pointer_cast<IoObject>(o);
    default: SetLastError(ERROR_INVALID_HANDLE); return nullptr;
  }
}

}  // namespace tarn::win32

using namespace tarn::win32;

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags, HANDLE) {
  if (!name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileImpl(name, access, share, disposition, flags);
}

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags, HANDLE) {
  if (!name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileImpl(Narrow(name), access, share, disposition, flags);
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED ov) {
  // The reference held here keeps the object alive for the call even if another thread closes the
  // handle.
  auto object = ReferenceIoObject(h);
  if (!object) {
    if (done) *done = 0;
    return FALSE;
  }
  return object->Read(h, buffer, length, done, ov);
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED ov) {
  auto object = ReferenceIoObject(h);
  if (!object) {
    if (done) *done = 0;
    return FALSE;
  }
  return object->Write(h, buffer, length, done, ov);
}

BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  if (!ov || !transferred) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The record alone tells the outcome; the handle is not looked at.
  if (io::StillPending(ov)) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    io::WaitForCompletion(ov);
  }
  *transferred = DWORD(__atomic_load_n(&ov->InternalHigh, __ATOMIC_ACQUIRE));
  // The status sits in the low 32 bits of a field as wide as a pointer. The count above is stored
  // even when the status is an error.
  NTSTATUS status = NTSTATUS(uint32_t(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE)));
  DWORD error = io::ErrorFromStatus(status);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CancelIo(HANDLE h) {
  auto object = ReferenceIoObject(h);
  if (!object) return FALSE;
  return object->Cancel(h, nullptr, true);
}

BOOL WINAPI CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  auto object = ReferenceIoObject(h);
  if (!object) return FALSE;
  return object->Cancel(h, ov, false);
}

BOOL WINAPI FlushFileBuffers(HANDLE h) {
  auto object = ReferenceIoObject(h);
  if (!object) return FALSE;
  return object->Flush();
}

BOOL WINAPI SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method) {
  auto file = ReferenceFile(h);
  if (!file) return FALSE;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard l(file->position_lock());
  off_t base = 0;
  if (whence == SEEK_CUR) base = lseek(file->fd(), 0, SEEK_CUR);
  if (whence == SEEK_END) {
    struct stat st;
    if (fstat(file->fd(), &st) != 0) {
      SetErrorFromErrno(errno);
      return FALSE;
    }
    base = st.st_size;
  }
  // Worked out first, so that a negative target is refused with the position unmoved. Size 100
  // with FILE_END and -20 gives 80; a target past the end is allowed and does not grow the file.
  long long target = static_cast<long long>(base) + distance.QuadPart;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  if (lseek(file->fd(), off_t(target), SEEK_SET) < 0) {
    SetErrorFromErrno(errno);
    return FALSE;
  }
  if (new_position) new_position->QuadPart = target;
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG distance_high, DWORD method) {
  LARGE_INTEGER d, result;
  if (distance_high) {
    // The low half is made unsigned, or its sign would spread over the high half: high 1 and low
    // 0x80000000 must give 0x180000000. Without a high half the distance is a signed 32-bit value.
    d.QuadPart = (static_cast<int64_t>(*distance_high) << 32) | uint32_t(distance);
  } else {
    d.QuadPart = distance;
  }
  if (!SetFilePointerEx(h, d, &result, method)) return INVALID_SET_FILE_POINTER;
  if (distance_high) {
    *distance_high = result.HighPart;
  } else if (result.QuadPart > 0xFFFFFFFFll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // 0xFFFFFFFF can be a valid low half and is also INVALID_SET_FILE_POINTER; the cleared error
  // lets the caller tell them apart.
  SetLastError(ERROR_SUCCESS);
  return result.LowPart;
}

BOOL WINAPI SetEndOfFile(HANDLE h) {
  auto file = ReferenceFile(h);
  if (!file) return FALSE;
  // Held throughout, so no synchronous transfer or seek on this handle moves the position between
  // reading it and changing the size.
  std::lock_guard l(file->position_lock());
  off_t pos = lseek(file->fd(), 0, SEEK_CUR);
  struct stat st;
  if (pos < 0 || fstat(file->fd(), &st) != 0) {
    SetErrorFromErrno(errno);
    return FALSE;
  }
  if (pos > st.st_size) {
    // Growing reserves the blocks, as Windows allocates the clusters: the file
    // is not left sparse, and a full disk fails here, not at a later write.
    const DWORD charged =
        ChargeFolderSpace(file->path(), file->fd(), uint64_t(st.st_size), uint64_t(pos - st.st_size));
    if (charged != ERROR_SUCCESS) {
      SetLastError(charged);
      return FALSE;
    }
    // Mode 0 also sets the new size. From size 100 to position 5000 it reserves 4900 bytes at
    // offset 100. Where the file system cannot reserve, ftruncate sets the size and leaves the new
    // part without blocks.
    int rc = fallocate(file->fd(), 0, st.st_size, pos - st.st_size);
    if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) rc = ftruncate(file->fd(), pos);
    if (rc != 0) {
      SetErrorFromErrno(errno);
      return FALSE;
    }
    return TRUE;
  }
  if (ftruncate(file->fd(), pos) != 0) {
    SetErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  auto file = ReferenceFile(h);
  if (!file) return FALSE;
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (fstat(file->fd(), &st) != 0) {
    SetErrorFromErrno(errno);
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE h, LPDWORD high) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) return INVALID_FILE_SIZE;
  if (high) *high = DWORD(size.HighPart);
  // Cleared for the same reason as in SetFilePointer: a low half of 0xFFFFFFFF equals
  // INVALID_FILE_SIZE.
  SetLastError(ERROR_SUCCESS);
  return size.LowPart;
}

DWORD WINAPI GetFileType(HANDLE h) {
  std::shared_ptr<Object> o = ReferenceObject(h);
  if (!o) return FILE_TYPE_UNKNOWN;
  switch (o->kind()) {
    case ObjectKind::File: SetLastError(ERROR_SUCCESS); return FILE_TYPE_DISK;
    case ObjectKind::Device:
    case ObjectKind::CommPort: SetLastError(ERROR_SUCCESS); return FILE_TYPE_CHAR;
    default: SetLastError(ERROR_INVALID_HANDLE); return FILE_TYPE_UNKNOWN;
  }
}

namespace tarn::win32 {
FILETIME FileTimeFromTimespec(const struct timespec& ts) {
  // 100 ns units since 1601-01-01.
  uint64_t t = (uint64_t(ts.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
  // The Unix epoch gives 116444736000000000, and each further second adds 10000000. The value is
  // then split into low and high halves.
  return FILETIME{DWORD(t), DWORD(t >> 32)};
}
}  // namespace tarn::win32

BOOL WINAPI GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
  auto file = ReferenceFile(h);
  if (!file) return FALSE;
  struct stat st;
  if (fstat(file->fd(), &st) != 0) {
    SetErrorFromErrno(errno);
    return FALSE;
  }
  if (creation) *creation = FileTimeFromTimespec(st.st_ctim);
  if (access) *access = FileTimeFromTimespec(st.st_atim);
  if (write) *write = FileTimeFromTimespec(st.st_mtim);
  return TRUE;
}
