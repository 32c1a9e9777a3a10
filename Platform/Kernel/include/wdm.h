// The kernel's driver interface, as the card drivers call it: IRQL and locks,
// dispatcher objects, DPCs and timers, interrupts, driver and device objects,
// IRPs, PnP and power, pool, MDLs, DMA adapters, device memory, registry and
// files. Everything here runs in user space inside the calling process; see
// tarn/kernel.h for the layer's own control interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/sync.h"
#include "win32/types.h"
#include "winioctl.h"

// ---------------------------------------------------------------------------
// Status codes.
#ifndef STATUS_TIMEOUT
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#endif
// The top two bits give the severity: 0 is success, 8 in the leading digit is a warning and C an
// error. Cast to the signed type, warnings and errors turn negative, so a test for status >= 0
// accepts STATUS_PENDING (0x103) although the work isn't finished.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
// A completion routine returns this to halt completion of an IRP and take it back. Whoever does so
// must later complete or free the IRP.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_BLOCK_LENGTH ((NTSTATUS)0xC0000173L)
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)

// ---------------------------------------------------------------------------
// Basic kernel types.
typedef UCHAR KIRQL, *PKIRQL;
typedef char CCHAR;
typedef LONG KPRIORITY;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef ULONG LOGICAL;
// A page number here is 32 bits even on a 64-bit build, so MmGetMdlPfnArray steps in units of four
// bytes. With 4096-byte pages that covers physical addresses below 2^44.
typedef ULONG PFN_NUMBER, *PPFN_NUMBER;
typedef UCHAR KPROCESSOR_MODE;
typedef struct _KPROCESS_OPAQUE* PEPROCESS;
typedef struct _KTHREAD_OBJECT* PKTHREAD;
typedef PKTHREAD PETHREAD;
typedef void* POBJECT_TYPE;
typedef PVOID PACCESS_TOKEN;
typedef PVOID PSECURITY_DESCRIPTOR;

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define PROFILE_LEVEL 27
#define HIGH_LEVEL 31

#define KernelMode 0
#define UserMode 1

#define PAGE_SIZE 4096u
#define PAGE_SHIFT 12
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))
// The mask is widened to ULONG_PTR before it is inverted. PAGE_SIZE is a 32-bit unsigned value, so
// inverting first would give 0xFFFFF000 and strip the upper half of a 64-bit address. For 0x12345
// this gives 0x12000, and BYTE_OFFSET gives 0x345.
#define PAGE_ALIGN(va) ((PVOID)((ULONG_PTR)(va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
// Counts pages touched, not pages' worth of bytes. Two bytes at 0x1FFF give 4095 + 2 + 4095 =
// 8192, shifted right by 12 to 2 pages. A zero size gives 0 at an aligned address but 1 at an
// unaligned one.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, size) \
  ((ULONG)((((ULONG_PTR)(va) & (PAGE_SIZE - 1)) + (size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))
#define ROUND_TO_PAGES(size) (((ULONG_PTR)(size) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))

// Links are embedded in the records they chain, and the list is circular through a head of the
// same type, so a properly linked entry has no null neighbours and insertion needs no special
// case. The helpers below take no lock; callers must serialise access.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// An empty list is a head that points at itself in both directions. This must run before the first
// insert, and the head must not be moved or copied afterwards because its neighbours hold its
// address.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Returns TRUE when the list is left empty: if one entry remains, both its neighbours are the
// head, so f equals b. The removed entry keeps its old links, so removing it again would write
// through stale pointers unless it was reinitialised.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY f = entry->Flink, b = entry->Blink;
  b->Flink = f;
  f->Blink = b;
  return f == b;
}
// On an empty list this returns the head itself, not null. Test IsListEmpty first, or
// CONTAINING_RECORD will turn the head into a record that doesn't exist.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY e = head->Flink;
  RemoveEntryList(e);
  return e;
}
// As with RemoveHeadList, an empty list yields the head itself, so the caller must check for that
// beforehand.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY e = head->Blink;
  RemoveEntryList(e);
  return e;
}
// The old tail is saved before head->Blink is overwritten. On an empty list the old tail is the
// head, so b->Flink = entry also sets the head's forward link. Paired with RemoveHeadList this
// makes a first-in, first-out queue; the entry must not already be on a list.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY b = head->Blink;
  entry->Flink = head;
  entry->Blink = b;
  b->Flink = entry;
  head->Blink = entry;
}
// Mirror of InsertTailList; paired with RemoveHeadList it gives last-in, first-out order. When the
// list is empty, f is the head, so f->Blink = entry sets the tail link too.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY f = head->Flink;
  entry->Flink = f;
  entry->Blink = head;
  f->Blink = entry;
  head->Flink = entry;
}
// Steps back from an embedded field to its record: a field at offset 0x18 found at 0x1018 gives a
// record at 0x1000. Null isn't checked, and a null address with a nonzero offset gives a non-null,
// meaningless pointer.
#define CONTAINING_RECORD(address, type, field) ((type*)((char*)(address)-offsetof(type, field)))

