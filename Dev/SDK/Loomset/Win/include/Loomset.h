// CLoomset: the device object through which a program drives one card.
//
// The virtual operations keep a fixed slot order: slots 0..149 are the device
// library's operations, slots 150..182 the operations the core library adds,
// and the destructor comes last. Components built separately rely on this
// order (the automation server forwards by slot number), so never insert,
// remove or reorder a declaration; forward by slot through kCLoomsetSlots
// (LoomsetSlots.h), never by indexing a dispatch table.
#pragma once

#include <windows.h>

#include "loomset_defs.h"

class LOOMSET_API CLoomset {
 public:
  CLoomset();
  CLoomset(const CLoomset& other);
  CLoomset& operator=(const CLoomset& other);

  // 0..9: enumeration, attach, audio attach, memory windows
  virtual int device_enumerate(int* count) = 0;
  virtual int device_attach(int device, int do_audio) = 0;
  virtual int device_detach() = 0;
  virtual int device_attach_audio() = 0;
  virtual int device_detach_audio() = 0;
  virtual int device_attach_audio_in() = 0;
  virtual int device_detach_audio_in() = 0;
  virtual int device_attach_audio_out() = 0;
  virtual int device_detach_audio_out() = 0;
  virtual int device_get_bar(int bar, void** address, unsigned* length) = 0;
  // 10..44: capabilities and supported lists
  virtual int has_timing_adjust(int device) = 0;
  virtual int has_vertical_flip(int device) = 0;
  virtual int has_half_res(int device) = 0;
  virtual int has_dissolve(int device) = 0;
  virtual int has_aperture(int device) = 0;
  virtual int has_input_sdi(int device) = 0;
  virtual int has_output_sdi(int device) = 0;
  virtual int has_input_composite(int device) = 0;
  virtual int has_output_composite(int device) = 0;
  virtual int has_input_yuv(int device) = 0;
  virtual int has_output_yuv(int device) = 0;
  virtual int has_output_rgb(int device) = 0;
  virtual int has_input_svideo(int device) = 0;
  virtual int has_output_svideo(int device) = 0;
  virtual int has_output_key(int device) = 0;
  virtual int has_output_key_v4444(int device) = 0;
  virtual int has_letterbox(int device) = 0;
  virtual int has_video_memory(int device) = 0;
  virtual int has_video_memory_base(int device) = 0;
  virtual int has_video_cardtype(int device) = 0;
  virtual int count_video_mode(int device) = 0;
  virtual int enum_video_mode(int index, int device) = 0;
  virtual int count_memory_format(int device) = 0;
  virtual int enum_memory_format(int index, int device) = 0;
  virtual int count_update_method(int device) = 0;
  virtual int enum_update_method(int index, int device) = 0;
  virtual int has_audio_input(int device) = 0;
  virtual int has_audio_output(int device) = 0;
  virtual int count_audio_input_rate(int device) = 0;
  virtual int count_audio_output_rate(int device) = 0;
  virtual int enum_audio_input_rate(int index, int device) = 0;
  virtual int enum_audio_output_rate(int index, int device) = 0;
  virtual int has_audio_playthru(int device) = 0;
  virtual int has_dma_control(int device) = 0;
  virtual int has_scaled_rgb(int device) = 0;
  // 45..60: output settings
  virtual int set_timing_adjust(unsigned h_phase, unsigned v_phase) = 0;
  virtual int set_vertical_flip(unsigned* on) = 0;
  virtual int set_output_key(unsigned* on, unsigned* v4444, unsigned* invert, unsigned* white) = 0;
  virtual int set_output_key_on(unsigned* on) = 0;
  virtual int set_output_key_v4444(unsigned* v4444) = 0;
  virtual int set_output_key_invert(unsigned* invert) = 0;
  virtual int set_output_key_white(unsigned* white) = 0;
  virtual int set_letterbox(unsigned* lines, unsigned* black) = 0;
  virtual int set_letterbox_lines(unsigned* lines) = 0;
  virtual int set_letterbox_black(unsigned* black) = 0;
  virtual int set_safearea(unsigned* title, unsigned* picture) = 0;
  virtual int set_safearea_title(unsigned* title) = 0;
  virtual int set_safearea_picture(unsigned* picture) = 0;
  virtual int set_output_video(unsigned* enable) = 0;
  virtual int set_audio_rate(unsigned* rate) = 0;
  virtual int set_audio_playthrough(unsigned* playthrough) = 0;
  // 61..67: sync
  virtual int wait_output_video_synch(unsigned update_format, unsigned* field_count) = 0;
  virtual int get_output_video_synch_count(unsigned* field_count) = 0;
  virtual int set_scaled_rgb(unsigned* on) = 0;
  virtual int wait_pci_interrupt(unsigned wait) = 0;
  virtual int get_audio_rate(unsigned* rate) = 0;
  virtual int wait_input_video_synch(unsigned update_format, unsigned* field_count) = 0;
  virtual int get_input_video_synch_count(unsigned* field_count) = 0;
  // 68..81: formats and engine
  virtual int get_video_input_format(unsigned* mode) = 0;
  virtual int get_video_genlock_format(unsigned* mode) = 0;
  virtual int get_video_output_format(unsigned* mode) = 0;
  virtual int set_video_output_format(unsigned* mode) = 0;
  virtual int get_video_memory_format(unsigned* format) = 0;
  virtual int set_video_memory_format(unsigned* format) = 0;
  virtual int get_video_update_format(unsigned* format) = 0;
  virtual int set_video_update_format(unsigned* format) = 0;
  virtual int get_video_zoom_format(unsigned* format) = 0;
  virtual int set_video_zoom_format(unsigned* format) = 0;
  virtual int get_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update, unsigned* resolution) = 0;
  virtual int set_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update, unsigned* resolution) = 0;
  virtual int get_video_engine(unsigned* engine) = 0;
  virtual int set_video_engine(unsigned* engine) = 0;
  // 82..88: system buffers and DMA
  virtual int system_buffer_map(void** address, int buffer_id) = 0;
  virtual int system_buffer_unmap(void* address) = 0;
  virtual int system_buffer_assign(void* address, unsigned id, unsigned length, unsigned target) = 0;
  virtual int system_buffer_write(void* pixels, unsigned size, unsigned card_offset) = 0;
  virtual int system_buffer_read(void* pixels, unsigned size, unsigned card_offset) = 0;
  virtual int system_buffer_write_ex(void* pixels, unsigned size, OVERLAPPED* overlapped, unsigned buffer_id,
                                     unsigned card_offset) = 0;
  virtual int system_buffer_read_ex(void* pixels, unsigned size, OVERLAPPED* overlapped, unsigned buffer_id,
                                    unsigned card_offset) = 0;
  // 89..101: framestore buffers
  virtual int render_buffer_count(unsigned* count) = 0;
  virtual int render_buffer_update(unsigned buffer_id) = 0;
  virtual int render_buffer_update_b(unsigned buffer_id) = 0;
  virtual int render_buffer_dissolve(unsigned dissolve) = 0;
  virtual int render_buffer_dissolve_a_b(unsigned id_a, unsigned id_b, unsigned dissolve) = 0;
  virtual int render_buffer_map(void** address, unsigned buffer_id) = 0;
  virtual int render_buffer_map_aperture(void** address, unsigned buffer_id) = 0;
  virtual int render_buffer_map_all(void** table, unsigned* count) = 0;
  virtual int render_buffer_map_aperture_all(void** table, unsigned* count) = 0;
  virtual int render_buffer_select(unsigned buffer_id) = 0;
  virtual int render_buffer_capture(unsigned buffer_id, int on) = 0;
  virtual int render_buffer_sizeof(unsigned* count, unsigned* length, unsigned* actual, unsigned* golden) = 0;
  virtual int render_buffer_quantise(int on) = 0;
  // 102..129: audio streams (fixed answers in the device library)
  virtual int audio_playback_start(unsigned synch) = 0;
  virtual int audio_playback_stop() = 0;
  virtual int audio_playback_stream(char* name, int offset, int loop) = 0;
  virtual int audio_playback_stream_mono(unsigned channel, char* name, int offset, int loop) = 0;
  virtual int audio_playback_stream_stereo(unsigned pair, char* name, int offset, int flags) = 0;
  virtual int audio_playback_buffer(unsigned global, unsigned* buffer, unsigned length, unsigned chunk, int loop) = 0;
  virtual int audio_playback_buffer_mono(unsigned channel, unsigned global, unsigned* buffer, unsigned length,
                                         unsigned chunk, int loop) = 0;
  virtual int audio_playback_buffer_stereo(unsigned pair, unsigned global, unsigned* buffer, unsigned length,
                                           unsigned chunk, int flags) = 0;
  virtual int audio_playback_deregister() = 0;
  virtual int audio_playback_deregister_mono(unsigned channel) = 0;
  virtual int audio_playback_deregister_stereo(unsigned pair) = 0;
  virtual int AudioHandlerPlay(unsigned* snooze) = 0;
  virtual int audio_capture_start(unsigned synch, unsigned playthru) = 0;
  virtual int audio_capture_stop() = 0;
  virtual int audio_capture_stream(char* name, int offset, int flags) = 0;
  virtual int audio_capture_stream_mono(unsigned channel, char* name, int offset, int flags) = 0;
  virtual int audio_capture_stream_stereo(unsigned pair, char* name, int offset, int flags) = 0;
  virtual int audio_capture_buffer(unsigned global, unsigned* buffer, unsigned length, unsigned chunk, int flags) = 0;
  virtual int audio_capture_buffer_mono(unsigned channel, unsigned global, unsigned* buffer, unsigned length,
                                        unsigned chunk, int flags) = 0;
  virtual int audio_capture_buffer_stereo(unsigned pair, unsigned global, unsigned* buffer, unsigned length,
                                          unsigned chunk, int flags) = 0;
  virtual int audio_capture_deregister() = 0;
  virtual int audio_capture_deregister_mono(unsigned channel) = 0;
  virtual int audio_capture_deregister_stereo(unsigned pair) = 0;
  virtual int audio_playback_threshold(unsigned chunk, unsigned snooze) = 0;
  virtual int audio_capture_sample_count(unsigned* count) = 0;
  virtual int audio_capture_sample_count_mono(unsigned channel, unsigned* count) = 0;
  virtual int audio_capture_sample_count_stereo(unsigned pair, unsigned* count) = 0;
  virtual int reserved_audio_operation(unsigned value) = 0;
  // 130..149: playback and capture FIFOs
  virtual int video_playback_start(int step, int loop) = 0;
  virtual int video_playback_stop(int wait, int flush) = 0;
  virtual int video_playback_flush() = 0;
  virtual int video_playback_flush_A() = 0;
  virtual int video_playback_flush_B() = 0;
  virtual int video_playback_allocate(void** address, unsigned* buffer_id, unsigned* underrun) = 0;
  virtual int video_playback_release(unsigned buffer_id) = 0;
  virtual int video_playback_flush_display(unsigned unique_id) = 0;
  virtual int video_playback_release_flush(unsigned buffer_id) = 0;
  virtual int video_playback_present(unsigned* unique_id, unsigned buffer_id, unsigned count, int keep, int odd) = 0;
  virtual int video_playback_present_dissolve(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                              unsigned dissolves, int keep, int odd) = 0;
  virtual int video_playback_present_A(unsigned* unique_id, unsigned buffer_id, unsigned count, unsigned dissolves,
                                       int synch_b, int keep, int odd) = 0;
  virtual int video_playback_present_B(unsigned* unique_id, unsigned buffer_id, unsigned count, unsigned dissolves,
                                       int synch_a, int keep, int odd) = 0;
  virtual int video_playback_present_detail(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                            unsigned dissolves, unsigned flags) = 0;
  virtual int video_capture_start(int step) = 0;
  virtual int video_capture_stop() = 0;
  virtual int video_capture_harvest(void** address, unsigned* buffer_id, unsigned* count, unsigned* frames,
                                    int flag) = 0;
  virtual int nudge_frame(int frames) = 0;
  virtual int video_playback_pause(int pause) = 0;
  virtual int video_capture_compost(unsigned buffer_id) = 0;

  // 150..182: operations of the core library's device object. The device
  // library's own object does not offer them and answers -1.
  virtual int set_video_output_option(int* option);
  virtual int get_video_output_option(int* option);
  virtual int reserved_slot_152();
  virtual int reserved_slot_153();
  virtual int reserved_slot_154();
  virtual int has_downconverter_bnc(int device);
  virtual int has_onboard_keyer(int device);
  virtual int has_duallink_input(int device);
  virtual int has_programmable_colorspace_matrix(int device);
  virtual int reserved_slot_159();
  virtual int reserved_slot_160();
  virtual int reserved_slot_161();
  virtual int reserved_slot_162();
  virtual int reserved_slot_163();
  virtual int reserved_slot_164();
  virtual int set_key_output_mode(unsigned* mode);
  virtual int set_key_output_switch_a(unsigned* on);
  virtual int set_key_output_switch_b(unsigned* on);
  virtual int reserved_slot_168();
  virtual int reserved_slot_169();
  virtual int reserved_slot_170();
  virtual int reserved_slot_171();
  virtual int apply_key_output_mode();
  virtual int GetHDCardType(int device);
  virtual int MaxAudioOutBufferSize(unsigned* samples);
  virtual int GetAudioOutBufferFreeSpace(unsigned* samples);
  virtual int wait_audio_output_interrupt();
  virtual int InitAudioPlaybackMode();
  virtual int StartAudioPlayback(unsigned field_count);
  virtual int StopAudioPlayback();
  // flags: 8 = 16-bit samples, 0 = 32-bit; returns the sample frames written.
  virtual int WriteAudioSample(unsigned channel_mask, void* samples, unsigned sample_frames, unsigned flags,
                               unsigned reserved);
  virtual int EndAudioPlaybackMode();
  virtual int GetFirmwareVersion();

  // 183: the destructor.
  virtual ~CLoomset();

  // The bytes of the system buffer that system_buffer_map of this object
  // mapped at `address`, as the driver's map answer gave them; 0 for an
  // address this object has not mapped, or has unmapped since. A caller that
  // hands a mapped buffer to transfers bounds them by this.
  unsigned system_buffer_mapped_length(const void* address) const;

 public:
  // Overlapped handle of the attached card's device file;
  // INVALID_HANDLE_VALUE while no card is attached. Callers collect their
  // overlapped requests on it with GetOverlappedResult.
  HANDLE m_hDevice;

 protected:
  // Kept by the object's system_buffer_map / system_buffer_unmap (and
  // forgotten all at once when the card is detached). False when the
  // mapping cannot be kept (none of length, or no room).
  bool NoteSystemBufferMapping(void* address, unsigned length);
  void ForgetSystemBufferMapping(const void* address);
  void ForgetSystemBufferMappings();

 private:
  struct SystemBufferMapping {
    const void* address;
    unsigned length;
  };
  // A process maps each of the driver's system buffers at one address.
  static constexpr unsigned kMappingSlots = 16;
  SystemBufferMapping m_mappings[kMappingSlots] = {};
};

// Slot numbers the rest of the system names.
constexpr unsigned LOOMSET_DEVICE_SLOT_COUNT = 150;  // the device library's operations
constexpr unsigned LOOMSET_CORE_SLOT_COUNT = 183;    // with the core library's additions
constexpr unsigned LOOMSET_DESTRUCTOR_SLOT = 183;

extern "C" {
// A new device object of the device library, null when none can be made.
LOOMSET_API CLoomset* LoomsetFactory(void);
}

// Slot names in slot order, the destructor ("~CLoomset") last.
extern LOOMSET_API const char* const kCLoomsetSlotNames[LOOMSET_CORE_SLOT_COUNT + 1];
