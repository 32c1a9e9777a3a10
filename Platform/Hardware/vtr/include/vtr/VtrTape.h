// A videotape as the simulated deck holds it: a length in frames, a timecode
// standard, and the frames recorded on it, each at its tape position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tarnhw {

class VtrTape {
 public:
  // rate: timecode frames per second of the tape (24, 25, 30, 50, 60);
  // dropFrame: 30 or 60 drop-frame count. Positions count frames from 00:00:00:00.
  VtrTape(int rate, bool dropFrame, uint32_t lengthFrames);

  int Rate() const { return m_rate; }
  bool DropFrame() const { return m_dropFrame; }
  uint32_t Length() const { return m_length; }

  // BCD timecode word of a position (without flags).
  uint32_t TimecodeAt(uint32_t position) const;
  // Position of a BCD timecode word (flags masked off first).
  uint32_t PositionOf(uint32_t timecode) const;

  // The frame recorded at a position, or null where the tape is blank.
  const std::vector<uint8_t>* FrameAt(uint32_t position) const;
  void Record(uint32_t position, std::vector<uint8_t> frame);
  size_t RecordedFrames() const { return m_frames.size(); }
  const std::map<uint32_t, std::vector<uint8_t>>& Frames() const { return m_frames; }

 private:
  int m_rate;
  bool m_dropFrame;
  uint32_t m_length;
  std::map<uint32_t, std::vector<uint8_t>> m_frames;
};

}  // namespace tarnhw
