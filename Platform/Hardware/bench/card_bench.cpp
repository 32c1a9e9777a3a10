// The bridge card's DMA channel moving one 1080-line V210 frame (5,529,600
// bytes) through a chain of 4 KB host pages, both ways, against a memcpy of
// the same bytes in the same run, and against a memcpy of the same 4 KB
// pieces into 64 KB blocks (the copying a DMA does, without finding the
// pages). The DMA benchmarks report their time as ratios to both
// ("x_memcpy", "x_pieces").
#include <benchmark/benchmark.h>
#include <tarn/host_pages.h>
#include <tarn/kernel.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bridge/BridgeCard.h"

namespace {

// Times a simulated card's DMA channel against two plain copies of the same frame. The rig, built
// on first use, maps the card's registers, loads an FPGA image and lays out one descriptor chain
// for each direction; DmaFrame then times repeated calls of Run on one of them. The reference
// benchmarks leave their nanoseconds per frame in the shared rig, so they must run before the DMA
// ones for the ratios to appear.
constexpr size_t kFrameBytes = 5'529'600;  // 1920 x 1080 V210
constexpr uint32_t kCardAddress = 0xA90000;

using HostBuffer = tarn::kernel::LockedHostPages;

struct Rig {
  // Declared before card, which keeps a reference to it and so must be destroyed first.
  tarnhw::EventScheduler scheduler;
  std::unique_ptr<tarnhw::BridgeCard> card;
  volatile ULONG* bar0 = nullptr;
  volatile ULONG* bar1 = nullptr;
  HostBuffer frame{kFrameBytes, 0x5A};
  HostBuffer toHost{kFrameBytes}, fromHost{kFrameBytes};  // descriptor tables
  double memcpyNs = 0;
  double piecesNs = 0;

