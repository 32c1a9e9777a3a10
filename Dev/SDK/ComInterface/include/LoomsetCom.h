// LoomsetCom: the automation server over one device object of the core
// device library. Identifiers of its type library, its interfaces in vtable
// order (each method's DISPID beside it) and the C functions it exports.
//
// Addresses travel as 64-bit integers (LONGLONG). An address a client passes
// in must lie inside a buffer the object handed out (mapped, allocated,
// harvested or a card window) with room for the transfer; others are refused
// with E_INVALIDARG before the device sees them.
#pragma once

#include <ole2.h>

inline constexpr GUID LIBID_LOOMSETCOMLib = TARN_GUID("2B880DFD-9FB5-4221-A8F9-2635A134116A");
inline constexpr GUID CLSID_LoomsetInterface = TARN_GUID("57E8A91C-726D-4EBD-A967-98195F10D76B");
inline constexpr GUID IID_ILoomsetInterface = TARN_GUID("057B813B-D8DF-4930-BBE5-A9A7862B2BD1");
inline constexpr GUID IID_ITarnfellEvent = TARN_GUID("E38C36EB-72C6-418E-915C-F41E17EE322C");
inline constexpr GUID CLSID_LoomsetGlobals = TARN_GUID("A5E431F8-1E89-4783-802D-6527704B31F7");
inline constexpr GUID IID_ILoomsetGlobals = TARN_GUID("D74B3C05-2ECE-43AE-A25F-CE4A755AAF6C");

