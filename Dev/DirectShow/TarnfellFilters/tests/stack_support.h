// The filters on the real stack (the core library, the kernel layer, the
// driver and the simulated card): a booted bench whose first card the test
// holds open, with COM and the library's device factory set up.
#pragma once

#include <gtest/gtest.h>
#include <stack_fixture.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "LibraryState.h"
#include "bridge/BridgeCard.h"
#include "quill/QuillCard.h"
#include "graph_support.h"

namespace stack_test {

using graph_test::Connect;
using graph_test::Create;
using graph_test::PinOf;

// Waits until the layer's clock has moved on by `ms`.
inline void LayerSleep(int ms) {
  const int64_t until = tarn::clock::Now() + int64_t(ms) * 1'000'000;
  while (tarn::clock::Now() < until) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// Interleaved samples of a PCM WAVE file, each as the card's 24-bit value.
struct Wave {
  int channels = 0, bits = 0;
  std::vector<int32_t> samples;
};

inline bool ReadWave(const std::string& path, Wave* wave) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
    return v;
  };
  size_t at = 12;
  size_t dataAt = 0, dataBytes = 0;
  while (at + 8 <= b.size()) {
    const std::string id(reinterpret_cast<const char*>(&b[at]), 4);
    const size_t size = le(at + 4, 4);
    if (id == "fmt ") {
      wave->channels = int(le(at + 10, 2));
      wave->bits = int(le(at + 22, 2));
    } else if (id == "data") {
      dataAt = at + 8;
      dataBytes = std::min(size, b.size() - dataAt);
    }
    at += 8 + size + (size & 1);
  }
  if (!dataAt || !wave->bits) return false;
  const int bytes = wave->bits / 8;
  for (size_t i = 0; i + size_t(bytes) <= dataBytes; i += size_t(bytes)) {
    int32_t v = int32_t(le(dataAt + i, bytes) << (32 - wave->bits));  // left-aligned
    wave->samples.push_back(v >> 8);                                  // the card's 24 bits
  }
  return true;
}
// A WAVE file of noise at 48 kHz made by sox, `length` as sox reads it;
// false without sox.
inline bool MakeNoiseWaveFor(const std::string& path, int channels, int bits, const std::string& length) {
  const std::string command = "sox -R -n -r 48000 -c " + std::to_string(channels) + " -b " + std::to_string(bits) +
                              " -e signed-integer " + path + " synth " + length +
                              " whitenoise vol 0.5 > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}
// `seconds` of noise.
inline bool MakeNoiseWave(const std::string& path, int channels, int bits, double seconds) {
  return MakeNoiseWaveFor(path, channels, bits, std::to_string(seconds));
}
// Exactly `samples` sample frames of noise.
inline bool MakeNoiseWaveOfSamples(const std::string& path, int channels, int bits, size_t samples) {
  return MakeNoiseWaveFor(path, channels, bits, std::to_string(samples) + "s");
}

// The first four bytes of every test frame: this stamp plus its number.
constexpr uint32_t kStamp = 0x5AFE0000;

inline void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char(v >> (8 * i)));
}
inline void Put16(std::string* out, uint16_t v) {
  out->push_back(char(v));
  out->push_back(char(v >> 8));
}
inline std::string Chunk(const char* id, const std::string& body) {
  std::string out(id, 4);
  Put32(&out, uint32_t(body.size()));
  out += body;
  if (body.size() & 1) out.push_back('\0');
  return out;
}
inline std::string List(const char* type, const std::string& body) { return Chunk("LIST", std::string(type, 4) + body); }

