// The audio level meter, a worker thread (ActiveWorker.h) that turns the
// preview path's samples into meter readings.
#pragma once

#include <windows.h>

#include <atomic>

#include "ActiveWorker.h"

// The level meter: the preview path puts each frame's samples into a ring and
// the worker turns them into eight meter readings per video frame, taking
// samples at the pace a 48 kHz clock makes them.
class AudioWorker : public ActiveWorker {
 public:
  static constexpr UINT32 kCapacity = 240000;  // sample frames
  // Channels a frame may interleave: the card's sixteen.
  static constexpr int kMaxChannels = 16;
  static constexpr int kMeters = 8;

  AudioWorker();
  ~AudioWorker() override;

  // Takes the video mode's rate from the settings, clears the counts, starts.
  void start() override;
  // Stops, sets the levels to 0 and shows them, empties the ring.
  void stop(bool waitIdle) override;
  void workCycle() override;

  // 2, 3 or 4 bytes a sample.
  void setSampleSize(int bytes);
  // The channels each sample frame interleaves, in ascending order (bits
  // past the sixteenth are ignored). The meters show the set channels below
  // 8. Nothing changes for the current mask.
  void setChannelMask(int mask);
  // Copies up to frameCount sample frames into the ring (in at most two
  // pieces, wrapping once); the rest is dropped.
  void putSamples(const void* samples, UINT32 frameCount);

  // The meter reading of a peak at a sample size (0 to 100).
  static unsigned meterReading(UINT32 peak, int bytesPerSample);

  // For tests.
  const unsigned* levels() const { return m_levels; }
  int activeCount() const { return m_activeCount.load(); }
  int activeChannel(int index) const { return m_activeList[index]; }
  UINT32 readPosition();
  UINT32 writePosition();
  void setPositionsForTest(UINT32 read, UINT32 write);
  UINT32 cycleCount() const { return m_cycles.load(); }
  UINT32 consumed() const { return m_consumed.load(); }
  void setRateForTest(double scale, double fps) {
    m_rateScale = scale;
    m_fps = fps;
  }

 private:
  int stride() const { return m_activeCount.load() * m_bytesPerSample.load(); }
  void lockRing();
  void unlockRing();
  void raiseLevels(const BYTE* ring, UINT32 from, UINT32 count);

  BYTE* m_ring = nullptr;
  UINT32 m_read = 0;
  UINT32 m_write = 0;
  HANDLE m_ringLock = nullptr;
  unsigned m_levels[kMeters] = {};
  std::atomic<int> m_activeCount{8};
  std::atomic<int> m_mask{0xFF};
  // Per meter: its channel number, and where its sample sits in a frame.
  int m_activeList[kMeters] = {0, 1, 2, 3, 4, 5, 6, 7};
  int m_interleaveIndex[kMeters] = {0, 1, 2, 3, 4, 5, 6, 7};
  double m_rateScale = 1000;
  double m_fps = 25;
  std::atomic<UINT32> m_cycles{0};
  std::atomic<UINT32> m_consumed{0};
  std::atomic<int> m_bytesPerSample{2};
};
