// The test host of the Premiere Pro plug-in interfaces. It loads plug-in
// files by name, checks each by its descriptor resource, finds its entry and
// drives it as the host would (prhost/drivers.h), serving the suites and
// functions of premiere/*.h. Several plug-ins in one process share one host.
//
// It keeps a transcript of every call, answer and suite function, and the
// books that fail a run: every suite acquired is released as often, every
// block, handle and picture the host gave out is disposed of (or handed back
// to the host where the interface says so), every timeline node and
// segment list is released.
#pragma once

#include <premiere/device.h>
#include <premiere/exporter.h>
#include <premiere/importer.h>
#include <premiere/playmod.h>
#include <premiere/recmod.h>
#include <premiere/recorder2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace prhost {

constexpr PrTicks kTicksPerSecond = 2400000000LL;

// A picture the host made (render suites, the PPix creator, host frames).
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t rowBytes = 0;
  uint32_t pixelFormat = 0;
  std::vector<uint8_t> data;
};

// What the host does and gives, and the switches that feed plug-ins bad input.
struct Options {
  int32_t interfaceVersion = 800;
  // Suites the basic suite refuses ("name" or "name@version").
  std::set<std::string> refusedSuites;
  // Every record (and record-like parameter) is passed as null.
  bool nullRecords = false;
  // The standard parameters are passed as null.
  bool nullStandardParms = false;
  // Records are handed in a block of only this many bytes (0: whole).
  size_t shortRecordBytes = 0;
  // Audio the host renders: channels, and samples scaled beyond full range.
  int32_t audioChannels = 2;
  bool audioOverRange = false;
  // Frames a playback module asks the host to render: made in this format
  // when the module offers it (0: the first the module offers), and at this
  // size instead of the one asked for (0: as asked).
  uint32_t renderFormat = 0;
  int32_t renderWidth = 0;
  int32_t renderHeight = 0;
  // The playback device control suite's answer to each call.
  PrResult deviceControlAnswer = 0;
  // Export: the output path, the source, and the progress fraction at which
  // the user cancels (negative: never).
  std::string exportPath = "C:\\export\\out.mov";
  int32_t sourceWidth = 1920;
  int32_t sourceHeight = 1080;
  double sourceFrameRate = 25.0;
  int32_t sourceFieldType = 0;
  int32_t sourceChannelType = 2;
  double sourceSampleRate = 48000.0;
  double cancelAtFraction = -1.0;
  // How many frame times each rendered frame of an export stands for.
  int32_t repeatCount = 1;
  // Paints the frames the sequence render suite renders for an export (the
  // picture, the frame's time) instead of the host's pattern, when set.
  std::function<void(Picture*, PrTicks)> paintRenderedFrame;
  // The fraction at which the host suspends the export once (the exporter
  // then waits for it to resume).
  double suspendAtFraction = -1.0;
  // Pixel aspect of the project, and the project settings by number.
  int32_t pixelAspectNumerator = 1;
  int32_t pixelAspectDenominator = 1;
  std::map<int32_t, int32_t> settings = {{1, 720}, {2, 480}, {12, 2997}, {13, 24},
                                         {21, 1},  {22, 2},  {25, 0},    {26, 0}};
  // The preroll (frames) the host asks a device for when a record module
  // locates, and the device-control plug-in that serves it (set by the driver).
  int16_t hostPreroll = 75;
  // Print to tape: the export dialog's caption and the START control pressed.
  std::string printDialogCaption = "Export to Tape";
  int printStartControl = 1017;
  // Texts typed into the dialog's edit controls before START (each set, then
  // the control loses the focus), in order.
  std::vector<std::pair<int, std::string>> printDialogTexts;
  // The answer the user gives every message box and modal dialog a plug-in
  // shows (IDOK 1, IDCANCEL 2, ...); 0 leaves them to the window layer's
  // default answer.
  int modalAnswer = 0;
  // Frames the host polls at most in a play or a print.
  int maxFrames = 600;
  // Whether the host waits one frame time (on the layer's clock) per poll.
  bool realTime = false;
};

