// The media objects of a card: the playback and capture fifo objects with
// their frame, present and HANC entries, the audio input rings, the RS-422
// ports, and the per-card media state the device extension carries.
#pragma once

#include <wdm.h>

#include "CardSerialPorts.h"
#include "SyncWait.h"

struct _DEVICE_EXTENSION;
typedef struct _DEVICE_EXTENSION DEVICE_EXTENSION, *PDEVICE_EXTENSION;

constexpr ULONG FIFO_STATE_RUNNING = 2;
constexpr ULONG FIFO_STATE_STOPPING = 3;
constexpr ULONG FIFO_STATE_STOPPED = 5;

// Video engines of a channel.
constexpr ULONG ENGINE_FRAMESTORE = 0;
constexpr ULONG ENGINE_PLAYBACK = 1;
constexpr ULONG ENGINE_CAPTURE = 2;
constexpr ULONG ENGINE_FLIP = 3;
constexpr ULONG ENGINE_DUPLEX = 4;

// Pending settings of a frame (frame attribute update).
typedef struct _FRAME_SETTINGS {
  ULONG Flags;  // bit 0 memory format, bit 1 LTC timecode, bit 2 third setting
  ULONG MemoryFormat;
  ULONG ThirdValue;
  ULONGLONG Timecode;
} FRAME_SETTINGS, *PFRAME_SETTINGS;

// One card buffer of a fifo.
typedef struct _FRAME_ENTRY {
  LIST_ENTRY Link;
  ULONG BufferId;
  LONG RefCount;  // playback
  ULONG Flags;  // capture: bit 4 harvested, bit 5 scheduled, bit 30 on a first field; playback: last present
  ULONG Dropped;
  ULONG FieldCount;  // at capture
  ULONG LtcPresent;  // 2 when present
  FRAME_SETTINGS Pending;
  ULONGLONG CaptureTimecode;
  ULONG FrameInfo;
} FRAME_ENTRY, *PFRAME_ENTRY;

// One present of a playback buffer.
typedef struct _PRESENT_RECORD {
  LIST_ENTRY Link;
  ULONG BufferId;
  ULONG CallerWord;
  ULONG Sequence;
  ULONG Operation;  // bit 0 loop, bit 30 first field
  ULONG Repeat;
  ULONG RepeatReload;
  ULONG Extra;
  FRAME_SETTINGS Settings;
} PRESENT_RECORD, *PPRESENT_RECORD;

typedef struct _HANC_ENTRY {
  LIST_ENTRY Link;
  ULONG BufferId;
  ULONG FieldCount;
  ULONG FrameInfo;
} HANC_ENTRY, *PHANC_ENTRY;

typedef struct _HANC_OUTPUT_FIFO {
  ULONG State;
  LIST_ENTRY Free;
  LIST_ENTRY Queued;
  LIST_ENTRY InUse;  // handed to the application, not yet queued
  LIST_ENTRY Spare2;
  PHANC_ENTRY Current;
  PHANC_ENTRY Previous;
  PHANC_ENTRY ToFree;
  ULONG FreeCount;
  ULONG QueuedCount;
  ULONG PlayedCount;
  ULONG BufferCount;
  ULONG Flags;  // bit 0 HANC output enabled on the channel
} HANC_OUTPUT_FIFO, *PHANC_OUTPUT_FIFO;

typedef struct _HANC_INPUT_FIFO {
  ULONG State;
  LIST_ENTRY Free;
  LIST_ENTRY Filled;
  LIST_ENTRY Spare1;
  LIST_ENTRY Spare2;
  PHANC_ENTRY Current;
  PHANC_ENTRY Next;
  ULONG Dropped;
  ULONG InterruptCount;
  ULONG Count;         // entries in use (HANC buffers of the channel)
  KEVENT FilledEvent;  // set while the filled list holds buffers
} HANC_INPUT_FIFO, *PHANC_INPUT_FIFO;

// The DMA request record of the core (DmaQueue.h).
struct _DMA_REQUEST;
typedef struct _DMA_REQUEST DMA_REQUEST, *PDMA_REQUEST;

// Playback fifo object: one per output channel.
typedef struct _PLAYBACK_FIFO {
  SYNC_WAIT_QUEUE Sync;  // output field counter and sync waits (core)
  ULONG Engine;
  PFRAME_ENTRY Frames;  // arrays owned by the object
  PPRESENT_RECORD Presents;
  PHANC_ENTRY HancEntries;
  ULONG FirstId, EndId;  // buffer ids [FirstId, EndId)
  ULONG State;
  ULONG WaitStart;
  ULONG StartFieldCount;
  ULONG Options;  // bit 1 stop after the repeats, bit 2 loop marked buffers
  ULONG PresentSequence;
  ULONG Underruns;
  ULONG Queued;
  ULONG FreeCount, InUseCount;
  ULONG BufferCount;
  LIST_ENTRY FreeFrames;
  LIST_ENTRY InUseFrames;
  LIST_ENTRY DisplayQueue;
  LIST_ENTRY FreePresents;
  PPRESENT_RECORD OnAir;
  PPRESENT_RECORD Zombie;
  ULONG Displayed;
  ULONG PlaythroughLinked;  // bit 0: output side of a playthrough
  ULONG Channel;            // 0 or 1
  ULONG UpdateFormat;       // 1 frame, 0 field
  HANC_OUTPUT_FIFO Hanc;
  ULONG LinkedCapture;
  ULONG FlipValue;      // framestore flip (engine 3)
  ULONG CurrentBuffer;  // framestore buffer shown
  ULONG EmbeddedAudioBits;
  PIRP PendedStop;  // deferred stop (one per fifo)
  KEVENT Event;
  // --- media paths
  ULONG Drained;           // a drained stop ended at the last output field
  ULONG HancFieldCounter;  // spare HANC buffer alternation
} PLAYBACK_FIFO, *PPLAYBACK_FIFO;

