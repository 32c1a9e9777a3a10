// The methods that forward to one device slot with their arguments as they
// are: queries store the answer and succeed; the others succeed when the
// device answers 0.
#include "device_slots.h"
#include "loomset_interface.h"

using loomsetcom::In;
using loomsetcom::InOut;

// Unlike device_attach_audio, which drops the answer, this one reports a refusal by the device to
// the caller. The slot number and the name beside it belong together in each call here, so change
// them as a pair.
STDMETHODIMP CLoomsetInterface::device_attach_audio_in() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(5, device_attach_audio_in)());
}

STDMETHODIMP CLoomsetInterface::device_attach_audio_out() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(7, device_attach_audio_out)());
}

// Counterpart of slot 7. The input side has its own pair, slots 5 and 6, so detaching output makes
// no call for input.
STDMETHODIMP CLoomsetInterface::device_detach_audio_out() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(8, device_detach_audio_out)());
}

// The device's return value is the data here, not a status. An answer of 0 is stored as 0 and is
// not a failure, so callers must read result and not judge by the HRESULT alone.
STDMETHODIMP CLoomsetInterface::has_timing_adjust(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(10, has_timing_adjust)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_vertical_flip(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(11, has_vertical_flip)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_half_res(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(12, has_half_res)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_dissolve(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(13, has_dissolve)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_aperture(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(14, has_aperture)(In{device}));
}

// Input and output are asked through separate slots, 15 and 16 for this pair, so one answer says
// nothing about the other.
STDMETHODIMP CLoomsetInterface::has_input_sdi(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(15, has_input_sdi)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_output_sdi(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(16, has_output_sdi)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_input_composite(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(17, has_input_composite)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_output_composite(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(18, has_output_composite)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_input_yuv(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(19, has_input_yuv)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_output_yuv(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(20, has_output_yuv)(In{device}));
}

// This one stands alone: there is no matching RGB input query among its neighbours, and slot 22
// already belongs to the next connector.
STDMETHODIMP CLoomsetInterface::has_output_rgb(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(21, has_output_rgb)(In{device}));
}

// Not the same query as has_svideo_input, which asks slot 4 of the DEVICE4 numbering. The two
// names are easy to swap.
STDMETHODIMP CLoomsetInterface::has_input_svideo(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(22, has_input_svideo)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_output_svideo(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(23, has_output_svideo)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_output_key(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(24, has_output_key)(In{device}));
}

// Asked through a slot of its own, 25, so a caller that needs this format must not rely on
// has_output_key, slot 24.
STDMETHODIMP CLoomsetInterface::has_output_key_v4444(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(25, has_output_key_v4444)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_letterbox(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(26, has_letterbox)(In{device}));
}

// The count is the slot's return value, so a device with nothing to list stores 0 and the call
// still succeeds.
STDMETHODIMP CLoomsetInterface::count_video_mode(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(30, count_video_mode)(In{device}));
}

// Index comes first and device second. Both are LONG, so swapped arguments compile and simply ask
// about something else. The other enum methods below keep the same order.
STDMETHODIMP CLoomsetInterface::enum_video_mode(LONG index, LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(31, enum_video_mode)(In{index}, In{device}));
}

STDMETHODIMP CLoomsetInterface::count_memory_format(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(32, count_memory_format)(In{device}));
}

// Goes with count_memory_format, as slot 33 goes with 32; the counts and enums are laid out as
// neighbouring slots from 30 to 35.
STDMETHODIMP CLoomsetInterface::enum_memory_format(LONG index, LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(33, enum_memory_format)(In{index}, In{device}));
}

STDMETHODIMP CLoomsetInterface::count_update_method(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(34, count_update_method)(In{device}));
}

// The enumerated value itself is stored, so this method has no separate signal for an index past
// the end: what the device answers is what the caller reads.
STDMETHODIMP CLoomsetInterface::enum_update_method(LONG index, LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(35, enum_update_method)(In{index}, In{device}));
}

// Output is slot 37 and input is slot 36, the reverse of the order in which the two methods stand
// here.
STDMETHODIMP CLoomsetInterface::has_audio_output(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(37, has_audio_output)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_audio_input(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(36, has_audio_input)(In{device}));
}

// For the rates, input has the lower number in both pairs: 38 and 39 for the counts, 40 and 41 for
// the enums.
STDMETHODIMP CLoomsetInterface::count_audio_input_rate(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(38, count_audio_input_rate)(In{device}));
}

