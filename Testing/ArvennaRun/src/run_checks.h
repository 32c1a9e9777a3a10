// The checks of the application's end-to-end runs on the bench: what the
// command log says of every command, the project files as an outside reader
// and a checker see them, each captured clip's media against the tape it was
// taken from, and the tape after the print against the play list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media_checks.h"
#include "vtr/VtrTape.h"

namespace arvennarun {

// One family's run as the checks see it.
struct FamilyPlan {
  std::string family;  // "bridge" or "quill"
  stackrun::Format format = stackrun::Format::QuickTime;
  int input = 0;       // the card input the deck plays into (the tone's source)
  int channels = 8;    // embedded channels captured
  uint32_t rateNum = 30000, rateDen = 1001;
  bool dropFrame = false;
};

// A clip of the run: its id, its tape positions IN and OUT (OUT not
// included) and its files (a movie, or a sequence's first file and its
// WAVE).
struct ClipPlan {
  uint32_t id = 0;
  std::string name;
  uint32_t in = 0, out = 0;
  std::vector<std::string> files;
};

// A play-list entry: the clip and, when trimmed, the frames of the clip it
// plays (trimIn .. trimOut - 1).
struct PlayEntry {
  uint32_t id = 0;
  int trimIn = -1, trimOut = -1;
};

struct Findings {
  std::vector<std::string> problems;
  std::vector<std::string> notes;  // checks skipped, with the reason
  bool Ok() const { return problems.empty(); }
};

// The command log of one run: each of `commands` processed, in order, and
// none of them reported as failing unless it is in `mayFail`; every line
// that names an error goes to the problems, with the log's last lines.
void CheckCommandLog(const std::string& log, const std::vector<std::string>& commands,
                     const std::vector<std::string>& mayFail, Findings* findings);
// The last `lines` lines of a text (what a hung run is reported with).
std::string LastLines(const std::string& text, int lines);

// A project file: well-formed by xmllint, and as `expectation` (JSON) says
// by the python3 checker at `checker`.
void CheckProjectFile(const std::string& path, const std::string& checker, const std::string& expectation,
                      Findings* findings);

// A captured clip: ffprobe's frame count and rate, every picture the tape's
// frame from IN on with its time code (the movie's time-code track, each DPX
// header), and every channel's sound the bench's tone sample for sample.
void CheckClipMedia(const FamilyPlan& family, const ClipPlan& clip, const tarnhw::VtrTape& tape,
                    const std::string& scratch, Findings* findings);

// The tape positions a play list puts on tape, in order.
std::vector<uint32_t> PlayListPositions(const std::vector<ClipPlan>& clips, const std::vector<PlayEntry>& list,
                                        std::string* error);
// A run of printed frames that are not the ones expected, all wrong in the
// same way: `first` is the edit's frame (0 at the edit's IN) the run starts
// at, `count` its frames. A frame of the play list `offset` entries from the
// one expected (-1: the frame before, one late; +1: the frame after, one
// early), or not a frame of the list at all.
struct TapeSlip {
  enum Kind { Offset, Foreign, Unstamped, Blank };
  Kind kind = Offset;
  uint32_t first = 0, count = 0;
  int offset = 0;
  bool repeat = false;  // its first frame is the tape's frame before it again
};
// Every frame of the stretch from `at` that is not `positions` in order,
// grouped in runs of one kind.
std::vector<TapeSlip> TapeSlips(const tarnhw::VtrTape& tape, uint32_t at, const std::vector<uint32_t>& positions);
// The slips told as a reader wants them: a line a run (where, which frames
// it holds, which were expected) and the pattern of the whole (a repeat,
// then late to the end or back in step by a skip; a skip; a picture that is
// not a bench frame).
std::vector<std::string> DescribeSlips(const tarnhw::VtrTape& tape, uint32_t at,
                                       const std::vector<uint32_t>& positions, const std::vector<TapeSlip>& slips);

// The tape after the print: from `at` on the play list's frames in order
// (every frame that is not, with the pattern), and nothing recorded in
// `margin` frames before or after the edit (blank, or the bench's own frame
// of the place).
void CheckPrintedTape(const tarnhw::VtrTape& tape, uint32_t at, const std::vector<uint32_t>& positions,
                      uint32_t margin, Findings* findings);

}  // namespace arvennarun
