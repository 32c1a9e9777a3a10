// The PnP transitions and system power changes every card family's driver
// goes through alike, as tables, and the request the PnP manager sends; each
// driver's test runs the tables on its own card with its own view of the
// state.
#pragma once

#include <gtest/gtest.h>
#include <tarn/kernel.h>
#include <wdm.h>

#include <functional>
#include <vector>

#include "CardSkeleton.h"

namespace drivertest {

// One PnP request to the top of the card's stack, as the PnP manager sends it.
inline NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_PNP;
  stack->MinorFunction = minor;
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  ObDereferenceObject(top);
  return status;
}

constexpr UCHAR kPnpStart = 0xFF;  // START_DEVICE with the card's resources

// What the card's driver reads after each request.
struct PnpView {
  std::function<ULONG()> state;     // its PnP state
  std::function<bool()> running;    // the card runs
  std::function<bool()> answers;    // a running card answers an application
  std::function<void()> afterCase;  // the driver's own checks after each case (may be empty)
};

// PnP transitions: state after each request, and whether the card runs.
inline void RunPnpTransitions(PDEVICE_OBJECT pdo, const PnpView& view) {
  struct Step {
    UCHAR minor;
    ULONG state;
    bool running;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"query stop, cancel",
       {{IRP_MN_QUERY_STOP_DEVICE, PNP_STOP_PENDING, true}, {IRP_MN_CANCEL_STOP_DEVICE, PNP_STARTED, true}}},
      {"query stop, stop, start",
       {{IRP_MN_QUERY_STOP_DEVICE, PNP_STOP_PENDING, true},
        {IRP_MN_STOP_DEVICE, PNP_NOT_STARTED, false},
        {kPnpStart, PNP_STARTED, true}}},
      {"query remove, cancel",
       {{IRP_MN_QUERY_REMOVE_DEVICE, PNP_REMOVE_PENDING, true},
        {IRP_MN_CANCEL_REMOVE_DEVICE, PNP_STARTED, true}}},
      {"stop without a query is ignored", {{IRP_MN_STOP_DEVICE, PNP_STARTED, true}}},
      {"cancel stop without a query", {{IRP_MN_CANCEL_STOP_DEVICE, PNP_STARTED, true}}},
      {"stopped card: query remove, cancel restores stopped",
       {{IRP_MN_QUERY_STOP_DEVICE, PNP_STOP_PENDING, true},
        {IRP_MN_STOP_DEVICE, PNP_NOT_STARTED, false},
        {IRP_MN_QUERY_REMOVE_DEVICE, PNP_REMOVE_PENDING, false},
        {IRP_MN_CANCEL_REMOVE_DEVICE, PNP_NOT_STARTED, false},
        {kPnpStart, PNP_STARTED, true}}},
      {"surprise removal", {{IRP_MN_SURPRISE_REMOVAL, PNP_SURPRISE_REMOVED, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(int(s.minor));
      NTSTATUS status = s.minor == kPnpStart ? tarn::kernel::RestartDevice(pdo) : SendPnp(pdo, s.minor);
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(view.state(), s.state);
      EXPECT_EQ(view.running(), s.running);
      if (s.running) {
        EXPECT_TRUE(view.answers());
      }
    }
    if (view.afterCase) view.afterCase();
  }
}

// What the card's driver records of power.
struct PowerView {
  std::function<DEVICE_CAPABILITIES&()> capabilities;
  std::function<ULONG()> devicePower;
  std::function<ULONG()> systemPower;
};

// The card follows the system to sleep (D3 even where the capabilities allow
// a lighter state) and back to D0.
inline void RunSystemPowerTable(PDEVICE_OBJECT pdo, const PowerView& view) {
  struct Case {
    SYSTEM_POWER_STATE system;
    DEVICE_POWER_STATE mapped;  // what the capabilities say for that state
    DEVICE_POWER_STATE device;
  } cases[] = {
      {PowerSystemSleeping1, PowerDeviceD1, PowerDeviceD3},
      {PowerSystemWorking, PowerDeviceD0, PowerDeviceD0},
      {PowerSystemSleeping3, PowerDeviceD2, PowerDeviceD3},
      {PowerSystemWorking, PowerDeviceD0, PowerDeviceD0},
      {PowerSystemHibernate, PowerDeviceD3, PowerDeviceD3},
      {PowerSystemWorking, PowerDeviceD0, PowerDeviceD0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.system));
    view.capabilities().DeviceState[c.system] = c.mapped;
    EXPECT_EQ(tarn::kernel::SetSystemPower(pdo, c.system), STATUS_SUCCESS);
    tarn::kernel::WaitIdle();
    EXPECT_EQ(tarn::kernel::CardPowerState(pdo), c.device);
    EXPECT_EQ(view.devicePower(), ULONG(c.device));
    EXPECT_EQ(view.systemPower(), ULONG(c.system));
  }
}

}  // namespace drivertest
