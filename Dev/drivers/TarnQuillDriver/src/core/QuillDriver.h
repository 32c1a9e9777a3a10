// The driver core of the newest card family: the device extension and its
// groups, the fifo objects of the video channels, the DMA request records and
// queues, the RS-422 ports, and the routines the topic files share.
//
// Threads and locks: the ISR runs under the interrupt lock; the DPC at
// dispatch level; one audio input thread per capture channel; dispatch at
// passive level in the caller's thread. Lock order: the channel lock may be
// held while the interrupt lock is taken; the DMA lock and the channel lock
// are never held together; a fifo's wait lock is taken alone; a port lock is
// taken alone. The system buffer table and the process table each have a
// kernel mutex (passive level only).
#pragma once

#include <wdm.h>

#include "CardSerialPorts.h"
#include "CardServices.h"
#include "CardSkeleton.h"
#include "RequestGate.h"
#include "SyncWaits.h"
#include "QuillCardCalls.h"
#include "loomset_defs.h"
#include "tarn_ioctl.h"

constexpr ULONG QUILL_POOL_TAG = 0x6E726174;  // "tarn"
// Modes from here on have no timing row on these cards.
constexpr ULONG QUILL_NO_ROW_MODE = 29;

constexpr ULONG QUILL_CHANNEL_TABLE_SIZE = 30;
constexpr ULONG QUILL_CHANNEL_CAPTURE = 1;
constexpr ULONG QUILL_CHANNEL_PLAYBACK = 2;
constexpr ULONG QUILL_CHANNEL_EMPTY = 10;

constexpr ULONG QUILL_FIFO_RECORDS = 4000;
constexpr ULONG QUILL_STATE_RUNNING = 2;
constexpr ULONG QUILL_STATE_STOPPING = 3;
constexpr ULONG QUILL_STATE_STOPPED = 5;

constexpr ULONG QUILL_DMA_RECORDS = 25;                    // per queue
constexpr ULONG QUILL_DMA_TOKENS = 2 * QUILL_DMA_RECORDS;  // one per record of the two queues
constexpr ULONG QUILL_DESCRIPTORS_PER_MAP_REGISTER = 5;
constexpr ULONG QUILL_DESCRIPTOR_BYTES = 16;
constexpr ULONG QUILL_HANC_BYTES = 0x40000;                            // one card HANC area
constexpr ULONG QUILL_MAX_VIDEO_BYTES = 0x1160000 - QUILL_HANC_BYTES;  // the largest video frame of a slot

constexpr ULONG QUILL_SYSTEM_BUFFERS = 10;
constexpr ULONG QUILL_PROCESS_SLOTS = 10;
constexpr ULONG QUILL_MAX_BARS = 5;
constexpr ULONG QUILL_SERIAL_PORTS = 4;
constexpr ULONG QUILL_SERIAL_TAKEN = 1024;
constexpr ULONG QUILL_RP188_ENTRIES = 50;
constexpr ULONG QUILL_AUDIO_BOUNCE_BYTES = 0x40000;
constexpr ULONG QUILL_AUDIO_SAMPLES_PER_ENTRY = 2002;
constexpr ULONG QUILL_AUDIO_DECODE_WORDS = 65536;
// Fields of an input the ISR keeps for the DPC: a second field, a frame start
// and its second field (an earlier buffer start is gone once the card starts
// another).
constexpr ULONG QUILL_PENDING_FIELDS = 3;

// Interrupt hand-off: the bits of the card layer's status word.
enum QuillStatusBit : ULONG {
  QS_WRITE_DONE = 1u << 0,      // the receive engine (host to card) finished
  QS_READ_DONE = 1u << 1,       // the transmit engine (card to host) finished
  QS_ENGINE_STARTED = 1u << 2,  // a loaded descriptor table started
  QS_INPUT_A = 1u << 4,
  QS_INPUT_A_FRAME = 1u << 5,
  QS_INPUT_A_SECOND = 1u << 6,
  QS_INPUT_A_PROGRESSIVE = 1u << 7,
  QS_OUTPUT = 1u << 8,
  QS_OUTPUT_FIRST = 1u << 9,
  QS_OUTPUT_SECOND = 1u << 10,
  QS_OUTPUT_PROGRESSIVE = 1u << 11,
  QS_WRITE_ABORTED = 1u << 12,  // with QS_WRITE_DONE: the card aborted the transfer
  QS_READ_ABORTED = 1u << 13,   // with QS_READ_DONE
  QS_SERIAL = 1u << 16,
  QS_INPUT_B = 1u << 20,
  QS_INPUT_B_FRAME = 1u << 21,
  QS_INPUT_B_SECOND = 1u << 22,
  QS_INPUT_B_PROGRESSIVE = 1u << 23,
};