// The dual interface of LoomsetInterface: 187 methods. Arguments named
// pResult, result, pCount (of the sample counts), pDevice and pSamples are
// [out, retval]; other pointers are in-out by reference.
struct ILoomsetInterface : public IDispatch {
  // DISPID 0x1
  virtual HRESULT STDMETHODCALLTYPE Initialize() = 0;
  // DISPID 0x2
  virtual HRESULT STDMETHODCALLTYPE device_enumerate(LONG* pDevice) = 0;
  // DISPID 0x3
  virtual HRESULT STDMETHODCALLTYPE device_attach(LONG DeviceId, LONG do_audio) = 0;
  // DISPID 0x4
  virtual HRESULT STDMETHODCALLTYPE device_detach() = 0;
  // DISPID 0x5
  virtual HRESULT STDMETHODCALLTYPE device_attach_audio() = 0;
  // DISPID 0x6
  virtual HRESULT STDMETHODCALLTYPE device_detach_audio() = 0;
  // DISPID 0x7
  virtual HRESULT STDMETHODCALLTYPE device_attach_audio_in() = 0;
  // DISPID 0x8
  virtual HRESULT STDMETHODCALLTYPE device_attach_audio_out() = 0;
  // DISPID 0x9
  virtual HRESULT STDMETHODCALLTYPE device_detach_audio_out() = 0;
  // DISPID 0xA
  virtual HRESULT STDMETHODCALLTYPE has_timing_adjust(LONG device, LONG* result) = 0;
  // DISPID 0xB
  virtual HRESULT STDMETHODCALLTYPE has_vertical_flip(LONG device, LONG* result) = 0;
  // DISPID 0xC
  virtual HRESULT STDMETHODCALLTYPE has_half_res(LONG device, LONG* result) = 0;
  // DISPID 0xD
  virtual HRESULT STDMETHODCALLTYPE has_dissolve(LONG device, LONG* result) = 0;
  // DISPID 0xE
  virtual HRESULT STDMETHODCALLTYPE has_aperture(LONG device, LONG* result) = 0;
  // DISPID 0xF
  virtual HRESULT STDMETHODCALLTYPE has_input_sdi(LONG device, LONG* result) = 0;
  // DISPID 0x10
  virtual HRESULT STDMETHODCALLTYPE has_output_sdi(LONG device, LONG* result) = 0;
  // DISPID 0x11
  virtual HRESULT STDMETHODCALLTYPE has_input_composite(LONG device, LONG* result) = 0;
  // DISPID 0x12
  virtual HRESULT STDMETHODCALLTYPE has_output_composite(LONG device, LONG* result) = 0;
  // DISPID 0x13
  virtual HRESULT STDMETHODCALLTYPE has_input_yuv(LONG device, LONG* result) = 0;
  // DISPID 0x14
  virtual HRESULT STDMETHODCALLTYPE has_output_yuv(LONG device, LONG* result) = 0;
  // DISPID 0x15
  virtual HRESULT STDMETHODCALLTYPE has_output_rgb(LONG device, LONG* result) = 0;
  // DISPID 0x16
  virtual HRESULT STDMETHODCALLTYPE has_input_svideo(LONG device, LONG* result) = 0;
  // DISPID 0x17
  virtual HRESULT STDMETHODCALLTYPE has_output_svideo(LONG device, LONG* result) = 0;
  // DISPID 0x18
  virtual HRESULT STDMETHODCALLTYPE has_output_key(LONG device, LONG* result) = 0;
  // DISPID 0x19
  virtual HRESULT STDMETHODCALLTYPE has_output_key_v4444(LONG device, LONG* result) = 0;
  // DISPID 0x1A
  virtual HRESULT STDMETHODCALLTYPE has_letterbox(LONG device, LONG* result) = 0;
  // DISPID 0x1B
  virtual HRESULT STDMETHODCALLTYPE count_video_mode(LONG device, LONG* result) = 0;
  // DISPID 0x1C
  virtual HRESULT STDMETHODCALLTYPE enum_video_mode(LONG index, LONG device, LONG* result) = 0;
  // DISPID 0x1D
  virtual HRESULT STDMETHODCALLTYPE count_memory_format(LONG device, LONG* result) = 0;
  // DISPID 0x1E
  virtual HRESULT STDMETHODCALLTYPE enum_memory_format(LONG index, LONG device, LONG* result) = 0;
  // DISPID 0x1F
  virtual HRESULT STDMETHODCALLTYPE count_update_method(LONG device, LONG* result) = 0;
  // DISPID 0x20
  virtual HRESULT STDMETHODCALLTYPE enum_update_method(LONG index, LONG device, LONG* result) = 0;
  // DISPID 0x21
  virtual HRESULT STDMETHODCALLTYPE has_audio_output(LONG device, LONG* result) = 0;
  // DISPID 0x22
  virtual HRESULT STDMETHODCALLTYPE has_audio_input(LONG device, LONG* result) = 0;
  // DISPID 0x23
  virtual HRESULT STDMETHODCALLTYPE count_audio_input_rate(LONG device, LONG* result) = 0;
  // DISPID 0x24
  virtual HRESULT STDMETHODCALLTYPE count_audio_output_rate(LONG device, LONG* result) = 0;
  // DISPID 0x25
  virtual HRESULT STDMETHODCALLTYPE enum_audio_input_rate(LONG index, LONG device, LONG* result) = 0;
  // DISPID 0x26
  virtual HRESULT STDMETHODCALLTYPE enum_audio_output_rate(LONG index, LONG device, LONG* result) = 0;
  // DISPID 0x27
  virtual HRESULT STDMETHODCALLTYPE has_audio_playthru(LONG device, LONG* result) = 0;
  // DISPID 0x28
  virtual HRESULT STDMETHODCALLTYPE has_dma_control(LONG device, LONG* result) = 0;
  // DISPID 0x29
  virtual HRESULT STDMETHODCALLTYPE has_scaled_rgb(LONG device, LONG* result) = 0;
  // DISPID 0xC8
  virtual HRESULT STDMETHODCALLTYPE has_video_cardtype(LONG device, LONG* result) = 0;
  // DISPID 0xC9
  virtual HRESULT STDMETHODCALLTYPE has_video_memory_base(LONG device, LONG* result) = 0;
  // DISPID 0xCA
  virtual HRESULT STDMETHODCALLTYPE system_buffer_write(LONGLONG pPixels, LONG lSize, LONG lOffset,
                                                        LONG* pResult) = 0;
  // DISPID 0x12C
  virtual HRESULT STDMETHODCALLTYPE system_buffer_write_ex(LONGLONG pPixels, LONG lSize, LONG bufferId,
                                                           LONG lOffset, LONG* pResult) = 0;
  // DISPID 0x12D
  virtual HRESULT STDMETHODCALLTYPE system_buffer_read_ex(LONGLONG pPixels, LONG lSize, LONG bufferId,
                                                          LONG lOffset, LONG* pResult) = 0;
  // DISPID 0xCC
  virtual HRESULT STDMETHODCALLTYPE audio_playback_buffer(LONG global, LONGLONG pBuffer, LONG length,
                                                          LONG chunk, LONG loop) = 0;
  // DISPID 0xCD
  virtual HRESULT STDMETHODCALLTYPE audio_playback_buffer_mono(LONG channel, LONG global, LONGLONG pBuffer,
                                                               LONG length, LONG chunk, LONG loop) = 0;
  // DISPID 0xCE
  virtual HRESULT STDMETHODCALLTYPE audio_playback_buffer_stereo(LONG pair, LONG global, LONGLONG pBuffer,
                                                                 LONG length, LONG chunk, LONG flags) = 0;
  // DISPID 0xCF
  virtual HRESULT STDMETHODCALLTYPE audio_capture_buffer(LONG global, LONGLONG pBuffer, LONG length,
                                                         LONG chunk, LONG flags) = 0;
  // DISPID 0xD0
  virtual HRESULT STDMETHODCALLTYPE audio_capture_buffer_mono(LONG channel, LONG global, LONGLONG pBuffer,
                                                              LONG length, LONG chunk, LONG flags) = 0;
  // DISPID 0xD1
  virtual HRESULT STDMETHODCALLTYPE audio_capture_buffer_stereo(LONG pair, LONG global, LONGLONG pBuffer,
                                                                LONG length, LONG chunk, LONG flags) = 0;
  // DISPID 0xD2
  virtual HRESULT STDMETHODCALLTYPE has_video_memory(LONG device, LONG* result) = 0;
  // DISPID 0xD3
  virtual HRESULT STDMETHODCALLTYPE get_video_output_format(LONG* mode) = 0;
  // DISPID 0xD4
  virtual HRESULT STDMETHODCALLTYPE system_buffer_read(LONGLONG pPixels, LONG lSize, LONG lOffset,
                                                       LONG* pResult) = 0;
  // DISPID 0xD5
  virtual HRESULT STDMETHODCALLTYPE render_buffer_dissolve(LONG dissolve) = 0;
  // DISPID 0xD6
  virtual HRESULT STDMETHODCALLTYPE device_detach_audio_in() = 0;
  // DISPID 0x2A
  virtual HRESULT STDMETHODCALLTYPE set_timing_adjust(LONG h_phase, LONG v_phase) = 0;
  // DISPID 0x2B
  virtual HRESULT STDMETHODCALLTYPE set_vertical_flip(LONG* on) = 0;
  // DISPID 0x2C
  virtual HRESULT STDMETHODCALLTYPE set_output_key(LONG* on, LONG* v4444, LONG* invert, LONG* white) = 0;
  // DISPID 0x2D
  virtual HRESULT STDMETHODCALLTYPE set_output_key_on(LONG* on) = 0;
  // DISPID 0x2E
  virtual HRESULT STDMETHODCALLTYPE set_output_key_v4444(LONG* v4444) = 0;
  // DISPID 0x2F
  virtual HRESULT STDMETHODCALLTYPE set_output_key_invert(LONG* invert) = 0;
  // DISPID 0x30
  virtual HRESULT STDMETHODCALLTYPE set_output_key_white(LONG* white) = 0;
  // DISPID 0x31
  virtual HRESULT STDMETHODCALLTYPE set_letterbox(LONG* lines, LONG* black) = 0;
  // DISPID 0x32
  virtual HRESULT STDMETHODCALLTYPE set_letterbox_lines(LONG* lines) = 0;
  // DISPID 0x33
  virtual HRESULT STDMETHODCALLTYPE set_letterbox_black(LONG* black) = 0;
  // DISPID 0x34
  virtual HRESULT STDMETHODCALLTYPE set_safearea(LONG* title, LONG* picture) = 0;
  // DISPID 0x35
  virtual HRESULT STDMETHODCALLTYPE set_safearea_title(LONG* title) = 0;
  // DISPID 0x36
  virtual HRESULT STDMETHODCALLTYPE set_safearea_picture(LONG* picture) = 0;
  // DISPID 0x37
  virtual HRESULT STDMETHODCALLTYPE set_output_video(LONG* enable) = 0;
  // DISPID 0x38
  virtual HRESULT STDMETHODCALLTYPE set_audio_rate(LONG* rate) = 0;
  // DISPID 0x39
  virtual HRESULT STDMETHODCALLTYPE set_audio_playthrough(LONG* playthrough) = 0;
  // DISPID 0x3A
  virtual HRESULT STDMETHODCALLTYPE wait_output_video_synch(LONG update_format, LONG* field_count) = 0;
  // DISPID 0x12F
  virtual HRESULT STDMETHODCALLTYPE wait_input_video_synch(LONG update_format, LONG* field_count) = 0;
  // DISPID 0x3B
  virtual HRESULT STDMETHODCALLTYPE get_output_video_synch_count(LONG* field_count) = 0;
  // DISPID 0x3C
  virtual HRESULT STDMETHODCALLTYPE set_scaled_rgb(LONG* on) = 0;
  // DISPID 0x3D
  virtual HRESULT STDMETHODCALLTYPE wait_pci_interrupt(LONG wait) = 0;
  // DISPID 0x3E
  virtual HRESULT STDMETHODCALLTYPE get_video_input_format(LONG* mode) = 0;
  // DISPID 0x3F
  virtual HRESULT STDMETHODCALLTYPE get_video_genlock_format(LONG* mode) = 0;
  // DISPID 0x41
  virtual HRESULT STDMETHODCALLTYPE set_video_output_format(LONG* mode) = 0;
  // DISPID 0x42
  virtual HRESULT STDMETHODCALLTYPE get_video_memory_format(LONG* format) = 0;
  // DISPID 0x43
  virtual HRESULT STDMETHODCALLTYPE set_video_memory_format(LONG* format) = 0;
  // DISPID 0x44
  virtual HRESULT STDMETHODCALLTYPE get_video_update_format(LONG* format) = 0;
  // DISPID 0x45
  virtual HRESULT STDMETHODCALLTYPE set_video_update_format(LONG* format) = 0;
  // DISPID 0x46
  virtual HRESULT STDMETHODCALLTYPE get_video_zoom_format(LONG* format) = 0;
  // DISPID 0x47
  virtual HRESULT STDMETHODCALLTYPE set_video_zoom_format(LONG* format) = 0;
  // DISPID 0x48
  virtual HRESULT STDMETHODCALLTYPE get_video_framestore_style(LONG* mode, LONG* memory, LONG* update,
                                                               LONG* resolution) = 0;
  // DISPID 0x49
  virtual HRESULT STDMETHODCALLTYPE set_video_framestore_style(LONG* mode, LONG* memory, LONG* update,
                                                               LONG* resolution) = 0;
  // DISPID 0x4A
  virtual HRESULT STDMETHODCALLTYPE get_video_engine(LONG* engine) = 0;
  // DISPID 0x4B
  virtual HRESULT STDMETHODCALLTYPE set_video_engine(LONG* engine) = 0;
  // DISPID 0x4C
  virtual HRESULT STDMETHODCALLTYPE system_buffer_map(LONGLONG* pAddress, LONG bufferId) = 0;
  // DISPID 0x4D
  virtual HRESULT STDMETHODCALLTYPE system_buffer_unmap(LONGLONG address) = 0;
  // DISPID 0x4E
  virtual HRESULT STDMETHODCALLTYPE render_buffer_count(LONG* count) = 0;
  // DISPID 0x4F
  virtual HRESULT STDMETHODCALLTYPE render_buffer_update(LONG bufferId) = 0;
  // DISPID 0x50
  virtual HRESULT STDMETHODCALLTYPE render_buffer_update_b(LONG bufferId) = 0;
  // DISPID 0x51
  virtual HRESULT STDMETHODCALLTYPE render_buffer_dissolve_a_b(LONG idA, LONG idB, LONG dissolve) = 0;
  // DISPID 0x52
  virtual HRESULT STDMETHODCALLTYPE render_buffer_map(LONGLONG* pAddress, LONG bufferId) = 0;
  // DISPID 0x53
  virtual HRESULT STDMETHODCALLTYPE render_buffer_map_aperture(LONGLONG* pAddress, LONG bufferId) = 0;
  // DISPID 0x54
  virtual HRESULT STDMETHODCALLTYPE render_buffer_map_all(LONGLONG pTable, LONG* count) = 0;
  // DISPID 0x55
  virtual HRESULT STDMETHODCALLTYPE render_buffer_map_aperture_all(LONGLONG pTable, LONG* count) = 0;
  // DISPID 0x56
  virtual HRESULT STDMETHODCALLTYPE render_buffer_select(LONG bufferId) = 0;
  // DISPID 0x57
  virtual HRESULT STDMETHODCALLTYPE render_buffer_capture(LONG bufferId, LONG on) = 0;
  // DISPID 0x58
  virtual HRESULT STDMETHODCALLTYPE render_buffer_sizeof(LONG* count, LONG* length, LONG* actual,
                                                         LONG* golden) = 0;
  // DISPID 0x59
  virtual HRESULT STDMETHODCALLTYPE render_buffer_quantise(LONG on) = 0;
  // DISPID 0x5A
  virtual HRESULT STDMETHODCALLTYPE audio_playback_start(LONG synch) = 0;
  // DISPID 0x5B
  virtual HRESULT STDMETHODCALLTYPE audio_playback_stop() = 0;
  // DISPID 0x5C
  virtual HRESULT STDMETHODCALLTYPE audio_playback_stream(BSTR name, LONG offset, LONG loop) = 0;
  // DISPID 0x5D
  virtual HRESULT STDMETHODCALLTYPE audio_playback_stream_mono(LONG channel, BSTR name, LONG offset,
                                                               LONG loop) = 0;
  // DISPID 0x5E
  virtual HRESULT STDMETHODCALLTYPE audio_playback_stream_stereo(LONG pair, BSTR name, LONG offset,
                                                                 LONG flags) = 0;
  // DISPID 0x5F
  virtual HRESULT STDMETHODCALLTYPE audio_playback_deregister() = 0;
  // DISPID 0x60
  virtual HRESULT STDMETHODCALLTYPE audio_playback_deregister_mono(LONG channel) = 0;
  // DISPID 0x61
  virtual HRESULT STDMETHODCALLTYPE audio_playback_deregister_stereo(LONG pair) = 0;
  // DISPID 0x62
  virtual HRESULT STDMETHODCALLTYPE audio_capture_start(LONG synch, LONG playthru) = 0;
  // DISPID 0x63
  virtual HRESULT STDMETHODCALLTYPE audio_capture_stop() = 0;
  // DISPID 0x64
  virtual HRESULT STDMETHODCALLTYPE audio_capture_stream(BSTR name, LONG offset, LONG flags) = 0;
  // DISPID 0x65
  virtual HRESULT STDMETHODCALLTYPE audio_capture_stream_mono(LONG channel, BSTR name, LONG offset,
                                                              LONG flags) = 0;
  // DISPID 0x66
  virtual HRESULT STDMETHODCALLTYPE audio_capture_stream_stereo(LONG pair, BSTR name, LONG offset,
                                                                LONG flags) = 0;
  // DISPID 0x67
  virtual HRESULT STDMETHODCALLTYPE audio_capture_deregister() = 0;
  // DISPID 0x68
  virtual HRESULT STDMETHODCALLTYPE audio_capture_deregister_mono(LONG channel) = 0;
  // DISPID 0x69
  virtual HRESULT STDMETHODCALLTYPE audio_capture_deregister_stereo(LONG pair) = 0;
  // DISPID 0x6A
  virtual HRESULT STDMETHODCALLTYPE audio_playback_threshold(LONG chunk, LONG snooze) = 0;
  // DISPID 0x6B
  virtual HRESULT STDMETHODCALLTYPE audio_capture_sample_count(LONG* pCount) = 0;
  // DISPID 0x6C
  virtual HRESULT STDMETHODCALLTYPE audio_capture_sample_count_mono(LONG lChannel, LONG* pCount) = 0;
  // DISPID 0x6D
  virtual HRESULT STDMETHODCALLTYPE audio_capture_sample_count_stereo(LONG lPair, LONG* pCount) = 0;
  // DISPID 0x6E
  virtual HRESULT STDMETHODCALLTYPE video_playback_start(LONG nStep, LONG nLoop) = 0;
  // DISPID 0x6F
  virtual HRESULT STDMETHODCALLTYPE video_playback_stop(LONG nWait, LONG nFlush) = 0;
  // DISPID 0x70
  virtual HRESULT STDMETHODCALLTYPE video_playback_flush() = 0;
  // DISPID 0x71
  virtual HRESULT STDMETHODCALLTYPE video_playback_flush_A() = 0;
  // DISPID 0x72
  virtual HRESULT STDMETHODCALLTYPE video_playback_flush_B() = 0;
  // DISPID 0x73
  virtual HRESULT STDMETHODCALLTYPE video_playback_allocate(LONGLONG* pAddress, LONG* pBufferId,
                                                            LONG* pUnderrun) = 0;
  // DISPID 0x12E
  virtual HRESULT STDMETHODCALLTYPE video_playback_allocate_ex(LONGLONG* pAddress, LONG* pBufferId,
                                                               LONG* pUnderrun) = 0;
  // DISPID 0x74
  virtual HRESULT STDMETHODCALLTYPE video_playback_release(LONG lBufferId) = 0;
  // DISPID 0x75
  virtual HRESULT STDMETHODCALLTYPE video_playback_flush_display(LONG lUniqueId) = 0;
  // DISPID 0x76
  virtual HRESULT STDMETHODCALLTYPE video_playback_release_flush(LONG lBufferId) = 0;
  // DISPID 0x77
  virtual HRESULT STDMETHODCALLTYPE video_playback_present(LONG* pUniqueId, LONG lBufferId, LONG lCount,
                                                           LONG nKeep, LONG nOdd) = 0;
  // DISPID 0x78
  virtual HRESULT STDMETHODCALLTYPE video_playback_present_dissolve(LONG* pUniqueId, LONG lBufferId,
                                                                    LONG lCount, LONG lDissolves, LONG nKeep,
                                                                    LONG nOdd) = 0;
  // DISPID 0x79
  virtual HRESULT STDMETHODCALLTYPE video_playback_present_A(LONG* pUniqueId, LONG lBufferId, LONG lCount,
                                                             LONG lDissolves, LONG nSynchB, LONG nKeep,
                                                             LONG nOdd) = 0;
  // DISPID 0x7A
  virtual HRESULT STDMETHODCALLTYPE video_playback_present_B(LONG* pUniqueId, LONG lBufferId, LONG lCount,
                                                             LONG lDissolves, LONG nSynchA, LONG nKeep,
                                                             LONG nOdd) = 0;
  // DISPID 0x7B
  virtual HRESULT STDMETHODCALLTYPE video_playback_present_detail(LONG* pUniqueId, LONG lBufferId,
                                                                  LONG lCount, LONG lDissolves,
                                                                  LONG lFlags) = 0;
  // DISPID 0x7C
  virtual HRESULT STDMETHODCALLTYPE video_capture_start(LONG nStep) = 0;
  // DISPID 0x7D
  virtual HRESULT STDMETHODCALLTYPE video_capture_stop() = 0;
  // DISPID 0x7E
  virtual HRESULT STDMETHODCALLTYPE video_capture_harvest(LONGLONG* pAddress, LONG* pBufferId, LONG* pCount,
                                                          LONG* pFrames) = 0;
  // DISPID 0x7F
  virtual HRESULT STDMETHODCALLTYPE AudioHandlerPlay(LONG* snooze) = 0;
  // DISPID 0xD7
  virtual HRESULT STDMETHODCALLTYPE set_video_ouput_format(LONG* mode) = 0;
  // DISPID 0xD8
  virtual HRESULT STDMETHODCALLTYPE device_get_bar(LONG bar, LONGLONG* pAddress, LONG* pLength) = 0;
  // DISPID 0xD9
  virtual HRESULT STDMETHODCALLTYPE addEvent(IDispatch* inEvent, LONG* EventId) = 0;
  // DISPID 0xDA
  virtual HRESULT STDMETHODCALLTYPE removeEvent(LONG EventId) = 0;
  // DISPID 0xDB
  virtual HRESULT STDMETHODCALLTYPE system_buffer_write_lng(LONGLONG pPixels, LONG lSize, LONG lOffset,
                                                            LONG* pResult) = 0;
  // DISPID 0x134
  virtual HRESULT STDMETHODCALLTYPE system_buffer_write_lng_ex(LONGLONG pPixels, LONG bufferId, LONG lSize,
                                                               LONG lOffset) = 0;
  // DISPID 0xDC
  virtual HRESULT STDMETHODCALLTYPE system_buffer_assign_lng(LONGLONG address, LONG id, LONG length,
                                                             LONG target) = 0;
  // DISPID 0xDD
  virtual HRESULT STDMETHODCALLTYPE system_buffer_read_lng(LONGLONG pPixels, LONG lSize, LONG lOffset,
                                                           LONG* pResult) = 0;
  // DISPID 0xDE
  virtual HRESULT STDMETHODCALLTYPE system_buffer_unmap_lng(LONGLONG address) = 0;
  // DISPID 0xDF
  virtual HRESULT STDMETHODCALLTYPE MaxAudioOutBufferSize(LONG* samples) = 0;
  // DISPID 0xE0
  virtual HRESULT STDMETHODCALLTYPE GetAudioOutBufferFreeSpace(LONG* samples) = 0;
  // DISPID 0xE1
  virtual HRESULT STDMETHODCALLTYPE wait_audio_output_interrupt() = 0;
  // DISPID 0xE2
  virtual HRESULT STDMETHODCALLTYPE InitAudioPlaybackMode() = 0;
  // DISPID 0xE3
  virtual HRESULT STDMETHODCALLTYPE StartAudioPlayback(LONG fieldCount) = 0;
  // DISPID 0xE4
  virtual HRESULT STDMETHODCALLTYPE StopAudioPlayback() = 0;
  // DISPID 0xE5
  virtual HRESULT STDMETHODCALLTYPE WriteAudioSample(LONG nSampleType, LONGLONG pBuffer, LONG nNoSample,
                                                     LONG bFlag) = 0;
  // DISPID 0xE6
  virtual HRESULT STDMETHODCALLTYPE EndAudioPlaybackMode() = 0;
  // DISPID 0xE7
  virtual HRESULT STDMETHODCALLTYPE SetAnalogCardProperty(LONG propType, VARIANT* propValue) = 0;
  // DISPID 0xE8
  virtual HRESULT STDMETHODCALLTYPE GetAnalogCardProperty(LONG propType, VARIANT* propValue) = 0;
  // DISPID 0xE9
  virtual HRESULT STDMETHODCALLTYPE SetCardProperty(LONG propType, VARIANT* propValue) = 0;
  // DISPID 0xEA
  virtual HRESULT STDMETHODCALLTYPE QueryCardProperty(LONG propType, VARIANT* propValue) = 0;
  // DISPID 0x132
  virtual HRESULT STDMETHODCALLTYPE SetCardPropertyUInt32(LONG propType, LONG propValue) = 0;
  // DISPID 0x133
  virtual HRESULT STDMETHODCALLTYPE QueryCardPropertyUInt32(LONG propType, LONG* propValue) = 0;
  // DISPID 0x130
  virtual HRESULT STDMETHODCALLTYPE set_connector_property(LONG video_channel, LONG connector_1,
                                                           LONG conn_property_1, LONG enable_dual_link,
                                                           LONG connector_2, LONG conn_property_2) = 0;
  // DISPID 0xEB
  virtual HRESULT STDMETHODCALLTYPE has_analog_connector(LONG device, LONG* result) = 0;
  // DISPID 0xEC
  virtual HRESULT STDMETHODCALLTYPE has_svideo_input(LONG device, LONG* result) = 0;
  // DISPID 0xED
  virtual HRESULT STDMETHODCALLTYPE has_component_input(LONG device, LONG* result) = 0;
  // DISPID 0xEE
  virtual HRESULT STDMETHODCALLTYPE has_svideo_output(LONG device, LONG* result) = 0;
  // DISPID 0xEF
  virtual HRESULT STDMETHODCALLTYPE has_component_output(LONG device, LONG* result) = 0;
  // DISPID 0xF0
  virtual HRESULT STDMETHODCALLTYPE has_analog_rgb_output(LONG device, LONG* result) = 0;
  // DISPID 0xF1
  virtual HRESULT STDMETHODCALLTYPE has_composite_output(LONG device, LONG* result) = 0;
  // DISPID 0xF2
  virtual HRESULT STDMETHODCALLTYPE has_downconverter_bnc(LONG device, LONG* result) = 0;
  // DISPID 0xF3
  virtual HRESULT STDMETHODCALLTYPE has_onboard_keyer(LONG device, LONG* result) = 0;
  // DISPID 0xF4
  virtual HRESULT STDMETHODCALLTYPE has_duallink_input(LONG device, LONG* result) = 0;
  // DISPID 0xF5
  virtual HRESULT STDMETHODCALLTYPE has_programmable_colorspace_matrix(LONG device, LONG* result) = 0;
  // DISPID 0xF6
  virtual HRESULT STDMETHODCALLTYPE GetHDCardType(LONG device, LONG* result) = 0;
  // DISPID 0xF7
  virtual HRESULT STDMETHODCALLTYPE wait_audio_input_interrupt() = 0;
  // DISPID 0xF8
  virtual HRESULT STDMETHODCALLTYPE InitAudioCaptureMode() = 0;
  // DISPID 0xF9
  virtual HRESULT STDMETHODCALLTYPE StartAudioCapture(LONG fieldCount) = 0;
  // DISPID 0xFA
  virtual HRESULT STDMETHODCALLTYPE StopAudioCapture() = 0;
  // DISPID 0xFB
  virtual HRESULT STDMETHODCALLTYPE ReadAudioSample(LONG map, LONGLONG pBuffer, LONG nNoSample, LONG bFlag,
                                                    LONG* pSamples) = 0;
  // DISPID 0xFC
  virtual HRESULT STDMETHODCALLTYPE EndAudioCaptureMode() = 0;
  // DISPID 0x131
  virtual HRESULT STDMETHODCALLTYPE control_video_scaler(LONG video_channel, LONG nOnlyReadValue,
                                                         FLOAT* srcHeight, FLOAT* srcWidth, FLOAT* srcY,
                                                         FLOAT* srcX, FLOAT* dstHeight, FLOAT* dstWidth,
                                                         FLOAT* dstY, FLOAT* dstX) = 0;
};
TARN_DEFINE_UUIDOF(ILoomsetInterface, IID_ILoomsetInterface)

