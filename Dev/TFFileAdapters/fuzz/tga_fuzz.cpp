// Any bytes as a Targa header and frame file: the pixel offset from the
// identification and colour-map fields must not carry a read past the buffer.
#include <cstddef>
#include <cstdint>

#include "../src/tga/TGAAdapter.h"
#include "sequence_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TgaHeaderInfo header;
  TGAAdapter::parse(data, size, header);
  const std::string path = tffa_fuzz::folder() + "f.0000000.tga";
  if (!tffa_fuzz::writeFile(path, data, size)) return 0;
  TGAAdapter& reader = tffa_fuzz::keptReader<TGAAdapter>();
  const tffa_fuzz::CloseAtEnd<TGAAdapter> close{reader};
  if (reader.SetFileName(path.c_str()) != 1 || reader.OpenRead(0) != 1) return 0;
  TFFA_TGAFileInfo info;
  reader.GetFileInfo(info);
  const size_t frame = size_t(reader.GetFrameSize());
  if (frame == 0 || frame > tffa_fuzz::kMaxFrameBytes) return 0;
  // The reader's own contract: the pixels, a sector of offset and a sector more.
  uint8_t* buffer = tffa_fuzz::frameBuffer(frame + 2 * 4096);
  TFFA_VideoFrameInfo request(buffer, 0);
  reader.ReadVideoFrame(request);
  tffa_fuzz::freeFrame(buffer);
  return 0;
}