// Capture fifo object: one per input channel.
typedef struct _CAPTURE_FIFO {
  SYNC_WAIT_QUEUE Sync;  // input field counter and sync waits (core)
  ULONG Engine;
  PFRAME_ENTRY Frames;
  PHANC_ENTRY HancEntries;
  ULONG FirstId, EndId;
  ULONG HancFifoActive;
  PDMA_REQUEST HancDma;  // built-in request for HANC transfers
  PVOID HancBuffer;      // 256 KB host buffer
  PMDL HancMdl;
  HANC_INPUT_FIFO Hanc;
  ULONG State;
  ULONG Dropped;
  ULONG BufferCount;
  ULONG Captured;
  ULONG ReadyCount;
  LIST_ENTRY FreeFrames;
  LIST_ENTRY HarvestedFrames;
  LIST_ENTRY ReadyFrames;
  PFRAME_ENTRY Scheduled;
  PFRAME_ENTRY Live;
  PFRAME_ENTRY Echo;
  PFRAME_ENTRY EchoNext;
  ULONG PlaythroughLinked;
  ULONG Channel;  // 2 or 3
  ULONG LinkedPlayback;
  ULONG UpdateMode;  // 0 field, 1 frame
  ULONG CurrentBuffer;
  ULONG LastCaptureFieldCount;
  // Audio capture of this input.
  ULONG AudioCaptureRunning;
  ULONG AudioCountdown;  // input frames before the audio capture starts
  ULONG AudioSource;     // stored audio input source
  KEVENT Event;
  // --- media paths
  ULONG LastKind;  // interrupt kind of the input's last field, as the ISR took it
  // The input's field count when capture started: a DPC serving no later
  // field serves fields raised before the start.
  ULONG StartFieldCount;
  ULONG SubRing;   // AES sub-ring selected (4-7), 0 none
  ULONG PerFrame;  // input update format as last set (card property 33)
} CAPTURE_FIFO, *PCAPTURE_FIFO;

// One audio input ring (or stereo sub-ring).
typedef struct _AUDIO_RING_STATE {
  ULONG WriteFrame;
  ULONG ReadFrame;
  ULONG SizeFrames;
  ULONG Reserve;
  ULONG Overruns;
  ULONG Flags;  // bit 0 overwrite the oldest frames
} AUDIO_RING_STATE, *PAUDIO_RING_STATE;

typedef struct _AUDIO_SUB_RING {
  AUDIO_RING_STATE State;
  PULONG Samples;  // SizeFrames x 2 words
} AUDIO_SUB_RING;

typedef struct _AUDIO_RING {
  ULONG SourceId;  // 0 AES, 1 analog, 2 SDI A embedded, 3 SDI B embedded
  AUDIO_RING_STATE State;
  PULONG Samples;  // SizeFrames x Channels words (a system buffer)
  ULONG HasSubRings;
  ULONG SubRingChannels;
  AUDIO_SUB_RING SubRings[4];
  ULONG CurrentFrame[16];  // the frame being collected
  ULONG Channels;
  ULONG FullMask;
  ULONG PresentMask;
  ULONG FormatType;  // 2 AES and analog, 0 embedded
  KSPIN_LOCK Lock;   // "audio ring": taken last
} AUDIO_RING, *PAUDIO_RING;

// One RS-422 port: its ring, pended receive and pended wait, as both drivers
// keep them (its lock is named "serial port").
constexpr ULONG SERIAL_RING_BYTES = CARD_SERIAL_RING_BYTES;
typedef CardSerialPort SERIAL_PORT, *PSERIAL_PORT;

// The RS-422 port set of a card: its four ports and the DPC that drains the
// card's receive register. The card and its interrupt object are read at
// each use (they exist only while the card is started).
struct SerialPorts {
  struct _TARN_CARD** card;
  PKINTERRUPT* interrupt;  // null: no interrupt lock
  PSERIAL_PORT port;       // four ports
  PKDPC dpc;
  volatile LONG* stopping;  // set while the card is taken down: the drain touches nothing
};

// Media state of a card beyond the groups the extension names: what the
// media paths keep for themselves (playthrough buffer, audio DMA requests,
// the demultiplexing DPC, ...).
typedef struct _MEDIA_EXTENSION {
  PVOID PlaythroughBuffer;
  PMDL PlaythroughMdl;
  ULONG PlaythroughWords;
  PVOID InputBlockBuffer;
  PMDL InputBlockMdl;
  ULONG AudioDmaState;  // 0 idle, 1 queued, 2 block arrived, 3 demultiplexing
  KDPC DemuxDpc;
  KEVENT PlaythroughDone;
  ULONG PlaythroughRouting[10][2];
  SerialPorts Serial;
  ULONG InputBlockBytes;         // bytes of the input block that has arrived
  ULONG AudioStarted;            // the audio objects were set up (AudioStop frees them)
  KEVENT HancDmaDone;            // the audio input thread's HANC transfer has finished
  PULONG HancFrames;             // the thread's decoded sample frames
  ULONG PlaythroughRouteActive;  // captured frames are routed to the playthrough buffer
  ULONG PlaythroughRunning;      // a capture started the audio output for playthrough
  ULONG PlaythroughInFlight;     // the audio DMA carries a playthrough transfer
  // Each audio capture start begins a new run of the card's input ring; the
  // input block carries the run it was queued in. A block queued before a
  // restart is stale: it neither moves the new run's tail nor reaches the
  // rings (DMA lock).
  ULONG InputBlockRun;
  ULONG InputBlockQueuedRun;
} MEDIA_EXTENSION, *PMEDIA_EXTENSION;
