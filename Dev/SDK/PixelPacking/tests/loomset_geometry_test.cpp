// The V210 line that the encoder writes is the device library's line size for
// every video mode (the 48-pixel group rule), including 2048-pixel lines.
#include <gtest/gtest.h>

#include <vector>

#include "Pixpack.h"
#include "pixpack_internal.h"
#include "test_util.h"

#ifdef PIXPACK_HAVE_LOOMSET
#include "loomset_defs.h"
#endif

namespace {

#ifdef PIXPACK_HAVE_LOOMSET
TEST(PixpackGeometry, V210LinesMatchTheDeviceLibrary) {
  for (unsigned mode = 0; mode < 29; ++mode) {
    SCOPED_TRACE(mode);
    const int pixels = LoomsetLinePixels(mode);
    ASSERT_GT(pixels, 0);
    const int bytes = LoomsetLineBytes(mode, MEM_FMT_V210);
    EXPECT_EQ(bytes, LoomsetBytesForGroupPixels(MEM_FMT_V210, unsigned(pixels)));
    EXPECT_EQ(size_t(bytes), pixpack::V210LineBytes(size_t(pixels)));
    std::vector<uint8_t> src(size_t(pixels) * 4, 0x40);
    pixpack_test::Guarded out{static_cast<size_t>(bytes)};
    CompressStripV210(reinterpret_cast<char*>(out.data()), src.data(), 4, pixels, 0, 0);
    EXPECT_TRUE(out.GuardsIntact());
    EXPECT_EQ(out.UntouchedFrom(0), 0u);
  }
  EXPECT_EQ(LoomsetLineBytes(14, MEM_FMT_V210), 5504);
}
#else
TEST(PixpackGeometry, V210LinesMatchTheDeviceLibrary) { GTEST_SKIP() << "Loomset is not part of this build"; }
#endif

}  // namespace
