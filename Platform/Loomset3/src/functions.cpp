// The core library's exported functions: geometry over every named mode, and
// the device-object functions, which check their arguments and forward to the
// object's backend.
#include "Loomset3.h"
#include "loomset3_internal.h"

using loomset3::BackendOf;

extern "C" {

int LoomsetLinePixels(unsigned video_mode) { return loomset::LinePixels(video_mode, LOOMSET_CORE_MODE_COUNT); }
int LoomsetFrameLines(unsigned video_mode, unsigned update_format) {
  return loomset::FrameLines(video_mode, update_format, LOOMSET_CORE_MODE_COUNT);
}
int LoomsetLineBytes(unsigned video_mode, unsigned memory_format) {
  return loomset::LineBytes(video_mode, memory_format, LOOMSET_CORE_MODE_COUNT);
}
int LoomsetFrameBytes(unsigned video_mode, unsigned memory_format, unsigned update_format) {
  return loomset::FrameBytes(video_mode, memory_format, update_format, LOOMSET_CORE_MODE_COUNT);
}
int LoomsetGolden(unsigned video_mode, unsigned memory_format, unsigned update_format) {
  return loomset::Golden(video_mode, memory_format, update_format, LOOMSET_CORE_MODE_COUNT);
}
int LoomsetVBILines(unsigned video_mode, unsigned kind) {
  return loomset::VBILines(video_mode, kind, LOOMSET_CORE_MODE_COUNT);
}
int LoomsetBytesForGroupPixels(unsigned memory_format, unsigned pixels) {
  return loomset::BytesForGroupPixels(memory_format, pixels);
}
const char* LoomsetVersion(void) {
  static const char kVersion[] = "5.8.0.10";
  return kVersion;
}

int LoomsetVANCGoldenValue(unsigned card_type, unsigned video_mode, unsigned memory_format, unsigned kind) {
  // The ancillary area holds the frame's blanking lines in the frame's memory
  // format, rounded up to whole pages.
  if (card_type >= CARD_TYPE_COUNT || kind != 1) return 0;
  uint64_t bytes = static_cast<uint64_t>(loomset::LineBytes(video_mode, memory_format, LOOMSET_CORE_MODE_COUNT)) *
                   static_cast<uint64_t>(loomset::VBILines(video_mode, 0, LOOMSET_CORE_MODE_COUNT));
  return static_cast<int>((bytes + 4095) / 4096 * 4096);
}

int tarn_wait_video_sync_async(CLoomset* device, OVERLAPPED* overlapped, VideoSyncWaitInfo* info) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  if (!backend || !overlapped || !overlapped->hEvent || !info) return -1;
  // A request the card answered carries the card's own wait kind (2 input
  // field, 3 input frame); callers send it again as it is.
  bool input = info->channel == VIDEO_CHANNEL_INPUT_A || info->channel == VIDEO_CHANNEL_INPUT_B;
  if (info->kind > 3 || (info->kind > 1 && !input)) return -1;
  info->kind &= 1;
  return backend->WaitVideoSyncAsync(overlapped, info);
}

int tarn_cancel_video_sync_wait(CLoomset* device, OVERLAPPED* overlapped) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  if (!backend || !overlapped) return -1;
  return backend->CancelVideoSyncWait(overlapped);
}

int GetHancBuffer(CLoomset* device, OVERLAPPED*, unsigned channel) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  return backend ? backend->GetHancBuffer(channel) : -1;
}
int PutHancBuffer(CLoomset* device, OVERLAPPED*, unsigned buffer_id, unsigned channel) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  return backend ? backend->PutHancBuffer(buffer_id, channel) : -1;
}
int GetHancInputBuffer(CLoomset* device, OVERLAPPED*, unsigned channel, unsigned* signal_state) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  unsigned ignored = 0;
  return backend ? backend->GetHancInputBuffer(channel, signal_state ? signal_state : &ignored) : -1;
}
int GetHancQueuesInfo(CLoomset* device, OVERLAPPED*, unsigned channel, unsigned* first, unsigned* second,
                      unsigned* state) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  if (!backend || !first || !second) return -1;
  unsigned ignored = 0;
  return backend->GetHancQueuesInfo(channel, first, second, state ? state : &ignored);
}
int HancInputFifoControl(CLoomset* device, OVERLAPPED*, unsigned channel, unsigned command) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  return backend ? backend->HancInputFifoControl(channel, command) : -1;
}
int HancOutputFifoControl(CLoomset* device, OVERLAPPED*, unsigned channel, unsigned command) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  return backend ? backend->HancOutputFifoControl(channel, command) : -1;
}

int GetVideo_CaptureFrameInfoEx(CLoomset* device, OVERLAPPED*, TarnCaptureFrameInfo* info, unsigned kind,
                                int* value) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  if (!backend || !info) return -1;
  int result = backend->GetCaptureFrameInfo(info, kind);
  if (value) *value = result;
  return result;
}

int SetVideo_MetaDataInfo(CLoomset* device, OVERLAPPED*, unsigned buffer_id, unsigned property, VARIANT* value) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  if (!backend || !value) return -1;
  return backend->SetMetaDataInfo(buffer_id, property, *value);
}

int tarn_Aurex_GetTimecodes(CLoomset* device, unsigned channel, uint32_t* timecodes, uint32_t* field_count) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  if (!backend || !timecodes || !field_count) return -1;
  return backend->GetTimecodes(channel, timecodes, field_count);
}

int tarn_load_1D_lookup_table(CLoomset* device, const TarnLookupTable1D* table) {
  tarn::Loomset3Backend* backend = BackendOf(device);
  if (!backend || !table || !table->values || table->count != TARN_LUT_ENTRIES) return -1;
  return backend->LoadLookupTable(*table);
}

}  // extern "C"
