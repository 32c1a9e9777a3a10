// Lifetimes in the I/O manager: a file object outlives its handle while a
// request issued on it is out, CLOSE follows the last completion, and an IRP
// completed or cancelled again by a faulty driver is reported, not reused.
#include <windows.h>

#include <random>
#include <thread>

#include "kernel_fixture.h"

namespace {

using testdrv::TestInfo;

// The status of a completed overlapped request, once the event has fired and
// the status is final.
uint32_t FinalStatus(const OVERLAPPED& ov) {
  for (int i = 0; i < 100000 && __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) == 0x103; ++i)
    std::this_thread::yield();
  return uint32_t(__atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE));
}

class IoLifetime : public CardTest {
 protected:
  HANDLE Open(bool overlapped) {
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    return h;
  }

  // Asked on a handle of its own, which counts as one handle and one open file.
  TestInfo Info() {
    TestInfo info{};
    DWORD n = 0;
    HANDLE h = Open(false);
    EXPECT_TRUE(DeviceIoControl(h, testdrv::kIoctlInfo, nullptr, 0, &info, sizeof info, &n, nullptr));
    CloseHandle(h);
    tarn::kernel::WaitIdle();
    return info;
  }
};

// The DMA queue has no cancel routine: closing the handle cannot take the
// request back. The driver gets CLEANUP at once and CLOSE only after the
// transfer completed, and its completion still finds the file object.
TEST_F(IoLifetime, CloseWithADmaRequestInFlightDefersCloseToTheLastCompletion) {
  for (bool read : {false, true}) {
    model_->HoldDma(true);
    HANDLE h = Open(true);
    std::vector<uint8_t> buffer(256 * 1024, 0x3C);
    OVERLAPPED ov{};
    ov.Offset = 4096;
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = read ? ReadFile(h, buffer.data(), DWORD(buffer.size()), nullptr, &ov)
                   : WriteFile(h, buffer.data(), DWORD(buffer.size()), nullptr, &ov);
    ASSERT_FALSE(ok);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(CloseHandle(h));
    tarn::kernel::WaitIdle();
    TestInfo during = Info();
    EXPECT_EQ(during.handles, 1u) << "CLEANUP came with the last handle close (read " << read << ")";
    EXPECT_EQ(during.open_files, 2u) << "no CLOSE while the transfer is out";
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), DWORD(WAIT_TIMEOUT));

    model_->HoldDma(false);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(FinalStatus(ov), 0u);
    EXPECT_EQ(ov.InternalHigh, buffer.size());
    tarn::kernel::WaitIdle();
    TestInfo after = Info();
    EXPECT_EQ(after.open_files, 1u) << "CLOSE followed the completion";
    EXPECT_EQ(after.early_closes, 0u);
    EXPECT_EQ(model_->memory[4096], 0x3C) << "the held write reached the card once released";
    CloseHandle(ov.hEvent);
  }
}

// Several transfers queued behind a held one: CLOSE waits for the last.
TEST_F(IoLifetime, CloseWaitsForEveryQueuedRequestOfTheFile) {
  model_->HoldDma(true);
  HANDLE h = Open(true);
  constexpr int kRequests = 4;
  std::vector<std::vector<uint8_t>> buffers(kRequests, std::vector<uint8_t>(64 * 1024));
  OVERLAPPED ov[kRequests] = {};
  for (int i = 0; i < kRequests; ++i) {
    ov[i].Offset = DWORD(i) * 64 * 1024;
    ov[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(WriteFile(h, buffers[i].data(), DWORD(buffers[i].size()), nullptr, &ov[i]));
  }
  CloseHandle(h);
  model_->HoldDma(false);
  for (auto& o : ov) {
    ASSERT_EQ(WaitForSingleObject(o.hEvent, 10000), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(FinalStatus(o), 0u);
    CloseHandle(o.hEvent);
  }
  tarn::kernel::WaitIdle();
  TestInfo info = Info();
  EXPECT_EQ(info.open_files, 1u);
  EXPECT_EQ(info.early_closes, 0u);
}

// The card's event (device DPC), the time-out (timer DPC) and CancelIo race
// for one pended request on two simulated processors; the driver hands the
// request over through its cancel routine, so each request is completed once
// (a second completion would be a check message and fail the test).
TEST_F(IoLifetime, CompletionRacingCancelAndTimeOutCompletesEachRequestOnce) {
  HANDLE h = Open(true);
  std::mt19937 rng(11);
  constexpr int kRounds = 1500;
  int cancelled = 0, timed_out = 0, signalled = 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (int round = 0; round < kRounds; ++round) {
    ResetEvent(ov.hEvent);
    uint32_t timeout_us = rng() % 60, answer = 0;
    ASSERT_FALSE(DeviceIoControl(h, testdrv::kIoctlWaitTimed, &timeout_us, 4, &answer, 4, nullptr, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40));
    std::thread cancel([&] { CancelIo(h); });
    model_->RaiseEvent();
    cancel.join();
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), DWORD(WAIT_OBJECT_0)) << "round " << round;
    uint32_t status = FinalStatus(ov);
    if (status == 0xC0000120u) {
      ++cancelled;
    } else {
      ASSERT_EQ(status, 0u);
      (answer == ~0u ? timed_out : signalled)++;
    }
    tarn::kernel::WaitIdle();  // the event's interrupt is served before the next round
  }
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  TestInfo info = Info();
  EXPECT_EQ(info.slot_completions, uint32_t(kRounds));
  RecordProperty("cancelled", cancelled);
  RecordProperty("timed_out", timed_out);
  RecordProperty("signalled", signalled);
  EXPECT_GT(cancelled + timed_out, 0);
  EXPECT_GT(signalled, 0);
}

