// Driving each plug-in kind as the host does.
#include "prhost/drivers.h"

#include <tarn/utf.h>

#include <cstdlib>
#include <cstring>

#include "prhost/timeline.h"
#include "suites_internal.h"

namespace prhost {
namespace {

// Widening to int64_t lets one helper format the signed results, enum values, counts and tick
// times that the log lines mix, with no printf specifier to keep in step with each field's width.
std::string I(int64_t v) { return std::to_string(v); }

// N turns one enumerator into both the case label and the returned text, so a logged name cannot
// drift from its constant, and listing a selector twice fails to compile. A selector outside the
// list gives "unknown"; that affects the log only, since the call has already been made when the
// name is looked up.
const char* PlaySelectorName(int32_t s) {
  switch (s) {
#define N(x) \
  case x:    \
    return #x;
    N(playmod_Startup)
    N(playmod_Shutdown)
    N(playmod_Open)
    N(playmod_GetInfo)
    N(playmod_SetDisp)
    N(playmod_Update)
    N(playmod_Stop) N(playmod_PlayIdle) N(playmod_Close) N(playmod_GetIndFormat) N(playmod_NewList)
        N(playmod_GetFilePrefs) N(playmod_UpdateMarkers) N(playmod_SetFilePrefs) N(playmod_PutFrame)
            N(playmod_SetQuality) N(playmod_SetPlaybackSpeed) N(playmod_Play) N(playmod_SetPos)
                N(playmod_GetPos) N(playmod_Step) N(playmod_Preroll) N(playmod_AdornSafeAreas)
                    N(playmod_Activate) N(playmod_EnterScrub) N(playmod_LeaveScrub) N(playmod_SetView)
                        N(playmod_SetDisplayMode) N(playmod_PutFrameRequest) N(playmod_SetVideoDisplayType)
                            N(playmod_DisplayMoving) N(playmod_DisplayChanged) N(playmod_GetAudioInfo)
                                N(playmod_GetAudioChannelInfo) N(playmod_PushPlayerSettings)
                                    N(playmod_EnableDynamicPlayback) N(playmod_AllowSetPositionDuringPlayback)
                                        N(playmod_VideoSequenceHasChanged) N(playmod_GetRTStatusForTime)
                                            N(playmod_SelectorsForceSize)
#undef N
                                                default : return "unknown";
  }
}

// Indexed by selector number, so the order is the meaning: the 35 entries cover 0 to 34, and an
// entry added or removed in the middle would mislabel the ones after it. Both recorder drivers
// take their log names from here.
const char* kRecNames[] = {"recmod_Startup",
                           "recmod_Shutdown",
                           "recmod_Open",
                           "recmod_Close",
                           "recmod_PrepRecord",
                           "recmod_StartRecord",
                           "recmod_ServiceRecord",
                           "recmod_StopRecord",
                           "recmod_CloseRecord",
                           "recmod_StepRecord",
                           "recmod_StillRecord",
                           "recmod_ShowOptions",
                           "recmod_SetActive",
                           "recmod_GetAudioIndFormat",
                           "recmod_Idle",
                           "recmod_SetDisp",
                           "recmod_DisplayFrame",
                           "recmod_QueryFormat",
                           "recmod_QueryDisplayPos",
                           "recmod_GetSetupInfo",
                           "recmod_ProcessEvent",
                           "recmod_QueryInfo",
                           "recmod_GetAudioIndFormat7",
                           "recmod_StartSceneSearch",
                           "recmod_StopSceneSearch",
                           "recmod_ServiceSceneSearch",
                           "recmod_Startup8",
                           "recmod_GetSetupInfo8",
                           "recmod_PrepRecord8",
                           "recmod_DeviceStatusChanged",
                           "recmod_StartStopMotionCapture",
                           "recmod_StopStopMotionCapture",
                           "recmod_ChangeStopMotionSettings",
                           "recmod_GetConnectedDeviceNames",
                           "recmod_SelectCaptureDevice"};
// The literal 34 is the last index of kRecNames and has to move with the table. Values outside the
// range, negative ones included, never reach the array.
std::string RecName(int32_t s) { return s >= 0 && s <= 34 ? kRecNames[s] : "unknown"; }

// Gives each call the same shape in the log whatever the plug-in kind: entry "RecEntry", selector
// 5 and name "recmod_StartRecord" become "RecEntry(5 recmod_StartRecord)", and the callers append
// the result.
std::string SelectorText(const char* entry, int64_t selector, const std::string& name) {
  return std::string(entry) + "(" + I(selector) + " " + name + ")";
}

// The abort and failure callbacks take no argument that could identify a driver, so the current
// one is kept here. DeviceDriver::Call and Print set it before entering the plug-in, and the
// destructor clears it. With several drivers alive, callbacks count towards the one that entered
// its plug-in last.
DeviceDriver* g_device = nullptr;  // the device driver whose callbacks run
int32_t DevAbort() {
  // A callback that arrives when no driver is current is answered with "do not abort" and leaves
  // no trace in the log.
  if (!g_device) return 0;
  int n = ++g_device->abortChecks;
  // A negative abortAfter means the host never asks for an abort. With abortAfter 3, checks 1 and
  // 2 answer 0 and check 3 and later ones answer 1; with 0 the first check already answers 1. The
  // count runs on across calls, because abortChecks belongs to the driver.
  int32_t r = g_device->abortAfter >= 0 && n >= g_device->abortAfter ? 1 : 0;
  Host::Current()->Log("device callback: abort check -> " + I(r));
  return r;
}
void DevFailure() {
  if (!g_device) return;
  ++g_device->failureNotices;
  Host::Current()->Log("device callback: failure notice");
}
void DevTimecode(int32_t frame, intptr_t) {
  if (!g_device) return;
  // Reports are kept in arrival order, repeats included, so a caller can examine the sequence
  // afterwards. The context argument is ignored because g_device already identifies the driver.
  g_device->timecodes.push_back(frame);
  Host::Current()->Log("device callback: timecode " + I(frame));
}

}  // namespace

// Gate through which the drivers hand over their records, so one option can change how a plug-in
// receives them: whole, as null, or cut short. The call receives the pointer to use and must not
// keep using the original record, or the options would have no effect. Null takes precedence when
// both options are set.
PrResult WithRecord(Host& host, void* record, size_t size, const std::function<PrResult(void*)>& call) {
  const Options& o = host.options();
  if (!record) return call(nullptr);
  // The caller's record is not touched in this mode, so the values logged after the call are the
  // ones the driver initialised it with.
  if (o.nullRecords) {
    host.Log("(record passed as null)");
    return call(nullptr);
  }
  // A record already no longer than shortRecordBytes is passed whole. For a 40-byte record and a
  // limit of 16, the plug-in sees the first 16 bytes and the remaining 24 keep the caller's
  // values.
  if (o.shortRecordBytes && o.shortRecordBytes < size) {
    size_t n = o.shortRecordBytes;
    void* block = std::malloc(n);  // exactly n bytes: reads past them are the plug-in's fault
    std::memcpy(block, record, n);
    host.Log("(record of " + I(int64_t(size)) + " bytes passed in " + I(int64_t(n)) + ")");
    PrResult r = call(block);
    // Copying back before the block is freed lets answers within the first n bytes reach the
    // caller as they would from a whole record. A plug-in that kept the block's address holds a
    // dangling pointer once this function returns.
    std::memcpy(record, block, n);
    std::free(block);
    return r;
  }
  return call(record);
}

// ---- playback ----
PrResult PlaybackDriver::Call(int32_t selector, void* player, intptr_t param) {
  // The cast is only right for a plug-in whose entry point has the playback signature; nothing
  // checks it here. The player argument is the module's own pointer for most selectors, but Open
  // and NewList pass the address of player_ for the module to fill, and GetIndFormat passes its
  // record there.
  auto entry = reinterpret_cast<PrPlayEntryFunc>(plugin_.entry());
  PrResult r = entry(selector, host_.StandardParms(), player, param);
  host_.Log(SelectorText("xPlayEntry", selector, PlaySelectorName(selector)) + " -> " + I(r));
  return r;
}

PrResult PlaybackDriver::Startup() {
  // The module gets 36 bytes to write and the 37th stays zero. The length is also bounded at 36
  // when logging, so an identifier that fills the whole buffer without a terminator is still read
  // correctly.
  char id[37] = {};
  PrResult r =
      WithRecord(host_, id, 36, [&](void* p) { return Call(playmod_Startup, nullptr, intptr_t(p)); });
  host_.Log("  module identifier \"" + std::string(id, strnlen(id, 36)) + "\"");
  return r;
}

// Opens a player on one media path. The size and rate come from the described timeline; for an id
// that is not described, the size falls back to 1920x1080 and rate_ and ticks_per_frame_ keep the
// values of an earlier call.
PrResult PlaybackDriver::Open(int32_t timeline, const std::string& media, uint32_t fileType,
                              uint32_t subType) {
  PrPlayOpenRecord rec{};
  int32_t width = 1920, height = 1080;
  const TimelineDescription* d = host_.Timelines();
  if (d && d->timelines.count(timeline)) {
    const Timeline& t = d->timelines.at(timeline);
    width = t.width;
    height = t.height;
    rate_ = t.rate;
    ticks_per_frame_ = t.ticksPerFrame;
  }
  // snprintf cuts a path that is too long to the field's size and still terminates it.
  std::snprintf(rec.mediaPath, sizeof rec.mediaPath, "%s", media.c_str());
  // The record carries a pointer to the driver's rate_, so a module that keeps that pointer sees
  // the rate change when a later Open or NewList picks another timeline. NewList passes the rate
  // by value instead.
  rec.frameRate = &rate_;
  rec.fileType = fileType;
  rec.subType = subType;
  rec.playerId = 7;
  rec.timelineId = timeline;
  rec.filePrefs = prefs_;
  rec.width = width;
  rec.height = height;
  rec.renderHint0 = 1;
  rec.renderHint1 = 2;
  rec.fieldType = PrFieldsNone;
  // Cleared first so that a module which fails without storing a player leaves null here, not the
  // player of an earlier open. The address of player_ is passed directly, so the null and short
  // record options do not affect it.
  player_ = nullptr;
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(playmod_Open, &player_, intptr_t(p)); });
}

