#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "io_object.h"
#include "tarn/thread_priority.h"

namespace tarn::win32 {

namespace {

// A request is done at the priority of the thread that issued it, as a
// device does its requester's work: a capture writer's file writes must not
// wait behind the host's ordinary threads while the writer itself does not.
struct IoWork {
  void (*fn)(void*);
  void* arg;
  tarn::threads::HostScheduling scheduling;
};

struct IoPool {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<IoWork> work;
  int threads = 0;
  int idle = 0;
  static constexpr int kMaxThreads = 8;

  void Run() {
    tarn::threads::HostScheduling own = tarn::threads::CurrentScheduling();
    std::unique_lock l(lock);
    for (;;) {
      ++idle;
      cv.wait(l, [&] { return !work.empty(); });
      --idle;
      IoWork item = work.front();
      work.pop_front();
      l.unlock();
      if (!(item.scheduling == own)) {
        tarn::threads::ApplyToCurrent(item.scheduling);
        own = item.scheduling;
      }
      item.fn(item.arg);
      l.lock();
    }
  }
};

IoPool& Pool() {
  static IoPool* pool = new IoPool;  // its threads live until the process ends
  return *pool;
}

}  // namespace

void SubmitIoWork(void (*fn)(void*), void* arg) {
  IoPool& p = Pool();
  const tarn::threads::HostScheduling scheduling = tarn::threads::CurrentScheduling();
  std::lock_guard l(p.lock);
  p.work.push_back(IoWork{fn, arg, scheduling});
  if (p.idle < int(p.work.size()) && p.threads < IoPool::kMaxThreads) {
    ++p.threads;
    std::thread([&p] { p.Run(); }).detach();
  }
  p.cv.notify_one();
}

}  // namespace tarn::win32
