// A videotape as the simulated deck holds it: a length in frames, a timecode
// standard, and the frames recorded on it, each at its tape position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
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

// A tape kept in a file, so that what one run records is there for the next
// and for a checker in another process. Little-endian words: "TFTAPE01", the
// rate, the drop-frame flag, the length in frames and the number of recorded
// frames; then each recorded frame in position order: its position, its size
// and its bytes.
constexpr size_t kTapeFileFrameLimit = 64u << 20;  // the largest frame a file may hold
std::vector<uint8_t> TapeFileBytes(const VtrTape& tape);
// The tape a file's bytes describe; null with the reason for anything that
// does not hold (a short or damaged file, positions out of order or past the
// tape's end, a frame above the limit).
std::unique_ptr<VtrTape> TapeFromFileBytes(const uint8_t* bytes, size_t size, std::string* error);
// Writes the file whole or not at all (a new file renamed over the old one).
bool WriteTapeFile(const VtrTape& tape, const std::string& path, std::string* error);
std::unique_ptr<VtrTape> ReadTapeFile(const std::string& path, std::string* error);

}  // namespace tarnhw
