// Writes the seed corpora of the fuzz targets: small packets and lines built by
// the library itself. Run by hand (target hanc_make_corpus) when a fuzz input
// layout changes: hanc_make_corpus <fuzz/corpus folder>.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TarnHancUtils.h"

namespace {

std::filesystem::path g_root;

// Low byte first, the order in which Input::Take rebuilds a value: Put(e, 24, 2) appends 0x18,
// 0x00.
void Put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Elements go out in host byte order, matching the memcpy in RestWords and RestHalfWords.
template <typename T>
void PutAll(std::vector<uint8_t>& out, const std::vector<T>& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  out.insert(out.end(), p, p + v.size() * sizeof(T));
}
void Write(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Returns the encoded stream cut just after its end word. The encoder takes no output size, so the
// buffer is sized generously beforehand.
std::vector<uint32_t> AudioLines(uint32_t samples) {
  std::vector<uint32_t> words(4096, 0);
  std::vector<uint16_t> in(samples * 8);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(i * 40503u);
  HancEncodeDescriptor d{};
  std::memset(d.data_block_number, 1, 4);
  // Near the top of the 0 to 191 range, so ten samples carry group 1 past the wrap.
  d.channel_status_position[0] = 189;
  d.output = words.data();
  encode_hanc_frame(&d, in.data(), 8, samples, HANC_FLAG_16BIT, HANC_GROUP1 | HANC_GROUP2);
  // The scan has no bound of its own: it relies on the end word, which the encoder writes because
  // the zeroed descriptor selects the 625-line standard.
  size_t n = 0;
  while (words[n] != HANC_END_WORD) ++n;
  words.resize(n + 1);
  return words;
}

// A VITC code as line levels (0..1) of 720 samples, bit cells of 7.5 samples.
std::vector<double> VitcLevels(uint64_t tc) {
  // Nine groups of ten cells, each opening with the pair 1, 0. Timecode bits fill cells 2 to 9 of
  // the first eight groups: bit 8 lands in cell 12.
  uint8_t bits[90] = {};
  for (int g = 0; g < 9; ++g) bits[10 * g] = 1;
  for (int d = 0; d < 64; ++d) bits[10 * (d / 8) + 2 + d % 8] = (tc >> d) & 1;
  std::vector<double> lv(720);
  for (int x = 0; x < 720; ++x) {
    double lit = 0;
    for (int s = 0; s < 10; ++s) {
      // Each pixel averages ten points a quarter pixel apart, which turns cell edges into ramps.
      // The code starts at pixel 20 and spans 90 * 7.5 = 675 pixels, ending at 695. Testing b >= 0
      // before the cast matters, since int(-0.1) is 0 and would read cell 0.
      const double b = (x - 1.25 + 0.25 * s - 20) / 7.5;
      lit += (b >= 0 && b < 90) ? bits[int(b)] : 0;
    }
    lv[x] = lit / 10;
  }
  return lv;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];

  // Analyzer: four group bytes, then words.
  {
    // The target subtracts 1 from each byte, so zeros become -1, meaning no previous block number.
    std::vector<uint8_t> a = {0, 0, 0, 0};
    PutAll(a, AudioLines(10));
    Write("analyzer", "audio_lines", a);
    std::vector<uint32_t> rp(20);
    create_rp188_pkt(13, rp.data(), 10, 1, 0x10203015, 0x01020304, 0x5, 0);
    rp.push_back(HANC_END_WORD);
    std::vector<uint8_t> b = {0, 0, 0, 0};
    PutAll(b, rp);
    Write("analyzer", "rp188", b);
  }
  // VITC: which, line, pixels (2), format, then the buffer.
  {
    const auto lv = VitcLevels(0x1020301512345678ull);
    // An even first byte picks the V210 decoder; 0xD0, 0x02 is 720.
    std::vector<uint8_t> v210 = {0, 0, 0xD0, 0x02, 3};
    std::vector<uint32_t> words(480);
    for (int g = 0; g < 120; ++g) {
      // Chroma is preset to 0x200 and luma fields are zero, so the luma can be ORed in. Full level
      // gives 64 + 700 = 764, within ten bits.
      uint32_t w[4] = {0x200u | 0x200u << 20, 0x200u << 10, 0x200u | 0x200u << 20, 0x200u << 10};
      const int word[6] = {0, 1, 1, 2, 3, 3}, shift[6] = {10, 0, 20, 10, 0, 20};
      for (int k = 0; k < 6; ++k) w[word[k]] |= uint32_t(64 + lv[6 * g + k] * 700) << shift[k];
      std::memcpy(&words[4 * g], w, 16);
    }
    PutAll(v210, words);
    Write("vitc", "v210_line", v210);
    std::vector<uint8_t> uyvy = {1, 0, 0xD0, 0x02, 8};
    for (int x = 0; x < 720; ++x) {
      uyvy.push_back(128);
      uyvy.push_back(uint8_t(16 + std::lround(lv[x] * 176)));
    }
    Write("vitc", "2vuy_line", uyvy);
  }
  // VANC extract: card type index, pixels (2), DID (2), capacity, then the buffer.
  {
    std::vector<uint8_t> line(1920);
    // Kind 2, because kinds 0 and 1 would leave the line unfilled.
    tarn_init_vanc_buffer(nullptr, 2, 720, 1, line.data());
    const std::vector<uint16_t> packet = {0x000, 0x3FF, 0x3FF, 0x241, 0x101,
                                          0x203, 0x111, 0x222, 0x133, 0x200};
    vanc_pkt_insert(7, 0, nullptr, packet.data(), uint32_t(packet.size()), line.data());
    std::vector<uint8_t> v = {0, 0xD0, 0x02, 0x41, 0x02, 8};
    v.insert(v.end(), line.begin(), line.end());
    Write("vanc_extract", "v210_line", v);
    // Three ten-bit values per word, lowest first. The low byte of 0x107 counts seven values,
    // 0x111 to 0x377, which fit the capacity of 8 given below.
    const std::vector<uint32_t> stream = {HANC_CONTROL_WORD | HANC_CONTROL_VANC | 12u << 16,
                                          HANC_ADF_WORD,
                                          0x80000000u | 0x107u << 20 | 0x205u << 10 | 0x241u,
                                          0x80000000u | 0x333u << 20 | 0x222u << 10 | 0x111u,
                                          0x80000000u | 0x266u << 20 | 0x155u << 10 | 0x044u,
                                          0x377u,
                                          0x1A5u,
                                          HANC_END_WORD};
    std::vector<uint8_t> w = {1, 0, 0, 0x41, 0x02, 8};
    PutAll(w, stream);
    Write("vanc_extract", "word_stream", w);
  }
  // Decoders: selector byte, then each one's parameters.
  {
    std::vector<uint16_t> w16(23);
    create_rp188_pkt(7, w16.data(), 0, 0, 0x10203015, 0x01020304, 0, 0);
    std::vector<uint8_t> a = {0};
    // The decoder expects user words only: 6 leading words and the final one are dropped from 23,
    // leaving 16.
    PutAll(a, std::vector<uint16_t>(w16.begin() + 6, w16.begin() + 22));
    Write("decoders", "rp188_16", a);
    std::vector<uint32_t> w32(19);
    create_rp188_pkt(13, w32.data(), 0, 0, 0x10203015, 0x01020304, 0, 0);
    std::vector<uint8_t> b = {1};
    PutAll(b, std::vector<uint32_t>(w32.begin() + 2, w32.begin() + 18));
    Write("decoders", "rp188_32", b);
    std::vector<uint8_t> c = {2, 0, 16};
    PutAll(c, std::vector<uint16_t>{0x14, 0x2C, 0x20, 0x41, 0x42, 0x10, 0x43});
    Write("decoders", "eia708", c);
    std::vector<uint32_t> quill(8 + 4 * 6 + 1);
    std::vector<uint16_t> in(4 * 6);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(i * 1000);
    HancEncodeDescriptor d{};
    d.output = quill.data();
    d.v1[0] = 0x12345678;
    encode_hanc_frame_ex(nullptr, &d, in.data(), 4, 6, HANC_FLAG_16BIT);
    std::vector<uint8_t> e = {3};
    // Mask, then sample room, as the target reads them: 4 channels * 6 samples = 24.
    Put(e, 0x000F, 2);
    Put(e, 24, 2);
    PutAll(e, quill);
    Write("decoders", "quill_embedded", e);
    for (uint32_t& word : quill) {
      // Sets the selector bit everywhere but in the end word, header words included.
      if (word != QUILL_WORD_END) word |= QUILL_WORD_AES;
    }
    std::vector<uint8_t> f = {4};
    // Mask 0x0005 selects channels 0 and 2, hence room for 2 * 6 = 12 samples.
    Put(f, 0x0005, 2);
    Put(f, 12, 2);
    PutAll(f, std::vector<uint32_t>(quill.begin(), quill.end()));
    Write("decoders", "quill_aes", f);
  }
  return 0;
}
