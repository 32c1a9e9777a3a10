// Machine-wide (per user) events, mutexes and semaphores: each lives in a
// POSIX shared memory block named after the object, holding a process-shared
// robust lock and the object's state. The block keeps a list of the processes
// holding it; the last one out (or the first one in after all holders died)
// starts it afresh.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "sync_internal.h"
#include "w2_common.h"
#include "windows.h"

namespace tarn::win32 {

namespace {

// Backs named sync objects that several processes of one user share, each with its state in a
// mapped shared memory block. OpenMachineWide creates or joins the block for a key, enters the
// process in the holder list and wraps the mapping in a SharedEvent, SharedMutex or
// SharedSemaphore. Those classes change the block under its own lock, then wake waiters of this
// process under the object's in-process lock. IsSignaledFor and Take lock nothing themselves, so
// their caller must hold the block through LockShared. Where both locks are held together, the
// in-process one is taken first.
constexpr uint32_t kReady = 0x54534E31;  // "TSN1"
constexpr int kMaxHolders = 64;
constexpr size_t kMaxName = 256;

enum : uint32_t { kEvent = 1, kMutex = 2, kSemaphore = 3 };

// This layout is shared memory between processes, so every process using a block must agree on it.
// It holds no pointers, since each process may map it at a different address.
struct Block {
  std::atomic<uint32_t> ready;
  uint32_t kind;
  char name[kMaxName];
  pthread_mutex_t lock;
  uint32_t dead;  // unlinked; openers must start over
  // A pid of 0 marks a free slot. Opening reuses slots whose process has ended, so the list limits
  // living holders, not opens over time.
  struct {
    int32_t pid;
    uint32_t handles;
  } holders[kMaxHolders];
  // Event
  uint32_t manual_reset;
  uint32_t signaled;
  // Mutex
  int32_t owner_pid;
  int32_t owner_tid;
  uint32_t recursion;
  uint32_t abandoned;
  // Semaphore
  int32_t count;
  int32_t maximum;
};

// A task that has ended but is not yet reaped (a zombie) counts as ended.
bool TaskRunning(const char* stat_path) {
  FILE* f = fopen(stat_path, "r");
  if (!f) return false;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The task name in parentheses may itself contain ')', so the state is looked for after the last
  // one: in "41 (a) b) Z 1" that yields 'Z'. A line that can't be parsed counts as running, so a
  // live holder is not dropped by mistake.
  const char* close_paren = strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ') return true;
  char state = close_paren[2];
  return state != 'Z' && state != 'X';
}

bool ProcessAlive(int32_t pid) {
  // Zero and negative pids must stop here, because kill() reads them as process groups or as every
  // process.
  if (pid <= 0) return false;
  if (pid == getpid()) return true;
  // Signal 0 delivers nothing and only tests for existence. Only ESRCH means gone; a permission
  // error still proves that the process exists. A zombie passes this test too, which is why the
  // stat file is read next.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  return TaskRunning(path);
}

bool ThreadAlive(int32_t pid, int32_t tid) {
  if (!ProcessAlive(pid)) return false;
  // tgkill also checks that the thread belongs to this process, so a thread id reused by another
  // process does not pass for the old owner.
  if (syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH) return false;
  char path[96];
  snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
  return TaskRunning(path);
}

uint32_t KindCode(ObjectKind k) {
  switch (k) {
    case ObjectKind::Event:
      return kEvent;
    case ObjectKind::Mutex:
      return kMutex;
    default:
      return kSemaphore;
  }
}

std::string ShmPath(const std::string& key) {
  // FNV-1a of the name; the name itself is kept in the block and compared.
  uint64_t h = 1469598103934665603ull;
  // Every process must derive the same path from the same key, so a change here would keep
  // processes with the old and the new form from meeting. The user id in the path keeps the users'
  // objects apart.
  for (unsigned char c : ScopedObjectName(key)) h = (h ^ c) * 1099511628211ull;
  char buf[96];
  snprintf(buf, sizeof buf, "/tarnfell-%u-sync-%016llx", unsigned(getuid()),
           static_cast<unsigned long long>(h));
  return buf;
}

void LockBlock(Block* b) {
  int rc = pthread_mutex_lock(&b->lock);
  // With EOWNERDEAD the lock is already held. Unlocking without marking it consistent would leave
  // the mutex unusable for everyone.
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&b->lock);  // a holder died mid-change; the state stands
}

// Sets everything except the name, the lock, `dead` and `ready`, so it can also restart a used
// block while its lock is held. It wipes the holder list, so callers must enter themselves
// afterwards.
void ResetState(Block* b, const SyncParams& p) {
  b->kind = KindCode(p.kind);
  b->manual_reset = p.manual_reset;
  b->signaled = p.initial_state;
  b->owner_pid = p.owner_tid ? int32_t(getpid()) : 0;
  b->owner_tid = int32_t(p.owner_tid);
  b->recursion = p.owner_tid ? 1 : 0;
  b->abandoned = 0;
  b->count = p.count;
  b->maximum = p.maximum;
  memset(b->holders, 0, sizeof b->holders);
}

// One process's view of a machine-wide object.
class SharedObject {
 public:
  // Takes over the mapping and the holder slot that OpenMachineWide has already filled; the
  // destructor gives both back.
  SharedObject(Block* b, std::string path) : b_(b), path_(std::move(path)) {}
  ~SharedObject() {
    LockBlock(b_);
    bool last = true;
    for (auto& h : b_->holders) {
      // The own slot is cleared before the others are judged, so this process never counts as a
      // remaining holder.
      if (h.pid == getpid()) h = {0, 0};
      if (h.pid && ProcessAlive(h.pid)) last = false;
    }
    if (last) {
      // Both steps happen under the block lock. A process that opened the path earlier and is
      // waiting for the lock then finds `dead` set and retries, instead of joining a block no one
      // else can reach.
      b_->dead = 1;
      shm_unlink(path_.c_str());
    }
    pthread_mutex_unlock(&b_->lock);
    munmap(b_, sizeof(Block));
  }
  Block* b_;
  std::string path_;
};

// After a change to the state: in-process waiters are handed the object at
// once; waiters in other processes see it on their next poll.
template <class T>
void WakeLocal(T* self) {
  std::lock_guard g(self->lock());
  self->WakeWaiters();
}

class SharedEvent : public EventBase, SharedObject {
 public:
  using SharedObject::SharedObject;
  bool IsShared() const override { return true; }
  void LockShared() override { LockBlock(b_); }
  void UnlockShared() override { pthread_mutex_unlock(&b_->lock); }
  bool IsSignaledFor(DWORD) override { return b_->signaled; }
  bool Take(DWORD) override {
    // An auto-reset event is used up by the one waiter that takes it; a manual-reset event stays
    // set. The result tells whether the object was abandoned, which applies only to mutexes.
    if (!b_->manual_reset) b_->signaled = 0;
    return false;
  }
  void Set() override {
    LockBlock(b_);
    b_->signaled = 1;
    pthread_mutex_unlock(&b_->lock);
    WakeLocal(this);
  }
  void Reset() override {
    LockBlock(b_);
    b_->signaled = 0;
    pthread_mutex_unlock(&b_->lock);
  }
  void Pulse() override {
    // The in-process lock is held from setting to clearing, while the block lock is released
    // around WakeWaiters. Set avoids the opposite lock order by leaving the block before
    // WakeLocal.
    std::lock_guard g(lock());
    LockBlock(b_);
    b_->signaled = 1;
    pthread_mutex_unlock(&b_->lock);
    WakeWaiters();
    LockBlock(b_);
    b_->signaled = 0;
    pthread_mutex_unlock(&b_->lock);
  }
};

class SharedMutex : public MutexBase, SharedObject {
 public:
  using SharedObject::SharedObject;
  bool IsShared() const override { return true; }
  void LockShared() override { LockBlock(b_); }
  void UnlockShared() override { pthread_mutex_unlock(&b_->lock); }
  bool IsSignaledFor(DWORD tid) override {
    // The owning thread may take the mutex again. Both ids are compared, since the block is shared
    // by processes.
    if (b_->owner_pid == getpid() && DWORD(b_->owner_tid) == tid) return true;
    // This test also changes state: ownership left by a dead thread is cleared here, and the next
    // Take reports it as abandoned. It covers processes that ended without running
    // OnOwnerThreadExit.
    if (b_->owner_pid != 0 && !ThreadAlive(b_->owner_pid, b_->owner_tid)) {
      // The owner ended (or its process did) without releasing.
      b_->owner_pid = b_->owner_tid = 0;
      b_->recursion = 0;
      b_->abandoned = 1;
    }
    return b_->owner_pid == 0;
  }
  bool Take(DWORD tid) override {
    if (b_->owner_pid == 0) {
      b_->owner_pid = getpid();
      b_->owner_tid = int32_t(tid);
      b_->recursion = 1;
      RecordOwner(tid, std::static_pointer_cast<Waitable>(Self()));
    } else {
      // Reached only by the owner, provided IsSignaledFor answered true first. Two takes bring
      // recursion to 2, so the first Release leaves 1 and the second frees the mutex.
      ++b_->recursion;
    }
    bool abandoned = b_->abandoned;
    // The flag is cleared as it is read, so a single taker learns of the abandonment.
    b_->abandoned = 0;
    return abandoned;
  }
  DWORD Release(DWORD tid) override {
    LockBlock(b_);
    if (b_->owner_pid != getpid() || DWORD(b_->owner_tid) != tid || b_->recursion == 0) {
      pthread_mutex_unlock(&b_->lock);
      return ERROR_NOT_OWNER;
    }
    bool free = --b_->recursion == 0;
    if (free) b_->owner_pid = b_->owner_tid = 0;
    pthread_mutex_unlock(&b_->lock);
    if (free) {
      ForgetOwner(tid, this);
      std::lock_guard g(lock());
      WakeWaiters();
    }
    return 0;
  }
  void OnOwnerThreadExit(DWORD tid) override {
    std::lock_guard g(lock());
    LockBlock(b_);
    // The thread may have released the mutex before it ended, and another may own it now; only its
    // own hold is cleared.
    if (b_->owner_pid == getpid() && DWORD(b_->owner_tid) == tid) {
      b_->owner_pid = b_->owner_tid = 0;
      b_->recursion = 0;
      b_->abandoned = 1;
    }
    pthread_mutex_unlock(&b_->lock);
    WakeWaiters();
  }

