// Tape positions and their timecode. The count is the usual one: at 30 drop
// frame, frame numbers 0 and 1 are skipped at the start of every minute that is
// not a tenth minute; above 30 frames per second the timecode counts pairs.
#include "vtr/VtrTape.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tarnhw {
namespace {
// Turns tape positions into packed BCD timecode and back, keeps recorded frames by position, and
// moves a whole tape to and from a little-endian file image. Both timecode directions use the same
// base rate and drop-frame arithmetic, so a change to one needs its match in the other.
// TapeFileBytes and TapeFromFileBytes are a pair over one layout in the same way.
uint8_t Bcd(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }
uint32_t Dec(uint8_t b) { return (b >> 4) * 10u + (b & 0x0Fu); }
}  // namespace

// A rate of zero or less becomes 30, and a length of zero becomes one day, 30 * 86400 = 2592000
// frames at 30. m_length is computed from m_rate, so the class has to declare m_rate first.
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
    // Ten drop-frame minutes hold 18000 - 18 = 17982 frames: 1800 in the first and 1798 in each of
    // the others. Position 1800 gives (1800 - 2) / 1798 = 1, so n becomes 1802 and reads
    // 00:01:00:02. Without the rest > 1 test the unsigned subtraction would wrap for 0 and 1.
    n += 18 * tens + (rest > 1 ? 2 * ((rest - 2) / 1798) : 0);
  }
  const uint32_t frames = n % baseRate;
  const uint32_t s = n / baseRate;
  return uint32_t(Bcd(frames)) | uint32_t(Bcd(s % 60)) << 8 | uint32_t(Bcd((s / 60) % 60)) << 16 |
         uint32_t(Bcd((s / 3600) % 24)) << 24;
}

uint32_t VtrTape::PositionOf(uint32_t timecode) const {
  // Clears the bits above the BCD digits in each byte, so that flags carried there are not counted
  // as tens.
  timecode &= 0x3F7F7F3F;
  const bool pairs = m_rate > 30;
  const uint32_t baseRate = pairs ? uint32_t(m_rate) / 2 : uint32_t(m_rate);
  const uint32_t h = Dec(uint8_t(timecode >> 24)), m = Dec(uint8_t(timecode >> 16));
  const uint32_t s = Dec(uint8_t(timecode >> 8)), f = Dec(uint8_t(timecode));
  uint32_t n = ((h * 60 + m) * 60 + s) * baseRate + f;
  if (m_dropFrame) {
    const uint32_t minutes = h * 60 + m;
    // 00:01:00:02 counts as 1802, and one minute takes off 2, which gives 1800. Ten minutes take
    // off 18, not 20.
    n -= 2 * (minutes - minutes / 10);
  }
  // Gives the first position of the pair: at 60, positions 60 and 61 share a timecode and both
  // come back as 60.
  return pairs ? n * 2 : n;
}

// Null means nothing was recorded there; a recorded frame of no bytes still gives a pointer. It
// points into the tape's own storage.
const std::vector<uint8_t>* VtrTape::FrameAt(uint32_t position) const {
  auto it = m_frames.find(position);
  return it == m_frames.end() ? nullptr : &it->second;
}

// A position at or past the end is dropped silently, and a second recording at a position replaces
// the first.
void VtrTape::Record(uint32_t position, std::vector<uint8_t> frame) {
  if (position < m_length) m_frames[position] = std::move(frame);
}

namespace {
constexpr char kTapeFileMagic[8] = {'T', 'F', 'T', 'A', 'P', 'E', '0', '1'};
constexpr size_t kTapeFileHeader = 8 + 4 * 4;

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

// The reader insists on rising positions, so this relies on Frames() iterating in that order.
std::vector<uint8_t> TapeFileBytes(const VtrTape& tape) {
  std::vector<uint8_t> out(std::begin(kTapeFileMagic), std::end(kTapeFileMagic));
  Put32(out, uint32_t(tape.Rate()));
  Put32(out, tape.DropFrame() ? 1 : 0);
  Put32(out, tape.Length());
  Put32(out, uint32_t(tape.Frames().size()));
  for (const auto& [position, frame] : tape.Frames()) {
    Put32(out, position);
    Put32(out, uint32_t(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// Every failure writes its reason through error, which must not be null; success leaves it alone.
std::unique_ptr<VtrTape> TapeFromFileBytes(const uint8_t* bytes, size_t size, std::string* error) {
  if (bytes == nullptr || size < kTapeFileHeader || std::memcmp(bytes, kTapeFileMagic, 8) != 0)
    return *error = "not a tape file", nullptr;
  const uint32_t rate = Get32(bytes + 8), drop = Get32(bytes + 12), length = Get32(bytes + 16),
                 count = Get32(bytes + 20);
  if (rate != 24 && rate != 25 && rate != 30 && rate != 50 && rate != 60)
    return *error = "the tape file gives the rate " + std::to_string(rate), nullptr;
  if (drop > 1 || (drop == 1 && rate != 30 && rate != 60))
    return *error = "the tape file's drop-frame flag does not fit its rate", nullptr;
  // A zero length has to be refused here, because the constructor would turn it into a full day.
  if (length == 0 || length > uint32_t(rate) * 86400u)
    return *error = "the tape file gives the length " + std::to_string(length), nullptr;
  // Each frame takes at least its two words.
  if (count > length || count > (size - kTapeFileHeader) / 8)
    return *error = "the tape file lists " + std::to_string(count) + " frames it cannot hold", nullptr;
  auto tape = std::make_unique<VtrTape>(int(rate), drop == 1, length);
  size_t at = kTapeFileHeader;
  // Signed and wider than a position, so that -1 lets position 0 come first.
  int64_t previous = -1;
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes size, so size - at cannot wrap; this check and the one on frameBytes keep it
    // so.
    if (size - at < 8) return *error = "the tape file ends inside frame " + std::to_string(i), nullptr;
    const uint32_t position = Get32(bytes + at), frameBytes = Get32(bytes + at + 4);
    at += 8;
    if (int64_t(position) <= previous || position >= length)
      return *error = "the tape file's frame " + std::to_string(i) + " has the position " +
                      std::to_string(position) + " (out of order or past the tape's end)",
             nullptr;
    if (frameBytes > kTapeFileFrameLimit || frameBytes > size - at)
      return *error = "the tape file's frame at " + std::to_string(position) + " claims " +
                      std::to_string(frameBytes) + " bytes",
             nullptr;
    tape->Record(position, std::vector<uint8_t>(bytes + at, bytes + at + frameBytes));
    at += frameBytes;
    previous = position;
  }
  if (at != size) return *error = "the tape file has bytes after its last frame", nullptr;
  return tape;
}

// Writes beside the target and renames over it, so a failed write leaves the old tape file as it
// was.
bool WriteTapeFile(const VtrTape& tape, const std::string& path, std::string* error) {
  const std::vector<uint8_t> bytes = TapeFileBytes(tape);
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Pushes buffered bytes out now, so that a late write error shows in the check below.
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());
      return *error = "the tape file " + path + " cannot be written", false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::remove(temporary.c_str());
    return *error = "the tape file " + path + " cannot be replaced: " + ec.message(), false;
  }
  return true;
}

std::unique_ptr<VtrTape> ReadTapeFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return *error = "the tape file " + path + " cannot be read", nullptr;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<VtrTape> tape = TapeFromFileBytes(bytes.data(), bytes.size(), error);
  if (!tape) *error = path + ": " + *error;
  return tape;
}

}  // namespace tarnhw