// Both counts are 16-bit byte counts, so a string holds at most 65535 bytes. Code that reads
// Buffer must stop at Length, since a terminator isn't guaranteed.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// By the Windows contract this points destination at the source text and doesn't copy it, so the
// source must outlive the string. RtlCopyUnicodeString copies into the buffer the destination
// already has and cuts the text at MaximumLength.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// ---------------------------------------------------------------------------
// IRQL, spin locks, barriers.
KIRQL KeGetCurrentIrql();
// old_irql receives the level to hand back to KeLowerIrql. Raises and lowers must nest, so each
// level is restored by the code that saved it.
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();

void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Saves the caller's IRQL in old_irql, which must be passed to the matching release. The
// AtDpcLevel pair neither saves nor restores a level, so its callers must already be at
// DISPATCH_LEVEL.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// Carries the lock and saved IRQL from acquire to release, which is why release takes just the
// handle. Each acquisition needs its own handle, kept in place until the release.
typedef struct _KLOCK_QUEUE_HANDLE {
  PKSPIN_LOCK Lock;
  KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle);

#define KeMemoryBarrier() MemoryBarrier()
// Expands to a barrier alone and drops its three arguments unevaluated, so an argument with a side
// effect would have none.
#define KeFlushIoBuffers(mdl, read, dma) MemoryBarrier()
void KeStallExecutionProcessor(ULONG microseconds);
ULONG KeGetCurrentProcessorNumber();
void KeQuerySystemTime(PLARGE_INTEGER time);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);

// ---------------------------------------------------------------------------
// Dispatcher objects: events, mutexes, timers, threads.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;  // DispatcherKind below
  UCHAR Reserved[3];
  volatile LONG SignalState;
  PVOID Owner;  // mutex: owning thread
  LONG Count;   // mutex: recursion
} DISPATCHER_HEADER;

// A notification event stays signalled until it is cleared and releases every waiter. A
// synchronization event releases one waiter and clears itself.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTEX {
  DISPATCHER_HEADER Header;
} KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef enum _KWAIT_REASON { Executive, UserRequest, WrExecutive = 7 } KWAIT_REASON;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;
struct _KDPC;
// This is a function type rather than a pointer, so a driver can use it to declare its routine,
// while the P-prefixed type below stores the address. The callback types further down follow the
// same pattern.
typedef void KDEFERRED_ROUTINE(struct _KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;
// The driver supplies the storage, and the queue link lives inside it, so one DPC can be queued in
// one place at a time. The memory must stay valid until the DPC is neither queued nor about to be
// started.
typedef struct _KDPC {
  UCHAR Importance;
  volatile LONG Inserted;  // queued and not yet started
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DriverOwner;  // the driver that initialised it (pool accounting)
  LIST_ENTRY DpcListEntry;
  volatile LONG Running;  // not used by the layer (a routine may free its own DPC)
  volatile LONG Requeued;
} KDPC, *PKDPC, *PRKDPC;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance);
// Returns FALSE if the DPC is already queued; the new arguments are then dropped and one run
// serves both requests. A driver that must count events has to record them elsewhere, not rely on
// the number of runs.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2);
// Takes back a DPC that hasn't started and returns FALSE if it wasn't queued. It doesn't wait for
// a routine already running; KeFlushQueuedDpcs is the call for that before the routine's data is
// freed.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
void KeFlushQueuedDpcs();

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  // Three units meet in one timer: this field is in ns, Period in ms, and the due_time passed to
  // KeSetTimer in 100 ns steps. A relative 10 ms is passed as -100000 and spans 10,000,000 ns on
  // this timeline.
  LONGLONG DueTime;  // on the layer's timeline, ns
  LONG Period;       // ms
  PKDPC Dpc;
  volatile LONG Inserted;
} KTIMER, *PKTIMER, *PRKTIMER;
void KeInitializeTimer(PKTIMER timer);
// A synchronization timer releases one waiter when it fires and is then clear
// again; a notification timer stays signalled until it is set again.
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc);
// A period of 0 makes the timer fire once. Setting a timer that is still queued replaces its due
// time, and the return value tells whether it was queued.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc);
// Returns TRUE if the timer was still queued. A DPC that the timer has already queued can still
// run after this, so teardown must also remove or flush the DPC before freeing its context.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous signal state, as KeResetEvent does; KeClearEvent reports nothing. Pass wait
// as FALSE unless a wait call follows immediately.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
// The thread that owns the mutex must release it, once for each successful wait, because ownership
// is recursive and the header keeps the count.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

