// IRQL, spin locks, stalls, the check reporter and the calling process.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "internal.h"
#include "tarn/clock.h"
#include "tarn/thread_priority.h"

namespace tarn::kernel {
namespace detail {

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// How many reasons a thread has to run before the host's ordinary threads
// (at DISPATCH_LEVEL or above; inside a device register access), and the
// host scheduling it had before the first.
thread_local int t_raise_depth = 0;
thread_local tarn::threads::HostScheduling t_before_raise;
thread_local PVOID t_driver = nullptr;
thread_local ULONG t_processor = 0;
thread_local char t_thread_tag;  // its address identifies the thread
// The thread stalled at DISPATCH_LEVEL or above on the virtual clock since it
// last came down from there.
thread_local bool t_stalled_raised = false;
std::mutex g_check_lock;
CheckHandler g_check_handler;
}  // namespace

std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string Narrow(PCUNICODE_STRING s) {
  std::string out;
  if (!s || !s->Buffer) return out;
  for (USHORT i = 0; i < s->Length / 2; ++i) {
    char16_t c = s->Buffer[i];
    out.push_back(c < 0x80 ? char(c) : '?');
  }
  return out;
}

std::string Narrow(PCWSTR s) {
  std::string out;
  while (s && *s) out.push_back(*s < 0x80 ? char(*s++) : (s++, '?'));
  return out;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

PDRIVER_OBJECT CurrentDriver() { return static_cast<PDRIVER_OBJECT>(t_driver); }
DriverScope::DriverScope(PVOID driver) : saved_(t_driver) { t_driver = driver; }
DriverScope::~DriverScope() { t_driver = saved_; }
// Nothing preempts a processor at DISPATCH_LEVEL or above but interrupts:
// whatever holds a spin lock or an interrupt's lock runs on until it lets go,
// so an interrupt service that needs the lock waits for the holder's work
// alone. A host thread can be preempted anywhere, and on a loaded host a
// thread of ordinary priority holding the interrupt lock (a request
// synchronising with the service routine) waited its turn behind the host's
// other work while the service routine spun for the lock, for up to a second.
// So the host is asked to run a thread before its ordinary threads while it
// is at DISPATCH_LEVEL or above (the real-time policy above the time-critical
// threads, where the process may have it; else the lowest nice value), and to
// give it its own scheduling back when it comes down (best effort: a process
// that may not raise its threads runs them as they are). A thread that already
// runs so is left alone.
//
// On the virtual clock the host's scheduling cannot change what happens, only
// how long it takes in real time: time waits for the card's events and the
// interrupt service however late their threads run. There the scheduling is
// left as it is, and the system calls a raise costs (a register access at
// passive level makes one, and a transfer makes thousands) are saved.
void RaiseHostPriority() {
  if (t_raise_depth++ > 0 || tarn::clock::IsVirtual()) return;
  t_before_raise = tarn::threads::RaiseCurrent();
}

void RestoreHostPriority() {
  if (t_raise_depth == 0 || --t_raise_depth > 0) return;
  tarn::threads::RestoreCurrent(t_before_raise);
  t_before_raise = tarn::threads::HostScheduling{};
}

void ChangeIrql(KIRQL irql) {
  const KIRQL from = t_irql;
  t_irql = irql;
  if (from < DISPATCH_LEVEL && irql >= DISPATCH_LEVEL)
    RaiseHostPriority();
  else if (from >= DISPATCH_LEVEL && irql < DISPATCH_LEVEL)
    RestoreHostPriority();
}

void SetIrql(KIRQL irql) { ChangeIrql(irql); }

// A processor that stalls at raised IRQL holds the card's interrupts off, but
// not the card: its fields go out on time meanwhile, and the interrupts are
// taken as soon as the IRQL comes down. On the virtual clock the stall moves
// the timeline at once and the bench runs the fields it made due afterwards,
// each once the interrupt before it was served (EventScheduler). A thread
// that went on before they ran would act at a time the card has not reached:
// a frame it hands over would go out in a field that had passed during the
// stall. So it goes on once the card's work due by now has run and the
// interrupts and DPCs it raised have been served, as the processor serves
// them before the thread goes on; or once that work has not moved for
// kLateWorkLimitNs (a service that never comes).
void TakeInterruptsHeldOff() {
  if (!t_stalled_raised || t_irql >= DISPATCH_LEVEL) return;
  t_stalled_raised = false;
  if (!tarn::clock::IsVirtual()) return;
  const int64_t now = tarn::clock::Now();
  int64_t seen = tarn::clock::EarliestTimelineWorkUndone();
  auto moved = std::chrono::steady_clock::now();
  while (seen <= now) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    const int64_t earliest = tarn::clock::EarliestTimelineWorkUndone();
    const auto real = std::chrono::steady_clock::now();
    if (earliest != seen) {
      seen = earliest;
      moved = real;
    } else if (real - moved >= std::chrono::nanoseconds(tarn::clock::kLateWorkLimitNs)) {
      return;
    }
  }
  tarn::kernel::WaitInterruptsServed(tarn::clock::kLateWorkLimitNs);
}
void SetProcessorNumber(ULONG n) { t_processor = n; }

}  // namespace detail

