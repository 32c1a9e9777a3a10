// The device object of the virtual cards: every CLoomset and CLoomset4 slot,
// and the core library's functions through Loomset3Backend.
#pragma once

#include <initializer_list>
#include <memory>

#include "VirtualCard.h"
#include "state.h"

namespace tarn {

// The lists a card answers capability queries from.
enum class ListKind { Mode, Memory, Update };

// Answers the driver interface for one device from simulated cards held in a shared BenchState. A
// typical settings call takes the bench lock, works on the attached CardState, releases the lock
// and hands its name, arguments and result to Record. Attaching picks the card and resets the
// channel selection; without a card the settings calls fail with -1. Card settings live in the
// bench, so several device objects can attach to one card and see the same values, while the
// selected channels, the enumeration state and the output option belong to this object alone.
class VirtualCardDevice : public CLoomset4, public Loomset3Backend {
 public:
  // Takes shared ownership of the bench and starts detached. The id tags this object's entries in
  // the call log and is passed to CancelAsyncOf on detach, so devices sharing a bench need
  // different ids to be told apart.
  VirtualCardDevice(std::shared_ptr<BenchState> bench, unsigned id);
  ~VirtualCardDevice() override;

  // CLoomset 0..44
  int device_enumerate(int* count) override;
  // Device numbers start at 1. Returns 0 on success, -2 for a number outside 1..TARN_MAX_CARDS and
  // -1 when no such card exists or an attach fault is taken. A failed attach leaves an earlier
  // attachment in place.
  int device_attach(int device, int do_audio) override;
  // Returns -1 when nothing is attached, so a second detach in a row fails. The channel selection
  // stays as it was until the next attach resets it.
  int device_detach() override;
  int device_attach_audio() override;
  int device_detach_audio() override;
  int device_attach_audio_in() override;
  int device_detach_audio_in() override;
  int device_attach_audio_out() override;
  int device_detach_audio_out() override;
  int device_get_bar(int bar, void** address, unsigned* length) override;
  // The queries that depend on the card need a numbered card to be made known first, by
  // device_enumerate or device_attach. Until then they answer as if the card did not exist.
  int has_timing_adjust(int device) override;
  int has_vertical_flip(int device) override;
  int has_half_res(int device) override;
  int has_dissolve(int device) override;
  int has_aperture(int device) override;
  int has_input_sdi(int device) override;
  int has_output_sdi(int device) override;
  int has_input_composite(int device) override;
  int has_output_composite(int device) override;
  int has_input_yuv(int device) override;
  int has_output_yuv(int device) override;
  int has_output_rgb(int device) override;
  int has_input_svideo(int device) override;
  int has_output_svideo(int device) override;
  int has_output_key(int device) override;
  int has_output_key_v4444(int device) override;
  int has_letterbox(int device) override;
  int has_video_memory(int device) override;
  int has_video_memory_base(int device) override;
  int has_video_cardtype(int device) override;
  int count_video_mode(int device) override;
  // Indexes run from 1 up to and including the matching count. An index outside that range gives
  // VID_INVALID rather than an error code.
  int enum_video_mode(int index, int device) override;
  int count_memory_format(int device) override;
  int enum_memory_format(int index, int device) override;
  int count_update_method(int device) override;
  int enum_update_method(int index, int device) override;
  int has_audio_input(int device) override;
  int has_audio_output(int device) override;
  int count_audio_input_rate(int device) override;
  int count_audio_output_rate(int device) override;
  // The only index with a rate is 1, giving 48000; another index, or a card without input
  // channels, gives -1.
  int enum_audio_input_rate(int index, int device) override;
  int enum_audio_output_rate(int index, int device) override;
  int has_audio_playthru(int device) override;
  int has_dma_control(int device) override;
  int has_scaled_rgb(int device) override;
  // 45..81
  int set_timing_adjust(unsigned h_phase, unsigned v_phase) override;
  int set_vertical_flip(unsigned* on) override;
  // Applies the four key settings one by one and returns -1 if any of them failed. Those that
  // succeeded stay applied; there is no rollback.
  int set_output_key(unsigned* on, unsigned* v4444, unsigned* invert, unsigned* white) override;
  int set_output_key_on(unsigned* on) override;
  int set_output_key_v4444(unsigned* v4444) override;
  int set_output_key_invert(unsigned* invert) override;
  int set_output_key_white(unsigned* white) override;
  int set_letterbox(unsigned* lines, unsigned* black) override;
  int set_letterbox_lines(unsigned* lines) override;
  int set_letterbox_black(unsigned* black) override;
  int set_safearea(unsigned* title, unsigned* picture) override;
  int set_safearea_title(unsigned* title) override;
  int set_safearea_picture(unsigned* picture) override;
  int set_output_video(unsigned* enable) override;
  int set_audio_rate(unsigned* rate) override;
  int set_audio_playthrough(unsigned* playthrough) override;
  int wait_output_video_synch(unsigned update_format, unsigned* field_count) override;
  int get_output_video_synch_count(unsigned* field_count) override;
  int set_scaled_rgb(unsigned* on) override;
  int wait_pci_interrupt(unsigned wait) override;
  int get_audio_rate(unsigned* rate) override;
  int wait_input_video_synch(unsigned update_format, unsigned* field_count) override;
  int get_input_video_synch_count(unsigned* field_count) override;
  int get_video_input_format(unsigned* mode) override;
  int get_video_genlock_format(unsigned* mode) override;
  int get_video_output_format(unsigned* mode) override;
  int set_video_output_format(unsigned* mode) override;
  int get_video_memory_format(unsigned* format) override;
  // Sets the format for the selected input channel and the selected output channel together, while
  // get_video_memory_format reads back only the output side.
  int set_video_memory_format(unsigned* format) override;
  int get_video_update_format(unsigned* format) override;
  int set_video_update_format(unsigned* format) override;
  int get_video_zoom_format(unsigned* format) override;
  // Writes RES_FMT_NORMAL back through the pointer whatever was requested, so a caller must read
  // the value again to learn what was accepted.
  int set_video_zoom_format(unsigned* format) override;
  int get_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update, unsigned* resolution) override;
  // Returns 0 even when a format was refused or no card is attached. A caller that needs to know
  // must read the style back or use the single setters.
  int set_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update, unsigned* resolution) override;
  int get_video_engine(unsigned* engine) override;
  // The pointer is both input and output: on success it holds the engine really taken, which can
  // differ from the one asked for, and on refusal INVALID. With no card attached it is left alone.
  int set_video_engine(unsigned* engine) override;
  // 82..101
  int system_buffer_map(void** address, int buffer_id) override;
  int system_buffer_unmap(void* address) override;
  int system_buffer_assign(void* address, unsigned id, unsigned length, unsigned target) override;
  int system_buffer_write(void* pixels, unsigned size, unsigned card_offset) override;
  int system_buffer_read(void* pixels, unsigned size, unsigned card_offset) override;
  int system_buffer_write_ex(void* pixels, unsigned size, OVERLAPPED* overlapped, unsigned buffer_id,
                             unsigned card_offset) override;
  int system_buffer_read_ex(void* pixels, unsigned size, OVERLAPPED* overlapped, unsigned buffer_id,
                            unsigned card_offset) override;
  int render_buffer_count(unsigned* count) override;
  int render_buffer_update(unsigned buffer_id) override;
  int render_buffer_update_b(unsigned buffer_id) override;
  int render_buffer_dissolve(unsigned dissolve) override;
  int render_buffer_dissolve_a_b(unsigned id_a, unsigned id_b, unsigned dissolve) override;
  int render_buffer_map(void** address, unsigned buffer_id) override;
  int render_buffer_map_aperture(void** address, unsigned buffer_id) override;
  int render_buffer_map_all(void** table, unsigned* count) override;
  int render_buffer_map_aperture_all(void** table, unsigned* count) override;
  int render_buffer_select(unsigned buffer_id) override;
  int render_buffer_capture(unsigned buffer_id, int on) override;
  int render_buffer_sizeof(unsigned* count, unsigned* length, unsigned* actual, unsigned* golden) override;
  int render_buffer_quantise(int on) override;
  // 102..129
  int audio_playback_start(unsigned synch) override;
  int audio_playback_stop() override;
  int audio_playback_stream(char* name, int offset, int loop) override;
  int audio_playback_stream_mono(unsigned channel, char* name, int offset, int loop) override;
  int audio_playback_stream_stereo(unsigned pair, char* name, int offset, int flags) override;
  int audio_playback_buffer(unsigned global, unsigned* buffer, unsigned length, unsigned chunk, int loop) override;
  int audio_playback_buffer_mono(unsigned channel, unsigned global, unsigned* buffer, unsigned length, unsigned chunk,
                                 int loop) override;
  int audio_playback_buffer_stereo(unsigned pair, unsigned global, unsigned* buffer, unsigned length, unsigned chunk,
                                   int flags) override;
  int audio_playback_deregister() override;
  int audio_playback_deregister_mono(unsigned channel) override;
  int audio_playback_deregister_stereo(unsigned pair) override;
  int AudioHandlerPlay(unsigned* snooze) override;
  int audio_capture_start(unsigned synch, unsigned playthru) override;
  int audio_capture_stop() override;
  int audio_capture_stream(char* name, int offset, int flags) override;
  int audio_capture_stream_mono(unsigned channel, char* name, int offset, int flags) override;
  int audio_capture_stream_stereo(unsigned pair, char* name, int offset, int flags) override;
  int audio_capture_buffer(unsigned global, unsigned* buffer, unsigned length, unsigned chunk, int flags) override;
  int audio_capture_buffer_mono(unsigned channel, unsigned global, unsigned* buffer, unsigned length, unsigned chunk,
                                int flags) override;
  int audio_capture_buffer_stereo(unsigned pair, unsigned global, unsigned* buffer, unsigned length, unsigned chunk,
                                  int flags) override;
  int audio_capture_deregister() override;
  int audio_capture_deregister_mono(unsigned channel) override;
  int audio_capture_deregister_stereo(unsigned pair) override;
  int audio_playback_threshold(unsigned chunk, unsigned snooze) override;
  int audio_capture_sample_count(unsigned* count) override;
  int audio_capture_sample_count_mono(unsigned channel, unsigned* count) override;
  int audio_capture_sample_count_stereo(unsigned pair, unsigned* count) override;
  int reserved_audio_operation(unsigned value) override;
  // 130..149
  int video_playback_start(int step, int loop) override;
  int video_playback_stop(int wait, int flush) override;
  int video_playback_flush() override;
  int video_playback_flush_A() override;
  int video_playback_flush_B() override;
  int video_playback_allocate(void** address, unsigned* buffer_id, unsigned* underrun) override;
  int video_playback_release(unsigned buffer_id) override;
  int video_playback_flush_display(unsigned unique_id) override;
  int video_playback_release_flush(unsigned buffer_id) override;
  int video_playback_present(unsigned* unique_id, unsigned buffer_id, unsigned count, int keep, int odd) override;
  int video_playback_present_dissolve(unsigned* unique_id, unsigned buffer_id, unsigned count, unsigned dissolves,
                                      int keep, int odd) override;
  int video_playback_present_A(unsigned* unique_id, unsigned buffer_id, unsigned count, unsigned dissolves,
                               int synch_b, int keep, int odd) override;
  int video_playback_present_B(unsigned* unique_id, unsigned buffer_id, unsigned count, unsigned dissolves,
                               int synch_a, int keep, int odd) override;
  int video_playback_present_detail(unsigned* unique_id, unsigned buffer_id, unsigned count, unsigned dissolves,
                                    unsigned flags) override;
  int video_capture_start(int step) override;
  int video_capture_stop() override;
  int video_capture_harvest(void** address, unsigned* buffer_id, unsigned* count, unsigned* frames,
                            int flag) override;
  int nudge_frame(int frames) override;
  int video_playback_pause(int pause) override;
  int video_capture_compost(unsigned buffer_id) override;
  // 150..182
  int set_video_output_option(int* option) override;
  int get_video_output_option(int* option) override;
  int has_downconverter_bnc(int device) override;
  int has_onboard_keyer(int device) override;
  int has_duallink_input(int device) override;
  int has_programmable_colorspace_matrix(int device) override;
  int set_key_output_mode(unsigned* mode) override;
  int set_key_output_switch_a(unsigned* on) override;
  int set_key_output_switch_b(unsigned* on) override;
  int apply_key_output_mode() override;
  int GetHDCardType(int device) override;
  int MaxAudioOutBufferSize(unsigned* samples) override;
  int GetAudioOutBufferFreeSpace(unsigned* samples) override;
  int wait_audio_output_interrupt() override;
  int InitAudioPlaybackMode() override;
  int StartAudioPlayback(unsigned field_count) override;
  int StopAudioPlayback() override;
  int WriteAudioSample(unsigned channel_mask, void* samples, unsigned sample_frames, unsigned flags,
                       unsigned reserved) override;
  int EndAudioPlaybackMode() override;
  int GetFirmwareVersion() override;

  // CLoomset4
  int SetAnalogCardProperty(unsigned id, VARIANT* value) override;
  // Analog properties share the card's property map with the ordinary ones but sit under a channel
  // key of their own, so one id can hold two separate values.
  int GetAnalogCardProperty(unsigned id, VARIANT* value) override;
  int has_analog_connector(int device) override;
  int has_svideo_input(int device) override;
  int has_component_input(int device) override;
  int has_composite_input(int device) override;
  int has_svideo_output(int device) override;
  int has_component_output(int device) override;
  int has_analog_rgb_output(int device) override;
  int has_composite_output(int device) override;
  int wait_audio_input_interrupt() override;
  int InitAudioCaptureMode() override;
  int StartAudioCapture(unsigned field_count) override;
  int StopAudioCapture() override;
  int ReadAudioSample(unsigned channel_mask, void* buffer, unsigned sample_frames, unsigned flags,
                      unsigned reserved) override;
  int EndAudioCaptureMode() override;
  // Accepts 32-bit and 64-bit integer variants and refuses other types with -1. The channel is not
  // an argument: for most ids it is the one selected earlier with VIDEO_OUTPUT_CHANNEL or
  // VIDEO_INPUT_CHANNEL, so select first, then set.
  int SetCardProperty(unsigned id, VARIANT* value) override;
  // Overwrites the whole variant on success and leaves it untouched on failure. An id that was
  // never set is no error; it reads as 0.
  int QueryCardProperty(unsigned id, VARIANT* value) override;
  int QuerySerialPort(unsigned command, unsigned command2, unsigned* count) override;
  int ReadSerialPort(unsigned command, BYTE* buffer, unsigned count) override;
  int WriteSerialPort(unsigned command, BYTE* bytes, unsigned count) override;

  // Loomset3Backend
  int WaitVideoSyncAsync(OVERLAPPED* overlapped, VideoSyncWaitInfo* info) override;
  int CancelVideoSyncWait(OVERLAPPED* overlapped) override;
  int GetHancBuffer(unsigned channel) override;
  int PutHancBuffer(unsigned buffer_id, unsigned channel) override;
  int GetHancInputBuffer(unsigned channel, unsigned* signal_state) override;
  int GetHancQueuesInfo(unsigned channel, unsigned* first, unsigned* second, unsigned* state) override;
  int HancInputFifoControl(unsigned channel, unsigned command) override;
  int HancOutputFifoControl(unsigned channel, unsigned command) override;
  int GetCaptureFrameInfo(TarnCaptureFrameInfo* info, unsigned kind) override;
  int SetMetaDataInfo(unsigned buffer_id, unsigned property, const VARIANT& value) override;
  int GetTimecodes(unsigned channel, uint32_t timecodes[8], uint32_t* field_count) override;
  int LoadLookupTable(const TarnLookupTable1D& table) override;
  int SetConnectorProperty(unsigned count, const ConnectorSetting* settings) override;
  int GetConnectorProperty(unsigned channel, unsigned* count, ConnectorSetting* settings) override;
  int ControlVideoScaler(unsigned channel, bool only_read, float values[8]) override;

 private:
  using Lock = std::unique_lock<threads::InheritingMutex>;

  // Appends one entry to the bench's call log and returns result unchanged, so a method can end
  // with return Record(...). Call it after releasing the bench lock, as it takes the separate log
  // mutex itself.
  int Record(const char* op, std::initializer_list<int64_t> args, int result);
  // The card a capability query asks about: device > 0 that card, else the
  // attached one; null when none.
  CardState* CardFor(int device) const;
  // The attached card (bench lock held), null when detached.
  CardState* Attached() const { return card_; }
  // Gives 1 or 0 for one VIDEO_CAP_ bit and takes the bench lock itself.
  int Capability(int device, uint32_t bit);
  // A card's list of video modes, memory formats or update methods: its
  // length (`count`), else entry `index` (1-based); recorded as `op`.
  int ListQuery(const char* op, ListKind list, bool count, int device, int index = 0);
  int AudioChannels(int device, bool input);
  // Card property access with the bench lock held.
  int SetPropertyLocked(CardState& card, unsigned id, unsigned channel, uint64_t value);
  // Stores one value under the selected output channel, with the checks of SetPropertyLocked. A
  // null pointer is refused and logged as -1.
  int SetOutputProperty(const char* op, unsigned id, unsigned* value);
  // Reads the property map under the channel number the caller passes. The target is zeroed first,
  // so a failed read leaves 0 rather than the caller's old value.
  int GetProperty(const char* op, unsigned id, unsigned channel_kind, unsigned* value);
  // Maps a property id to the channel key it is stored under: the selected input channel, the
  // selected output channel, or 0 for ids that do not follow the selection.
  unsigned PropertyChannel(unsigned id) const;
  int SyncWait(const char* op, bool output, unsigned update_format, unsigned* field_count);
  int Transfer(const char* op, bool write, void* pixels, unsigned size, OVERLAPPED* overlapped, unsigned buffer_word,
               unsigned card_offset, bool ex);

  // Shared ownership keeps the bench and its mutex alive until this object's destructor has locked
  // and released it. card_ points into the bench and depends on it too.
  std::shared_ptr<BenchState> bench_;
  unsigned id_;
  CardState* card_ = nullptr;  // attached card
  // Highest card number made known by enumeration. 0 means no numbered card can be queried yet,
  // unless an attach set its bit in read_records_.
  unsigned enumerated_ = 0;
  unsigned read_records_ = 0;  // bit n: card n+1's records were read by an attach
  // Stays 0 or 1, because it indexes the card's out array directly; SetPropertyLocked refuses
  // other values.
  unsigned out_channel_ = 0;   // selected with property 44
  // Stays 2 or 3. Subtracting 2 gives the index in the card's in array, so 2 is in[0] and 3 is
  // in[1].
  unsigned in_channel_ = 2;    // selected with property 45
  unsigned last_underrun_ = 0;
  unsigned select_buffer_ = 0;
  unsigned output_option_ = 0;
  unsigned key_mode_ = 0;
  struct HostBuffer {
    void* address = nullptr;
    unsigned length = 0;
  };
  HostBuffer host_buffers_[22];
};

}  // namespace tarn
