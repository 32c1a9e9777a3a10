// Any bytes as a WAVE file: parsing ends without overrunning, and what it
// accepts lies inside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../src/wave/WaveFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tffa::wave;
  MemorySource source(data, size);
  ParsedWave wave;
  if (parseWave(source, wave) != ParseResult::ok) return 0;
  const uint64_t block = uint64_t(wave.format.channels) * (wave.format.bitsPerSample / 8);
  if (block == 0 || wave.dataBytes % block != 0 || wave.dataBytes / block != wave.sampleFrames)
    __builtin_trap();
  if (wave.dataOffset > size || wave.dataBytes > size - wave.dataOffset) __builtin_trap();
  // Read the last sample frame the way the adapter would.
  if (wave.sampleFrames > 0) {
    std::vector<uint8_t> last(block);
    if (source.read(wave.dataOffset + wave.dataBytes - block, last.data(), DWORD(block)) != block)
      __builtin_trap();
  }
  return 0;
}