// A driver that completes a request twice, or cancels one it has already
// completed, gets a check message; the IRP it names is not reused memory.
TEST_F(IoLifetime, SecondCompletionAndCancelOfACompletedIrpAreReported) {
  struct Case {
    uint32_t code;
    const char* check;
  } cases[] = {
      {testdrv::kIoctlCompleteTwice, "IoCompleteRequest of an IRP (IRP_MJ_DEVICE_CONTROL) that is already"},
      {testdrv::kIoctlCancelCompleted, "IoCancelIrp of an IRP (IRP_MJ_DEVICE_CONTROL) that is already"},
  };
  HANDLE h = Open(false);
  for (const Case& c : cases) {
    for (int i = 0; i < 3; ++i) {
      DWORD n = 0;
      EXPECT_TRUE(DeviceIoControl(h, c.code, nullptr, 0, nullptr, 0, &n, nullptr));
    }
    EXPECT_EQ(TakeChecks(c.check), 3) << AllChecks();
  }
  CloseHandle(h);
}

// IoCancelIrp racing the driver's own completion of an IRP it holds with a
// cancel routine set: the cancel routine's exchange decides which side takes
// the IRP, so it is completed exactly once, as cancelled or as done. Under
// ThreadSanitizer this also checks the cancel flag and the cancel routine are
// handed between the two sides without a data race.
void CompleteCancelled(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
  return STATUS_SUCCESS;
}

TEST_F(IoLifetime, CancelRacingTheDriversCompletionCompletesTheIrpOnce) {
  constexpr int kRounds = 2000;
  int cancelled = 0, done = 0;
  for (int round = 0; round < kRounds; ++round) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    IO_STATUS_BLOCK iosb{};
    irp->UserIosb = &iosb;
    irp->IoStatus.Status = STATUS_PENDING;
    std::atomic<int> completions{0}, ready{0};
    IoSetCompletionRoutine(irp, CountCompletion, &completions, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    IoSetCancelRoutine(irp, CompleteCancelled);
    auto line_up = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread canceller([&] {
      line_up();
      IoCancelIrp(irp);
    });
    line_up();
    if (IoSetCancelRoutine(irp, nullptr)) {
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    canceller.join();
    ASSERT_EQ(completions.load(), 1) << "round " << round;
    if (iosb.Status == STATUS_CANCELLED) {
      ++cancelled;
    } else {
      ASSERT_EQ(iosb.Status, STATUS_SUCCESS) << "round " << round;
      ++done;
    }
    IoFreeIrp(irp);
  }
  RecordProperty("cancelled", cancelled);
  RecordProperty("done", done);
  EXPECT_EQ(cancelled + done, kRounds);
}

// Driver-allocated IRPs: the driver owns the memory until IoFreeIrp, so a
// cancel after completion is allowed; anything after the free is reported.
TEST_F(IoLifetime, DriverIrpUsedAfterItsFreeIsReported) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(irp, nullptr);
  IoSetNextIrpStackLocation(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_FALSE(IoCancelIrp(irp));
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(TakeChecks("IoCompleteRequest of an IRP (driver-allocated) that is already completed"), 1);
  IoFreeIrp(irp);
  IoFreeIrp(irp);
  EXPECT_EQ(TakeChecks("IoFreeIrp of an IRP that is already completed and freed"), 1);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(TakeChecks("IoCompleteRequest of an IRP that is already completed and freed"), 1);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_EQ(TakeChecks("IoCancelIrp of an IRP that is already completed and freed"), 1);
}

}  // namespace
