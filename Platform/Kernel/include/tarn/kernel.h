// The kernel layer's own control interface: starting it, the checks that
// catch driver faults, simulated processes, the models behind device memory
// and interrupt lines, the physical-memory model seen by a card's DMA, the
// PCI bus, PnP and power requests, and booting on the first open of a card.
//
//   tarn::kernel::Start({.processors = 1});
//   tarn::kernel::SetCheckHandler([&](const std::string& m) { faults.push_back(m); });
//   PDRIVER_OBJECT driver = tarn::kernel::LoadDriver("TestDriver", TestDriverEntry);
//   PDEVICE_OBJECT pdo = tarn::kernel::AddPciDevice(card);
//   tarn::kernel::StartDevice(pdo, driver);   // AddDevice, then START_DEVICE
//   ... CreateFile("\\\\.\\TarnfellCard0") ...
//   tarn::kernel::RemoveDevice(pdo);
//   tarn::kernel::UnloadDriver(driver);       // reports leaked pool
//   tarn::kernel::Stop();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wdm.h"

namespace tarn::kernel {

struct Config {
  // DPC threads: two simulated processors by default (exposes races between
  // DPCs); one gives a deterministic order for unit tests.
  int processors = 2;
};
void Start(const Config& config = {});
// Stops the DPC, timer and interrupt threads. Devices should be removed and
// drivers unloaded first.
void Stop();
bool IsRunning();

// --- Checks -----------------------------------------------------------------
// A driver fault the layer detects (over-reported output, a pending/status
// mismatch, a blocking wait at DISPATCH_LEVEL, leaked or twice-freed pool, an
// interrupt storm, ...) is reported here. The default handler prints the
// message and aborts, as the real kernel would stop; tests install their own.
using CheckHandler = std::function<void(const std::string& message)>;
void SetCheckHandler(CheckHandler handler);
void ReportCheck(const std::string& message);

// With the check on, the output space of a buffered request that the caller
// did not fill is filled with bytes drawn afresh for each request (else 0xCD),
// and a driver that reports output there it never wrote (four fill bytes in a
// row still in place) gets the check. For request fuzzers. Default off.
void SetUnwrittenOutputCheck(bool on);

// --- Processes ----------------------------------------------------------------
// Makes the calling thread act for another (simulated) process while it lives:
// PsGetCurrentProcessId, IoIs32bitProcess and the process a request is issued
// from follow it.
class ScopedProcess {
 public:
  ScopedProcess(uint64_t process_id, bool is_32bit);
  ~ScopedProcess();
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;

