// The exporter's one host entry: its description, the parameters, and the
// export itself. An export renders each frame of the range as 8-bit BGRA,
// composites the alpha over black, packs the rows into V210 (bottom row
// first, as the card's frames lie) and writes frames and 16-bit audio through
// the file adapters' QuickTime writer. Rendering, packing and writing run on
// three threads joined by three queues over a fixed set of buffer sets.
#include <Pixpack.h>
#include <RegistryRoot.h>
#include <TFFileAdapters.h>
#include <TarnfellQueue.h>
#include <premiere/exporter.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "DebugLog.h"
#include "Export.h"
#include "VideoModes.h"

namespace {

// setUp opens this key under HKEY_CURRENT_USER to read RGBMatrixRange. If the key can't be opened,
// the range stays at 0.
constexpr char kRegistryKey[] = "Software\\Tarnfell\\Premiere Pro\\CS4";
// The count bounds how far rendering can run ahead of writing: once all the sets are queued or
// being worked on, the render thread has to wait for the write thread to hand one back.
constexpr int kBufferSets = 20;
// The answer of modeFor that setUp takes as "no card mode fits this size, rate and scan"; the
// export is then refused before a file is opened.
constexpr int kNoVideoMode = 32;
// The most frames one buffer set stands for when the host repeats a frame:
// longer repeats take several sets.
constexpr int kMostRepeats = 8;
// The one sample rate offered to the user. setUp and samplesTo use the literal 48000 for the same
// rate, so all of them have to change together.
constexpr double kAudioRate = 48000.0;

struct SuiteRef {
  const char* name;
  int32_t version;
};
// The instance's suites, in the order of the instance block.
const SuiteRef kInstanceSuites[] = {{kPrExportParamSuite, 1}, {kPrExportFileSuite, 1}, {kPrExportInfoSuite, 1},
                                    {kPrPPixSuite, 1},        {kPrTimeSuite, 1},       {kPrMemoryManagerSuite, 2},
                                    {kPrWindowSuite, 1}};

// Lives in memory from the host's newPtr, so no constructor or destructor runs on it: keep the
// members plain pointers. Their order matches kInstanceSuites, and a member is null where the host
// lacks that suite, so users test before they call.
struct Instance {
  const PrExportParamSuite* params;
  const PrExportFileSuite* file;
  const PrExportInfoSuite* info;
  const PrPPixSuite* ppix;
  const PrTimeSuite* time;
  const PrMemoryManagerSuite* memory;
  const PrWindowSuite* window;
};

// Walks the host's chain of pointers and answers null at the first missing link, so callers need
// just the one test on the result.
PrBasicSuite* basicOf(PrStandardParms* parms) {
  return parms != nullptr && parms->funcs != nullptr && parms->funcs->utility != nullptr &&
                 parms->funcs->utility->getBasicSuite != nullptr
             ? parms->funcs->utility->getBasicSuite()
             : nullptr;
}

// Clears the caller's pointer before asking, so a failed call leaves null there; setUp relies on
// this for the suites it can do without. Each success needs a matching releaseSuite with the same
// name and version.
template <typename Suite>
bool acquire(PrBasicSuite* basic, const char* name, int32_t version, const Suite** suite) {
  *suite = nullptr;
  const void* s = nullptr;
  if (basic == nullptr || basic->acquireSuite(name, version, &s) != 0 || s == nullptr) return false;
  *suite = static_cast<const Suite*>(s);
  return true;
}

// `room` counts the terminator and must be at least 1: a text too long for it is cut to room - 1
// characters and still ends in a zero.
void wide(WCHAR* out, const char16_t* text, size_t room) {
  size_t n = 0;
  for (; text[n] != 0 && n + 1 < room; ++n) out[n] = WCHAR(text[n]);
  out[n] = 0;
}

// ---- parameters ----

PrParamDesc param(const char* id, const char16_t* name, int32_t type) {
  // Zeroed first, so the strncpy below, which stops one byte short of the array, leaves the
  // identifier terminated even when it is cut, and flags such as hasRange start off.
  PrParamDesc d{};
  strncpy(d.identifier, id, sizeof d.identifier - 1);
  wide(d.displayName, name, 64);
  // The value and both its bounds carry the type, so a caller that sets hasRange only has to fill
  // in the matching member of each.
  d.value.type = d.minimum.type = d.maximum.type = type;
  return d;
}

// A label with an exact fraction. It serves both tables: frames per second in kRates, width over
// height of a pixel in kAspects.
struct RateChoice {
  const char16_t* label;
  int32_t numerator, denominator;
};
// The NTSC rates are kept as fractions over 1001, since 23.976, 29.97 and 59.94 are only rounded
// labels: 30000/1001 is 29.97003 and so on.
const RateChoice kRates[] = {{u"10", 10, 1},       {u"15", 15, 1},
                             {u"23.976", 24000, 1001}, {u"24", 24, 1},
                             {u"25 (PAL)", 25, 1}, {u"29.97 (NTSC)", 30000, 1001},
                             {u"30", 30, 1},       {u"50", 50, 1},
                             {u"59.94", 60000, 1001}, {u"60", 60, 1}};
const RateChoice kAspects[] = {{u"Square pixels (1.0)", 1, 1},
                               {u"D1/DV NTSC (0.9091)", 10, 11},
                               {u"D1/DV NTSC Widescreen 16:9 (1.2121)", 40, 33},
                               {u"D1/DV PAL (1.0940)", 768, 702},
                               {u"D1/DV PAL Widescreen 16:9 (1.4587)", 1024, 702},
                               {u"Anamorphic 2:1 (2.0)", 2, 1},
                               {u"HD Anamorphic 1080 (1.3333)", 4, 3},
                               {u"DVCPRO HD (1.5)", 3, 2}};

// The callback through which defaultFrameTime asks for a standard rate. The context must be the
// time suite; ticks stays 0 if the suite doesn't fill it in.
int64_t standardTicks(int rate, void* context) {
  auto* time = static_cast<const PrTimeSuite*>(context);
  PrTicks ticks = 0;
  time->getTicksPerVideoFrame(rate, &ticks);
  return ticks;
}

// Builds the parameter tree from the source's own settings. Groups are added before the parameters
// and groups that name them as parent, and endParamSetup comes last. The identifiers are repeated
// as literals in fillValueLists, setUp, pipeline and the output settings query, so a renamed one
// must change in all of them.
PrResult defaultParams(PrExportInstanceRecord* record, Instance& in) {
  if (in.params == nullptr || in.info == nullptr || in.time == nullptr) return export_ErrFailed;
  const int32_t id = record->exporterId;
  // Zeroed because the results of getSourceInfo aren't checked. A frame rate left at 0 is below
  // 0.1, so defaultFrameTime falls back to the standard 29.97 frame time instead of dividing by
  // zero.
  PrInfoValue width{}, height{}, rate{}, field{}, aspectN{}, aspectD{};
  in.info->getSourceInfo(id, PrSource_Width, &width);
  in.info->getSourceInfo(id, PrSource_Height, &height);
  in.info->getSourceInfo(id, PrSource_FrameRate, &rate);
  in.info->getSourceInfo(id, PrSource_FieldType, &field);
  in.info->getSourceInfo(id, PrSource_PixelAspectNumerator, &aspectN);
  in.info->getSourceInfo(id, PrSource_PixelAspectDenominator, &aspectD);
  PrTicks perSecond = 0;
  in.time->getTicksPerSecond(&perSecond);
  // The const_cast only gets the suite through the callback's plain void pointer; standardTicks
  // casts it back to const.
  const int64_t frameTime = defaultFrameTime(rate.realValue, perSecond, standardTicks, const_cast<PrTimeSuite*>(in.time));
  const PrExportParamSuite& p = *in.params;
  p.addGroup(id, "ADBETopParamGroup", "ADBEVideoTabGroup", reinterpret_cast<const WCHAR*>(u"Video param group"));
  p.addGroup(id, "ADBEVideoTabGroup", "ADBEVideoCodecGroup", reinterpret_cast<const WCHAR*>(u"Video codec group"));
  PrParamDesc codec = param("ADBEVideoCodec", u"Codec", PrParam_Int);
  codec.value.intValue = 0x62313079;
  codec.disabled = codec.hidden = 1;
  p.addParam(id, "ADBEVideoCodecGroup", &codec);
  PrParamDesc button = param("ADBEVideoCodecPrefsButton", u"Codec options", PrParam_Button);
  button.disabled = button.hidden = 1;
  p.addParam(id, "ADBEVideoCodecGroup", &button);
  p.addGroup(id, "ADBEVideoTabGroup", "ADBEBasicVideoGroup", reinterpret_cast<const WCHAR*>(u"Video mode settings"));
  PrParamDesc w = param("ADBEVideoWidth", u"Width", PrParam_Int);
  w.value.intValue = width.intValue;
  // setUp tests the same limits, 16 to 4096 for width and height, before a video export; change
  // both places together.
  w.minimum.intValue = 16;
  w.maximum.intValue = 4096;
  w.hasRange = 1;
  p.addParam(id, "ADBEBasicVideoGroup", &w);
  PrParamDesc h = param("ADBEVideoHeight", u"Height", PrParam_Int);
  h.value.intValue = height.intValue;
  h.minimum.intValue = 16;
  h.maximum.intValue = 4096;
  h.hasRange = 1;
  p.addParam(id, "ADBEBasicVideoGroup", &h);
  PrParamDesc aspect = param("ADBEVideoAspect", u"Pixel Aspect Ratio", PrParam_Ratio);
  aspect.value.ratioValue = {aspectN.intValue, aspectD.intValue};
  // The bounds are the smallest and largest entries of kAspects, 10/11 = 0.9091 and 2/1, so each
  // listed choice lies within them.
  aspect.minimum.ratioValue = {10, 11};
  aspect.maximum.ratioValue = {2, 1};
  aspect.hasRange = 1;
  p.addParam(id, "ADBEBasicVideoGroup", &aspect);
  PrParamDesc fps = param("ADBEVideoFPS", u"Frame Rate (fps)", PrParam_Time);
  fps.value.timeValue = frameTime;
  // The value is a duration in ticks, so the bounds run the other way from a rate: the maximum,
  // one second a frame, is the slowest rate of 1 fps.
  fps.minimum.timeValue = 1;
  fps.maximum.timeValue = perSecond;
  fps.hasRange = 1;
  p.addParam(id, "ADBEBasicVideoGroup", &fps);
  PrParamDesc fieldType = param("ADBEVideoFieldType", u"Field Type", PrParam_Int);
  fieldType.value.intValue = field.intValue;
  p.addParam(id, "ADBEBasicVideoGroup", &fieldType);
  p.addGroup(id, "ADBETopParamGroup", "ADBEAudioTabGroup", reinterpret_cast<const WCHAR*>(u"Audio param group"));
  p.addGroup(id, "ADBEAudioTabGroup", "ADBEBasicAudioGroup", reinterpret_cast<const WCHAR*>(u"Audio settings"));
  PrParamDesc sampleRate = param("ADBEAudioRatePerSecond", u"Sample Rate (kHz)", PrParam_Real);
  sampleRate.value.realValue = kAudioRate;
  sampleRate.disabled = 1;
  p.addParam(id, "ADBEBasicAudioGroup", &sampleRate);
  p.endParamSetup(id, 1);
  return 0;
}

// Fills the choices for the parameters made by defaultParams. Each list is cleared before it is
// filled, so a second call doesn't add the entries twice.
PrResult fillValueLists(PrExportInstanceRecord* record, Instance& in) {
  if (in.params == nullptr || in.time == nullptr) return export_ErrFailed;
  const int32_t id = record->exporterId;
  const PrExportParamSuite& p = *in.params;
  PrTicks perSecond = 0;
  in.time->getTicksPerSecond(&perSecond);
  PrParamValue v{};
  p.clearValueList(id, "ADBEVideoCodec");
  v.type = PrParam_Int;
  // Must stay equal to the codec value set in defaultParams, or the default would not match the
  // only entry in the list.
  v.intValue = 0x62313079;
  p.addListValue(id, "ADBEVideoCodec", &v, reinterpret_cast<const WCHAR*>(u"Tarnfell 10-bit YUV (v210)"));
  p.clearValueList(id, "ADBEVideoAspect");
  v = PrParamValue{};
  v.type = PrParam_Ratio;
  for (const RateChoice& a : kAspects) {
    v.ratioValue = {a.numerator, a.denominator};
    p.addListValue(id, "ADBEVideoAspect", &v, reinterpret_cast<const WCHAR*>(a.label));
  }
  p.clearValueList(id, "ADBEVideoFPS");
  v = PrParamValue{};
  v.type = PrParam_Time;
  for (const RateChoice& r : kRates) {
    // Divides before it multiplies, which keeps the intermediate value small; the result is exact
    // as long as the numerator divides the ticks per second. For 29.97 it is a 30000th of a
    // second's ticks, times 1001.
    v.timeValue = perSecond / r.numerator * r.denominator;
    p.addListValue(id, "ADBEVideoFPS", &v, reinterpret_cast<const WCHAR*>(r.label));
  }
  p.clearValueList(id, "ADBEVideoFieldType");
  v = PrParamValue{};
  v.type = PrParam_Int;
  // setUp translates these values into the scan argument of modeFor, and the renderer gets them as
  // they are, so the numbers can't be changed here alone.
  const std::pair<const char16_t*, int> fields[] = {{u"Upper First", 1}, {u"Lower First", 2}, {u"None", 0}};
  for (const auto& [label, value] : fields) {
    v.intValue = value;
    p.addListValue(id, "ADBEVideoFieldType", &v, reinterpret_cast<const WCHAR*>(label));
  }
  p.clearValueList(id, "ADBEAudioRatePerSecond");
  v = PrParamValue{};
  v.type = PrParam_Real;
  v.realValue = kAudioRate;
  p.addListValue(id, "ADBEAudioRatePerSecond", &v, reinterpret_cast<const WCHAR*>(u"48"));
  return 0;
}

// ---- the export ----

struct BufferSet {
  // The pixel rows are packed, width * 4 bytes each, whatever the row pitch of the host's picture
  // was.
  uint8_t* bgra = nullptr;
  uint8_t* v210 = nullptr;
  // Interleaved samples of fileChannels channels, as the writer takes them.
  int16_t* audio = nullptr;
  // The host's float samples, one channel after another, each channel's part audioRoom samples
  // long.
  float* scratch = nullptr;
  int32_t repeat = 1;   // frames this set stands for
  int32_t samples = 0;  // audio samples of each channel in the set
};

// All the state of one export, shared by its three threads. setUp and pipeline fill in the
// settings before the threads start; after that the threads share the queues, the atomic flags and
// the lock, while a buffer set belongs to whichever thread has popped it.
struct Export {
  PrBasicSuite* basic = nullptr;
  Instance* instance = nullptr;
  PrExportRecord* record = nullptr;
  const PrExportParamSuite* params = nullptr;
  const PrLegacySuite* legacy = nullptr;
  const PrTimeSuite* time = nullptr;
  const PrSequenceRenderSuite* render = nullptr;
  const PrExportProgressSuite* progress = nullptr;
  const PrSequenceAudioSuite* audioSuite = nullptr;
  const PrMemoryManagerSuite* memory = nullptr;
  // Only suites taken through take() are listed, so the destructor releases exactly what was
  // acquired, even when setUp gave up halfway.
  std::vector<std::pair<const char*, int32_t>> acquired;

