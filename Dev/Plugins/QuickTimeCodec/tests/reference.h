// The python reference of the row formats, run on temporary files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tfcodec_test {

// Asks the shell to run an empty import. Callers skip their test when this is false, so a machine
// without python3 does not report failures.
inline bool HavePython() { return std::system("python3 -c 'import sys' >/dev/null 2>&1") == 0; }

// Runs the reference; false when it fails.
inline bool Reference(const std::string& op, int width, const std::string& kind, int lines,
                      const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  // mkstemp writes the chosen name over the X characters, so these must be writable arrays. Only
  // the names are needed, and the descriptors are closed at once.
  char in_name[] = "/tmp/tfcodec-in-XXXXXX";
  char out_name[] = "/tmp/tfcodec-out-XXXXXX";
  int a = mkstemp(in_name), b = mkstemp(out_name);
  if (a < 0 || b < 0) return false;
  close(a), close(b);
  std::ofstream(in_name, std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
  std::string cmd = std::string("python3 ") + TFCODEC_REFERENCE + " " + op + " " + std::to_string(width) + " " + kind + " " +
                    std::to_string(lines) + " " + in_name + " " + out_name;
  bool ok = std::system(cmd.c_str()) == 0;
  // The output is replaced only on success; after a failed run the caller's vector keeps its old
  // contents.
  if (ok) {
    std::ifstream f(out_name, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(f), {});
  }
  std::remove(in_name), std::remove(out_name);
  return ok;
}

// Takes the low eight bits of each draw, so the generator's seed and the order of calls fix every
// byte.
inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Random 'b64a' pixels: 16-bit little-endian channels of any value.
inline std::vector<uint8_t> RandomPixels(std::mt19937& rng, size_t pixels, bool b64a) {
  return RandomBytes(rng, pixels * (b64a ? 8 : 4));
}

}  // namespace tfcodec_test
