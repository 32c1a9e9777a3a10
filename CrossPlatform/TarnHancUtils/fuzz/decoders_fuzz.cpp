// The remaining decoders on arbitrary input: RP188 user words in both forms,
// EIA-708 caption words, and the audio word stream of the newest family.
#include "TarnHancUtils.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hanc_fuzz::Input in(data, size);
  const uint32_t which = in.Byte() % 5;
  switch (which) {
    case 0: {  // RP188, 16-bit form: never more words than there are
      const std::vector<uint16_t> words = in.RestHalfWords();
      decode_rp188_packet(7, words.data(), uint32_t(words.size()));
      break;
    }
    case 1: {  // RP188, 32-bit form
      const std::vector<uint32_t> words = in.RestWords();
      decode_rp188_packet(13, words.data(), uint32_t(words.size()));
      break;
    }
    case 2: {  // captions
      const uint32_t sdid = in.Byte() & 1 ? 0x102 : 0x101;
      std::vector<char> text(in.Byte());
      const std::vector<uint16_t> words = in.RestHalfWords();
      const int n = decode_eia_708b_pkt(nullptr, words.data(), uint32_t(words.size()), sdid, text.data(),
                                        uint32_t(text.size()));
      if (n < 0 || (n > 0 && size_t(n) >= text.size())) __builtin_trap();
      break;
    }
    default: {  // audio word stream, embedded or AES
      HancDecodeDescriptor desc{};
      desc.selector = which == 3 ? 0 : 1;
      desc.channel_mask = in.U16();
      std::vector<int16_t> samples(in.U16());
      desc.samples = samples.data();
      desc.sample_capacity = uint32_t(samples.size());
      const std::vector<uint32_t> words = in.RestWords();
      hanc_decoder_ex(nullptr, words.data(), uint32_t(words.size()), &desc);
      if (desc.sample_count > samples.size()) __builtin_trap();
      quill_emb_decoder(nullptr, words.data(), uint32_t(words.size()), &desc);
      if (desc.sample_count > samples.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