 private:
  std::shared_ptr<Object> Self() { return shared_from_this(); }
};

class SharedSemaphore : public SemaphoreBase, SharedObject {
 public:
  using SharedObject::SharedObject;
  bool IsShared() const override { return true; }
  void LockShared() override { LockBlock(b_); }
  void UnlockShared() override { pthread_mutex_unlock(&b_->lock); }
  bool IsSignaledFor(DWORD) override { return b_->count > 0; }
  bool Take(DWORD) override {
    --b_->count;
    return false;
  }
  DWORD Release(LONG n, LONG* previous) override {
    LockBlock(b_);
    // Subtracting avoids overflow in count + n. With maximum 5 and count 3, n = 2 is accepted and
    // n = 3 is refused with the count unchanged.
    if (n <= 0 || n > b_->maximum - b_->count) {
      pthread_mutex_unlock(&b_->lock);
      return ERROR_TOO_MANY_POSTS;
    }
    if (previous) *previous = b_->count;
    b_->count += n;
    pthread_mutex_unlock(&b_->lock);
    WakeLocal(this);
    return 0;
  }
};

// Must run once, before the block is marked ready. Sharing lets other processes use the lock, and
// robustness yields the EOWNERDEAD that LockBlock handles.
void InitLock(Block* b) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&b->lock, &a);
  pthread_mutexattr_destroy(&a);
}