// Counterpart of Open for a whole timeline: there is no media path or file type, and the module is
// expected to find the content through the timeline id. An unknown id gets the same 1920x1080
// fallback and the previous rate.
PrResult PlaybackDriver::NewList(int32_t timeline) {
  PrPlayNewListRecord rec{};
  const TimelineDescription* d = host_.Timelines();
  rec.width = 1920;
  rec.height = 1080;
  if (d && d->timelines.count(timeline)) {
    const Timeline& t = d->timelines.at(timeline);
    rec.width = t.width;
    rec.height = t.height;
    rate_ = t.rate;
    ticks_per_frame_ = t.ticksPerFrame;
  }
  rec.frameRate = rate_;
  rec.playerId = 7;
  rec.timelineId = timeline;
  rec.filePrefs = prefs_;
  rec.renderHint0 = 1;
  rec.renderHint1 = 2;
  player_ = nullptr;
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(playmod_NewList, &player_, intptr_t(p)); });
}

PrResult PlaybackDriver::Close() {
  PrResult r = Call(playmod_Close, player_, 0);
  // The player is forgotten whatever the module answered, so calls made after Close pass null, not
  // a pointer the module may have freed.
  player_ = nullptr;
  return r;
}

PrResult PlaybackDriver::SetDisp() {
  PrDisplayRecord rec{host_.DisplayWindow(), 0, 0, 640, 360};
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(playmod_SetDisp, player_, intptr_t(p)); });
}

// The argument places are swapped compared with most playback calls: the record travels in the
// player position and the index in the parameter. The format line is logged for a failing result
// too, and then shows zeros unless the module wrote something.
PrResult PlaybackDriver::GetIndFormat(int32_t index, PrPlayFormatRecord* out) {
  PrPlayFormatRecord rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(playmod_GetIndFormat, p, intptr_t(index)); });
  host_.Log("  format " + FourCCText(rec.fileType) + " " + FourCCText(rec.subType) + " " +
            FourCCText(rec.classId) + " " + I(rec.features) + " " + I(rec.isDefault) + " " +
            I(rec.supportMask) + " " + I(rec.version));
  if (out) *out = rec;
  return r;
}

// The current prefs block goes in and the module may leave it, or put a block of its own in its
// place. No player is passed, so this works before Open. What is kept here is what later Open,
// NewList and SetFilePrefs calls hand over.
PrResult PlaybackDriver::GetFilePrefs() {
  PrPlaySettingsRecord rec{prefs_};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(playmod_GetFilePrefs, nullptr, intptr_t(p)); });
  if (rec.filePrefs && rec.filePrefs != prefs_) {
    // The host keeps the block beyond this call, so it must come from the host's allocator. A
    // foreign pointer is reported and not adopted; prefs_ then still names the previous block.
    if (!host_.OwnsBlock(rec.filePrefs)) {
      host_.Fault("the file prefs record is not a block of the host's memory functions");
    } else {
      host_.TakeBlock(rec.filePrefs);
      host_.Log("  file prefs record of " + I(int64_t(host_.BlockSize(rec.filePrefs))) +
                " bytes kept by the host");
      prefs_ = rec.filePrefs;
    }
  }
  return r;
}

// The block itself is the parameter, not a record holding its address, so WithRecord is not
// involved and the null and short record options have no effect here.
PrResult PlaybackDriver::SetFilePrefs() { return Call(playmod_SetFilePrefs, player_, intptr_t(prefs_)); }

// Draws a 640x360 frame whose content depends on the time, and lends it to the module for this one
// call. The host gives the picture up as soon as the call returns, whatever the result, so the
// handle must not be used afterwards.
PrResult PlaybackDriver::PutFrame(PrTicks time) {
  PrPixelsHandle frame = host_.NewPicture(640, 360, PrPixelFormat("bgra"));
  host_.FillFrame(host_.FindPicture(frame), time);
  PrPlayPutFrameRecord rec{frame};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(playmod_PutFrame, player_, intptr_t(p)); });
  host_.DisposePicture(frame);
  return r;
}

// The caller's own float is passed, so a speed the module adjusts comes back through the pointer.
// A null pointer reaches the module as a null parameter, because sizeof does not evaluate it and
// WithRecord passes null on.
PrResult PlaybackDriver::SetSpeed(float* speed) {
  return WithRecord(host_, speed, sizeof *speed,
                    [&](void* p) { return Call(playmod_SetPlaybackSpeed, player_, intptr_t(p)); });
}

// The module gets the address of this function's copy of the time, so anything it writes there is
// lost on return.
PrResult PlaybackDriver::SetPos(PrTicks time) {
  return WithRecord(host_, &time, sizeof time,
                    [&](void* p) { return Call(playmod_SetPos, player_, intptr_t(p)); });
}

PrResult PlaybackDriver::GetPos(PrPlayPosition* out) {
  // Starting at -1 makes an unanswered query visible in the log. It also counts as playing for
  // PlayRange, which tests for nonzero, so a module that succeeds without filling the record is
  // polled until maxFrames.
  PrPlayPosition rec{-1, -1};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(playmod_GetPos, player_, intptr_t(p)); });
  host_.Log("  position " + I(rec.position) + " playing " + I(rec.playing));
  if (out) *out = rec;
  return r;
}

