// The core library's exports without a card: modes 29-31 are sized, the
// factory makes a detached device object, and the device functions refuse a
// missing or detached object.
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
  EXPECT_EQ(LoomsetFrameBytes(VID_FMT_720P_2500, MEM_FMT_V210, UPD_FMT_FRAME), 3456 * 720);
  EXPECT_STREQ(LoomsetVersion(), "5.8.0.10");
  EXPECT_EQ(LoomsetVANCGoldenValue(9, VID_FMT_1080I_5994, MEM_FMT_V210, 1), 139264);  // 27 lines, 34 pages
  EXPECT_EQ(LoomsetVANCGoldenValue(CARD_TYPE_NONE, VID_FMT_1080I_5994, MEM_FMT_V210, 1), 0);
}

TEST(Loomset3Functions, DetachedOrMissingDeviceIsRefused) {
  CLoomset4* device = LoomsetFactory4();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->m_hDevice, INVALID_HANDLE_VALUE);
  LoomsetDestroy(nullptr);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  VideoSyncWaitInfo info{1, 2, 0xFFFFFFFFu, 0};
  for (CLoomset* object : {static_cast<CLoomset*>(nullptr), static_cast<CLoomset*>(device)}) {
    EXPECT_EQ(tarn_wait_video_sync_async(object, &ov, &info), -1);
    EXPECT_EQ(GetHancBuffer(object, &ov, 0), -1);
    uint32_t tc[8] = {};
    uint32_t fc = 0;
    EXPECT_EQ(tarn_Aurex_GetTimecodes(object, 2, tc, &fc), -1);
  }
  VARIANT value{};
  value.vt = VT_UI4;
  EXPECT_EQ(device->SetCardProperty(VIDEO_OUTPUT_FORMAT, &value), -1);
  EXPECT_EQ(device->QueryCardProperty(VIDEO_OUTPUT_FORMAT, &value), -1);
  BYTE bytes[4] = {};
  EXPECT_EQ(device->WriteSerialPort(SERIAL_COMMAND_WRITE, bytes, 4), -1);
  EXPECT_EQ(device->ReadAudioSample(3, bytes, 1, 8, 0), -1);
  LoomsetDestroy(device);
  CloseHandle(ov.hEvent);
  EXPECT_EQ(tarn_attach_to_device(0), nullptr);
  EXPECT_EQ(tarn_attach_to_device(6), nullptr);
  TARN_ATTACH_HANDLE none = nullptr;
  tarn_detach_from_device(&none);
  tarn_detach_from_device(nullptr);
}

}  // namespace
