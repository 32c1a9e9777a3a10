// One DPC-completed request (interrupt -> ISR -> DPC -> completion -> caller
// wakes) against a plain two-thread event hand-off, and a 5.5 MB DMA through
// the scatter-gather path against a memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstring>
#include <fstream>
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

}  // namespace
