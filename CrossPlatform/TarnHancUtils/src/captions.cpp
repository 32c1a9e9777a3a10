// Caption characters from the user words of an EIA-708 packet.
#include "hanc_internal.h"

namespace {
constexpr uint32_t kSdidSkipsFirstWord = 0x102;
}

extern "C" TARNHANC_API int decode_eia_708b_pkt(void* reserved, const uint16_t* words, uint32_t word_count,
                                                uint32_t sdid, char* text, uint32_t text_size) {
  if (!text || text_size == 0) return 0;
  uint32_t n = 0;
  if (words) {
    for (uint32_t i = sdid == kSdidSkipsFirstWord ? 1 : 0; i < word_count; ++i) {
      const uint32_t c = words[i] & 0x7Fu;
      if (c >= 0x10 && c <= 0x17) {
        i += 2;  // a control code and its two parameter words
      } else if (c >= 0x20) {
        if (n + 1 >= text_size) break;
        text[n++] = char(c);
      }
    }
  }
  text[n] = '\0';
  return int(n);
}
