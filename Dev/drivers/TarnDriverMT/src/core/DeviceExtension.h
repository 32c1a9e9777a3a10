// The device extension of a card device: the whole per-card state of the
// driver, in named groups, with the per-file and per-process records, the DMA
// request record and the names of the locks for the lock-order checker.
//
// Lock order (checked where the kernel layer names locks):
//   video -> interrupt, video -> dma, dma -> interrupt;
//   dma -> audio output wait, dma -> audio input wait;
//   serial port -> interrupt;
//   each audio ring's lock is taken last (under any of the above);
//   a fifo wait lock is taken alone; the system buffer mutex at passive level only.
#pragma once

#include <wdm.h>

#include "CardSkeleton.h"
#include "RequestGate.h"
#include "MediaObjects.h"
#include "SyncWait.h"
#include "TarnCard.h"
#include "tarn_ioctl.h"

// Lock names.
#define TARN_LOCK_INTERRUPT "interrupt"
#define TARN_LOCK_VIDEO "video"
#define TARN_LOCK_DMA "dma"
#define TARN_LOCK_FIFO_WAIT "fifo wait"
#define TARN_LOCK_AUDIO_OUTPUT_WAIT "audio output wait"
#define TARN_LOCK_AUDIO_INPUT_WAIT "audio input wait"
#define TARN_LOCK_AUDIO_RING "audio ring"
#define TARN_LOCK_SERIAL_PORT "serial port"
#define TARN_LOCK_SYSTEM_BUFFERS "system buffers"

constexpr ULONG TARN_MAX_BARS = 5;
constexpr ULONG TARN_MAX_MAPPED_BAR = 16u * 1024 * 1024;
constexpr ULONG TARN_PROCESS_SLOTS = 10;
constexpr ULONG TARN_SYSTEM_BUFFERS = 10;
constexpr ULONG TARN_CHANNELS = 30;
constexpr ULONG TARN_FIFOS = 4;
constexpr ULONG TARN_DMA_REQUESTS = 25;
constexpr ULONG TARN_AUDIO_RINGS = 4;
constexpr ULONG TARN_SERIAL_PORTS = 4;
constexpr ULONG64 TARN_NO_PROCESS = ~0ull;

// Channel table entry types.
constexpr ULONG CHANNEL_CAPTURE_FIFO = 1;
constexpr ULONG CHANNEL_PLAYBACK_FIFO = 2;
constexpr ULONG CHANNEL_NONE = 10;

typedef struct _CHANNEL_ENTRY {
  PVOID Fifo;  // PPLAYBACK_FIFO or PCAPTURE_FIFO by Type
  ULONG Type;
} CHANNEL_ENTRY, *PCHANNEL_ENTRY;

typedef struct _BAR_ENTRY {
  ULONG64 Physical;
  ULONG64 System;  // mapped system address, 0 when not mapped
  ULONG Length;
  ULONG UserLength;  // the length user views of the BAR use
} BAR_ENTRY, *PBAR_ENTRY;

// A driver frame buffer (common buffer) and who has it mapped.
typedef struct _SYSTEM_BUFFER {
  ULONG64 OwnerProcess;  // all ones: none
  ULONG64 OwnerThread;
  PHYSICAL_ADDRESS Logical;
  PVOID System;
  ULONG Length;
  PVOID UserAddress;  // view in the owner process
} SYSTEM_BUFFER, *PSYSTEM_BUFFER;

// A process that holds the card open.
typedef struct _ATTACHED_PROCESS {
  ULONG64 ProcessId;  // all ones: free
  ULONG OpenCount;    // open file objects of the process
  ULONG64 UserAddress[TARN_MAX_BARS];
} ATTACHED_PROCESS, *PATTACHED_PROCESS;

// FsContext of an open file object: the process entry it was counted in.
typedef struct _TARN_FILE_CONTEXT {
  ULONG Magic;
  ULONG ProcessSlot;
  ULONG64 ProcessId;
  BOOLEAN CleanedUp;
} TARN_FILE_CONTEXT, *PTARN_FILE_CONTEXT;
constexpr ULONG TARN_FILE_MAGIC = 0x656C6966;  // "file"

