// Loading plug-ins and driving each kind as the host does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "prhost/host.h"

namespace prhost {

enum class PluginKind { Playback, DeviceControl, Record, Recorder2, Exporter, Importer };
const char* KindName(PluginKind kind);
bool KindFromName(const std::string& name, PluginKind* kind);

// A plug-in file loaded by name through the Win32 layer (LoadLibrary's
// search: beside the asking module, the program's folder, the plug-in
// folders; never the current folder), checked by its descriptor resource,
// with its entry found.
class Plugin {
 public:
  static std::unique_ptr<Plugin> Load(Host& host, PluginKind kind, const std::string& file,
                                      std::string* error);
  ~Plugin();
  PluginKind kind() const { return kind_; }
  HMODULE module() const { return module_; }
  void* entry() const { return entry_; }
  const std::string& file() const { return file_; }
  const std::string& descriptorName() const { return descriptor_name_; }

 private:
  Plugin() = default;
  PluginKind kind_ = PluginKind::Playback;
  HMODULE module_ = nullptr;
  void* entry_ = nullptr;
  std::string file_;
  std::string descriptor_name_;
};

// Checks a descriptor resource's bytes for a plug-in kind; the name it
// carries, or an error.
bool CheckDescriptor(PluginKind kind, const uint8_t* data, size_t size, const uint8_t* text, size_t text_size,
                     std::string* name, std::string* error);

// Hands a record to a call as the bad-input switches say: whole, as null, or
// in a block of only the configured bytes (copied back after the call).
PrResult WithRecord(Host& host, void* record, size_t size, const std::function<PrResult(void*)>& call);

class PlaybackDriver {
 public:
  PlaybackDriver(Host& host, Plugin& plugin) : host_(host), plugin_(plugin) {}
  PrResult Call(int32_t selector, void* player, intptr_t param);
  // A selector that takes no record.
  PrResult Simple(int32_t selector) { return Call(selector, player_, 0); }
  PrResult Startup();
  PrResult Shutdown() { return Call(playmod_Shutdown, nullptr, 0); }
  // Opens (selector 3) the described timeline, or a single clip when `media`
  // is given; NewList is selector 21.
  PrResult Open(int32_t timeline, const std::string& media = "", uint32_t fileType = 0, uint32_t subType = 0);
  PrResult NewList(int32_t timeline);
  PrResult Close();
  PrResult SetDisp();
  PrResult GetIndFormat(int32_t index, PrPlayFormatRecord* out);
  PrResult GetFilePrefs();
  PrResult SetFilePrefs();
  PrResult PutFrame(PrTicks time);
  PrResult SetSpeed(float* speed);
  PrResult SetPos(PrTicks time);
  PrResult GetPos(PrPlayPosition* out);
  PrResult Step(PrTicks offset);
  PrResult Preroll(const PrPlayPrerollRecord& record);
  PrResult Play(PrTicks in, PrTicks out, PrTicks start);
  PrResult SafeAreas(const PrPlaySafeAreas& areas);
  PrResult Activate(bool on);
  PrResult SetView(const PrFloatRect& view);
  PrResult FrameRequest(PrPlayFrameFormats* out);
  PrResult DisplayType(int32_t type);
  PrResult AudioInfo(PrPlayAudioInfo* out);
  PrResult ChannelInfo(int32_t channel, PrPlayAudioChannelInfo* out);
  PrResult RTStatus(PrTicks time, PrPlayRTStatus* out);
  // Plays from `start` between in and out: preroll, play, a position poll
  // every frame until the module reports the end (or the host's frame
  // limit, or `each` answers false), then stop. Answers the frames polled.
  int PlayRange(PrTicks in, PrTicks out, PrTicks start, bool loop = false, float speed = 1.0f,
                const std::function<bool(int frame, const PrPlayPosition&)>& each = nullptr,
                void* exportDevice = nullptr);
  void* player() const { return player_; }
  PrTicks ticksPerFrame() const { return ticks_per_frame_; }
  void* filePrefs() const { return prefs_; }

