// Images offered to export modules: PNG pictures and raw interleaved planes.
#include <fstream>
#include <iterator>

#include "pshost/host.h"
#include "tarn/ui_test.h"

namespace pshost {

// Fills an Image from a file, either by unpacking PNG pixels into three interleaved planes or by
// taking raw bytes as they are. Both readers check the size and the file before they touch out, so
// a failure leaves the caller's image unchanged and puts the reason in error.
bool Image::FromPng(const std::string& path, Image* out, std::string* error) {
  tarn::ui::Image png;
  if (!tarn::ui::ReadPng(path, &png)) return *error = path + ": not a readable PNG", false;
  if (png.width <= 0 || png.height <= 0 || png.width > 30000 || png.height > 30000)
    return *error = path + ": size out of range", false;
  out->mode = plugInModeRGBColor;
  out->width = png.width, out->height = png.height, out->planes = 3;
  out->samples.resize(size_t(png.width) * png.height * 3);
  // Each pixel is one 32-bit number: 0x00102030 becomes the samples 0x10, 0x20, 0x30.
  for (size_t i = 0; i < png.pixels.size(); ++i) {
    uint32_t v = png.pixels[i];
    out->samples[i * 3] = uint8_t(v >> 16), out->samples[i * 3 + 1] = uint8_t(v >> 8),
                     out->samples[i * 3 + 2] = uint8_t(v);
  }
  return true;
}

bool Image::FromRaw(const std::string& path, int16_t mode, int width, int height, int planes, Image* out,
                    std::string* error) {
  if (width <= 0 || height <= 0 || planes <= 0 || width > 30000 || height > 30000 || planes > 56)
    return *error = "raw image size out of range", false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return *error = path + ": cannot be read", false;
  size_t want = size_t(width) * height * planes;
  std::vector<uint8_t> bytes;
  bytes.resize(want);
  f.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(want));
  // A short file fails the count and a longer one fails the peek, so 64 x 48 x 3 needs exactly
  // 9216 bytes.
  if (size_t(f.gcount()) != want || f.peek() != std::char_traits<char>::eof())
    return *error = path + ": does not hold " + std::to_string(want) + " bytes", false;
  out->mode = mode, out->width = width, out->height = height, out->planes = planes;
  out->samples = std::move(bytes);
  return true;
}

}  // namespace pshost