// Timeouts are in 100 ns units: negative relative, positive absolute system
// time; null waits forever. Waits that may block need IRQL below DISPATCH_LEVEL.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
typedef struct _KWAIT_BLOCK {
  PVOID Object;
} KWAIT_BLOCK, *PKWAIT_BLOCK;
#define THREAD_WAIT_OBJECTS 3
// With WaitAny the success status carries the index of the object that ended the wait. By the
// Windows contract wait_blocks may be null for up to THREAD_WAIT_OBJECTS objects; beyond that the
// caller supplies one block per object, valid until the wait returns.
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK wait_blocks);
#define KeWaitForMutexObject KeWaitForSingleObject
// The interval uses the same units as the wait timeouts, so a 50 ms pause is -500000. A positive
// value would mean an absolute time.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---------------------------------------------------------------------------
// Object manager, handles, processes and system threads.
typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L
// The do/while wrapper lets the macro stand as one statement, for instance under an if without
// braces. p is evaluated six times, so it must have no side effects. The name is stored as a
// pointer, so the UNICODE_STRING must live as long as the attributes are used.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = nullptr;      \
  } while (0)

#ifndef GENERIC_READ
// The guard tests GENERIC_READ alone, so a header that defines it earlier must also provide the
// other two values.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#define THREAD_ALL_ACCESS 0x001FFFFFu
#ifndef KEY_ALL_ACCESS
#define KEY_ALL_ACCESS 0x000F003F
#define KEY_READ 0x00020019
#endif
#define SECTION_ALL_ACCESS 0x000F001Fu

extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;
// On success the caller holds a reference of its own, independent of the handle. The handle may
// then be closed with ZwClose, and the reference must be dropped with ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, PVOID handle_information);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
#define ObfDereferenceObject ObDereferenceObject
NTSTATUS ZwClose(HANDLE handle);

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;
typedef void KSTART_ROUTINE(PVOID context);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
// This yields a handle, whereas the wait calls need an object. To wait for the thread to end,
// convert the handle with ObReferenceObjectByHandle, close it, wait on the object, then
// dereference it. The context must stay valid for as long as the thread uses it.
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG access, POBJECT_ATTRIBUTES attributes,
                              HANDLE process_handle, PCLIENT_ID client_id, PKSTART_ROUTINE start,
                              PVOID context);
NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);
HANDLE PsGetCurrentProcessId();
HANDLE PsGetCurrentThreadId();
PEPROCESS PsGetCurrentProcess();
#define IoGetCurrentProcess PsGetCurrentProcess
PKTHREAD KeGetCurrentThread();
// A pseudo-handle for the calling process, sign-extended to pointer width. It needs no ZwClose.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()

