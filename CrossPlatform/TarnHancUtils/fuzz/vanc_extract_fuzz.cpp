// vanc_pkt_extract on arbitrary V210 lines and word streams, with the output
// capacity from the input and an output buffer of exactly that size.
#include "TarnHancUtils.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kCardTypes[] = {7, 13, 14, 15, 17, 18, 20, 22, 23, 24, 19, 0};
  hanc_fuzz::Input in(data, size);
  const uint32_t card_type = kCardTypes[in.Byte() % (sizeof kCardTypes / sizeof kCardTypes[0])];
  const uint32_t pixels = in.U16();
  const uint32_t did = in.U16() & 0x3FF;
  std::vector<uint16_t> values(in.Byte());
  uint32_t dbn = 0, count = 0, line = 0;
  if (card_type == 7) {
    const std::vector<uint8_t> buffer = in.RestBytes();
    vanc_pkt_extract(card_type, nullptr, buffer.data(), uint32_t(buffer.size()), pixels, did, &dbn, &count,
                     values.data(), uint32_t(values.size()), &line);
  } else {
    const std::vector<uint32_t> words = in.RestWords();
    vanc_pkt_extract(card_type, nullptr, words.data(), uint32_t(words.size()), pixels, did, &dbn, &count,
                     values.data(), uint32_t(values.size()), &line);
  }
  if (count > values.size()) __builtin_trap();
  return 0;
}
