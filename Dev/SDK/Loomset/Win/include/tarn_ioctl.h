// The driver control interface shared by the device library, the core library
// and the two card drivers: device names, control codes, every record with its
// layout, and the DMA request word carried in a read or write file offset.
//
// Records are little-endian and keep their layout byte for byte. Words not
// named are reserved: drivers do not read them and senders set them to zero.
// Where the drivers take a different form from 64-bit callers, both forms are
// here; 64-bit user code sends the *64 form.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Device names. The driver links "\DosDevices\TarnfellCard%d"; user code opens
// "\\.\TarnfellCard" followed by the card index (card number - 1).
#define TARN_CARD_DOS_DEVICE_FORMAT "\\DosDevices\\TarnfellCard%d"
#define TARN_CARD_DOS_DEVICE_FORMAT_W u"\\DosDevices\\TarnfellCard%d"
#define TARN_CARD_USER_DEVICE_PREFIX "\\\\.\\TarnfellCard"
#define TARN_CARD_USER_DEVICE_PREFIX_W u"\\\\.\\TarnfellCard"
constexpr uint32_t TARN_MAX_CARDS = 5;             // cards a device object can address
constexpr int TARN_DEVICE_COUNTER_LIMIT = 30;      // drivers stop numbering past this
constexpr uint32_t TARN_ATTACHED_PROCESS_SLOTS = 10;
constexpr uint32_t TARN_SYSTEM_BUFFER_COUNT = 10;

// ---------------------------------------------------------------------------
// Control codes: device type 0x8000, function 0x800 + n, FILE_ANY_ACCESS,
// METHOD_BUFFERED unless noted.
constexpr uint32_t TarnCardControlCode(uint32_t n, uint32_t method = 0) { return 0x80002000u + 4u * n + method; }
constexpr uint32_t TARN_METHOD_BUFFERED = 0;
constexpr uint32_t TARN_METHOD_IN_DIRECT = 1;
constexpr uint32_t TARN_METHOD_OUT_DIRECT = 2;

#define IOCTL_CARD_GET_FIELD_COUNT 0x80002000u
#define IOCTL_CARD_WAIT_VIDEO_SYNC 0x80002004u
#define IOCTL_CARD_MAP_SYSTEM_BUFFER 0x80002010u
#define IOCTL_CARD_UNMAP_SYSTEM_BUFFER 0x80002014u
#define IOCTL_CARD_TIMING_ADJUST 0x80002018u
#define IOCTL_CARD_NULL_QUERY 0x8000201Cu
#define IOCTL_CARD_GET_AUDIO_PROPERTIES 0x80002020u
#define IOCTL_CARD_AUDIO_MODE 0x80002024u
#define IOCTL_CARD_AUDIO_OUTPUT_CONTROL 0x80002028u
#define IOCTL_CARD_AUDIO_CAPTURE_CONTROL 0x8000202Cu
#define IOCTL_CARD_GET_VIDEO_PROPERTIES 0x80002030u
#define IOCTL_CARD_VIDEO_ENGINE 0x80002038u
#define IOCTL_CARD_VIDEO_TRANSPORT 0x8000203Cu
#define IOCTL_CARD_VIDEO_GET_BUFFER 0x80002044u
#define IOCTL_CARD_VIDEO_PRESENT_BUFFER 0x80002048u
#define IOCTL_CARD_VIDEO_RELEASE_BUFFER 0x8000204Cu
#define IOCTL_CARD_RENDER_BUFFER_COUNT 0x80002058u
#define IOCTL_CARD_RENDER_BUFFER 0x80002060u
#define IOCTL_CARD_GET_BAR 0x80002070u
#define IOCTL_CARD_FLUSH_IRP 0x80002078u
#define IOCTL_CARD_EXTENDED_OPERATION 0x80002080u
#define IOCTL_CARD_WAIT_AUDIO_OUTPUT 0x8000208Cu
#define IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE 0x80002090u
#define IOCTL_CARD_RESET_AUDIO_OUTPUT 0x80002094u
#define IOCTL_CARD_ANALOG_PROPERTY 0x800020B0u
#define IOCTL_CARD_PROPERTY 0x800020B4u
#define IOCTL_CARD_WAIT_AUDIO_INPUT 0x800020B8u
#define IOCTL_CARD_RESET_AUDIO_INPUT 0x800020BCu
#define IOCTL_CARD_SERIAL_IO 0x800020C0u
#define IOCTL_CARD_SERIAL_SETTINGS 0x800020C4u
#define IOCTL_CARD_GET_AUDIO_INPUT_STATUS 0x800020C8u
#define IOCTL_CARD_AUDIO_INPUT_ADVANCE 0x800020CCu
#define IOCTL_CARD_CONNECTOR_PROPERTY 0x800020D0u
#define IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA 0x800020D5u
#define IOCTL_CARD_PCI_CONFIG 0x800020D8u
#define IOCTL_CARD_GET_AUDIO_INPUT_DATA 0x800020DEu
#define IOCTL_CARD_HANC_BUFFER 0x800020E0u
#define IOCTL_CARD_MAP_USER_BUFFER 0x800020E5u
#define IOCTL_CARD_VIDEO_SCALER 0x800020E8u
#define IOCTL_CARD_HANC_INPUT_FIFO 0x800020ECu
#define IOCTL_CARD_HANC_OUTPUT_FIFO 0x800020F0u
#define IOCTL_CARD_GET_VIDEO_SYNC_COUNT 0x800020F4u
#define IOCTL_CARD_FPGA_FLASH 0x800020F8u
#define IOCTL_CARD_REGISTER_ACCESS 0x800020FCu
#define IOCTL_CARD_AUDIO_INPUT_FRAME 0x80002100u
#define IOCTL_CARD_SCALER_COEFFICIENTS 0x80002104u

