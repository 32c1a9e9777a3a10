// Interrupt objects and lines. One thread stands for the processor taking
// interrupts: it runs the service routines of a line at the interrupt's
// synchronise IRQL under its spin lock, again and again while a
// level-sensitive line stays asserted, and fires the storm check when a line
// never quietens.
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal.h"
#include "tarn/thread_priority.h"

// Connects drivers' service routines to vectors and delivers asserted or pulsed lines to them.
// Asserting, pulsing or connecting changes a line under g_lock and signals g_cv, which wakes the
// interrupt thread to pick a line with work. Service routines run with g_lock released, so the
// line's delivering flag is what keeps a disconnect from deleting an object in use.
// KeSynchronizeExecution takes the same spin lock as the service routine and so excludes it. The
// last part routes a device's DPC to a routine with the driver's own signature.
struct _KINTERRUPT {
  PKSERVICE_ROUTINE routine;
  PVOID context;
  PKSPIN_LOCK lock;
  KSPIN_LOCK own_lock;
  ULONG vector;
  KIRQL irql;
  KIRQL synchronize_irql;
  KINTERRUPT_MODE mode;
  BOOLEAN shared;
  PVOID driver;
};

namespace tarn::kernel::detail {
namespace {

struct Line {
  std::vector<PKINTERRUPT> interrupts;
  bool asserted = false;
  // Edges not yet serviced. They add up, so two pulses lead to two separate passes of the thread.
  int pulses = 0;
  // Set when the storm check fires and cleared by DeassertInterrupt. Until then HasWork refuses
  // the line, pulses included.
  bool masked = false;
  bool delivering = false;
};

std::mutex g_lock;
// Lets InterruptLockOf test an arbitrary address for membership before it reads through it.
std::set<const void*> g_interrupts;
std::condition_variable g_cv;
std::map<ULONG, Line> g_lines;
bool g_stop = false;
bool g_started = false;
std::thread g_thread;

bool HasWork(const Line& line) {
  return !line.interrupts.empty() && !line.masked && (line.asserted || line.pulses > 0);
}

// Runs the routines of a line until one claims the interrupt.
bool ServiceOnce(const std::vector<PKINTERRUPT>& interrupts) {
  for (PKINTERRUPT in : interrupts) {
    DriverScope scope(in->driver);
    // The IRQL goes up before the lock is taken, because the AtDpcLevel calls leave the IRQL
    // alone.
    SetIrql(in->synchronize_irql);
    KeAcquireSpinLockAtDpcLevel(in->lock);
    BOOLEAN claimed = in->routine(in, in->context);
    KeReleaseSpinLockFromDpcLevel(in->lock);
    if (KeGetCurrentIrql() != in->synchronize_irql)
      ReportCheck(
          Format("the service routine of vector %u changed the IRQL and did not restore it", in->vector));
    SetIrql(PASSIVE_LEVEL);
    // On a shared line, the objects connected later are not asked once one has claimed.
    if (claimed) return true;
  }
  return false;
}

void InterruptThread() {
  // The processor takes interrupts before any thread runs (best effort here).
  tarn::threads::SetCurrentPriority(tarn::threads::kTimeCritical);
  std::unique_lock l(g_lock);
  for (;;) {
    if (g_stop) return;
    Line* line = nullptr;
    ULONG vector = 0;
    // The map is ordered and scanned from the start on each pass, so the lowest vector with work
    // goes first.
    for (auto& [v, ln] : g_lines) {
      if (HasWork(ln)) {
        line = &ln;
        vector = v;
        break;
      }
    }
    if (!line) {
      g_cv.wait(l);
      continue;
    }
    line->delivering = true;
    // An asserted line is handled as level-sensitive even if pulses wait; they keep their count
    // for later passes. With asserted false and pulses 2, this pass leaves 1 and calls the
    // routines once.
    bool latched = !line->asserted;
    if (latched) line->pulses--;
    // A copy, since IoConnectInterrupt may grow the vector while g_lock is released. The pointers
    // in it stay valid because IoDisconnectInterrupt waits for delivering to clear.
    auto interrupts = line->interrupts;
    int services = 0, unclaimed = 0;
    for (;;) {
      l.unlock();
      bool claimed = ServiceOnce(interrupts);
      l.lock();
      // Checked before counting, so a level line that its first service quietens counts no service
      // towards the storm limit.
      if (latched || !line->asserted || g_stop) break;
      ++services;
      if (!claimed) ++unclaimed;
      if (services >= kStormLimit) {
        // Masked before the lock is dropped for the report; otherwise the outer loop would pick
        // the still asserted line again at once.
        line->masked = true;
        l.unlock();
        if (unclaimed == services) {
          ReportCheck(
              Format("interrupt storm on vector %u: the line stayed asserted through %d services and no "
                     "service routine claimed it",
                     vector, services));
        } else {
          ReportCheck(
              Format("interrupt storm on vector %u: the service routine claimed the interrupt %d times but "
                     "the line stays asserted (the ISR does not clear the card's interrupt)",
                     vector, services - unclaimed));
        }
        l.lock();
        break;
      }
    }
    line->delivering = false;
    // Wakes an IoDisconnectInterrupt waiting for this line to finish.
    g_cv.notify_all();
  }
}

}  // namespace

void StartInterruptThread() {
  std::lock_guard l(g_lock);
  if (g_started) return;
  g_stop = false;
  g_started = true;
  g_thread = std::thread(InterruptThread);
}

void StopInterruptThread() {
  {
    std::lock_guard l(g_lock);
    if (!g_started) return;
    g_stop = true;
    g_cv.notify_all();
  }
  // Joined without g_lock, which the thread needs in order to see g_stop and return. A service
  // routine already running finishes first.
  g_thread.join();
  std::lock_guard l(g_lock);
  g_started = false;
}

const void* InterruptLockOf(const void* p) {
  std::lock_guard l(g_lock);
  if (!g_interrupts.count(p)) return nullptr;
  return static_cast<const _KINTERRUPT*>(p)->lock;
}

bool InterruptsIdle() {
  std::lock_guard l(g_lock);
  // A masked line counts as idle even while asserted, so a storm does not keep this false for
  // good.
  for (auto& [v, line] : g_lines)
    if (line.delivering || HasWork(line)) return false;
  return true;
}

}  // namespace tarn::kernel::detail

