// Tape positions and their timecode. The count is the usual one: at 30 drop
// frame, frame numbers 0 and 1 are skipped at the start of every minute that is
// not a tenth minute; above 30 frames per second the timecode counts pairs.
#include "vtr/VtrTape.h"

namespace tarnhw {
namespace {
uint8_t Bcd(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }
uint32_t Dec(uint8_t b) { return (b >> 4) * 10u + (b & 0x0Fu); }
}  // namespace

VtrTape::VtrTape(int rate, bool dropFrame, uint32_t lengthFrames)
    : m_rate(rate > 0 ? rate : 30),
      m_dropFrame(dropFrame && (rate == 30 || rate == 60)),
      m_length(lengthFrames ? lengthFrames : uint32_t(m_rate) * 86400u) {}

uint32_t VtrTape::TimecodeAt(uint32_t position) const {
  const bool pairs = m_rate > 30;
  const uint32_t baseRate = pairs ? uint32_t(m_rate) / 2 : uint32_t(m_rate);
  uint32_t n = pairs ? position / 2 : position;
  if (m_dropFrame) {
    // Put the skipped numbers back, then count as if nothing were skipped.
    const uint32_t tens = n / 17982, rest = n % 17982;
    n += 18 * tens + (rest > 1 ? 2 * ((rest - 2) / 1798) : 0);
  }
  const uint32_t frames = n % baseRate;
  const uint32_t s = n / baseRate;
  return uint32_t(Bcd(frames)) | uint32_t(Bcd(s % 60)) << 8 | uint32_t(Bcd((s / 60) % 60)) << 16 |
         uint32_t(Bcd((s / 3600) % 24)) << 24;
}

uint32_t VtrTape::PositionOf(uint32_t timecode) const {
  timecode &= 0x3F7F7F3F;
  const bool pairs = m_rate > 30;
  const uint32_t baseRate = pairs ? uint32_t(m_rate) / 2 : uint32_t(m_rate);
  const uint32_t h = Dec(uint8_t(timecode >> 24)), m = Dec(uint8_t(timecode >> 16));
  const uint32_t s = Dec(uint8_t(timecode >> 8)), f = Dec(uint8_t(timecode));
  uint32_t n = ((h * 60 + m) * 60 + s) * baseRate + f;
  if (m_dropFrame) {
    const uint32_t minutes = h * 60 + m;
    n -= 2 * (minutes - minutes / 10);
  }
  return pairs ? n * 2 : n;
}

const std::vector<uint8_t>* VtrTape::FrameAt(uint32_t position) const {
  auto it = m_frames.find(position);
  return it == m_frames.end() ? nullptr : &it->second;
}

void VtrTape::Record(uint32_t position, std::vector<uint8_t> frame) {
  if (position < m_length) m_frames[position] = std::move(frame);
}

}  // namespace tarnhw
