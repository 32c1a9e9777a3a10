// Entry, card devices, PnP and power: the card starts, stops, restarts and
// goes away cleanly, whatever state it is in.
#include <atomic>
#include <thread>

#include "PnpTransitions.h"
#include "driver_fixture.h"

namespace drvtest {
namespace {

class Pnp : public DriverTest {};

// PnP transitions: state after each request, and whether the card runs.
TEST_F(Pnp, TransitionTable) {
  drivertest::RunPnpTransitions(pdo_, {.state = [this] { return Ext()->PnpState; },
                                       .running = [this] { return Ext()->Card != nullptr; },
                                       .answers =
                                           [this] {
                                             HANDLE h = Open();
                                             VideoPropertiesRecord video{};
                                             const bool ok = Control(h, IOCTL_CARD_GET_VIDEO_PROPERTIES,
                                                                     nullptr, 0, &video, sizeof video);
                                             CloseHandle(h);
                                             return ok;
                                           },
                                       .afterCase = [] { EXPECT_EQ(CardCounter(), 1); }});
}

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
  // +0 card type, +4 the card layer's capability word, +8 the PCI revision.
  ULONG type = 0;
  const ULONG word = Ext()->Card->ops.GetCardCapabilities(Ext()->Card, &type);
  EXPECT_EQ(video.card_type, type);
  EXPECT_EQ(video.layer_word, word);
  EXPECT_EQ(video.revision, 0xAAu);
  EXPECT_EQ(video.capabilities, word);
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

// A handle opened on the running card meets a stopped card: requests are
// refused, nothing reaches the card's taken-down state; after the restart
// the same handle is served again.
TEST_F(Pnp, RequestsOnAStoppedCardAreRefused) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(tarn::kernel::StopDevice(pdo_), STATUS_SUCCESS);
  VideoPropertiesRecord video{};
  DWORD n = 0, error = 0;
  EXPECT_FALSE(Control(h, IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video, &n, &error));
  EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
  ULONG channel = 0, count = 0;
  EXPECT_FALSE(Control(h, IOCTL_CARD_GET_FIELD_COUNT, &channel, 4, &count, 4));
  std::vector<uint8_t> frame(4096);
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(h, frame.data(), DWORD(frame.size()), &written, nullptr));
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(tarn::kernel::RestartDevice(pdo_), STATUS_SUCCESS);
  EXPECT_TRUE(Control(h, IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video, &n));
  EXPECT_EQ(n, sizeof video);
  CloseHandle(h);
}

// The system shuts down while a caller keeps asking and the card keeps
// interrupting: the card is taken down behind its gate (requests under way
// finish, later ones are refused) and the remove that follows still works.
TEST_F(Pnp, ShutdownTakesTheCardDownBehindItsGate) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread caller([&] {
    while (!stop) {
      VideoPropertiesRecord video{};
      DWORD n = 0;
      if (Control(h, IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video, &n)) ++answered;
      ULONG channel = 0, count = 0;
      Control(h, IOCTL_CARD_GET_FIELD_COUNT, &channel, 4, &count, 4);
    }
  });
  std::thread fields([&] {
    while (!stop) tarn::clock::Advance(1'000'000);
  });
  while (answered < 20) std::this_thread::yield();
  tarn::kernel::Shutdown();
  VideoPropertiesRecord video{};
  DWORD n = 0, error = 0;
  EXPECT_FALSE(Control(h, IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video, &n, &error));
  EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
  stop = true;
  caller.join();
  fields.join();
  CloseHandle(h);
  ASSERT_EQ(tarn::kernel::RemoveDevice(pdo_), STATUS_SUCCESS);
  pdo_ = nullptr;
  EXPECT_EQ(CardCounter(), 0);
}

TEST_F(Pnp, SurpriseRemovalThenRemoveGivesBackTheNumber) {
  ASSERT_EQ(tarn::kernel::RemoveDevice(pdo_, true), STATUS_SUCCESS);
  pdo_ = nullptr;
  EXPECT_EQ(CardCounter(), 0);
}

// Power: the card follows the system to sleep (D3 even when the capabilities
// would allow a lighter state) and back to D0.
TEST_F(Pnp, SystemPowerTable) {
  drivertest::RunSystemPowerTable(
      pdo_, {.capabilities = [this]() -> DEVICE_CAPABILITIES& { return Ext()->Capabilities; },
             .devicePower = [this] { return ULONG(Ext()->DevicePowerState); },
             .systemPower = [this] { return ULONG(Ext()->SystemPowerState); }});
}

}  // namespace
}  // namespace drvtest