namespace tarn::kernel {

void AssertInterrupt(ULONG vector) {
  std::lock_guard l(detail::g_lock);
  auto& line = detail::g_lines[vector];
  if (!line.asserted) {
    // Only the change to asserted needs a wake-up; while the level stays up, the thread repeats
    // the service by itself.
    line.asserted = true;
    detail::g_cv.notify_all();
  }
}

void DeassertInterrupt(ULONG vector) {
  std::lock_guard l(detail::g_lock);
  auto& line = detail::g_lines[vector];
  line.asserted = false;
  line.masked = false;  // a quiet line is unmasked again
}

void PulseInterrupt(ULONG vector) {
  std::lock_guard l(detail::g_lock);
  detail::g_lines[vector].pulses++;
  detail::g_cv.notify_all();
}

}  // namespace tarn::kernel

using namespace tarn::kernel::detail;

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interrupt, PKSERVICE_ROUTINE routine, PVOID context,
                            PKSPIN_LOCK lock, ULONG vector, KIRQL irql, KIRQL synchronize_irql,
                            KINTERRUPT_MODE mode, BOOLEAN shared, KAFFINITY, BOOLEAN) {
  // Device IRQLs lie above DISPATCH_LEVEL (2), and the synchronise IRQL may not be below the
  // interrupt's own: irql 5 with synchronize_irql 7 passes, 5 with 4 is refused.
  if (!interrupt || !routine || synchronize_irql < irql || irql <= DISPATCH_LEVEL)
    return STATUS_INVALID_PARAMETER;
  std::lock_guard l(g_lock);
  auto& line = g_lines[vector];
  // Looking at the first object is enough: a second one gets in only if both are shared, so a line
  // with several holds shared ones only.
  if (!line.interrupts.empty() && (!shared || !line.interrupts.front()->shared))
    return STATUS_INVALID_PARAMETER;
  auto* in = new _KINTERRUPT{routine, context,          lock, 0,      vector,
                             irql,    synchronize_irql, mode, shared, CurrentDriver()};
  // Without a caller's lock the object uses its own, whose address exists only after the
  // allocation. Drivers that pass one lock for several interrupts serialise all their routines.
  if (!in->lock) in->lock = &in->own_lock;
  line.interrupts.push_back(in);
  g_interrupts.insert(in);
  *interrupt = in;
  // The line may have been asserted or pulsed before anything was connected; that work becomes
  // deliverable now.
  g_cv.notify_all();
  return STATUS_SUCCESS;
}

