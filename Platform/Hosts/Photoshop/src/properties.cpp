// An export module's property list and terminology as the resource compiler
// stores them, read with every length checked against the bytes left.
//
// Property list ("PIPL" 16000): version (32-bit, 0), count (32-bit), then per
// property: vendor (4 characters), key (4 characters), id (32-bit), length
// (32-bit) and its bytes. Keys read: "kind" (4 characters), "name" and
// "wx86" (the entry point) as text, "mode" (16-bit: bit n for image mode n),
// "enbl" (the enable condition) as text.
//
// Terminology ("AETE" 16000): event class and id (4 characters each), count
// (16-bit), then per parameter: key and type (4 characters each), flags
// (16-bit, bit 0 optional), name and description (16-bit length, text).
#include <cstring>

#include "pshost/host.h"

namespace pshost {
namespace {

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Take(size_t k, std::string* out) {
    if (k > n_ - i_) return false;
    out->assign(reinterpret_cast<const char*>(p_ + i_), k);
    i_ += k;
    return true;
  }
  bool U32(uint32_t* v) { return Num(v, 4); }
  bool U16(uint16_t* v) { return Num(v, 2); }
  bool AtEnd() const { return i_ == n_; }

 private:
  template <class T>
  bool Num(T* v, size_t k) {
    if (k > n_ - i_) return false;
    std::memcpy(v, p_ + i_, k);
    i_ += k;
    return true;
  }
  const uint8_t* p_;
  size_t n_, i_ = 0;
};

}  // namespace

bool ReadPropertyList(const uint8_t* data, size_t size, std::map<std::string, std::string>* out,
                      std::string* error) {
  Reader r(data, size);
  uint32_t version, count;
  if (!data || !r.U32(&version) || !r.U32(&count)) return *error = "property list too short", false;
  if (version != 0) return *error = "property list version " + std::to_string(version), false;
  if (count > 256) return *error = "property list of " + std::to_string(count) + " properties", false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string vendor, key, bytes;
    uint32_t id, length;
    if (!r.Take(4, &vendor) || !r.Take(4, &key) || !r.U32(&id) || !r.U32(&length) || !r.Take(length, &bytes))
      return *error = "property " + std::to_string(i) + " runs past the list", false;
    if (key == "kind" || key == "name" || key == "enbl") {
      (*out)[key == "enbl" ? "enable" : key] = bytes;
    } else if (key == "wx86") {
      (*out)["entry"] = bytes.substr(0, bytes.find('\0'));
    } else if (key == "mode") {
      if (bytes.size() < 2) return *error = "mode property too short", false;
      uint16_t bits;
      std::memcpy(&bits, bytes.data(), 2);
      std::string modes;
      for (int m = 0; m < 16; ++m)
        if (bits & (1u << m)) modes += (modes.empty() ? "" : ",") + std::to_string(m);
      (*out)["modes"] = modes;
    }
  }
  if (!out->count("kind")) return *error = "no kind property", false;
  if (!out->count("entry")) return *error = "no entry point property", false;
  return true;
}

bool ReadTerminology(const uint8_t* data, size_t size, std::map<std::string, std::string>* out,
                     std::string* error) {
  Reader r(data, size);
  std::string event_class, event_id;
  uint16_t count;
  if (!data || !r.Take(4, &event_class) || !r.Take(4, &event_id) || !r.U16(&count))
    return *error = "terminology too short", false;
  std::string text = event_class + "/" + event_id;
  for (uint16_t i = 0; i < count; ++i) {
    std::string key, type, name, description;
    uint16_t flags, name_len, desc_len;
    if (!r.Take(4, &key) || !r.Take(4, &type) || !r.U16(&flags) || !r.U16(&name_len) ||
        !r.Take(name_len, &name) || !r.U16(&desc_len) || !r.Take(desc_len, &description))
      return *error = "terminology parameter " + std::to_string(i) + " runs past the resource", false;
    text += " '" + key + "' " + type + " \"" + name + "\"" + ((flags & 1) ? " optional" : "") + " (" +
            description + ")";
  }
  (*out)["terminology"] = text;
  return true;
}

}  // namespace pshost