// Kernel status codes the user side sees through these requests.
constexpr uint32_t TARN_STATUS_INVALID_PARAMETER = 0xC000000Du;
constexpr uint32_t TARN_STATUS_INSUFFICIENT_RESOURCES = 0xC000009Au;
constexpr uint32_t TARN_STATUS_INVALID_BLOCK_LENGTH = 0xC0000173u;
constexpr uint32_t TARN_STATUS_CANCELLED = 0xC0000120u;

// ---------------------------------------------------------------------------
// Records.

// IOCTL_CARD_WAIT_VIDEO_SYNC, 48 bytes in and out.
enum : uint16_t {
  SYNC_WAIT_OUTPUT_FIELD = 0,
  SYNC_WAIT_OUTPUT_FRAME = 1,
  SYNC_WAIT_INPUT_FIELD = 2,
  SYNC_WAIT_INPUT_FRAME = 3,
  SYNC_WAIT_KIND_MASK = 0x0FFF,
  SYNC_WAIT_AT_ONCE_IF_REACHED = 0x8000,  // bit 15
};
struct VideoSyncWaitRecord {
  uint16_t kind;           // +0 kind in bits 0-11, bit 15 answer at once if reached
  uint16_t reserved2;      // +2
  uint32_t channel;        // +4 input channel (2, 3) or the output channel
  uint32_t wanted_count;   // +8 compared only with bit 15; the device library sends -1
  uint32_t field_count;    // +12 out: field count at completion
  uint8_t reserved16[32];  // +16
};
static_assert(sizeof(VideoSyncWaitRecord) == 48);
static_assert(offsetof(VideoSyncWaitRecord, channel) == 4 && offsetof(VideoSyncWaitRecord, wanted_count) == 8 &&
              offsetof(VideoSyncWaitRecord, field_count) == 12 && offsetof(VideoSyncWaitRecord, reserved16) == 16);

// The core library's asynchronous sync-wait request (tarn_wait_video_sync_async).
struct VideoSyncWaitInfo {
  uint32_t kind;         // +0 0 field, 1 frame
  uint32_t channel;      // +4 0 output, 2 or 3 input
  uint32_t wanted;       // +8 -1
  uint32_t field_count;  // +12 out: field count at completion
};
static_assert(sizeof(VideoSyncWaitInfo) == 16);
static_assert(offsetof(VideoSyncWaitInfo, wanted) == 8 && offsetof(VideoSyncWaitInfo, field_count) == 12);

// IOCTL_CARD_MAP_SYSTEM_BUFFER / IOCTL_CARD_UNMAP_SYSTEM_BUFFER.
// Index 0..9; 5..8 asks for any free one of 5..8.
constexpr uint32_t SYSTEM_BUFFER_ANY_FIRST = 5;
constexpr uint32_t SYSTEM_BUFFER_ANY_LAST = 8;
struct SystemBufferMapRecord32 {  // 8 bytes from 32-bit callers
  uint32_t index;                  // +0
  uint32_t user_address;           // +4 out on map, in on unmap
};
static_assert(sizeof(SystemBufferMapRecord32) == 8 && offsetof(SystemBufferMapRecord32, user_address) == 4);
struct SystemBufferMapRecord64 {  // 16 bytes from 64-bit callers
  uint32_t index;                  // +0 in; out on map: the index mapped
  uint32_t length;                 // +4 out on map: the bytes of the mapping
  uint64_t user_address;           // +8 out on map, in on unmap
};
static_assert(sizeof(SystemBufferMapRecord64) == 16 && offsetof(SystemBufferMapRecord64, user_address) == 8);
#pragma pack(push, 1)
struct SystemBufferUnmapRecordPacked64 {  // 12 bytes: the newest family's unmap from 64-bit callers
  uint32_t index;                          // +0
  uint64_t user_address;                   // +4
};
#pragma pack(pop)
static_assert(sizeof(SystemBufferUnmapRecordPacked64) == 12 &&
              offsetof(SystemBufferUnmapRecordPacked64, user_address) == 4);

// IOCTL_CARD_GET_BAR: one of the card's five memory windows.
constexpr uint32_t TARN_BAR_COUNT = 5;
struct BarInfoRecord32 {  // 20 bytes in and out
  uint32_t bar;            // +0 window index 0..4
  uint32_t user_address;   // +4
  uint32_t length;         // +8
  uint32_t reserved12;
  uint32_t reserved16;
};
static_assert(sizeof(BarInfoRecord32) == 20 && offsetof(BarInfoRecord32, length) == 8);
struct BarInfoRecord64 {  // 32 bytes in and out
  uint32_t bar;            // +0
  uint32_t reserved4;
  uint64_t user_address;   // +8
  uint32_t length;         // +16
  uint32_t reserved20[3];
};
static_assert(sizeof(BarInfoRecord64) == 32 && offsetof(BarInfoRecord64, user_address) == 8 &&
              offsetof(BarInfoRecord64, length) == 16);

// IOCTL_CARD_PROPERTY: one card property, 32 bytes in and out.
enum : uint32_t { CARD_PROPERTY_SET = 0, CARD_PROPERTY_GET = 1 };
struct CardPropertyRecord {
  uint32_t id;           // +0 CardPropertyId
  uint32_t value;        // +4 in for set, out for set and get
  uint64_t value64;      // +8 64-bit properties
  uint32_t get;          // +16 0 set, non-zero get
  uint32_t channel;      // +20 channel or index
  uint8_t reserved24[8];
};
static_assert(sizeof(CardPropertyRecord) == 32);
static_assert(offsetof(CardPropertyRecord, value) == 4 && offsetof(CardPropertyRecord, value64) == 8 &&
              offsetof(CardPropertyRecord, get) == 16 && offsetof(CardPropertyRecord, channel) == 20);

