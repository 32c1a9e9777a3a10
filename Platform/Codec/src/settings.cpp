// Settings defaults, preset files and the headless settings dialogs.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "codec/presets.h"
#include "internal.h"

namespace codec {
namespace {

// One settings field as a preset file names it.
struct Field {
  const char* name;
  // Counted from the start of the whole settings record, nested parts included, because save and
  // load both copy bytes at base plus offset.
  size_t offset;
  // Must match the member's real type: true copies a double, false an int32_t. A wrong value would
  // read or overwrite neighbouring bytes.
  bool isDouble;
  // Both bounds are inclusive and are checked on load only.
  double min;
  double max;
};

// Keeps the upper bound within int32_t, so the cast in loadPreset() cannot overflow.
constexpr double kIntMax = 2147483647.0;

// Fits int32_t members only, since it sets isDouble to false; frameRate is therefore spelled out
// by hand in the table. MPEG_FIELD(video, width, 16, 4096) gives the name "video.width" and adds
// the offset of video in the record to that of width in video. Renaming a member also renames its
// key in preset files.
#define MPEG_FIELD(part, member, lo, hi)                                                                    \
  {                                                                                                         \
#part "." #member,                                                                                      \
        offsetof(CodecMpegSettings, part) + offsetof(decltype(CodecMpegSettings::part), member), false, lo, \
        hi                                                                                                  \
  }

// clang-format off
const Field kMpegFields[] = {
  MPEG_FIELD(video, videoType, 1, 2),
  MPEG_FIELD(video, pal, 0, 1),
  {"video.frameRate", offsetof(CodecMpegSettings, video) + offsetof(CodecMpegVideoSettings, frameRate), true, 1, 120},
  MPEG_FIELD(video, width, 16, 4096),
  MPEG_FIELD(video, height, 16, 4096),
  MPEG_FIELD(video, chromaFormat, 420, 422),
  MPEG_FIELD(video, bitRate, 100000, 300000000),
  MPEG_FIELD(video, maxBitRate, 0, 300000000),
  MPEG_FIELD(video, gopLength, 1, 300),
  MPEG_FIELD(video, bFrames, 0, 4),
  MPEG_FIELD(video, interlaced, 0, 1),
  MPEG_FIELD(video, optionWord1, 0, 7),
  MPEG_FIELD(video, optionWord2, 0, 11),
  MPEG_FIELD(audio, audioType, 0, 4),
  MPEG_FIELD(audio, channels, 0, 8),
  MPEG_FIELD(audio, bits, 0, 32),
  MPEG_FIELD(audio, sampleRate, 0, 192000),
  MPEG_FIELD(audio, bitRate, 0, 8 * 32 * 192000),
  MPEG_FIELD(mux, streamType, 0, 15),
  MPEG_FIELD(mux, muxRate, 0, kIntMax),
  MPEG_FIELD(mux, packetSize, 0, 65535),
};
// clang-format on
#undef MPEG_FIELD

// For members directly in the H.264 record, whose keys have no part prefix, such as "width".
#define H264_FIELD(member, lo, hi) \
  { #member, offsetof(CodecH264Settings, member), false, lo, hi }
#define H264_PART(part, member, lo, hi)                                                                     \
  {                                                                                                         \
#part "." #member,                                                                                      \
        offsetof(CodecH264Settings, part) + offsetof(decltype(CodecH264Settings::part), member), false, lo, \
        hi                                                                                                  \
  }

// clang-format off
const Field kH264Fields[] = {
  H264_FIELD(videoType, 4, 11),
  H264_FIELD(pal, 0, 1),
  {"frameRate", offsetof(CodecH264Settings, frameRate), true, 1, 120},
  H264_FIELD(width, 16, 4096),
  H264_FIELD(height, 16, 4096),
  H264_PART(rate, rateMode, 0, 2),
  H264_PART(rate, bitRate, 10000, 300000000),
  H264_PART(rate, maxBitRate, 0, 300000000),
  H264_PART(rate, quality, 0, 51),
  H264_PART(structure, idrInterval, 1, 600),
  H264_PART(structure, bFrames, 0, 16),
  H264_PART(structure, refFrames, 1, 16),
  H264_PART(structure, speed, 0, 9),
  H264_PART(structure, chromaFormat, 420, 422),
  H264_PART(structure, interlaced, 0, 1),
};
// clang-format on
#undef H264_FIELD
#undef H264_PART

// loadPreset() reads up to one byte more than this, which is how it tells a file of exactly this
// size from a larger one.
constexpr size_t kMaxPresetBytes = 64 * 1024;
// Part of the header line that loadPreset() compares in full, so changing it makes existing
// presets fail to load.
constexpr const char* kPresetMagic = "TarnfellCodecPreset";

// Builds the whole text in memory before touching the disk: a header line, then one name=value
// line per table entry. Ranges are not checked here, so a value outside its bounds is saved but
// refused by loadPreset().
bool savePreset(const void* settings, const char* kind, const Field* fields, size_t count, const char* path) {
  const std::string host = hostPath(path);
  if (settings == nullptr || host.empty()) return false;
  std::string text = std::string(kPresetMagic) + " 1 " + kind + "\n";
  const auto* base = static_cast<const uint8_t*>(settings);
  char line[128];
  for (size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    if (f.isDouble) {
      double v;
      std::memcpy(&v, base + f.offset, sizeof v);
      // Six decimals are enough for the fractional rates: 30000/1001 is saved as 29.970030, which
      // rateFromDouble() turns back into 30000/1001.
      std::snprintf(line, sizeof line, "%s=%.6f\n", f.name, v);
    } else {
      int32_t v;
      std::memcpy(&v, base + f.offset, sizeof v);
      std::snprintf(line, sizeof line, "%s=%d\n", f.name, int(v));
    }
    text += line;
  }
  // Written beside the target and renamed over it, so a failed save leaves
  // the old preset whole.
  const std::string temp = host + ".partial";
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose() writes out what stdio still buffers, so a full disk may show up only here. Its result
  // has to be checked before the rename.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temp.c_str(), host.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// Accepts the text only if the number uses all of it: for an integer field "12" passes, while
// "12abc" and "12.5" fail because strtoll() stops early. The caller checks the range.
bool parseNumber(const std::string& text, bool isDouble, double& out) {
  if (text.empty() || text.size() > 32) return false;
  char* end = nullptr;
  // The strto functions set errno on overflow but do not clear it on success, so an old error
  // would otherwise look like a new one.
  errno = 0;
  if (isDouble) {
    out = std::strtod(text.c_str(), &end);
  } else {
    const long long v = std::strtoll(text.c_str(), &end, 10);
    out = double(v);
  }
  // strtod() accepts "nan" and "inf" without an error. A NaN would also slip through the caller's
  // range test, because both comparisons are false for it.
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(out);
}

// Carriage returns are stripped too, so files with Windows line ends load. A string of blanks
// comes back empty.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// All or nothing: values are collected in a copy of the record, and any error returns before the
// caller's settings change. A field the file does not mention keeps its present value, and if a
// name occurs twice the last one wins.
bool loadPreset(void* settings, size_t settingsSize, const char* kind, const Field* fields, size_t count,
                const char* path) {
  const std::string host = hostPath(path);
  if (settings == nullptr || host.empty()) return false;
  std::FILE* file = std::fopen(host.c_str(), "rb");
  if (file == nullptr) return false;
  std::string text(kMaxPresetBytes + 1, '\0');
  const size_t got = std::fread(text.data(), 1, text.size(), file);
  std::fclose(file);
  if (got > kMaxPresetBytes) return false;
  text.resize(got);

  std::vector<uint8_t> work(static_cast<uint8_t*>(settings), static_cast<uint8_t*>(settings) + settingsSize);
  const std::string header = std::string(kPresetMagic) + " 1 " + kind;
  bool sawHeader = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a newline; pos then passes the end of the text and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    // Blank lines and # lines are allowed anywhere, even before the header.
    if (line.empty() || line[0] == '#') continue;
    if (!sawHeader) {
      // The kind is part of the line, so an H.264 preset cannot be loaded into an MPEG record or
      // the reverse.
      if (line != header) return false;
      sawHeader = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    const Field* field = nullptr;
    for (size_t i = 0; i < count && field == nullptr; ++i)
      if (name == fields[i].name) field = &fields[i];
    if (field == nullptr) continue;  // a newer file's field
    double v = 0;
    if (!parseNumber(value, field->isDouble, v) || v < field->min || v > field->max) return false;
    if (field->isDouble) {
      std::memcpy(work.data() + field->offset, &v, sizeof v);
    } else {
      // parseNumber() allowed only whole digits and the range test has passed, so the conversion
      // is exact.
      const int32_t i32 = int32_t(v);
      std::memcpy(work.data() + field->offset, &i32, sizeof i32);
    }
  }
  // An empty file, or one with only comments, gets here without a header.
  if (!sawHeader) return false;
  std::memcpy(settings, work.data(), settingsSize);
  return true;
}

// Guards the responder and its context as a pair, so a dialog never runs one with the other's
// predecessor.
std::mutex g_dialogLock;
CodecDialogResponder g_responder = nullptr;
void* g_responderContext = nullptr;

// Without a responder the dialog counts as accepted and the settings stay as they are. Otherwise
// the responder edits a copy, which is stored only if it returns 0. It runs outside the lock, so
// it may call codecSetDialogResponder() itself; a replaced responder may still be running, so its
// context must stay valid until it returns.
template <typename Settings>
int runDialog(int32_t kind, Settings* settings, int32_t pages) {
  CodecDialogResponder responder;
  void* context;
  {
    std::lock_guard<std::mutex> lock(g_dialogLock);
    responder = g_responder;
    context = g_responderContext;
  }
  if (responder == nullptr) return CODEC_OK;
  Settings copy = *settings;
  if (responder(kind, &copy, pages, context) != 0) return CODEC_ERR_CANCELLED;
  *settings = copy;
  return CODEC_OK;
}

}  // namespace
}  // namespace codec

using namespace codec;

extern "C" {

int codecMpegVideoDefaults(CodecMpegVideoSettings* video, int videoType, int pal) {
  if (video == nullptr || (videoType != CODEC_MPEG_VIDEO_MAIN && videoType != CODEC_MPEG_VIDEO_422))
    return CODEC_ERR_ARGUMENT;
  // Fields not set below stay 0. For maxBitRate that means no ceiling, and interlaced coding stays
  // off.
  std::memset(video, 0, sizeof *video);
  video->videoType = videoType;
  video->pal = pal ? 1 : 0;
  video->frameRate = pal ? 25.0 : 30000.0 / 1001.0;
  video->width = 720;
  video->height = pal ? 576 : 480;
  video->chromaFormat = videoType == CODEC_MPEG_VIDEO_422 ? 422 : 420;
  video->bitRate = videoType == CODEC_MPEG_VIDEO_422 ? 50000000 : 8000000;
  // Both lengths come to about half a second: 12 pictures at 25 per second are 0.48 s, 15 at 29.97
  // are 0.50 s.
  video->gopLength = pal ? 12 : 15;
  video->bFrames = 2;
  video->optionWord1 = CODEC_MPEG_OPT_CLOSED_GOP | CODEC_MPEG_OPT_INTRA_VLC;
  // The encoder subtracts 8 to get the intra DC precision setting, so 10 becomes 2 and 8 becomes
  // 0.
  video->optionWord2 = videoType == CODEC_MPEG_VIDEO_422 ? 10 : 8;
  return CODEC_OK;
}

int codecAudioDefaults(CodecAudioSettings* audio, int audioType) {
  if (audio == nullptr || audioType < 0 || audioType > CODEC_AUDIO_PCM) return CODEC_ERR_ARGUMENT;
  std::memset(audio, 0, sizeof *audio);
  audio->audioType = audioType;
  audio->channels = 2;
  audio->bits = 16;
  audio->sampleRate = 48000;
  // PCM needs exactly channels times bits times sample rate, here 1536000 bits per second.
  audio->bitRate = audioType == CODEC_AUDIO_PCM ? 2 * 16 * 48000 : 384000;
  return CODEC_OK;
}

int codecMuxDefaults(CodecMuxSettings* mux, int streamType) {
  if (mux == nullptr || (streamType != CODEC_STREAM_PROGRAM && streamType != CODEC_STREAM_ELEMENTARY))
    return CODEC_ERR_ARGUMENT;
  std::memset(mux, 0, sizeof *mux);
  mux->streamType = streamType;
  // muxRate stays 0, which makes CodecMux::start() leave the rate to the muxer.
  mux->packetSize = 2048;
  return CODEC_OK;
}

int codecH264Defaults(CodecH264Settings* settings, int videoType, int pal) {
  if (settings == nullptr) return CODEC_ERR_ARGUMENT;
  std::memset(settings, 0, sizeof *settings);
  settings->videoType = videoType;
  settings->pal = pal ? 1 : 0;
  switch (videoType) {
    case CODEC_H264_SD:
      settings->width = 720;
      settings->height = pal ? 576 : 486;
      settings->frameRate = pal ? 25.0 : 30000.0 / 1001.0;
      settings->rate.bitRate = 8000000;
      break;
    case CODEC_H264_HD:
      settings->width = 1920;
      settings->height = 1080;
      settings->frameRate = pal ? 25.0 : 30000.0 / 1001.0;
      settings->rate.bitRate = 25000000;
      break;
    case CODEC_H264_HD_HIGH:
      settings->width = 1280;
      settings->height = 720;
      settings->frameRate = pal ? 50.0 : 60000.0 / 1001.0;
      settings->rate.bitRate = 20000000;
      break;
    default:
      // Clears the type and pal flag stored above, so an unknown type leaves an all-zero record.
      std::memset(settings, 0, sizeof *settings);
      return CODEC_ERR_ARGUMENT;
  }
  settings->rate.rateMode = CODEC_H264_RATE_AVERAGE;
  // Has no effect while the mode is average; the encoder reads it only in quality mode.
  settings->rate.quality = 23;
  // Keeps the interval between 1 and 1.2 seconds: 50 and 59.94 pictures per second get 60, 25 and
  // 29.97 get 30.
  settings->structure.idrInterval = settings->frameRate > 30 ? 60 : 30;
  settings->structure.bFrames = 2;
  settings->structure.refFrames = 3;
  settings->structure.speed = 3;
  settings->structure.chromaFormat = 420;
  return CODEC_OK;
}

// Narrower than codecAudioDefaults(), which fills in any type from 0 up to PCM. Only PCM and the
// two Layer 2 types pass here, Layer 2 with at most two channels and PCM with up to eight.
int codecAudioCheck(const CodecAudioSettings* audio) {
  if (audio == nullptr) return CODEC_ERR_ARGUMENT;
  if (audio->bits != 16 || audio->sampleRate != 48000) return CODEC_ERR_ARGUMENT;
  const int maxChannels = audio->audioType == CODEC_AUDIO_PCM ? 8 : 2;
  if (audio->channels < 1 || audio->channels > maxChannels) return CODEC_ERR_ARGUMENT;
  if (audio->audioType != CODEC_AUDIO_PCM && audio->audioType != CODEC_AUDIO_MPEG1_LAYER2 &&
      audio->audioType != CODEC_AUDIO_MPEG2_LAYER2)
    return CODEC_ERR_ARGUMENT;
  return CODEC_OK;
}

void codecSetDialogResponder(CodecDialogResponder responder, void* context) {
  std::lock_guard<std::mutex> lock(g_dialogLock);
  g_responder = responder;
  g_responderContext = context;
}

int codecMpegDialog(CodecMpegSettings* settings, void*, int32_t pages, int32_t) {
  if (settings == nullptr) return CODEC_ERR_ARGUMENT;
  return runDialog(CODEC_DIALOG_MPEG, settings, pages);
}

int codecMpegPresetSave(const CodecMpegSettings* settings, const char* path) {
  return savePreset(settings, "mpeg2", kMpegFields, std::size(kMpegFields), path) ? CODEC_OK : CODEC_ERR_IO;
}

// Every failure, a missing file included, is reported as CODEC_ERR_FORMAT, and the settings are
// then unchanged.
int codecMpegPresetLoad(CodecMpegSettings* settings, const char* path) {
  return loadPreset(settings, sizeof *settings, "mpeg2", kMpegFields, std::size(kMpegFields), path)
             ? CODEC_OK
             : CODEC_ERR_FORMAT;
}

int codecH264Dialog(CodecH264Settings* settings, CodecH264RateSettings* rate,
                    CodecH264StructureSettings* structure, int32_t pages, void*) {
  // runDialog() copies and stores the whole record, so edits reach the two parts only if they lie
  // inside it. Pointers to separate records are refused.
  if (settings == nullptr || rate != &settings->rate || structure != &settings->structure)
    return CODEC_ERR_ARGUMENT;
  return runDialog(CODEC_DIALOG_H264, settings, pages);
}

int codecH264PresetSave(const CodecH264Settings* settings, const char* path) {
  return savePreset(settings, "h264", kH264Fields, std::size(kH264Fields), path) ? CODEC_OK : CODEC_ERR_IO;
}

int codecH264PresetLoad(CodecH264Settings* settings, const char* path) {
  return loadPreset(settings, sizeof *settings, "h264", kH264Fields, std::size(kH264Fields), path)
             ? CODEC_OK
             : CODEC_ERR_FORMAT;
}

}  // extern "C"