PrResult PlaybackDriver::Step(PrTicks offset) {
  return WithRecord(host_, &offset, sizeof offset,
                    [&](void* p) { return Call(playmod_Step, player_, intptr_t(p)); });
}

PrResult PlaybackDriver::Preroll(const PrPlayPrerollRecord& record) {
  // A copy is needed because the record is handed over writable: the module, or the copy back from
  // a shortened block, would otherwise change the caller's const record. SafeAreas and SetView
  // copy for the same reason.
  PrPlayPrerollRecord rec = record;
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(playmod_Preroll, player_, intptr_t(p)); });
}

PrResult PlaybackDriver::Play(PrTicks in, PrTicks out, PrTicks start) {
  PrPlayRecord rec{in, out, start};
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(playmod_Play, player_, intptr_t(p)); });
}

PrResult PlaybackDriver::SafeAreas(const PrPlaySafeAreas& areas) {
  PrPlaySafeAreas rec = areas;
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(playmod_AdornSafeAreas, player_, intptr_t(p)); });
}

PrResult PlaybackDriver::Activate(bool on) {
  PrPlayActivateRecord rec{on ? 1 : 0};
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(playmod_Activate, player_, intptr_t(p)); });
}

PrResult PlaybackDriver::SetView(const PrFloatRect& view) {
  PrFloatRect rec = view;
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(playmod_SetView, player_, intptr_t(p)); });
}

PrResult PlaybackDriver::FrameRequest(PrPlayFrameFormats* out) {
  PrPlayFrameFormats rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(playmod_PutFrameRequest, player_, intptr_t(p)); });
  std::string formats;
  // The count comes from the module, so it is capped at 64 entries before it is used to read the
  // array; a negative count lists nothing. The caller still receives the record with the count as
  // the module gave it.
  for (int32_t i = 0; i < rec.pixelFormatCount && i < 64; ++i)
    formats += " " + PixelFormatText(rec.pixelFormats[i]);
  host_.Log("  frame formats " + I(rec.width) + "x" + I(rec.height) + formats);
  if (out) *out = rec;
  return r;
}

PrResult PlaybackDriver::DisplayType(int32_t type) {
  PrPlayDisplayType rec{};
  rec.displayType = type;
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(playmod_SetVideoDisplayType, player_, intptr_t(p)); });
}

PrResult PlaybackDriver::AudioInfo(PrPlayAudioInfo* out) {
  PrPlayAudioInfo rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(playmod_GetAudioInfo, player_, intptr_t(p)); });
  host_.Log("  audio " + I(rec.channelCount) + " channels, flags " + I(rec.audioFlags) + ", \"" +
            Utf16Text(rec.playerName, 256) + "\"");
  // Only a successful answer of 1 to 16 channels changes the host. Other counts are logged and
  // returned to the caller, but the audio suite goes on using its earlier count.
  if (r == 0 && rec.channelCount > 0 && rec.channelCount <= 16) {
    // A playing module's output thread reads the count through the audio
    // suite, under the suites' lock.
    std::lock_guard<std::mutex> lock(host_.state()->mutex);
    host_.options().audioChannels = rec.channelCount;
  }
  if (out) *out = rec;
  return r;
}

PrResult PlaybackDriver::ChannelInfo(int32_t channel, PrPlayAudioChannelInfo* out) {
  PrPlayAudioChannelInfo rec{};
  // The index is an input inside the record, so with the null record option the module does not
  // learn which channel is asked for; the log line takes it from the argument and still shows it.
  rec.channelIndex = channel;
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(playmod_GetAudioChannelInfo, player_, intptr_t(p)); });
  host_.Log("  channel " + I(channel) + " \"" + Utf16Text(rec.channelName, 256) + "\"");
  if (out) *out = rec;
  return r;
}

PrResult PlaybackDriver::RTStatus(PrTicks time, PrPlayRTStatus* out) {
  PrPlayRTStatus rec{};
  // The time is the question, and status and runEnd are the answer: the module says how far from
  // that time the status holds, so a caller can continue from runEnd.
  rec.time = time;
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(playmod_GetRTStatusForTime, player_, intptr_t(p)); });
  host_.Log("  real-time status at " + I(time) + ": " + I(rec.status) + " until " + I(rec.runEnd));
  if (out) *out = rec;
  return r;
}

// Runs playback as the host does: preroll, play, one position query per frame, then stop. It ends
// when the module reports that it is no longer playing, when the callback returns false, or after
// maxFrames queries. The return value counts the queries, not the frames the module displayed.
int PlaybackDriver::PlayRange(PrTicks in, PrTicks out, PrTicks start, bool loop, float speed,
                              const std::function<bool(int, const PrPlayPosition&)>& each,
                              void* exportDevice) {
  PrPlayPrerollRecord pre{};
  pre.inTime = in;
  pre.outTime = out;
  pre.startTime = start;
  pre.loop = loop ? 1 : 0;
  pre.speed = speed;
  // The flag and the device pointer are set together, so a module that tests either one reaches
  // the same decision about exporting.
  pre.exportFlag = exportDevice ? 1 : 0;
  pre.exportDevice = exportDevice;
  Preroll(pre);
  Play(in, out, start);
  int frames = 0;
  while (frames < host_.options().maxFrames) {
    // Without realTime the queries follow one another with no wait. With it, each is preceded by
    // one frame's duration in whole milliseconds: 40 at 25 frames a second, and 33 at 30000/1001,
    // where the division drops the fraction.
    if (host_.options().realTime) {
      // One frame time on the layer's clock.
      Sleep(DWORD(ticks_per_frame_ * 1000 / kTicksPerSecond));
    }
    PrPlayPosition pos{};
    GetPos(&pos);
    ++frames;
    // The callback runs before the playing test, so it also sees the final position of a module
    // that has stopped by itself. Its count starts at 1 because frames has already been
    // incremented.
    if (each && !each(frames, pos)) break;
    if (!pos.playing) break;
  }
  // Stop is sent however the loop ended, even when the module has reported that it is no longer
  // playing.
  Simple(playmod_Stop);
  return frames;
}

// ---- device control ----
DeviceDriver::DeviceDriver(Host& host, Plugin& plugin) : host_(host), plugin_(plugin) {
  record_.hostFuncs = host.Functions();
  record_.parentWindow = host.MainWindow();
  record_.abortCheck = DevAbort;
  record_.failureNotice = DevFailure;
  record_.timecodeReport = DevTimecode;
  record_.timecodeContext = 0;
  record_.nameBuffer = name_;
  record_.nameBufferSize = int32_t(sizeof name_);
  // Makes this deck available to the recorder: RecordDriver::DeviceControlProc calls host.locate,
  // which turns into a cmd_Locate command here. The host has one such slot, so a driver
  // constructed later replaces an earlier one's.
  host.locate = [this](int32_t timecode, int16_t preroll) {
    return PrResult(Execute(cmd_Locate, 0, timecode, preroll));
  };
}

DeviceDriver::~DeviceDriver() {
  // The installed function captures this; left in place, a later capture would call into a
  // destroyed driver. With the slot empty, the recorder's callback takes its path for a host
  // without device control.
  host_.locate = nullptr;
  // Cleared only if it still names this driver, since another one may have made calls in the
  // meantime and be current now.
  if (g_device == this) g_device = nullptr;
}

