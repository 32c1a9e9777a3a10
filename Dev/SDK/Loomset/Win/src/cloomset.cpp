// CLoomset's own members, the slot-name table and the factory.
#include "Loomset.h"

// Holds the card handle and a small table of mapped system buffers, and answers the core library's
// operations with fixed refusals. A table slot is free while its address is null; recording fills
// or updates a slot, lookup reads it, and forgetting resets it to the empty value. The table is
// plain bookkeeping: nothing here maps or unmaps memory, so it is only as accurate as the calls
// that record and forget. The slot-name array at the end lists operation names by slot number, and
// the refusing members follow that same order from slot 150 to 182.
CLoomset::CLoomset() : m_hDevice(INVALID_HANDLE_VALUE) {}
// A copy shares the card handle but not the mappings: only the object that
// mapped a buffer answers for it.
CLoomset::CLoomset(const CLoomset& other) : m_hDevice(other.m_hDevice) {}
// Takes over the handle only. The target keeps the mappings it recorded itself, so assignment
// neither imports the other object's entries nor drops its own, and self-assignment changes
// nothing.
CLoomset& CLoomset::operator=(const CLoomset& other) {
  m_hDevice = other.m_hDevice;
  return *this;
}
// Does not close m_hDevice. Copies hold the same handle value, so closing it here would pull the
// card away from every other copy still in use.
CLoomset::~CLoomset() {}

// Matches the exact address that was recorded; a pointer into the middle of a buffer is not found.
// Zero can only mean "not recorded", because NoteSystemBufferMapping refuses zero lengths.
unsigned CLoomset::system_buffer_mapped_length(const void* address) const {
  // Null marks a free slot, so it must be answered before the search or it would match an empty
  // entry.
  if (!address) return 0;
  for (const SystemBufferMapping& m : m_mappings)
    if (m.address == address) return m.length;
  return 0;
}

// Records a buffer, or updates its length if the address is already known, so an address never
// takes two slots. Returns false for a null address, a zero length or a full table, and leaves the
// table unchanged in those cases.
bool CLoomset::NoteSystemBufferMapping(void* address, unsigned length) {
  if (!address || !length) return false;
  SystemBufferMapping* free_slot = nullptr;
  for (SystemBufferMapping& m : m_mappings) {
    // The search goes on past free slots because the address may sit further along. With slot 0
    // free and slot 1 holding this address at 4096, a call with 8192 rewrites slot 1 and leaves
    // slot 0 free; stopping at slot 0 would create a duplicate.
    if (m.address == address) {
      m.length = length;
      return true;
    }
    // Remembers the first free slot only, so gaps left by forgotten buffers are filled from the
    // front.
    if (!m.address && !free_slot) free_slot = &m;
  }
  // Reached only for an address not yet in the table, so a full table still accepts a new length
  // for a buffer it already holds.
  if (!free_slot) return false;
  *free_slot = SystemBufferMapping{address, length};
  return true;
}

// Frees the slot for reuse by resetting it to a null address. An unknown address changes nothing,
// and null merely resets slots that are already free.
void CLoomset::ForgetSystemBufferMapping(const void* address) {
  for (SystemBufferMapping& m : m_mappings)
    if (m.address == address) m = SystemBufferMapping{};
}

// Empties the table without touching the buffers themselves; afterwards every lookup returns 0
// until a mapping is recorded again.
void CLoomset::ForgetSystemBufferMappings() {
  for (SystemBufferMapping& m : m_mappings) m = SystemBufferMapping{};
}