class Transcript {
 public:
  void Add(const std::string& line);
  std::vector<std::string> Lines() const;
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A timeline as the host describes it to playback modules (see timeline.h).
struct TimelineDescription;

class Host {
 public:
  explicit Host(Options options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host of this process (the suites' functions reach it here).
  static Host* Current();

  Options& options() { return options_; }
  Transcript& transcript() { return transcript_; }
  void Log(const std::string& line) { transcript_.Add(line); }

  // The standard parameters handed to entries (null under the switch).
  PrStandardParms* StandardParms() { return options_.nullStandardParms ? nullptr : &std_parms_; }
  PrHostFunctions* Functions() { return &funcs_; }
  PrBasicSuite* BasicSuite() { return &basic_; }
  HWND MainWindow() const { return main_window_; }
  HWND DisplayWindow() const { return display_window_; }

  // ---- books ----
  // What is out of balance, one message each naming it; empty when the run
  // is clean.
  std::vector<std::string> Problems() const;
  // Faults seen during the run (a dispose of something the host never gave,
  // an unused suite function called, a bad handle): kept for the run's end.
  void Fault(const std::string& message);
  std::vector<std::string> Faults() const;
  // A block the plug-in handed to the host (the interface says the host
  // keeps it): the host disposes of it and it no longer counts.
  void TakeBlock(const void* block);
  void TakeHandle(PrMemoryHandle handle);

  // ---- memory ----
  char* NewPtr(uint32_t size, const char* via);
  void DisposePtr(char* ptr, const char* via);
  PrMemoryHandle NewHandle(uint32_t size, const char* via);
  void DisposeHandle(PrMemoryHandle handle, const char* via);
  bool OwnsBlock(const void* ptr) const;
  size_t BlockSize(const void* ptr) const;

  // ---- pictures ----
  PrPixelsHandle NewPicture(int32_t width, int32_t height, uint32_t pixelFormat);
  Picture* FindPicture(PrPixelsHandle handle);
  bool DisposePicture(PrPixelsHandle handle);
  // A frame of the timeline: deterministic pixels, its time in the first
  // eight bytes of the first row.
  void FillFrame(Picture* picture, PrTicks time) const;
  // Deterministic samples: sample `index` of `channel`.
  float Sample(int32_t channel, int64_t index) const;

  // ---- suites ----
  PrResult AcquireSuite(const char* name, int32_t version, const void** suite);
  PrResult ReleaseSuite(const char* name, int32_t version);
  int AcquireCount(const std::string& name, int32_t version) const;

  // ---- timelines ----
  // Parses a description (see timeline.h) and keeps its timelines.
  bool SetTimelines(const std::string& description, std::string* error);
  const TimelineDescription* Timelines() const { return timelines_.get(); }

  // A device-control plug-in the host sends locates to (record modules).
  std::function<PrResult(int32_t timecode, int16_t preroll)> locate;

 private:
  friend struct SuiteAccess;
  Options options_;
  Transcript transcript_;
  PrStandardParms std_parms_{};
  PrHostFunctions funcs_{};
  PrBasicSuite basic_{};
  HWND main_window_ = nullptr;
  HWND display_window_ = nullptr;

  mutable std::mutex mutex_;
  std::map<const void*, std::pair<size_t, std::string>> blocks_;  // block -> size, who gave it
  std::map<PrMemoryHandle, std::pair<size_t, std::string>> handles_;
  std::map<PrPixelsHandle, std::unique_ptr<Picture>> pictures_;
  // Storage of disposed pictures, kept for the next of the same size (held
  // poisoned under the address sanitizer, so a read after dispose is caught).
  static constexpr size_t kSparePictures = 4;
  std::vector<std::vector<uint8_t>> spareData_;
  std::map<std::string, int> suites_;  // "name@version" -> acquired - released
  std::vector<std::string> faults_;
  std::set<const void*> taken_blocks_;
  std::set<PrMemoryHandle> taken_handles_;
  std::unique_ptr<TimelineDescription> timelines_;

 public:
  // Host-side state of the suites (see suites.cpp).
  struct SuiteState;
  SuiteState* state() { return state_.get(); }

 private:
  std::unique_ptr<SuiteState> state_;
};

// Text of a four-character code and of a pixel format, for transcripts.
std::string FourCCText(uint32_t code);
std::string PixelFormatText(uint32_t format);
std::string Utf16Text(const WCHAR* text, size_t max);

}  // namespace prhost