struct QUILL_EXTENSION;
struct PlaybackFifo;
struct CaptureFifo;

// A frame of either fifo kind.
struct FrameRecord {
  LIST_ENTRY links;
  ULONG bufferId;
  ULONG refCount;
  ULONG flags;  // bit 4 complete, bit 5 live, bit 30 started on a first field; playback: the field word
  ULONG fieldCount;
  ULONG settingFlags;
  ULONG memoryFormat;
  ULONG secondWord;
  ULONGLONG value64;
  ULONGLONG timecode;
  ULONG signal;
};

struct DisplayEntry {
  LIST_ENTRY links;
  ULONG frameId;
  ULONG idWord;
  ULONG sequence;
  ULONG fieldWord;
  ULONG remaining;
  ULONG repeat;
  ULONG callerWord;
  ULONG settingFlags;
  ULONG memoryFormat;
  ULONG secondWord;
  ULONGLONG value64;
};

struct HancRecord {
  LIST_ENTRY links;
  ULONG bufferId;
  ULONG fieldCount;
  ULONG modeWord;
};

// The pended video-sync waits of one fifo.
using SyncWaitQueue = CardSyncWaits;

// One DMA request: of a user read or write, or of the driver itself.
struct DmaQueue;
struct DmaRequest {
  LIST_ENTRY links;
  PIRP irp;
  PMDL mdl;
  ULONG bufferId;
  ULONG bufferType;
  ULONG dataType;
  ULONG flags;
  ULONG cardOffset;
  ULONG direction;    // 0 host to card, 1 card to host
  ULONG state;        // 0 free, 1 queued, 2 list received, 3 table loaded, 4 ending
  ULONG serial;       // tells one use of the record from the next
  LONGLONG deadline;  // performance count by which a loaded table must have ended
  ULONG started;      // the card has started its table
  ULONG finished;     // the card reported it done before the start was seen
  ULONG aborted;      // the card ended the transfer on an abort
  ULONG length;
  ULONG cardAddress;
  ULONG addressFlags;
  ULONG slotBytes;  // the addressed buffer's slot: offset + length stay inside it
  ULONG defaultLineBytes;
  ULONG defaultLines;
  ULONG lineLength;   // property 49
  ULONG lineCount;    // property 50
  ULONG pitch;        // property 63
  ULONG startOffset;  // property 64
  ULONG flip;
  PSCATTER_GATHER_LIST sg;
  ULONG descriptors;
  ULONGLONG tablePhysical;
  ULONG channel;
  PKEVENT doneEvent;     // a request of the driver itself
  NTSTATUS* doneStatus;  // where its result goes
  DmaQueue* queue;
};

struct DmaQueue {
  DmaRequest* pool;
  LIST_ENTRY freeList;
  LIST_ENTRY queued;
  DmaRequest* active;
  ULONG pending;
  PUCHAR tableVa;
  PHYSICAL_ADDRESS tablePa;
  ULONG direction;
  ULONG serial;
  // The active transfer's time-out: a transfer whose end the card never
  // reports (its interrupts cut off) fails and frees the engine.
  KTIMER watchdog;
  KDPC watchdogDpc;
  QUILL_EXTENSION* ext;
};

struct DmaToken {
  LIST_ENTRY links;
  ULONG direction;
};

// One audio ring of a capture fifo, in a system buffer.
struct AudioRingEntry {
  LIST_ENTRY links;
  ULONG index;
  ULONG fieldCount;
  ULONG sampleCount;
  PULONG data;
  UCHAR reserved[32];
};
constexpr ULONG QUILL_MAX_RING_ENTRIES = 64;
struct AudioRing {
  ULONG channels;
  ULONG queuedSamples;
  ULONG entrySize;
  ULONG written;
  ULONG read;
  ULONG filled;
  ULONG dropped;         // entries overwritten before a reader took them
  ULONG droppedSamples;  // and their samples, since the ring's start
  ULONG fullMask;
  ULONG partialMask;
  ULONG entryCount;
  AudioRingEntry entries[QUILL_MAX_RING_ENTRIES];
  LIST_ENTRY freeList;
  LIST_ENTRY filledList;
  AudioRingEntry* current;
  ULONG writeIndex;
  ULONG systemBuffer;
  ULONG carry[8];
  ULONG setBase;
};

