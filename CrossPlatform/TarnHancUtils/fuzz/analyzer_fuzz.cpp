// The HANC stream analyzer on arbitrary words, with the state carried over to a
// second pass as a caller keeps it from frame to frame.
#include "TarnHancUtils.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hanc_fuzz::Input in(data, size);
  HancAnalyzerState state{};
  for (int g = 0; g < 4; ++g) state.last_data_block_number[g] = int32_t(in.Byte()) - 1;
  const std::vector<uint32_t> words = in.RestWords();
  hanc_stream_analyzer(words.data(), uint32_t(words.size()), &state);
  hanc_stream_analyzer(words.data(), uint32_t(words.size()), &state);
  return 0;
}