Block* MapBlock(int fd) {
  void* p = mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Block*>(p);
}

}  // namespace

std::shared_ptr<Waitable> OpenMachineWide(const std::string& key, const SyncParams& p, bool create,
                                          bool* existed, DWORD* error) {
  // A key of at most 255 bytes leaves room for the terminator in the block's name field.
  if (key.empty() || key.size() >= kMaxName) {
    *error = ERROR_INVALID_NAME;
    return nullptr;
  }
  std::string path = ShmPath(key);
  for (int attempt = 0; attempt < 200; ++attempt) {
    Block* b = nullptr;
    bool fresh = false;
    // O_EXCL lets exactly one process become the creator; the others get EEXIST and join below. A
    // plain open skips creation with -1.
    int fd = create ? shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) : -1;
    if (fd >= 0) {
      if (ftruncate(fd, sizeof(Block)) != 0 || !(b = MapBlock(fd))) {
        close(fd);
        shm_unlink(path.c_str());
        *error = ERROR_NO_SYSTEM_RESOURCES;
        return nullptr;
      }
      close(fd);
      InitLock(b);
      // No terminator is copied: ftruncate filled the new block with zeros, so the byte after the
      // name is already 0.
      memcpy(b->name, key.data(), key.size());
      ResetState(b, p);
      b->holders[0] = {int32_t(getpid()), 1};
      // Must come last. The release store pairs with the acquire loads of openers, so whoever sees
      // kReady also sees the finished lock, name and state.
      b->ready.store(kReady, std::memory_order_release);
      fresh = true;
    } else {
      if (create && errno != EEXIST) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
      }
      fd = shm_open(path.c_str(), O_RDWR, 0600);
      if (fd < 0) {
        if (errno == ENOENT && create) continue;  // removed meanwhile: create it
        *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return nullptr;
      }
      struct stat st;
      if (fstat(fd, &st) != 0 || size_t(st.st_size) < sizeof(Block)) {
        // Being set up by its creator (or the creator died doing so).
        close(fd);
        // Attempts 0 to 100 only wait, about 1 ms each. After that the undersized block is
        // removed, so a later attempt can create a new one.
        if (attempt > 100) shm_unlink(path.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      b = MapBlock(fd);
      close(fd);
      if (!b) {
        *error = ERROR_NO_SYSTEM_RESOURCES;
        return nullptr;
      }
      int spins = 0;
      // Allows the creator at least about 100 ms (1000 waits of 100 microseconds). If the block is
      // still not ready, its path is removed and the attempt starts over.
      while (b->ready.load(std::memory_order_acquire) != kReady && spins++ < 1000)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (b->ready.load(std::memory_order_acquire) != kReady) {
        munmap(b, sizeof(Block));
        shm_unlink(path.c_str());
        continue;
      }
      LockBlock(b);
      if (b->dead) {
        pthread_mutex_unlock(&b->lock);
        munmap(b, sizeof(Block));
        continue;
      }
      // Two keys can hash to the same path. The stored name tells them apart, and the later key is
      // refused rather than given a foreign object.
      if (strncmp(b->name, key.c_str(), kMaxName) != 0) {
        pthread_mutex_unlock(&b->lock);
        munmap(b, sizeof(Block));
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      bool live = false;
      for (auto& h : b->holders) {
        if (h.pid && !ProcessAlive(h.pid)) h = {0, 0};
        if (h.pid) live = true;
      }
      if (!live) {
        // Every holder died: the object is gone; this open starts it afresh.
        if (!create) {
          b->dead = 1;
          shm_unlink(path.c_str());
          pthread_mutex_unlock(&b->lock);
          munmap(b, sizeof(Block));
          *error = ERROR_FILE_NOT_FOUND;
          return nullptr;
        }
        // The kind is reset too, so a name left by dead processes can return as another kind and
        // still pass the check below.
        ResetState(b, p);
        fresh = true;
      }
      if (b->kind != KindCode(p.kind)) {
        pthread_mutex_unlock(&b->lock);
        munmap(b, sizeof(Block));
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      bool placed = false;
      for (auto& h : b->holders)
        if (!placed && h.pid == 0) {
          h = {int32_t(getpid()), 1};
          placed = true;
        }
      pthread_mutex_unlock(&b->lock);
      if (!placed) {
        munmap(b, sizeof(Block));
        *error = ERROR_NO_SYSTEM_RESOURCES;
        return nullptr;
      }
    }
    *existed = !fresh;
    // From here the returned object owns the mapping and the slot. `existed` is true only when a
    // block with a living holder was joined.
    switch (p.kind) {
      case ObjectKind::Event:
        return std::make_shared<SharedEvent>(b, path);
      case ObjectKind::Mutex:
        return std::make_shared<SharedMutex>(b, path);
      default:
        return std::make_shared<SharedSemaphore>(b, path);
    }
  }
  *error = ERROR_NO_SYSTEM_RESOURCES;
  return nullptr;
}

}  // namespace tarn::win32