// IOCTL_CARD_GET_VIDEO_PROPERTIES, 44 bytes out.
enum VideoCapabilityBit : uint32_t {
  VIDEO_CAP_INPUT_SDI = 1u << 0,
  VIDEO_CAP_OUTPUT_SDI = 1u << 1,
  VIDEO_CAP_INPUT_COMPOSITE = 1u << 2,
  VIDEO_CAP_OUTPUT_COMPOSITE = 1u << 3,
  VIDEO_CAP_INPUT_YUV = 1u << 4,
  VIDEO_CAP_OUTPUT_YUV = 1u << 5,
  VIDEO_CAP_INPUT_SVIDEO = 1u << 6,
  VIDEO_CAP_OUTPUT_SVIDEO = 1u << 7,
  VIDEO_CAP_VERTICAL_FLIP = 1u << 9,
  VIDEO_CAP_OUTPUT_KEY = 1u << 10,
  VIDEO_CAP_OUTPUT_KEY_V4444 = 1u << 11,
  VIDEO_CAP_OUTPUT_RGB = 1u << 16,
  VIDEO_CAP_SCALED_RGB = 1u << 17,
};
struct VideoPropertiesRecord {
  uint32_t card_type;          // +0
  uint32_t layer_word;         // +4 card-layer capability word (newest family: 0)
  uint32_t revision;           // +8 PCI revision id (newest family: firmware version)
  uint32_t reserved12;
  uint32_t reserved16;
  uint32_t video_memory;       // +20 answer of has_video_memory
  uint32_t aperture;           // +24 answer of has_aperture
  uint32_t video_memory_base;  // +28 answer of has_video_memory_base
  uint32_t capabilities;       // +32 VideoCapabilityBit
  uint32_t reserved36;
  uint32_t reserved40;
};
static_assert(sizeof(VideoPropertiesRecord) == 44);
static_assert(offsetof(VideoPropertiesRecord, video_memory) == 20 && offsetof(VideoPropertiesRecord, aperture) == 24 &&
              offsetof(VideoPropertiesRecord, video_memory_base) == 28 &&
              offsetof(VideoPropertiesRecord, capabilities) == 32);

// IOCTL_CARD_GET_AUDIO_PROPERTIES, 28 bytes out.
enum AudioPropertyFlag : uint32_t {
  AUDIO_PROP_INPUTS = 1u << 0,
  AUDIO_PROP_INPUT_96K = 1u << 1,
  AUDIO_PROP_OUTPUTS = 1u << 8,
  AUDIO_PROP_OUTPUT_96K = 1u << 9,
  AUDIO_PROP_PLAYTHROUGH = 1u << 23,
};
struct AudioPropertiesRecord {
  uint32_t flags;            // +0 AudioPropertyFlag
  uint32_t input_channels;   // +4
  uint32_t output_channels;  // +8
  uint32_t input_x4;         // +12 input channels x 4
  uint32_t output_rate_word; // +16 output channels x 192000 / 50
  uint32_t input_ring;       // +20 ring size
  uint32_t output_ring;      // +24
};
static_assert(sizeof(AudioPropertiesRecord) == 28 && offsetof(AudioPropertiesRecord, output_ring) == 24);

// IOCTL_CARD_AUDIO_MODE: AudioModeWord (u32 in and out).
enum AudioModeBit : uint32_t {
  AUDIO_MODE_48K = 1u << 4,
  AUDIO_MODE_96K = 1u << 5,
  AUDIO_MODE_PLAYTHROUGH_ON = 1u << 8,
  AUDIO_MODE_PLAYTHROUGH_OFF = 1u << 9,
  AUDIO_MODE_SET_RATE = 1u << 20,
  AUDIO_MODE_SET_PLAYTHROUGH = 1u << 21,
};
// IOCTL_CARD_AUDIO_OUTPUT_CONTROL / _CAPTURE_CONTROL: AudioControlWord.
enum AudioControlBit : uint32_t {
  AUDIO_CONTROL_STOP = 1u << 0,
  AUDIO_CONTROL_START = 1u << 1,          // countdown in bits 24-31
  AUDIO_CONTROL_STOP_OUTPUT_FIFO = 1u << 10,
  AUDIO_CONTROL_START_OUTPUT_FIFO = 1u << 11,
  AUDIO_CONTROL_SECOND_INPUT = 1u << 14,
  AUDIO_CONTROL_COUNTDOWN_SHIFT = 24,
};

// IOCTL_CARD_VIDEO_ENGINE, 20 bytes in and out. (Cards without the 20-byte
// requests take a bare u32 engine, which the drivers of this system refuse.)
struct VideoEngineRecord {
  uint32_t channel;         // +0 below 30
  uint32_t linked_channel;  // +4 in: output channel when +12 is 1; out: driver value
  uint32_t engine;          // +8 in wanted, out current
  uint32_t flags;           // +12 in: 1 when +4 is the output channel; out: bit 0 linked
  uint32_t query_only;      // +16 0 set if different, non-zero query
};
static_assert(sizeof(VideoEngineRecord) == 20 && offsetof(VideoEngineRecord, query_only) == 16);