 private:
  Host& host_;
  Plugin& plugin_;
  void* player_ = nullptr;
  void* prefs_ = nullptr;  // the module's file prefs record, kept by the host
  PrFrameRate rate_{25, 1};
  PrTicks ticks_per_frame_ = kTicksPerSecond / 25;
};

class DeviceDriver {
 public:
  DeviceDriver(Host& host, Plugin& plugin);
  ~DeviceDriver();
  int16_t Call(int16_t selector);
  int16_t Init() { return Call(device_Init); }
  int16_t Setup() { return Call(device_Setup); }
  int16_t Cleanup() { return Call(device_Cleanup); }
  int16_t Restart() { return Call(device_Restart); }
  int16_t Quiet() { return Call(device_Quiet); }
  int16_t Idle() { return Call(device_Idle); }
  int16_t Execute(int16_t command, int16_t mode = 0, int32_t timecode = 0, int16_t preroll = 0,
                  int32_t programLength = 0);
  PrDeviceRecord& record() { return record_; }
  PrDeviceHandle handle() { return &record_ptr_; }

  // Print to tape (premiere/device.h): the command, START pressed by message,
  // phase 1, the playback module's play, phase 2 once a frame until it
  // answers, phase 3, the playback stopped.
  struct PrintRun {
    int16_t command = 0;
    int32_t start = -1;
    std::vector<int32_t> progress;
    int32_t end = -1;
    int framesPlayed = 0;
  };
  PrintRun Print(int32_t programFrames, PlaybackDriver* playback, PrTicks in, PrTicks out);

  // Callback books: the abort check answers 1 from its n-th call on (never
  // when negative); failure notices and reported timecodes are counted.
  int abortAfter = -1;
  int abortChecks = 0;
  int failureNotices = 0;
  std::vector<int32_t> timecodes;

 private:
  Host& host_;
  Plugin& plugin_;
  PrDeviceRecord record_{};
  PrDeviceRecord* record_ptr_ = &record_;
  char name_[64] = {};
};

class RecordDriver {
 public:
  RecordDriver(Host& host, Plugin& plugin) : host_(host), plugin_(plugin) {}
  ~RecordDriver();
  PrResult Call(int32_t selector, void* session, intptr_t param);
  PrResult Simple(int32_t selector) { return Call(selector, session_, 0); }
  PrResult Startup(PrRecInfoRecordOld* out);
  PrResult Startup8(PrRecInfoRecord* out);
  PrResult Open();
  PrResult Close();
  PrResult ShowOptions();
  PrResult SetActive(bool on) { return Call(recmod_SetActive, session_, on ? 1 : 0); }
  PrResult GetAudioIndFormat(int32_t index);
  PrResult SetDisp();
  PrResult GetSetupInfo(PrRecSetupInfo* out);
  PrResult GetSetupInfo8(PrRecSetupInfo8* out);
  // Prepares a capture to `path` with an IN point (-1: none) and duration.
  PrResult Prepare(const std::string& path, int32_t inFrame, int32_t duration, bool video = true,
                   bool audio = true, int16_t dropFrame = 0);
  // Start; service, paced as the host's idle loop, until an answer other
  // than 0 (or the host's frame limit); stop.
  struct RecordRun {
    PrResult start = -1;
    std::vector<PrResult> service;
    PrResult stop = -1;
  };
  RecordRun Record();
  int statusCalls = 0;
  int deviceControlCalls = 0;
  PrRecSettings* settings() const { return settings_; }
  // The module's session from Open until Close (null outside).
  void* session() const { return session_; }

 private:
  static int32_t StatusProc(intptr_t context, const char* text, int32_t value);
  static int32_t DeviceControlProc(intptr_t context);
  Host& host_;
  Plugin& plugin_;
  void* session_ = nullptr;
  PrRecSettings* settings_ = nullptr;  // kept by the host
  PrRecPrepRecord prep_{};
  int32_t in_frame_ = -1;
};

class Recorder2Driver {
 public:
  Recorder2Driver(Host& host, Plugin& plugin) : host_(host), plugin_(plugin) {}
  PrResult Call(int32_t selector, intptr_t first, intptr_t second);
  PrResult Forward(int32_t selector, intptr_t second = 0) {
    return Call(selector, intptr_t(recorder_), second);
  }
  PrResult Startup(PrRec2ModuleInfo* out);
  PrResult Shutdown() { return Call(recmod_Shutdown, 0, 0); }
  PrResult Open();
  PrResult Close() { return Call(recmod_Close, intptr_t(recorder_), 0); }
  PrResult GetAudioIndFormat(int32_t index);
  PrResult Prep(const std::string& path, int32_t frameLimit, bool audio = true, bool stopOnDrop = false);
  PrResult Start();
  PrResult ShowOptions();
  PrResult SetDisp(PrRec2DisplayRecord* display);
  PrResult GetSetupInfo(PrRec2SetupRecord* out);
  PrRec2ResultPair& resultPair() { return results_; }
  int32_t* deviceNumber() const { return device_number_; }
  int statusCalls = 0;
  int startCalls = 0;
  int formatReports = 0;
  int32_t refuseStart = 0;