// The core library's operations: not offered by the device library's object.
int CLoomset::set_video_output_option(int*) { return -1; }
int CLoomset::get_video_output_option(int*) { return -1; }
// The number in each reserved name equals its index in kCLoomsetSlotNames, so these members keep
// the later operations at their numbered places.
int CLoomset::reserved_slot_152() { return -1; }
int CLoomset::reserved_slot_153() { return -1; }
int CLoomset::reserved_slot_154() { return -1; }
// Capability questions answer 0 for "no" rather than -1, since a caller testing for non-zero would
// take -1 as a yes. The argument is ignored.
int CLoomset::has_downconverter_bnc(int) { return 0; }
int CLoomset::has_onboard_keyer(int) { return 0; }
int CLoomset::has_duallink_input(int) { return 0; }
int CLoomset::has_programmable_colorspace_matrix(int) { return 0; }
int CLoomset::reserved_slot_159() { return -1; }
int CLoomset::reserved_slot_160() { return -1; }
int CLoomset::reserved_slot_161() { return -1; }
int CLoomset::reserved_slot_162() { return -1; }
int CLoomset::reserved_slot_163() { return -1; }
int CLoomset::reserved_slot_164() { return -1; }
// The pointer is never written through, here or in the other refusing members, so the caller's
// variable keeps its old value and only the return value tells that nothing was set.
int CLoomset::set_key_output_mode(unsigned*) { return -1; }
int CLoomset::set_key_output_switch_a(unsigned*) { return -1; }
int CLoomset::set_key_output_switch_b(unsigned*) { return -1; }
int CLoomset::reserved_slot_168() { return -1; }
int CLoomset::reserved_slot_169() { return -1; }
int CLoomset::reserved_slot_170() { return -1; }
int CLoomset::reserved_slot_171() { return -1; }
int CLoomset::apply_key_output_mode() { return -1; }
int CLoomset::GetHDCardType(int) { return -1; }
// The size is not stored on this path; a caller must check for -1 before using its variable as a
// buffer size.
int CLoomset::MaxAudioOutBufferSize(unsigned*) { return -1; }
int CLoomset::GetAudioOutBufferFreeSpace(unsigned*) { return -1; }
int CLoomset::wait_audio_output_interrupt() { return -1; }
int CLoomset::InitAudioPlaybackMode() { return -1; }
int CLoomset::StartAudioPlayback(unsigned) { return -1; }
int CLoomset::StopAudioPlayback() { return -1; }
int CLoomset::WriteAudioSample(unsigned, void*, unsigned, unsigned, unsigned) { return -1; }
int CLoomset::EndAudioPlaybackMode() { return -1; }
// -1 stands for failure here and must not be read as a version number.
int CLoomset::GetFirmwareVersion() { return -1; }

