// The DV splitter's frame check, and FFmpeg's reading of what passes it.
// A frame is built from a well-formed template of the system the first
// byte picks, cut or lengthened as the second says, then patched at the
// offsets the rest of the input gives (three bytes of offset, one of
// value), so that most inputs reach the block checks and some pass them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filters/dv_format.h"

namespace dv = tarn::ds::dv;

namespace {

std::vector<uint8_t> Template(const dv::System& system) {
  std::vector<uint8_t> frame(system.frame_bytes, 0xFF);
  for (int seq = 0; seq < system.sequences; ++seq) {
    for (size_t b = 0; b < dv::kBlocksPerSequence; ++b) {
      uint8_t* block = frame.data() + (size_t(seq) * dv::kBlocksPerSequence + b) * dv::kBlockBytes;
      int section = b == 0 ? 0 : b < 3 ? 1 : b < 6 ? 2 : (b - 6) % 16 == 0 ? 3 : 4;
      static const uint8_t kSectionIds[5] = {0x1F, 0x3F, 0x56, 0x76, 0x96};
      block[0] = kSectionIds[section];
      block[1] = uint8_t(seq << 4 | 0x07);
      block[2] = uint8_t(b);
    }
  }
  frame[3] = &system == &dv::kSystem625 ? 0xBF : 0x3F;
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> frame = Template(data[0] & 1 ? dv::kSystem625 : dv::kSystem525);
  if (data[1] >= 8) frame.resize(size_t(data[1]) * 997 % (frame.size() + 1000), 0);
  for (size_t i = 2; i + 4 <= size && !frame.empty(); i += 4) {
    size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8 | size_t(data[i + 2]) << 16) % frame.size();
    frame[at] = data[i + 3];
  }
  if (dv::CheckFrame(frame.data(), frame.size()) == dv::FrameCheck::kOk) {
    std::vector<uint8_t> sound;
    dv::SoundOfFrame(frame.data(), frame.size(), &sound);
    // At most the 1944 sample frames of stereo a frame can carry.
    if (sound.size() > 1944 * 4 * 2) __builtin_trap();
  }
  return 0;
}
