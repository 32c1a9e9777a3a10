// A small test driver and the card model behind it, used by the kernel
// layer's tests and benchmark: create/close, buffered and direct control
// codes, a wait pended until the card raises an interrupt, DMA by
// scatter-gather lists, PnP and power, a registry value and a file read at
// start, and control codes that make the driver misbehave on purpose.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/kernel.h"

namespace testdrv {

constexpr ULONG kVector = 40;
constexpr uint64_t kBar0 = 0xF0000000ull;
constexpr uint32_t kRegisterWindow = 0x1000;  // card memory follows
constexpr uint32_t kCardMemoryBytes = 8u << 20;
constexpr uint32_t kBar0Length = kRegisterWindow + kCardMemoryBytes;

// Registers (byte offsets in BAR 0).
constexpr uint32_t kRegIntStatus = 0x00;  // write 1s to clear
constexpr uint32_t kRegDmaTableLow = 0x08;
constexpr uint32_t kRegDmaTableHigh = 0x0C;
constexpr uint32_t kRegDmaCount = 0x10;
constexpr uint32_t kRegDmaToHost = 0x14;
constexpr uint32_t kRegDmaCardOffset = 0x18;
constexpr uint32_t kRegDmaGo = 0x1C;
constexpr uint32_t kIntEvent = 1;
constexpr uint32_t kIntDma = 2;

constexpr uint32_t Code(uint32_t function, uint32_t method) {
  return (0x8000u << 16) | (function << 2) | method;
}
constexpr uint32_t kIoctlEcho = Code(0x900, 0);       // buffered: output = input reversed
constexpr uint32_t kIoctlLoad = Code(0x901, 1);       // in-direct: u32 card offset in, data by MDL to card
constexpr uint32_t kIoctlFetch = Code(0x902, 2);      // out-direct: u32 card offset in, data by MDL from card
constexpr uint32_t kIoctlWaitEvent = Code(0x903, 0);  // pended until the card's event interrupt
constexpr uint32_t kIoctlInfo = Code(0x904, 0);       // TestInfo
constexpr uint32_t kIoctlRaw = Code(0x90A, 0);        // buffered: the whole system buffer back
constexpr uint32_t kIoctlOverReport = Code(0x905, 0);
constexpr uint32_t kIoctlPendingSuccess = Code(0x906, 0);
constexpr uint32_t kIoctlBlockAtDispatch = Code(0x907, 0);
constexpr uint32_t kIoctlLeak = Code(0x908, 0);
constexpr uint32_t kIoctlStorm = Code(0x909, 0);
// A single-slot wait with a time-out: buffered, u32 time-out in microseconds
// in, u32 out (the event count, or all ones for a time-out). The card's event
// (device DPC), the time-out (timer DPC) and a cancel race to complete it.
constexpr uint32_t kIoctlWaitTimed = Code(0x90B, 0);
constexpr uint32_t kIoctlCompleteTwice = Code(0x90C, 0);    // fault: completes the request twice
constexpr uint32_t kIoctlCancelCompleted = Code(0x90D, 0);  // fault: cancels the request it completed

struct TestInfo {
  uint32_t registry_value;
  uint32_t firmware_length;
  uint32_t firmware_sum;
  uint32_t power_state;
  uint64_t process_id;
  uint32_t is_32bit;
  uint32_t start_count;
  uint32_t event_count;
  uint32_t dma_parts;  // scatter-gather lists used by DMA so far
  uint32_t dma_elements;
  uint32_t device_id;  // read from configuration space at start
  uint32_t shutdowns;
  uint32_t handles;           // opens whose CLEANUP has not come yet
  uint32_t open_files;        // opens whose CLOSE has not come yet
  uint32_t early_closes;      // CLOSEs that came while a request of the file was still out
  uint32_t slot_completions;  // completions of the timed-wait slot
};

// Card model: a register file and card memory. A write of DmaGo moves the
// bytes the descriptor table names and raises the DMA interrupt.
class CardModel : public tarn::kernel::DeviceMemoryModel {
 public:
  CardModel() : memory(kCardMemoryBytes) {}
  uint32_t Read32(uint64_t offset) override;
  void Write32(uint64_t offset, uint32_t value) override;
  void RaiseEvent();  // sets the event bit and asserts the line
  // While held, a started DMA waits (its transfer and interrupt come at release).
  void HoldDma(bool hold);

  std::vector<uint8_t> memory;
  std::atomic<uint32_t> reads{0};

 private:
  void RunDma();
  bool hold_dma_ = false;
  bool dma_waiting_ = false;
  std::mutex lock_;
  uint32_t status_ = 0;
  uint32_t regs_[16] = {};
};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
constexpr const char* kServiceName = "TestCard";
constexpr const char* kFirmwareName = "TestCard.rbf";  // under \SystemRoot\System32\Drivers

}  // namespace testdrv
