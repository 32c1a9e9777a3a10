#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "io_object.h"

namespace tarn::win32 {

namespace {

struct IoPool {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::pair<void (*)(void*), void*>> work;
  int threads = 0;
  int idle = 0;
  static constexpr int kMaxThreads = 8;

  void Run() {
    std::unique_lock l(lock);
    for (;;) {
      ++idle;
      cv.wait(l, [&] { return !work.empty(); });
      --idle;
      auto item = work.front();
      work.pop_front();
      l.unlock();
      item.first(item.second);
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
  std::lock_guard l(p.lock);
  p.work.emplace_back(fn, arg);
  if (p.idle < int(p.work.size()) && p.threads < IoPool::kMaxThreads) {
    ++p.threads;
    std::thread([&p] { p.Run(); }).detach();
  }
  p.cv.notify_one();
}

}  // namespace tarn::win32
