// CLoomset_Imp: the device library's device object. One card at a time is
// reached through its device file, opened twice: an overlapped handle for
// video-sync waits and DMA, and a control handle for every other request.
//
// The operations are spread over topic files that follow the interface's
// groups: imp_attach.cpp (construction, enumeration, attach, capabilities and
// the fixed audio answers), imp_settings.cpp (card properties, formats, video
// engine, timing and audio mode), imp_sync_dma.cpp (sync waits, system
// buffers, DMA and framestore buffers) and imp_fifos.cpp (playback and capture
// FIFOs).
#pragma once

#include <cstdint>

#include "Loomset.h"
#include "loomset_trace.h"
#include "tarn_ioctl.h"

// One object drives one attached card, yet it keeps the records of up to five cards, so the
// capability queries answer by position even when nothing is attached. The order of calls matters:
// device_enumerate or device_attach fills the records, device_attach also opens the two files, and
// device operations are refused with -1 until it has succeeded. The files stay open until
// device_detach or the destructor closes them. m_hDevice, which Attached() tests, is inherited
// rather than declared here.
class CLoomset_Imp : public virtual CLoomset {
 public:
  CLoomset_Imp();
  // Destroying an object that is still attached closes both of its files, so a caller that skips
  // device_detach does not leave the card open.
  ~CLoomset_Imp() override;
  // Copying is ruled out because the object owns open handles: two copies would hold the same
  // handle values, and the second to be destroyed would close handles already closed.
  CLoomset_Imp(const CLoomset_Imp&) = delete;
  CLoomset_Imp& operator=(const CLoomset_Imp&) = delete;

  // --- imp_attach.cpp ---
  int device_enumerate(int* count) override;
  // The device number counts from 1. Numbers outside 1 to 5 answer -2, after an enumeration has
  // refreshed the stored records. If either open fails the answer is -1, and a first handle
  // already opened is closed again, so the object stays detached. On success the video and then
  // the audio record are read over the control handle, and the card becomes the one that device 0
  // names.
  int device_attach(int device, int do_audio) override;
  // Answers 0 after closing both files, and -1 when no card is attached, so a second call in a row
  // reports -1.
  int device_detach() override;
  // The audio attach and detach calls give fixed answers without a card and without sending a
  // request. This one, its detach and the two directional attaches answer 0.
  int device_attach_audio() override;
  int device_detach_audio() override;
  int device_attach_audio_in() override;
  // Answers -1 as a fixed result, even straight after device_attach_audio_in answered 0;
  // device_detach_audio_out does the same.
  int device_detach_audio_in() override;
  int device_attach_audio_out() override;
  int device_detach_audio_out() override;
  // The request carries the 64-bit record both ways, so a mapping above 4 GB keeps its whole
  // address. A reply that is too short counts as a failure even if the request itself succeeded:
  // the answer is -1 and *address is set to null.
  int device_get_bar(int bar, void** address, unsigned* length) override;
  // A fixed 1 that does not look at the device argument, so it also comes back for a position that
  // holds no card. has_half_res, has_letterbox and has_dma_control behave alike, and has_dissolve
  // is a fixed 0.
  int has_timing_adjust(int device) override;
  // Answered from one bit of the stored capability word as 0 or 1. Device 2 reads the record at
  // index 1, and device 0 reads the current card's.
  int has_vertical_flip(int device) override;
  int has_half_res(int device) override;
  int has_dissolve(int device) override;
  // Gives back the aperture word of the record itself, not a yes or no: a record holding 3 answers
  // 3. has_video_memory and has_video_memory_base pass on their words in the same way, and all
  // three answer 0 when no record is held.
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
  // Without a record the answer is 33, one past the last row of the card table, because 0 is a
  // real card type.
  int has_video_cardtype(int device) override;
  int count_video_mode(int device) override;
  // The index counts from 1 to count_video_mode. Index 0, an index past the count and a position
  // without a card answer VID_INVALID, since 0 is itself a valid mode.
  int enum_video_mode(int index, int device) override;
  int count_memory_format(int device) override;
  // Counts from 1 like enum_video_mode, but the value for "no entry" is 10, the first number after
  // the memory format rows.
  int enum_memory_format(int index, int device) override;
  int count_update_method(int device) override;
  // Counts from 1 as well; here "no entry" is 4, because 0 and 1 are the field and frame methods.
  int enum_update_method(int index, int device) override;
  // The answer is a channel count from the audio record, so callers may use it as a number as well
  // as a truth value.
  int has_audio_input(int device) override;
  // Capped at 8: a record with 16 output channels still answers 8.
  int has_audio_output(int device) override;
  // 2 when the record's flag for 96 kHz input is set. The output count looks at its own flag, so
  // one card can answer 2 for input and 1 for output.
  int count_audio_input_rate(int device) override;
  int count_audio_output_rate(int device) override;
  // Index 1 is 48000 and index 2 is 96000; other indexes, and positions without a card, answer -1.
  // The output version walks the same two rates.
  int enum_audio_input_rate(int index, int device) override;
  int enum_audio_output_rate(int index, int device) override;
  int has_audio_playthru(int device) override;
  int has_dma_control(int device) override;
  int has_scaled_rgb(int device) override;
  int audio_playback_start(unsigned synch) override;
  int audio_playback_stop() override;
  int audio_playback_stream(char* name, int offset, int loop) override;
  int audio_playback_stream_mono(unsigned channel, char* name, int offset, int loop) override;
  int audio_playback_stream_stereo(unsigned pair, char* name, int offset, int flags) override;
  int audio_playback_buffer(unsigned global, unsigned* buffer, unsigned length, unsigned chunk,
                            int loop) override;
  int audio_playback_buffer_mono(unsigned channel, unsigned global, unsigned* buffer, unsigned length,
                                 unsigned chunk, int loop) override;
  int audio_playback_buffer_stereo(unsigned pair, unsigned global, unsigned* buffer, unsigned length,
                                   unsigned chunk, int flags) override;
  int audio_playback_deregister() override;
  int audio_playback_deregister_mono(unsigned channel) override;
  int audio_playback_deregister_stereo(unsigned pair) override;
  int AudioHandlerPlay(unsigned* snooze) override;
  int audio_capture_start(unsigned synch, unsigned playthru) override;
  int audio_capture_stop() override;
  int audio_capture_stream(char* name, int offset, int flags) override;
  int audio_capture_stream_mono(unsigned channel, char* name, int offset, int flags) override;
  int audio_capture_stream_stereo(unsigned pair, char* name, int offset, int flags) override;
  int audio_capture_buffer(unsigned global, unsigned* buffer, unsigned length, unsigned chunk,
                           int flags) override;
  int audio_capture_buffer_mono(unsigned channel, unsigned global, unsigned* buffer, unsigned length,
                                unsigned chunk, int flags) override;
  int audio_capture_buffer_stereo(unsigned pair, unsigned global, unsigned* buffer, unsigned length,
                                  unsigned chunk, int flags) override;
  int audio_capture_deregister() override;
  int audio_capture_deregister_mono(unsigned channel) override;
  int audio_capture_deregister_stereo(unsigned pair) override;
  int audio_playback_threshold(unsigned chunk, unsigned snooze) override;
  int audio_capture_sample_count(unsigned* count) override;
  int audio_capture_sample_count_mono(unsigned channel, unsigned* count) override;
  int audio_capture_sample_count_stereo(unsigned pair, unsigned* count) override;
  int reserved_audio_operation(unsigned value) override;

