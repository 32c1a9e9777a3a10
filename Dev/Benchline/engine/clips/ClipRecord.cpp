// The clip record: the named values by which a clip is stored in any data
// container (clip-description files, batch and selection lists, projects).
#include <string>

#include "Clip.h"
#include "DataContainer.h"
#include "FormatTables.h"

namespace {

// Written by save under "Version". It lies above both thresholds below, so load takes the formats
// and the frame size of such a record as they are stored.
constexpr int kRecordVersion = 14393;
// Records before this version name no memory or file format.
constexpr int kFormatsVersion = 17;
// Records before this version carry no usable frame size.
constexpr int kFrameSizeVersion = 788;

// Index i stands for bit i + 1 of trackMask, because bit 0 is the video track: "pair12" is bit 1
// and "pair1516" is bit 8. save and load both count on this order.
const char* const kPairKeys[8] = {"pair12",  "pair34",   "pair56",   "pair78",
                                  "pair910", "pair1112", "pair1314", "pair1516"};

// The media path as the record stores it: the bare name in the clip's folder,
// a relative path below it, otherwise the full path.
std::string relativeMediaPath(const FilePath& media, const FilePath& clip) {
  // With the clip in "D:\p\", a video "D:\p\a\x.mov" is stored as "a\x.mov", and one in "E:\m\"
  // keeps its full path. The comparison is case-sensitive, so a folder spelled in another case
  // also gives the full path.
  const std::string& f = media.folder;
  const std::string& c = clip.folder;
  if (f == c) return media.name;
  if (f.size() > c.size() && f.compare(0, c.size(), c) == 0) return f.substr(c.size()) + media.name;
  return f + media.name;
}

}  // namespace

// Stops at the first value the container refuses, which can leave a partly filled record behind.
// Empty texts are not written, and load then keeps what the clip already has.
bool Clip::save(DataContainer& out) {
  if (!out.setInt("Version", kRecordVersion)) return false;
  if (!clipPath.name.empty() && !out.setString("name", clipPath.name)) return false;
  if (hasVideo() && !videoPath.name.empty() &&
      !out.setString("video", relativeMediaPath(videoPath, clipPath)))
    return false;
  // Interleaved audio lies in the video file, so it gets no path of its own here.
  if (hasAudioPairs() && !isInterleaved() && !audioPath.name.empty() &&
      !out.setString("audio", relativeMediaPath(audioPath, clipPath)))
    return false;
  if (!reel.empty() && !out.setString("reel", reel)) return false;
  if (!comment.empty() && !out.setString("comment", comment)) return false;
  const struct {
    const char* key;
    int value;
  } ints[] = {
      {"tc_mode", timeCodeMode},
      {"video_mode", videoMode},
      {"scaling", (flags & FLAG_SCALING) ? 1 : 0},
      {"flip", (flags & FLAG_FLIP) ? 1 : 0},
      {"interleaved", (flags & FLAG_INTERLEAVED) ? 1 : 0},
      {"memory_format", memoryFormat},
      {"file_format", fileFormat},
      {"frame_width", frameWidth},
      {"frame_height", frameHeight},
      {"start_frame_index", startFrameIndex},
      {"in_point", inPoint.toFrames(timeCodeMode)},
      {"out_point", outPoint.toFrames(timeCodeMode)},
      {"export_in", exportIn.toFrames(timeCodeMode)},
      {"export_out", exportOut.toFrames(timeCodeMode)},
  };
  for (const auto& entry : ints)
    if (!out.setInt(entry.key, entry.value)) return false;
  // All eight pairs are written, as 0 or 1.
  for (int pair = 0; pair < 8; ++pair)
    if (!out.setInt(kPairKeys[pair], (trackMask >> (pair + 1)) & 1)) return false;
  return true;
}

// A key that is missing leaves the clip's field as it was, so the values set before the call serve
// as defaults. The result is true even for an empty container.
bool Clip::load(DataContainer& in, int defaultVersion) {
  int version = defaultVersion;
  // defaultVersion stands when the record names no version, and it then decides which of the
  // old-record rules below apply.
  in.getInt("Version", version);
  std::string text;
  if (in.getString("name", text)) clipPath.name = text;
  if (in.getString("video", text)) {
    videoPath.name = text;
    trackMask |= TRACK_VIDEO;  // getString answers false for an empty value
  }
  if (in.getString("audio", text)) audioPath.name = text;
  if (in.getString("reel", text)) reel = text;
  if (in.getString("comment", text)) comment = text;
  // Must come before the points below, since their frame counts are converted with this mode.
  in.getInt("tc_mode", timeCodeMode);
  in.getInt("frame_width", frameWidth);
  in.getInt("frame_height", frameHeight);

  // A frame count, then time-code text, which wins.
  const struct {
    const char* frames;
    const char* text;
    TimeCode* point;
  } points[] = {
      {"in_point", "in_point_s", &inPoint},
      {"out_point", "out_point_s", &outPoint},
      {"export_in", "export_in_s", &exportIn},
      {"export_out", "export_out_s", &exportOut},
  };
  for (const auto& p : points) {
    int frames = 0;
    if (in.getInt(p.frames, frames)) p.point->fromFrames(unsigned(frames), timeCodeMode);
    DWORD word = 0;
    if (in.getTimeCode(p.text, word)) p.point->fromWord(word);
  }

  int value = 0;
  if (in.getInt("video_mode", value)) {
    videoMode = value;
    // Old records get their formats from the video mode: modes 0 and 1 give memory format 1, the
    // others 3. The reads of "memory_format" and "file_format" further down still win if the keys
    // are there.
    if (version < kFormatsVersion) {
      memoryFormat = (videoMode == 0 || videoMode == 1) ? 1 : 3;
      fileFormat = 2;
    }
  }
  const struct {
    const char* key;
    DWORD bit;
  } flagKeys[] = {{"scaling", FLAG_SCALING}, {"flip", FLAG_FLIP}, {"interleaved", FLAG_INTERLEAVED}};
  for (const auto& f : flagKeys) {
    if (!in.getInt(f.key, value)) continue;
    // A stored 0 clears the flag. The track pairs below differ: they only add bits, and a 0 leaves
    // trackMask alone.
    if (value != 0)
      flags |= f.bit;
    else
      flags &= ~f.bit;
  }
  in.getInt("memory_format", memoryFormat);
  in.getInt("file_format", fileFormat);
  for (int pair = 0; pair < 8; ++pair)
    if (in.getInt(kPairKeys[pair], value) && value != 0) trackMask |= DWORD(1) << (pair + 1);
  in.getInt("start_frame_index", startFrameIndex);

  // Needs the video mode read above. A mode without a table row keeps the frame size already in
  // the clip.
  if (version < kFrameSizeVersion) {
    if (const VideoModeInfo* row = findVideoMode(videoMode)) {
      frameWidth = row->width;
      frameHeight = row->height;
    }
  }
  // The clip path is settled first because both media paths are resolved against it.
  clipPath.set(clipPath.full());
  audioPath.resolve(clipPath);
  videoPath.resolve(clipPath);
  return true;
}