// DMA request record.
enum TarnDmaDirection : ULONG { DMA_TO_CARD = 0, DMA_FROM_CARD = 1 };
enum TarnDmaQueueState : ULONG { DMA_FREE = 0, DMA_QUEUED = 1, DMA_STARTED = 2 };
struct _DMA_REQUEST {
  LIST_ENTRY Link;
  PIRP Irp;  // none for a request of the driver itself
  PMDL Mdl;
  ULONG BufferId;
  ULONG Direction;
  ULONG QueueState;
  ULONG DestBufType;
  ULONG SourceDataType;
  ULONG DestFlags;
  ULONG CardOffset;  // all ones: at the audio ring's position
  ULONG Length;
  ULONG Done;
  ULONG PartLength;
  ULONG ProgrammedLength;
  ULONG64 CardAddress;
  ULONG BytesPerLine;
  ULONG Lines;
  ULONG VerticalFlip;
  ULONG ElementIndex;
  ULONG ElementOffset;
  PSCATTER_GATHER_LIST SgList;
  ULONG Kind;  // 0 write, 1 write second channel, 2 read, 3 read second channel
  ULONG MapRegisters;
  BOOLEAN ProgramFailed;
  NTSTATUS Status;  // final status of a request of the driver itself
  PKEVENT CompletionEvent;
  PVOID Context;  // the owner's (media paths)
  ULONG RingRun;  // the audio output ring's run the current part was programmed in
};

typedef ULONG (*PSG_ELEMENT_BUILDER)(PDEVICE_EXTENSION ext, ULONG index, ULONG64 pciAddress, ULONG count,
                                     ULONG cardAddress, BOOLEAN toCard, BOOLEAN last);

struct _DEVICE_EXTENSION {
  // --- identity and PnP
  ULONG ChildFlags;
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT LowerDevice;
  PDEVICE_OBJECT PhysicalDevice;
  PDRIVER_OBJECT DriverObject;
  IO_REMOVE_LOCK RemoveLock;
  UNICODE_STRING DeviceName;
  ULONG PnpState;
  ULONG PreviousPnpState;
  ULONG DevicePowerState;
  ULONG SystemPowerState;
  DEVICE_CAPABILITIES Capabilities;
  PDEVICE_OBJECT ChildDevices[2];
  PDEVICE_OBJECT Self2;
  PDEVICE_OBJECT PhysicalDevice2;
  PDEVICE_OBJECT LowerDevice2;
  LONG CardNumber;

  // --- interrupt
  PKINTERRUPT Interrupt;
  KIRQL InterruptLevel;
  ULONG InterruptVector;
  KAFFINITY InterruptAffinity;
  BOOLEAN InterruptLatched;

  // --- card context (null before start and after stop)
  PTARN_CARD Card;
  CardRequestGate Gate;              // requests on their way to the card
  volatile LONG Stopping;            // the DPC does no more work: the card is being taken down
  TARN_BRIDGE Bridge;
  ULONG PciDeviceId;
  ULONG PciVendorId;
  ULONG SubsystemVendorId;
  ULONG SubsystemId;

  // --- current output video mode
  ULONG OutputVideoMode;

  // --- video lock (fifo objects, their lists, channel table, audio start countdown)
  KSPIN_LOCK VideoLock;

  // --- playback fifos (output channels 0 and 1 in use)
  ULONG PlaybackFifoCount;
  PLAYBACK_FIFO PlaybackFifos[TARN_FIFOS];

  // --- capture fifos (input channels 2 and 3 in use)
  ULONG CaptureFifoCount;
  CAPTURE_FIFO CaptureFifos[TARN_FIFOS];

  // --- channel table (30 entries), indexed by channel number
  PCHANNEL_ENTRY ChannelTable;

  // --- pending interrupt bits (interrupt lock)
  volatile ULONG PendingInterruptBits;

  // --- DMA adapters
  PDMA_ADAPTER DescriptorAdapter;
  PDMA_ADAPTER TransferAdapter;

  // --- BAR table
  ULONG BarCount;
  BAR_ENTRY Bars[TARN_MAX_BARS];

  // --- system buffers (guarded by the system buffer mutex)
  SYSTEM_BUFFER SystemBuffers[TARN_SYSTEM_BUFFERS];
  ULONG SystemBufferSizes[TARN_SYSTEM_BUFFERS];

  // --- open count and processes (guarded by the open mutex)
  ULONG OpenCount;
  ATTACHED_PROCESS Processes[TARN_PROCESS_SLOTS];
  KMUTEX OpenMutex;
  ULONG OpenFiles;  // file objects created and not yet closed