struct Rp188Entry {
  LIST_ENTRY links;
  ULONG index;
  ULONG fieldCount;
  ULONGLONG timecodes[4];
};
struct Rp188Pool {
  Rp188Entry entries[QUILL_RP188_ENTRIES];
  LIST_ENTRY freeList;
  LIST_ENTRY filledList;
  Rp188Entry* current;
};

struct PlaybackFifo {
  ULONG engine;
  FrameRecord* frames;
  DisplayEntry* displays;
  HancRecord* hancs;
  ULONG transport;
  ULONG holdFlag;
  ULONG holdField;
  ULONG modeBits;
  ULONG sequence;
  ULONG underruns;
  ULONG queued;
  ULONG freeCount;
  ULONG handedOut;
  ULONG frameCount;
  LIST_ENTRY freeFrames;
  LIST_ENTRY handedFrames;
  LIST_ENTRY displayQueue;
  LIST_ENTRY freeDisplays;
  DisplayEntry* onScreen;
  DisplayEntry* leaving;
  ULONG displayed;
  ULONG preview;
  ULONG linkedChannel;
  ULONG channel;
  ULONG videoMode;
  ULONG frameMode;
  ULONG lineLength;
  ULONG lineCount;
  ULONG pitch;
  ULONG startOffset;
  ULONG flip;
  SyncWaitQueue waits;
  // HANC output
  ULONG hancState;
  LIST_ENTRY hancFree;
  LIST_ENTRY hancHeld;
  LIST_ENTRY hancQueued;
  HancRecord* hancCurrent;
  HancRecord* hancNext;
  ULONG hancAvailable;
  ULONG hancQueuedCount;
  ULONG hancPlayed;
  ULONG hancCountdown;
  volatile LONG fieldCounter;
};

struct CaptureFifo {
  ULONG engine;
  FrameRecord* frames;
  HancRecord* hancs;
  ULONG state;
  ULONG frameCount;
  LIST_ENTRY freeFrames;
  LIST_ENTRY inUseFrames;
  LIST_ENTRY readyFrames;
  FrameRecord* live;
  FrameRecord* last;
  ULONG framesSeen;
  ULONG dropped;
  ULONG captured;
  ULONG ready;
  PlaybackFifo* echo;
  ULONG linked;
  FrameRecord* echoCurrent;
  FrameRecord* echoNext;
  ULONG fieldPair;
  ULONG channel;
  SyncWaitQueue waits;
  // HANC input and audio
  ULONG hancState;
  LIST_ENTRY hancFree;
  LIST_ENTRY hancFilled;
  HancRecord* hancCurrent;
  HancRecord* hancPrevious;
  ULONG hancCountdown;
  ULONG hancDropped;
  ULONG playthrough;
  ULONG audioRunning;
  ULONG ringSelector;
  KEVENT bufferEvent;
  KEVENT stopEvent;
  KEVENT dmaDoneEvent;
  NTSTATUS transferStatus;  // of the thread's own transfer
  // Held by the audio thread while it fills the rings' current entries
  // (outside the channel lock) and by whoever resets the rings.
  KMUTEX decodeMutex;
  AudioRing aes;
  AudioRing embedded;
  Rp188Pool rp188;
  PVOID bounce;
  PMDL bounceMdl;
  PVOID thread;        // referenced thread object
  ULONG fieldCounter;  // advanced by the ISR, read under the interrupt lock
  // The fields the ISR took since the DPC last served this input, oldest
  // first: each one's status bits and the field count it gave. A DPC that
  // runs a field late serves a frame's start and its second field one by
  // one, each with its own count. Under the interrupt lock.
  struct PendingField {
    ULONG status;
    ULONG count;
  } pendingFields[QUILL_PENDING_FIELDS];
  ULONG pendingFieldCount;
  QUILL_EXTENSION* ext;
};

