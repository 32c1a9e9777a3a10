// Per-frame cost of a 1080 V210 frame DMA against a memcpy of the same bytes,
// measured in the same iterations ("ratio" is the DMA's time over memcpy's):
//   BM_DriverFrameCost: the driver's own path for the frame: queue, the
//     transfer adapter's scatter-gather list, the descriptor chain, the start
//     of the channel and the completion of every part (the card's channel
//     start is a stand-in that moves nothing, so no bus-master copy counts);
//   BM_Dma1080V210FrameRatio: the whole WriteFile round trip: I/O manager and
//     page locking, the driver, the simulated card's copy, interrupt and DPC.
#include <benchmark/benchmark.h>
#include <tarn/kernel.h>
#include <tarn/registry_store.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "TarnDriver.h"
#include "bridge/BridgeCard.h"

namespace {

constexpr size_t kFrame = 5120 * 1080;  // 1920 pixels of V210 per line, 1080 lines

struct Bench {
  std::unique_ptr<tarnhw::EventScheduler> scheduler;
  std::unique_ptr<tarnhw::BridgeCard> card;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  HANDLE device = INVALID_HANDLE_VALUE;

  ~Bench() {
    CloseHandle(device);
    tarn::kernel::WaitIdle();
    tarn::kernel::RemoveDevice(pdo);
    tarn::kernel::UnloadDriver(driver);
    card.reset();
    scheduler.reset();
    tarn::kernel::Stop();
  }

  explicit Bench(ULONG mapRegisters) {
    tarn::kernel::SetCheckHandler(
        [](const std::string& m) { fprintf(stderr, "kernel check: %s\n", m.c_str()); });
    char folder[] = "/tmp/tarn-drivermt-bench-XXXXXX";
    const std::string root = std::string(mkdtemp(folder)) + "/SystemRoot";
    tarn::kernel::SetSystemRoot(root);
    if (system(("mkdir -p '" + root + "/System32/Drivers'").c_str()) != 0) abort();
    tarn::kernel::Start();
    tarn::kernel::SetMapRegisterLimit(mapRegisters);
    scheduler = std::make_unique<tarnhw::EventScheduler>();
    card = std::make_unique<tarnhw::BridgeCard>(*scheduler, tarnhw::BridgeCardConfig{});
    const auto image = tarnhw::MakeFpgaImage(card->Board().design, 0x423, 512);
    std::ofstream(root + "/System32/Drivers/Miren_423.rbf", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    driver = tarn::kernel::LoadDriver("TarnDriverMT", TarnDriverEntry);
    pdo = tarn::kernel::AddPciDevice(card->Pci().Card());
    if (!driver || !pdo || tarn::kernel::StartDevice(pdo, driver) != STATUS_SUCCESS) abort();
    device = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) abort();
  }
};

// The map registers an adapter gets bound the part of a frame one
// descriptor chain moves: 64 (256 KB parts) and 513 (2 MB, the adapter's
// maximum transfer). Each run sets up its own kernel, card and driver and
// takes them down before it returns.
bool WriteFrame(HANDLE device, const uint8_t* frame, HANDLE event) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  DmaRequestOffset offset{0, 0, 0, 0, 0};  // framestore buffer 0 of output 0, image only
  ov.OffsetHigh = offset.HighWord();
  DWORD done = 0;
  BOOL ok = WriteFile(device, frame, DWORD(kFrame), nullptr, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device, &ov, &done, TRUE);
  return ok;
}

void BM_Dma1080V210FrameRatio(benchmark::State& state) {
  Bench b(ULONG(state.range(0)));
  std::vector<uint8_t> frame(kFrame, 0x5A), copy(kFrame);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  double dma = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!WriteFrame(b.device, frame.data(), event)) state.SkipWithError("the frame write failed");
    auto t1 = std::chrono::steady_clock::now();
    memcpy(copy.data(), frame.data(), kFrame);
    benchmark::DoNotOptimize(copy.data());
    auto t2 = std::chrono::steady_clock::now();
    dma += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
    frame[state.iterations() % kFrame]++;
  }
  CloseHandle(event);
  state.counters["ratio"] = reference > 0 ? dma / reference : 0;
  state.counters["dma_ms"] = benchmark::Counter(dma * 1000, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}
BENCHMARK(BM_Dma1080V210FrameRatio)->Arg(64)->Arg(513)->UseRealTime()->Unit(benchmark::kMillisecond);

void NoChannelStart(PTARN_CARD, ULONG) {}

void BM_DriverFrameCost(benchmark::State& state) {
  Bench b(ULONG(state.range(0)));
  PDEVICE_EXTENSION ext = ExtensionOf(b.pdo->AttachedDevice);
  auto* frame = static_cast<uint8_t*>(aligned_alloc(PAGE_SIZE, kFrame));
  std::vector<uint8_t> copy(kFrame);
  memset(frame, 0x5A, kFrame);
  PMDL mdl = IoAllocateMdl(frame, ULONG(kFrame), FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
  auto start = ext->Card->ops.StartDmaChannel;
  ext->Card->ops.StartDmaChannel = NoChannelStart;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  DMA_REQUEST request{};
  request.CompletionEvent = &done;
  request.Mdl = mdl;
  request.Length = ULONG(kFrame);
  request.Direction = DMA_TO_CARD;
  double dma = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    KIRQL irql;
    KeAcquireSpinLock(&ext->DmaLock, &irql);
    NTSTATUS status = QueueDmaRequest(ext, nullptr, &request);
    KeReleaseSpinLock(&ext->DmaLock, irql);
    if (!NT_SUCCESS(status)) state.SkipWithError("the request was not queued");
    int parts = 0;
    while (!CompleteDmaRequest(ext, false) && ++parts < 10000) {
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!KeReadStateEvent(&done)) state.SkipWithError("the frame did not complete");
    KeClearEvent(&done);
    memcpy(copy.data(), frame, kFrame);
    benchmark::DoNotOptimize(copy.data());
    auto t2 = std::chrono::steady_clock::now();
    dma += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
  }
  ext->Card->ops.StartDmaChannel = start;
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  free(frame);
  state.counters["ratio"] = reference > 0 ? dma / reference : 0;
  state.counters["driver_ms"] = benchmark::Counter(dma * 1000, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}
BENCHMARK(BM_DriverFrameCost)->Arg(64)->Arg(513)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