// The plug-in receives a handle, the address of a pointer to the record, so the choice WithRecord
// makes is applied by redirecting record_ptr_ for the length of the call. With the null option the
// handle itself is null. Callbacks made inside the call find this driver through g_device, which
// is why that is set first.
int16_t DeviceDriver::Call(int16_t selector) {
  static const char* kNames[] = {"device_Init",    "device_Setup", "device_Execute", "device_Cleanup",
                                 "device_Restart", "device_Quiet", "device_Idle"};
  auto entry = reinterpret_cast<PrDeviceEntryFunc>(plugin_.entry());
  g_device = this;
  PrDeviceRecord* saved = record_ptr_;
  int16_t r = int16_t(WithRecord(host_, &record_, sizeof record_, [&](void* p) {
    record_ptr_ = static_cast<PrDeviceRecord*>(p);
    return PrResult(entry(selector, p ? &record_ptr_ : nullptr));
  }));
  // A shortened block is already freed at this point, so the pointer must go back to its earlier
  // target; Print later passes &record_ptr_ to the print procedure without going through this
  // function.
  record_ptr_ = saved;
  std::string name = selector >= 0 && selector <= 6 ? kNames[selector] : "unknown";
  std::string what = SelectorText("xDevice", selector, name);
  if (selector == device_Execute) what += " command " + I(record_.command);
  host_.Log(what + " -> " + I(r));
  return r;
}

// The record persists between commands, so all five inputs are written each time and a value from
// the previous command cannot leak into this one. Some fields work both ways: for cmd_Status, the
// mode and timecode logged afterwards are the plug-in's answers in the fields that were just set.
int16_t DeviceDriver::Execute(int16_t command, int16_t mode, int32_t timecode, int16_t preroll,
                              int32_t programLength) {
  record_.command = command;
  record_.mode = mode;
  record_.timecode = timecode;
  record_.preroll = preroll;
  record_.programLength = programLength;
  int16_t r = Call(device_Execute);
  if (command == cmd_Status)
    host_.Log("  status mode " + I(record_.mode) + " timecode " + I(record_.timecode) + " rate " +
              I(record_.frameRate) + " drop " + I(record_.dropFrame));
  if (command == cmd_GetFeatures) host_.Log("  features " + I(record_.features));
  if (command == cmd_GetDeviceName)
    host_.Log("  name \"" + std::string(name_, strnlen(name_, sizeof name_)) + "\"");
  return r;
}

// Plays the host's part in a print to tape: the command, the dialog, then the print procedure's
// start, progress and end phases, with playback running alongside if a driver is given. The
// returned run records how far it got; with a null playback only the device side is exercised.
DeviceDriver::PrintRun DeviceDriver::Print(int32_t programFrames, PlaybackDriver* playback, PrTicks in,
                                           PrTicks out) {
  PrintRun run;
  run.command = Execute(cmd_PrintToTape, 0, 0, 0, programFrames);
  // Both are needed to continue: a zero result and a print procedure that the plug-in has put into
  // the record. The command's result stays in the run, so a caller can tell a refusal from a
  // success that supplied no procedure.
  if (run.command != 0 || !record_.printProc) {
    host_.Log("print: not started");
    return run;
  }
  // Searches top-level windows by caption only, whatever their class. If none is found the run
  // continues without pressing START, and the log says so.
  HWND dialog = FindWindowA(nullptr, host_.options().printDialogCaption.c_str());
  if (dialog) {
    for (const auto& [control, text] : host_.options().printDialogTexts) {
      HWND edit = GetDlgItem(dialog, control);
      host_.Log("print: \"" + text + "\" typed into control " + I(control) +
                (edit ? "" : " (no such control)"));
      SetDlgItemTextA(dialog, control, text.c_str());
      // Setting the text by program does not move the focus, so the notification that ends real
      // typing has to be sent by hand; a dialog that reads its fields on losing focus would
      // otherwise miss the new text. For a missing control the message still goes out, with a null
      // window handle.
      SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(control, EN_KILLFOCUS), LPARAM(edit));
    }
    int id = host_.options().printStartControl;
    host_.Log("print: START pressed");
    // SendMessage returns only after the dialog procedure has handled the click, so whatever START
    // sets up is in place before print_Start below.
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(dialog, id)));
  } else {
    host_.Log("print: no \"" + host_.options().printDialogCaption + "\" window to press START in");
  }
  // The print procedure is called directly, not through Call, so the current driver has to be set
  // here for its abort, failure and timecode callbacks to be counted.
  g_device = this;
  run.start = record_.printProc(&record_ptr_, print_Start);
  host_.Log("print phase 1 -> " + I(run.start));
  // A refused start ends the run at once: playback is not started, and neither the progress nor
  // the end phase is called.
  if (run.start != 0) return run;
  bool playing = false;
  if (playback) {
    PrPlayPrerollRecord pre{};
    pre.inTime = in;
    pre.outTime = out;
    pre.startTime = in;
    pre.speed = 1.0f;
    pre.exportFlag = 1;
    // The playback module gets the same device handle as the print procedure, which lets it work
    // with the deck while it exports. The handle is a member of this driver and stays valid until
    // playback is stopped.
    pre.exportDevice = &record_ptr_;
    playback->Preroll(pre);
    playback->Play(in, out, in);
    playing = true;
  }
  // Each round stands for one frame: query the player, then let the device report. The player's
  // position does not end the loop; only a nonzero progress result or maxFrames does.
  for (int frame = 0; frame < host_.options().maxFrames; ++frame) {
    if (host_.options().realTime && playback)
      Sleep(DWORD(playback->ticksPerFrame() * 1000 / kTicksPerSecond));
    if (playback) {
      PrPlayPosition pos{};
      playback->GetPos(&pos);
      ++run.framesPlayed;
    }
    int32_t r = record_.printProc(&record_ptr_, print_Progress);
    // Stored before the test, so the value that ended the loop is the last element and is the one
    // shown in the phase 2 log line.
    run.progress.push_back(r);
    if (r != 0) break;
  }
  host_.Log("print phase 2 x" + I(int64_t(run.progress.size())) + " -> " +
            I(run.progress.empty() ? 0 : run.progress.back()));
  // The device finishes its end phase while the player is still running; playback is stopped only
  // afterwards.
  run.end = record_.printProc(&record_ptr_, print_End);
  host_.Log("print phase 3 -> " + I(run.end));
  if (playing) playback->Simple(playmod_Stop);
  return run;
}

// ---- record ----
RecordDriver::~RecordDriver() {}

PrResult RecordDriver::Call(int32_t selector, void* session, intptr_t param) {
  auto entry = reinterpret_cast<PrRecEntryFunc>(plugin_.entry());
  PrResult r = entry(selector, host_.StandardParms(), session, param);
  host_.Log(SelectorText("RecEntry", selector, RecName(selector)) + " -> " + I(r));
  return r;
}

PrResult RecordDriver::Startup(PrRecInfoRecordOld* out) {
  PrRecInfoRecordOld rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(recmod_Startup, nullptr, intptr_t(p)); });
  // The name is a fixed field filled by the plug-in, so its length is bounded by the field's size
  // in case there is no terminator.
  host_.Log("  name \"" + std::string(rec.name, strnlen(rec.name, sizeof rec.name)) + "\"");
  if (out) *out = rec;
  return r;
}

PrResult RecordDriver::Startup8(PrRecInfoRecord* out) {
  PrRecInfoRecord rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(recmod_Startup8, nullptr, intptr_t(p)); });
  // The wide name is bounded at 256 units and the module id at 36 characters, so an id that fills
  // its field without a terminator is still logged correctly.
  host_.Log("  " + FourCCText(rec.fileType) + " " + FourCCText(rec.classId) + " \"" +
            Utf16Text(rec.name, 256) + "\" " + I(rec.maxWidth) + "x" + I(rec.maxHeight) + " id \"" +
            std::string(rec.moduleId, strnlen(rec.moduleId, 36)) + "\"");
  if (out) *out = rec;
  return r;
}

