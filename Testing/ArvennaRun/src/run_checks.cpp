/*
 * Judges what a run left behind (its log, project files, media files and printed tape) by reading
 * each back and comparing it with what was planned. The Check functions append to a Findings the
 * caller owns: an entry in problems makes Ok() false, while notes only inform, so a missing
 * xmllint or ffprobe does not fail a run. The print is judged in a chain: PlayListPositions turns
 * the play list into expected tape positions, TapeSlips groups the frames that differ from them,
 * DescribeSlips words those groups, and CheckPrintedTape files the lines and looks at the margins.
 * The last three must be given the same `at` and positions, since a slip holds only indexes into
 * them.
 */
#include "run_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_judges.h"
#include "tool_runner.h"
#include "workbench/Bench.h"

namespace arvennarun {

using tffa_test::quoted;
using tffa_test::runTool;

// Walks back from the end one newline at a time and cuts after the last one found. For "a\nb\nc\n"
// and 2 lines it stops at the newline after "a" and returns "b\nc\n". A text with fewer lines than
// asked for comes back whole.
std::string LastLines(const std::string& text, int lines) {
  size_t at = text.size();
  // A closing newline ends the last line and does not start another, so it must not use up one of
  // the lines counted.
  if (at > 0 && text[at - 1] == '\n') --at;
  while (at > 0 && lines > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
    --lines;
  }
  return lines > 0 ? text : text.substr(at + 1);
}

// Reads the log line by line, collecting the processed names first, and compares their order with
// `commands` only after the last line, because the composites' expansions stand between the
// expected names.
void CheckCommandLog(const std::string& log, const std::vector<std::string>& commands,
                     const std::vector<std::string>& mayFail, Findings* f) {
  std::vector<std::string> processed, failed;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // 14 is the 11 characters of "processing " plus the 3 dots, so a line without a name between
    // them is passed over. "processing a..." has 15 characters and yields "a".
    if (line.rfind("processing ", 0) == 0 && line.size() > 14 && line.ends_with("..."))
      processed.push_back(line.substr(11, line.size() - 14));
    const std::string failure = "Error executing command: ";
    // Looked for anywhere in the line, so a prefix before the message does no harm; the name is
    // all that follows it, to the line's end, and must equal a `mayFail` entry exactly.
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
  // Matches `commands` as a subsequence: `next` moves on only when the awaited name comes by. With
  // commands a, b and a log of a, x, b it reaches 2 and all is well; with b, a it stops at 1 and b
  // is reported.
  for (const std::string& name : processed)
    if (next < commands.size() && name == commands[next]) ++next;
  if (next < commands.size())
    f->problems.push_back("the command " + commands[next] + " was never processed" +
                          (processed.empty() ? "" : " (the last processed was " + processed.back() + ")"));
  // Tests the whole findings, so a problem already there before this call brings the log's tail
  // along as well.
  if (!f->problems.empty()) f->notes.push_back("the command log ends:\n" + LastLines(log, 12));
}

// A missing file ends the check, since neither reader could say anything useful about it. After
// that the two readers are independent: the python3 checker runs whether xmllint accepted the
// file, refused it or is not installed.
void CheckProjectFile(const std::string& path, const std::string& checker, const std::string& expectation,
                      Findings* f) {
  // With an error code given, exists() reports a failed lookup as false and does not throw, so an
  // unreachable path counts as not written.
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

// `input` goes into the command line as it is, so the caller brings the "-i" and the quoting. A
// failed probe gives an empty text, which the caller's parse then rejects as an unread rate.
std::string ProbeEntries(const std::string& input, const std::string& entries) {
  const auto r = runTool("ffprobe -v error " + input + " -select_streams v:0 -show_entries " + entries +
                         " -of default=nw=1");
  return r.status == 0 ? r.output : "";
}

}  // namespace

// Needs at least one file in clip.files, `out` not below `in`, and a channel count above zero. The
// first file is the one probed for pictures and the last the one read for sound; for a movie they
// are the same file. A missing file, a missing ffprobe or unreadable sound ends the check at that
// point, and what comes later is not looked at.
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
    // Both numbers must be read and the divisor be above zero before the division below. For
    // 30000/1001 the tolerance is about 0.003: 2997/100 is off by 0.00003 and passes, while a
    // plain 30 is off by 0.03 and is reported.
    const bool read = std::sscanf(probe.c_str(), "r_frame_rate=%lf/%lf", &num, &den) == 2 && den > 0;
    if (!read || std::fabs(num / den - fps) > fps * 1e-4)
      f->problems.push_back(what + ": ffprobe reads the rate " + LastLines(probe, 1) + ", expected " +
                            std::to_string(family.rateNum) + "/" + std::to_string(family.rateDen));
    const auto r = runTool("ffprobe -v error -show_entries stream_tags=timecode -of default=nw=1 " +
                           quoted(clip.files[0]));
    std::string expected = stackrun::TimecodeText(tape.TimecodeAt(clip.in));
    // Index 8 is the separator before the frame number in hh:mm:ss:ff; drop-frame time code is
    // written with a semicolon there.
    if (family.dropFrame) expected[8] = ';';
    const size_t at = r.output.find("timecode=");
    // Skips the 9 characters of "timecode=" and takes the 11 of one time code, which leaves the
    // line end out of the comparison. The first tag found counts.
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
  // The samples of all channels lie in one vector, so dividing by the channel count gives the
  // samples per channel, which is what is held against the picture count.
  const size_t sampleFrames = pcm.size() / size_t(family.channels);
  if (!stackrun::AudioCountFits(sampleFrames, frames, family.rateNum, family.rateDen))
    f->problems.push_back(what + ": " + sound + " holds " + std::to_string(sampleFrames) +
                          " sample frames for " + std::to_string(frames) + " pictures");
  std::string problem;
  if (!stackrun::FollowsTone(pcm, family.input, family.channels, &problem))
    f->problems.push_back(what + ": " + sound + ": " + problem);
}

