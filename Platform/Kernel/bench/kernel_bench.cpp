// One DPC-completed request (interrupt -> ISR -> DPC -> completion -> caller
// wakes) against a plain two-thread event hand-off, a 5.5 MB DMA and a 1080
// V210 frame through the scatter-gather path against a memcpy of the same
// bytes, the locked-page model's share of such a frame, and a kernel event
// round trip beside idle waiters against a
// condition-variable pair.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "../tests/test_driver.h"
#include "tarn/registry_store.h"

namespace {

struct Bench {
  std::shared_ptr<testdrv::CardModel> model = std::make_shared<testdrv::CardModel>();
  HANDLE device = INVALID_HANDLE_VALUE;

  Bench() {
    tarn::kernel::SetCheckHandler(
        [](const std::string& m) { fprintf(stderr, "kernel check: %s\n", m.c_str()); });
    char folder[] = "/tmp/tarn-kernel-bench-XXXXXX";
    std::string root = std::string(mkdtemp(folder)) + "/SystemRoot";
    tarn::kernel::SetSystemRoot(root);
    std::string mk = "mkdir -p '" + root + "/System32/Drivers'";
    if (system(mk.c_str()) != 0) abort();
    std::ofstream(root + "/System32/Drivers/" + testdrv::kFirmwareName) << "image";
    tarn::kernel::Start();
    tarn::kernel::AddDeviceMemory(testdrv::kBar0, testdrv::kBar0Length, model);
    PDRIVER_OBJECT driver = tarn::kernel::LoadDriver(testdrv::kServiceName, testdrv::DriverEntry);
    tarn::kernel::PciCard card;
    card.bars = {{testdrv::kBar0, testdrv::kBar0Length}};
    card.vector = testdrv::kVector;
    PDEVICE_OBJECT pdo = tarn::kernel::AddPciDevice(card);
    if (!driver || !pdo || tarn::kernel::StartDevice(pdo, driver) != 0) abort();
    device = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) abort();
  }
  ~Bench() {
    CloseHandle(device);
    tarn::kernel::Stop();
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

void BM_DpcCompletedRequest(benchmark::State& state) {
  Bench& b = TheBench();
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint32_t count = 0;
  for (auto _ : state) {
    ResetEvent(ov.hEvent);
    DeviceIoControl(b.device, testdrv::kIoctlWaitEvent, nullptr, 0, &count, 4, nullptr, &ov);
    b.model->RaiseEvent();
    DWORD n = 0;
    if (!GetOverlappedResult(b.device, &ov, &n, TRUE)) state.SkipWithError("wait failed");
  }
  CloseHandle(ov.hEvent);
}
BENCHMARK(BM_DpcCompletedRequest)->UseRealTime();

// Reference: a request handed to another thread that signals completion back.
void BM_ThreadHandoffReference(benchmark::State& state) {
  HANDLE ask = CreateEventA(nullptr, FALSE, FALSE, nullptr),
         done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (WaitForSingleObject(ask, INFINITE) == WAIT_OBJECT_0 && !stop) SetEvent(done);
  });
  for (auto _ : state) {
    SetEvent(ask);
    WaitForSingleObject(done, INFINITE);
  }
  stop = true;
  SetEvent(ask);
  worker.join();
  CloseHandle(ask);
  CloseHandle(done);
}
BENCHMARK(BM_ThreadHandoffReference)->UseRealTime();

constexpr DWORD kDmaBytes = 5632 * 1024;  // 5.5 MB

