// The core device library: CLoomset4, the device object that every
// card-facing component drives, and the tarn_* functions beside it.
//
// CLoomset4 keeps CLoomset (slots 0..182, see Loomset.h) as a virtual base and
// adds its own table below, in a fixed slot order: never insert, remove or
// reorder a declaration. Forward by slot through kCLoomset4Slots
// (Loomset3Slots.h).
#pragma once

#include <windows.h>

#include "Loomset.h"
#include "loomset_defs.h"
#include "tarn_ioctl.h"

#ifndef LOOMSET3_API
#define LOOMSET3_API __declspec(dllexport)
#endif

// Command words of the card's RS-422 port operations: the port in the low two
// bits, the operation above.
constexpr unsigned SERIAL_PORT_MASK = 0x3;
constexpr unsigned SERIAL_COMMAND_WRITE = 0x8000;
constexpr unsigned SERIAL_COMMAND_READ = 0x140000;
constexpr unsigned SERIAL_COMMAND_DRAIN = 0x58000;
// A query is (wait value << 16) | port.
constexpr unsigned SERIAL_QUERY_WAIT_SHIFT = 16;

class LOOMSET3_API CLoomset4 : public virtual CLoomset {
 public:
  CLoomset4();

  // 0..1: analog signal attributes
  virtual int SetAnalogCardProperty(unsigned id, VARIANT* value) = 0;
  virtual int GetAnalogCardProperty(unsigned id, VARIANT* value) = 0;
  virtual int reserved_slot_2();
  // 3..10: analog connectors
  virtual int has_analog_connector(int device) = 0;
  virtual int has_svideo_input(int device) = 0;
  virtual int has_component_input(int device) = 0;
  virtual int has_composite_input(int device) = 0;
  virtual int has_svideo_output(int device) = 0;
  virtual int has_component_output(int device) = 0;
  virtual int has_analog_rgb_output(int device) = 0;
  virtual int has_composite_output(int device) = 0;
  // 11..16: audio capture
  virtual int wait_audio_input_interrupt() = 0;
  virtual int InitAudioCaptureMode() = 0;
  virtual int StartAudioCapture(unsigned field_count) = 0;
  virtual int StopAudioCapture() = 0;
  // flags: 8 = 16-bit samples; the sample frames read since the last read,
  // 0 when none, -1 on error.
  virtual int ReadAudioSample(unsigned channel_mask, void* buffer, unsigned sample_frames, unsigned flags,
                              unsigned reserved) = 0;
  virtual int EndAudioCaptureMode() = 0;
  // 17..18: card properties (ids and VARIANT in loomset_defs.h); 0 = success
  virtual int SetCardProperty(unsigned id, VARIANT* value) = 0;
  virtual int QueryCardProperty(unsigned id, VARIANT* value) = 0;
  // 19..22: the card's RS-422 port
  // Bytes waiting; *count gets them too.
  virtual int QuerySerialPort(unsigned command, unsigned command2, unsigned* count) = 0;
  virtual int reserved_slot_20();
  // Bytes read (at most count).
  virtual int ReadSerialPort(unsigned command, BYTE* buffer, unsigned count) = 0;
  // Bytes accepted, or a negative value.
  virtual int WriteSerialPort(unsigned command, BYTE* bytes, unsigned count) = 0;

  // 23: the destructor.
  virtual ~CLoomset4();
};

constexpr unsigned LOOMSET4_SLOT_COUNT = 23;
extern LOOMSET3_API const char* const kCLoomset4SlotNames[LOOMSET4_SLOT_COUNT + 1];

// Records of the core library's functions.

// The capture-frame information of GetVideo_CaptureFrameInfoEx: word 3 the
// card buffer id (-1 none), word 4 the card's count, word 6 the field count.
struct TarnCaptureFrameInfo {
  uint32_t channel;      // word 0
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t buffer_id;    // word 3
  uint32_t count;        // word 4
  uint32_t frames;       // word 5
  uint32_t field_count;  // word 6
  uint32_t reserved7;
  uint64_t timecodes[4]; // words 8..15: the frame's timecodes, as tarn_Aurex_GetTimecodes
};
static_assert(sizeof(TarnCaptureFrameInfo) == 64 && offsetof(TarnCaptureFrameInfo, buffer_id) == 12 &&
              offsetof(TarnCaptureFrameInfo, count) == 16 && offsetof(TarnCaptureFrameInfo, field_count) == 24);

// A 1D lookup table for tarn_load_1D_lookup_table.
struct TarnLookupTable1D {
  uint32_t reserved;    // 0
  uint32_t table_id;    // 5 red, 4 green, 3 blue
  const uint16_t* values;
  uint32_t count;       // 1024
};
constexpr uint32_t TARN_LUT_ENTRIES = 1024;

// HANC FIFO commands.
constexpr unsigned HANC_OUTPUT_PREPARE = 1;
constexpr unsigned HANC_OUTPUT_START = 2;
constexpr unsigned HANC_OUTPUT_STOP = 4;
constexpr unsigned HANC_INPUT_START = 256;
constexpr unsigned HANC_INPUT_STOP = 512;
constexpr unsigned HANC_INPUT_NO_SIGNAL = 32;  // signal state of GetHancInputBuffer
constexpr unsigned HANC_FIFO_STATE_RUNNING = 5;