STDMETHODIMP CLoomsetInterface::count_audio_output_rate(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(39, count_audio_output_rate)(In{device}));
}

STDMETHODIMP CLoomsetInterface::enum_audio_input_rate(LONG index, LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(40, enum_audio_input_rate)(In{index}, In{device}));
}

// The index belongs to the list counted by count_audio_output_rate, not to the input list, which
// has its own count.
STDMETHODIMP CLoomsetInterface::enum_audio_output_rate(LONG index, LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(41, enum_audio_output_rate)(In{index}, In{device}));
}

STDMETHODIMP CLoomsetInterface::has_audio_playthru(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(42, has_audio_playthru)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_dma_control(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(43, has_dma_control)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_scaled_rgb(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(44, has_scaled_rgb)(In{device}));
}

// The answer is a value despite the has_ prefix, so compare it with the value wanted instead of
// testing it for true. This and the next two methods use slots 29, 28 and 27, in falling order.
STDMETHODIMP CLoomsetInterface::has_video_cardtype(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(29, has_video_cardtype)(In{device}));
}

// The answer is stored in a LONG, so a value with the top bit set reads as negative.
STDMETHODIMP CLoomsetInterface::has_video_memory_base(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(28, has_video_memory_base)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_video_memory(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(27, has_video_memory)(In{device}));
}

// The format comes back through mode while the slot's return value is the status. That is the
// opposite of the has_ queries, where the return value is the data.
STDMETHODIMP CLoomsetInterface::get_video_output_format(LONG* mode) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(70, get_video_output_format)(InOut{mode}));
}

// Takes just the dissolve amount and names no buffers; render_buffer_dissolve_a_b is the form that
// passes both ids.
STDMETHODIMP CLoomsetInterface::render_buffer_dissolve(LONG dissolve) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(92, render_buffer_dissolve)(In{dissolve}));
}

// Slot 6, the other half of device_attach_audio_in at slot 5.
STDMETHODIMP CLoomsetInterface::device_detach_audio_in() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(6, device_detach_audio_in)());
}

// Both phases travel in one call and by value, so a caller who wants to change one must also
// supply the other.
STDMETHODIMP CLoomsetInterface::set_timing_adjust(LONG h_phase, LONG v_phase) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(45, set_timing_adjust)(In{h_phase}, In{v_phase}));
}

// The setting is passed by pointer, as in most setters below. The device is given the caller's
// variable and not a copy, so a caller should read it again afterwards and not assume that it is
// unchanged.
STDMETHODIMP CLoomsetInterface::set_vertical_flip(LONG* on) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(46, set_vertical_flip)(InOut{on}));
}

// Sets four values in one device call. Slots 48 to 51 below set them one at a time, in the same
// order as the parameters here: on, v4444, invert, white.
STDMETHODIMP CLoomsetInterface::set_output_key(LONG* on, LONG* v4444, LONG* invert, LONG* white) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(47, set_output_key)(InOut{on}, InOut{v4444}, InOut{invert}, InOut{white}));
}

STDMETHODIMP CLoomsetInterface::set_output_key_on(LONG* on) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(48, set_output_key_on)(InOut{on}));
}

// Passes one value to slot 49 and leaves the other three key settings out of the call.
STDMETHODIMP CLoomsetInterface::set_output_key_v4444(LONG* v4444) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(49, set_output_key_v4444)(InOut{v4444}));
}

STDMETHODIMP CLoomsetInterface::set_output_key_invert(LONG* invert) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(50, set_output_key_invert)(InOut{invert}));
}

STDMETHODIMP CLoomsetInterface::set_output_key_white(LONG* white) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(51, set_output_key_white)(InOut{white}));
}

