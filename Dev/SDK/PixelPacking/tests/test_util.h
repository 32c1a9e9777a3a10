// Helpers shared by the Pixpack tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace pixpack_test {

constexpr uint8_t kGuard = 0xA5;

// A buffer with guard bytes before and after the usable span.
struct Guarded {
  explicit Guarded(size_t n, size_t guard = 64) : bytes(n + 2 * guard, kGuard), size(n), guard(guard) {}
  uint8_t* data() { return bytes.data() + guard; }
  const uint8_t* data() const { return bytes.data() + guard; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < guard; ++i)
      if (bytes[i] != kGuard || bytes[guard + size + i] != kGuard) return false;
    return true;
  }
  // Bytes of the span that still hold the guard pattern from position from on.
  size_t UntouchedFrom(size_t from) const {
    size_t n = 0;
    for (size_t i = from; i < size; ++i) n += data()[i] == kGuard;
    return n;
  }
  std::vector<uint8_t> bytes;
  size_t size, guard;
};

// V210 samples, unpacked by the format's word table.
struct V210Samples {
  std::vector<int> y, cb, cr;
};
inline V210Samples UnpackV210(const uint8_t* p, size_t groups) {
  V210Samples s;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t w[4];
    std::memcpy(w, p + 16 * g, 16);
    auto f = [&](int word, int field) { return static_cast<int>((w[word] >> (10 * field)) & 0x3FF); };
    s.cb.insert(s.cb.end(), {f(0, 0), f(1, 1), f(2, 2)});
    s.y.insert(s.y.end(), {f(0, 1), f(1, 0), f(1, 2), f(2, 1), f(3, 0), f(3, 2)});
    s.cr.insert(s.cr.end(), {f(0, 2), f(2, 0), f(3, 1)});
  }
  return s;
}

// Packs samples (y: 6 per group, cb and cr: 3 per group) into V210 groups.
inline std::vector<uint8_t> PackV210(const std::vector<int>& y, const std::vector<int>& cb,
                                     const std::vector<int>& cr, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  const size_t groups = y.size() / 6;
  for (size_t g = 0; g < groups && 16 * g + 16 <= bytes; ++g) {
    auto w3 = [](int a, int b, int c) { return uint32_t(a) | uint32_t(b) << 10 | uint32_t(c) << 20; };
    const uint32_t w[4] = {w3(cb[3 * g], y[6 * g], cr[3 * g]), w3(y[6 * g + 1], cb[3 * g + 1], y[6 * g + 2]),
                           w3(cr[3 * g + 1], y[6 * g + 3], cb[3 * g + 2]),
                           w3(y[6 * g + 4], cr[3 * g + 2], y[6 * g + 5])};
    std::memcpy(out.data() + 16 * g, w, 16);
  }
  return out;
}

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A line of 4-byte pixels, all the same.
inline std::vector<uint8_t> Uniform(size_t width, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  std::vector<uint8_t> v(4 * width);
  for (size_t i = 0; i < width; ++i) v[4 * i] = b0, v[4 * i + 1] = b1, v[4 * i + 2] = b2, v[4 * i + 3] = b3;
  return v;
}

}  // namespace pixpack_test