PrResult RecordDriver::Open() {
  // Hands the session the settings block that ShowOptions last adopted. Options chosen before Open
  // therefore take effect here, while ones chosen later travel in the ShowOptions record itself.
  PrRecOpenRecord rec{settings_};
  // Cleared so that a failed open leaves no earlier session behind for the calls that follow.
  session_ = nullptr;
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(recmod_Open, &session_, intptr_t(p)); });
}

PrResult RecordDriver::Close() {
  PrResult r = Call(recmod_Close, session_, 0);
  session_ = nullptr;
  return r;
}

// Offers the current settings and adopts a replacement under the same rule as the playback prefs:
// it must be a block of the host's memory functions, because the host keeps it after the call.
PrResult RecordDriver::ShowOptions() {
  PrRecSettingsHolder rec{settings_};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(recmod_ShowOptions, session_, intptr_t(p)); });
  if (rec.settings && rec.settings != settings_) {
    if (!host_.OwnsBlock(rec.settings)) {
      host_.Fault("the settings block is not a block of the host's memory functions");
    } else {
      host_.TakeBlock(rec.settings);
      settings_ = rec.settings;
    }
  }
  // Reads through settings_, not through the record, so a foreign pointer that was just rejected
  // is not dereferenced.
  if (settings_) host_.Log("  settings word " + I(settings_->flags));
  return r;
}

PrResult RecordDriver::GetAudioIndFormat(int32_t index) {
  PrRecAudioFormatRequest rec{index, 0, nullptr};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(recmod_GetAudioIndFormat, session_, intptr_t(p)); });
  if (rec.formats) {
    // Ownership is tested first, so the size is only asked of a block the host knows. At least 8
    // bytes are required because two format values are read from it.
    if (host_.OwnsBlock(rec.formats) && host_.BlockSize(rec.formats) >= 8) {
      host_.Log("  audio format " + FourCCText(rec.subType) + " {" + I(rec.formats[0]) + ", " +
                I(rec.formats[1]) + "}");
      // The block passes to the host with the answer and is released once its values are logged.
      // Recorder2Driver::GetAudioIndFormat differs: there the host takes the block and keeps it.
      host_.DisposePtr(reinterpret_cast<char*>(rec.formats), "host disposes");
    } else {
      host_.Fault("the audio format block is not an 8-byte block of the host's memory functions");
    }
  }
  return r;
}

PrResult RecordDriver::SetDisp() {
  PrDisplayRecord rec{host_.DisplayWindow(), 0, 0, 640, 360};
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(recmod_SetDisp, session_, intptr_t(p)); });
}

PrResult RecordDriver::GetSetupInfo(PrRecSetupInfo* out) {
  PrRecSetupInfo rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(recmod_GetSetupInfo, session_, intptr_t(p)); });
  host_.Log("  setup " + I(rec.count) + " " + I(rec.enabled) + " \"" +
            std::string(rec.name, strnlen(rec.name, 256)) + "\"");
  if (out) *out = rec;
  return r;
}

PrResult RecordDriver::GetSetupInfo8(PrRecSetupInfo8* out) {
  PrRecSetupInfo8 rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(recmod_GetSetupInfo8, session_, intptr_t(p)); });
  host_.Log("  setup " + I(rec.count) + " " + I(rec.enabled) + " \"" + Utf16Text(rec.name, 256) + "\"");
  if (out) *out = rec;
  return r;
}

// The context is the driver's address that Prepare stored in the record. A null context or text is
// tolerated and still logged, so a plug-in that passes the wrong thing shows up in the transcript;
// the 0 returned lets the capture go on.
int32_t RecordDriver::StatusProc(intptr_t context, const char* text, int32_t value) {
  auto* d = reinterpret_cast<RecordDriver*>(context);
  Host::Current()->Log("record callback: status \"" + std::string(text ? text : "(null)") + "\" " + I(value));
  if (d) ++d->statusCalls;
  return 0;
}

// Joins the two plug-in kinds: when the recorder asks for the deck, this calls the function the
// DeviceDriver installed in the host. With an in frame of 100 and a host preroll of 50, the device
// plug-in gets cmd_Locate with timecode 100 and preroll 50. The deck's result goes back to the
// recorder; without a deck the answer is 0.
int32_t RecordDriver::DeviceControlProc(intptr_t context) {
  auto* d = reinterpret_cast<RecordDriver*>(context);
  Host* h = Host::Current();
  if (d) ++d->deviceControlCalls;
  if (!h->locate) {
    h->Log("record callback: device control (no device-control plug-in)");
    return 0;
  }
  h->Log("record callback: device control, locate " + I(d ? d->in_frame_ : 0) + " with preroll " +
         I(h->options().hostPreroll));
  return h->locate(d ? d->in_frame_ : 0, h->options().hostPreroll);
}

// Builds the capture record in a member, because Record passes the same record to the start,
// service and stop calls that follow. Call it after Open and before Record.
PrResult RecordDriver::Prepare(const std::string& path, int32_t inFrame, int32_t duration, bool video,
                               bool audio, int16_t dropFrame) {
  prep_ = {};
  prep_.context = intptr_t(this);
  // Wanted streams are marked by a non-null pointer, and the record's own address serves as one.
  // Null means the stream is not captured.
  prep_.videoWanted = video ? &prep_ : nullptr;
  prep_.audioWanted = audio ? &prep_ : nullptr;
  std::u16string w = tarn::win32::Utf8ToUtf16(path);
  // Copies at most 259 UTF-16 units, two bytes each. The record was zeroed above, so the units
  // after the path are zero and end the string; a longer path is cut.
  std::memcpy(prep_.capturePath, w.c_str(), std::min<size_t>(w.size(), 259) * 2);
  prep_.statusProc = StatusProc;
  prep_.deviceControlProc = DeviceControlProc;
  prep_.durationFrames = duration;
  prep_.dropFrame = dropFrame;
  prep_.inFrame = inFrame;
  // The device-control callback receives only the driver's address, so the in frame is kept where
  // it can find it.
  in_frame_ = inFrame;
  return WithRecord(host_, &prep_, sizeof prep_,
                    [&](void* p) { return Call(recmod_PrepRecord8, session_, intptr_t(p)); });
}

// Start, service and stop receive prep_ itself, not a WithRecord copy, so the null and short
// record options affect only the preparation. Stop is sent even when start fails, and the run
// keeps each result.
RecordDriver::RecordRun RecordDriver::Record() {
  RecordRun run;
  run.start = Call(recmod_StartRecord, session_, intptr_t(&prep_));
  if (run.start == 0) {
    // The host services a capture from its idle loop, which runs again
    // after the window's messages (a few times a frame), not back to back.
    constexpr DWORD kIdleMs = 10;
    // Servicing ends at the first result other than rmNoErr, which is stored as the last element,
    // or after maxFrames rounds. With the 10 ms pause, 300 rounds take about three seconds plus
    // the time spent in the plug-in.
    for (int i = 0; i < host_.options().maxFrames; ++i) {
      PrResult r = Call(recmod_ServiceRecord, session_, intptr_t(&prep_));
      run.service.push_back(r);
      if (r != rmNoErr) break;
      Sleep(kIdleMs);
    }
  }
  run.stop = Call(recmod_StopRecord, session_, intptr_t(&prep_));
  return run;
}

// ---- Premiere Pro 2 recorder ----
PrResult Recorder2Driver::Call(int32_t selector, intptr_t first, intptr_t second) {
  auto entry = reinterpret_cast<PrRec2EntryFunc>(plugin_.entry());
  PrResult r = entry(selector, host_.StandardParms(), first, second);
  host_.Log(SelectorText("RecEntry", selector, RecName(selector)) + " -> " + I(r));
  return r;
}

