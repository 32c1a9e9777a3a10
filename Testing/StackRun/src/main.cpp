// stackrun: the main job on the bench. For each card family of the bench it
// captures a clip from the deck's tape between IN and OUT into QuickTime, AVI
// and a DPX sequence with a WAVE file, plays each back out to the card and
// records it to a blank stretch of the tape with an auto edit, and checks
// what arrived where. Exit status: 0 every run held, 1 a mismatch, 2 a usage
// or bench error, 3 a backend that was asked for is not available.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "benchmark_mode.h"
#include "runs.h"
#include "stack.h"

namespace stackrun {
namespace {

// These stand beside a plain 0 for success. RunBenchmark returning false also ends as 1, the same
// as a run that did not hold.
constexpr int kExitMismatch = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnavailable = 3;

// What the command line leaves out keeps the value given here. The order of `formats` is the order
// of the runs on each stack, and `benchmarkSettings` is filled from --mode and --frames, with its
// choice of stack made later in Main.
struct Options {
  std::string card = "all";  // virtual, bridge, quill or all
  std::string bench;
  std::vector<Format> formats{Format::QuickTime, Format::Avi, Format::DpxWave};
  RunSettings settings;
  std::string out;
  bool keep = false;
  bool benchmark = false;
  BenchmarkSettings benchmarkSettings;
};

void Usage(FILE* to) {
  std::fputs(
      "usage: stackrun [options]\n"
      "  --card virtual|bridge|quill|all  the stack to run on (default all: every one available)\n"
      "      virtual: VirtualCard in place of the cards; bridge, quill: Loomset3, the kernel layer,\n"
      "      the family's driver and its simulated card on the bench\n"
      "  --bench FILE       the bench (default: $TARNFELL_BENCH, else Testing/bench/main.bench)\n"
      "  --seconds S        clip length (default 2)\n"
      "  --preroll S        preroll of capture and auto edit (default 3)\n"
      "  --formats LIST     quicktime,avi,dpx (default all three)\n"
      "  --fault F          dma, deck-nak, disk-full or signal-loss: inject it in every run; each\n"
      "                     must end on it with a clear message and the files so far readable\n"
      "  --speed X          the virtual clock's speed against real time (default 1)\n"
      "  --out DIR          where the files go (default: a new folder under the temporary folder)\n"
      "  --keep             keep the files of every run (a failed run's are kept anyway)\n"
      "  --benchmark        1080p59.94 V210 capture and play-out in real time on VirtualCard, or with\n"
      "                     --card quill on the newest-family card's real stack; run it under\n"
      "                     taskset -c 0,1 (--frames N, default 600; --mode M, another video mode by\n"
      "                     its bench name, e.g. 1080i59.94)\n"
      "With TARNFELL_CLOCK=paced in the environment the real stacks run on the layer's paced clock\n"
      "(the card's fields in lockstep with its interrupts and the engines' threads: a busy host\n"
      "delays a run instead of losing frames), and VirtualCard's clock keeps step with the engines'\n"
      "threads the same way.\n",
      to);
}

// The list replaces the default one, so it is emptied first, and a name given twice gives two
// runs. An unknown or empty item refuses the whole list: "avi,,dpx" fails, while the trailing
// comma of "avi," yields no further item and passes.
bool ParseFormats(const std::string& list, std::vector<Format>* formats) {
  formats->clear();
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "quicktime" || item == "mov")
      formats->push_back(Format::QuickTime);
    else if (item == "avi")
      formats->push_back(Format::Avi);
    else if (item == "dpx")
      formats->push_back(Format::DpxWave);
    else
      return false;
  }
  // An empty argument gives no items at all and is refused here, since a job without formats would
  // run nothing and still count as held.
  return !formats->empty();
}

