// The core library's exports without a test device: modes 29-31 are sized,
// the factory answers null, and the device functions refuse a missing object.
#include <gtest/gtest.h>

#include "Loomset3.h"
#include "tarn/Loomset3Testing.h"

namespace {

TEST(Loomset3Functions, GeometryCoversEveryNamedMode) {
  EXPECT_EQ(LoomsetLinePixels(VID_FMT_720P_2500), 1280);
  EXPECT_EQ(LoomsetFrameLines(VID_FMT_720P_2997, UPD_FMT_FRAME), 720);
  EXPECT_EQ(LoomsetLineBytes(VID_FMT_720P_3000, MEM_FMT_V210), 3456);
  EXPECT_EQ(LoomsetGolden(VID_FMT_1080I_5994, MEM_FMT_V210, UPD_FMT_FRAME), 5529600);
  EXPECT_EQ(LoomsetGolden(VID_INVALID, MEM_FMT_V210, UPD_FMT_FRAME), 0);
  EXPECT_EQ(LoomsetBytesForGroupPixels(MEM_FMT_V210, 1280), 3456);
  EXPECT_EQ(LoomsetVANCGoldenValue(9, VID_FMT_1080I_5994, MEM_FMT_V210, 1), 139264);  // 27 lines, 34 pages
  EXPECT_EQ(LoomsetVANCGoldenValue(CARD_TYPE_NONE, VID_FMT_1080I_5994, MEM_FMT_V210, 1), 0);
}

TEST(Loomset3Functions, NoDeviceNoBackend) {
  EXPECT_EQ(LoomsetFactory4(), nullptr);
  EXPECT_EQ(LoomsetFactory(), nullptr);
  LoomsetDestroy(nullptr);
  OVERLAPPED ov{};
  VideoSyncWaitInfo info{1, 2, 0xFFFFFFFFu, 0};
  EXPECT_EQ(tarn_wait_video_sync_async(nullptr, &ov, &info), -1);
  EXPECT_EQ(GetHancBuffer(nullptr, &ov, 0), -1);
  uint32_t tc[8] = {};
  uint32_t fc = 0;
  EXPECT_EQ(tarn_Aurex_GetTimecodes(nullptr, 2, tc, &fc), -1);
  EXPECT_EQ(tarn_attach_to_device(1), nullptr);
  TARN_ATTACH_HANDLE none = nullptr;
  tarn_detach_from_device(&none);
  tarn_detach_from_device(nullptr);
}

}  // namespace
