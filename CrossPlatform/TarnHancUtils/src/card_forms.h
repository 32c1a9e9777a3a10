// Which buffer form of ancillary data a card type uses.
#pragma once

#include <cstdint>

namespace hanc {

// Card type 7 keeps ancillary data as 16-bit words and VANC in V210 lines.
inline constexpr uint32_t kCardType16BitForm = 7;

// Card types that build RP188 packets as 32-bit HANC words.
constexpr bool BuildsRp188Words(uint32_t card_type) {
  return card_type == 13 || (card_type >= 17 && card_type <= 24);
}

// Card types whose ancillary data is a HANC word stream.
constexpr bool UsesHancWordStream(uint32_t card_type) {
  switch (card_type) {
    case 13:
    case 14:
    case 15:
    case 17:
    case 18:
    case 20:
    case 22:
    case 23:
    case 24:
      return true;
    default:
      return false;
  }
}

}  // namespace hanc