// False with `error` naming the option and what is wrong with it.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  // Options are taken from left to right and a later one overwrites an earlier one. Parsing stops
  // at the first error with `o` partly filled, so the caller must not use it after a false.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop's own `i` on, so the value is not read again as an option. The next argument
    // is taken whatever it looks like, even if it begins with dashes.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return *error = a + " needs a value", false;
      *v = argv[++i];
      return true;
    };
    auto bad = [&](const std::string& v, const std::string& wanted) {
      *error = a + ": '" + v + "' is not " + wanted;
      return false;
    };
    // The whole argument must be a number within the two limits, which are themselves allowed.
    // "2s" is refused because strtod stops at the "s", and "nan" because it fails both
    // comparisons. `d` is written before the check, so it holds the refused value after a false.
    auto number = [&](double* d, double low, double high) {
      std::string v;
      if (!value(&v)) return false;
      char* end = nullptr;
      *d = std::strtod(v.c_str(), &end);
      if (end && end != v.c_str() && *end == 0 && *d >= low && *d <= high) return true;
      std::ostringstream range;
      range << "a number from " << low << " to " << high;
      return bad(v, range.str());
    };
    std::string v;
    double d = 0;
    if (a == "--card") {
      if (!value(&o->card)) return false;
      if (o->card != "virtual" && o->card != "bridge" && o->card != "quill" && o->card != "all")
        return bad(o->card, "virtual, bridge, quill or all");
    } else if (a == "--bench") {
      if (!value(&o->bench)) return false;
    } else if (a == "--seconds") {
      if (!number(&o->settings.seconds, 0.04, 600)) return false;
    } else if (a == "--preroll") {
      if (!number(&d, 1, 30)) return false;
      // The fraction is cut off, not rounded: 3.9 gives a preroll of 3 seconds.
      o->settings.prerollSeconds = int(d);
    } else if (a == "--formats") {
      if (!value(&v)) return false;
      if (!ParseFormats(v, &o->formats)) return bad(v, "a list of quicktime, avi and dpx");
    } else if (a == "--fault") {
      if (!value(&v)) return false;
      if (!ParseFault(v, &o->settings.fault)) return bad(v, "dma, deck-nak, disk-full or signal-loss");
    } else if (a == "--speed") {
      if (!number(&o->settings.speed, 0.1, 20)) return false;
    } else if (a == "--out") {
      if (!value(&o->out)) return false;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--benchmark") {
      o->benchmark = true;
    } else if (a == "--mode") {
      if (!value(&v)) return false;
      // The string_view picks the lookup by name; ModeName uses the one by mode number.
      const tarnhw::VideoTiming* t = tarnhw::FindVideoTiming(std::string_view(v));
      if (!t) return bad(v, "a video mode of the bench (e.g. 1080i59.94)");
      o->benchmarkSettings.mode = t->mode;
    } else if (a == "--frames") {
      if (!number(&d, 10, 100000)) return false;
      // The range check has already kept the number between 10 and 100000, so the conversion
      // cannot overflow; a fraction is dropped.
      o->benchmarkSettings.frames = uint32_t(d);
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

// Finds the bench file by precedence: the --bench option, then a TARNFELL_BENCH that is set and
// not empty, then the built-in default. The file chosen is final: if it cannot be read or parsed,
// the next source is not tried.
bool LoadBench(const Options& o, tarnhw::BenchDescription* bench, std::string* error) {
  std::string path = o.bench;
  if (path.empty()) {
    const char* env = std::getenv("TARNFELL_BENCH");
    path = env && *env ? env : STACKRUN_DEFAULT_BENCH;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return *error = "the bench file " + path + " cannot be read", false;
  std::stringstream text;
  text << in.rdbuf();
  // The parser writes its own message into `error`; the path is put before it so that the user
  // sees which of the possible files was meant.
  if (!tarnhw::ParseBench(text.str(), bench, error)) return *error = path + ": " + *error, false;
  return true;
}

// The slack of the stack's clock: how much of a frame period each tick had
// left when it ran. A tick later than a whole period fell behind real time.
void PrintSlack(const RunReport& r) {
  // A run without recorded ticks would leave nothing for front() and the percentile indexes to
  // read, so it prints nothing.
  if (r.lateness.empty() || r.periodMs <= 0) return;
  std::vector<double> slack;
  // Lateness comes in nanoseconds and the period in milliseconds. With a 40 ms period a tick
  // 5,000,000 ns late has 35 ms left, and one 50,000,000 ns late has -10 ms.
  for (int64_t late : r.lateness) slack.push_back(r.periodMs - double(late) / 1e6);
  // Ascending order puts the worst tick first, and the percentiles are then plain indexes: of 250
  // ticks, the 1st percentile is element 2 and the median element 125. The least slack, negated,
  // is also the greatest delay beyond a frame.
  std::sort(slack.begin(), slack.end());
  const size_t behind = size_t(std::count_if(slack.begin(), slack.end(), [](double s) { return s < 0; }));
  std::printf(
      "    clock slack per frame (ms of a %.2f ms frame): least %.2f, 1st percentile %.2f, median %.2f "
      "over %zu ticks\n",
      r.periodMs, slack.front(), slack[slack.size() / 100], slack[slack.size() / 2], slack.size());
  if (behind)
    std::printf(
        "    the stack's clock fell behind real time: %zu of %zu ticks more than a frame late, by up to "
        "%.2f ms\n",
        behind, slack.size(), -slack.front());
}

// Prints the finished report, so Main must add its own notes and problems before the call. `fault`
// is the fault asked for, while `r.ended` tells whether the run stopped on one; the line about
// intact files needs both, and a report that is otherwise in order.
void PrintReport(const RunReport& r, Fault fault) {
  std::printf("  %-9s clip %s\n", FormatName(r.format), r.clip.c_str());
  std::printf(
      "    frames expected %u, written %u (%u read back as their tape frame), on air %u, on tape %u; drops "
      "%u; "
      "timecode continuous: %s\n"
      "    audio compared, %d channels: %llu sample frames captured (against the tone), %llu played (against "
      "the file)\n",
      r.expected, r.written, r.picturesChecked, r.onAir, r.onTape, r.drops,
      r.timecodeContinuous ? "yes" : "no", r.audioChannels, static_cast<unsigned long long>(r.audioCaptured),
      static_cast<unsigned long long>(r.audioPlayed));
  if (!r.startTimecode.empty())
    std::printf("    start timecode of the file (ffprobe): %s\n", r.startTimecode.c_str());
  if (!r.ended.empty()) std::printf("    ended on the injected fault: %s\n", r.ended.c_str());
  if (fault != Fault::None && r.Ok() && !r.ended.empty())
    std::printf("    files written so far: intact and readable\n");
  PrintSlack(r);
  for (const auto& n : r.notes) std::printf("    note: %s\n", n.c_str());
  for (const auto& p : r.problems) std::printf("    MISMATCH: %s\n", p.c_str());
  std::printf("    -> %s\n", r.Ok() ? "ok" : "FAILED");
  // Output into a pipe or a file is buffered in blocks; the flush brings each report out when its
  // run ends, even if a later run brings the program down.
  std::fflush(stdout);
}

std::string ModeName(int mode) {
  const tarnhw::VideoTiming* t = tarnhw::FindVideoTiming(mode);
  return t ? t->name : "no signal";
}

// Works in stages that each may end the program: options, benchmark, bench file, the plan of
// stacks, then the runs. The whole plan is settled before the first stack opens, so a usage error
// or a missing driver shows up before any tape or file is touched.
int Main(int argc, char** argv) {
  Options o;
  // Help is answered when it is the sole argument; among others it reaches ParseOptions, which
  // does not know it.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    Usage(stdout);
    return 0;
  }
  std::string optionError;
  if (!ParseOptions(argc, argv, &o, &optionError)) {
    std::fprintf(stderr, "stackrun: %s\n", optionError.c_str());
    Usage(stderr);
    return kExitUsage;
  }
  // The benchmark leaves before the bench file is loaded and is handed `benchmarkSettings` alone,
  // so the clip, fault and folder options do not reach it.
  if (o.benchmark) {
    if (o.card == "bridge") {
      std::fprintf(stderr, "stackrun: the bridge-chip card's frame store holds no high-definition frame\n");
      return kExitUsage;
    }
    // "virtual" and the default "all" both run the benchmark on VirtualCard.
    o.benchmarkSettings.realStack = o.card == "quill";
    return RunBenchmark(o.benchmarkSettings) ? 0 : kExitMismatch;
  }

  tarnhw::BenchDescription description;
  std::string error;
  if (!LoadBench(o, &description, &error)) {
    std::fprintf(stderr, "stackrun: %s\n", error.c_str());
    return kExitUsage;
  }
  const std::vector<FamilyBench> families = FamiliesOf(description);
  if (families.empty()) {
    std::fprintf(stderr, "stackrun: the bench has no card with a signal and a deck on its RS-422 port\n");
    return kExitUsage;
  }

  // The stacks to run: VirtualCard for every family, and the real stack of
  // each family whose driver is there.
  struct Planned {
    Backend backend;
    FamilyBench bench;
  };
  std::vector<Planned> planned;
  // Set when a family named with --card has no usable driver. Under "all" a missing driver merely
  // skips that family's real stack.
  bool unavailable = false;
  for (const FamilyBench& f : families) {
    // The virtual stack goes first, so with "all" and both drivers present each family gives two
    // entries, virtual then real.
    if (o.card == "virtual" || o.card == "all") planned.push_back({Backend::Virtual, f});
    const bool wanted = o.card == f.family;
    if (!wanted && o.card != "all") continue;
    std::string whyNot;
    if (RealStackAvailable(f.family, &whyNot)) {
      planned.push_back({f.family == "quill" ? Backend::Quill : Backend::Bridge, f});
    } else {
      std::printf("stackrun: %s: %s\n", wanted ? "cannot run" : "skipped", whyNot.c_str());
      unavailable = unavailable || wanted;
    }
  }
  // Tells a bench without the named family, a usage error, from a family whose driver is missing,
  // which leaves `planned` empty too but has set `unavailable`.
  if ((o.card == "bridge" || o.card == "quill") && planned.empty() && !unavailable) {
    std::fprintf(stderr, "stackrun: the bench has no %s card with a deck\n", FamilyName(o.card).c_str());
    return kExitUsage;
  }
  if (unavailable) return kExitUnavailable;

  // The process id gives jobs running at the same time separate folders.
  const std::string root =
      o.out.empty()
          ? (std::filesystem::temp_directory_path() / ("stackrun-" + std::to_string(GetCurrentProcessId())))
                .string()
          : o.out;
  // One run is one format on one stack, but a stack that cannot start counts as a single failed
  // run however many formats were asked for.
  int runs = 0, passed = 0;
  for (const Planned& p : planned) {
    const std::string name = std::string(BackendName(p.backend)) + " " + FamilyName(p.bench.family);
    // The connector letter is counted on from 'A': input 1 prints as SDI B.
    std::printf("== %s: card %s 0x%x, %s on SDI %c, deck on RS-422 port %d at %d fps%s\n", name.c_str(),
                p.bench.family.c_str(), p.bench.card.cardCode,
                ModeName(p.bench.card.inputs[size_t(p.bench.input)].mode).c_str(), 'A' + p.bench.input,
                p.bench.deck.port, p.bench.deck.config.rate,
                p.bench.deck.config.dropFrame ? " drop-frame" : "");
    std::fflush(stdout);
    std::string why;
    std::unique_ptr<Stack> stack =
        p.backend == Backend::Virtual ? MakeVirtualStack(p.bench) : MakeRealStack(p.bench, &why);
    // `why` is filled by whichever step failed: making the stack, which may give null, or opening
    // it. On `continue` the stack is destroyed, and a real stack's destructor shuts down what a
    // half-finished Open had booted.
    if (!stack || !stack->Open(o.settings.speed, &why)) {
      std::printf("  cannot start: %s\n  -> FAILED\n", why.c_str());
      ++runs;
      continue;
    }
    // A copy for each stack, so the folder and the progress callback set below stay out of the
    // options.
    RunSettings settings = o.settings;
    settings.progress = [](const std::string& line) {
      std::printf("    .. %s\n", line.c_str());
      std::fflush(stdout);
    };
    int turn = 0;
    for (Format format : o.formats) {
      settings.folder = root + "/" + BackendName(p.backend) + "-" + p.bench.family;
      // The count is read before and after, because the stack stays open across formats and the
      // card's count belongs to the stack, not to the run. The difference is this run's share, and
      // zero adds no note.
      const uint64_t overUntaken = stack->FieldEventsOverUntaken();
      RunReport report = RunFormat(*stack, p.bench, format, turn++, settings);
      if (const uint64_t n = stack->FieldEventsOverUntaken() - overUntaken)
        report.notes.push_back("the card raised " + std::to_string(n) +
                               " field events over ones its driver had not yet taken: those fields were "
                               "never counted apart");
      report.stack = name;
      // A fault run holds when it ended on its fault with nothing else wrong.
      const bool ok = report.Ok() && (settings.fault == Fault::None || !report.ended.empty());
      if (settings.fault != Fault::None && report.ended.empty() && report.Ok())
        report.problems.push_back(std::string("the run did not end on the injected fault ") +
                                  FaultName(settings.fault));
      PrintReport(report, settings.fault);
      ++runs;
      passed += ok;
      // A run that held leaves nothing to look at: its files go (unless kept),
      // so that a failed job keeps the failed runs' files alone.
      if (ok && !o.keep) {
        // With an error code the removals do not throw: a file that cannot be deleted does not
        // turn a run that held into a failure.
        std::error_code ec;
        std::filesystem::remove_all(settings.folder + "/" + FormatName(format), ec);
        // remove() deletes a folder only when it is empty, so the folder stays while another
        // format's files are still in it.
        std::filesystem::remove(settings.folder, ec);  // once empty
      }
    }
    // The kernel layer and its booted bench are shared by the whole process, so one real stack
    // must be shut down before the next one boots.
    stack->Close();
  }
  std::printf("stackrun: %d run%s, %d held, %d failed\n", runs, runs == 1 ? "" : "s", passed, runs - passed);
  std::error_code ec;
  // The root goes as a whole only if it is the temporary folder named above. A folder given with
  // --out stays, though the subfolders of runs that held were removed from it.
  if (passed == runs && !o.keep && o.out.empty()) {
    std::filesystem::remove_all(root, ec);
  } else if (!o.keep && passed == runs) {
    std::printf("stackrun: every run held: no file was kept (--keep keeps them)\n");
  } else if (std::filesystem::is_directory(root, ec) && !std::filesystem::is_empty(root, ec)) {
    std::printf("stackrun: the files are in %s\n", root.c_str());
  } else {
    std::printf("stackrun: no file was written\n");
  }
  return passed == runs ? 0 : kExitMismatch;
}

}  // namespace

}  // namespace stackrun

int main(int argc, char** argv) { return stackrun::Main(argc, argv); }
