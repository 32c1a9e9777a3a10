// CLoomsetInterface: the automation object over one device object of the
// core library, and CLoomsetGlobals, the frame geometry.
#pragma once

#include <Loomset3.h>
#include <atlbase.h>
#include <atlcom.h>

#include <vector>

#include "LoomsetCom.h"
#include "buffer_ranges.h"

// Wraps one device object of the core library for COM clients, so that C++ callers and scripts
// reach the same methods. Numbers go in as LONG, answers come back through pointers, and client
// memory travels as LONGLONG addresses, with a record of known buffers kept beside the device.
// Events leave through a connection point. A second, stateless class answers geometry questions
// that need no device. Both classes use the single-threaded model: reference counts aren't
// interlocked, so a raw interface pointer must stay in the apartment it belongs to.
class ATL_NO_VTABLE CLoomsetInterface : public CComObjectRootEx<CComSingleThreadModel>,
                                        public CComCoClass<CLoomsetInterface, &CLSID_LoomsetInterface>,
                                        public IDispatchImpl<CLoomsetInterface, ILoomsetInterface>,
                                        public IConnectionPointContainerImpl<CLoomsetInterface>,
                                        public IConnectionPointImpl<CLoomsetInterface, &IID_ITarnfellEvent> {
 public:
  // The number must match the REGISTRY_RESOURCE entry for kInterfaceScript in the module's
  // resource map, because registration finds the script by it.
  DECLARE_REGISTRY_RESOURCEID(101)

  BEGIN_COM_MAP(CLoomsetInterface)
  COM_INTERFACE_ENTRY(ILoomsetInterface)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CLoomsetInterface)
  CONNECTION_POINT_ENTRY(IID_ITarnfellEvent)
  END_CONNECTION_POINT_MAP()

  TARN_DECLARE_DISPATCH_TABLE(ILoomsetInterface)

  // Releases the kept event sink, detaches the card, releases the connector
  // handle and deletes the device object.
  void FinalRelease();

  // The late-bound test shows a whole session in order: Initialize, device_enumerate,
  // device_attach, the format and engine settings, video_playback_start, and device_detach at the
  // end.
  STDMETHOD(Initialize)() override;
  // The count is the method's return value for a script, which passes no argument: with two cards
  // on the test bench the result is a VT_I4 of 2.
  STDMETHOD(device_enumerate)(LONG* pDevice) override;
  // Both numbers reach the core's device_attach as given: a script's (1, 0) is recorded there as
  // {1, 0}. Leaving out do_audio in a late-bound call gives DISP_E_BADPARAMCOUNT, as it has no
  // default.
  STDMETHOD(device_attach)(LONG DeviceId, LONG do_audio) override;
  STDMETHOD(device_detach)() override;
  STDMETHOD(device_attach_audio)() override;
  STDMETHOD(device_detach_audio)() override;
  STDMETHOD(device_attach_audio_in)() override;
  STDMETHOD(device_attach_audio_out)() override;
  STDMETHOD(device_detach_audio_out)() override;
  // The capability queries take the card number as an argument instead of using the attached card.
  // A client can therefore compare cards before choosing one; the tests ask about card 2 with
  // nothing attached. The last pointer is the script's return value.
  STDMETHOD(has_timing_adjust)(LONG device, LONG* result) override;
  STDMETHOD(has_vertical_flip)(LONG device, LONG* result) override;
  STDMETHOD(has_half_res)(LONG device, LONG* result) override;
  STDMETHOD(has_dissolve)(LONG device, LONG* result) override;
  STDMETHOD(has_aperture)(LONG device, LONG* result) override;
  STDMETHOD(has_input_sdi)(LONG device, LONG* result) override;
  STDMETHOD(has_output_sdi)(LONG device, LONG* result) override;
  STDMETHOD(has_input_composite)(LONG device, LONG* result) override;
  STDMETHOD(has_output_composite)(LONG device, LONG* result) override;
  STDMETHOD(has_input_yuv)(LONG device, LONG* result) override;
  STDMETHOD(has_output_yuv)(LONG device, LONG* result) override;
  STDMETHOD(has_output_rgb)(LONG device, LONG* result) override;
  STDMETHOD(has_input_svideo)(LONG device, LONG* result) override;
  STDMETHOD(has_output_svideo)(LONG device, LONG* result) override;
  STDMETHOD(has_output_key)(LONG device, LONG* result) override;
  STDMETHOD(has_output_key_v4444)(LONG device, LONG* result) override;
  STDMETHOD(has_letterbox)(LONG device, LONG* result) override;
  STDMETHOD(count_video_mode)(LONG device, LONG* result) override;
  // The index comes before the device, and both reach the core in that order: (1, 2) asks card 2
  // for its entry 1. Swapping them would still compile, since both are LONG.
  STDMETHOD(enum_video_mode)(LONG index, LONG device, LONG* result) override;
  STDMETHOD(count_memory_format)(LONG device, LONG* result) override;
  STDMETHOD(enum_memory_format)(LONG index, LONG device, LONG* result) override;
  STDMETHOD(count_update_method)(LONG device, LONG* result) override;
  STDMETHOD(enum_update_method)(LONG index, LONG device, LONG* result) override;
  STDMETHOD(has_audio_output)(LONG device, LONG* result) override;
  STDMETHOD(has_audio_input)(LONG device, LONG* result) override;
  STDMETHOD(count_audio_input_rate)(LONG device, LONG* result) override;
  STDMETHOD(count_audio_output_rate)(LONG device, LONG* result) override;
  STDMETHOD(enum_audio_input_rate)(LONG index, LONG device, LONG* result) override;
  STDMETHOD(enum_audio_output_rate)(LONG index, LONG device, LONG* result) override;
  STDMETHOD(has_audio_playthru)(LONG device, LONG* result) override;
  STDMETHOD(has_dma_control)(LONG device, LONG* result) override;
  STDMETHOD(has_scaled_rgb)(LONG device, LONG* result) override;
  STDMETHOD(has_video_cardtype)(LONG device, LONG* result) override;
  STDMETHOD(has_video_memory_base)(LONG device, LONG* result) override;
  // The client's address is passed as a LONGLONG because a LONG would cut a 64-bit pointer in
  // half. The method has to turn it back into a pointer, so the number must be an address in the
  // caller's own process.
  STDMETHOD(system_buffer_write)(LONGLONG pPixels, LONG lSize, LONG lOffset, LONG* pResult) override;
  // Same as the plain write but with the buffer named by id. The id sits between size and offset,
  // so a call can't be converted by adding an argument at the end.
  STDMETHOD(system_buffer_write_ex)
  (LONGLONG pPixels, LONG lSize, LONG bufferId, LONG lOffset, LONG* pResult) override;
  STDMETHOD(system_buffer_read_ex)
  (LONGLONG pPixels, LONG lSize, LONG bufferId, LONG lOffset, LONG* pResult) override;
  // The length is in 32-bit words, the unit AudioWordsFit works in, so 1024 stands for 4096 bytes.
  // Passing a byte count would claim four times the memory the client has.
  STDMETHOD(audio_playback_buffer)
  (LONG global, LONGLONG pBuffer, LONG length, LONG chunk, LONG loop) override;
  STDMETHOD(audio_playback_buffer_mono)
  (LONG channel, LONG global, LONGLONG pBuffer, LONG length, LONG chunk, LONG loop) override;
  // The last argument is a flags word here, while the mono form and the plain form have a loop
  // argument in the same place.
  STDMETHOD(audio_playback_buffer_stereo)
  (LONG pair, LONG global, LONGLONG pBuffer, LONG length, LONG chunk, LONG flags) override;
  STDMETHOD(audio_capture_buffer)
  (LONG global, LONGLONG pBuffer, LONG length, LONG chunk, LONG flags) override;
  STDMETHOD(audio_capture_buffer_mono)
  (LONG channel, LONG global, LONGLONG pBuffer, LONG length, LONG chunk, LONG flags) override;
  STDMETHOD(audio_capture_buffer_stereo)
  (LONG pair, LONG global, LONGLONG pBuffer, LONG length, LONG chunk, LONG flags) override;
  STDMETHOD(has_video_memory)(LONG device, LONG* result) override;
  // The mode comes back through a by-reference argument and not as a return value. A script's
  // result stays VT_EMPTY while its own variable receives the mode, for example the one it passed
  // to set_video_output_format.
  STDMETHOD(get_video_output_format)(LONG* mode) override;
  STDMETHOD(system_buffer_read)(LONGLONG pPixels, LONG lSize, LONG lOffset, LONG* pResult) override;
  STDMETHOD(render_buffer_dissolve)(LONG dissolve) override;
  STDMETHOD(device_detach_audio_in)() override;
  STDMETHOD(set_timing_adjust)(LONG h_phase, LONG v_phase) override;
  // This and the other setters declared with LONG* take their value by reference, so a C++ caller
  // needs a LONG variable even for a constant.
  STDMETHOD(set_vertical_flip)(LONG* on) override;
  STDMETHOD(set_output_key)(LONG* on, LONG* v4444, LONG* invert, LONG* white) override;
  STDMETHOD(set_output_key_on)(LONG* on) override;
  STDMETHOD(set_output_key_v4444)(LONG* v4444) override;
  STDMETHOD(set_output_key_invert)(LONG* invert) override;
  STDMETHOD(set_output_key_white)(LONG* white) override;
  STDMETHOD(set_letterbox)(LONG* lines, LONG* black) override;
  STDMETHOD(set_letterbox_lines)(LONG* lines) override;
  STDMETHOD(set_letterbox_black)(LONG* black) override;
  STDMETHOD(set_safearea)(LONG* title, LONG* picture) override;
  STDMETHOD(set_safearea_title)(LONG* title) override;
  STDMETHOD(set_safearea_picture)(LONG* picture) override;
  STDMETHOD(set_output_video)(LONG* enable) override;
  STDMETHOD(set_audio_rate)(LONG* rate) override;
  STDMETHOD(set_audio_playthrough)(LONG* playthrough) override;
  STDMETHOD(wait_output_video_synch)(LONG update_format, LONG* field_count) override;
  STDMETHOD(wait_input_video_synch)(LONG update_format, LONG* field_count) override;
  STDMETHOD(get_output_video_synch_count)(LONG* field_count) override;
  STDMETHOD(set_scaled_rgb)(LONG* on) override;
  STDMETHOD(wait_pci_interrupt)(LONG wait) override;
  STDMETHOD(get_video_input_format)(LONG* mode) override;
  STDMETHOD(get_video_genlock_format)(LONG* mode) override;
  STDMETHOD(set_video_output_format)(LONG* mode) override;
  STDMETHOD(get_video_memory_format)(LONG* format) override;
  STDMETHOD(set_video_memory_format)(LONG* format) override;
  STDMETHOD(get_video_update_format)(LONG* format) override;
  STDMETHOD(set_video_update_format)(LONG* format) override;
  STDMETHOD(get_video_zoom_format)(LONG* format) override;
  STDMETHOD(set_video_zoom_format)(LONG* format) override;
  // The four values come in the same order as the set form takes them, so a client can keep one
  // group of variables to read a style and apply it again.
  STDMETHOD(get_video_framestore_style)(LONG* mode, LONG* memory, LONG* update, LONG* resolution) override;
  STDMETHOD(set_video_framestore_style)(LONG* mode, LONG* memory, LONG* update, LONG* resolution) override;
  STDMETHOD(get_video_engine)(LONG* engine) override;
  // A script may hand over a variable of its own here: the test passes a reference to a VARIANT
  // that holds the engine number as VT_I4.
  STDMETHOD(set_video_engine)(LONG* engine) override;
  // The address handed out is also the key for giving the buffer back, since system_buffer_unmap
  // takes an address and not the id. Buffers a client leaves mapped are still in mapped_, where
  // ForgetBuffers finds them.
  STDMETHOD(system_buffer_map)(LONGLONG* pAddress, LONG bufferId) override;
  STDMETHOD(system_buffer_unmap)(LONGLONG address) override;
  STDMETHOD(render_buffer_count)(LONG* count) override;
  STDMETHOD(render_buffer_update)(LONG bufferId) override;
  STDMETHOD(render_buffer_update_b)(LONG bufferId) override;
  STDMETHOD(render_buffer_dissolve_a_b)(LONG idA, LONG idB, LONG dissolve) override;
  STDMETHOD(render_buffer_map)(LONGLONG* pAddress, LONG bufferId) override;
  STDMETHOD(render_buffer_map_aperture)(LONGLONG* pAddress, LONG bufferId) override;
  // pTable is the numeric address of a table in the client's memory, not an automation array, so
  // no element count travels with it.
  STDMETHOD(render_buffer_map_all)(LONGLONG pTable, LONG* count) override;
  STDMETHOD(render_buffer_map_aperture_all)(LONGLONG pTable, LONG* count) override;
  STDMETHOD(render_buffer_select)(LONG bufferId) override;
  STDMETHOD(render_buffer_capture)(LONG bufferId, LONG on) override;
  STDMETHOD(render_buffer_sizeof)(LONG* count, LONG* length, LONG* actual, LONG* golden) override;
  STDMETHOD(render_buffer_quantise)(LONG on) override;
  STDMETHOD(audio_playback_start)(LONG synch) override;
  STDMETHOD(audio_playback_stop)() override;
  // By the COM rules for input strings the BSTR still belongs to the caller. It must not be freed
  // here, and a name needed after the call returns has to be copied.
  STDMETHOD(audio_playback_stream)(BSTR name, LONG offset, LONG loop) override;
  STDMETHOD(audio_playback_stream_mono)(LONG channel, BSTR name, LONG offset, LONG loop) override;
  STDMETHOD(audio_playback_stream_stereo)(LONG pair, BSTR name, LONG offset, LONG flags) override;
  STDMETHOD(audio_playback_deregister)() override;
  STDMETHOD(audio_playback_deregister_mono)(LONG channel) override;
  STDMETHOD(audio_playback_deregister_stereo)(LONG pair) override;
  STDMETHOD(audio_capture_start)(LONG synch, LONG playthru) override;
  STDMETHOD(audio_capture_stop)() override;
  STDMETHOD(audio_capture_stream)(BSTR name, LONG offset, LONG flags) override;
  STDMETHOD(audio_capture_stream_mono)(LONG channel, BSTR name, LONG offset, LONG flags) override;
  STDMETHOD(audio_capture_stream_stereo)(LONG pair, BSTR name, LONG offset, LONG flags) override;
  STDMETHOD(audio_capture_deregister)() override;
  STDMETHOD(audio_capture_deregister_mono)(LONG channel) override;
  STDMETHOD(audio_capture_deregister_stereo)(LONG pair) override;
  STDMETHOD(audio_playback_threshold)(LONG chunk, LONG snooze) override;
  STDMETHOD(audio_capture_sample_count)(LONG* pCount) override;
  STDMETHOD(audio_capture_sample_count_mono)(LONG lChannel, LONG* pCount) override;
  STDMETHOD(audio_capture_sample_count_stereo)(LONG lPair, LONG* pCount) override;
  STDMETHOD(video_playback_start)(LONG nStep, LONG nLoop) override;
  STDMETHOD(video_playback_stop)(LONG nWait, LONG nFlush) override;
  STDMETHOD(video_playback_flush)() override;
  STDMETHOD(video_playback_flush_A)() override;
  STDMETHOD(video_playback_flush_B)() override;
  // Starts the path of one playback buffer: the client fills the memory at *pAddress, then hands
  // the id from *pBufferId to a present method, or to video_playback_release if the frame isn't
  // wanted.
  STDMETHOD(video_playback_allocate)(LONGLONG* pAddress, LONG* pBufferId, LONG* pUnderrun) override;
  STDMETHOD(video_playback_allocate_ex)(LONGLONG* pAddress, LONG* pBufferId, LONG* pUnderrun) override;
  STDMETHOD(video_playback_release)(LONG lBufferId) override;
  STDMETHOD(video_playback_flush_display)(LONG lUniqueId) override;
  STDMETHOD(video_playback_release_flush)(LONG lBufferId) override;
  // Two different ids meet here. lBufferId names the memory to show, while *pUniqueId names this
  // one presentation and is the kind of id video_playback_flush_display takes. The tests pin this
  // method's dispatch id to 0x77, so its number must not move.
  STDMETHOD(video_playback_present)
  (LONG* pUniqueId, LONG lBufferId, LONG lCount, LONG nKeep, LONG nOdd) override;
  STDMETHOD(video_playback_present_dissolve)
  (LONG* pUniqueId, LONG lBufferId, LONG lCount, LONG lDissolves, LONG nKeep, LONG nOdd) override;
  // The A and B forms mirror each other, and the one difference in their arguments is the synch
  // flag, which names the other channel: nSynchB here, nSynchA there.
  STDMETHOD(video_playback_present_A)
  (LONG* pUniqueId, LONG lBufferId, LONG lCount, LONG lDissolves, LONG nSynchB, LONG nKeep,
   LONG nOdd) override;
  STDMETHOD(video_playback_present_B)
  (LONG* pUniqueId, LONG lBufferId, LONG lCount, LONG lDissolves, LONG nSynchA, LONG nKeep,
   LONG nOdd) override;
  // Takes a single flags word where video_playback_present_dissolve has separate nKeep and nOdd
  // arguments.
  STDMETHOD(video_playback_present_detail)
  (LONG* pUniqueId, LONG lBufferId, LONG lCount, LONG lDissolves, LONG lFlags) override;
  STDMETHOD(video_capture_start)(LONG nStep) override;
  STDMETHOD(video_capture_stop)() override;
  STDMETHOD(video_capture_harvest)(LONGLONG* pAddress, LONG* pBufferId, LONG* pCount, LONG* pFrames) override;
  STDMETHOD(AudioHandlerPlay)(LONG* snooze) override;
  STDMETHOD(set_video_ouput_format)(LONG* mode) override;
  STDMETHOD(device_get_bar)(LONG bar, LONGLONG* pAddress, LONG* pLength) override;
  // The sink arrives as a plain IDispatch, so a script object can be passed. The number returned
  // in EventId is what removeEvent needs later, and the caller must keep it. As an input pointer
  // it is borrowed for the call, so keeping it needs a reference of its own.
  STDMETHOD(addEvent)(IDispatch* inEvent, LONG* EventId) override;
  STDMETHOD(removeEvent)(LONG EventId) override;
  STDMETHOD(system_buffer_write_lng)(LONGLONG pPixels, LONG lSize, LONG lOffset, LONG* pResult) override;
  // The argument order differs from system_buffer_write_ex: the buffer id comes before the size,
  // and there is no pResult. All three numbers are LONG, so the compiler won't catch a mix-up.
  STDMETHOD(system_buffer_write_lng_ex)(LONGLONG pPixels, LONG bufferId, LONG lSize, LONG lOffset) override;
  STDMETHOD(system_buffer_assign_lng)(LONGLONG address, LONG id, LONG length, LONG target) override;
  STDMETHOD(system_buffer_read_lng)(LONGLONG pPixels, LONG lSize, LONG lOffset, LONG* pResult) override;
  STDMETHOD(system_buffer_unmap_lng)(LONGLONG address) override;
  STDMETHOD(MaxAudioOutBufferSize)(LONG* samples) override;
  STDMETHOD(GetAudioOutBufferFreeSpace)(LONG* samples) override;
  STDMETHOD(wait_audio_output_interrupt)() override;
  STDMETHOD(InitAudioPlaybackMode)() override;
  STDMETHOD(StartAudioPlayback)(LONG fieldCount) override;
  STDMETHOD(StopAudioPlayback)() override;
  // nNoSample counts sample frames, not bytes. By the rule AudioSamplesFit uses, 100 frames of two
  // channels need 400 bytes with 16-bit samples and 800 with 32-bit ones.
  STDMETHOD(WriteAudioSample)(LONG nSampleType, LONGLONG pBuffer, LONG nNoSample, LONG bFlag) override;
  STDMETHOD(EndAudioPlaybackMode)() override;
  STDMETHOD(SetAnalogCardProperty)(LONG propType, VARIANT* propValue) override;
  STDMETHOD(GetAnalogCardProperty)(LONG propType, VARIANT* propValue) override;
  STDMETHOD(SetCardProperty)(LONG propType, VARIANT* propValue) override;
  STDMETHOD(QueryCardProperty)(LONG propType, VARIANT* propValue) override;
  // The unsigned 32-bit property travels as a signed LONG with the same bits. Small values look
  // the same on both sides, as 7 does in the test, but 0xFFFFFFFF has to be written as -1 and
  // reads back as -1.
  STDMETHOD(SetCardPropertyUInt32)(LONG propType, LONG propValue) override;
  STDMETHOD(QueryCardPropertyUInt32)(LONG propType, LONG* propValue) override;
  STDMETHOD(set_connector_property)
  (LONG video_channel, LONG connector_1, LONG conn_property_1, LONG enable_dual_link, LONG connector_2,
   LONG conn_property_2) override;
  STDMETHOD(has_analog_connector)(LONG device, LONG* result) override;
  STDMETHOD(has_svideo_input)(LONG device, LONG* result) override;
  STDMETHOD(has_component_input)(LONG device, LONG* result) override;
  STDMETHOD(has_svideo_output)(LONG device, LONG* result) override;
  STDMETHOD(has_component_output)(LONG device, LONG* result) override;
  STDMETHOD(has_analog_rgb_output)(LONG device, LONG* result) override;
  STDMETHOD(has_composite_output)(LONG device, LONG* result) override;
  STDMETHOD(has_downconverter_bnc)(LONG device, LONG* result) override;
  STDMETHOD(has_onboard_keyer)(LONG device, LONG* result) override;
  STDMETHOD(has_duallink_input)(LONG device, LONG* result) override;
  STDMETHOD(has_programmable_colorspace_matrix)(LONG device, LONG* result) override;
  STDMETHOD(GetHDCardType)(LONG device, LONG* result) override;
  STDMETHOD(wait_audio_input_interrupt)() override;
  STDMETHOD(InitAudioCaptureMode)() override;
  STDMETHOD(StartAudioCapture)(LONG fieldCount) override;
  STDMETHOD(StopAudioCapture)() override;
  // Unlike WriteAudioSample, this has a pSamples pointer at the end, so a result can be reported
  // apart from the HRESULT.
  STDMETHOD(ReadAudioSample)(LONG map, LONGLONG pBuffer, LONG nNoSample, LONG bFlag, LONG* pSamples) override;
  STDMETHOD(EndAudioCaptureMode)() override;
  STDMETHOD(control_video_scaler)
  (LONG video_channel, LONG nOnlyReadValue, FLOAT* srcHeight, FLOAT* srcWidth, FLOAT* srcY, FLOAT* srcX,
   FLOAT* dstHeight, FLOAT* dstWidth, FLOAT* dstY, FLOAT* dstX) override;

 private:
  // Suits queries whose number is an answer and not an error code: a 0 from a capability query is
  // stored and still gives S_OK, so a script reads "no" and gets no exception. The value is an
  // argument, so a core call written in its place has already run by the time a null pointer is
  // refused.
  static HRESULT Answer(LONG* out, int value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
  // Suits core calls that return 0 for success. Every other number becomes the same E_FAIL, so 5
  // and -1 can't be told apart by the client. Don't use it for calls that return a count or a
  // size, where nonzero is a good answer.
  static HRESULT Result(int value) { return value == 0 ? S_OK : E_FAIL; }
  // Detaches and deletes the device object and its connector handle.
  void DropDevice();
  // Unmaps the system buffers this object mapped and forgets every buffer.
  void ForgetBuffers();
  // Bytes of one frame buffer in the current settings (0 when unknown).
  uint64_t FrameBytes();
  void NoteFrameBuffer(void* address);
  // The two flags fold four cases into one routine: writing or reading, with the buffer named by
  // id or left to the plain form. buffer_id has a meaning only together with by_id.
  HRESULT Transfer(bool write, LONGLONG pixels, LONG size, LONG offset, bool by_id, LONG buffer_id,
                   LONG* bytes);
  // The aperture flag stands for the one difference between render_buffer_map_all and
  // render_buffer_map_aperture_all, whose arguments are otherwise the same.
  HRESULT MapAll(bool aperture, LONGLONG table, LONG* count);
  // Checks a client's audio buffer of `length` 32-bit words (null passes).
  bool AudioWordsFit(LONGLONG buffer, LONG length) const;
  // Checks a client's audio buffer of `samples` sample frames of the mask's
  // channels, 16-bit samples when flags has 8, else 32-bit.
  bool AudioSamplesFit(LONGLONG buffer, LONG samples, LONG mask, LONG flags) const;

  // Owned through a raw pointer, so nothing frees it by itself; it goes through DropDevice. It
  // starts as null, and code that uses it must allow for that state.
  CLoomset4* device_ = nullptr;
  // Belongs with device_: both start as null and DropDevice gives both up together, so neither
  // should be replaced alone.
  TARN_ATTACH_HANDLE attach_ = nullptr;
  unsigned presents_ = 0;
  // The one advised event sink: its interface, the reserved word, the cookie.
  struct EventSink {
    // A raw pointer, not a smart one, so the reference held on the client's sink has to be
    // released by hand before the struct is deleted.
    ITarnfellEvent* sink;
    LONG reserved;
    // A connection point identifies an advised sink by this number, so it must be kept for as long
    // as the connection lasts; the sink pointer can't end the connection.
    DWORD cookie;
  };
  // Null means no sink is held. There is room for just one, so a new sink can't be stored until
  // the old record has been dealt with.
  EventSink* event_ = nullptr;
  // Clients name memory by bare numbers, so this is the record such a number can be checked
  // against. Its entries lose their meaning when the mappings behind them end, and ForgetBuffers
  // then has to empty it.
  loomsetcom::BufferRanges buffers_;  // every buffer a client may name
  // Kept apart because these buffers need an unmap call, while the others in buffers_ just have to
  // be forgotten. An address that is unmapped early must leave this list too, or it would be
  // unmapped twice.
  std::vector<uint64_t> mapped_;      // the mapped system buffers among them
};