  // --- imp_settings.cpp ---
  int set_timing_adjust(unsigned h_phase, unsigned v_phase) override;
  int set_vertical_flip(unsigned* on) override;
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
  int set_scaled_rgb(unsigned* on) override;
  int wait_pci_interrupt(unsigned wait) override;
  int get_audio_rate(unsigned* rate) override;
  int get_video_input_format(unsigned* mode) override;
  int get_video_genlock_format(unsigned* mode) override;
  int get_video_output_format(unsigned* mode) override;
  int set_video_output_format(unsigned* mode) override;
  int get_video_memory_format(unsigned* format) override;
  int set_video_memory_format(unsigned* format) override;
  int get_video_update_format(unsigned* format) override;
  int set_video_update_format(unsigned* format) override;
  int get_video_zoom_format(unsigned* format) override;
  int set_video_zoom_format(unsigned* format) override;
  int get_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update,
                                 unsigned* resolution) override;
  int set_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update,
                                 unsigned* resolution) override;
  int get_video_engine(unsigned* engine) override;
  // On a card type without input, asking for the CAPTURE engine answers -1 before any control
  // request goes out.
  int set_video_engine(unsigned* engine) override;
  int nudge_frame(int frames) override;

  // --- imp_sync_dma.cpp ---
  int wait_output_video_synch(unsigned update_format, unsigned* field_count) override;
  // Refused with -1, and without a request, on the monitor card types, which have no output.
  int get_output_video_synch_count(unsigned* field_count) override;
  // Needs a card type with input. On the others it answers -1 at once instead of waiting for a
  // sync that cannot come.
  int wait_input_video_synch(unsigned update_format, unsigned* field_count) override;
  int get_input_video_synch_count(unsigned* field_count) override;
  int system_buffer_map(void** address, int buffer_id) override;
  int system_buffer_unmap(void* address) override;
  int system_buffer_assign(void* address, unsigned id, unsigned length, unsigned target) override;
  // Answers -1 on card types without output.
  int system_buffer_write(void* pixels, unsigned size, unsigned card_offset) override;
  int system_buffer_read(void* pixels, unsigned size, unsigned card_offset) override;
  // The caller supplies the OVERLAPPED record. By the Win32 rules for overlapped requests, both
  // the record and the pixels must stay in place until the request has completed, so neither may
  // be a local that goes out of scope earlier.
  int system_buffer_write_ex(void* pixels, unsigned size, OVERLAPPED* overlapped, unsigned buffer_id,
                             unsigned card_offset) override;
  int system_buffer_read_ex(void* pixels, unsigned size, OVERLAPPED* overlapped, unsigned buffer_id,
                            unsigned card_offset) override;
  // Answers -1 while detached, which includes the state after a failed device_attach.
  int render_buffer_count(unsigned* count) override;
  int render_buffer_update(unsigned buffer_id) override;
  int render_buffer_update_b(unsigned buffer_id) override;
  int render_buffer_dissolve(unsigned dissolve) override;
  int render_buffer_dissolve_a_b(unsigned id_a, unsigned id_b, unsigned dissolve) override;
  int render_buffer_map(void** address, unsigned buffer_id) override;
  int render_buffer_map_aperture(void** address, unsigned buffer_id) override;
  // Answers -1 without a card and without sending a request.
  int render_buffer_map_all(void** table, unsigned* count) override;
  int render_buffer_map_aperture_all(void** table, unsigned* count) override;
  int render_buffer_select(unsigned buffer_id) override;
  int render_buffer_capture(unsigned buffer_id, int on) override;
  int render_buffer_sizeof(unsigned* count, unsigned* length, unsigned* actual, unsigned* golden) override;
  int render_buffer_quantise(int on) override;

  // --- imp_fifos.cpp ---
  int video_playback_start(int step, int loop) override;
  int video_playback_stop(int wait, int flush) override;
  int video_playback_flush() override;
  int video_playback_flush_A() override;
  int video_playback_flush_B() override;
  int video_playback_allocate(void** address, unsigned* buffer_id, unsigned* underrun) override;
  int video_playback_release(unsigned buffer_id) override;
  int video_playback_flush_display(unsigned unique_id) override;
  int video_playback_release_flush(unsigned buffer_id) override;
  int video_playback_present(unsigned* unique_id, unsigned buffer_id, unsigned count, int keep,
                             int odd) override;
  int video_playback_present_dissolve(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                      unsigned dissolves, int keep, int odd) override;
  int video_playback_present_A(unsigned* unique_id, unsigned buffer_id, unsigned count, unsigned dissolves,
                               int synch_b, int keep, int odd) override;
  int video_playback_present_B(unsigned* unique_id, unsigned buffer_id, unsigned count, unsigned dissolves,
                               int synch_a, int keep, int odd) override;
  int video_playback_present_detail(unsigned* unique_id, unsigned buffer_id, unsigned count,
                                    unsigned dissolves, unsigned flags) override;
  int video_capture_start(int step) override;
  int video_capture_stop() override;
  // Like the other input operations, this answers -1 without a control request when the card type
  // has no input.
  int video_capture_harvest(void** address, unsigned* buffer_id, unsigned* count, unsigned* frames,
                            int flag) override;
  int video_playback_pause(int pause) override;
  int video_capture_compost(unsigned buffer_id) override;

 protected:
  // The stored video record of the card a device argument names (as
  // CardIndex), or null when none is held.
  const VideoPropertiesRecord* CardRecord(int device) const;

 private:
  // Sizes m_hostBuffers, so valid slot numbers run from 0 to 21.
  static constexpr uint32_t kHostBufferSlots = 22;
  static constexpr uint32_t kHostBufferTarget = 3;

  // Ties a system buffer's address to its length. The table starts zeroed, so an untouched slot
  // has a null address and length 0.
  struct HostBuffer {
    void* address;
    uint32_t length;
  };

  // --- Attach state and the stored records (imp_attach.cpp) ---
  bool Attached() const { return m_hDevice != INVALID_HANDLE_VALUE; }
  // Traces "CLoomset::<operation> - FAILED: invalid handle" and answers true
  // when no card is attached.
  bool NotAttached(const char* operation) const;
  // The card index a device argument names (positive: device - 1, else the
  // current card), or -1 when no record is held for it.
  int CardIndex(int device) const;
  uint32_t CardTypeOf(int device) const;
  uint32_t CapabilityBit(int device, uint32_t bit) const;
  // Passes 0, which CardIndex resolves to the current card, so the answer follows m_currentCard.
  uint32_t CurrentCardType() const { return CardTypeOf(0); }
  // Takes the file as an argument because records are needed before there is an attached control
  // handle: enumeration opens a card, asks for its two records and closes it again, while attach
  // reads them over the control handle it keeps.
  bool ReadCardRecords(HANDLE file, uint32_t index);
  void CloseHandles();

  // --- Requests (imp_settings.cpp) ---
  // A control request on the control handle; false with the Win32 error in
  // GetLastError when it fails.
  bool Control(uint32_t code, const void* in, DWORD in_length, void* out, DWORD out_length,
               DWORD* returned) const;
  int SetProperty(uint32_t id, unsigned* value, uint32_t channel);
  int GetProperty(uint32_t id, unsigned* value, uint32_t channel);
  int SendEngine(uint32_t channel, uint32_t engine, bool paired, DWORD* error);
  int QueryEngine(uint32_t channel, VideoEngineRecord* answer);

  // --- Overlapped requests (imp_sync_dma.cpp) ---
  // Collects a request issued on the overlapped handle: at once, or after a
  // wait on the record's event when it is pending. False with the Win32 error
  // in *error when it failed.
  static bool Collect(HANDLE file, OVERLAPPED* record, BOOL issued, DWORD* count, DWORD* error);
  // The caller passes the OVERLAPPED record, so input and output waits can run through the same
  // code on records of their own.
  int WaitSync(const char* operation, OVERLAPPED* record, uint16_t kind, uint32_t channel,
               unsigned* field_count);
  int SyncCount(uint32_t channel, unsigned* field_count);
  // The record comes in by value, so changes made to it here do not reach the caller's copy.
  int RenderRequest(const char* operation, RenderBufferRecord record);
  int TransferEx(bool write, void* pixels, unsigned size, OVERLAPPED* overlapped, unsigned buffer_id,
                 unsigned card_offset);

  // --- FIFO requests (imp_fifos.cpp) ---
  int Transport(const char* operation, uint32_t channel, uint32_t command, int32_t* answer);
  int FrameRequest(const char* operation, uint32_t code, VideoFrameRecord* record);
  int FrameStatus(const char* operation, uint32_t code, uint32_t channel, uint32_t buffer_id,
                  uint32_t operation_word, uint32_t success_bit, const char* refusal);

  // Starts as INVALID_HANDLE_VALUE rather than null because that is what CreateFile returns on
  // failure; a test against null would take a failed open for a good handle.
  HANDLE m_hControl = INVALID_HANDLE_VALUE;
  // At most five, even on a machine with more cards. Enumeration stops at the first card that
  // fails to open, so a failure on the second of three leaves a count of 1.
  uint32_t m_cardCount = 0;
  // A zero-based index, unlike the device numbers callers pass: attaching device 2 makes this 1.
  uint32_t m_currentCard = 0;
  // Indexed by what CardIndex returns, as is m_audio, so one index always names the same card in
  // both arrays. -1 means no record and must be ruled out before indexing.
  VideoPropertiesRecord m_video[TARN_MAX_CARDS] = {};
  AudioPropertiesRecord m_audio[TARN_MAX_CARDS] = {};
  // Used as a C string, this holds 39 characters and the terminating null.
  char m_deviceName[40] = {};
  // Input sync, output sync, DMA read and DMA write each have a record of their own, because Win32
  // forbids reusing an OVERLAPPED while its request is pending. Sharing one would let a wait on
  // video sync collide with a running transfer.
  OVERLAPPED m_inputSync = {};
  OVERLAPPED m_outputSync = {};
  OVERLAPPED m_dmaRead = {};
  OVERLAPPED m_dmaWrite = {};
  // Null stands for "no mutex" here, unlike the file handles: CreateMutex reports failure as null,
  // not as INVALID_HANDLE_VALUE.
  HANDLE m_mutex = nullptr;
  uint32_t m_outputChannel = VIDEO_CHANNEL_OUTPUT_A;
  uint32_t m_inputChannel = VIDEO_CHANNEL_INPUT_A;
  bool m_newerEngine = false;
  // This flag and the two below start at 1, so nothing is ruled out until a card type is known.
  // Types such as 23 then lose their input operations, and types such as 31 lose input and output.
  uint8_t m_duplexCapable = 1;
  uint8_t m_inputCapable = 1;
  uint8_t m_outputCapable = 1;
  uint32_t m_lastUnderrun = 0;
  uint32_t m_writeBufferWord = 0;
  // Value-initialised like the other arrays here, so a search through the slots never reads an
  // indeterminate address.
  HostBuffer m_hostBuffers[kHostBufferSlots] = {};
};
