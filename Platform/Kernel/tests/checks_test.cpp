// The checks fire on the driver faults they exist for: each case makes the
// test driver misbehave on purpose and expects the check's message.
#include <windows.h>

#include "kernel_fixture.h"

namespace {

class DriverFaults : public CardTest {
 protected:
  HANDLE Open() {
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  }
};

TEST_F(DriverFaults, ControlRequestFaultsAreReported) {
  struct Case {
    uint32_t code;
    const char* message;
  } cases[] = {
      {testdrv::kIoctlOverReport, "reported 24 bytes of output for a 16-byte buffer"},
      {testdrv::kIoctlPendingSuccess,
       "marked the IRP pending but returned 0x00000000 instead of STATUS_PENDING"},
      {testdrv::kIoctlBlockAtDispatch, "KeWaitForSingleObject at IRQL 2 with a wait that can block"},
  };
  HANDLE h = Open();
  for (const Case& c : cases) {
    uint8_t out[16] = {};
    DWORD n = 0;
    DeviceIoControl(h, c.code, nullptr, 0, out, sizeof out, &n, nullptr);
    EXPECT_EQ(TakeChecks(c.message), 1) << "code " << std::hex << c.code << "; checks seen:\n" << AllChecks();
    EXPECT_LE(n, sizeof out) << "the caller never gets more than its buffer";
  }
  CloseHandle(h);
}

// With the check on, output a driver reports past what the caller sent must
// be output it wrote: the raw code hands the system buffer back untouched,
// the echo and the info codes write every byte they report.
TEST_F(DriverFaults, OutputTheDriverNeverWroteIsReportedWhenChecked) {
  struct Case {
    uint32_t code;
    DWORD in, out;
    const char* message;  // null: no check
  } cases[] = {
      {testdrv::kIoctlRaw, 0, 16, "reported 16 bytes of output, and those from byte 0 are ones it never wrote"},
      {testdrv::kIoctlRaw, 12, 16, "reported 16 bytes of output, and those from byte 12 are ones it never wrote"},
      {testdrv::kIoctlRaw, 13, 16, nullptr},  // three unsent bytes: shorter than a run
      {testdrv::kIoctlEcho, 8, 16, nullptr},
      {testdrv::kIoctlInfo, 0, sizeof(testdrv::TestInfo), nullptr},
  };
  tarn::kernel::SetUnwrittenOutputCheck(true);
  HANDLE h = Open();
  for (const Case& c : cases) {
    uint8_t in[128] = {}, out[128] = {};
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, c.code, in, c.in, out, c.out, &n, nullptr));
    if (c.message)
      EXPECT_EQ(TakeChecks(c.message), 1) << "code " << std::hex << c.code << "; checks seen:\n" << AllChecks();
    else
      EXPECT_EQ(AllChecks(), "") << "code " << std::hex << c.code << " in " << std::dec << c.in;
  }
  tarn::kernel::SetUnwrittenOutputCheck(false);
  uint8_t out[16] = {};
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, testdrv::kIoctlRaw, nullptr, 0, out, sizeof out, &n, nullptr));
  EXPECT_EQ(AllChecks(), "") << "off, the check stays quiet";
  EXPECT_EQ(out[0], 0xCD) << "and unsent output space holds the usual poison";
  CloseHandle(h);
}

TEST_F(DriverFaults, LeakedPoolIsReportedAtUnload) {
  HANDLE h = Open();
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, testdrv::kIoctlLeak, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(h);
  tarn::kernel::RemoveDevice(pdo_);
  pdo_ = nullptr;
  tarn::kernel::UnloadDriver(driver_);
  driver_ = nullptr;
  EXPECT_EQ(
      TakeChecks(
          "driver \\Driver\\TestCard leaked pool at unload: 1 pool block(s), 64 bytes: 'tarn' 64 bytes"),
      1)
      << AllChecks();
}

TEST_F(DriverFaults, AnInterruptTheServiceRoutineNeverClearsIsAStorm) {
  HANDLE h = Open();
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, testdrv::kIoctlStorm, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(h);
  model_->RaiseEvent();
  tarn::kernel::WaitIdle();
  EXPECT_EQ(TakeChecks("interrupt storm on vector 40: the service routine claimed the interrupt 1000 times"),
            1)
      << AllChecks();
  tarn::kernel::DeassertInterrupt(testdrv::kVector);
}

}  // namespace