PrResult Recorder2Driver::Startup(PrRec2ModuleInfo* out) {
  PrRec2ModuleInfo rec{};
  PrResult r =
      WithRecord(host_, &rec, sizeof rec, [&](void* p) { return Call(recmod_Startup, intptr_t(p), 0); });
  host_.Log("  " + FourCCText(rec.fileType) + " " + FourCCText(rec.classId) + " \"" +
            std::string(rec.name, strnlen(rec.name, 256)) + "\" id \"" +
            std::string(rec.moduleId, strnlen(rec.moduleId, 36)) + "\"");
  if (out) *out = rec;
  return r;
}

int32_t Recorder2Driver::StatusProc(intptr_t context, const char* text, int32_t value) {
  auto* d = reinterpret_cast<Recorder2Driver*>(context);
  Host::Current()->Log("recorder callback: status \"" + std::string(text ? text : "(null)") + "\" " +
                       I(value));
  if (d) ++d->statusCalls;
  return 0;
}
// Lets a test play a host that refuses to start: refuseStart is returned as it stands, and calls
// are counted whether or not they are refused. Without a driver the answer is 0.
int32_t Recorder2Driver::StartProc(intptr_t context) {
  auto* d = reinterpret_cast<Recorder2Driver*>(context);
  Host::Current()->Log("recorder callback: start -> " + I(d ? d->refuseStart : 0));
  if (!d) return 0;
  ++d->startCalls;
  return d->refuseStart;
}
// The reported format is logged and counted but changes nothing in the driver, so it has no
// influence on a capture in progress.
int32_t Recorder2Driver::FormatProc(intptr_t context, int32_t s21, int32_t s22, int32_t s1, int32_t s2,
                                    PrRec2Depth depth, int32_t flag) {
  auto* d = reinterpret_cast<Recorder2Driver*>(context);
  Host::Current()->Log("recorder callback: format " + I(s21) + " " + I(s22) + " " + I(s1) + "x" + I(s2) +
                       " depth {" + I(depth.depth) + ", " + I(depth.value1) + ", " + I(depth.value2) +
                       "} flag " + I(flag));
  if (d) ++d->formatReports;
  return 0;
}

// The record is a member, so its address stays valid after the call when it is passed whole. It
// carries the address of device_number_, not its value, which lets the recorder replace the
// setting during the call.
PrResult Recorder2Driver::Open() {
  open_ = {};
  open_.display = {host_.DisplayWindow(), 0, 0, 640, 360, 0};
  open_.context = intptr_t(this);
  open_.deviceNumber = &device_number_;
  open_.formatProc = FormatProc;
  recorder_ = nullptr;
  return WithRecord(host_, &open_, sizeof open_,
                    [&](void* p) { return Call(recmod_Open, intptr_t(&recorder_), intptr_t(p)); });
}

PrResult Recorder2Driver::GetAudioIndFormat(int32_t index) {
  PrRec2AudioFormat rec{};
  // The record goes first and the index second, whereas the newer recorder receives the index
  // inside its record.
  PrResult r = WithRecord(host_, &rec, sizeof rec, [&](void* p) {
    return Call(recmod_GetAudioIndFormat, intptr_t(p), intptr_t(index));
  });
  if (rec.formats) {
    if (host_.OwnsBlock(rec.formats) && host_.BlockSize(rec.formats) >= 8) {
      host_.Log("  audio format " + FourCCText(rec.subType) + " {" + I(rec.formats[0]) + ", " +
                I(rec.formats[1]) + "}");
      host_.TakeBlock(rec.formats);
    } else {
      host_.Fault("the audio format block is not an 8-byte block of the host's memory functions");
    }
  }
  return r;
}

// Fills the capture record with both callbacks and this driver as their context, so status and
// start reports reach its counters. The path is narrow here; snprintf cuts one that is too long
// and terminates it.
PrResult Recorder2Driver::Prep(const std::string& path, int32_t frameLimit, bool audio, bool stopOnDrop) {
  prep_ = {};
  prep_.context = intptr_t(this);
  prep_.captureWanted = &prep_;
  prep_.recordAudio = audio ? 1 : 0;
  prep_.stopOnDrop = stopOnDrop ? 1 : 0;
  std::snprintf(prep_.capturePath, sizeof prep_.capturePath, "%s", path.c_str());
  prep_.statusProc = StatusProc;
  prep_.startProc = StartProc;
  prep_.frameLimit = frameLimit;
  return WithRecord(host_, &prep_, sizeof prep_,
                    [&](void* p) { return Forward(recmod_PrepRecord, intptr_t(p)); });
}

PrResult Recorder2Driver::Start() {
  // The results record is a member, cleared for each start, so what the recorder writes into it
  // can still be read after this function returns.
  results_ = {};
  return WithRecord(host_, &results_, sizeof results_,
                    [&](void* p) { return Forward(recmod_StartRecord, intptr_t(p)); });
}

// The record holds the address of device_number_, so the plug-in replaces the driver's pointer
// directly. The earlier value is saved only to detect that a replacement took place.
PrResult Recorder2Driver::ShowOptions() {
  PrRec2OptionsRecord rec{};
  rec.deviceNumber = &device_number_;
  int32_t* before = device_number_;
  PrResult r =
      WithRecord(host_, &rec, sizeof rec, [&](void* p) { return Forward(recmod_ShowOptions, intptr_t(p)); });
  if (device_number_ && device_number_ != before) {
    if (host_.OwnsBlock(device_number_)) {
      host_.TakeBlock(device_number_);
    } else {
      host_.Fault("the device-number setting is not a block of the host's memory functions");
      // The foreign pointer is already stored in the driver by the time it is checked, so it has
      // to be cleared here; otherwise the log line below, and later calls, would read through it.
      device_number_ = nullptr;
    }
  }
  if (device_number_) host_.Log("  device number " + I(*device_number_));
  return r;
}

// The caller's record is passed on without a copy, so changes the recorder makes to it are visible
// to the caller. A null display reaches the recorder as null.
PrResult Recorder2Driver::SetDisp(PrRec2DisplayRecord* display) {
  return WithRecord(host_, display, sizeof *display,
                    [&](void* p) { return Forward(recmod_SetDisp, intptr_t(p)); });
}

PrResult Recorder2Driver::GetSetupInfo(PrRec2SetupRecord* out) {
  PrRec2SetupRecord rec{};
  PrResult r =
      WithRecord(host_, &rec, sizeof rec, [&](void* p) { return Forward(recmod_GetSetupInfo, intptr_t(p)); });
  host_.Log("  setup " + I(rec.hasSetup) + " " + I(rec.enabled) + " \"" +
            std::string(rec.text, strnlen(rec.text, 256)) + "\"");
  if (out) *out = rec;
  return r;
}

// ---- export ----
PrResult ExportDriver::Call(int32_t selector, void* record, size_t size) {
  static const char* kNames[] = {"export_Startup",
                                 "export_Shutdown",
                                 "export_BeginInstance",
                                 "export_GenerateDefaultParams",
                                 "export_FillValueLists",
                                 "export_ValidateParamChanged",
                                 "export_GetParamSummary",
                                 "export_ParamButton",
                                 "export_EndInstance",
                                 "export_Export",
                                 "export_QueryFileExtension",
                                 "export_QueryOutputFileList",
                                 "export_QueryStillSequence",
                                 "export_QueryOutputSettings",
                                 "export_ValidateFileType"};
  auto entry = reinterpret_cast<PrExportEntryFunc>(plugin_.entry());
  PrResult r =
      WithRecord(host_, record, size, [&](void* p) { return entry(selector, host_.StandardParms(), p); });
  host_.Log(
      SelectorText("xSDKExport", selector, selector >= 0 && selector <= 14 ? kNames[selector] : "unknown") +
      " -> " + I(r));
  return r;
}

