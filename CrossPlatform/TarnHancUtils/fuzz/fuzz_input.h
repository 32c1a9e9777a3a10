// Splits a fuzz input into a few leading parameters and a payload copied into a
// buffer of exactly its size, so that any read past it shows under a sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hanc_fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint32_t Byte() { return Take(1); }
  uint32_t U16() { return Take(2); }
  uint32_t U32() { return Take(4); }
  // The rest of the input as bytes.
  std::vector<uint8_t> RestBytes() {
    std::vector<uint8_t> v(p_, p_ + n_);
    n_ = 0;
    return v;
  }
  // The rest of the input as whole 32-bit words (a trailing partial word dropped).
  std::vector<uint32_t> RestWords() {
    std::vector<uint32_t> v(n_ / 4);
    if (!v.empty()) std::memcpy(v.data(), p_, v.size() * 4);
    n_ = 0;
    return v;
  }
  std::vector<uint16_t> RestHalfWords() {
    std::vector<uint16_t> v(n_ / 2);
    if (!v.empty()) std::memcpy(v.data(), p_, v.size() * 2);
    n_ = 0;
    return v;
  }

 private:
  uint32_t Take(size_t k) {
    uint32_t v = 0;
    for (size_t i = 0; i < k && n_ > 0; ++i, ++p_, --n_) v |= uint32_t(*p_) << (8 * i);
    return v;
  }
  const uint8_t* p_;
  size_t n_;
};

}  // namespace hanc_fuzz