// The outgoing interface offered by LoomsetInterface (never called by it).
struct ITarnfellEvent : public IDispatch {
  // DISPID 1
  virtual HRESULT STDMETHODCALLTYPE DataReady(LONG pGlobal, LONGLONG pBuffer, LONG Offset, LONG Length,
                                              LONG* Result) = 0;
};
TARN_DEFINE_UUIDOF(ITarnfellEvent, IID_ITarnfellEvent)

// Frame geometry (DISPIDs 1 to 6); every answer is [out, retval].
struct ILoomsetGlobals : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE LoomsetVersion(BSTR* Version) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoomsetGolden(LONG VidFmt, LONG MemFmt, LONG UpdFmt, LONG* Golden) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoomsetLineBytes(LONG VidFmt, LONG MemFmt, LONG* LineBytes) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoomsetFrameBytes(LONG VidFmt, LONG MemFmt, LONG UpdFmt,
                                                      LONG* FrameBytes) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoomsetFrameLines(LONG VidFmt, LONG UpdFmt, LONG* FrameLines) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoomsetLinePixels(LONG VidFmt, LONG* LinePixels) = 0;
};
TARN_DEFINE_UUIDOF(ILoomsetGlobals, IID_ILoomsetGlobals)

extern "C" {
// The core library's geometry functions of the same base name.
__declspec(dllexport) int WINAPI
    LoomsetGoldenCom(unsigned video_mode, unsigned memory_format, unsigned update_format);
__declspec(dllexport) int WINAPI LoomsetLineBytesCom(unsigned video_mode, unsigned memory_format);
__declspec(dllexport) int WINAPI
    LoomsetFrameBytesCom(unsigned video_mode, unsigned memory_format, unsigned update_format);
__declspec(dllexport) int WINAPI LoomsetFrameLinesCom(unsigned video_mode, unsigned update_format);
__declspec(dllexport) int WINAPI LoomsetLinePixelsCom(unsigned video_mode);
}
