// Any bytes as an AVI file read through the adapter: open, describe, every
// frame (a few at most) and the audio in blocks of several sizes, with seeks
// in and out of range. Reads stay inside the buffers the reader's contract
// asks for: a frame plus up to a sector of offset and a sector of rounding,
// the sector being the one the reader takes for the file's folder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../src/avi/AVIAdapter.h"
#include "TFFileIO.h"
#include "sequence_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = tffa_fuzz::folder() + "clip.avi";
  if (!tffa_fuzz::writeFile(path, data, size)) return 0;
  AVIAdapter& reader = tffa_fuzz::keptReader<AVIAdapter>();
  const tffa_fuzz::CloseAtEnd<AVIAdapter> close{reader};
  if (reader.SetFileName(path.c_str()) != 1 || reader.OpenRead(0) != 1) return 0;
  TFFA_AVIFileInfo info;
  reader.GetFileInfo(info);
  reader.GetFrameCount();
  const size_t frame = size_t(reader.GetFrameSize());
  if (frame > 0 && frame <= tffa_fuzz::kMaxFrameBytes) {
    static const size_t sector = size_t(sectorSizeOfPath(path.c_str()));  // the reader's own
    uint8_t* buffer = tffa_fuzz::frameBuffer(frame + 2 * sector);
    TFFA_VideoFrameInfo request(buffer, 0);
    for (int i = 0; i < 4 && reader.ReadVideoFrame(request) == 1; ++i) {
      if (request.dataOffset < 0 || size_t(request.dataOffset) + frame > frame + 2 * sector) __builtin_trap();
    }
    reader.Seek(1 << 20, -1);
    reader.ReadVideoFrame(request);
    tffa_fuzz::freeFrame(buffer);
  }
  reader.GetAudioSampleCount();
  const size_t block = size_t(info.hasAudio ? info.channels : 0) * size_t(info.bitsPerSample / 8);
  if (block > 0 && block <= 4096) {
    for (int count : {1, 7, 1000}) {
      std::vector<uint8_t> samples(size_t(count) * block + 3);  // exact, after an offset of 3
      const int got = reader.ReadAudioSamples(0, samples.data(), 3, count);
      if (got < 0 || got > count) __builtin_trap();
    }
    reader.Seek(-1, 5);
    std::vector<uint8_t> samples(64 * block);
    reader.ReadAudioSamples(0, samples.data(), 0, 64);
    reader.Seek(-1, 0xFFFFFFFFll);
    reader.ReadAudioSamples(0, samples.data(), 0, 64);
  }
  return 0;
}