 private:
  static int32_t StatusProc(intptr_t context, const char* text, int32_t value);
  static int32_t StartProc(intptr_t context);
  static int32_t FormatProc(intptr_t context, int32_t s21, int32_t s22, int32_t s1, int32_t s2,
                            PrRec2Depth depth, int32_t flag);
  Host& host_;
  Plugin& plugin_;
  void* recorder_ = nullptr;
  int32_t* device_number_ = nullptr;  // the module's setting, kept by the host
  PrRec2OpenRecord open_{};
  PrRec2PrepRecord prep_{};
  PrRec2ResultPair results_{};
};

class ExportDriver {
 public:
  ExportDriver(Host& host, Plugin& plugin) : host_(host), plugin_(plugin) {}
  PrResult Call(int32_t selector, void* record, size_t size);
  PrResult Startup(PrExportInfoRecord* out);
  PrResult Shutdown() { return Call(export_Shutdown, nullptr, 0); }
  PrResult Instance(int32_t selector);  // begin, defaults, value lists, 5-7, end
  PrResult QueryExtension(std::string* out);
  PrResult OutputSettings(PrExportOutputSettings* out);
  PrResult ValidateFileType(uint32_t fileType);
  PrResult Export(PrTicks start, PrTicks end, bool video = true, bool audio = true);

 private:
  Host& host_;
  Plugin& plugin_;
  PrExportInstanceRecord instance_{1, 0, nullptr};
};

class ImportDriver {
 public:
  ImportDriver(Host& host, Plugin& plugin) : host_(host), plugin_(plugin) {}
  PrResult Call(int32_t selector, intptr_t first, intptr_t second);
  PrResult Init(PrImporterInfo* out);
  PrResult GetIndFormat(int32_t index, PrImportFormatRecord* out);
  PrResult GetIndPixelFormat(int32_t index, uint32_t* out);
  PrResult Analysis(std::string* out);
  PrResult Open(const std::string& path);
  PrResult GetInfo(PrImportFileInfo* out);
  PrResult PreferredFrameSize(int32_t* width, int32_t* height);
  // Asks for the frame at `time` in the listed formats ({w, h, format}).
  PrResult SourceVideo(PrTicks time, std::vector<PrImportPixelFormatEntry> formats, Picture* copy = nullptr);
  PrResult ImportAudio(int64_t position, int32_t samples, int32_t channels,
                       std::vector<std::vector<float>>* out);
  PrResult Quiet();
  PrResult Close();
  PrResult Save(const std::string& from, const std::string& to, bool move);
  PrResult Delete(const std::string& path);
  PrResult Trim(const std::string& from, const std::string& to, int32_t start, int32_t duration,
                int32_t unitsPerFrame, bool audio = true, bool video = true);
  void* privateData() const { return file_.privateData; }

 private:
  Host& host_;
  Plugin& plugin_;
  PrImportFileRecord file_{};
  std::u16string path_;
  PrImportFileRecord ref_{};
};

// What a script's "bench" line does: the program that runs the script boots
// the bench's cards behind the driver stack (pprohost does), and shuts them
// down after the run.
struct BenchHooks {
  std::function<bool(const std::string& bench_file, std::string* error)> boot;
  std::function<void()> shutdown;
};

// Runs a script (see src/script.cpp for its language); answers 0 when every
// step ran and the books balance, and appends what failed to `errors`.
int RunScript(const std::string& text, const std::string& base_folder, std::vector<std::string>* errors,
              std::string* transcript, const BenchHooks* bench = nullptr);

}  // namespace prhost
