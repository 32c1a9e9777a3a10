// The slot table of CLoomset: each operation's name and member pointer, in
// slot order. Only code that forwards by slot number (and the tests of the
// slot order) includes this; the table is costly to compile.
#pragma once

#include <tuple>

#include "Loomset.h"

namespace loomset {

// One entry of a slot table: the operation's name and its member pointer.
template <class Method>
struct Slot {
  // Text of the operation as spelled by the slot macros, which build it with the preprocessor's #
  // operator. It therefore points at a string literal with static storage: nobody frees it, and it
  // stays valid for the whole run. The name plays no part in selecting a slot; only the entry's
  // position in the table does that.
  const char* name;
  // The pointer carries the operation's full signature in its type, so operations with different
  // parameters give different Slot types. That is why the table is a std::tuple and not an array,
  // and why the index must be a compile-time constant. It holds no object: a caller supplies one,
  // as in (object.*std::get<9>(kCLoomsetSlots).method)(...), which calls device_get_bar.
  Method method;
};
// Deduces Method from the argument, so a table entry never has to spell out a member pointer type.
// Deduction needs a single candidate: if an operation name were overloaded in its class, &cls::op
// would not identify one function and the entry would fail to compile. It is constexpr because the
// table that calls it is a constexpr variable.
template <class Method>
constexpr Slot<Method> MakeSlot(const char* name, Method method) {
  // Aggregate initialisation fills the members by position, so these two values must stay in the
  // order in which Slot declares them, name first and then method.
  return Slot<Method>{name, method};
}

}  // namespace loomset

// Uses op twice, once as text and once as a member, so the stored name and the pointer cannot
// drift apart: LOOMSET_SLOT(CLoomset, device_attach) becomes ::loomset::MakeSlot("device_attach",
// &CLoomset::device_attach). The leading ::loomset:: is needed because the table below stands
// outside that namespace. A misspelt operation is a compile error, since the class has no such
// member.
#define LOOMSET_SLOT(cls, op) ::loomset::MakeSlot(#op, &cls::op)
// Fixes the class to CLoomset so that table entries name only the operation. Going through this
// extra macro also means that an op which is itself a defined macro is expanded before
// LOOMSET_SLOT turns it into text, so the name and the member pointer both use the expanded
// spelling.
#define LOOMSET_CSLOT(op) LOOMSET_SLOT(CLoomset, op)

