// Any bytes as a WAVE file read through the adapter: open, describe, and the
// samples in blocks of several sizes, with seeks in and out of range. Every
// read stays inside the caller's buffer (offset in 32-bit words, then whole
// sample frames) and inside the data chunk.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../src/wave/WaveFileAdapter.h"
#include "sequence_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = tffa_fuzz::folder() + "sound.wav";
  if (!tffa_fuzz::writeFile(path, data, size)) return 0;
  CWaveFileAdapter& reader = tffa_fuzz::keptReader<CWaveFileAdapter>();
  const tffa_fuzz::CloseAtEnd<CWaveFileAdapter> close{reader};
  if (reader.SetFileName(path.c_str()) != 1 || reader.OpenRead(0) != 1) return 0;
  TFFA_WaveFileInfo info;
  reader.GetFileInfo(info);
  int bits = 0, rate = 0, channels = 0;
  reader.GetAudioFormat(&bits, &rate, &channels);
  const int total = reader.GetAudioSampleCount();
  const size_t block = size_t(channels > 0 ? channels : 0) * size_t(bits > 0 ? bits / 8 : 0);
  if (block == 0 || block > 4096) return 0;
  int read = 0;
  for (int count : {1, 7, 1000, 1000}) {
    std::vector<uint8_t> samples(4 * 2 + size_t(count) * block);  // exact, after an offset of two words
    const int got = reader.ReadAudioSamples(0, samples.data(), 2, count);
    if (got < 0 || got > count) __builtin_trap();
    read += got;
  }
  if (read > total) __builtin_trap();
  for (INT64 at : {INT64(total) / 2, INT64(total), INT64(total) + 1, INT64(-1)}) {
    reader.Seek(0, at);
    std::vector<uint8_t> samples(16 * block);
    const int got = reader.ReadAudioSamples(0, samples.data(), 0, 16);
    if (got < 0 || got > 16) __builtin_trap();
  }
  return 0;
}