struct SystemBuffer {
  ULONGLONG ownerProcess;
  ULONGLONG ownerThread;
  PHYSICAL_ADDRESS physical;
  PVOID kernel;
  ULONG size;
  ULONGLONG user;
  PVOID view;  // base of the owner's view
  ULONG allocationSize;
  ULONG kind;
};

struct AttachedProcess {
  ULONGLONG processId;  // all ones: free
  ULONG openCount;
  ULONGLONG bar[QUILL_MAX_BARS];
  PVOID barView[QUILL_MAX_BARS];
  ULONGLONG mapping[3];
};

struct BarDescriptor {
  PHYSICAL_ADDRESS physical;
  ULONG length;
  PVOID system;
};

struct ChannelEntry {
  PVOID object;
  ULONG type;
};

struct QUILL_EXTENSION {
  // Identity and PnP.
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  PDRIVER_OBJECT driver;
  IO_REMOVE_LOCK removeLock;
  UNICODE_STRING deviceName;
  ULONG pnpState;
  ULONG previousPnpState;
  ULONG devicePower;
  ULONG systemPower;
  DEVICE_CAPABILITIES capabilities;
  LONG cardNumber;  // n of the card's name, TarnfellCard<n>

  // Hardware resources.
  KIRQL irql;
  ULONG vector;
  KAFFINITY affinity;
  ULONG latched;
  PKINTERRUPT interrupt;
  BarDescriptor bars[QUILL_MAX_BARS];
  ULONG barCount;
  UCHAR revision;

  // Card.
  QuillCardObject* card;
  CardRequestGate gate;  // requests on their way to the card
  ULONG capabilityWord;
  ULONG cardType;
  ULONG audioRingSize;
  ULONG dmaReady;

  // Interrupt hand-off.
  ULONG pendingStatus;  // interrupt lock
  UCHAR dmaDone;        // interrupt lock
  KDPC serialDpc;

  // Open processes.
  AttachedProcess processes[QUILL_PROCESS_SLOTS];
  ULONG attachedCount;
  LONG barIndex[3];
  KMUTEX processMutex;

  // System buffers.
  SystemBuffer buffers[QUILL_SYSTEM_BUFFERS];
  ULONG smallBufferSize;
  ULONG largeBufferSize;
  KMUTEX bufferMutex;

  // DMA.
  PDMA_ADAPTER adapter;
  ULONG mapRegisters;
  ULONG descriptorCapacity;
  DmaQueue writeQueue;
  DmaQueue readQueue;
  DmaToken* tokens;
  LIST_ENTRY tokenFree;
  LIST_ENTRY tokenOrder;
  DmaToken* starting;
  DmaRequest* startingRecord;  // whose table the card is fetching
  KSPIN_LOCK dmaLock;

  // Channels.
  ChannelEntry* channels;
  ULONG playbackCount;
  PlaybackFifo* playback[2];
  ULONG captureCount;
  CaptureFifo* capture[2];
  KSPIN_LOCK channelLock;
  PIRP transportIrp;  // a deferred playback stop

  // Reference timing.
  ULONG timingLow;
  ULONG timingHigh;

  // RS-422.
  CardSerialPort ports[QUILL_SERIAL_PORTS];
  bool serialReady;  // the ports are set up (and not yet stopped)
  // Bytes the ISR took off the card (the card keeps its receive interrupt
  // asserted while a byte waits), for the serial receive DPC; interrupt lock.
  USHORT serialTaken[QUILL_SERIAL_TAKEN];
  ULONG serialHead;
  ULONG serialTail;
};
typedef QUILL_EXTENSION* PQUILL_EXTENSION;

inline PQUILL_EXTENSION QuillExt(PDEVICE_OBJECT device) {
  return static_cast<PQUILL_EXTENSION>(device->DeviceExtension);
}

// --- shared helpers (driver_entry.cpp) ---
inline NTSTATUS QuillCompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  return CardCompleteIrp(irp, status, information);
}
const UNICODE_STRING* QuillServiceKey();
NTSTATUS QuillAccessPciConfig(PQUILL_EXTENSION ext, bool write, PVOID buffer, ULONG offset, ULONG length);
// Runs `routine` under the interrupt lock (or plainly before the interrupt is
// connected and after it is gone).
BOOLEAN QuillSynchronize(PQUILL_EXTENSION ext, PKSYNCHRONIZE_ROUTINE routine, PVOID context);