// Combined form of the next two methods: slot 52 takes both values, 53 the lines and 54 the black.
STDMETHODIMP CLoomsetInterface::set_letterbox(LONG* lines, LONG* black) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(52, set_letterbox)(InOut{lines}, InOut{black}));
}

STDMETHODIMP CLoomsetInterface::set_letterbox_lines(LONG* lines) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(53, set_letterbox_lines)(InOut{lines}));
}

STDMETHODIMP CLoomsetInterface::set_letterbox_black(LONG* black) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(54, set_letterbox_black)(InOut{black}));
}

// Follows the letterbox pattern: slot 55 takes both values, 56 the title and 57 the picture.
STDMETHODIMP CLoomsetInterface::set_safearea(LONG* title, LONG* picture) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(55, set_safearea)(InOut{title}, InOut{picture}));
}

STDMETHODIMP CLoomsetInterface::set_safearea_title(LONG* title) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(56, set_safearea_title)(InOut{title}));
}

STDMETHODIMP CLoomsetInterface::set_safearea_picture(LONG* picture) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(57, set_safearea_picture)(InOut{picture}));
}

STDMETHODIMP CLoomsetInterface::set_output_video(LONG* enable) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(58, set_output_video)(InOut{enable}));
}

// The rate goes down by pointer, so after success the variable is the place to look for a rate
// adjusted by the device.
STDMETHODIMP CLoomsetInterface::set_audio_rate(LONG* rate) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(59, set_audio_rate)(InOut{rate}));
}

STDMETHODIMP CLoomsetInterface::set_audio_playthrough(LONG* playthrough) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(60, set_audio_playthrough)(InOut{playthrough}));
}

// The format is an input by value, while field_count is handed over by pointer. The HRESULT
// carries the status, so the count must be read from the variable.
STDMETHODIMP CLoomsetInterface::wait_output_video_synch(LONG update_format, LONG* field_count) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(61, wait_output_video_synch)(In{update_format}, InOut{field_count}));
}

// Slot 66, not 62: the input wait does not directly follow the output wait in the device's
// numbering.
STDMETHODIMP CLoomsetInterface::wait_input_video_synch(LONG update_format, LONG* field_count) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(66, wait_input_video_synch)(In{update_format}, InOut{field_count}));
}

// Has no format argument, unlike the wait at slot 61, and hands the count back through the
// pointer.
STDMETHODIMP CLoomsetInterface::get_output_video_synch_count(LONG* field_count) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(62, get_output_video_synch_count)(InOut{field_count}));
}

STDMETHODIMP CLoomsetInterface::set_scaled_rgb(LONG* on) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(63, set_scaled_rgb)(InOut{on}));
}

// The argument goes by value and nothing is handed back except the status.
STDMETHODIMP CLoomsetInterface::wait_pci_interrupt(LONG wait) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(64, wait_pci_interrupt)(In{wait}));
}

// The three format getters use slots 68, 69 and 70 for input, genlock and output. The output one
// stands further up, apart from these two.
STDMETHODIMP CLoomsetInterface::get_video_input_format(LONG* mode) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(68, get_video_input_format)(InOut{mode}));
}

STDMETHODIMP CLoomsetInterface::get_video_genlock_format(LONG* mode) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(69, get_video_genlock_format)(InOut{mode}));
}

// Shares slot 71 with set_video_ouput_format further down, so a change to the arguments or the
// slot has to be made in both.
STDMETHODIMP CLoomsetInterface::set_video_output_format(LONG* mode) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(71, set_video_output_format)(InOut{mode}));
}

// From here to the zoom format the getter has the even slot and the setter the next odd one: 72
// and 73, 74 and 75, 76 and 77.
STDMETHODIMP CLoomsetInterface::get_video_memory_format(LONG* format) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(72, get_video_memory_format)(InOut{format}));
}

STDMETHODIMP CLoomsetInterface::set_video_memory_format(LONG* format) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(73, set_video_memory_format)(InOut{format}));
}