void SetCheckHandler(CheckHandler handler) {
  std::lock_guard l(detail::g_check_lock);
  detail::g_check_handler = std::move(handler);
}

void ReportCheck(const std::string& message) {
  CheckHandler handler;
  {
    std::lock_guard l(detail::g_check_lock);
    handler = detail::g_check_handler;
  }
  if (handler) {
    handler(message);
    return;
  }
  fprintf(stderr, "kernel check failed: %s\n", message.c_str());
  std::abort();
}

// --- Processes -------------------------------------------------------------
namespace {
thread_local uint64_t t_process = 0;  // 0: the real process
thread_local bool t_process_32bit = false;
}  // namespace

ScopedProcess::ScopedProcess(uint64_t process_id, bool is_32bit)
    : saved_id_(t_process), saved_32bit_(t_process_32bit) {
  t_process = process_id;
  t_process_32bit = is_32bit;
}
ScopedProcess::~ScopedProcess() {
  t_process = saved_id_;
  t_process_32bit = saved_32bit_;
}
uint64_t CurrentProcessId() { return t_process ? t_process : uint64_t(getpid()); }
bool CurrentProcessIs32Bit() { return t_process ? t_process_32bit : false; }

}  // namespace tarn::kernel

using tarn::kernel::ReportCheck;
using tarn::kernel::detail::Format;
using tarn::kernel::detail::t_irql;

static const char* IrqlName(KIRQL irql) {
  switch (irql) {
    case PASSIVE_LEVEL:
      return "PASSIVE_LEVEL";
    case APC_LEVEL:
      return "APC_LEVEL";
    case DISPATCH_LEVEL:
      return "DISPATCH_LEVEL";
    default:
      return "device IRQL";
  }
}

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
  if (new_irql < t_irql) ReportCheck(Format("KeRaiseIrql to %u below the current IRQL %u", new_irql, t_irql));
  *old_irql = t_irql;
  tarn::kernel::detail::ChangeIrql(new_irql);
}

void KeLowerIrql(KIRQL new_irql) {
  if (new_irql > t_irql) ReportCheck(Format("KeLowerIrql to %u above the current IRQL %u", new_irql, t_irql));
  tarn::kernel::detail::ChangeIrql(new_irql);
  tarn::kernel::detail::TakeInterruptsHeldOff();
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

static void AcquireRaw(PKSPIN_LOCK lock, const char* who) {
  ULONG_PTR me = reinterpret_cast<ULONG_PTR>(&tarn::kernel::detail::t_thread_tag);
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me) {
    ReportCheck(Format("%s: spin lock %p acquired again by the thread that holds it", who, (void*)lock));
    return;
  }
  tarn::kernel::detail::LockAcquiring(lock);
  // A holder is normally out within microseconds; past that it has been
  // preempted, and a spinner that keeps yielding at raised priority takes
  // the processor it needs (on a loaded host, several stacks' spinners
  // starve their holders for seconds). So after a short spin the waiter
  // sleeps between looks.
  int looks = 0;
  for (;;) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) tarn::threads::PauseBetweenLooks(looks++);
  }
}

