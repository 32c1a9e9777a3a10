// Any bytes as a DPX header and as a DPX frame file: the checks must hold
// every size and offset taken from the file, and a frame read must stay in the
// buffer the frame size asks for (header room included).
#include <cstddef>
#include <cstdint>

#include "../src/dpx/DPXAdapter.h"
#include "sequence_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DpxHeaderInfo header;
  DPXImpl::parse(data, size, header);
  const std::string path = tffa_fuzz::folder() + "f.0000000.dpx";
  if (!tffa_fuzz::writeFile(path, data, size)) return 0;
  DPXAdapter& reader = tffa_fuzz::keptReader<DPXAdapter>();
  const tffa_fuzz::CloseAtEnd<DPXAdapter> close{reader};
  if (reader.SetFileName(path.c_str()) != 1 || reader.OpenRead(0) != 1) return 0;
  TFFA_DPXFileInfo info;
  reader.GetFileInfo(info);
  const size_t frame = size_t(reader.GetFrameSize());
  if (frame == 0 || frame > tffa_fuzz::kMaxFrameBytes) return 0;
  const size_t bytes = frame + 0x7000 + 8192;
  uint8_t* buffer = tffa_fuzz::frameBuffer(bytes);
  TFFA_DPXFrameInfo request;
  request.buffer = buffer;
  if (reader.ReadVideoFrame(request) == 1 &&
      (request.dataOffset < 0 ||
       size_t(request.dataOffset) + info.frame_width * size_t(info.frame_height) * 4 > bytes))
    __builtin_trap();
  tffa_fuzz::freeFrame(buffer);
  return 0;
}
