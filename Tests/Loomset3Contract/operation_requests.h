// Which driver request each device object operation sends, for the backends
// that see the requests their driver was sent (Backend::SawOperation): one
// table, whatever way a backend notes the requests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn_ioctl.h"

namespace contract {

enum class RequestKind { Create, Read, Write, Control };

struct OperationRequest {
  const char* op;
  RequestKind kind;
  uint32_t code;  // the control code; 0 for the other kinds
};

inline constexpr OperationRequest kOperationRequests[] = {
    {"device_enumerate", RequestKind::Create, 0},
    {"get_output_video_synch_count", RequestKind::Control, IOCTL_CARD_GET_VIDEO_SYNC_COUNT},
    {"wait_output_video_synch", RequestKind::Control, IOCTL_CARD_WAIT_VIDEO_SYNC},
    {"wait_input_video_synch", RequestKind::Control, IOCTL_CARD_WAIT_VIDEO_SYNC},
    {"get_video_input_format", RequestKind::Control, IOCTL_CARD_PROPERTY},
    {"get_video_output_format", RequestKind::Control, IOCTL_CARD_PROPERTY},
    {"set_output_video", RequestKind::Control, IOCTL_CARD_PROPERTY},
    {"set_audio_playthrough", RequestKind::Control, IOCTL_CARD_AUDIO_MODE},
    {"get_video_engine", RequestKind::Control, IOCTL_CARD_VIDEO_ENGINE},
    {"render_buffer_count", RequestKind::Control, IOCTL_CARD_RENDER_BUFFER_COUNT},
    {"render_buffer_sizeof", RequestKind::Control, IOCTL_CARD_RENDER_BUFFER_COUNT},
    {"render_buffer_update", RequestKind::Control, IOCTL_CARD_RENDER_BUFFER},
    {"render_buffer_capture", RequestKind::Control, IOCTL_CARD_RENDER_BUFFER},
    {"system_buffer_write_ex", RequestKind::Write, 0},
    {"system_buffer_read_ex", RequestKind::Read, 0},
    {"video_capture_stop", RequestKind::Control, IOCTL_CARD_VIDEO_TRANSPORT},
    {"set_video_output_format", RequestKind::Control, IOCTL_CARD_PROPERTY},
    {"get_video_memory_format", RequestKind::Control, IOCTL_CARD_PROPERTY},
    {"set_video_memory_format", RequestKind::Control, IOCTL_CARD_PROPERTY},
    {"set_video_framestore_style", RequestKind::Control, IOCTL_CARD_PROPERTY},
    {"set_video_engine", RequestKind::Control, IOCTL_CARD_VIDEO_ENGINE},
    {"set_output_key_on", RequestKind::Control, IOCTL_CARD_PROPERTY},
    {"set_safearea", RequestKind::Control, IOCTL_CARD_PROPERTY},
    {"video_playback_start", RequestKind::Control, IOCTL_CARD_VIDEO_TRANSPORT},
    {"video_playback_allocate", RequestKind::Control, IOCTL_CARD_VIDEO_GET_BUFFER},
    {"video_playback_present", RequestKind::Control, IOCTL_CARD_VIDEO_PRESENT_BUFFER},
    {"video_playback_release", RequestKind::Control, IOCTL_CARD_VIDEO_RELEASE_BUFFER},
    {"video_playback_flush", RequestKind::Control, IOCTL_CARD_VIDEO_RELEASE_BUFFER},
    {"video_playback_stop", RequestKind::Control, IOCTL_CARD_VIDEO_TRANSPORT},
    {"system_buffer_map", RequestKind::Control, IOCTL_CARD_MAP_SYSTEM_BUFFER},
    {"system_buffer_unmap", RequestKind::Control, IOCTL_CARD_UNMAP_SYSTEM_BUFFER},
};

// Operations answered from the records the attach read: they send no control
// request.
inline constexpr const char* kOperationsFromRecords[] = {
    "system_buffer_assign", "has_audio_input",    "has_audio_output", "has_output_key",
    "has_output_key_v4444", "has_vertical_flip",  "count_video_mode", "enum_video_mode",
    "count_memory_format",  "enum_memory_format",
};

// Whether `op` reached the driver, judged from what a backend noted:
// `sent(kind, code)` says whether a request of that kind (and, for a control
// request, that code) was noted, `any_control()` whether any control request
// was. An operation the table does not name was not seen.
template <class Sent, class AnyControl>
bool SawOperationIn(const std::string& op, Sent sent, AnyControl any_control) {
  for (const OperationRequest& row : kOperationRequests)
    if (op == row.op) return sent(row.kind, row.code);
  for (const char* name : kOperationsFromRecords)
    if (op == name) return !any_control();
  return false;
}

// The same over a list of noted requests, each with its control code in
// `code`; `kind_of(request)` gives its kind.
template <class Noted, class KindOf>
bool SawOperationAmong(const std::string& op, const std::vector<Noted>& noted, KindOf kind_of) {
  auto any = [&](auto match) { return std::any_of(noted.begin(), noted.end(), match); };
  return SawOperationIn(
      op,
      [&](RequestKind kind, uint32_t code) {
        return any([&](const Noted& r) { return kind_of(r) == kind && r.code == code; });
      },
      [&] { return any([&](const Noted& r) { return kind_of(r) == RequestKind::Control; }); });
}

}  // namespace contract
