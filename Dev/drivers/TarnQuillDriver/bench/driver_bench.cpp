// The driver's per-frame cost: a 1080-line V210 frame (1920 pixels, 5120
// bytes a line) written to the simulated card through the whole driver path
// (WriteFile, the request queue, the scatter-gather list, the descriptor
// table, the card's table fetch and engine, the interrupts and the DPC that
// completes it) against a memcpy of the same bytes in the same iterations;
// "ratio" is driver time / memcpy time.
#include <benchmark/benchmark.h>
#include <tarn/kernel.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "loomset_defs.h"
#include "quill/QuillCard.h"
#include "tarn_ioctl.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace {

constexpr DWORD kFrame = 5'529'600;

struct Bench {
  std::unique_ptr<tarnhw::EventScheduler> scheduler;
  std::unique_ptr<tarnhw::QuillCard> card;
  HANDLE device = INVALID_HANDLE_VALUE;
  HANDLE control = INVALID_HANDLE_VALUE;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;

  Bench() {
    tarn::kernel::SetCheckHandler(
        [](const std::string& m) { fprintf(stderr, "kernel check: %s\n", m.c_str()); });
    tarn::kernel::Start();
    tarn::kernel::SetMapRegisterLimit(4097);
    scheduler = std::make_unique<tarnhw::EventScheduler>();
    tarnhw::QuillCardConfig config;
    config.cardType = 9;
    card = std::make_unique<tarnhw::QuillCard>(*scheduler, config);
    driver = tarn::kernel::LoadDriver("TarnQuillDriver", DriverEntry);
    pdo = tarn::kernel::AddPciDevice(card->Pci().Card());
    if (!driver || !pdo || tarn::kernel::StartDevice(pdo, driver) != 0) abort();
    device = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    control = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    if (device == INVALID_HANDLE_VALUE || control == INVALID_HANDLE_VALUE) abort();
  }
  ~Bench() {
    CloseHandle(device);
    CloseHandle(control);
    tarn::kernel::WaitIdle();
    tarn::kernel::RemoveDevice(pdo);
    tarn::kernel::UnloadDriver(driver);
    card.reset();
    scheduler.reset();
    tarn::kernel::Stop();
  }
  void Property(uint32_t id, uint32_t value, uint32_t channel) {
    CardPropertyRecord r{};
    r.id = id;
    r.value = value;
    r.channel = channel;
    DWORD n = 0;
    DeviceIoControl(control, IOCTL_CARD_PROPERTY, &r, sizeof r, &r, sizeof r, &n, nullptr);
  }
  bool Transfer(bool read, void* buffer, OVERLAPPED* ov) {
    ov->OffsetHigh = DmaRequestOffset{0, 1, 0, 0, 0}.HighWord();
    ov->Offset = 0;
    ResetEvent(ov->hEvent);
    BOOL ok =
        read ? ReadFile(device, buffer, kFrame, nullptr, ov) : WriteFile(device, buffer, kFrame, nullptr, ov);
    DWORD n = 0;
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device, ov, &n, TRUE);
    return ok && n == kFrame;
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

using Clock = std::chrono::steady_clock;

void* FrameBuffer() {
  void* p = aligned_alloc(4096, kFrame + 4096);
  memset(p, 0x5A, kFrame);
  return p;
}

// One frame each iteration: written, written with the output channel's
// vertical flip on (the driver builds the table line by line), or read.
struct FrameCase {
  bool read;
  bool flip;
};

void BM_1080V210FrameRatio(benchmark::State& state, FrameCase c) {
  Bench& b = TheBench();
  if (c.flip) b.Property(VERTICAL_FLIP, 1, VIDEO_CHANNEL_OUTPUT_A);
  void* buffer = FrameBuffer();
  void* destination = FrameBuffer();
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  double driver = 0, copy = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!b.Transfer(c.read, buffer, &ov)) state.SkipWithError("DMA failed");
    auto t1 = Clock::now();
    memcpy(destination, buffer, kFrame);
    benchmark::ClobberMemory();
    auto t2 = Clock::now();
    driver += std::chrono::duration<double>(t1 - t0).count();
    copy += std::chrono::duration<double>(t2 - t1).count();
  }
  if (c.flip) b.Property(VERTICAL_FLIP, 0, VIDEO_CHANNEL_OUTPUT_A);
  state.counters["ratio"] = copy > 0 ? driver / copy : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrame);
  CloseHandle(ov.hEvent);
  free(buffer);
  free(destination);
}
BENCHMARK_CAPTURE(BM_1080V210FrameRatio, write, FrameCase{false, false})->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_1080V210FrameRatio, write_flipped, FrameCase{false, true})->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_1080V210FrameRatio, read, FrameCase{true, false})->UseRealTime()->MinTime(2.0);

}  // namespace