// The CLoomset operations in slot order: std::get<N>(kCLoomsetSlots).method
// is slot N. A caller forwarding by slot number uses this table.
inline constexpr auto kCLoomsetSlots = std::make_tuple(
    LOOMSET_CSLOT(device_enumerate), LOOMSET_CSLOT(device_attach), LOOMSET_CSLOT(device_detach),
    LOOMSET_CSLOT(device_attach_audio), LOOMSET_CSLOT(device_detach_audio), LOOMSET_CSLOT(device_attach_audio_in),
    LOOMSET_CSLOT(device_detach_audio_in), LOOMSET_CSLOT(device_attach_audio_out),
    LOOMSET_CSLOT(device_detach_audio_out), LOOMSET_CSLOT(device_get_bar),
    // 10
    LOOMSET_CSLOT(has_timing_adjust), LOOMSET_CSLOT(has_vertical_flip), LOOMSET_CSLOT(has_half_res),
    LOOMSET_CSLOT(has_dissolve), LOOMSET_CSLOT(has_aperture), LOOMSET_CSLOT(has_input_sdi),
    LOOMSET_CSLOT(has_output_sdi), LOOMSET_CSLOT(has_input_composite), LOOMSET_CSLOT(has_output_composite),
    LOOMSET_CSLOT(has_input_yuv),
    // 20
    LOOMSET_CSLOT(has_output_yuv), LOOMSET_CSLOT(has_output_rgb), LOOMSET_CSLOT(has_input_svideo),
    LOOMSET_CSLOT(has_output_svideo), LOOMSET_CSLOT(has_output_key), LOOMSET_CSLOT(has_output_key_v4444),
    LOOMSET_CSLOT(has_letterbox), LOOMSET_CSLOT(has_video_memory), LOOMSET_CSLOT(has_video_memory_base),
    LOOMSET_CSLOT(has_video_cardtype),
    // 30
    LOOMSET_CSLOT(count_video_mode), LOOMSET_CSLOT(enum_video_mode), LOOMSET_CSLOT(count_memory_format),
    LOOMSET_CSLOT(enum_memory_format), LOOMSET_CSLOT(count_update_method), LOOMSET_CSLOT(enum_update_method),
    LOOMSET_CSLOT(has_audio_input), LOOMSET_CSLOT(has_audio_output), LOOMSET_CSLOT(count_audio_input_rate),
    LOOMSET_CSLOT(count_audio_output_rate),
    // 40
    LOOMSET_CSLOT(enum_audio_input_rate), LOOMSET_CSLOT(enum_audio_output_rate), LOOMSET_CSLOT(has_audio_playthru),
    LOOMSET_CSLOT(has_dma_control), LOOMSET_CSLOT(has_scaled_rgb), LOOMSET_CSLOT(set_timing_adjust),
    LOOMSET_CSLOT(set_vertical_flip), LOOMSET_CSLOT(set_output_key), LOOMSET_CSLOT(set_output_key_on),
    LOOMSET_CSLOT(set_output_key_v4444),
    // 50
    LOOMSET_CSLOT(set_output_key_invert), LOOMSET_CSLOT(set_output_key_white), LOOMSET_CSLOT(set_letterbox),
    LOOMSET_CSLOT(set_letterbox_lines), LOOMSET_CSLOT(set_letterbox_black), LOOMSET_CSLOT(set_safearea),
    LOOMSET_CSLOT(set_safearea_title), LOOMSET_CSLOT(set_safearea_picture), LOOMSET_CSLOT(set_output_video),
    LOOMSET_CSLOT(set_audio_rate),
    // 60
    LOOMSET_CSLOT(set_audio_playthrough), LOOMSET_CSLOT(wait_output_video_synch),
    LOOMSET_CSLOT(get_output_video_synch_count), LOOMSET_CSLOT(set_scaled_rgb), LOOMSET_CSLOT(wait_pci_interrupt),
    LOOMSET_CSLOT(get_audio_rate), LOOMSET_CSLOT(wait_input_video_synch), LOOMSET_CSLOT(get_input_video_synch_count),
    LOOMSET_CSLOT(get_video_input_format), LOOMSET_CSLOT(get_video_genlock_format),
    // 70
    LOOMSET_CSLOT(get_video_output_format), LOOMSET_CSLOT(set_video_output_format),
    LOOMSET_CSLOT(get_video_memory_format), LOOMSET_CSLOT(set_video_memory_format),
    LOOMSET_CSLOT(get_video_update_format), LOOMSET_CSLOT(set_video_update_format),
    LOOMSET_CSLOT(get_video_zoom_format), LOOMSET_CSLOT(set_video_zoom_format),
    LOOMSET_CSLOT(get_video_framestore_style), LOOMSET_CSLOT(set_video_framestore_style),
    // 80
    LOOMSET_CSLOT(get_video_engine), LOOMSET_CSLOT(set_video_engine), LOOMSET_CSLOT(system_buffer_map),
    LOOMSET_CSLOT(system_buffer_unmap), LOOMSET_CSLOT(system_buffer_assign), LOOMSET_CSLOT(system_buffer_write),
    LOOMSET_CSLOT(system_buffer_read), LOOMSET_CSLOT(system_buffer_write_ex), LOOMSET_CSLOT(system_buffer_read_ex),
    LOOMSET_CSLOT(render_buffer_count),
    // 90
    LOOMSET_CSLOT(render_buffer_update), LOOMSET_CSLOT(render_buffer_update_b), LOOMSET_CSLOT(render_buffer_dissolve),
    LOOMSET_CSLOT(render_buffer_dissolve_a_b), LOOMSET_CSLOT(render_buffer_map),
    LOOMSET_CSLOT(render_buffer_map_aperture), LOOMSET_CSLOT(render_buffer_map_all),
    LOOMSET_CSLOT(render_buffer_map_aperture_all), LOOMSET_CSLOT(render_buffer_select),
    LOOMSET_CSLOT(render_buffer_capture),
    // 100
    LOOMSET_CSLOT(render_buffer_sizeof), LOOMSET_CSLOT(render_buffer_quantise), LOOMSET_CSLOT(audio_playback_start),
    LOOMSET_CSLOT(audio_playback_stop), LOOMSET_CSLOT(audio_playback_stream),
    LOOMSET_CSLOT(audio_playback_stream_mono), LOOMSET_CSLOT(audio_playback_stream_stereo),
    LOOMSET_CSLOT(audio_playback_buffer), LOOMSET_CSLOT(audio_playback_buffer_mono),
    LOOMSET_CSLOT(audio_playback_buffer_stereo),
    // 110
    LOOMSET_CSLOT(audio_playback_deregister), LOOMSET_CSLOT(audio_playback_deregister_mono),
    LOOMSET_CSLOT(audio_playback_deregister_stereo), LOOMSET_CSLOT(AudioHandlerPlay),
    LOOMSET_CSLOT(audio_capture_start), LOOMSET_CSLOT(audio_capture_stop), LOOMSET_CSLOT(audio_capture_stream),
    LOOMSET_CSLOT(audio_capture_stream_mono), LOOMSET_CSLOT(audio_capture_stream_stereo),
    LOOMSET_CSLOT(audio_capture_buffer),
    // 120
    LOOMSET_CSLOT(audio_capture_buffer_mono), LOOMSET_CSLOT(audio_capture_buffer_stereo),
    LOOMSET_CSLOT(audio_capture_deregister), LOOMSET_CSLOT(audio_capture_deregister_mono),
    LOOMSET_CSLOT(audio_capture_deregister_stereo), LOOMSET_CSLOT(audio_playback_threshold),
    LOOMSET_CSLOT(audio_capture_sample_count), LOOMSET_CSLOT(audio_capture_sample_count_mono),
    LOOMSET_CSLOT(audio_capture_sample_count_stereo), LOOMSET_CSLOT(reserved_audio_operation),
    // 130
    LOOMSET_CSLOT(video_playback_start), LOOMSET_CSLOT(video_playback_stop), LOOMSET_CSLOT(video_playback_flush),
    LOOMSET_CSLOT(video_playback_flush_A), LOOMSET_CSLOT(video_playback_flush_B),
    LOOMSET_CSLOT(video_playback_allocate), LOOMSET_CSLOT(video_playback_release),
    LOOMSET_CSLOT(video_playback_flush_display), LOOMSET_CSLOT(video_playback_release_flush),
    LOOMSET_CSLOT(video_playback_present),
    // 140
    LOOMSET_CSLOT(video_playback_present_dissolve), LOOMSET_CSLOT(video_playback_present_A),
    LOOMSET_CSLOT(video_playback_present_B), LOOMSET_CSLOT(video_playback_present_detail),
    LOOMSET_CSLOT(video_capture_start), LOOMSET_CSLOT(video_capture_stop), LOOMSET_CSLOT(video_capture_harvest),
    LOOMSET_CSLOT(nudge_frame), LOOMSET_CSLOT(video_playback_pause), LOOMSET_CSLOT(video_capture_compost),
    // 150
    LOOMSET_CSLOT(set_video_output_option), LOOMSET_CSLOT(get_video_output_option),
    LOOMSET_CSLOT(reserved_slot_152), LOOMSET_CSLOT(reserved_slot_153), LOOMSET_CSLOT(reserved_slot_154),
    LOOMSET_CSLOT(has_downconverter_bnc), LOOMSET_CSLOT(has_onboard_keyer), LOOMSET_CSLOT(has_duallink_input),
    LOOMSET_CSLOT(has_programmable_colorspace_matrix), LOOMSET_CSLOT(reserved_slot_159),
    // 160
    LOOMSET_CSLOT(reserved_slot_160), LOOMSET_CSLOT(reserved_slot_161), LOOMSET_CSLOT(reserved_slot_162),
    LOOMSET_CSLOT(reserved_slot_163), LOOMSET_CSLOT(reserved_slot_164), LOOMSET_CSLOT(set_key_output_mode),
    LOOMSET_CSLOT(set_key_output_switch_a), LOOMSET_CSLOT(set_key_output_switch_b),
    LOOMSET_CSLOT(reserved_slot_168), LOOMSET_CSLOT(reserved_slot_169),
    // 170
    LOOMSET_CSLOT(reserved_slot_170), LOOMSET_CSLOT(reserved_slot_171), LOOMSET_CSLOT(apply_key_output_mode),
    LOOMSET_CSLOT(GetHDCardType), LOOMSET_CSLOT(MaxAudioOutBufferSize), LOOMSET_CSLOT(GetAudioOutBufferFreeSpace),
    LOOMSET_CSLOT(wait_audio_output_interrupt), LOOMSET_CSLOT(InitAudioPlaybackMode),
    LOOMSET_CSLOT(StartAudioPlayback), LOOMSET_CSLOT(StopAudioPlayback),
    // 180
    LOOMSET_CSLOT(WriteAudioSample), LOOMSET_CSLOT(EndAudioPlaybackMode), LOOMSET_CSLOT(GetFirmwareVersion));

// Compares the number of entries with the separately defined slot count, so an operation added or
// dropped on one side alone stops the build. The last group starts at slot 180 and has three
// entries, 180 to 182, which makes 183 in all. Only the count is checked: two swapped entries
// still pass, yet callers using those numbers would reach the wrong operation. The reserved
// entries count too, and removing one, such as reserved_slot_152, would move every later operation
// down by one.
static_assert(std::tuple_size_v<decltype(kCLoomsetSlots)> == LOOMSET_CORE_SLOT_COUNT,
              "one slot table entry per CLoomset operation");