// IOCTL_CARD_VIDEO_TRANSPORT, 32 bytes in and out.
enum TransportCommand : uint32_t {
  TRANSPORT_PLAYBACK_START = 1,
  TRANSPORT_PLAYBACK_STEP = 16,
  TRANSPORT_PLAYBACK_LOOP = 32,
  TRANSPORT_PLAYBACK_STOP = 2,
  TRANSPORT_STOP_FLUSH = 1u << 22,
  TRANSPORT_STOP_WAIT = 1u << 23,
  TRANSPORT_PAUSE = 64,
  TRANSPORT_RESUME = 128,
  TRANSPORT_CAPTURE_START = 256,
  TRANSPORT_CAPTURE_START_STEP = 0x1100,
  TRANSPORT_CAPTURE_STOP = 512,
  TRANSPORT_ANSWER_STEP = 1u << 12,
};
struct VideoTransportRecord {
  uint32_t channel;      // +0
  uint32_t reserved4;
  uint32_t reserved8;
  uint32_t command;      // +12 in command; out i32 result (negative = failed)
  uint32_t reserved16[3];
  uint32_t start_field;  // +28 newest family
};
static_assert(sizeof(VideoTransportRecord) == 32 && offsetof(VideoTransportRecord, command) == 12 &&
              offsetof(VideoTransportRecord, start_field) == 28);

// IOCTL_CARD_VIDEO_GET_BUFFER / _PRESENT_BUFFER / _RELEASE_BUFFER, 48 bytes.
enum FrameOperation : uint32_t {
  FRAME_OP_PLAYBACK_GET = 0,
  FRAME_OP_CAPTURE_HARVEST = 0x80,
  FRAME_OP_CAPTURE_HARVEST_FLAG = 0x90,
  FRAME_OP_RELEASE = 0x10000000,
  FRAME_OP_RELEASE_FLUSH = 0x30000000,
  FRAME_OP_COMPOST = 0x10000080,
  FRAME_OP_FLUSH_DISPLAY = 0x20000000,
  FRAME_OP_FLUSH_BOTH = 0x23000000,
  FRAME_OP_FLUSH_A = 0x22000000,
  FRAME_OP_FLUSH_B = 0x21000000,
  FRAME_STATUS_RELEASED = 1u << 28,
  FRAME_STATUS_FLUSHED = 1u << 29,
  FRAME_STATUS_PRESENTED = 1u << 31,
};
// Flags of a present request ((dissolves << 16) | flags at +12).
enum PresentFlag : uint32_t {
  PRESENT_KEEP = 1u << 0,
  PRESENT_B = 1u << 24,
  PRESENT_A = 1u << 25,
  PRESENT_A_SYNCH_B = 1u << 26,
  PRESENT_B_SYNCH_A = 1u << 27,
  PRESENT_ODD = 1u << 30,
};
constexpr uint32_t PRESENT_DEFAULT_DISSOLVES = 128;
struct VideoFrameRecord {
  uint32_t channel;      // +0 output channel (playback) or input channel (capture)
  uint32_t buffer_id;    // +4 -1 none; unique id for a display flush
  uint32_t unique_id;    // +8 present: in -1, out the display request id
  uint32_t operation;    // +12 operation in, status out
  uint32_t count;        // +16 present: frames to show; get: underrun or count
  uint32_t frames;       // +20 capture get: frame count
  uint32_t reserved24;
  uint32_t caller_word;  // +28
  uint64_t timecode;     // +32
  uint32_t frame_info;   // +40
  uint32_t reserved44;
};
static_assert(sizeof(VideoFrameRecord) == 48);
static_assert(offsetof(VideoFrameRecord, operation) == 12 && offsetof(VideoFrameRecord, count) == 16 &&
              offsetof(VideoFrameRecord, frames) == 20 && offsetof(VideoFrameRecord, caller_word) == 28 &&
              offsetof(VideoFrameRecord, timecode) == 32 && offsetof(VideoFrameRecord, frame_info) == 40);

// IOCTL_CARD_RENDER_BUFFER, 32 bytes in and out.
enum RenderOperation : uint32_t {
  RENDER_OP_STOP_CAPTURE = 0x10000,
  RENDER_OP_SHOW_ON_OUTPUT0 = 0x100000,
  RENDER_OP_CAPTURE = 0x200000,
  RENDER_OP_UPDATE = 0x800000,
  RENDER_OP_SELECT = 0x1000000,
  RENDER_OP_DISSOLVE = 0x2000000,
  RENDER_OP_DISSOLVE_A_B = 0x2C00000,
  RENDER_OP_QUANTISE_ON = 0x4000000,
  RENDER_OP_QUANTISE_OFF = 0x8000000,
  RENDER_STATUS_FAILED = 1u << 31,
};
struct RenderBufferRecord {
  uint32_t channel;        // +0
  uint32_t reserved4;
  uint32_t reserved8;
  uint32_t operation;      // +12 operation in, status out
  uint32_t reserved16;
  uint32_t update_buffer;  // +20 buffer of an update (low 12 bits) or first of a dissolve
  uint32_t buffer;         // +24 buffer for select and capture, second of a dissolve
  uint32_t reserved28;
};
static_assert(sizeof(RenderBufferRecord) == 32 && offsetof(RenderBufferRecord, update_buffer) == 20 &&
              offsetof(RenderBufferRecord, buffer) == 24);

// IOCTL_CARD_ANALOG_PROPERTY, 24 bytes.
struct AnalogPropertyRecord {
  uint32_t reserved0;
  uint32_t attribute;  // +4
  int32_t value;       // +8
  int32_t minimum;     // +12 get
  int32_t maximum;     // +16 get
  uint32_t get;        // +20 0 set, non-zero get
};
static_assert(sizeof(AnalogPropertyRecord) == 24 && offsetof(AnalogPropertyRecord, get) == 20);