// --- start and stop (start_stop.cpp) ---
NTSTATUS TarnDriverStartDevice(PDEVICE_OBJECT device, PCM_PARTIAL_RESOURCE_LIST raw,
                               PCM_PARTIAL_RESOURCE_LIST translated);
NTSTATUS TarnDriverStopDevice(PDEVICE_OBJECT device);
NTSTATUS ReadRegistryDword(HANDLE key, PCWSTR name, ULONG* value);
void WriteReferenceTiming(PQUILL_EXTENSION ext);
ULONG ReadSourceTiming(PQUILL_EXTENSION ext, ULONG source);

// --- open and close (open_close.cpp) ---
NTSTATUS TarnDriverDispatchCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS TarnDriverDispatchCleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS TarnDriverDispatchClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MapPhysicalMemoryToUser(PHYSICAL_ADDRESS physical, ULONG length, bool readOnly, ULONGLONG* user,
                                 PVOID* view);
NTSTATUS UnmapUserView(PVOID view);

// --- interrupt and DPC (interrupt.cpp) ---
BOOLEAN TarnDriverIsr(PKINTERRUPT interrupt, PVOID context);
void TarnDriverDpcForIsr(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context);
// The field count of a channel and its parity word, read under the interrupt lock.
ULONG QuillSyncCount(PQUILL_EXTENSION ext, ULONG channel, ULONG* parity);

// --- dispatcher (dispatch.cpp) ---
NTSTATUS TarnDriverDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);