// ---------------------------------------------------------------------------
// Pool.
typedef enum _POOL_TYPE {
  NonPagedPool,
  PagedPool,
  NonPagedPoolMustSucceed,
  // Bit 0 separates paged from nonpaged types: PagedPool is 1 and PagedPoolCacheAligned is 5,
  // while the other values are even. The explicit 4 preserves that pattern.
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned,
  NonPagedPoolNx = 512
} POOL_TYPE;
// A failed allocation returns null by the Windows contract, so check before use. Free the block
// with the same tag through ExFreePoolWithTag.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// ---------------------------------------------------------------------------
// MDLs and memory mapping.
typedef struct _MDL {
  struct _MDL* Next;
  SHORT Size;
  SHORT MdlFlags;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  // The buffer address is split into a page base here and the remainder in ByteOffset: a buffer at
  // 0x12345 has 0x12000 and 0x345. MmGetMdlVirtualAddress adds them back together.
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
  // followed by the page frame numbers
} MDL, *PMDL;
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_IO_SPACE 0x0800

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;
typedef enum _MEMORY_CACHING_TYPE { MmNonCached, MmCached, MmWriteCombined } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;

#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)
// The page numbers begin directly after the structure, so an MDL must be allocated with four extra
// bytes for each page spanned. Copying sizeof(MDL) bytes leaves them behind.
#define MmGetMdlPfnArray(mdl) ((PPFN_NUMBER)((mdl) + 1))
// Returns null when the pages can't be mapped, so the result needs a check before use.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

struct _IRP;
// Describes the buffer without locking it. The page array is ready after MmProbeAndLockPages, or
// after MmBuildMdlForNonPagedPool for nonpaged memory. With an IRP given, the MDL is attached to
// it, at the end of its chain if secondary is set.
PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN charge_quota, struct _IRP* irp);
void IoFreeMdl(PMDL mdl);
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
// Undoes MmProbeAndLockPages and must come before IoFreeMdl. It doesn't apply to an MDL set up by
// MmBuildMdlForNonPagedPool.
void MmUnlockPages(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache, PVOID base,
                                   ULONG bug_check, ULONG priority);
void MmUnmapLockedPages(PVOID base, PMDL mdl);
// The result holds for the page containing base. Neighbouring virtual pages need not be adjacent
// physically, so a longer buffer must be translated page by page.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base);

// Device memory: a physical range of a card is routed to whatever models the
// card; accessors reach it through the mapping.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE cache);
void MmUnmapIoSpace(PVOID base, SIZE_T bytes);
ULONG READ_REGISTER_ULONG(volatile ULONG* address);
void WRITE_REGISTER_ULONG(volatile ULONG* address, ULONG value);
USHORT READ_REGISTER_USHORT(volatile USHORT* address);
void WRITE_REGISTER_USHORT(volatile USHORT* address, USHORT value);
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* address);
void WRITE_REGISTER_UCHAR(volatile UCHAR* address, UCHAR value);
// count is in ULONGs, not bytes: 16 transfers 64 bytes.
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* address, PULONG buffer, ULONG count);
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* address, PULONG buffer, ULONG count);

// Sections: "\Device\PhysicalMemory" views mapped into the calling process.
typedef enum _SECTION_INHERIT { ViewShare = 1, ViewUnmap = 2 } SECTION_INHERIT;
#ifndef PAGE_READWRITE
#define PAGE_READWRITE 0x04
#endif
#ifndef PAGE_NOCACHE
#define PAGE_NOCACHE 0x200
#endif
NTSTATUS ZwOpenSection(PHANDLE section, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// base, offset and view_size are written back as well as read. The offset may be rounded down to
// the mapping granularity, so the caller must add the difference between the requested and
// returned offsets to reach the wanted address.
NTSTATUS ZwMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zero_bits, SIZE_T commit,
                            PLARGE_INTEGER offset, PSIZE_T view_size, SECTION_INHERIT inherit,
                            ULONG allocation, ULONG protect);
NTSTATUS ZwUnmapViewOfSection(HANDLE process, PVOID base);

// ---------------------------------------------------------------------------
// Driver and device objects, files, IRPs.
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
struct _IO_STACK_LOCATION;

typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* device, struct _IRP* irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* driver, struct _DEVICE_OBJECT* pdo);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef void DRIVER_UNLOAD(struct _DRIVER_OBJECT* driver);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* driver, PUNICODE_STRING registry_path);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef void DRIVER_CANCEL(struct _DEVICE_OBJECT* device, struct _IRP* irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* device, struct _IRP* irp, PVOID context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef void IO_DPC_ROUTINE(PKDPC dpc, struct _DEVICE_OBJECT* device, struct _IRP* irp, PVOID context);
typedef IO_DPC_ROUTINE* PIO_DPC_ROUTINE;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_SURPRISE_REMOVAL 0x17

// Minor codes are reused under different major codes: 0x02 is IRP_MN_REMOVE_DEVICE under
// IRP_MJ_PNP but IRP_MN_SET_POWER under IRP_MJ_POWER. Check MajorFunction before interpreting one.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define PCI_WHICHSPACE_CONFIG 0x0

// For reads and writes this flag selects AssociatedIrp.SystemBuffer and DO_DIRECT_IO selects
// MdlAddress; with neither, the driver gets the raw UserBuffer. Control requests take their method
// from the control code instead.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
// Set on a new device object. A device created in AddDevice must have it cleared by the driver
// once setup is done, or opens are refused.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define FILE_DEVICE_SECURE_OPEN 0x00000100

#define IO_NO_INCREMENT 0
// The SL_ values are separate bits of IO_STACK_LOCATION.Control and share its single byte.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  // For transfers this is the number of bytes moved. Some PnP queries return a pointer here
  // instead, which is why it is pointer-sized.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
  SHORT Type;
  SHORT Size;
  struct _DEVICE_OBJECT* DeviceObject;  // first of the driver's devices
  ULONG Flags;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  // Indexed by major code, from 0x00 to 0x1b inclusive, hence the + 1 and 28 slots.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
  SHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  struct _DEVICE_OBJECT* NextDevice;
  // Links go upward only, and no field here names the device below. A driver must therefore keep
  // the pointer returned by IoAttachDeviceToDeviceStack to forward IRPs and to detach.
  struct _DEVICE_OBJECT* AttachedDevice;  // the device attached above this one
  struct _IRP* CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  ULONG DeviceType;
  // The number of stack locations an IRP needs when sent to this device; attaching above another
  // device makes it one more than that device's. IoAllocateIrp should be given the target's value.
  CCHAR StackSize;
  // The single DPC behind IoInitializeDpcRequest and IoRequestDpc. Being one object, it can't be
  // queued twice, so requests made before it starts are merged.
  KDPC Dpc;
  PVOID KernelData;  // the layer's own record of the device
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
  PVOID FsContext2;
  LARGE_INTEGER CurrentByteOffset;
  PVOID KernelData;
} FILE_OBJECT, *PFILE_OBJECT;

// PnP records.
typedef enum _DEVICE_RELATION_TYPE {
  BusRelations,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation
} DEVICE_RELATION_TYPE;
typedef struct _DEVICE_RELATIONS {
  ULONG Count;
  // First element of a variable-length array. Three devices on a 64-bit build take 8 + 3 * 8 = 32
  // bytes.
  PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;
typedef enum _BUS_QUERY_ID_TYPE {
  BusQueryDeviceID,
  BusQueryHardwareIDs,
  BusQueryCompatibleIDs,
  BusQueryInstanceID,
  BusQueryDeviceSerialNumber
} BUS_QUERY_ID_TYPE;

typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified,
  PowerSystemWorking,
  PowerSystemSleeping1,
  PowerSystemSleeping2,
  PowerSystemSleeping3,
  PowerSystemHibernate,
  PowerSystemShutdown,
  PowerSystemMaximum
} SYSTEM_POWER_STATE;
typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified,
  // D0 is 1, not 0, because zero means unspecified; D3 is therefore 4.
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE;
typedef enum _POWER_STATE_TYPE { SystemPowerState, DevicePowerState } POWER_STATE_TYPE;
// The accompanying POWER_STATE_TYPE decides which member to read. The raw value is ambiguous: 4 is
// PowerSystemSleeping3 as a system state and PowerDeviceD3 as a device state.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef struct _DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG Flags;
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE: each of the seven slots gives the device state that goes with
  // that system state.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
// The count is 16 bytes before the array, 7 * 4 = 28 for the array, 8 for the two wake states and
// 12 for the latencies, 64 in all. Adding a system state or field breaks the check.
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "capabilities record is 64 bytes");

