// Entry, card devices, PnP and power: the card starts, stops, restarts and
// goes away cleanly, whatever state it is in.
#include "driver_fixture.h"

namespace drvtest {
namespace {

class Pnp : public DriverTest {};

TEST_F(Pnp, StartedCardAnswersUnderItsFirstName) {
  ASSERT_NE(Ext(), nullptr);
  EXPECT_EQ(Ext()->PnpState, PNP_STARTED);
  EXPECT_NE(Ext()->Card, nullptr);
  EXPECT_EQ(Ext()->CardNumber, 0);
  EXPECT_EQ(card_->LoadedImage(), Image());
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  VideoPropertiesRecord video{};
  DWORD n = 0;
  ASSERT_TRUE(Control(h, IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video, &n));
  EXPECT_EQ(n, sizeof video);
  EXPECT_EQ(video.revision, 0xAAu);
  EXPECT_NE(video.capabilities, 0u);
  EXPECT_EQ(video.layer_word, video.capabilities);
  CloseHandle(h);
}

// Stop, start again, stop again, remove: the card number stays the card's,
// and a second card gets the next one.
TEST_F(Pnp, StopStartRemoveKeepsTheCardNumber) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(tarn::kernel::StopDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->PnpState, PNP_NOT_STARTED);
    EXPECT_EQ(Ext()->Card, nullptr);
    EXPECT_EQ(Ext()->BarCount, 0u);
    ASSERT_EQ(tarn::kernel::RestartDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->PnpState, PNP_STARTED);
    EXPECT_EQ(CardCounter(), 1);  // only number 0 in use
  }
  ASSERT_EQ(tarn::kernel::StopDevice(pdo_), STATUS_SUCCESS);
  ASSERT_EQ(tarn::kernel::RemoveDevice(pdo_), STATUS_SUCCESS);
  pdo_ = nullptr;
  EXPECT_EQ(CardCounter(), 0);
  // The next card is card 0 again, not -1 or 1.
  pdo_ = tarn::kernel::AddPciDevice(PciCard());
  ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->CardNumber, 0);
  HANDLE h = Open();
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(Pnp, SurpriseRemovalThenRemoveStopsOnce) {
  ASSERT_EQ(tarn::kernel::RemoveDevice(pdo_, true), STATUS_SUCCESS);
  pdo_ = nullptr;
  EXPECT_EQ(CardCounter(), 0);
}

// Power: the card follows the system to sleep (D3 even when the capabilities
// would allow a lighter state) and back to D0.
TEST_F(Pnp, SystemSleepAndWake) {
  Ext()->Capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
  EXPECT_EQ(tarn::kernel::SetSystemPower(pdo_, PowerSystemSleeping1), STATUS_SUCCESS);
  tarn::kernel::WaitIdle();
  EXPECT_EQ(tarn::kernel::CardPowerState(pdo_), PowerDeviceD3);
  EXPECT_EQ(Ext()->DevicePowerState, ULONG(PowerDeviceD3));
  EXPECT_EQ(tarn::kernel::SetSystemPower(pdo_, PowerSystemWorking), STATUS_SUCCESS);
  tarn::kernel::WaitIdle();
  EXPECT_EQ(tarn::kernel::CardPowerState(pdo_), PowerDeviceD0);
  EXPECT_EQ(Ext()->DevicePowerState, ULONG(PowerDeviceD0));
  EXPECT_EQ(Ext()->SystemPowerState, ULONG(PowerSystemWorking));
}

}  // namespace
}  // namespace drvtest
