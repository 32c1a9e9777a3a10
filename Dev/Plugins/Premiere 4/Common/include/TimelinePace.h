// Workers whose work belongs to the card's timeline (the reader, the output
// engine, the playback preview) keep the pace of the layer's paced clock:
// while one of them has a frame due (woken by a free card buffer, a queued
// frame, a card sync or a time-out) the bench's clock waits for it, so the
// frame is read, written or drawn at the point of the timeline where it fell
// due however late the host runs the thread. On the real clock it changes
// nothing.
#pragma once

#include <tarn/clock.h>

#include <optional>

template <class Worker>
class KeepsTimelinePace : public Worker {
 public:
  using Worker::Worker;

  void onThreadStart() override {
    m_pace.emplace();
    Worker::onThreadStart();
  }
  void onThreadExit() override {
    Worker::onThreadExit();
    m_pace.reset();
  }

 private:
  // Made and ended on the worker's own thread.
  std::optional<tarn::clock::KeepPace> m_pace;
};