STDMETHODIMP CLoomsetInterface::get_video_update_format(LONG* format) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(74, get_video_update_format)(InOut{format}));
}

STDMETHODIMP CLoomsetInterface::set_video_update_format(LONG* format) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(75, set_video_update_format)(InOut{format}));
}

STDMETHODIMP CLoomsetInterface::get_video_zoom_format(LONG* format) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(76, get_video_zoom_format)(InOut{format}));
}

STDMETHODIMP CLoomsetInterface::set_video_zoom_format(LONG* format) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(77, set_video_zoom_format)(InOut{format}));
}

// Reads four settings in one call. The order mode, memory, update, resolution is shared with the
// setter, so the same four variables can be passed to both.
STDMETHODIMP CLoomsetInterface::get_video_framestore_style(LONG* mode, LONG* memory, LONG* update,
                                                           LONG* resolution) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(78, get_video_framestore_style)(InOut{mode}, InOut{memory}, InOut{update},
                                                            InOut{resolution}));
}

// Takes the four settings together in one device call, where the separate setters at slots 71, 73
// and 75 take one value each.
STDMETHODIMP CLoomsetInterface::set_video_framestore_style(LONG* mode, LONG* memory, LONG* update,
                                                           LONG* resolution) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(79, set_video_framestore_style)(InOut{mode}, InOut{memory}, InOut{update},
                                                            InOut{resolution}));
}

STDMETHODIMP CLoomsetInterface::get_video_engine(LONG* engine) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(80, get_video_engine)(InOut{engine}));
}

STDMETHODIMP CLoomsetInterface::set_video_engine(LONG* engine) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(81, set_video_engine)(InOut{engine}));
}

// The count arrives through the pointer and the slot's return value is a status, so a nonzero
// return is a failure. In count_video_mode it is the other way round and the return value is the
// count.
STDMETHODIMP CLoomsetInterface::render_buffer_count(LONG* count) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(89, render_buffer_count)(InOut{count}));
}

STDMETHODIMP CLoomsetInterface::render_buffer_update(LONG bufferId) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(90, render_buffer_update)(In{bufferId}));
}

// Takes a buffer id just as render_buffer_update does, but goes to slot 91 instead of 90.
STDMETHODIMP CLoomsetInterface::render_buffer_update_b(LONG bufferId) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(91, render_buffer_update_b)(In{bufferId}));
}

// The two ids are plain LONGs in the order A, B. Swapping them compiles and hands the device the
// buffers the other way round.
STDMETHODIMP CLoomsetInterface::render_buffer_dissolve_a_b(LONG idA, LONG idB, LONG dissolve) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(93, render_buffer_dissolve_a_b)(In{idA}, In{idB}, In{dissolve}));
}

STDMETHODIMP CLoomsetInterface::render_buffer_select(LONG bufferId) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(98, render_buffer_select)(In{bufferId}));
}

// One method both switches capture on and off for a buffer; the on argument decides, so there is
// no separate method for ending it.
STDMETHODIMP CLoomsetInterface::render_buffer_capture(LONG bufferId, LONG on) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(99, render_buffer_capture)(In{bufferId}, In{on}));
}

// Fills four values with one call. They are of the same type, so nothing but the order count,
// length, actual, golden tells them apart.
STDMETHODIMP CLoomsetInterface::render_buffer_sizeof(LONG* count, LONG* length, LONG* actual, LONG* golden) {
  if (!device_) return E_UNEXPECTED;
  return Result(
      DEVICE_SLOT(100, render_buffer_sizeof)(InOut{count}, InOut{length}, InOut{actual}, InOut{golden}));
}

STDMETHODIMP CLoomsetInterface::render_buffer_quantise(LONG on) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(101, render_buffer_quantise)(In{on}));
}

// Playback audio slots have capture twins 12 higher: start 102 and 114, stop 103 and 115, streams
// 104 to 106 and 116 to 118, deregister 110 to 112 and 122 to 124. The stream methods are in
// interface_device.cpp because their names must be converted first.
STDMETHODIMP CLoomsetInterface::audio_playback_start(LONG synch) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(102, audio_playback_start)(In{synch}));
}

