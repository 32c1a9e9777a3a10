#include "run_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_judges.h"
#include "tool_runner.h"

namespace arvennarun {

using tffa_test::quoted;
using tffa_test::runTool;

std::string LastLines(const std::string& text, int lines) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (at > 0 && lines > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
    --lines;
  }
  return lines > 0 ? text : text.substr(at + 1);
}

void CheckCommandLog(const std::string& log, const std::vector<std::string>& commands,
                     const std::vector<std::string>& mayFail, Findings* f) {
  std::vector<std::string> processed, failed;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("processing ", 0) == 0 && line.size() > 14 && line.ends_with("..."))
      processed.push_back(line.substr(11, line.size() - 14));
    const std::string failure = "Error executing command: ";
    if (const size_t at = line.find(failure); at != std::string::npos) {
      const std::string name = line.substr(at + failure.size());
      failed.push_back(name);
      if (std::find(mayFail.begin(), mayFail.end(), name) == mayFail.end())
        f->problems.push_back("the command " + name + " failed");
    }
    if (line.rfind("ERROR", 0) == 0) f->problems.push_back("the command log says: " + line);
  }
  // The commands in order (composites add their expansion between them).
  size_t next = 0;
  for (const std::string& name : processed)
    if (next < commands.size() && name == commands[next]) ++next;
  if (next < commands.size())
    f->problems.push_back("the command " + commands[next] + " was never processed" +
                          (processed.empty() ? "" : " (the last processed was " + processed.back() + ")"));
  if (!f->problems.empty()) f->notes.push_back("the command log ends:\n" + LastLines(log, 12));
}

void CheckProjectFile(const std::string& path, const std::string& checker, const std::string& expectation,
                      Findings* f) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    f->problems.push_back("the project " + path + " was not written");
    return;
  }
  if (runTool("command -v xmllint").status != 0) {
    f->notes.push_back("xmllint is not installed: " + path + " was not read by it");
  } else {
    const auto r = runTool("xmllint --noout " + quoted(path));
    if (r.status != 0) f->problems.push_back("xmllint refuses " + path + ": " + LastLines(r.output, 3));
  }
  const auto r = runTool("python3 " + quoted(checker) + " " + quoted(path) + " " + quoted(expectation));
  if (r.status != 0) f->problems.push_back("the project checker on " + path + ": " + LastLines(r.output, 6));
}

namespace {

std::string ProbeEntries(const std::string& input, const std::string& entries) {
  const auto r = runTool("ffprobe -v error " + input + " -select_streams v:0 -show_entries " + entries +
                         " -of default=nw=1");
  return r.status == 0 ? r.output : "";
}

}  // namespace