  CTarnFormatAdapter* adapter = nullptr;
  TFFA_QuickTimeInfo file;
  // Pointers into `sets` go round in a circle: free, rendered, converted, free again. A set is in
  // one queue or in one thread's hands at a time, which is why its contents need no lock.
  CTarnfellQueue<BufferSet> freeSets, renderedSets, convertedSets;
  // Makes rendering and writing take turns in bursts. The render thread holds it until no free set
  // is left, the write thread until no converted set is left; each gives it up before it waits.
  // Converting doesn't take it and runs alongside both.
  std::mutex renderWriteLock;
  BufferSet sets[kBufferSets];
  // Set once OpenWrite has succeeded, and tells exportRange that CloseWrite is owed, also when a
  // later step failed.
  bool opened = false;
  bool video = false, audio = false;
  // The host's channels, and the movie's: the writer takes stereo pairs,
  // so a mono source goes into the movie as a pair of equal channels.
  int width = 0, height = 0, channels = 2, fileChannels = 2, matrixRange = 0;
  PrTicks start = 0, end = 0, frameTime = 0, ticksPerSecond = 0;
  // The first three are bytes, but audioRoom counts samples of one channel; setUp multiplies it by
  // the channels and the sample size when it allocates.
  uint32_t bgraBytes = 0, v210Bytes = 0, v210Room = 0, audioRoom = 0;
  PrRendererID videoRenderer = 0, audioRenderer = 0;
  bool haveVideoRenderer = false, haveAudioRenderer = false;
  PrSequenceRenderParams renderParams{};
  uint32_t formats[2] = {0x61726762, PrPixelFormat("bgra")};
  // The two done flags are raised after the thread's last push, so a consumer that sees one set
  // and then finds its queue empty has had everything. failed can be raised by the render or the
  // write thread, and pipeline reads it once all have ended.
  std::atomic<bool> renderDone{false}, convertDone{false}, failed{false};