STDMETHODIMP CLoomsetInterface::audio_playback_stop() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(103, audio_playback_stop)());
}

// Comes in the same three forms as the stream calls: no selector here, a channel for mono and a
// pair for stereo.
STDMETHODIMP CLoomsetInterface::audio_playback_deregister() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(110, audio_playback_deregister)());
}

STDMETHODIMP CLoomsetInterface::audio_playback_deregister_mono(LONG channel) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(111, audio_playback_deregister_mono)(In{channel}));
}

// Takes a pair where the mono form takes a channel. Both are LONG, so the compiler cannot catch
// one passed for the other.
STDMETHODIMP CLoomsetInterface::audio_playback_deregister_stereo(LONG pair) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(112, audio_playback_deregister_stereo)(In{pair}));
}

// Has a second argument, playthru, that audio_playback_start lacks, although the two slots are
// otherwise twins.
STDMETHODIMP CLoomsetInterface::audio_capture_start(LONG synch, LONG playthru) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(114, audio_capture_start)(In{synch}, In{playthru}));
}

STDMETHODIMP CLoomsetInterface::audio_capture_stop() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(115, audio_capture_stop)());
}

STDMETHODIMP CLoomsetInterface::audio_capture_deregister() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(122, audio_capture_deregister)());
}

// Twin of the mono playback form at slot 111; it makes no call for playback, which has to be
// deregistered separately.
STDMETHODIMP CLoomsetInterface::audio_capture_deregister_mono(LONG channel) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(123, audio_capture_deregister_mono)(In{channel}));
}

STDMETHODIMP CLoomsetInterface::audio_capture_deregister_stereo(LONG pair) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(124, audio_capture_deregister_stereo)(In{pair}));
}

STDMETHODIMP CLoomsetInterface::audio_playback_threshold(LONG chunk, LONG snooze) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(125, audio_playback_threshold)(In{chunk}, In{snooze}));
}

// Does not touch presents_. The field alternation is restarted by video_playback_start, not by a
// stop.
STDMETHODIMP CLoomsetInterface::video_playback_stop(LONG nWait, LONG nFlush) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(131, video_playback_stop)(In{nWait}, In{nFlush}));
}

// Leaves presents_ alone as well, so after a flush the next video_playback_present goes on
// alternating: if the last one sent 0, the next sends 1.
STDMETHODIMP CLoomsetInterface::video_playback_flush() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(132, video_playback_flush)());
}

// Slots 133 and 134 are separate calls for A and B; this method makes just the first.
STDMETHODIMP CLoomsetInterface::video_playback_flush_A() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(133, video_playback_flush_A)());
}

STDMETHODIMP CLoomsetInterface::video_playback_flush_B() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(134, video_playback_flush_B)());
}

// Takes a buffer id, as the present calls do, not the unique id that they carry through pUniqueId.
STDMETHODIMP CLoomsetInterface::video_playback_release(LONG lBufferId) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(136, video_playback_release)(In{lBufferId}));
}

// The odd one out among its neighbours: it takes a unique id, while the release methods on either
// side take a buffer id. Both are LONG, so a mix-up compiles.
STDMETHODIMP CLoomsetInterface::video_playback_flush_display(LONG lUniqueId) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(137, video_playback_flush_display)(In{lUniqueId}));
}

// A single device slot, 138, not a release at 136 followed by a flush made from here.
STDMETHODIMP CLoomsetInterface::video_playback_release_flush(LONG lBufferId) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(138, video_playback_release_flush)(In{lBufferId}));
}

// Sends the caller's nOdd as it is and does not advance presents_, unlike video_playback_present.
// After a start, a plain present sends 0, this call sends whatever nOdd says, and the next plain
// present sends 1.
STDMETHODIMP CLoomsetInterface::video_playback_present_dissolve(LONG* pUniqueId, LONG lBufferId, LONG lCount,
                                                                LONG lDissolves, LONG nKeep, LONG nOdd) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(140, video_playback_present_dissolve)(InOut{pUniqueId}, In{lBufferId}, In{lCount},
                                                                  In{lDissolves}, In{nKeep}, In{nOdd}));
}