void CheckClipMedia(const FamilyPlan& family, const ClipPlan& clip, const tarnhw::VtrTape& tape,
                    const std::string& scratch, Findings* f) {
  const uint32_t frames = clip.out - clip.in;
  const std::string what = "clip " + std::to_string(clip.id) + " (" + clip.name + ")";
  std::error_code ec;
  for (const std::string& file : clip.files)
    if (!std::filesystem::exists(file, ec)) {
      f->problems.push_back(what + ": " + file + " is missing");
      return;
    }
  // Pictures: the tape's frames, with their time codes in a DPX header.
  std::vector<std::string> problems;
  stackrun::CheckPictures(family.format, clip.files, clip.in, frames, &problems);
  for (std::string& p : problems) f->problems.push_back(what + ": " + p);

  if (runTool("command -v ffprobe").status != 0) {
    f->notes.push_back("ffprobe is not installed: " + what + " was not read by it");
    return;
  }
  const double fps = double(family.rateNum) / family.rateDen;
  std::string says;
  const long packets = stackrun::VideoPackets(clip.files[0], fps, &says);
  if (packets != long(frames))
    f->problems.push_back(what + ": ffprobe reads " + std::to_string(packets) + " frames in " + clip.files[0] +
                          ", expected " + std::to_string(frames) + (packets < 0 ? ": " + says : ""));
  if (family.format != stackrun::Format::DpxWave) {
    // The movie's rate and its time-code track's start: IN.
    // The rate as ffprobe gives it (a movie's time scale may name 29.97 as
    // 2997/100): within a part in ten thousand of the mode's.
    const std::string probe = ProbeEntries("-i " + quoted(clip.files[0]), "stream=r_frame_rate");
    double num = 0, den = 0;
    const bool read = std::sscanf(probe.c_str(), "r_frame_rate=%lf/%lf", &num, &den) == 2 && den > 0;
    if (!read || std::fabs(num / den - fps) > fps * 1e-4)
      f->problems.push_back(what + ": ffprobe reads the rate " + LastLines(probe, 1) + ", expected " +
                            std::to_string(family.rateNum) + "/" + std::to_string(family.rateDen));
    const auto r = runTool("ffprobe -v error -show_entries stream_tags=timecode -of default=nw=1 " +
                           quoted(clip.files[0]));
    std::string expected = stackrun::TimecodeText(tape.TimecodeAt(clip.in));
    if (family.dropFrame) expected[8] = ';';
    const size_t at = r.output.find("timecode=");
    const std::string got = at == std::string::npos ? "none" : r.output.substr(at + 9, 11);
    if (got != expected)
      f->problems.push_back(what + ": the time-code track starts at " + got + ", expected " + expected);
  }
  // Sound: every channel the tone, as many samples as the pictures want.
  std::vector<int16_t> pcm;
  const std::string sound = clip.files.back();
  if (!stackrun::AudioOf(sound, scratch, &pcm, &says)) {
    f->problems.push_back(what + ": ffmpeg cannot read the sound of " + sound + ": " + LastLines(says, 2));
    return;
  }
  const size_t sampleFrames = pcm.size() / size_t(family.channels);
  if (!stackrun::AudioCountFits(sampleFrames, frames, family.rateNum, family.rateDen))
    f->problems.push_back(what + ": " + sound + " holds " + std::to_string(sampleFrames) +
                          " sample frames for " + std::to_string(frames) + " pictures");
  std::string problem;
  if (!stackrun::FollowsTone(pcm, family.input, family.channels, &problem))
    f->problems.push_back(what + ": " + sound + ": " + problem);
}

std::vector<uint32_t> PlayListPositions(const std::vector<ClipPlan>& clips, const std::vector<PlayEntry>& list,
                                        std::string* error) {
  std::vector<uint32_t> positions;
  for (const PlayEntry& e : list) {
    const auto clip = std::find_if(clips.begin(), clips.end(), [&](const ClipPlan& c) { return c.id == e.id; });
    if (clip == clips.end()) {
      *error = "the play list names clip " + std::to_string(e.id) + ", which the run did not make";
      return {};
    }
    const uint32_t frames = clip->out - clip->in;
    uint32_t from = 0, to = frames;
    if (e.trimOut >= 0) {
      if (e.trimIn < 0 || e.trimIn >= e.trimOut || uint32_t(e.trimOut) > frames) {
        *error = "the trim of clip " + std::to_string(e.id) + " is not inside it";
        return {};
      }
      from = uint32_t(e.trimIn);
      to = uint32_t(e.trimOut);
    }
    for (uint32_t k = from; k < to; ++k) positions.push_back(clip->in + k);
  }
  return positions;
}

void CheckPrintedTape(const tarnhw::VtrTape& tape, uint32_t at, const std::vector<uint32_t>& positions,
                      uint32_t margin, Findings* f) {
  std::vector<std::string> problems;
  const uint32_t held = stackrun::CheckTapeStretch(tape, at, positions, &problems);
  for (std::string& p : problems) f->problems.push_back("the printed tape: " + p);
  if (held == positions.size() && !positions.empty())
    f->notes.push_back("the printed tape holds the play list's " + std::to_string(held) + " frames from " +
                       stackrun::TimecodeText(tape.TimecodeAt(at)));
  const uint32_t end = at + uint32_t(positions.size());
  for (uint32_t p = at > margin ? at - margin : 0; p < end + margin; ++p) {
    if (p == at) p = end;
    if (!stackrun::TapeUntouchedAt(tape, p)) {
      f->problems.push_back("the print recorded outside its edit, at " +
                            stackrun::TimecodeText(tape.TimecodeAt(p)));
      break;
    }
  }
}

}  // namespace arvennarun