  template <typename Suite>
  bool take(const char* name, int32_t version, const Suite** suite) {
    if (!acquire(basic, name, version, suite)) return false;
    acquired.emplace_back(name, version);
    return true;
  }
  // The order matters: the host buffers go back through the memory suite, so they must be freed
  // before the suites are released.
  ~Export() {
    if (adapter != nullptr) DeleteFormatAdapter(adapter);
    freeBuffers();
    if (basic != nullptr)
      for (const auto& [name, version] : acquired) basic->releaseSuite(name, version);
  }
  // Copes with sets that setUp only partly filled. The V210 buffer came from VirtualAlloc and the
  // others from the host's memory suite, so each goes back its own way; resetting the set makes a
  // second call harmless.
  void freeBuffers() {
    for (BufferSet& s : sets) {
      if (s.v210 != nullptr) VirtualFree(s.v210, 0, MEM_RELEASE);
      for (void* p : {static_cast<void*>(s.bgra), static_cast<void*>(s.audio),
                      static_cast<void*>(s.scratch)})
        if (p != nullptr && memory != nullptr) memory->disposePtr(static_cast<char*>(p));
      s = BufferSet{};
    }
  }
  // Audio samples from the range's start to `t`, whole samples.
  int64_t samplesTo(PrTicks t) const { return (t - start) * 48000 / ticksPerSecond; }
};

// Reads the settings, opens the movie and allocates the buffer sets. A false return needs no
// cleanup here: the destructor of Export frees what was made, and exportRange closes the movie if
// it was opened.
bool setUp(Export& e) {
  e.adapter = CreateFormatAdapter("QuickTime");
  if (e.adapter == nullptr) return false;
  if (!e.take(kPrExportParamSuite, 1, &e.params) || !e.take(kPrLegacySuite, 2, &e.legacy) ||
      !e.take(kPrTimeSuite, 1, &e.time) || !e.take(kPrMemoryManagerSuite, 2, &e.memory))
    return false;
  // These three may be missing, which leaves their pointers null. pipeline refuses video without
  // the render suite and audio without the audio suite; without the progress suite the export
  // simply runs unreported.
  e.take(kPrSequenceRenderSuite, 3, &e.render);
  e.take(kPrExportProgressSuite, 1, &e.progress);
  e.take(kPrSequenceAudioSuite, 1, &e.audioSuite);
  const int32_t id = e.record->exporterId;
  // Zeroed, and getPath is told of one element less than there is, so the path stays terminated.
  WCHAR path[1024] = {};
  int32_t length = 1023;
  if (e.instance->file == nullptr || e.instance->file->getPath(id, path, &length) != 0) return false;
  e.adapter->SetFileNameW(path);
  // Zeroed so that a value the host doesn't supply is caught by the tests below: a frame time of 0
  // is refused, and so is a width or height of 0 when there is video.
  PrParamValue width{}, height{}, fps{}, field{};
  e.params->getValue(id, "ADBEVideoWidth", &width);
  e.params->getValue(id, "ADBEVideoHeight", &height);
  e.params->getValue(id, "ADBEVideoFPS", &fps);
  e.params->getValue(id, "ADBEVideoFieldType", &field);
  e.width = width.intValue;
  e.height = height.intValue;
  e.frameTime = fps.timeValue;
  e.time->getTicksPerSecond(&e.ticksPerSecond);
  if (e.ticksPerSecond <= 0 || e.frameTime <= 0 || e.end <= e.start) return false;
  RegistryRoot registry;
  int range = 0;
  if (registry.open(kRegistryKey, HKEY_CURRENT_USER)) registry.getInt("RGBMatrixRange", 0, range);
  if (range != 0 && range != 1) {
    // Only full range (0) and video levels (1) exist; anything else is taken
    // as the default rather than leaving the frames unconverted.
    logPrint("Export: RGBMatrixRange %d is not a range, 0 taken\n", range);
    range = 0;
  }
  e.matrixRange = range;
  if (e.video) {
    if (e.width < 16 || e.width > 4096 || e.height < 16 || e.height > 4096) return false;
    e.file.hasVideo = 1;
    e.file.frame_width = e.width;
    e.file.frame_height = e.height;
    const double rate = double(e.ticksPerSecond) / double(e.frameTime);
    // From the field type parameter to modeFor's scan: None (0) becomes 2, Upper First (1) becomes
    // 0 and Lower First (2) becomes 1.
    const int scan = field.intValue == 0 ? 2 : field.intValue == 1 ? 0 : 1;
    e.file.video_mode = modeFor(e.width, e.height, rate, -1, -1, scan);
    e.file.memory_format = 3;
    if (e.file.video_mode == kNoVideoMode) {
      logPrint("Export: no card video mode for %dx%d at %f\n", e.width, e.height, rate);
      return false;
    }
    // Whole frames in the range; ten seconds at 25 fps give 250.
    e.file.expectedFrames = int32_t((e.end - e.start) / e.frameTime);
  }
  if (e.audio) {
    PrInfoValue type{};
    if (e.instance->info != nullptr) e.instance->info->getSourceInfo(id, PrSource_AudioChannelType, &type);
    e.channels = channelsOfType(type.intValue);
    // Mono is the only case where the movie has more channels than the host supplies; the render
    // thread then reads channel 0 for both.
    e.fileChannels = e.channels == 1 ? 2 : e.channels;
    e.file.hasAudio = 1;
    e.file.bitsPerSample = 16;
    e.file.sampleRate = 48000;
    e.file.channels = e.fileChannels;
    e.file.samplesPerChunk = 65536;
  }
  if (e.adapter->SetFileInfo(e.file) != 1 || e.adapter->OpenWrite(0) != 1) return false;
  e.opened = true;
  // Each set sized from the chosen size: BGRA rows, V210 lines at the
  // adapters' pitch, audio for the most frames a set stands for.
  e.bgraBytes = e.video ? uint32_t(e.width) * uint32_t(e.height) * 4u : 0;
  e.v210Bytes = e.video ? v210Pitch(e.width) * uint32_t(e.height) : 0;
  // 32 spare lines, then rounded up to a multiple of 64 KB. For 1920x1080 the pitch is 40 * 128 =
  // 5120 bytes, 5120 * 1112 = 5693440, and the room becomes 87 * 65536 = 5701632.
  e.v210Room = e.video ? (v210Pitch(e.width) * uint32_t(e.height + 32) + 0xFFFFu) & ~0xFFFFu : 0;
  // Rounded up, plus one, because a set's count is the difference of two truncated totals and can
  // exceed the exact length by a fraction. At 25 fps this gives 1920 + 1 = 1921 samples, so a set
  // of eight frames has room for 15368.
  const int64_t perFrame = (e.frameTime * 48000 + e.ticksPerSecond - 1) / e.ticksPerSecond + 1;
  e.audioRoom = e.audio ? uint32_t(perFrame * kMostRepeats) : 0;
  for (BufferSet& s : e.sets) {
    if (e.video) {
      s.bgra = reinterpret_cast<uint8_t*>(e.memory->newPtr(e.bgraBytes));
      // The writer writes unbuffered: page-aligned, with room for the card
      // frame slot the movie's frames take.
      s.v210 = static_cast<uint8_t*>(VirtualAlloc(nullptr, e.v210Room, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      if (s.bgra == nullptr || s.v210 == nullptr) return false;
    }
    if (e.audio) {
      s.audio = reinterpret_cast<int16_t*>(e.memory->newPtr(e.audioRoom * uint32_t(e.fileChannels) * 2u));
      s.scratch = reinterpret_cast<float*>(e.memory->newPtr(e.audioRoom * uint32_t(e.channels) * 4u));
      if (s.audio == nullptr || s.scratch == nullptr) return false;
    }
  }
  return true;
}

// An idle thread polls its queue every 100 ms at most: it waits on the
// queue's has-data signal, so a set that arrives wakes it at once.

// The render thread: frames (and their audio) into free sets, in order.
void renderThread(Export& e) {
  // Deferred, so the lock is first taken in the loop; being a unique_lock, it is also released
  // however the function ends.
  std::unique_lock<std::mutex> hold(e.renderWriteLock, std::defer_lock);
  const int32_t id = e.record->exporterId;
  std::vector<float*> channels(size_t(e.channels), nullptr);
  PrTicks t = e.start;
  while (t < e.end) {
    // Kept across rounds while free sets last, so a burst of frames is rendered before the write
    // thread gets its turn.
    if (!hold.owns_lock()) hold.lock();
    BufferSet* set = e.freeSets.Pop();
    if (set == nullptr) {
      // The lock must go before the wait: free sets only come from the write thread, which needs
      // the lock to pop and write. Waiting with it held would stop both.
      hold.unlock();
      WaitForSingleObject(e.freeSets.HasDataHandle(), 100);
      continue;
    }
    // The frames this set stands for: the host's repeat count, never past
    // the end.
    int32_t repeat = 1;
    // Without video a set stands for one frame time of audio. With it, a still of 20 frames goes
    // out as sets of 8, 8 and 4, each rendered once. The clamp also keeps a count of 0 from
    // stalling the loop and one above 8 from overrunning the audio buffers.
    if (e.video && e.haveVideoRenderer) {
      e.render->getRepeatCount(e.videoRenderer, t, &repeat);
      repeat = std::clamp(repeat, 1, kMostRepeats);
    }
    // Rounded up, so a range that ends partway through a frame still gets that frame: 3.5 frame
    // times left count as 4. As t is before the end, the result is at least 1.
    const int64_t left = (e.end - t + e.frameTime - 1) / e.frameTime;
    if (repeat > left) repeat = int32_t(left);
    const PrTicks next = t + repeat * e.frameTime;
    set->repeat = repeat;
    if (e.video) {
      PrPixelsHandle pixels = nullptr;
      char* data = nullptr;
      int32_t rowBytes = 0;
      // The tests run from left to right, so getPixels is only asked about a picture that was
      // rendered. A picture that exists is disposed of on this path too.
      if (!e.haveVideoRenderer || e.render->renderFrame(e.videoRenderer, t, &e.renderParams, &pixels) != 0 ||
          pixels == nullptr || e.instance->ppix->getPixels(pixels, PrPixelsReadOnly, &data) != 0 ||
          data == nullptr) {
        if (pixels != nullptr) e.instance->ppix->dispose(pixels);
        e.failed = true;
        e.freeSets.Push(set);
        break;
      }
      e.instance->ppix->getRowBytes(pixels, &rowBytes);
      // Falls back to tightly packed rows if the host gives no usable pitch.
      if (rowBytes <= 0) rowBytes = e.width * 4;
      for (int y = 0; y < e.height; ++y)
        alphaOverBlack(reinterpret_cast<const uint8_t*>(data) + size_t(y) * size_t(rowBytes),
                       set->bgra + size_t(y) * size_t(e.width) * 4, size_t(e.width), e.matrixRange);
      e.instance->ppix->dispose(pixels);
    }
    if (e.audio) {
      // Every frame time gets all its samples.
      const int64_t n = e.samplesTo(next < e.end ? next : e.end) - e.samplesTo(t);
      // Counts are differences of running totals, so rounding doesn't add up. At 29.97 fps a frame
      // lasts 1601.6 samples, and the first five frames get 1601, 1602, 1601, 1602 and 1602,
      // together exactly 8008.
      set->samples = int32_t(n);
      // The host fills separate channels, so each pointer gets its own stretch of scratch,
      // audioRoom samples apart.
      for (int c = 0; c < e.channels; ++c) channels[size_t(c)] = set->scratch + size_t(c) * e.audioRoom;
      if (n > 0 && (!e.haveAudioRenderer || e.audioSuite->getAudio(e.audioRenderer, channels.data(), int32_t(n)) != 0)) {
        e.failed = true;
        e.freeSets.Push(set);
        break;
      }
      for (int64_t s = 0; s < n; ++s)
        for (int c = 0; c < e.fileChannels; ++c) {
          // The min sends the second file channel of a mono source back to channel 0. After
          // scaling, 0.5 becomes 16384, while 1.0 would be 32768, one more than 16 bits hold, and
          // is held to 32767 below.
          const float v = channels[size_t(std::min(c, e.channels - 1))][s] * 32768.0f;
          set->audio[size_t(s) * size_t(e.fileChannels) + size_t(c)] =
              int16_t(v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : int(lrintf(v)));
        }
    }
    t = next;
    // From here the convert thread may own the set, so nothing after this line may touch it.
    e.renderedSets.Push(set);
    if (e.progress != nullptr) {
      const PrResult answer = e.progress->updateProgress(id, float(double(t - e.start) / double(e.end - e.start)));
      if (answer == PrProgressSuspended) e.progress->waitForResume(id);
      if (answer == PrProgressCancel) break;
    }
  }
  // Lets the write thread in to empty its queue, since no more rendering will follow.
  if (hold.owns_lock()) hold.unlock();
  // Last on purpose: raised before the final push, it could let the convert thread find its queue
  // empty and leave with a set still to come.
  e.renderDone = true;
}

// The convert thread: BGRA rows into V210 lines, the bottom row first.
void convertThread(Export& e) {
  const uint32_t pitch = v210Pitch(e.width);
  // The flag is read before the size. Once it is seen true no further push can come, so an empty
  // queue then really is the end.
  while (!e.renderDone.load() || e.renderedSets.GetSize() > 0) {
    BufferSet* set = e.renderedSets.Pop();
    if (set == nullptr) {
      // Once rendering has finished there is nothing to wait for, and the loop condition decides
      // at once.
      if (!e.renderDone.load()) WaitForSingleObject(e.renderedSets.HasDataHandle(), 100);
      continue;
    }
    if (e.video)
      for (int r = 0; r < e.height; ++r)
        CompressStripV210(reinterpret_cast<char*>(set->v210) + size_t(e.height - 1 - r) * pitch,
                          set->bgra + size_t(r) * size_t(e.width) * 4, 4, static_cast<unsigned long>(e.width),
                          static_cast<unsigned long>(e.matrixRange), 2);
    e.convertedSets.Push(set);
  }
  // Raised only after the last converted set has been pushed, as the write thread ends by the same
  // rule.
  e.convertDone = true;
}

// The write thread: each set's frame as many times as it stands for, and
// its audio.
void writeThread(Export& e) {
  std::unique_lock<std::mutex> hold(e.renderWriteLock, std::defer_lock);
  while (!e.convertDone.load() || e.convertedSets.GetSize() > 0) {
    // Taken before the pop and kept while converted sets last, so they are written in one run; the
    // render thread can't start its next burst until this one has run dry.
    if (!hold.owns_lock()) hold.lock();
    BufferSet* set = e.convertedSets.Pop();
    if (set == nullptr) {
      hold.unlock();
      if (!e.convertDone.load()) WaitForSingleObject(e.convertedSets.HasDataHandle(), 100);
      continue;
    }
    if (e.video) {
      TFFA_VideoFrameInfo frame(set->v210, 0);
      // A repeated frame is packed once and written as often as it stands for, while its audio,
      // which already covers all the repeats, is written once below.
      for (int k = 0; k < set->repeat; ++k)
        if (e.adapter->WriteVideoFrame(frame) != 1) e.failed = true;
    }
    if (e.audio && set->samples > 0 && e.adapter->WriteAudioSamples(0, set->audio, 0, set->samples) != 1)
      e.failed = true;
    // Goes back even after a failed write; otherwise the render thread could run out of sets and
    // never reach the end of the range. The render thread may refill the set from now on.
    e.freeSets.Push(set);
  }
}

// Runs the three threads over a movie that setUp has opened. Everything that can be refused is
// tried before the first thread starts, so the early returns have no thread to stop.
bool pipeline(Export& e) {
  const int32_t id = e.record->exporterId;
  PrParamValue fps{}, aspect{}, field{};
  if (e.params->getValue(id, "ADBEVideoFPS", &fps) != 0) return false;
  if (e.progress != nullptr)
    e.progress->setProgressText(id, reinterpret_cast<const WCHAR*>(u"Exporting to Tarnfell 10 bit V210 QuickTime"));
  e.freeSets.Clear();
  e.renderedSets.Clear();
  e.convertedSets.Clear();
  // All sets start out free; without this the render thread would wait for good.
  for (BufferSet& s : e.sets) e.freeSets.Push(&s);
  if (e.video) {
    if (e.render == nullptr || e.render->createVideoRenderer(id, e.frameTime, &e.videoRenderer) != 0) return false;
    e.haveVideoRenderer = true;
    e.params->getValue(id, "ADBEVideoAspect", &aspect);
    e.params->getValue(id, "ADBEVideoFieldType", &field);
    e.renderParams = PrSequenceRenderParams{e.formats, 1, e.width, e.height, aspect.ratioValue, 3, field.intValue, 1, 1};
  }
  if (e.audio) {
    PrInfoValue type{}, rate{};
    if (e.instance->info != nullptr) {
      e.instance->info->getSourceInfo(id, PrSource_AudioChannelType, &type);
      e.instance->info->getSourceInfo(id, PrSource_AudioSampleRate, &rate);
    }
    if (e.audioSuite == nullptr ||
        e.audioSuite->createAudioRenderer(id, e.start, type.intValue, 3, float(rate.realValue), &e.audioRenderer) != 0) {
      // The common release at the end isn't reached from here, so the video renderer has to be
      // given back now.
      if (e.haveVideoRenderer) e.render->releaseVideoRenderer(e.videoRenderer);
      e.haveVideoRenderer = false;
      return false;
    }
    e.haveAudioRenderer = true;
    e.audioSuite->prepare(e.audioRenderer);
  }
  std::thread render(renderThread, std::ref(e));
  std::thread convert(convertThread, std::ref(e));
  std::thread write(writeThread, std::ref(e));
  // All three must have ended before the renderers are released and before e, which they hold by
  // reference, goes out of scope in exportRange.
  write.join();
  convert.join();
  render.join();
  if (e.haveVideoRenderer) e.render->releaseVideoRenderer(e.videoRenderer);
  if (e.haveAudioRenderer) e.audioSuite->releaseAudioRenderer(e.audioRenderer);
  return !e.failed.load();
}

// Owns the Export for the whole run. The pixel suite is required even for audio alone, and with
// neither video nor audio asked for the movie is opened and closed without starting the threads.
PrResult exportRange(PrStandardParms* parms, PrExportRecord* record, Instance* instance) {
  Export e;
  e.basic = basicOf(parms);
  e.instance = instance;
  e.record = record;
  e.video = record->exportVideo != 0;
  e.audio = record->exportAudio != 0;
  e.start = record->startTime;
  e.end = record->endTime;
  if (e.basic == nullptr || instance == nullptr || instance->ppix == nullptr) return export_ErrFailed;
  bool ok = setUp(e);
  if (ok && (e.video || e.audio)) ok = pipeline(e);
  // Closes the movie after a failed pipeline as well. It has to happen before e is destroyed,
  // because the destructor deletes the adapter; a failed close turns a good export into a failed
  // one.
  if (e.opened) {
    if (e.adapter->CloseWrite(0) != 1) ok = false;
    e.opened = false;
  }
  return ok ? 0 : export_ErrFailed;
}

}  // namespace

// Dispatches on the selector, which also decides the type that `record` is cast to. Between
// export_BeginInstance and export_EndInstance the record's privateData holds the Instance; the
// selectors that need it check it for null.
PR_PLUGIN_EXPORT PrResult xSDKExport(int32_t selector, PrStandardParms* parms, void* record) {
  PrBasicSuite* basic = basicOf(parms);
  switch (selector) {
    case export_Startup: {
      auto* r = static_cast<PrExportInfoRecord*>(record);
      if (r == nullptr) return export_ErrFailed;
      // Logging is opt-in through the environment variable, and the test for an existing log keeps
      // a repeated startup from opening a second one.
      if (getenv("TARNFELL_LOG") != nullptr && moduleDebugLog() == nullptr) {
        if (DebugLog* log = DebugLog::create("c:\\TFCS4ExportLog.txt", 0, true)) {
          setModuleDebugLog(log);
          logModuleVersion("TFExport.prm");
          logSiblingModules();
        }
      }
      r->fileType = PrFourCC("MooV");
      wide(r->name, u"Tarnfell 10 bit YUV QuickTime", 60);
      wide(r->extension, u"mov", 8);
      r->classId = PrFourCC("TARN");
      memset(r->reserved1036, 0, sizeof r->reserved1036);
      r->canExportVideo = 1;
      r->canExportAudio = 1;
      r->singleFrame = 0;
      r->interfaceVersion = 2;
      return 0;
    }
    case export_BeginInstance: {
      auto* r = static_cast<PrExportInstanceRecord*>(record);
      const PrMemoryManagerSuite* memory = nullptr;
      // This brief hold on the memory suite only serves to allocate the block; the instance takes
      // its own reference in the loop below. A null basic suite is caught inside acquire.
      if (r == nullptr || !acquire(basic, kPrMemoryManagerSuite, 2, &memory)) return export_ErrMemory;
      auto* in = reinterpret_cast<Instance*>(memory->newPtr(sizeof(Instance)));
      basic->releaseSuite(kPrMemoryManagerSuite, 2);
      if (in == nullptr) return export_ErrMemory;
      // The n-th slot belongs to the n-th entry of kInstanceSuites, so a new suite has to be added
      // to the table, to Instance, here and to the list in export_EndInstance, at the same place
      // in each.
      const void** slots[] = {reinterpret_cast<const void**>(&in->params), reinterpret_cast<const void**>(&in->file),
                              reinterpret_cast<const void**>(&in->info),   reinterpret_cast<const void**>(&in->ppix),
                              reinterpret_cast<const void**>(&in->time),   reinterpret_cast<const void**>(&in->memory),
                              reinterpret_cast<const void**>(&in->window)};
      for (size_t i = 0; i < std::size(kInstanceSuites); ++i) {
        *slots[i] = nullptr;
        // A missing suite doesn't fail the instance: its slot stays null, and the selectors that
        // need it report the failure.
        if (basic->acquireSuite(kInstanceSuites[i].name, kInstanceSuites[i].version, slots[i]) != 0) *slots[i] = nullptr;
      }
      r->privateData = in;
      r->fileType = PrFourCC("MooV");
      return 0;
    }
    case export_GenerateDefaultParams:
    case export_FillValueLists: {
      auto* r = static_cast<PrExportInstanceRecord*>(record);
      auto* in = r != nullptr ? static_cast<Instance*>(r->privateData) : nullptr;
      if (in == nullptr) return export_ErrFailed;
      return selector == export_GenerateDefaultParams ? defaultParams(r, *in) : fillValueLists(r, *in);
    }
    case export_ValidateParamChanged:
    case export_GetParamSummary:
    case export_ParamButton:
    case export_Shutdown:
      return 0;
    case export_EndInstance: {
      auto* r = static_cast<PrExportInstanceRecord*>(record);
      auto* in = r != nullptr ? static_cast<Instance*>(r->privateData) : nullptr;
      if (in == nullptr || basic == nullptr) return 0;
      // Copied out before the block is freed, because the loop below needs to know which suites
      // were acquired. The memory suite has to outlive the block too, so releasing comes after
      // disposePtr.
      const void* held[] = {in->params, in->file, in->info, in->ppix, in->time, in->memory, in->window};
      const PrMemoryManagerSuite* memory = in->memory;
      if (memory != nullptr) memory->disposePtr(reinterpret_cast<char*>(in));
      PrResult result = 0;
      for (size_t i = 0; i < std::size(kInstanceSuites); ++i)
        if (held[i] != nullptr) result = basic->releaseSuite(kInstanceSuites[i].name, kInstanceSuites[i].version);
      // Makes a second export_EndInstance on the same record return 0 early instead of freeing the
      // block again.
      r->privateData = nullptr;
      return result;
    }
    case export_Export: {
      auto* r = static_cast<PrExportRecord*>(record);
      if (r == nullptr) return export_ErrFailed;
      // privateData may be null here; exportRange tests it.
      return exportRange(parms, r, static_cast<Instance*>(r->privateData));
    }
    case export_QueryFileExtension: {
      auto* r = static_cast<PrExportExtensionRecord*>(record);
      if (r == nullptr) return export_ErrFailed;
      wide(r->extension, u"mov", 8);
      return 0;
    }
    case export_QueryOutputSettings: {
      auto* r = static_cast<PrExportOutputSettings*>(record);
      if (r == nullptr) return export_ErrFailed;
      auto* in = static_cast<Instance*>(r->privateData);
      // For another file type or without an instance the record is left untouched, and the call
      // still counts as handled.
      if (r->fileType != PrFourCC("MooV") || in == nullptr || in->params == nullptr) return 0;
      PrParamValue width{}, height{}, fps{}, aspect{}, field{};
      in->params->getValue(r->exporterId, "ADBEVideoWidth", &width);
      in->params->getValue(r->exporterId, "ADBEVideoHeight", &height);
      in->params->getValue(r->exporterId, "ADBEVideoFPS", &fps);
      in->params->getValue(r->exporterId, "ADBEVideoAspect", &aspect);
      in->params->getValue(r->exporterId, "ADBEVideoFieldType", &field);
      PrTicks perSecond = 0;
      if (in->time != nullptr) in->time->getTicksPerSecond(&perSecond);
      r->width = width.intValue;
      r->height = height.intValue;
      r->frameRate = fps.timeValue > 0 ? perSecond / fps.timeValue : 0;
      r->pixelAspectNumerator = aspect.ratioValue.numerator;
      r->pixelAspectDenominator = aspect.ratioValue.denominator;
      r->fieldType = field.intValue;
      PrInfoValue rate{}, type{};
      if (in->info != nullptr) {
        in->info->getSourceInfo(r->exporterId, PrSource_AudioSampleRate, &rate);
        in->info->getSourceInfo(r->exporterId, PrSource_AudioChannelType, &type);
      }
      r->audioSampleRate = rate.realValue;
      r->audioChannelType = type.intValue;
      r->audioSampleType = 3;
      return 0;
    }
    case export_ValidateFileType: {
      auto* r = static_cast<PrExportFileTypeRecord*>(record);
      return r != nullptr && r->fileType == PrFourCC("MooV") ? 0 : export_ErrBadFileType;
    }
    default:
      return export_Unsupported;
  }
}