  // --- system buffer mutex
  KMUTEX SystemBufferMutex;

  // --- audio waits
  LIST_ENTRY AudioOutputWaits;
  KSPIN_LOCK AudioOutputWaitLock;
  LIST_ENTRY AudioInputWaits;
  KSPIN_LOCK AudioInputWaitLock;

  // --- DMA state (DMA lock; also the audio output ring counters)
  ULONG DescriptorMapRegisters;
  ULONG TransferMapRegisters;
  KSPIN_LOCK DmaLock;
  PDMA_REQUEST DmaPool;  // one allocation of TARN_DMA_REQUESTS records
  LIST_ENTRY DmaFree;
  LIST_ENTRY DmaQueued;
  PDMA_REQUEST DmaCurrent;
  ULONG DmaQueuedCount;
  ULONG DmaPartMapRegisters;
  PKTHREAD DmaStartingThread;  // the thread inside GetScatterGatherList for the current record
  LIST_ENTRY DmaFailed;        // requests of the driver itself that could not start
  KDPC DmaFailedDpc;           // hands them to their owner outside the DMA lock

  // --- audio output state (DMA lock unless noted)
  ULONG AudioStartCountdown;  // output fields (video lock)
  ULONG AudioOutputRunning;
  ULONG AudioRestartCountdown;
  PIRP PendedCaptureControl;  // one per card
  ULONG SampleRate;           // 48000 or 96000
  ULONG Playthrough;
  ULONG AudioOutputChannels;
  ULONG AudioOutputLevel;
  ULONG AudioOutputWrite;
  ULONG AudioOutputRead;
  ULONG AudioOutputChunk;  // bytes of one fiftieth of a second
  ULONG AudioOutputStep;   // output channels x 4
  ULONG AudioRingSize;
  ULONG AudioOutputWrapPart;
  ULONG AudioOutputContiguousPart;
  ULONG AudioOutputSpaceFlag;
  // Counts the times the output ring was emptied (stop, reset): a transfer
  // into the ring programmed before that lands in words the ring dropped.
  ULONG AudioOutputRun;
  // audio input counters (card input ring)
  ULONG AudioInputHead;
  ULONG AudioInputTail;
  ULONG AudioInputRingSize;
  ULONG AudioInputLost;
  ULONG AudioInputChannels;          // the card layer's count
  ULONG AudioInputChannelsReported;  // second copy, reported by the audio properties
  ULONG AudioInputInterrupts;
  ULONG AudioInputSamples;

  // --- sizes and counters
  ULONG RenderBufferCount;  // atomic: requests read it without the video lock
  PIRP PendedTransport;
  ULONG FramestoreFlip;
  UCHAR PciRevision;

  // --- RS-422
  KEVENT SerialEvents[2];
  KTIMER SerialTimer;
  SERIAL_PORT SerialPorts[TARN_SERIAL_PORTS];
  KDPC SerialDpc;

  // --- output buffer (low 12 bits of the last buffer id given to the output)
  ULONG OutputBufferId;

  // --- descriptor table (descriptor common buffer)
  PUCHAR DescriptorTable;
  PHYSICAL_ADDRESS DescriptorLogical;
  ULONG DescriptorTableBytes;

  // --- audio input
  AUDIO_RING AudioRings[TARN_AUDIO_RINGS];

  // --- miscellaneous
  ULONG AnalogMonitorLeft;
  ULONG AnalogMonitorRight;
  PSG_ELEMENT_BUILDER SgElementBuilder;
  ULONG OutputHancSynch;
  PKTHREAD AudioThread;
  KEVENT AudioThreadStop;
  ULONG VideoPropertyWord;  // bit 21: the ISR counts output channel 1 too
  ULONG CardType;

  // --- media paths' own state
  MEDIA_EXTENSION Media;

  // --- card layer context (the card context points here while started)
  TARN_CARD CardContext;
};

inline PDEVICE_EXTENSION ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
}

// The fifo of a channel, or none (channel out of range, no fifo, other type).
PPLAYBACK_FIFO PlaybackFifoOf(PDEVICE_EXTENSION ext, ULONG channel);
PCAPTURE_FIFO CaptureFifoOf(PDEVICE_EXTENSION ext, ULONG channel);