static void ReleaseRaw(PKSPIN_LOCK lock, const char* who) {
  ULONG_PTR me = reinterpret_cast<ULONG_PTR>(&tarn::kernel::detail::t_thread_tag);
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != me) {
    ReportCheck(Format("%s: spin lock %p released by a thread that does not hold it", who, (void*)lock));
    return;
  }
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  tarn::kernel::detail::LockReleased(lock);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) {
  if (t_irql > DISPATCH_LEVEL)
    ReportCheck(Format("KeAcquireSpinLock at %s (%u): a spin lock is taken at or below DISPATCH_LEVEL",
                       IrqlName(t_irql), t_irql));
  *old_irql = t_irql;
  if (t_irql < DISPATCH_LEVEL) tarn::kernel::detail::ChangeIrql(DISPATCH_LEVEL);
  AcquireRaw(lock, "KeAcquireSpinLock");
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
  ReleaseRaw(lock, "KeReleaseSpinLock");
  KeLowerIrql(new_irql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (t_irql < DISPATCH_LEVEL)
    ReportCheck(Format("KeAcquireSpinLockAtDpcLevel at %s: the caller must already be at DISPATCH_LEVEL",
                       IrqlName(t_irql)));
  AcquireRaw(lock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { ReleaseRaw(lock, "KeReleaseSpinLockFromDpcLevel"); }

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->Lock = lock;
  KeAcquireSpinLock(lock, &handle->OldIrql);
}
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLock(handle->Lock, handle->OldIrql);
}
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->Lock = lock;
  handle->OldIrql = t_irql;
  KeAcquireSpinLockAtDpcLevel(lock);
}
void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLockFromDpcLevel(handle->Lock);
}

// A stall holds the thread for the interval: in virtual time the interval
// passes on the timeline; in real time a short one spins on the clock, and a
// longer one sleeps, so that a thread stalling at raised priority leaves the
// processor to the threads it may be waiting for.
void KeStallExecutionProcessor(ULONG microseconds) {
  constexpr int64_t kSpinNs = 50'000;
  const int64_t ns = int64_t(microseconds) * 1000;
  if (tarn::clock::IsVirtual()) {
    if (t_irql >= DISPATCH_LEVEL) tarn::kernel::detail::t_stalled_raised = true;
    tarn::clock::Advance(ns);
    return;
  }
  const int64_t end = tarn::clock::Now() + ns;
  if (ns >= kSpinNs) {
    const timespec until{time_t(end / 1'000'000'000), long(end % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
  while (tarn::clock::Now() < end) sched_yield();
}

ULONG KeGetCurrentProcessorNumber() { return tarn::kernel::detail::t_processor; }

void KeQuerySystemTime(PLARGE_INTEGER time) {
  time->QuadPart = tarn::clock::WallNow() / 100 + 116444736000000000LL;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency) frequency->QuadPart = 10'000'000;
  LARGE_INTEGER v;
  v.QuadPart = tarn::clock::Now() / 100;
  return v;
}

HANDLE PsGetCurrentProcessId() { return (HANDLE)(uintptr_t)tarn::kernel::CurrentProcessId(); }
PEPROCESS PsGetCurrentProcess() { return (PEPROCESS)(uintptr_t)tarn::kernel::CurrentProcessId(); }

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  size_t n = 0;
  while (source && source[n]) ++n;
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = USHORT(n * 2);
  destination->MaximumLength = USHORT(source ? n * 2 + 2 : 0);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (!source) {
    destination->Length = 0;
    return;
  }
  USHORT n = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
  __builtin_memcpy(destination->Buffer, source->Buffer, n);
  destination->Length = n;
  if (n + 2 <= destination->MaximumLength) destination->Buffer[n / 2] = 0;
}