// Resources.
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0
#define CM_RESOURCE_INTERRUPT_LATCHED 1
typedef enum _INTERFACE_TYPE { Internal, Isa = 1, PCIBus = 5 } INTERFACE_TYPE;
#pragma pack(push, 4)
// Type selects the union member. Packing to 4 puts the union at offset 4, right after the header
// bytes; natural alignment of the 64-bit Start would move it to 8 and change the array stride.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Level;
      ULONG Vector;
      KAFFINITY Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)
typedef struct _CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;
typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;
typedef struct _CM_RESOURCE_LIST {
  ULONG Count;
  // Indexing beyond the first element is unreliable, because each full descriptor ends in a
  // variable-length list. The next one starts after the last partial descriptor of the one before.
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  // MajorFunction, and for PnP MinorFunction too, decide which member is valid. The members
  // overlap, so writing one destroys another.
  union {
    struct {
      ACCESS_MASK DesiredAccess;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      ULONG WhichSpace;
      PVOID Buffer;
      ULONG Offset;
      ULONG Length;
    } ReadWriteConfig;
    struct {
      // The raw and translated lists describe the same resources in the same order. Use the
      // translated one for MmMapIoSpace and IoConnectInterrupt.
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      ULONG ShutdownType;
    } Power;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  // IoCopyCurrentIrpStackLocationToNext stops at this field, so its position matters: fields
  // placed above it are passed down to the next driver, while it and Context stay with their
  // owner.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
  SHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    PVOID SystemBuffer;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CCHAR StackCount;
  // Must move in step with Tail.Overlay.CurrentStackLocation. Both go down by one when the IRP
  // passes to the next driver and up by one on the way back.
  CCHAR CurrentLocation;
  // Cancel and CancelRoutine change while other processors read them: the I/O
  // manager sets and reads them with atomics, and so must a driver (the
  // routine through IoSetCancelRoutine, the flag with an atomic load).
  volatile BOOLEAN Cancel;
  KIRQL CancelIrql;
  PDRIVER_CANCEL volatile CancelRoutine;
  PVOID UserBuffer;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PVOID DriverContext[4];
      PETHREAD Thread;
      // For whichever driver currently holds the IRP to queue it. The IRP is recovered from a link
      // with CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry).
      LIST_ENTRY ListEntry;
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
} IRP, *PIRP;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation;
}
// Lower drivers use lower addresses, hence the minus one. There is no bounds check: the lowest
// driver has no next location, and writing there would fall outside the stack.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Steps back up so that the step down in IoCallDriver lands on this same location: 2 becomes 3,
// then 2 again. The lower driver sees the same parameters, so don't follow this with
// IoSetCompletionRoutine, which would write into the location being reused.
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
}
// Gives the lower driver a copy of the parameters in its own location. Call it before
// IoSetCompletionRoutine, because clearing Control here would erase the flags set there.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp), next = IoGetNextIrpStackLocation(irp);
  __builtin_memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  // Control lies in the copied range, so without this the pending and invoke bits of this driver
  // would appear in the lower one's location. With the invoke bits clear, whatever routine pointer
  // was left there isn't called.
  next->Control = 0;
}
// Call this before another thread can complete the IRP, and then return STATUS_PENDING from the
// dispatch routine. The atomic OR leaves the other Control bits intact.
inline void IoMarkIrpPending(PIRP irp) {
  __atomic_fetch_or(&IoGetCurrentIrpStackLocation(irp)->Control, UCHAR(SL_PENDING_RETURNED),
                    __ATOMIC_SEQ_CST);
}
// The routine is stored in the next driver's location, so that location must exist and be filled
// in first, and IoCallDriver must come afterwards. Success and error without cancel gives Control
// the value 0xC0.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (on_error) next->Control |= SL_INVOKE_ON_ERROR;
  if (on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// As IoSetCompletionRoutine, for a driver that may be unloaded while the IRP
// is out; fails only when the kernel cannot keep the driver.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                                  PVOID context, BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel);
// The exchange decides who owns the IRP in a race with cancellation. When a driver passes null to
// clear its routine and gets null back, the cancel path has already taken it and will finish the
// IRP, so the driver must not complete it.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&irp->CancelRoutine, (PVOID)routine);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, ULONG type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link);
// Returns the device that was on top of the target's stack, which may not be target itself, or
// null on failure. Forward IRPs to the returned device, and pass it to IoDetachDevice.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT lower);
// The returned device carries a reference that the caller must drop with ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT device);

// The creator frees this IRP, typically in a completion routine that calls IoFreeIrp and returns
// STATUS_MORE_PROCESSING_REQUIRED so that completion doesn't touch it again.
PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN charge_quota);
void IoFreeIrp(PIRP irp);
// Unlike one from IoAllocateIrp, this IRP is freed by the I/O manager on completion. If
// IoCallDriver returns STATUS_PENDING, wait on the event before reading iosb or letting either go
// out of scope.
PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb);
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
#define IofCallDriver IoCallDriver
// Fill in IoStatus and clear any cancel routine first. The IRP may be freed during this call, so
// it must not be touched afterwards.
void IoCompleteRequest(PIRP irp, CCHAR priority_boost);
#define IofCompleteRequest IoCompleteRequest
BOOLEAN IoCancelIrp(PIRP irp);
// A cancel routine is entered with this lock held and must release it with the IRP's CancelIrql,
// not with a level it saved itself.
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
BOOLEAN IoIs32bitProcess(PIRP irp);

