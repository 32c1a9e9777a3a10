/*
 * Runs ffprobe, sox, soxi and ImageMagick's identify as outside commands and turns their exit
 * status and output into lines of problems and notes. JudgeFiles chooses the tool by file name:
 * WAVE first, then DPX sequence, and anything else as a movie. It carries a sequence's picture
 * count forward through its loop, so a WAVE file is checked for length only if its sequence comes
 * earlier in the list. The sequence helpers derive the other names by cutting a fixed-length
 * ending off the first file's name.
 */
#include "file_judges.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "tool_runner.h"

namespace stackrun {
namespace {

constexpr size_t kSequenceSuffix = 12;  // ".0000000.dpx"

// A sequence has no frame rate of its own that ffprobe could rely on, so it is given before the
// input: at 59.94, "a.0000000.dpx" becomes -framerate 59.940000 with the pattern a.%07d.dpx. A
// movie is passed by name and `fps` is ignored.
std::string ProbeInput(const std::string& file, double fps) {
  if (!IsSequence(file)) return "-i " + tffa_test::quoted(file);
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.6f", fps);
  return std::string("-framerate ") + rate + " -i " +
         tffa_test::quoted(file.substr(0, file.size() - kSequenceSuffix) + ".%07d.dpx");
}

// The files of a sequence, from its first, in order while they exist.
std::vector<std::string> SequenceFiles(const std::string& first) {
  // Stops at the first gap: with numbers 0, 1 and 3 present, two files are returned. `first` must
  // satisfy IsSequence, because its ending is cut off without a check.
  std::vector<std::string> files;
  const std::string stem = first.substr(0, first.size() - kSequenceSuffix);
  for (int n = 0;; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, ".%07d.dpx", n);
    // With the error code form a failed lookup counts as a missing file and does not throw.
    std::error_code ec;
    if (!std::filesystem::exists(stem + name, ec)) break;
    files.push_back(stem + name);
  }
  return files;
}

// Keeps each report to one line however much the tool printed.
std::string FirstLine(const std::string& text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

bool Have(const char* tool) { return tffa_test::runTool(std::string("command -v ") + tool).status == 0; }

}  // namespace

bool IsSequence(const std::string& file) {
  // The strict size comparison demands at least one character before the number.
  return file.size() > kSequenceSuffix && file.ends_with(".0000000.dpx");
}

long VideoPackets(const std::string& file, double fps, std::string* says) {
  const auto r = tffa_test::runTool("ffprobe -v error " + ProbeInput(file, fps) +
                                    " -count_packets -select_streams v:0 -show_entries stream=nb_read_packets"
                                    " -of default=nw=1:nk=1");
  // Both failures store the tool's output in `says` and return -1. On success `says` is left
  // untouched.
  if (r.status != 0) return *says = r.output, -1;
  long n = -1;
  // Output without a number, as from a file with no video stream, also counts as unreadable.
  if (std::sscanf(r.output.c_str(), "%ld", &n) != 1) return *says = r.output, -1;
  return n;
}

void JudgeFiles(const std::vector<std::string>& files, uint32_t maxFrames, double fps,
                std::vector<std::string>* problems, std::vector<std::string>* notes) {
  // Looked up on the first call and kept for the life of the process.
  static const bool ffprobe = Have("ffprobe"), identify = tffa_test::haveImageMagick(), sox = Have("sox");
  // Negative until a sequence has been seen; a later sequence replaces the count.
  long sequencePictures = -1;
  for (const std::string& file : files) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;  // never begun
    if (file.ends_with(".wav")) {
      if (!sox) {
        notes->push_back("sox is not installed: " + file + " was not read by it");
        continue;
      }
      // sox reads every sample; a header that promises more than the file
      // holds is a warning it prints.
      const auto r = tffa_test::runTool("sox -V2 " + tffa_test::quoted(file) + " -n");
      // sox can exit with success and still have warned, so the text is searched as well as the
      // status.
      if (r.status != 0 || r.output.find("WARN") != std::string::npos) {
        problems->push_back("sox cannot read " + file + " whole: " + FirstLine(r.output));
        continue;
      }
      const auto samples = tffa_test::runTool("soxi -s " + tffa_test::quoted(file));
      long long count = -1;
      if (samples.status != 0 || std::sscanf(samples.output.c_str(), "%lld", &count) != 1) {
        problems->push_back("soxi cannot tell the length of " + file + ": " + FirstLine(samples.output));
        continue;
      }
      if (sequencePictures >= 0) {
        // 600 pictures at 59.94 want 480480.48 sample frames, so counts of 480480 and 480481 pass
        // and 480479 does not.
        const double want = double(sequencePictures) * 48000.0 / fps;
        if (std::fabs(double(count) - want) > 1.0)
          problems->push_back(file + " holds " + std::to_string(count) +
                              " sample frames, the sequence beside it " + std::to_string(sequencePictures) +
                              " pictures (" + std::to_string(llround(want)) + " sample frames)");
      }
      continue;
    }
    if (IsSequence(file)) {
      const std::vector<std::string> pictures = SequenceFiles(file);
      // Set before the check for ImageMagick, so the sound can be compared even where the pictures
      // cannot be read.
      sequencePictures = long(pictures.size());
      if (pictures.size() > maxFrames)
        problems->push_back(std::to_string(pictures.size()) + " files in the sequence of " + file +
                            ", more than " + std::to_string(maxFrames) + " written");
      if (!identify) {
        notes->push_back("ImageMagick is not installed: the DPX files were not read by it");
        continue;
      }
      for (const std::string& picture : pictures) {
        const auto r = tffa_test::runTool("identify " + tffa_test::quoted(picture));
        if (r.status != 0) {
          problems->push_back("ImageMagick cannot read " + picture + ": " + FirstLine(r.output));
          // One unreadable picture is enough; the rest of the sequence is not tried.
          break;
        }
      }
      continue;
    }
    if (!ffprobe) {
      notes->push_back("ffprobe is not installed: " + file + " was not read by it");
      continue;
    }
    std::string says;
    const long packets = VideoPackets(file, fps, &says);
    if (packets < 0)
      problems->push_back("ffprobe cannot read " + file + ": " + FirstLine(says));
    else if (packets > long(maxFrames))
      problems->push_back("ffprobe reads " + std::to_string(packets) + " frames in " + file + ", more than " +
                          std::to_string(maxFrames) + " written");
  }
}

}  // namespace stackrun
