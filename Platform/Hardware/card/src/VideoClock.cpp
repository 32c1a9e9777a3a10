#include "card/VideoClock.h"

namespace tarnhw {

// What a scheduled event reaches: outlives the clock, so an event already
// taken off the queue when the clock goes finds it stopped.
struct VideoClock::Shared {
  std::atomic<uint64_t> generation{0};
  VideoClock* clock;
  std::recursive_mutex* lock;
  Handler handler;
};

VideoClock::VideoClock(EventScheduler& scheduler, std::recursive_mutex& cardLock, Handler handler)
    : m_scheduler(scheduler), m_shared(std::make_shared<Shared>()) {
  m_shared->clock = this;
  m_shared->lock = &cardLock;
  m_shared->handler = std::move(handler);
}

VideoClock::~VideoClock() {
  std::lock_guard l(*m_shared->lock);
  Stop();
}

void VideoClock::Start(int mode, int64_t startNs) {
  Stop();
  if (!FindVideoTiming(mode)) return;
  m_mode = mode;
  m_start = startNs;
  Schedule(m_shared->generation.load(), 0);
}

void VideoClock::Stop() {
  m_shared->generation++;
  if (m_pending) m_scheduler.Cancel(m_pending);
  m_pending = 0;
  m_mode = kNoVideoMode;
}

void VideoClock::Schedule(uint64_t generation, uint64_t index) {
  const VideoTiming& t = *FindVideoTiming(m_mode);
  // Event n falls one field period after event n-1; the first one a field
  // period after the start.
  const int64_t due = m_start + FieldEventTime(t, index + 1);
  std::weak_ptr<Shared> weak = m_shared;
  m_pending = m_scheduler.At(due, [weak, generation, index](int64_t dueNs) {
    auto shared = weak.lock();
    if (!shared || shared->generation.load() != generation) return;
    std::lock_guard l(*shared->lock);
    if (shared->generation.load() != generation) return;
    VideoClock& c = *shared->clock;
    const VideoTiming& timing = *FindVideoTiming(c.m_mode);
    const int per = EventsPerFrame(timing);
    FieldEvent e{index, index / uint64_t(per), per == 2 && (index & 1), per == 1, c.m_mode, dueNs};
    shared->handler(e);
    if (shared->generation.load() == generation) c.Schedule(generation, index + 1);
  });
}

}  // namespace tarnhw