// An uncompressed AVI of `frames` frames of `frameBytes` each at rate/scale
// frames a second,
// each frame starting with kStamp + its number.
inline void WriteAvi(const std::string& path, const char* fourcc, int width, int height, uint32_t frameBytes,
                     int frames, uint32_t rate = 25, uint32_t scale = 1) {
  std::string avih;
  for (uint32_t v : {uint32_t(1000000ull * scale / rate), uint32_t(uint64_t(frameBytes) * rate / scale), 0u, 0x10u, uint32_t(frames), 0u, 1u, frameBytes, uint32_t(width),
                     uint32_t(height), 0u, 0u, 0u, 0u})
    Put32(&avih, v);
  std::string strh("vids", 4);
  strh += std::string(fourcc, 4);
  for (uint32_t v : {0u, 0u, 0u, scale, rate, 0u, uint32_t(frames), frameBytes, 0xFFFFFFFFu, 0u}) Put32(&strh, v);
  Put16(&strh, 0);
  Put16(&strh, 0);
  Put16(&strh, uint16_t(width));
  Put16(&strh, uint16_t(height));
  std::string strf;
  Put32(&strf, 40);
  Put32(&strf, uint32_t(width));
  Put32(&strf, uint32_t(height));
  Put16(&strf, 1);
  Put16(&strf, std::string(fourcc, 4) == "v210" ? 20 : 16);
  strf += std::string(fourcc, 4);
  for (uint32_t v : {frameBytes, 0u, 0u, 0u, 0u}) Put32(&strf, v);
  const std::string hdrl =
      List("hdrl", Chunk("avih", avih) + List("strl", Chunk("strh", strh) + Chunk("strf", strf)));
  // The frames go straight to the file (an HD movie is over 100 MB).
  const uint64_t chunkBytes = 8 + uint64_t(frameBytes) + (frameBytes & 1);
  const uint64_t moviBytes = 4 + chunkBytes * uint64_t(frames);
  std::string idx1;
  uint32_t offset = 4;
  for (int n = 0; n < frames; ++n) {
    idx1 += "00dc";
    Put32(&idx1, 0x10);
    Put32(&idx1, offset);
    Put32(&idx1, frameBytes);
    offset += uint32_t(chunkBytes);
  }
  const std::string index = Chunk("idx1", idx1);
  std::string head("RIFF", 4);
  Put32(&head, uint32_t(4 + hdrl.size() + 8 + moviBytes + index.size()));
  head += std::string("AVI ", 4) + hdrl + "LIST";
  Put32(&head, uint32_t(moviBytes));
  head += "movi";
  std::ofstream out(path, std::ios::binary);
  out << head;
  std::string frame(frameBytes + (frameBytes & 1), '\x10');
  for (int n = 0; n < frames; ++n) {
    const uint32_t stamp = kStamp + uint32_t(n);
    std::memcpy(&frame[0], &stamp, 4);
    std::string chunk("00dc", 4);
    Put32(&chunk, frameBytes);
    out << chunk;
    out.write(frame.data(), std::streamsize(frame.size()));
  }
  out << index;
}

class FiltersOnBench

 : public stack::BootedBench {
 protected:
  explicit FiltersOnBench(const char* bench) : BootedBench(bench, true) {}
  void SetUp() override {
    BootedBench::SetUp();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_tfLibrary.factory = &LoomsetFactory4;
    // The first open of a card boots the bench.
    own = LoomsetFactory4();
    ASSERT_EQ(own->device_attach(1, 0), 0);
    ASSERT_NE(Booted(), nullptr);
    card = Booted()->Bridge(0);
    quill = Booted()->Quill(0);
    ASSERT_TRUE(card || quill);
  }
  void TearDown() override {
    if (own) {
      own->device_detach();
      LoomsetDestroy(own);
    }
    g_tfLibrary.factory = nullptr;
    CoUninitialize();
    BootedBench::TearDown();
  }
  static std::string Scratch(const std::string& name) { return testing_support::ScratchRoot() + "/" + name; }
  CLoomset4* own = nullptr;
  tarnhw::BridgeCard* card = nullptr;  // the first card, when of the bridge-chip family
  tarnhw::QuillCard* quill = nullptr;  // the first card, when of the newest family
};

}  // namespace stack_test
