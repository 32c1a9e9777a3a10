// Any bytes as the later files of an image sequence: the first file is opened
// and described, the files after it are read as frames. Input: a format byte
// (DPX, Cineon, Targa), the length of the first file (16 bits, little-endian),
// the first file, then the second; the third file is the second cut short.
// Every later file must be checked on its own: its sizes and offsets may
// disagree with the first file's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../src/dpx/DPXAdapter.h"
#include "../src/cineon/CineonAdapter.h"
#include "../src/tga/TGAAdapter.h"
#include "sequence_fuzz_support.h"

namespace {
struct Format {
  const char* suffix;
  CTarnFormatAdapter* (*make)();
  size_t room;  // what a frame buffer holds beyond the frame, by the reader's contract
};
const Format kFormats[] = {
    {"dpx", [] { return static_cast<CTarnFormatAdapter*>(new DPXAdapter); }, 0x7000 + 8192},
    {"cin", [] { return static_cast<CTarnFormatAdapter*>(new CineonAdapter); }, 0x7000 + 8192},
    {"tga", [] { return static_cast<CTarnFormatAdapter*>(new TGAAdapter); }, 2 * 4096},
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Format& format = kFormats[data[0] % std::size(kFormats)];
  const size_t first = size_t(data[1]) | size_t(data[2]) << 8;
  data += 3;
  size -= 3;
  if (first > size) return 0;
  const std::string base = tffa_fuzz::folder() + "s.";
  const std::string names[3] = {base + "0000000." + format.suffix, base + "0000001." + format.suffix,
                                base + "0000002." + format.suffix};
  const size_t second = size - first;
  if (!tffa_fuzz::writeFile(names[0], data, first) || !tffa_fuzz::writeFile(names[1], data + first, second) ||
      !tffa_fuzz::writeFile(names[2], data + first, second / 2))
    return 0;
  {
    // One reader of each format for the run (see keptReader).
    static CTarnFormatAdapter* readers[std::size(kFormats)] = {};
    CTarnFormatAdapter*& reader = readers[&format - kFormats];
    if (reader == nullptr) reader = format.make();
    const tffa_fuzz::CloseAtEnd<CTarnFormatAdapter> close{*reader};
    if (reader->SetFileName(names[0].c_str()) == 1 && reader->OpenRead(0) == 1) {
      const size_t frame = size_t(reader->GetFrameSize());
      if (frame > 0 && frame <= tffa_fuzz::kMaxFrameBytes) {
        TFFA_DPXFrameInfo request;  // the DPX record; the others read its video-frame part
        request.buffer = tffa_fuzz::frameBuffer(frame + format.room);
        for (int i = 0; i < 3; ++i) reader->ReadVideoFrame(request);
        reader->Seek(1, -1);
        reader->ReadVideoFrame(request);
      }
    }
  }
  // The next input may name fewer files: none of these may be taken for its sequence.
  for (const std::string& name : names) tffa_fuzz::removeFile(name);
  return 0;
}