// The fifth argument is nSynchB, the link to the other side; present_B has nSynchA in the same
// place. Six LONGs follow the pointer, so keep the order when editing. As with the dissolve form,
// nOdd is the caller's.
STDMETHODIMP CLoomsetInterface::video_playback_present_A(LONG* pUniqueId, LONG lBufferId, LONG lCount,
                                                         LONG lDissolves, LONG nSynchB, LONG nKeep,
                                                         LONG nOdd) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(141, video_playback_present_A)(InOut{pUniqueId}, In{lBufferId}, In{lCount},
                                                           In{lDissolves}, In{nSynchB}, In{nKeep}, In{nOdd}));
}

// Mirror of present_A with slot 142 and nSynchA. A change to the argument list of one usually
// belongs in the other.
STDMETHODIMP CLoomsetInterface::video_playback_present_B(LONG* pUniqueId, LONG lBufferId, LONG lCount,
                                                         LONG lDissolves, LONG nSynchA, LONG nKeep,
                                                         LONG nOdd) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(142, video_playback_present_B)(InOut{pUniqueId}, In{lBufferId}, In{lCount},
                                                           In{lDissolves}, In{nSynchA}, In{nKeep}, In{nOdd}));
}

// Takes a single lFlags where the other forms take nKeep and nOdd, and it neither reads nor
// advances presents_.
STDMETHODIMP CLoomsetInterface::video_playback_present_detail(LONG* pUniqueId, LONG lBufferId, LONG lCount,
                                                              LONG lDissolves, LONG lFlags) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(143, video_playback_present_detail)(InOut{pUniqueId}, In{lBufferId}, In{lCount},
                                                                In{lDissolves}, In{lFlags}));
}

// Has no loop argument, unlike video_playback_start, and does not reset presents_, so starting a
// capture does not disturb the alternation of a running playback.
STDMETHODIMP CLoomsetInterface::video_capture_start(LONG nStep) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(144, video_capture_start)(In{nStep}));
}

STDMETHODIMP CLoomsetInterface::video_capture_stop() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(145, video_capture_stop)());
}

// Slot 113 lies between the last playback deregister, 112, and the capture start, 114, so it
// breaks neither run.
STDMETHODIMP CLoomsetInterface::AudioHandlerPlay(LONG* snooze) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(113, AudioHandlerPlay)(InOut{snooze}));
}

// The spelling is part of the interface that callers see, so it must stay. The slot is the one
// used by set_video_output_format, and both names have the same effect.
STDMETHODIMP CLoomsetInterface::set_video_ouput_format(LONG* mode) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(71, set_video_output_format)(InOut{mode}));
}

// The size comes back through the pointer and the return value is the status, as with the free
// space at slot 175.
STDMETHODIMP CLoomsetInterface::MaxAudioOutBufferSize(LONG* samples) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(174, MaxAudioOutBufferSize)(InOut{samples}));
}

STDMETHODIMP CLoomsetInterface::GetAudioOutBufferFreeSpace(LONG* samples) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(175, GetAudioOutBufferFreeSpace)(InOut{samples}));
}

STDMETHODIMP CLoomsetInterface::wait_audio_output_interrupt() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(176, wait_audio_output_interrupt)());
}

// The playback mode calls use slots 177, 178, 179 and then 181. The end call is not the slot right
// after the stop, so do not renumber it to close the gap.
STDMETHODIMP CLoomsetInterface::InitAudioPlaybackMode() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(177, InitAudioPlaybackMode)());
}

// The field count goes by value, so the device cannot hand back a different one.
STDMETHODIMP CLoomsetInterface::StartAudioPlayback(LONG fieldCount) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(178, StartAudioPlayback)(In{fieldCount}));
}

STDMETHODIMP CLoomsetInterface::StopAudioPlayback() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(179, StopAudioPlayback)());
}