namespace {
void RunIoDpc(PKDPC dpc, PVOID context, PVOID irp, PVOID argument);
}

void IoDisconnectInterrupt(PKINTERRUPT interrupt) {
  if (!interrupt) return;
  // The interrupt object goes now: a DPC of the same device still queued or
  // running would reach it through KeSynchronizeExecution afterwards. A
  // driver disables the card's interrupts and flushes its DPCs first.
  for (auto [routine, context] : DpcsInFlight()) {
    // A DPC set up by IoInitializeDpcRequest carries the device as its context, so it is matched
    // through the device extension, for drivers that connect with the extension as context.
    const bool device_dpc = routine == RunIoDpc && context &&
                            static_cast<PDEVICE_OBJECT>(context)->DeviceExtension == interrupt->context;
    if (context == interrupt->context || device_dpc) {
      tarn::kernel::ReportCheck(Format(
          "IoDisconnectInterrupt of vector %u while a DPC of its device is queued or running (disable the "
          "card's interrupts and flush the DPCs first)",
          interrupt->vector));
      break;
    }
  }
  std::unique_lock l(g_lock);
  auto& line = g_lines[interrupt->vector];
  // The delete must wait until the thread has dropped its copy of the pointers. A service routine
  // of this same line must not call this, as delivering stays set until it returns.
  g_cv.wait(l, [&] { return !line.delivering; });
  std::erase(line.interrupts, interrupt);
  g_interrupts.erase(interrupt);
  delete interrupt;
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
  KIRQL old = KeGetCurrentIrql();
  // Raises only: a caller already at or above the synchronise IRQL keeps its level, and the old
  // one is restored after the lock is released.
  if (old < interrupt->synchronize_irql) SetIrql(interrupt->synchronize_irql);
  KeAcquireSpinLockAtDpcLevel(interrupt->lock);
  BOOLEAN result = routine(context);
  KeReleaseSpinLockFromDpcLevel(interrupt->lock);
  SetIrql(old);
  TakeInterruptsHeldOff();
  return result;
}

namespace {
// A device's DPC for its ISR takes (device, IRP, context); the DPC queue calls
// the deferred-routine form. The device's DPC runs this, which calls the
// driver's routine through its own type.
std::mutex g_io_dpc_lock;
// Guarded by g_io_dpc_lock; a second IoInitializeDpcRequest for a device replaces its routine.
std::map<PDEVICE_OBJECT, PIO_DPC_ROUTINE> g_io_dpc_routines;

void RunIoDpc(PKDPC dpc, PVOID context, PVOID irp, PVOID argument) {
  auto* device = static_cast<PDEVICE_OBJECT>(context);
  PIO_DPC_ROUTINE routine = nullptr;
  {
    std::lock_guard l(g_io_dpc_lock);
    auto it = g_io_dpc_routines.find(device);
    if (it != g_io_dpc_routines.end()) routine = it->second;
  }
  // Called after the lock is released, so the driver's routine may itself call
  // IoInitializeDpcRequest without deadlock. A device with no entry is ignored.
  if (routine) routine(dpc, device, static_cast<PIRP>(irp), argument);
}
}  // namespace

void IoInitializeDpcRequest(PDEVICE_OBJECT device, PIO_DPC_ROUTINE routine) {
  {
    std::lock_guard l(g_io_dpc_lock);
    // Stored before the DPC is initialised, so RunIoDpc finds the routine as soon as the DPC can
    // be queued.
    g_io_dpc_routines[device] = routine;
  }
  KeInitializeDpc(&device->Dpc, RunIoDpc, device);
}

void IoRequestDpc(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  // The IRP and context travel as the DPC's two system arguments and reach RunIoDpc as irp and
  // argument.
  KeInsertQueueDpc(&device->Dpc, irp, context);
}