PrResult ExportDriver::Startup(PrExportInfoRecord* out) {
  PrExportInfoRecord rec{};
  PrResult r = Call(export_Startup, &rec, sizeof rec);
  host_.Log("  " + FourCCText(rec.fileType) + " \"" + Utf16Text(rec.name, 256) + "\" ." +
            Utf16Text(rec.extension, 256) + " " + FourCCText(rec.classId) + " video " +
            I(rec.canExportVideo) + " audio " + I(rec.canExportAudio) + " version " +
            I(rec.interfaceVersion));
  if (out) *out = rec;
  return r;
}

// Sends the instance record, which lives as long as the driver. The privateData an exporter stores
// in it at export_BeginInstance is what the query and export methods copy into their own records,
// so begin must come before them.
PrResult ExportDriver::Instance(int32_t selector) {
  PrResult r = Call(selector, &instance_, sizeof instance_);
  if (selector == export_BeginInstance) host_.Log("  file type " + FourCCText(instance_.fileType));
  // The exporter has ended the instance, so its pointer is dropped whatever the result; a later
  // call then passes null instead of stale data.
  if (selector == export_EndInstance) instance_.privateData = nullptr;
  return r;
}

PrResult ExportDriver::QueryExtension(std::string* out) {
  PrExportExtensionRecord rec{instance_.exporterId, instance_.fileType, instance_.privateData, {}};
  PrResult r = Call(export_QueryFileExtension, &rec, sizeof rec);
  // Reads at most 8 units, so an extension that fills the field without a terminator does not run
  // past it.
  std::string ext = Utf16Text(rec.extension, 8);
  host_.Log("  extension \"" + ext + "\"");
  if (out) *out = ext;
  return r;
}

PrResult ExportDriver::OutputSettings(PrExportOutputSettings* out) {
  PrExportOutputSettings rec{};
  rec.exporterId = instance_.exporterId;
  rec.fileType = instance_.fileType;
  rec.privateData = instance_.privateData;
  PrResult r = Call(export_QueryOutputSettings, &rec, sizeof rec);
  host_.Log("  output " + I(rec.width) + "x" + I(rec.height) + " rate " + I(rec.frameRate) + " aspect " +
            I(rec.pixelAspectNumerator) + "/" + I(rec.pixelAspectDenominator) + " fields " +
            I(rec.fieldType) + " audio " + I(int64_t(rec.audioSampleRate)) + " type " +
            I(rec.audioSampleType) + " channels " + I(rec.audioChannelType));
  if (out) *out = rec;
  return r;
}

PrResult ExportDriver::ValidateFileType(uint32_t fileType) {
  // Takes the type from the argument, not from instance_, so a caller can ask about types other
  // than the instance's own.
  PrExportFileTypeRecord rec{instance_.exporterId, fileType};
  return Call(export_ValidateFileType, &rec, sizeof rec);
}

PrResult ExportDriver::Export(PrTicks start, PrTicks end, bool video, bool audio) {
  // The initialiser is positional and relies on the order of the record's fields: identity first,
  // then the range in ticks, then the two stream flags.
  PrExportRecord rec{instance_.exporterId, instance_.fileType, instance_.privateData, start, end,
                     video ? 1 : 0,        audio ? 1 : 0};
  return Call(export_Export, &rec, sizeof rec);
}

// ---- import ----
PrResult ImportDriver::Call(int32_t selector, intptr_t first, intptr_t second) {
  static const char* kNames[] = {"imInit",
                                 "imShutdown",
                                 "imUnknowSelector2",
                                 "imUnknowSelector3",
                                 "imUnknowSelector4",
                                 "imImportImage",
                                 "imUnknowSelector6",
                                 "imUnknowSelector7",
                                 "imQuietFile",
                                 "imCloseFile",
                                 "imUnknowSelector10",
                                 "imUnknowSelector11",
                                 "imAnalysis",
                                 "imDataRateAnalysis",
                                 "imGetIndFormat",
                                 "imUnknowSelector15",
                                 "imUnknowSelector16",
                                 "imUnknowSelector17",
                                 "imUnknowSelector18",
                                 "imUnknowSelector19",
                                 "imUnknowSelector20",
                                 "imUnknowSelector21",
                                 "imUnknowSelector22",
                                 "imGetMetaData",
                                 "imSetMetaData",
                                 "imImportAudio7",
                                 "imUnknowSelector26",
                                 "imGetIndPixelFormat",
                                 "imGetSupports7",
                                 "imResetSequentialAudio",
                                 "imGetSequentialAudio",
                                 "imUnknowSelector31",
                                 "imGetRollCrawlInfo",
                                 "imRollCrawlRenderPage",
                                 "imUnknowSelector34",
                                 "imUnknowSelector35",
                                 "imGetSupports8",
                                 "imGetInfo8",
                                 "imGetPrefs8",
                                 "imOpenFile8",
                                 "imSaveFile8",
                                 "imDeleteFile8",
                                 "imCalcSize8",
                                 "imCheckTrim8",
                                 "imTrimFile8",
                                 "imGetPreferredFrameSize",
                                 "imCreateAsyncImporter",
                                 "imGetSourceVideo",
                                 "imDeferredProcessing",
                                 "imGetPeakAudio",
                                 "imRetargetAccelerator",
                                 "imCopyFile",
                                 "imGetTimeInfo8",
                                 "imSetTimeInfo8",
                                 "imGetSubTypeNames",
                                 "imGetFileAttributes"};
  auto entry = reinterpret_cast<PrImportEntryFunc>(plugin_.entry());
  PrResult r = entry(selector, host_.StandardParms(), first, second);
  host_.Log(
      SelectorText("xImportEntry", selector, selector >= 0 && selector <= 55 ? kNames[selector] : "unknown") +
      " -> " + I(r));
  return r;
}

PrResult ImportDriver::Init(PrImporterInfo* out) {
  PrImporterInfo rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec, [&](void* p) { return Call(imInit, intptr_t(p), 0); });
  if (out) *out = rec;
  return r;
}

PrResult ImportDriver::GetIndFormat(int32_t index, PrImportFormatRecord* out) {
  PrImportFormatRecord rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(imGetIndFormat, intptr_t(index), intptr_t(p)); });
  host_.Log("  format " + FourCCText(rec.fileType) + " flags " + I(rec.flags) + " \"" +
            std::string(rec.formatName, strnlen(rec.formatName, 256)) + "\" \"" +
            std::string(rec.shortName, strnlen(rec.shortName, 32)) + "\" ." +
            std::string(rec.extensions, strnlen(rec.extensions, 256)));
  if (out) *out = rec;
  return r;
}

PrResult ImportDriver::GetIndPixelFormat(int32_t index, uint32_t* out) {
  PrImportPixelFormatRecord rec{};
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(imGetIndPixelFormat, intptr_t(index), intptr_t(p)); });
  host_.Log("  pixel format " + PixelFormatText(rec.pixelFormat));
  if (out) *out = rec.pixelFormat;
  return r;
}

PrResult ImportDriver::Analysis(std::string* out) {
  char buffer[256] = {};
  // The text goes to a separate buffer that the record points to, together with its size. The
  // buffer starts zeroed, so an importer that writes nothing yields an empty string.
  PrImportAnalysisRecord rec{{}, buffer, int32_t(sizeof buffer)};
  PrResult r = WithRecord(host_, &rec, sizeof rec, [&](void* p) { return Call(imAnalysis, 0, intptr_t(p)); });
  std::string text(buffer, strnlen(buffer, sizeof buffer));
  host_.Log("  analysis \"" + text + "\"");
  if (out) *out = text;
  return r;
}