 private:
  uint64_t saved_id_;
  bool saved_32bit_;
};
uint64_t CurrentProcessId();

// --- Device memory ------------------------------------------------------------
// What answers a card's memory window. MmMapIoSpace over the range gives an
// address that only the register accessors may use; they call the model.
class DeviceMemoryModel {
 public:
  virtual ~DeviceMemoryModel() = default;
  virtual uint32_t Read32(uint64_t offset) = 0;
  virtual void Write32(uint64_t offset, uint32_t value) = 0;
  // Memory that user views of the range ("\Device\PhysicalMemory") show; null
  // when the range cannot be viewed.
  virtual uint8_t* ViewMemory() { return nullptr; }
};
// Zeroed, page-aligned memory a model can give as its ViewMemory: views of it
// are real mappings of the same pages, with the protection the view asks for.
// Null when none can be had.
void* AllocateViewableMemory(size_t bytes);
void FreeViewableMemory(void* memory, size_t bytes);
void AddDeviceMemory(uint64_t physical, uint64_t length, std::shared_ptr<DeviceMemoryModel> model);
void RemoveDeviceMemory(uint64_t physical);

// --- Physical memory (what a card's bus-master DMA reaches) ---------------------
// Locked pages and common buffers get shuffled page frames, so scatter-gather
// lists of ordinary buffers really fragment. False when a page of the range is
// not backed.
bool CopyToPhysical(uint64_t physical, const void* source, size_t bytes);
bool CopyFromPhysical(uint64_t physical, void* destination, size_t bytes);
void SetPhysicalMemorySeed(uint32_t seed);
// Page frames in use: locked pages, resident non-paged pool that MDLs were
// built over, common buffers and map registers.
size_t PhysicalFramesInUse();
// For a bus master that moves bytes itself: the host address of `length`
// bytes of physical memory that lie in one host run (within a page, or in one
// common buffer); null when they do not or are not backed. The address stays
// valid while the memory stays locked or allocated.
uint8_t* BusMasterView(uint64_t physical, size_t length);

// --- Interrupt lines ---------------------------------------------------------------
// A level-sensitive line runs its service routines while it is asserted; a
// latched line runs them once per pulse. An asserted line whose routines keep
// claiming (or never claim) the interrupt without the model deasserting it is
// an interrupt storm: the check fires and the line is masked.
void AssertInterrupt(ULONG vector);
void DeassertInterrupt(ULONG vector);
void PulseInterrupt(ULONG vector);
// Waits until no interrupt is being delivered and no DPC is queued or running.
void WaitIdle();
// Waits, at most `limitNs` of real time, until every interrupt raised so far
// has been serviced and no DPC is queued or running; false when time ran out.
// A simulated card that falls behind its timeline calls it between its late
// events, so that each reaches the driver as its own interrupt.
bool WaitInterruptsServed(int64_t limitNs);
// Waits, at most `limitNs` of real time, until every interrupt raised so far
// has been taken by its service routine (DPCs may still wait); false when
// time ran out. A card's interrupt is taken before its next field.
bool WaitInterruptsTaken(int64_t limitNs);
constexpr int kStormLimit = 1000;  // consecutive services of one assertion

// --- Delays ----------------------------------------------------------------------
// Waits, at most `limitNs` of real time, until a thread pauses in
// KeDelayExecutionThread past the clock's now; answers the earliest such
// pause's end (INT64_MAX when none came). A test that holds a virtual clock
// still moves it there, so a driver's pauses pass as on a running machine
// (testing/virtual_steps.h).
int64_t WaitForDelay(int64_t limitNs);

// --- Pool -----------------------------------------------------------------------
// The next pool allocation with this tag fails (answers null), once.
void FailNextPoolAllocation(ULONG tag);

// --- DMA ------------------------------------------------------------------------
// The next GetScatterGatherList call fails with STATUS_INSUFFICIENT_RESOURCES.
void FailNextScatterGatherList();
// Map registers an adapter gets at most. Without a limit (the default, or
// kNoMapRegisterLimit) an adapter gets one per page a transfer of its
// description's maximum length spans: MaximumLength / PAGE_SIZE + 1.
constexpr ULONG kNoMapRegisterLimit = ~ULONG(0);
void SetMapRegisterLimit(ULONG limit);
// Execution routines of scatter-gather lists run later, from a DPC on a
// simulated processor (as when map registers are short), instead of inside
// GetScatterGatherList. Default off.
void SetDeferredScatterGather(bool deferred);
// Locked pages (and common buffers of adapters that declare 64-bit addresses)
// get frames above 4 GB too. An adapter that declares only 32-bit addresses
// reaches such a page through a map register (a logical address below 4 GB);
// one that declares 64-bit addresses gets the page's own address. Default off.
void SetPhysicalMemoryAbove4G(bool above);

// --- Lock order -----------------------------------------------------------------------
// The lock orders a driver documents, checked as it runs. Name each lock (a
// spin lock, an interrupt object for its interrupt lock, a kernel mutex; many
// locks may share a name, as one wait lock per fifo), then allow each nesting
// the documentation allows. Taking a named lock while the thread holds another
// named lock, in an order not allowed (one name under itself included), is a
// check message. Locks never named are not checked.
//   NameLock(&ext->VideoLock, "video");  NameLock(ext->Interrupt, "interrupt");
//   AllowLockOrder("video", "interrupt");
void NameLock(const void* lock, const std::string& name);
void AllowLockOrder(const std::string& outer, const std::string& inner);
void ForgetLockOrders();

// --- Drivers, the PCI bus, PnP and power -------------------------------------------
struct PciBar {
  uint64_t physical = 0;
  uint32_t length = 0;
};
// A card on the simulated PCI bus. Configuration reads and writes go to the
// model's functions (default: a 256-byte space kept here).
struct PciCard {
  uint16_t vendor_id = 0x10B5;
  uint16_t device_id = 0x9056;
  uint16_t subsystem_vendor_id = 0;
  uint16_t subsystem_id = 0;
  uint8_t revision = 0;
  uint32_t class_code = 0x048000;  // base class, sub-class, programming interface (multimedia, other)
  std::vector<PciBar> bars;
  ULONG vector = 0;  // 0: no interrupt
  KIRQL irql = 5;
  bool level_sensitive = true;
  std::function<ULONG(ULONG offset, void* buffer, ULONG length)> read_config;
  std::function<ULONG(ULONG offset, const void* buffer, ULONG length)> write_config;
};

PDRIVER_OBJECT LoadDriver(const std::string& service_name, PDRIVER_INITIALIZE entry,
                          NTSTATUS* status = nullptr);
// Calls the driver's unload routine and reports the pool it leaked.
void UnloadDriver(PDRIVER_OBJECT driver);
// Service key of a driver: "\Registry\Machine\System\CurrentControlSet\Services\<name>".
std::string ServiceKeyPath(const std::string& service_name);

PDEVICE_OBJECT AddPciDevice(const PciCard& card);
// AddDevice of the driver, then START_DEVICE with the card's raw and
// translated resources.
NTSTATUS StartDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver);
// QUERY_STOP then STOP; RestartDevice sends START_DEVICE again.
NTSTATUS StopDevice(PDEVICE_OBJECT pdo);
NTSTATUS RestartDevice(PDEVICE_OBJECT pdo);
// QUERY_REMOVE then REMOVE (or SURPRISE_REMOVAL then REMOVE).
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo, bool surprise = false);
// The card left the bus while in use: SURPRISE_REMOVAL alone, as the bus
// driver reports it; the stack stays (its handles may still be open) until
// RemoveDevice sends REMOVE. Once only.
NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT pdo);
// A system power IRP (SET_POWER) to the device's stack; returns its status.
NTSTATUS SetSystemPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state);
// The device power state the bus driver last set for the card.
DEVICE_POWER_STATE CardPowerState(PDEVICE_OBJECT pdo);
// Sends IRP_MJ_SHUTDOWN to every device registered for shutdown notification.
void Shutdown();