void IoInitializeDpcRequest(PDEVICE_OBJECT device, PIO_DPC_ROUTINE routine);
void IoRequestDpc(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Remove locks.
typedef struct _IO_REMOVE_LOCK {
  volatile LONG Removed;
  volatile LONG IoCount;
  KEVENT RemoveEvent;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;
void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG tag, ULONG max_locked_minutes, ULONG high_watermark);
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
// Call this while holding an acquisition of the lock, made with the same tag. It gives that one
// up, makes later acquires fail, and waits for the remaining holders, after which the device can
// be torn down.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag);

// Power.
typedef void REQUEST_POWER_COMPLETE(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                                    PIO_STATUS_BLOCK status);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;
// Success is reported as STATUS_PENDING, not STATUS_SUCCESS; the outcome arrives through the
// completion callback.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE complete, PVOID context, PIRP* irp);
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);
void PoStartNextPowerIrp(PIRP irp);
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);

// ---------------------------------------------------------------------------
// Interrupts.
typedef struct _KINTERRUPT* PKINTERRUPT;
// Returns TRUE if the device raised the interrupt. On a shared line FALSE passes it on, so a
// routine must check its own hardware before claiming it.
typedef BOOLEAN KSERVICE_ROUTINE(PKINTERRUPT interrupt, PVOID context);
typedef KSERVICE_ROUTINE* PKSERVICE_ROUTINE;
typedef BOOLEAN KSYNCHRONIZE_ROUTINE(PVOID context);
typedef KSYNCHRONIZE_ROUTINE* PKSYNCHRONIZE_ROUTINE;
typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interrupt, PKSERVICE_ROUTINE routine, PVOID context,
                            PKSPIN_LOCK lock, ULONG vector, KIRQL irql, KIRQL synchronize_irql,
                            KINTERRUPT_MODE mode, BOOLEAN shared, KAFFINITY affinity, BOOLEAN floating_save);
void IoDisconnectInterrupt(PKINTERRUPT interrupt);
// Runs the routine under the interrupt's lock, so it can't interleave with the service routine,
// and returns what the routine returned. Use it for data both sides touch, and keep the routine
// short and non-blocking.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context);

// ---------------------------------------------------------------------------
// DMA.
typedef struct _DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  ULONG DmaWidth;
  ULONG DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;
#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION1 1
#define DEVICE_DESCRIPTION_VERSION2 2

