// Image decoding for GDI+ and CImage: JPEG through libjpeg, PNG through
// libpng, BMP files; into a 32-bit bitmap of the window layer.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace tarn::ui {

// A new bitmap holding the decoded image, or null for data that is not a
// complete JPEG, PNG or BMP image (or is larger than 16384 pixels a side).
HBITMAP DecodeImage(const uint8_t* data, size_t size);

}  // namespace tarn::ui