// Has no fields and needs no attached card, so a client can work out frame sizes before it touches
// a device. Its dispatch table marks each method's last pointer as the return value: a script
// calls LoomsetGolden with three arguments and gets the number back.
class ATL_NO_VTABLE CLoomsetGlobals : public CComObjectRootEx<CComSingleThreadModel>,
                                      public CComCoClass<CLoomsetGlobals, &CLSID_LoomsetGlobals>,
                                      public IDispatchImpl<CLoomsetGlobals, ILoomsetGlobals> {
 public:
  // Must match the REGISTRY_RESOURCE entry for kGlobalsScript, as 101 does for the other class.
  DECLARE_REGISTRY_RESOURCEID(102)

  BEGIN_COM_MAP(CLoomsetGlobals)
  COM_INTERFACE_ENTRY(ILoomsetGlobals)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  TARN_BEGIN_DISPATCH_TABLE(ILoomsetGlobals)
  TARN_DISPATCH_RETVAL(ILoomsetGlobals, LoomsetVersion, 1)
  TARN_DISPATCH_RETVAL(ILoomsetGlobals, LoomsetGolden, 2)
  TARN_DISPATCH_RETVAL(ILoomsetGlobals, LoomsetLineBytes, 3)
  TARN_DISPATCH_RETVAL(ILoomsetGlobals, LoomsetFrameBytes, 4)
  TARN_DISPATCH_RETVAL(ILoomsetGlobals, LoomsetFrameLines, 5)
  TARN_DISPATCH_RETVAL(ILoomsetGlobals, LoomsetLinePixels, 6)
  TARN_END_DISPATCH_TABLE()

  STDMETHOD(LoomsetVersion)(BSTR* Version) override;
  // The formats are LONG here and are cast to unsigned for the core, which keeps the bits, so a
  // negative argument arrives as a large number. A new method needs a dispatch entry with its own
  // id and a higher count in the type library table.
  STDMETHOD(LoomsetGolden)(LONG VidFmt, LONG MemFmt, LONG UpdFmt, LONG* Golden) override;
  STDMETHOD(LoomsetLineBytes)(LONG VidFmt, LONG MemFmt, LONG* LineBytes) override;
  STDMETHOD(LoomsetFrameBytes)(LONG VidFmt, LONG MemFmt, LONG UpdFmt, LONG* FrameBytes) override;
  STDMETHOD(LoomsetFrameLines)(LONG VidFmt, LONG UpdFmt, LONG* FrameLines) override;
  STDMETHOD(LoomsetLinePixels)(LONG VidFmt, LONG* LinePixels) override;
};
