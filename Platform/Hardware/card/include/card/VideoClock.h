// A video channel's clock: field events at the exact rational rate of its
// mode, on the bench's scheduler. Interlaced and segmented-frame modes give
// two events a frame (the second marked), progressive modes one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "card/EventScheduler.h"
#include "card/VideoModes.h"

namespace tarnhw {

struct FieldEvent {
  uint64_t index;    // events since the clock started
  uint64_t frame;    // frames since the clock started
  bool secondField;  // the second field (or segment) of a frame
  bool progressive;  // one event per frame
  int mode;
  int64_t dueNs;
};

class VideoClock {
 public:
  using Handler = std::function<void(const FieldEvent&)>;
  // The handler runs with `cardLock` held; Start and Stop are called with it
  // held too.
  VideoClock(EventScheduler& scheduler, std::recursive_mutex& cardLock, Handler handler);
  ~VideoClock();
  VideoClock(const VideoClock&) = delete;
  VideoClock& operator=(const VideoClock&) = delete;

  // (Re)starts at field 0 of `mode` from `startNs`; a mode without a row stops
  // the clock. Never waits: safe under the card's lock.
  void Start(int mode, int64_t startNs);
  void Stop();
  int Mode() const { return m_mode; }
  bool Running() const { return m_mode != kNoVideoMode; }

 private:
  struct Shared;
  void Schedule(uint64_t generation, uint64_t index);

  EventScheduler& m_scheduler;
  std::shared_ptr<Shared> m_shared;
  int m_mode = kNoVideoMode;
  int64_t m_start = 0;
  uint64_t m_pending = 0;
};

}  // namespace tarnhw
