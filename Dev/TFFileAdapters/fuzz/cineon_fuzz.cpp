// Any bytes as a Cineon header and frame file.
#include <cstddef>
#include <cstdint>

#include "../src/cineon/CineonAdapter.h"
#include "sequence_fuzz_support.h"

// Tries the input twice: first in memory through the header parser, then as a file opened by a
// reader kept between inputs, which reads at most one frame. Results are not checked, so only a
// crash or sanitizer report counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CineonHeaderInfo header;
  CineonImpl::parse(data, size, header);
  const std::string path = tffa_fuzz::folder() + "f.0000000.cin";
  if (!tffa_fuzz::writeFile(path, data, size)) return 0;
  CineonAdapter& reader = tffa_fuzz::keptReader<CineonAdapter>();
  const tffa_fuzz::CloseAtEnd<CineonAdapter> close{reader};
  if (reader.SetFileName(path.c_str()) != 1 || reader.OpenRead(0) != 1) return 0;
  TFFA_CineonFileInfo info;
  reader.GetFileInfo(info);
  const size_t frame = size_t(reader.GetFrameSize());
  // A negative frame size wraps to a huge size_t, so the upper limit refuses it too.
  if (frame == 0 || frame > tffa_fuzz::kMaxFrameBytes) return 0;
  // The extra room is 28672 + 8192 = 36864 bytes, within the 64 KiB that frameBuffer allows above
  // kMaxFrameBytes, so even the largest accepted frame fits.
  uint8_t* buffer = tffa_fuzz::frameBuffer(frame + 0x7000 + 8192);
  TFFA_VideoFrameInfo request(buffer, 0);
  reader.ReadVideoFrame(request);
  tffa_fuzz::freeFrame(buffer);
  return 0;
}
