// PnP and power: the card starts, stops, restarts and goes away cleanly
// whatever state it is in; it follows the system to sleep and back, and
// device power requests are recorded when they take effect.
#include <mutex>
#include <utility>
#include <vector>

#include "PnpTransitions.h"
#include "QuillDriver.h"
#include "driver_fixture.h"

namespace quilldrv {
namespace {

class QuillPnp : public DriverTest {
 protected:
  PQUILL_EXTENSION Ext() { return static_cast<PQUILL_EXTENSION>(pdo_->AttachedDevice->DeviceExtension); }

  // A device power request through the power manager, as a power policy
  // owner sends it; answers its final status.
  NTSTATUS SendDevicePower(UCHAR minor, DEVICE_POWER_STATE state) {
    struct Done {
      KEVENT event;
      NTSTATUS status;
    } done{};
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    POWER_STATE wanted;
    wanted.DeviceState = state;
    auto callback = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
      auto* d = static_cast<Done*>(context);
      d->status = iosb->Status;
      KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
    };
    NTSTATUS status = PoRequestPowerIrp(pdo_, minor, wanted, callback, &done, nullptr);
    if (!NT_SUCCESS(status)) return status;
    KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
    return done.status;
  }

  // The card answers a request of an application.
  bool Answers() {
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    VideoPropertiesRecord video{};
    DWORD n = 0;
    const bool ok =
        DeviceIoControl(h, IOCTL_CARD_GET_VIDEO_PROPERTIES, nullptr, 0, &video, sizeof video, &n, nullptr) &&
        video.card_type == 9;
    CloseHandle(h);
    return ok;
  }
};

TEST_F(QuillPnp, TransitionTable) {
  drivertest::RunPnpTransitions(pdo_, {.state = [this] { return Ext()->pnpState; },
                                       .running = [this] { return Ext()->card != nullptr; },
                                       .answers = [this] { return Answers(); }});
}

// The card follows the system to sleep (D3 even where the capabilities allow
// a lighter state) and back to D0, and works again once awake.
TEST_F(QuillPnp, SystemPowerTable) {
  drivertest::RunSystemPowerTable(
      pdo_, {.capabilities = [this]() -> DEVICE_CAPABILITIES& { return Ext()->capabilities; },
             .devicePower = [this] { return ULONG(Ext()->devicePower); },
             .systemPower = [this] { return ULONG(Ext()->systemPower); }});
  EXPECT_TRUE(Answers());
}

// A device query changes nothing; a device SET_POWER is recorded, and what
// the bus driver set follows it.
TEST_F(QuillPnp, DevicePowerTable) {
  struct Case {
    UCHAR minor;
    DEVICE_POWER_STATE state;
    DEVICE_POWER_STATE recorded;
  } cases[] = {
      {IRP_MN_QUERY_POWER, PowerDeviceD3, PowerDeviceD0}, {IRP_MN_SET_POWER, PowerDeviceD3, PowerDeviceD3},
      {IRP_MN_QUERY_POWER, PowerDeviceD0, PowerDeviceD3}, {IRP_MN_SET_POWER, PowerDeviceD2, PowerDeviceD2},
      {IRP_MN_SET_POWER, PowerDeviceD0, PowerDeviceD0},   {IRP_MN_SET_POWER, PowerDeviceD0, PowerDeviceD0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.minor) << " D" << int(c.state) - 1);
    EXPECT_EQ(SendDevicePower(c.minor, c.state), STATUS_SUCCESS);
    tarn::kernel::WaitIdle();
    EXPECT_EQ(Ext()->devicePower, ULONG(c.recorded));
    EXPECT_EQ(Ext()->systemPower, ULONG(PowerSystemWorking));
  }
  EXPECT_EQ(tarn::kernel::CardPowerState(pdo_), PowerDeviceD0);
  EXPECT_TRUE(Answers());
}

// The power requests that reach the bus driver, in order, as a lower filter
// between the card's device and the bus sees them.
struct PowerSeen {
  POWER_STATE_TYPE type;
  ULONG state;  // system or device state
};
std::mutex g_seenLock;
std::vector<PowerSeen> g_seen;

struct LogExtension {
  PDEVICE_OBJECT lower;
};

NTSTATUS LogDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_OBJECT lower = static_cast<LogExtension*>(device->DeviceExtension)->lower;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_POWER) {
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
      std::lock_guard l(g_seenLock);
      const POWER_STATE_TYPE type = stack->Parameters.Power.Type;
      g_seen.push_back({type, type == SystemPowerState ? ULONG(stack->Parameters.Power.State.SystemState)
                                                       : ULONG(stack->Parameters.Power.State.DeviceState)});
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
  }
  const bool remove = stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(lower, irp);
  // The card's device detaches from this one after; it is deleted at the end.
  if (remove) IoDetachDevice(lower);
  return status;
}

NTSTATUS LogEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = LogDispatch;
  return STATUS_SUCCESS;
}

class QuillPowerOrder : public QuillPnp {
 protected:
  void SetUp() override {
    start_ = false;
    QuillPnp::SetUp();
    {
      std::lock_guard l(g_seenLock);
      g_seen.clear();
    }
    logDriver_ = tarn::kernel::LoadDriver("QuillPowerLog", LogEntry);
    ASSERT_NE(logDriver_, nullptr);
    ASSERT_TRUE(NT_SUCCESS(
        IoCreateDevice(logDriver_, sizeof(LogExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &log_)));
    static_cast<LogExtension*>(log_->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(log_, pdo_);
    log_->Flags |= DO_POWER_PAGABLE;
    log_->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(tarn::kernel::StartDevice(pdo_, driver_), 0);
  }
  void TearDown() override {
    tarn::kernel::WaitIdle();
    if (pdo_) tarn::kernel::RemoveDevice(pdo_);
    pdo_ = nullptr;
    if (log_) IoDeleteDevice(log_);
    if (logDriver_) tarn::kernel::UnloadDriver(logDriver_);
    QuillPnp::TearDown();
  }
  std::vector<PowerSeen> Seen() {
    std::lock_guard l(g_seenLock);
    return std::exchange(g_seen, {});
  }

  PDRIVER_OBJECT logDriver_ = nullptr;
  PDEVICE_OBJECT log_ = nullptr;
};

// Going to sleep, the card is put into D3 before the system request goes on
// to the bus; waking, the system request goes first and D0 follows.
TEST_F(QuillPowerOrder, SleepPowersTheCardDownBeforeTheSystemRequestGoesOn) {
  struct Case {
    SYSTEM_POWER_STATE system;
    std::vector<std::pair<POWER_STATE_TYPE, ULONG>> order;
  } cases[] = {
      {PowerSystemSleeping3, {{DevicePowerState, PowerDeviceD3}, {SystemPowerState, PowerSystemSleeping3}}},
      {PowerSystemWorking, {{SystemPowerState, PowerSystemWorking}, {DevicePowerState, PowerDeviceD0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.system));
    Seen();
    EXPECT_EQ(tarn::kernel::SetSystemPower(pdo_, c.system), STATUS_SUCCESS);
    tarn::kernel::WaitIdle();
    std::vector<std::pair<POWER_STATE_TYPE, ULONG>> order;
    for (const PowerSeen& p : Seen()) order.emplace_back(p.type, p.state);
    EXPECT_EQ(order, c.order);
  }
}

}  // namespace
}  // namespace quilldrv