// Indexed by slot number; the numeric markers give the index of the name that follows. The one
// element beyond the core slot count makes room for the destructor, last at index 183. Too many
// names fail to compile, but a dropped name does not: it shifts all later names down by one and
// leaves a null pointer at the end.
const char* const kCLoomsetSlotNames[LOOMSET_CORE_SLOT_COUNT + 1] = {
    "device_enumerate", "device_attach", "device_detach", "device_attach_audio", "device_detach_audio",
    "device_attach_audio_in", "device_detach_audio_in", "device_attach_audio_out", "device_detach_audio_out",
    "device_get_bar",
    // 10
    "has_timing_adjust", "has_vertical_flip", "has_half_res", "has_dissolve", "has_aperture", "has_input_sdi",
    "has_output_sdi", "has_input_composite", "has_output_composite", "has_input_yuv",
    // 20
    "has_output_yuv", "has_output_rgb", "has_input_svideo", "has_output_svideo", "has_output_key",
    "has_output_key_v4444", "has_letterbox", "has_video_memory", "has_video_memory_base", "has_video_cardtype",
    // 30
    "count_video_mode", "enum_video_mode", "count_memory_format", "enum_memory_format", "count_update_method",
    "enum_update_method", "has_audio_input", "has_audio_output", "count_audio_input_rate",
    "count_audio_output_rate",
    // 40
    "enum_audio_input_rate", "enum_audio_output_rate", "has_audio_playthru", "has_dma_control", "has_scaled_rgb",
    "set_timing_adjust", "set_vertical_flip", "set_output_key", "set_output_key_on", "set_output_key_v4444",
    // 50
    "set_output_key_invert", "set_output_key_white", "set_letterbox", "set_letterbox_lines", "set_letterbox_black",
    "set_safearea", "set_safearea_title", "set_safearea_picture", "set_output_video", "set_audio_rate",
    // 60
    "set_audio_playthrough", "wait_output_video_synch", "get_output_video_synch_count", "set_scaled_rgb",
    "wait_pci_interrupt", "get_audio_rate", "wait_input_video_synch", "get_input_video_synch_count",
    "get_video_input_format", "get_video_genlock_format",
    // 70
    "get_video_output_format", "set_video_output_format", "get_video_memory_format", "set_video_memory_format",
    "get_video_update_format", "set_video_update_format", "get_video_zoom_format", "set_video_zoom_format",
    "get_video_framestore_style", "set_video_framestore_style",
    // 80
    "get_video_engine", "set_video_engine", "system_buffer_map", "system_buffer_unmap", "system_buffer_assign",
    "system_buffer_write", "system_buffer_read", "system_buffer_write_ex", "system_buffer_read_ex",
    "render_buffer_count",
    // 90
    "render_buffer_update", "render_buffer_update_b", "render_buffer_dissolve", "render_buffer_dissolve_a_b",
    "render_buffer_map", "render_buffer_map_aperture", "render_buffer_map_all", "render_buffer_map_aperture_all",
    "render_buffer_select", "render_buffer_capture",
    // 100
    "render_buffer_sizeof", "render_buffer_quantise", "audio_playback_start", "audio_playback_stop",
    "audio_playback_stream", "audio_playback_stream_mono", "audio_playback_stream_stereo", "audio_playback_buffer",
    "audio_playback_buffer_mono", "audio_playback_buffer_stereo",
    // 110
    "audio_playback_deregister", "audio_playback_deregister_mono", "audio_playback_deregister_stereo",
    "AudioHandlerPlay", "audio_capture_start", "audio_capture_stop", "audio_capture_stream",
    "audio_capture_stream_mono", "audio_capture_stream_stereo", "audio_capture_buffer",
    // 120
    "audio_capture_buffer_mono", "audio_capture_buffer_stereo", "audio_capture_deregister",
    "audio_capture_deregister_mono", "audio_capture_deregister_stereo", "audio_playback_threshold",
    "audio_capture_sample_count", "audio_capture_sample_count_mono", "audio_capture_sample_count_stereo",
    "reserved_audio_operation",
    // 130
    "video_playback_start", "video_playback_stop", "video_playback_flush", "video_playback_flush_A",
    "video_playback_flush_B", "video_playback_allocate", "video_playback_release", "video_playback_flush_display",
    "video_playback_release_flush", "video_playback_present",
    // 140
    "video_playback_present_dissolve", "video_playback_present_A", "video_playback_present_B",
    "video_playback_present_detail", "video_capture_start", "video_capture_stop", "video_capture_harvest",
    "nudge_frame", "video_playback_pause", "video_capture_compost",
    // 150
    "set_video_output_option", "get_video_output_option", "reserved_slot_152", "reserved_slot_153",
    "reserved_slot_154", "has_downconverter_bnc", "has_onboard_keyer", "has_duallink_input",
    "has_programmable_colorspace_matrix", "reserved_slot_159",
    // 160
    "reserved_slot_160", "reserved_slot_161", "reserved_slot_162", "reserved_slot_163", "reserved_slot_164",
    "set_key_output_mode", "set_key_output_switch_a", "set_key_output_switch_b", "reserved_slot_168",
    "reserved_slot_169",
    // 170
    "reserved_slot_170", "reserved_slot_171", "apply_key_output_mode", "GetHDCardType", "MaxAudioOutBufferSize",
    "GetAudioOutBufferFreeSpace", "wait_audio_output_interrupt", "InitAudioPlaybackMode", "StartAudioPlayback",
    "StopAudioPlayback",
    // 180
    "WriteAudioSample", "EndAudioPlaybackMode", "GetFirmwareVersion", "~CLoomset",
};