// IOCTL_CARD_GET_AUDIO_INPUT_STATUS / _AUDIO_INPUT_ADVANCE / _WAIT_AUDIO_INPUT.
struct AudioInputFifoStatus {
  uint32_t available;     // +0 sample frames
  uint32_t free_frames;   // +4
  uint32_t ring;          // +8 0-3 source rings, 4-7 sub-rings
  uint32_t write_index;   // +12
  uint32_t read_index;    // +16 in for an advance: frames to advance
  uint32_t channels;      // +20 channels per sample frame (ring type)
  uint32_t ring_size;     // +24 in frames
  uint32_t overruns;      // +28 frames the ring lost to a reader too slow for it, since its reset
};
static_assert(sizeof(AudioInputFifoStatus) == 32 && offsetof(AudioInputFifoStatus, ring_size) == 24 &&
              offsetof(AudioInputFifoStatus, overruns) == 28);

// IOCTL_CARD_GET_AUDIO_INPUT_DATA request (samples into the caller's buffer).
struct AudioInputDataRequest {
  uint32_t ring;          // +0
  uint32_t channel_mask;  // +4
  uint32_t flags;         // +8 bit 3 16-bit samples, bit 1 no byte swap
  uint32_t max_frames;    // +12
};
static_assert(sizeof(AudioInputDataRequest) == 16);

// IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA header (samples in the caller's buffer).
struct AudioOutputDataHeader {
  uint32_t buffer_id;  // +0
  uint32_t kind;       // +4
  uint32_t reserved8;
  uint32_t reserved12;
  uint32_t length;     // +16 bytes
  uint32_t flag;       // +20
};
static_assert(sizeof(AudioOutputDataHeader) == 24 && offsetof(AudioOutputDataHeader, length) == 16);

// IOCTL_CARD_SERIAL_IO, 78 bytes: one RS-422 port operation.
enum SerialFlag : uint32_t {
  SERIAL_RECEIVE = 1,
  SERIAL_SEND = 2,
  SERIAL_NOTHING = 4,      // answered: timed out
  SERIAL_WAIT = 8,         // answered: receive pending
  SERIAL_PURGE_FIRST = 16, // answered: wait refused
};
constexpr uint32_t SERIAL_DATA_BYTES = 64;
constexpr uint32_t SERIAL_PORT_COUNT = 4;
#pragma pack(push, 1)
struct SerialPortRecord {
  uint8_t data[SERIAL_DATA_BYTES];  // +0
  uint32_t count;                   // +64 in: to send or wanted; out: done or available
  uint32_t port;                    // +68 0..3
  uint32_t flags;                   // +72 SerialFlag
  uint16_t timeout_ms;              // +76
};
#pragma pack(pop)
static_assert(sizeof(SerialPortRecord) == 78 && offsetof(SerialPortRecord, count) == 64 &&
              offsetof(SerialPortRecord, port) == 68 && offsetof(SerialPortRecord, flags) == 72 &&
              offsetof(SerialPortRecord, timeout_ms) == 76);

// IOCTL_CARD_SERIAL_SETTINGS: settings of a queued playback frame; 4 bytes out.
enum FrameSettingsFlag : uint32_t {
  FRAME_SETTINGS_MEMORY_FORMAT = 1u << 0,  // +12 valid
  FRAME_SETTINGS_VALUE64 = 1u << 1,        // +24 valid
  FRAME_SETTINGS_WORD = 1u << 2,           // +16 valid
};
struct FrameSettingsRecord {
  uint32_t reserved0;
  uint32_t buffer_id;      // +4 queued playback frame of output channel 0
  uint32_t flags;          // +8 FrameSettingsFlag
  uint32_t memory_format;  // +12
  uint32_t word;           // +16
  uint32_t reserved20;
  uint64_t value64;        // +24
};
static_assert(sizeof(FrameSettingsRecord) == 32 && offsetof(FrameSettingsRecord, memory_format) == 12 &&
              offsetof(FrameSettingsRecord, word) == 16 && offsetof(FrameSettingsRecord, value64) == 24);

// IOCTL_CARD_PCI_CONFIG, 32 bytes: a 2-byte configuration-space access.
struct PciConfigRecord {
  uint32_t offset;  // +0
  uint32_t value;   // +4 u16 to write, u32 read
  uint32_t reserved8;
  uint32_t reserved12;
  uint32_t read;    // +16 0 write, non-zero read
  uint32_t reserved20[3];
};
static_assert(sizeof(PciConfigRecord) == 32 && offsetof(PciConfigRecord, read) == 16);

// IOCTL_CARD_HANC_BUFFER / _HANC_INPUT_FIFO / _HANC_OUTPUT_FIFO, 48 bytes.
enum HancOperation : uint32_t {
  HANC_OP_GET = 0,          // output: free buffer; input: filled buffer
  HANC_OP_PUT = 1,
  HANC_OP_GET_SYNCH = 2,
  HANC_OP_SET_SYNCH = 3,    // input channels: start
  HANC_OP_INPUT_START = 3,
  HANC_OP_INPUT_STOP = 4,
  HANC_OP_OUTPUT_START = 5, // also "counts" on the buffer code
  HANC_OP_OUTPUT_STOP = 6,
  HANC_OP_OUTPUT_RESET = 7,
};
struct HancBufferRecord {
  uint32_t channel;      // +0 0/1 output, 2/3 input
  uint32_t operation;    // +4 HancOperation
  uint32_t buffer_id;    // +8 buffer id or value
  uint32_t answer;       // +12 driver answer, frame-info or mode word
  uint32_t reserved16;
  uint32_t field_count;  // +20
  uint32_t counts[4];    // +24..+36
  uint32_t countdown;    // +40 start countdown
  uint32_t state;        // +44
};
static_assert(sizeof(HancBufferRecord) == 48 && offsetof(HancBufferRecord, field_count) == 20 &&
              offsetof(HancBufferRecord, counts) == 24 && offsetof(HancBufferRecord, countdown) == 40 &&
              offsetof(HancBufferRecord, state) == 44);