void BM_Dma5_5MBScatterGather(benchmark::State& state) {
  Bench& b = TheBench();
  std::vector<uint8_t> buffer(kDmaBytes, 0x5A);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (auto _ : state) {
    ResetEvent(ov.hEvent);
    WriteFile(b.device, buffer.data(), kDmaBytes, nullptr, &ov);
    DWORD n = 0;
    if (!GetOverlappedResult(b.device, &ov, &n, TRUE) || n != kDmaBytes) state.SkipWithError("DMA failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kDmaBytes);
  CloseHandle(ov.hEvent);
}
BENCHMARK(BM_Dma5_5MBScatterGather)->UseRealTime();

void BM_Memcpy5_5MBReference(benchmark::State& state) {
  std::vector<uint8_t> source(kDmaBytes, 0x5A), destination(kDmaBytes);
  for (auto _ : state) {
    memcpy(destination.data(), source.data(), kDmaBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kDmaBytes);
}
BENCHMARK(BM_Memcpy5_5MBReference)->UseRealTime();

using Clock = std::chrono::steady_clock;

// A 1080-line V210 frame (1920 pixels, 5120 bytes a line) written to the card
// by DMA, and memcpy of the same bytes, in the same iterations; "ratio" is
// DMA time / memcpy time. The DMA side also carries the request's way through
// the I/O manager, the interrupt and the DPC.
void BM_Dma1080V210FrameRatio(benchmark::State& state) {
  constexpr DWORD kFrame = 5'529'600;
  Bench& b = TheBench();
  std::vector<uint8_t> buffer(kFrame, 0x5A), destination(kFrame);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  double dma = 0, copy = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ResetEvent(ov.hEvent);
    WriteFile(b.device, buffer.data(), kFrame, nullptr, &ov);
    DWORD n = 0;
    if (!GetOverlappedResult(b.device, &ov, &n, TRUE) || n != kFrame) state.SkipWithError("DMA failed");
    auto t1 = Clock::now();
    memcpy(destination.data(), buffer.data(), kFrame);
    benchmark::ClobberMemory();
    auto t2 = Clock::now();
    dma += std::chrono::duration<double>(t1 - t0).count();
    copy += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = copy > 0 ? dma / copy : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrame);
  CloseHandle(ov.hEvent);
}
BENCHMARK(BM_Dma1080V210FrameRatio)->UseRealTime();

// The locked-page model's share of a 1080 V210 frame's DMA, against memcpy
// of the same bytes in the same iterations ("ratio" is the model's time over
// memcpy's):
//   0: an MDL for the frame allocated, its pages locked, unlocked, freed;
//   1: a bus master's copy out of the locked frame, page by page through
//      BusMasterView, as a card copies the elements of a scatter-gather list.
void BM_LockedPages1080V210FrameRatio(benchmark::State& state) {
  constexpr size_t kFrame = 5'529'600;
  const bool copy_out = state.range(0) == 1;
  TheBench();  // a card's registers in the physical address space, as in a driver's DMA
  auto* frame = static_cast<uint8_t*>(aligned_alloc(PAGE_SIZE, ROUND_TO_PAGES(kFrame)));
  std::vector<uint8_t> destination(kFrame);
  memset(frame, 0x5A, kFrame);
  PMDL locked = IoAllocateMdl(frame, ULONG(kFrame), FALSE, FALSE, nullptr);
  MmProbeAndLockPages(locked, KernelMode, IoReadAccess);
  double model = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (copy_out) {
      for (size_t at = 0; at < kFrame; at += PAGE_SIZE) {
        size_t n = std::min<size_t>(PAGE_SIZE, kFrame - at);
        uint64_t physical = uint64_t(MmGetMdlPfnArray(locked)[at >> PAGE_SHIFT]) << PAGE_SHIFT;
        const uint8_t* host = tarn::kernel::BusMasterView(physical, n);
        if (!host) {
          state.SkipWithError("a locked page is not in the model");
          break;
        }
        memcpy(destination.data() + at, host, n);
      }
    } else {
      PMDL mdl = IoAllocateMdl(frame, ULONG(kFrame), FALSE, FALSE, nullptr);
      MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
      MmUnlockPages(mdl);
      IoFreeMdl(mdl);
    }
    benchmark::ClobberMemory();
    auto t1 = Clock::now();
    memcpy(destination.data(), frame, kFrame);
    benchmark::ClobberMemory();
    auto t2 = Clock::now();
    model += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = reference > 0 ? model / reference : 0;
  MmUnlockPages(locked);
  IoFreeMdl(locked);
  free(frame);
}
BENCHMARK(BM_LockedPages1080V210FrameRatio)->ArgName("copy_out")->Arg(0)->Arg(1)->UseRealTime();

// Threads blocked on kernel events of their own while a pair hands a
// synchronization event back and forth; the reference is a pair handing a
// flag over a mutex and condition variable, measured in the same iterations.
void BM_KeEventRoundTripWithIdleWaiters(benchmark::State& state) {
  const int idle = int(state.range(0));
  constexpr int kTrips = 200;
  tarn::kernel::Start();
  std::vector<KEVENT> parked(static_cast<size_t>(idle));
  std::vector<std::thread> sleepers;
  for (auto& e : parked) {
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    sleepers.emplace_back([&e] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); });
  }
  KEVENT ask, done;
  KeInitializeEvent(&ask, SynchronizationEvent, FALSE);
  KeInitializeEvent(&done, SynchronizationEvent, FALSE);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (;;) {
      KeWaitForSingleObject(&ask, Executive, KernelMode, FALSE, nullptr);
      if (stop) return;
      KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    }
  });
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 1: asked, 2: answered
  bool cv_stop = false;
  std::thread cv_echo([&] {
    std::unique_lock l(m);
    for (;;) {
      cv.wait(l, [&] { return turn == 1 || cv_stop; });
      if (cv_stop) return;
      turn = 2;
      cv.notify_all();
    }
  });
  double kernel = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kTrips; ++i) {
      KeSetEvent(&ask, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kTrips; ++i) {
      std::unique_lock l(m);
      turn = 1;
      cv.notify_all();
      cv.wait(l, [&] { return turn == 2; });
    }
    auto t2 = Clock::now();
    kernel += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = reference > 0 ? kernel / reference : 0;
  stop = true;
  KeSetEvent(&ask, IO_NO_INCREMENT, FALSE);
  echo.join();
  {
    std::lock_guard l(m);
    cv_stop = true;
    cv.notify_all();
  }
  cv_echo.join();
  for (auto& e : parked) KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
  for (auto& t : sleepers) t.join();
}
BENCHMARK(BM_KeEventRoundTripWithIdleWaiters)->Arg(1)->Arg(4)->Arg(64)->UseRealTime();

}  // namespace
