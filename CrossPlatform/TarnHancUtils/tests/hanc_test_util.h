// Test helpers: an independent reader of audio data packets in a HANC word
// stream, written from the SMPTE 272M layout rather than from the library.
#pragma once

#include <cstdint>
#include <vector>

namespace hanc_test {

struct Subframe {
  uint32_t sample20;
  uint32_t channel;
  bool z, v, u, c, p;
};

inline Subframe ReadSubframe(uint32_t w) {
  const uint32_t a = w & 0x3FF, b = (w >> 10) & 0x3FF, c = (w >> 20) & 0x3FF;
  Subframe s{};
  s.z = a & 1;
  s.channel = (a >> 1) & 3;
  s.sample20 = ((a >> 3) & 0x3F) | ((b & 0x1FF) << 6) | ((c & 0x1F) << 15);
  s.v = (c >> 5) & 1;
  s.u = (c >> 6) & 1;
  s.c = (c >> 7) & 1;
  s.p = (c >> 8) & 1;
  return s;
}

// Where one audio data packet sits in a stream.
struct PacketAt {
  uint32_t line;
  size_t adf;       // index of the ADF word
  size_t header;    // adf + 1
  size_t first;     // first subframe word
  size_t words;     // subframe words
  size_t checksum;  // index of the checksum word
  uint32_t did;
};

inline bool IsAudioDid(uint32_t did) { return did == 0x2FF || did == 0x1FD || did == 0x1FB || did == 0x2F9; }

// Every audio packet of a well-formed stream, up to the end word.
inline std::vector<PacketAt> FindAudioPackets(const std::vector<uint32_t>& s) {
  std::vector<PacketAt> out;
  uint32_t line = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint32_t w = s[i];
    if ((w >> 30) == 3) {
      line = (w >> 16) & 0x3FF;
      if (w & 0x8000) break;
      continue;
    }
    if (w != 0xBFFFFC00u || i + 1 >= s.size()) continue;
    const uint32_t h = s[i + 1];
    const uint32_t did = h & 0x3FF;
    if (!IsAudioDid(did)) continue;
    const uint32_t dc = (h >> 20) & 0xFF;
    PacketAt p{line, i, i + 1, i + 2, dc / 3, i + 2 + dc / 3, did};
    out.push_back(p);
    i = p.checksum;
  }
  return out;
}

// Recomputes a packet's checksum from its values (DID through the last user
// value, bits 0-8 each, kept to 9 bits; bit 9 the inverse of bit 8).
inline void FixChecksum(std::vector<uint32_t>& s, const PacketAt& p) {
  uint32_t sum = 0;
  for (size_t i = p.header; i < p.checksum; ++i) {
    for (int k = 0; k < 3; ++k) sum += (s[i] >> (10 * k)) & 0x1FF;
  }
  sum &= 0x1FF;
  s[p.checksum] = sum | ((((sum >> 8) & 1) ^ 1) << 9);
}

// 8-bit value with its parity bits, computed bit by bit.
inline uint32_t Parity10(uint32_t byte) {
  uint32_t ones = 0;
  for (int b = 0; b < 8; ++b) ones += (byte >> b) & 1;
  const uint32_t p = ones & 1;
  return (byte & 0xFF) | (p << 8) | ((p ^ 1) << 9);
}

}  // namespace hanc_test