// --- DMA (dma.cpp) ---
NTSTATUS QuillDriverCreateDMAAdapter(PQUILL_EXTENSION ext);
// Completes every queued or running request as cancelled (at stop, before the fifos go).
void QuillDriverFlushDma(PQUILL_EXTENSION ext);
void QuillDriverFreeDMA(PQUILL_EXTENSION ext);
NTSTATUS TarnDriverDispatchRead(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS TarnDriverDispatchWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PutDMARequest(PQUILL_EXTENSION ext, PIRP irp, const DmaRequest& request, DmaQueue* queue);
// DPC side: the engine started a loaded table; a queue's transfer finished.
void QuillDmaEngineStarted(PQUILL_EXTENSION ext);
// `aborted`: the card ended the queue's transfer on an abort; it fails.
void QuillDmaQueueDone(PQUILL_EXTENSION ext, DmaQueue* queue, bool aborted);
// The descriptor table of a request, for tests of the builders: the number
// of descriptors or 0 when the request cannot be described within `capacity`.
ULONG QuillBuildDescriptorTable(const DmaRequest& request, const SCATTER_GATHER_LIST* list, PUCHAR table,
                                ULONG capacity, NTSTATUS* refusal);

// --- channels, engines, capture (capture.cpp) ---
NTSTATUS TarnDriverInitFifos(PQUILL_EXTENSION ext);
void TarnDriverFreeFifos(PQUILL_EXTENSION ext);
CaptureFifo* QuillCaptureFifo(PQUILL_EXTENSION ext, ULONG channel);
PlaybackFifo* QuillPlaybackFifo(PQUILL_EXTENSION ext, ULONG channel);
NTSTATUS SetVideoEngine(PQUILL_EXTENSION ext, PIRP irp, VideoEngineRecord* record);
void SetVideoInputBuffer(PQUILL_EXTENSION ext, ULONG idWord, ULONG channel, ULONG flag);
void SetVideoOutputBuffer(PQUILL_EXTENSION ext, ULONG idWord, ULONG channel, ULONG flag);
NTSTATUS VideoCaptureControl(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG command);
void Handle_VideoInput_Interrupt(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG fieldType, ULONG fieldCount);
void ProcessVideoCapturePlaythrough(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG fieldType);
NTSTATUS VideoGetBufferRequest(PQUILL_EXTENSION ext, VideoFrameRecord* record, ULONG_PTR* information);
NTSTATUS VideoReleaseBufferRequest(PQUILL_EXTENSION ext, VideoFrameRecord* record);

// --- playback (playback.cpp) ---
void PlaybackFifoReset(PQUILL_EXTENSION ext, PlaybackFifo* p);
NTSTATUS VideoTransportRequest(PQUILL_EXTENSION ext, PIRP irp, VideoTransportRecord* record);
NTSTATUS VideoPresentRequest(PQUILL_EXTENSION ext, VideoFrameRecord* record, ULONG_PTR* information);
NTSTATUS VideoPlaybackGetBuffer(PlaybackFifo* p, VideoFrameRecord* record);
void HandleVideoFifoEatBuffer(PQUILL_EXTENSION ext, PlaybackFifo* p, VideoFrameRecord* record);
ULONG ProcessVideoPlaybackMode(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG frameFlag, ULONG fieldType,
                               ULONG fieldCount);
NTSTATUS SetFrameSettings(PQUILL_EXTENSION ext, const FrameSettingsRecord* record);
void QuillCancelTransport(PQUILL_EXTENSION ext);

// --- properties and scaler (properties.cpp) ---
ULONG SetCardProperty(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONGLONG value64, ULONG channel);
ULONG GetCardProperty(PQUILL_EXTENSION ext, ULONG id, ULONG* value, ULONGLONG* value64, ULONG channel);
// The interrupt-lock setter for one property (ids 6, 37, 62 reached directly).
void SetPropertyUnderLock(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONG channel);
ULONG GetPropertyUnderLock(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONG channel);
// The reader of a property under the interrupt lock (the value given back when the entry is empty).
ULONG QuillReadProperty(PQUILL_EXTENSION ext, ULONG id, ULONG value, ULONG channel);
NTSTATUS HandleVideoScalerIOCTL(PQUILL_EXTENSION ext, VideoScalerRecord* record);
void HandleScalerFilterCoefficentIOCTL(PQUILL_EXTENSION ext, ScalerCoefficientRecord* record);

// --- sync waits and render buffers (sync_waits.cpp) ---
NTSTATUS WaitVideoSync(PQUILL_EXTENSION ext, PIRP irp);
void CompleteVideoOutputSynchRequest(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG fieldCount);
void CompleteVideoInputSynchRequest(PQUILL_EXTENSION ext, CaptureFifo* c, ULONG fieldCount);
void RenderBufferRequest(PQUILL_EXTENSION ext, RenderBufferRecord* record);

// --- HANC and audio (hanc_audio.cpp) ---
void InitHancInput(PQUILL_EXTENSION ext, CaptureFifo* c);
void InitHancOutput(PQUILL_EXTENSION ext, PlaybackFifo* p);
NTSTATUS HancInputRequest(PQUILL_EXTENSION ext, CaptureFifo* c, HancBufferRecord* record);
NTSTATUS HandleHANCOutputFifo(PQUILL_EXTENSION ext, PlaybackFifo* p, HancBufferRecord* record);
void ProcessHancInputFifo(PQUILL_EXTENSION ext, CaptureFifo* c);
void ProcessHancOutputBuffer(PQUILL_EXTENSION ext, PlaybackFifo* p);
void RotateHancOutput(PlaybackFifo* p);
void HancOutputControl(PQUILL_EXTENSION ext, PlaybackFifo* p, ULONG command);
NTSTATUS HandleAudioInputFrameIOCTL(PQUILL_EXTENSION ext, AudioInputFrameRecord* record);
NTSTATUS StartAudioInputThread(PQUILL_EXTENSION ext, CaptureFifo* c);
void StopAudioInputThread(CaptureFifo* c);
void AudioRingInit(AudioRing* ring, ULONG channels, PVOID buffer, ULONG size, ULONG index);
void AudioRingReset(AudioRing* ring);
void InitRp188Pool(Rp188Pool* pool);
// Decodes one HANC buffer of the card's audio words into the rings' current
// entries; false when an entry is missing.
bool quill_audio_decoder(const ULONG* words, ULONG wordCount, AudioRing* embedded, AudioRing* aes,
                         ULONG* embeddedCount, ULONG* aesCount, Rp188Pool* rp188, ULONG modeWord);
PULONG AudioRingGetWriteEntry(AudioRing* ring);

// --- RS-422 (serial.cpp) ---
void InitSerialPorts(PQUILL_EXTENSION ext);
void StopSerialPorts(PQUILL_EXTENSION ext);
NTSTATUS SerialIoRequest(PQUILL_EXTENSION ext, PIRP irp, ULONG in, ULONG out);
void SaveSerialRXData(PKDPC dpc, PVOID context, PVOID, PVOID);
// In the ISR: takes the bytes waiting on the card.
void QuillTakeSerialBytes(PQUILL_EXTENSION ext);