// Handle of tarn_attach_to_device for the connector functions.
typedef struct TarnAttachHandle_* TARN_ATTACH_HANDLE;

extern "C" {
// Device objects.
LOOMSET3_API CLoomset4* LoomsetFactory4(void);
LOOMSET3_API CLoomset* LoomsetFactory(void);
LOOMSET3_API void LoomsetDestroy(CLoomset* device);

// Geometry (modes 0..31) and the library's version text.
LOOMSET3_API int LoomsetLinePixels(unsigned video_mode);
LOOMSET3_API int LoomsetFrameLines(unsigned video_mode, unsigned update_format);
LOOMSET3_API int LoomsetLineBytes(unsigned video_mode, unsigned memory_format);
LOOMSET3_API int LoomsetFrameBytes(unsigned video_mode, unsigned memory_format, unsigned update_format);
LOOMSET3_API int LoomsetGolden(unsigned video_mode, unsigned memory_format, unsigned update_format);
LOOMSET3_API int LoomsetVBILines(unsigned video_mode, unsigned kind);
LOOMSET3_API int LoomsetBytesForGroupPixels(unsigned memory_format, unsigned pixels);
LOOMSET3_API const char* LoomsetVersion(void);
// Bytes of the ancillary (VANC) area of a frame buffer; kind 1.
LOOMSET3_API int LoomsetVANCGoldenValue(unsigned card_type, unsigned video_mode, unsigned memory_format,
                                        unsigned kind);

// Starts a wait for the next field (kind 0) or frame (kind 1) interrupt of
// info->channel; the event of overlapped is set on completion and the field
// count written into info->field_count. 0 when started, -1 on failure. The
// card answers the whole request: after an input wait its kind reads 2 (field)
// or 3 (frame), and the request can be sent again as it is.
LOOMSET3_API int tarn_wait_video_sync_async(CLoomset* device, OVERLAPPED* overlapped, VideoSyncWaitInfo* info);
// Cancels the outstanding wait started on overlapped: its event is set and
// the wait completes as cancelled (or with its sync, had that come first).
// The caller still collects the completion before it reuses the record.
// 0 when the cancel was sent, -1 otherwise.
LOOMSET3_API int tarn_cancel_video_sync_wait(CLoomset* device, OVERLAPPED* overlapped);

// Connector routing.
LOOMSET3_API TARN_ATTACH_HANDLE tarn_attach_to_device(int card);
LOOMSET3_API void tarn_detach_from_device(TARN_ATTACH_HANDLE* handle);
LOOMSET3_API int tarn_set_connector_property(TARN_ATTACH_HANDLE handle, unsigned count,
                                             const ConnectorSetting* settings);
LOOMSET3_API int tarn_get_connector_property(TARN_ATTACH_HANDLE handle, unsigned channel, unsigned* count,
                                             ConnectorSetting* settings);
LOOMSET3_API int tarn_control_video_scaler(TARN_ATTACH_HANDLE handle, unsigned channel, int only_read,
                                           float* source_height, float* source_width, float* source_y,
                                           float* source_x, float* dest_height, float* dest_width, float* dest_y,
                                           float* dest_x);

// HANC buffers.
LOOMSET3_API int GetHancBuffer(CLoomset* device, OVERLAPPED* overlapped, unsigned channel);
LOOMSET3_API int PutHancBuffer(CLoomset* device, OVERLAPPED* overlapped, unsigned buffer_id, unsigned channel);
LOOMSET3_API int GetHancInputBuffer(CLoomset* device, OVERLAPPED* overlapped, unsigned channel,
                                    unsigned* signal_state);
LOOMSET3_API int GetHancQueuesInfo(CLoomset* device, OVERLAPPED* overlapped, unsigned channel, unsigned* first,
                                   unsigned* second, unsigned* state);
LOOMSET3_API int HancInputFifoControl(CLoomset* device, OVERLAPPED* overlapped, unsigned channel,
                                      unsigned command);
LOOMSET3_API int HancOutputFifoControl(CLoomset* device, OVERLAPPED* overlapped, unsigned channel,
                                       unsigned command);
// Decodes embedded audio of a HANC buffer into interleaved 16-bit samples;
// channels 1-8 are mask bits 0-7, 9-16 bits 10-17. Samples written.
LOOMSET3_API int emb_audio_decoder(const void* hanc_buffer, short* samples, unsigned max_sample_frames,
                                   unsigned channel_mask, unsigned flags);

// Frame information, metadata and timecodes.
LOOMSET3_API int GetVideo_CaptureFrameInfoEx(CLoomset* device, OVERLAPPED* overlapped, TarnCaptureFrameInfo* info,
                                             unsigned kind, int* value);
LOOMSET3_API int SetVideo_MetaDataInfo(CLoomset* device, OVERLAPPED* overlapped, unsigned buffer_id,
                                       unsigned property, VARIANT* value);
// Eight 32-bit words (four 64-bit timecodes) stored with the last captured
// frame of the channel, and that frame's field count (0: store empty).
LOOMSET3_API int tarn_Aurex_GetTimecodes(CLoomset* device, unsigned channel, uint32_t* timecodes,
                                         uint32_t* field_count);
LOOMSET3_API int tarn_load_1D_lookup_table(CLoomset* device, const TarnLookupTable1D* table);
}