// Joins the entries' frames in list order; a clip may come more than once. For a clip with IN 100
// and OUT 110, a trim of 2 to 5 gives 102, 103, 104. An unknown clip or a bad trim drops
// everything gathered, sets *error and returns an empty list. An empty play list also returns an
// empty one, but leaves *error alone, so the two are told apart by *error.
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
    // A negative trimOut means untrimmed, and trimIn is then not looked at. A trimOut equal to the
    // clip's length is allowed, because it is not included.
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

namespace {

// How far from the expected frame a printed frame is looked for in the
// play list: a late or early output is a frame or two off, and a clip that
// comes again in the list is a whole clip away.
constexpr int kSlipWindow = 8;

// What the tape holds at a position: its bench stamp when it has one.
TapeSlip::Kind ReadAt(const tarnhw::VtrTape& tape, uint32_t p, uint32_t* position) {
  // Offset here only means that a stamp was read, and only then is *position to be used; TapeSlips
  // decides afterwards whether the frame is right, shifted or foreign.
  const std::vector<uint8_t>* frame = tape.FrameAt(p);
  uint32_t timecode = 0;
  if (!frame) return TapeSlip::Blank;
  if (!tarnhw::ReadBenchTapeFrame(frame->data(), frame->size(), position, &timecode)) return TapeSlip::Unstamped;
  return TapeSlip::Offset;
}

std::string Frames(uint32_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

std::string Range(const char* one, const char* many, uint32_t first, uint32_t count) {
  if (count == 1) return std::string(one) + " " + std::to_string(first);
  return std::string(many) + " " + std::to_string(first) + ".." + std::to_string(first + count - 1);
}

// first + count must not pass the end of `positions`. Five frames from 100 on read "tape frames
// 100..104"; nine that do not count up are given as six numbers "and 3 more".
std::string ListFrames(const std::vector<uint32_t>& positions, uint32_t first, uint32_t count) {
  // The tape frames of a stretch of the list (a stretch within one clip
  // counts up one by one).
  bool counting = true;
  for (uint32_t k = 1; k < count; ++k) counting = counting && positions[first + k] == positions[first] + k;
  if (counting) return Range("tape frame", "tape frames", positions[first], count);
  // A long stretch across clips: its first frames, and how many more.
  constexpr uint32_t kListed = 6;
  std::string text = "tape frames";
  for (uint32_t k = 0; k < count && k < kListed; ++k) text += (k ? ", " : " ") + std::to_string(positions[first + k]);
  if (count > kListed) text += " and " + std::to_string(count - kListed) + " more";
  return text;
}

}  // namespace

// Compares the tape with the list frame by frame; right frames leave no slip. With positions
// 100..105 and a tape of 100, 101, 101, 102, 103, 104, the frame at index 2 is one late and a
// repeat, and the three after it join it: one slip with first 2, count 4, offset -1.
std::vector<TapeSlip> TapeSlips(const tarnhw::VtrTape& tape, uint32_t at, const std::vector<uint32_t>& positions) {
  std::vector<TapeSlip> slips;
  uint32_t before = 0;
  // The frame before the edit is read too, so that a print whose first frame repeats it is seen as
  // a repeat.
  bool beforeStamped = at > 0 && ReadAt(tape, at - 1, &before) == TapeSlip::Offset;
  for (uint32_t i = 0; i < positions.size(); ++i) {
    uint32_t held = 0;
    TapeSlip slip;
    slip.kind = ReadAt(tape, at + i, &held);
    slip.first = i;
    slip.count = 1;
    const bool stamped = slip.kind == TapeSlip::Offset;
    if (stamped && held == positions[i]) {
      before = held;
      beforeStamped = true;
      continue;
    }
    if (stamped) {
      slip.kind = TapeSlip::Foreign;
      // Searches outwards, so the nearest place in the list wins, and at equal distance the
      // earlier one (late) wins over the later. Foreign stays when nothing within the window
      // matches.
      for (int d = 1; d <= kSlipWindow && slip.kind == TapeSlip::Foreign; ++d)
        for (const int offset : {-d, d}) {
          // Signed and wide, so that a step back from the first entries goes below zero and is
          // rejected, where an unsigned index would wrap.
          const int64_t j = int64_t(i) + offset;
          if (j >= 0 && j < int64_t(positions.size()) && positions[size_t(j)] == held) {
            slip.kind = TapeSlip::Offset;
            slip.offset = offset;
            break;
          }
        }
      slip.repeat = beforeStamped && held == before;
    }
    TapeSlip* last = slips.empty() ? nullptr : &slips.back();
    // A stretch grows only while its frames are adjacent and wrong in the same way. A repeat opens
    // a new one, which keeps the flag true of a stretch's first frame only.
    if (last && last->first + last->count == i && last->kind == slip.kind && last->offset == slip.offset &&
        !slip.repeat)
      ++last->count;
    else
      slips.push_back(slip);
    beforeStamped = stamped;
    before = held;
  }
  return slips;
}

// Takes the slips in tape order, as TapeSlips returns them, and looks at the next slip to tell
// whether the tape was right again after this one. A closing line sums up the pattern; without
// slips nothing is returned.
std::vector<std::string> DescribeSlips(const tarnhw::VtrTape& tape, uint32_t at,
                                       const std::vector<uint32_t>& positions, const std::vector<TapeSlip>& slips) {
  std::vector<std::string> lines;
  std::string pattern;
  const uint32_t frames = uint32_t(positions.size());
  for (size_t r = 0; r < slips.size(); ++r) {
    const TapeSlip& s = slips[r];
    const uint32_t end = s.first + s.count;
    const bool toEnd = end == frames;
    const bool inStepAfter = !toEnd && (r + 1 == slips.size() || slips[r + 1].first > end);
    std::string line = "tape " + stackrun::TimecodeText(tape.TimecodeAt(at + s.first)) + " (the edit's frame " +
                       std::to_string(s.first) + (s.count > 1 ? ", " + Frames(s.count) : std::string()) + ") ";
    const std::string expected = ", expected " + ListFrames(positions, s.first, s.count);
    std::string what;
    switch (s.kind) {
      case TapeSlip::Blank:
        line += std::string(s.count == 1 ? "holds" : "hold") + " nothing" + expected;
        what = "nothing recorded";
        break;
      case TapeSlip::Unstamped:
        line += std::string(s.count == 1 ? "holds" : "hold") + " no bench frame" + expected +
                ": a torn or foreign picture";
        what = "no bench frame";
        break;
      case TapeSlip::Foreign: {
        uint32_t held = 0;
        // The slip does not keep the number found, so the tape is read again. Only the stretch's
        // first frame is named, as the others may hold unrelated numbers.
        ReadAt(tape, at + s.first, &held);
        line += std::string(s.count == 1 ? "holds" : "hold") + " tape frame " + std::to_string(held) +
                (s.count > 1 ? " first" : "") + expected + ": not a frame of the play list there";
        what = "frames not of the play list";
        break;
      }
      case TapeSlip::Offset: {
        // Stays inside the list, because TapeSlips only sets an offset whose target entry exists.
        const uint32_t from = uint32_t(int64_t(s.first) + s.offset);
        line += std::string(s.count == 1 ? "holds " : "hold ") + ListFrames(positions, from, s.count) + expected;
        const uint32_t n = uint32_t(std::abs(s.offset));
        const std::string by = n == 1 ? "one frame" : Frames(n);
        if (s.offset < 0) {
          line += ": " + by + " late" + (s.repeat ? ", a repeat of the frame before it" : "");
          what = (s.repeat ? "a repeat, " : "") + by + " late";
          // Frames pushed out: past the edit's end, or jumped over to get
          // back in step.
          if (toEnd) {
            line += "; the play list's last " + Frames(n) + " (" + ListFrames(positions, frames - n, n) +
                    ") never reached tape";
            // Being late by n and then right again means the n entries before `end` were jumped.
            // With 100, 101, 101, 102, 104 on tape, the slip ends at index 4 and entry 3, frame
            // 103, is the lost one. A stretch shorter than n is left out, since those n entries
            // would reach back to frames before it.
            what += " to the edit's end";
          } else if (inStepAfter && s.count >= n) {
            line += "; " + ListFrames(positions, end - n, n) + " never reached tape (skipped back in step)";
            what += ", then back in step by a skip";
          }
        } else {
          // An early frame passes over the n entries starting at its own place: two early at index
          // 5 leaves out entries 5 and 6.
          line += ": " + by + " early, a skip: " + ListFrames(positions, s.first, std::min(n, frames - s.first)) +
                  " never reached tape";
          what = "a skip, " + by + " early" + std::string(toEnd ? " to the edit's end" : "");
        }
        break;
      }
    }
    lines.push_back(line);
    pattern += (pattern.empty() ? "" : "; then ") + what + " at " + stackrun::TimecodeText(tape.TimecodeAt(at + s.first));
  }
  if (!slips.empty())
    lines.push_back(std::to_string(slips.size()) + (slips.size() == 1 ? " wrong stretch" : " wrong stretches") +
                    " in " + Frames(frames) + ", the pattern: " + pattern);
  return lines;
}

// Each line from DescribeSlips becomes a problem of its own, the summary included. The margins are
// checked even when the edit itself is wrong, but only the first touched frame there is reported.
void CheckPrintedTape(const tarnhw::VtrTape& tape, uint32_t at, const std::vector<uint32_t>& positions,
                      uint32_t margin, Findings* f) {
  const std::vector<TapeSlip> slips = TapeSlips(tape, at, positions);
  for (std::string& line : DescribeSlips(tape, at, positions, slips))
    f->problems.push_back("the printed tape: " + line);
  if (slips.empty() && !positions.empty())
    f->notes.push_back("the printed tape holds the play list's " + std::to_string(positions.size()) +
                       " frames from " + stackrun::TimecodeText(tape.TimecodeAt(at)));
  const uint32_t end = at + uint32_t(positions.size());
  // Starts at 0 when the edit lies closer to the tape's start than the margin, as the unsigned
  // subtraction would wrap.
  for (uint32_t p = at > margin ? at - margin : 0; p < end + margin; ++p) {
    // Jumps over the edit itself. With `at` 1000, 300 positions and a margin of 5, the frames
    // looked at are 995..999 and 1300..1304.
    if (p == at) p = end;
    if (!stackrun::TapeUntouchedAt(tape, p)) {
      f->problems.push_back("the print recorded outside its edit, at " +
                            stackrun::TimecodeText(tape.TimecodeAt(p)));
      break;
    }
  }
}

}  // namespace arvennarun