// IOCTL_CARD_CONNECTOR_PROPERTY entry, 16 bytes.
enum ConnectorCode : uint32_t {
  CONNECTOR_SDI_A = 4,
  CONNECTOR_SDI_A_LINK2 = 5,
  CONNECTOR_SDI_B = 6,
  CONNECTOR_SDI_B_LINK2 = 7,
  CONNECTOR_ANALOG = 8,
  CONNECTOR_ANALOG_LINK2 = 9,
};
struct ConnectorEntry {
  uint32_t channel;    // +0
  uint32_t dual_link;  // +4
  uint32_t primary;    // +8 ConnectorCode
  uint32_t secondary;  // +12
};
static_assert(sizeof(ConnectorEntry) == 16);

// The core library's connector routing record, 32 bytes.
struct ConnectorSetting {
  uint32_t channel;        // +0 video channel
  uint32_t connector;      // +4
  uint32_t passed;         // +8 passed through
  uint32_t property;       // +12 connector property
  uint32_t words[4];       // +16..+28
};
static_assert(sizeof(ConnectorSetting) == 32 && offsetof(ConnectorSetting, words) == 16);
constexpr uint32_t CONNECTOR_SETTINGS_MAX = 10;

// IOCTL_CARD_FPGA_FLASH, 21 bytes packed.
enum FpgaFlashOp : uint32_t {
  FPGA_FLASH_ERASE_SECTOR = 0,
  FPGA_FLASH_UNLOCK_SECTOR = 1,
  FPGA_FLASH_PROGRAM_WORD = 2,
  FPGA_FLASH_NOTHING = 3,
  FPGA_FLASH_RESET = 4,
  FPGA_FLASH_COMMAND_STATUS = 5,
  FPGA_FLASH_STATUS = 6,
};
#pragma pack(push, 1)
struct FpgaFlashRequest {
  uint32_t operation;   // +0 FpgaFlashOp
  uint64_t command;     // +4 low word command, high word data
  uint8_t data_byte;    // +12 status bits 16-23
  uint8_t data_valid;   // +13 status bit 31
  uint8_t ready;        // +14 status bit 30
  uint32_t address;     // +15 flash word address
  uint16_t data;        // +19
};
#pragma pack(pop)
// A failed flash request still answers its record (the part's status byte,
// the controller's ready bit) with a warning status, so DeviceIoControl
// fails and the record says why: the part reported an error for operations
// 0-2; the controller stayed busy and the raw command was not written
// (STATUS_DEVICE_BUSY, ERROR_BUSY) for operation 5.
constexpr uint32_t FPGA_FLASH_PART_ERROR_STATUS = 0xA0000001u;  // warning, customer code
static_assert(sizeof(FpgaFlashRequest) == 21 && offsetof(FpgaFlashRequest, command) == 4 &&
              offsetof(FpgaFlashRequest, data_byte) == 12 && offsetof(FpgaFlashRequest, ready) == 14 &&
              offsetof(FpgaFlashRequest, address) == 15 && offsetof(FpgaFlashRequest, data) == 19);

// IOCTL_CARD_REGISTER_ACCESS, 32 bytes.
struct RegisterAccessRecord {
  uint32_t reserved0;
  uint32_t value;   // +4
  uint32_t reserved8;
  uint32_t reserved12;
  uint32_t read;    // +16 0 write, non-zero read
  uint32_t reserved20;
  uint32_t bar;     // +24
  uint32_t offset;  // +28 byte offset, word aligned
};
static_assert(sizeof(RegisterAccessRecord) == 32 && offsetof(RegisterAccessRecord, read) == 16 &&
              offsetof(RegisterAccessRecord, bar) == 24 && offsetof(RegisterAccessRecord, offset) == 28);

// IOCTL_CARD_VIDEO_SCALER, 48 bytes: source and destination height, width,
// y and x, and the two scale factors.
struct VideoScalerRecord {
  uint32_t read_only;  // +0 0 set then read, non-zero read only
  uint32_t selector;   // +4
  float params[10];    // +8..+44
};
static_assert(sizeof(VideoScalerRecord) == 48 && offsetof(VideoScalerRecord, params) == 8);

// IOCTL_CARD_SCALER_COEFFICIENTS, 72 bytes.
struct ScalerCoefficientRecord {
  uint32_t read_only;         // +0
  uint32_t selector;          // +4
  uint32_t table;             // +8 1..4
  uint32_t coefficients[13];  // +12
  uint32_t reserved64[2];
};
static_assert(sizeof(ScalerCoefficientRecord) == 72 && offsetof(ScalerCoefficientRecord, coefficients) == 12);

// IOCTL_CARD_AUDIO_INPUT_FRAME, 88 bytes.
enum AudioInputFrameOp : uint32_t {
  AUDIO_FRAME_NEXT = 0,
  AUDIO_FRAME_START = 3,
  AUDIO_FRAME_STOP = 4,
  AUDIO_FRAME_STATUS = 10,
  AUDIO_FRAME_RP188 = 11,
};
struct AudioInputFrameRecord {
  uint32_t channel;         // +0
  uint32_t operation;       // +4
  uint32_t entry;           // +8
  uint32_t reserved12;
  uint32_t channel_count;   // +16
  uint32_t reserved20;
  uint32_t field_count;     // +24
  uint32_t sample_count;    // +28
  // +32..+48: the ring's status (AUDIO_FRAME_STATUS: entries, queued samples,
  // system buffer, entry bytes, filled entries); with AUDIO_FRAME_NEXT, [0]
  // and [1] the entries and samples lost unread since the ring's start.
  uint32_t ring_status[5];
  uint8_t timecodes[32];    // +52
  uint32_t hanc_countdown;  // +84
};
static_assert(sizeof(AudioInputFrameRecord) == 88 && offsetof(AudioInputFrameRecord, ring_status) == 32 &&
              offsetof(AudioInputFrameRecord, timecodes) == 52 && offsetof(AudioInputFrameRecord, hanc_countdown) == 84);