// --- Files ---------------------------------------------------------------------------
// The folder "\SystemRoot" stands for (default: TARNFELL_SYSTEMROOT, else a
// "SystemRoot" folder beside the registry store).
void SetSystemRoot(const std::string& folder);
std::string SystemRoot();

// --- Booting --------------------------------------------------------------------------
// Registers what the first open of a card device file starts: the kernel, the
// drivers and the cards. The simulated bench fits its cards through
// SetBootBench; tests may register a test driver and card here as well.
// EnableBoot installs the Win32 layer's open hook.
void RegisterBootDriver(const std::string& service_name, PDRIVER_INITIALIZE entry);
// A driver library whose exported "DriverEntry" starts the driver; it is
// loaded at boot (a library that cannot be loaded is reported as a check).
void RegisterBootDriverLibrary(const std::string& service_name, const std::string& library_path);
void RegisterBootCard(const std::string& service_name, const PciCard& card);
// The bench: what booting fits besides the registered cards. `fit` runs at
// boot before any card starts and answers the cards it put on the bus, each
// with the service of the driver that drives it; `unfit` runs once
// ShutdownBoot has removed them.
struct BootBench {
  std::function<std::vector<std::pair<std::string, PciCard>>()> fit;
  std::function<void()> unfit;
};
void SetBootBench(BootBench bench);
void EnableBoot();
// A card's device instance id as the PnP manager forms it from configuration
// space and its place on the bus:
// "PCI\VEN_10B5&DEV_9056&SUBSYS_0210ABCD&REV_01\4&1B2C3D4&0&<slot>".
std::string PciInstanceId(const PciCard& card, size_t slot);
// The device entry of an instance: "\Registry\Machine\System\CurrentControlSet\Enum\<instance id>".
// Boot drives a card with the driver its entry's "Service" names once one is
// installed (its service key's ImagePath, a file under "\SystemRoot", is
// loaded as the driver library), else with the bench's family driver.
std::string DeviceEntryPath(const std::string& instance_id);
// The devices on the bus (booting first when boot is enabled), in slot order.
struct BusDevice {
  size_t slot = 0;
  PciCard card;         // identity only
  std::string service;  // the driver driving it ("" none)
};
std::vector<BusDevice> PciBusDevices();
// Stops the device in `slot` and starts it again under the driver its device
// entry names now. False when the device would not stop (handles are open on
// it, or its driver refused): it stays as it was and the change takes effect
// at the next boot.
bool RestartPciDevice(size_t slot);
// The device in `slot` left the bus (the card answers nothing any more): its
// stack is told at once; it is removed with the others at shutdown. False
// when no device is started in that slot.
bool SurpriseRemovePciDevice(size_t slot);
// Removes every booted card, unloads the booted drivers and forgets them.
void ShutdownBoot();

}  // namespace tarn::kernel