STDMETHODIMP CLoomsetInterface::EndAudioPlaybackMode() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE_SLOT(181, EndAudioPlaybackMode)());
}

// DEVICE4_SLOT counts from 0 again in a numbering of its own: its slot 0 is this method, while
// DEVICE_SLOT 0 is device_enumerate. Using the wrong macro with a right number reaches another
// method. The caller's VARIANT is passed untouched, tag included, where SetCardProperty builds a
// new one.
STDMETHODIMP CLoomsetInterface::SetAnalogCardProperty(LONG propType, VARIANT* propValue) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE4_SLOT(0, SetAnalogCardProperty)(In{propType}, propValue));
}

// Same slot as QueryCardPropertyUInt32, but the device sees the tag the caller put in the VARIANT,
// not a preset VT_UI4, and the answer stays in the VARIANT without conversion.
STDMETHODIMP CLoomsetInterface::QueryCardProperty(LONG propType, VARIANT* propValue) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE4_SLOT(18, QueryCardProperty)(In{propType}, propValue));
}

STDMETHODIMP CLoomsetInterface::has_analog_connector(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE4_SLOT(3, has_analog_connector)(In{device}));
}

// Separate from has_input_svideo at DEVICE_SLOT 22; a caller should not take the answer of one for
// the other.
STDMETHODIMP CLoomsetInterface::has_svideo_input(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE4_SLOT(4, has_svideo_input)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_component_input(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE4_SLOT(5, has_component_input)(In{device}));
}

// Slot 7, not 6: the outputs do not continue directly from the component input at 5.
STDMETHODIMP CLoomsetInterface::has_svideo_output(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE4_SLOT(7, has_svideo_output)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_component_output(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE4_SLOT(8, has_component_output)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_analog_rgb_output(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE4_SLOT(9, has_analog_rgb_output)(In{device}));
}

// Separate from has_output_composite, which asks DEVICE_SLOT 18.
STDMETHODIMP CLoomsetInterface::has_composite_output(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE4_SLOT(10, has_composite_output)(In{device}));
}

// Back to the DEVICE_SLOT numbering for this and the next four queries; the DEVICE4 run resumes
// with the audio capture calls.
STDMETHODIMP CLoomsetInterface::has_downconverter_bnc(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(155, has_downconverter_bnc)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_onboard_keyer(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(156, has_onboard_keyer)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_duallink_input(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(157, has_duallink_input)(In{device}));
}

STDMETHODIMP CLoomsetInterface::has_programmable_colorspace_matrix(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(158, has_programmable_colorspace_matrix)(In{device}));
}

// The answer is a type value, so 0 is stored like the others and the call still returns S_OK.
STDMETHODIMP CLoomsetInterface::GetHDCardType(LONG device, LONG* result) {
  if (!device_) return E_UNEXPECTED;
  return Answer(result, DEVICE_SLOT(173, GetHDCardType)(In{device}));
}

// Counterpart of wait_audio_output_interrupt, but in the other numbering: 11 in DEVICE4_SLOT
// against 176 in DEVICE_SLOT.
STDMETHODIMP CLoomsetInterface::wait_audio_input_interrupt() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE4_SLOT(11, wait_audio_input_interrupt)());
}

STDMETHODIMP CLoomsetInterface::InitAudioCaptureMode() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE4_SLOT(12, InitAudioCaptureMode)());
}

// Takes a field count like StartAudioPlayback, and is unrelated to audio_capture_start, which uses
// slot 114 and other arguments.
STDMETHODIMP CLoomsetInterface::StartAudioCapture(LONG fieldCount) {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE4_SLOT(13, StartAudioCapture)(In{fieldCount}));
}

STDMETHODIMP CLoomsetInterface::StopAudioCapture() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE4_SLOT(14, StopAudioCapture)());
}

// Slot 16, not 15: the same gap between stop and end as in playback, where 179 is followed by 181.
STDMETHODIMP CLoomsetInterface::EndAudioCaptureMode() {
  if (!device_) return E_UNEXPECTED;
  return Result(DEVICE4_SLOT(16, EndAudioCaptureMode)());
}