  Rig() {
    tarn::kernel::SetCheckHandler(
        [](const std::string& m) { fprintf(stderr, "kernel check: %s\n", m.c_str()); });
    card = std::make_unique<tarnhw::BridgeCard>(scheduler, tarnhw::BridgeCardConfig{});
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = LONGLONG(card->BarAddress(0));
    bar0 = static_cast<volatile ULONG*>(MmMapIoSpace(pa, tarnhw::kBridgeRegistersLength, MmNonCached));
    pa.QuadPart = LONGLONG(card->BarAddress(1));
    bar1 = static_cast<volatile ULONG*>(MmMapIoSpace(pa, tarnhw::kFpgaWindowLength, MmNonCached));
    Write(0x6C, 1u << 16);  // configuration start, then the address-encoded image
    for (uint8_t b : tarnhw::MakeFpgaImage(tarnhw::FpgaDesign::Miren, 1, 64)) {
      // The image byte travels in the address, not in the data: bit i of b sets address bit
      // kBitAt[i]. For 0x81 that is 4 + 1024 = 1028, ULONG index 257. No entry is below 2, so the
      // offset divides by 4 exactly.
      static constexpr int kBitAt[8] = {2, 15, 12, 8, 7, 6, 11, 10};
      uint32_t offset = 0;
      for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) offset |= 1u << kBitAt[i];
      WRITE_REGISTER_ULONG(bar1 + offset / 4, 0);
    }
    if (!card->Configured()) abort();
    Write(0x80, 0x727C3);
    Chain(fromHost, false);
    Chain(toHost, true);
  }
  void Write(uint32_t offset, uint32_t value) { WRITE_REGISTER_ULONG(bar0 + offset / 4, value); }
  uint32_t Read(uint32_t offset) { return READ_REGISTER_ULONG(bar0 + offset / 4); }
  // One 32-byte descriptor per 4 KB page of the frame, and the terminator.
  void Chain(HostBuffer& table, bool cardToHost) {
    const uint32_t flags = 1u | (cardToHost ? 8u : 0u);
    size_t i = 0;
    // 5,529,600 / 4096 makes 1350 descriptors. Host pages need not be adjacent in physical memory,
    // so each is looked up by itself, while the card address simply runs on.
    for (size_t at = 0; at < kFrameBytes; at += PAGE_SIZE, ++i) {
      uint32_t* d = reinterpret_cast<uint32_t*>(table.memory + 32 * i);
      d[0] = uint32_t(frame.Physical(at));
      d[1] = (kCardAddress + uint32_t(at)) | 0x80000000u;
      d[2] = uint32_t(std::min<size_t>(PAGE_SIZE, kFrameBytes - at));
      // The link is the next descriptor's physical address; 32-byte alignment leaves its low bits
      // free for the flags.
      d[3] = uint32_t(table.Physical(32 * (i + 1))) | flags;
      d[4] = 0;
    }
    // i is now 1350, the slot the last link points to. This entry has no length, and bit 1, set
    // only here, marks the end.
    uint32_t* end = reinterpret_cast<uint32_t*>(table.memory + 32 * i);
    end[0] = 0;
    end[1] = 0x80000000u;
    end[2] = 0;
    end[3] = flags | 2u;
    end[4] = 0;
  }
  void Run(HostBuffer& table) {
    // The descriptor pointer has to be in place before the writes to 0xA8; the second of those
    // adds bit 3 to what the register reads back.
    Write(0x90, uint32_t(table.Physical(0)) | 1u);
    Write(0xA8, 3u);
    Write(0xA8, Read(0xA8) | 8u);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_MemcpyFrameReference(benchmark::State& state) {
  std::vector<uint8_t> source(kFrameBytes, 0x5A), destination(kFrameBytes);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    memcpy(destination.data(), source.data(), kFrameBytes);
    // Makes the compiler treat the copied bytes as used, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // The library may call this function several times with different iteration counts; the last
  // call's figure stays.
  TheRig().memcpyNs = ns / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_MemcpyFrameReference)->UseRealTime();

void BM_MemcpyFramePiecesReference(benchmark::State& state) {
  constexpr size_t kBlock = 64 * 1024;
  std::vector<uint8_t> source(kFrameBytes, 0x5A);
  // Rounded up: 84 full blocks and 24,576 bytes over make 85.
  std::vector<std::unique_ptr<uint8_t[]>> blocks((kFrameBytes + kBlock - 1) / kBlock);
  for (auto& b : blocks) b.reset(new uint8_t[kBlock]());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t at = 0; at < kFrameBytes; at += PAGE_SIZE) {
      const size_t n = std::min<size_t>(PAGE_SIZE, kFrameBytes - at);
      // 64 KB is a multiple of the page size, so no piece crosses a block: at = 69,632 lands in
      // block 1 at offset 4,096.
      memcpy(blocks[at / kBlock].get() + at % kBlock, source.data() + at, n);
    }
    benchmark::ClobberMemory();
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  TheRig().piecesNs = ns / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_MemcpyFramePiecesReference)->UseRealTime();

void DmaFrame(benchmark::State& state, bool cardToHost) {
  Rig& rig = TheRig();
  HostBuffer& table = cardToHost ? rig.toHost : rig.fromHost;
  rig.Run(table);  // the card's pages exist before timing
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) rig.Run(table);
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (rig.card->DmaTransfers().back().error) state.SkipWithError("DMA failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
  const double perFrame = ns / double(state.iterations());
  // The ratio is left out while the reference time is still 0, as when a filter skipped that
  // benchmark. A value of 2 means twice the memcpy's time.
  if (rig.memcpyNs > 0) state.counters["x_memcpy"] = perFrame / rig.memcpyNs;
  if (rig.piecesNs > 0) state.counters["x_pieces"] = perFrame / rig.piecesNs;
}
void BM_DmaFrameHostToCard(benchmark::State& state) { DmaFrame(state, false); }
void BM_DmaFrameCardToHost(benchmark::State& state) { DmaFrame(state, true); }
// Registered after the references, so in the default order their times are there to divide by.
BENCHMARK(BM_DmaFrameHostToCard)->UseRealTime();
BENCHMARK(BM_DmaFrameCardToHost)->UseRealTime();

}  // namespace