// ---------------------------------------------------------------------------
// One table of the control codes: the record size a request must carry in its
// input or its output (0: variable or none), for the drivers' length checks,
// and the size of the form 64-bit callers send where it differs (else 0).
struct TarnControlCodeInfo {
  uint32_t code;
  const char* name;
  uint32_t record_bytes;
  uint32_t record_bytes_64 = 0;
};
inline constexpr TarnControlCodeInfo kTarnControlCodes[] = {
    {IOCTL_CARD_GET_FIELD_COUNT, "IOCTL_CARD_GET_FIELD_COUNT", 4},
    {IOCTL_CARD_WAIT_VIDEO_SYNC, "IOCTL_CARD_WAIT_VIDEO_SYNC", sizeof(VideoSyncWaitRecord)},
    {IOCTL_CARD_MAP_SYSTEM_BUFFER, "IOCTL_CARD_MAP_SYSTEM_BUFFER", sizeof(SystemBufferMapRecord32),
     sizeof(SystemBufferMapRecord64)},
    {IOCTL_CARD_UNMAP_SYSTEM_BUFFER, "IOCTL_CARD_UNMAP_SYSTEM_BUFFER", sizeof(SystemBufferMapRecord32),
     sizeof(SystemBufferMapRecord64)},  // the newest family also takes SystemBufferUnmapRecordPacked64
    {IOCTL_CARD_TIMING_ADJUST, "IOCTL_CARD_TIMING_ADJUST", 4},
    {IOCTL_CARD_NULL_QUERY, "IOCTL_CARD_NULL_QUERY", 0},
    {IOCTL_CARD_GET_AUDIO_PROPERTIES, "IOCTL_CARD_GET_AUDIO_PROPERTIES", sizeof(AudioPropertiesRecord)},
    {IOCTL_CARD_AUDIO_MODE, "IOCTL_CARD_AUDIO_MODE", 4},
    {IOCTL_CARD_AUDIO_OUTPUT_CONTROL, "IOCTL_CARD_AUDIO_OUTPUT_CONTROL", 4},
    {IOCTL_CARD_AUDIO_CAPTURE_CONTROL, "IOCTL_CARD_AUDIO_CAPTURE_CONTROL", 4},
    {IOCTL_CARD_GET_VIDEO_PROPERTIES, "IOCTL_CARD_GET_VIDEO_PROPERTIES", sizeof(VideoPropertiesRecord)},
    {IOCTL_CARD_VIDEO_ENGINE, "IOCTL_CARD_VIDEO_ENGINE", sizeof(VideoEngineRecord)},
    {IOCTL_CARD_VIDEO_TRANSPORT, "IOCTL_CARD_VIDEO_TRANSPORT", sizeof(VideoTransportRecord)},
    {IOCTL_CARD_VIDEO_GET_BUFFER, "IOCTL_CARD_VIDEO_GET_BUFFER", sizeof(VideoFrameRecord)},
    {IOCTL_CARD_VIDEO_PRESENT_BUFFER, "IOCTL_CARD_VIDEO_PRESENT_BUFFER", sizeof(VideoFrameRecord)},
    {IOCTL_CARD_VIDEO_RELEASE_BUFFER, "IOCTL_CARD_VIDEO_RELEASE_BUFFER", sizeof(VideoFrameRecord)},
    {IOCTL_CARD_RENDER_BUFFER_COUNT, "IOCTL_CARD_RENDER_BUFFER_COUNT", 4},
    {IOCTL_CARD_RENDER_BUFFER, "IOCTL_CARD_RENDER_BUFFER", sizeof(RenderBufferRecord)},
    {IOCTL_CARD_GET_BAR, "IOCTL_CARD_GET_BAR", sizeof(BarInfoRecord32), sizeof(BarInfoRecord64)},
    {IOCTL_CARD_FLUSH_IRP, "IOCTL_CARD_FLUSH_IRP", 4},
    {IOCTL_CARD_EXTENDED_OPERATION, "IOCTL_CARD_EXTENDED_OPERATION", 24},
    {IOCTL_CARD_WAIT_AUDIO_OUTPUT, "IOCTL_CARD_WAIT_AUDIO_OUTPUT", 4},
    {IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE, "IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE", 4},
    {IOCTL_CARD_RESET_AUDIO_OUTPUT, "IOCTL_CARD_RESET_AUDIO_OUTPUT", 0},
    {IOCTL_CARD_ANALOG_PROPERTY, "IOCTL_CARD_ANALOG_PROPERTY", sizeof(AnalogPropertyRecord)},
    {IOCTL_CARD_PROPERTY, "IOCTL_CARD_PROPERTY", sizeof(CardPropertyRecord)},
    {IOCTL_CARD_WAIT_AUDIO_INPUT, "IOCTL_CARD_WAIT_AUDIO_INPUT", 4},
    {IOCTL_CARD_RESET_AUDIO_INPUT, "IOCTL_CARD_RESET_AUDIO_INPUT", 0},
    {IOCTL_CARD_SERIAL_IO, "IOCTL_CARD_SERIAL_IO", sizeof(SerialPortRecord)},
    {IOCTL_CARD_SERIAL_SETTINGS, "IOCTL_CARD_SERIAL_SETTINGS", 0},
    {IOCTL_CARD_GET_AUDIO_INPUT_STATUS, "IOCTL_CARD_GET_AUDIO_INPUT_STATUS", sizeof(AudioInputFifoStatus)},
    {IOCTL_CARD_AUDIO_INPUT_ADVANCE, "IOCTL_CARD_AUDIO_INPUT_ADVANCE", sizeof(AudioInputFifoStatus)},
    {IOCTL_CARD_CONNECTOR_PROPERTY, "IOCTL_CARD_CONNECTOR_PROPERTY", sizeof(ConnectorEntry)},
    {IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, "IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA", sizeof(AudioOutputDataHeader)},
    {IOCTL_CARD_PCI_CONFIG, "IOCTL_CARD_PCI_CONFIG", sizeof(PciConfigRecord)},
    {IOCTL_CARD_GET_AUDIO_INPUT_DATA, "IOCTL_CARD_GET_AUDIO_INPUT_DATA", sizeof(AudioInputDataRequest)},
    {IOCTL_CARD_HANC_BUFFER, "IOCTL_CARD_HANC_BUFFER", sizeof(HancBufferRecord)},
    {IOCTL_CARD_MAP_USER_BUFFER, "IOCTL_CARD_MAP_USER_BUFFER", 8},
    {IOCTL_CARD_VIDEO_SCALER, "IOCTL_CARD_VIDEO_SCALER", sizeof(VideoScalerRecord)},
    {IOCTL_CARD_HANC_INPUT_FIFO, "IOCTL_CARD_HANC_INPUT_FIFO", sizeof(HancBufferRecord)},
    {IOCTL_CARD_HANC_OUTPUT_FIFO, "IOCTL_CARD_HANC_OUTPUT_FIFO", sizeof(HancBufferRecord)},
    {IOCTL_CARD_GET_VIDEO_SYNC_COUNT, "IOCTL_CARD_GET_VIDEO_SYNC_COUNT", 4},
    {IOCTL_CARD_FPGA_FLASH, "IOCTL_CARD_FPGA_FLASH", sizeof(FpgaFlashRequest)},
    {IOCTL_CARD_REGISTER_ACCESS, "IOCTL_CARD_REGISTER_ACCESS", sizeof(RegisterAccessRecord)},
    {IOCTL_CARD_AUDIO_INPUT_FRAME, "IOCTL_CARD_AUDIO_INPUT_FRAME", sizeof(AudioInputFrameRecord)},
    {IOCTL_CARD_SCALER_COEFFICIENTS, "IOCTL_CARD_SCALER_COEFFICIENTS", sizeof(ScalerCoefficientRecord)},
};