typedef struct _SCATTER_GATHER_ELEMENT {
  PHYSICAL_ADDRESS Address;
  ULONG Length;
  ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;
typedef struct _SCATTER_GATHER_LIST {
  ULONG NumberOfElements;
  ULONG_PTR Reserved;
  SCATTER_GATHER_ELEMENT Elements[1];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

struct _DMA_ADAPTER;
typedef void DRIVER_LIST_CONTROL(PDEVICE_OBJECT device, PIRP irp, PSCATTER_GATHER_LIST list, PVOID context);
typedef DRIVER_LIST_CONTROL* PDRIVER_LIST_CONTROL;
// Drivers reach these through adapter->DmaOperations and pass the same adapter as first argument.
// The adapter is finished with PutDmaAdapter, after its buffers and lists have been given back.
typedef struct _DMA_OPERATIONS {
  ULONG Size;
  void (*PutDmaAdapter)(struct _DMA_ADAPTER* adapter);
  // Returns the address for the processor and stores the one for the device in logical. Keep both,
  // because FreeCommonBuffer needs them with the same length and cache setting.
  PVOID(*AllocateCommonBuffer)
  (struct _DMA_ADAPTER* adapter, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN cache_enabled);
  void (*FreeCommonBuffer)(struct _DMA_ADAPTER* adapter, ULONG length, PHYSICAL_ADDRESS logical, PVOID virt,
                           BOOLEAN cache_enabled);
  // The list arrives through the callback, which may run before this call returns, so its context
  // must be ready beforehand. Return each list with PutScatterGatherList, using the same
  // direction, once the transfer is over.
  NTSTATUS(*GetScatterGatherList)
  (struct _DMA_ADAPTER* adapter, PDEVICE_OBJECT device, PMDL mdl, PVOID current_va, ULONG length,
   PDRIVER_LIST_CONTROL routine, PVOID context, BOOLEAN write_to_device);
  void (*PutScatterGatherList)(struct _DMA_ADAPTER* adapter, PSCATTER_GATHER_LIST list,
                               BOOLEAN write_to_device);
} DMA_OPERATIONS, *PDMA_OPERATIONS;
typedef struct _DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  PDMA_OPERATIONS DmaOperations;
} DMA_ADAPTER, *PDMA_ADAPTER;
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT pdo, PDEVICE_DESCRIPTION description, PULONG map_registers);

// ---------------------------------------------------------------------------
// Debug output: to the layer's debug sink, in the Windows printf dialect.
// KdPrint takes its arguments in double parentheses: KdPrint(("x=%d\n", x)).
ULONG DbgPrint(PCSTR format, ...);
// The inner parentheses become the call's own: KdPrint(("x=%d\n", x)) turns into DbgPrint
// ("x=%d\n", x). There is no build condition, so the arguments are evaluated wherever it is used.
#define KdPrint(args) DbgPrint args

// ---------------------------------------------------------------------------
// Registry.
typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation,
  KeyValueFullInformation,
  KeyValuePartialInformation
} KEY_VALUE_INFORMATION_CLASS;
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  // The data starts at offset 12 and runs for DataLength bytes, so a REG_DWORD needs a 16-byte
  // buffer. Allocate offsetof the field plus the data size.
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
#ifndef REG_NONE
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#endif
#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// result_length reports the size needed, so a caller can query once for the size, allocate and
// query again. Check Type and DataLength before using Data.
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS info_class, PVOID info,
                         ULONG length, PULONG result_length);
// size is in bytes and, for string types, includes the terminator, unlike UNICODE_STRING.Length.
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING name, ULONG title_index, ULONG type, PVOID data,
                       ULONG size);
NTSTATUS RtlWriteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name, ULONG value_type,
                               PVOID data, ULONG length);

// ---------------------------------------------------------------------------
// Files.
typedef enum _FILE_INFORMATION_CLASS { FileStandardInformation = 5 } FILE_INFORMATION_CLASS;
typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  // The file's length in bytes. AllocationSize is the space reserved and can be larger, so size a
  // read buffer from this one.
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;
#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001
#endif
#ifndef FILE_ATTRIBUTE_NORMAL
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#endif
#define FILE_OPEN 0x00000001
// Makes reads through the handle finish before they return. It requires SYNCHRONIZE in the access
// mask passed to ZwCreateFile.
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
typedef void* PIO_APC_ROUTINE;
NTSTATUS ZwCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                      PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share_access,
                      ULONG disposition, ULONG options, PVOID ea_buffer, ULONG ea_length);
NTSTATUS ZwQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS info_class);
// The number of bytes read is in iosb->Information and may be less than length near the end;
// starting at or past the end gives STATUS_END_OF_FILE. A null offset reads from the current
// position of a handle opened for synchronous I/O.
NTSTATUS ZwReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context, PIO_STATUS_BLOCK iosb,
                    PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
