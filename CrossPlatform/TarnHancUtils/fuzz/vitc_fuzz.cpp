// Both VITC decoders on arbitrary lines: the line number, width and format come
// from the input, the buffer is the rest of it.
#include "TarnHancUtils.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hanc_fuzz::Input in(data, size);
  const uint32_t which = in.Byte();
  const uint32_t line = in.Byte();
  const uint32_t pixels = in.U16();
  const uint32_t format = in.Byte() % 12;
  const std::vector<uint8_t> buffer = in.RestBytes();
  uint64_t tc = 0;
  if (which & 1) {
    tarn_vitc_decoder_8bit_fmt(buffer.data(), uint32_t(buffer.size()), pixels, format, line, &tc);
  } else {
    tarn_vitc_decoder_10bit_v210(buffer.data(), uint32_t(buffer.size()), line, &tc);
  }
  return 0;
}