// The entry of a code, null for a code the drivers do not know.
constexpr const TarnControlCodeInfo* TarnFindControlCode(uint32_t code) {
  for (const TarnControlCodeInfo& info : kTarnControlCodes)
    if (info.code == code) return &info;
  return nullptr;
}

// ---------------------------------------------------------------------------
// DmaRequestOffset: the 64-bit file offset of a frame transfer.
//   bits 0-31  card offset within the buffer
//   bits 32-43 card buffer id (0xFFF: the current framestore buffer)
//   bits 44-47 destination buffer type (drivers accept 0, 1, 2, 6)
//   bits 48-51 source data type (4 HANC, 5 audio input, 6 audio output)
//   bits 52-55 flags (bit 0 with data type 5/6: at the ring's position;
//              bit 1: a transfer of the second channel)
//   bits 56-63 zero
enum DmaDataType : uint32_t {
  DMA_DATA_VIDEO = 0,
  DMA_DATA_HANC = 4,
  DMA_DATA_AUDIO_INPUT = 5,
  DMA_DATA_AUDIO_OUTPUT = 6,
};
enum DmaFlag : uint32_t {
  DMA_FLAG_RING_POSITION = 1u << 0,
  DMA_FLAG_SECOND_CHANNEL = 1u << 1,
};
constexpr uint32_t DMA_BUFFER_ID_CURRENT = 0xFFF;
// The device library's plain transfer at a card offset (buffer 0xFFF, type 15),
// which the drivers of this system refuse.
constexpr uint32_t DMA_PLAIN_TRANSFER_HIGH = 0xFFFF;

struct DmaRequestOffset {
  uint32_t card_offset;  // bits 0-31
  uint32_t buffer_id;    // 12 bits
  uint32_t buffer_type;  // 4 bits
  uint32_t data_type;    // 4 bits
  uint32_t flags;        // 4 bits

  // The offset word, or false when a field does not fit its bits.
  constexpr bool Pack(uint64_t* offset) const {
    if (buffer_id > 0xFFF || buffer_type > 0xF || data_type > 0xF || flags > 0xF) return false;
    *offset = static_cast<uint64_t>(card_offset) | static_cast<uint64_t>(HighWord()) << 32;
    return true;
  }
  // OffsetHigh of the OVERLAPPED record.
  constexpr uint32_t HighWord() const {
    return (buffer_id & 0xFFF) | (buffer_type & 0xF) << 12 | (data_type & 0xF) << 16 | (flags & 0xF) << 20;
  }
  // Splits an offset; false when bits 56-63 are not zero.
  static constexpr bool Unpack(uint64_t offset, DmaRequestOffset* out) {
    if (offset >> 56) return false;
    uint32_t high = static_cast<uint32_t>(offset >> 32);
    out->card_offset = static_cast<uint32_t>(offset);
    out->buffer_id = high & 0xFFF;
    out->buffer_type = (high >> 12) & 0xF;
    out->data_type = (high >> 16) & 0xF;
    out->flags = (high >> 20) & 0xF;
    return true;
  }
  static constexpr bool FromOverlapped(uint32_t offset_low, uint32_t offset_high, DmaRequestOffset* out) {
    return Unpack(static_cast<uint64_t>(offset_high) << 32 | offset_low, out);
  }
};