PrResult ImportDriver::Open(const std::string& path) {
  // The file record points into path_, so the string is a member and must outlive the record. A
  // second Open replaces the string, which is why file_ is rebuilt straight after it.
  path_ = tarn::win32::Utf8ToUtf16(path);
  ref_ = {};
  file_ = {};
  file_.path = reinterpret_cast<const WCHAR*>(path_.c_str());
  file_.fileType = PrFourCC("MooV");
  PrResult r = WithRecord(host_, &file_, sizeof file_,
                          [&](void* p) { return Call(imOpenFile8, intptr_t(&ref_), intptr_t(p)); });
  // Whether a file was opened is judged by the reference the importer stored, not by its result
  // code, so the log shows both when they disagree.
  host_.Log(std::string("  opened ") + (ref_.fileRef ? "with" : "without") + " a file, type " +
            FourCCText(file_.fileType));
  return r;
}

// The private data goes in with the record and is taken back afterwards, because an importer may
// create it during this call. The video, audio and size methods pass on what is stored here, so
// call this after Open and before them.
PrResult ImportDriver::GetInfo(PrImportFileInfo* out) {
  PrImportFileInfo rec{};
  rec.privateData = file_.privateData;
  // The open reference arrives separately in ref_, so a copy of the file record is completed with
  // it for the importer. Changes made to this copy are dropped here; Quiet and Close take the
  // reference back from theirs.
  PrImportFileRecord access = file_;
  access.fileRef = ref_.fileRef;
  PrResult r = WithRecord(host_, &rec, sizeof rec,
                          [&](void* p) { return Call(imGetInfo8, intptr_t(&access), intptr_t(p)); });
  file_.privateData = rec.privateData;
  host_.Log("  info video " + I(rec.hasVideo) + " " + I(rec.width) + "x" + I(rec.height) + " " +
            FourCCText(rec.subType) + " scale " + I(rec.timeScale) + "/" + I(rec.frameDuration) +
            " duration " + I(rec.duration) + " audio " + I(rec.hasAudio) + " " + I(rec.audioChannels) +
            "ch " + I(rec.audioSampleCount) + " samples");
  if (out) *out = rec;
  return r;
}

PrResult ImportDriver::PreferredFrameSize(int32_t* width, int32_t* height) {
  PrImportFrameSizeRecord rec{};
  // Only the size record goes through WithRecord. The private data travels in a second record that
  // is passed whole whatever the options say.
  PrImportPrivateRecord priv{file_.privateData};
  PrResult r = WithRecord(host_, &rec, sizeof rec, [&](void* p) {
    return Call(imGetPreferredFrameSize, intptr_t(p), intptr_t(&priv));
  });
  if (width) *width = rec.width;
  if (height) *height = rec.height;
  host_.Log("  preferred size " + I(rec.width) + "x" + I(rec.height));
  return r;
}

// The formats are taken by value, so the array the record points to stays alive and private to
// this call. The importer answers with a picture handle, which is looked up in the host.
PrResult ImportDriver::SourceVideo(PrTicks time, std::vector<PrImportPixelFormatEntry> formats,
                                   Picture* copy) {
  PrImportSourceVideo rec{};
  rec.privateData = file_.privateData;
  rec.time = time;
  rec.formats = formats.data();
  rec.formatCount = int32_t(formats.size());
  PrResult r =
      WithRecord(host_, &rec, sizeof rec, [&](void* p) { return Call(imGetSourceVideo, 0, intptr_t(p)); });
  Picture* pic = rec.picture ? host_.FindPicture(rec.picture) : nullptr;
  if (pic) {
    host_.Log("  picture " + I(pic->width) + "x" + I(pic->height) + " " + PixelFormatText(pic->pixelFormat));
    // Copied only when the handle names a picture of the host; otherwise the caller's copy is left
    // as it was, so check the result as well.
    if (copy) *copy = *pic;
  }
  return r;
}

PrResult ImportDriver::ImportAudio(int64_t position, int32_t samples, int32_t channels,
                                   std::vector<std::vector<float>>* out) {
  // One zeroed buffer per channel: 2 channels of 1024 samples give two vectors of 1024 floats, and
  // samples the importer does not write read as silence. Negative counts give empty buffers
  // instead of a huge allocation.
  std::vector<std::vector<float>> buffers(size_t(std::max(channels, 0)),
                                          std::vector<float>(size_t(std::max(samples, 0))));
  std::vector<float*> ptrs;
  // The pointers are gathered only after the buffers are complete, since growing or moving a
  // vector would invalidate them. The importer gets them as an array with one entry per channel.
  for (auto& b : buffers) ptrs.push_back(b.data());
  PrImportAudioRecord rec{position, samples, ptrs.data(), file_.privateData};
  PrResult r =
      WithRecord(host_, &rec, sizeof rec, [&](void* p) { return Call(imImportAudio7, 0, intptr_t(p)); });
  if (out) *out = std::move(buffers);
  return r;
}

PrResult ImportDriver::Quiet() {
  PrImportFileRecord access = file_;
  access.fileRef = ref_.fileRef;
  PrResult r = Call(imQuietFile, intptr_t(&access), intptr_t(file_.privateData));
  // The importer may close its file and clear the reference, so its version is taken back; without
  // this, later calls would offer a handle that is no longer open. The private data is kept,
  // unlike in Close.
  ref_.fileRef = access.fileRef;
  return r;
}

PrResult ImportDriver::Close() {
  PrImportFileRecord access = file_;
  access.fileRef = ref_.fileRef;
  PrResult r = Call(imCloseFile, intptr_t(&access), intptr_t(file_.privateData));
  ref_.fileRef = access.fileRef;
  // The importer has been told to release its data, so the pointer is dropped whatever the result,
  // and a later call does not pass it again.
  file_.privateData = nullptr;
  return r;
}

PrResult ImportDriver::Save(const std::string& from, const std::string& to, bool move) {
  // The record only points at these strings, so they must stay alive until the call returns.
  // Delete and Trim keep their paths in locals for the same reason.
  std::u16string a = tarn::win32::Utf8ToUtf16(from), b = tarn::win32::Utf8ToUtf16(to);
  PrImportSaveRecord rec{reinterpret_cast<const WCHAR*>(a.c_str()), reinterpret_cast<const WCHAR*>(b.c_str()),
                         uint8_t(move ? 1 : 0)};
  return WithRecord(host_, &rec, sizeof rec, [&](void* p) { return Call(imSaveFile8, intptr_t(p), 0); });
}

PrResult ImportDriver::Delete(const std::string& path) {
  std::u16string a = tarn::win32::Utf8ToUtf16(path);
  PrImportDeleteRecord rec{reinterpret_cast<const WCHAR*>(a.c_str())};
  return WithRecord(host_, &rec, sizeof rec, [&](void* p) { return Call(imDeleteFile8, intptr_t(p), 0); });
}

PrResult ImportDriver::Trim(const std::string& from, const std::string& to, int32_t start, int32_t duration,
                            int32_t unitsPerFrame, bool audio, bool video) {
  std::u16string a = tarn::win32::Utf8ToUtf16(from), b = tarn::win32::Utf8ToUtf16(to);
  // Trimming names its source by path alone and leaves out the driver's reference and private
  // data, so it works without a preceding Open and does not touch a file that is open.
  PrImportFileRecord source{};
  source.path = reinterpret_cast<const WCHAR*>(a.c_str());
  PrImportTrimRecord rec{
      start,        duration, audio ? 1 : 0, video ? 1 : 0, reinterpret_cast<const WCHAR*>(b.c_str()),
      unitsPerFrame};
  return WithRecord(host_, &rec, sizeof rec,
                    [&](void* p) { return Call(imTrimFile8, intptr_t(&source), intptr_t(p)); });
}

}  // namespace prhost
