// aehost: drives a compositing-host plug-in as the host would.
//
//   aehost monitor <module> [--size WxH] [--depth 32|64] [--order 0|1] [--row-bytes N] [--frames N]
//          [--fps F] [--no-comp] [--null-record] [--null-basic] [--no-suites] [--null-frame] [--null-pixels]
//
// Registers the external monitor module, asks its query, hands it the
// frames and releases it; prints the transcript. Exits 0 when every answer
// was 0 and the suites balance, 1 otherwise, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aehost/monitor.h"

namespace {

// Turns the command line into a composition, a frame description and a set of fault switches, then
// runs them through one MonitorHost. Parsing finishes before the module is loaded, so a bad
// argument ends in Usage with nothing started. The host then registers, queries, sends frames and
// releases, in that order, and its transcript and suite balance are read only afterwards.
int Usage(const std::string& why) {
  std::fprintf(stderr,
               "aehost: %s\nusage: aehost monitor <module> [--size WxH] [--depth 32|64] [--order 0|1] "
               "[--row-bytes N] [--frames N] [--fps F] [--no-comp] [--null-record] [--null-basic] "
               "[--no-suites] [--null-frame] [--null-pixels]\n",
               why.c_str());
  return 2;
}

// Accepts only a whole decimal number within lo to hi: an empty string, or trailing text as in
// "12x", fails. A value too large for long is clamped by strtol and then fails the range test,
// given the small limits used here. *out is written only on success.
bool Int(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "monitor") return Usage("aehost monitor <module> ...");
  aehost::Composition comp;
  aehost::MonitorSwitches sw;
  aehost::FrameSpec spec;
  long v;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    // Null for the last argument, so an option that lacks its value matches no branch and ends in
    // the final Usage. A value out of range, such as --depth 48, ends there too.
    const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&] { ++i; };
    if (a == "--size" && arg) {
      int w, h;
      if (std::sscanf(arg, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 8192 || h > 8192)
        return Usage("--size wants WxH");
      spec.width = w, spec.height = h, take();
    } else if (a == "--depth" && arg && Int(arg, 8, 64, &v) && (v == 32 || v == 64)) {
      spec.depth = int(v), take();
    } else if (a == "--order" && arg && Int(arg, 0, 1, &v)) {
      spec.pixel_order = int(v), take();
    } else if (a == "--row-bytes" && arg && Int(arg, 1, 1 << 20, &v)) {
      spec.row_bytes = int(v), take();
    } else if (a == "--frames" && arg && Int(arg, 0, 10000, &v)) {
      spec.count = int(v), take();
    } else if (a == "--fps" && arg) {
      char* end = nullptr;
      comp.fps = std::strtod(arg, &end);
      if (*end || comp.fps < 0 || comp.fps > 1000) return Usage("--fps wants a rate");
      take();
    } else if (a == "--no-comp") {
      comp.type = AEGP_ItemType_FOOTAGE;
    } else if (a == "--null-record") {
      sw.null_record = true;
    } else if (a == "--null-basic") {
      sw.null_basic = true;
    } else if (a == "--no-suites") {
      sw.no_item_suites = true;
    } else if (a == "--null-frame") {
      sw.null_frame = true;
    } else if (a == "--null-pixels") {
      sw.null_pixels = true;
    } else {
      return Usage("unknown or incomplete argument " + a);
    }
  }
  aehost::MonitorHost host(comp, sw);
  std::string error;
  if (!host.Load(argv[2], "GPMain_EMP", &error)) {
    std::fprintf(stderr, "aehost: %s\n", error.c_str());
    return 1;
  }
  bool ok = host.Register() == A_Err_NONE;
  int32_t answer = 0;
  // Each step runs only if the one before succeeded, but Release and the transcript follow in
  // either case, so a failed run still shows its calls.
  if (ok) ok &= host.Query(&answer) == A_Err_NONE;
  if (ok) ok &= host.Frames(spec) == A_Err_NONE;
  host.Release();
  std::fputs(host.TranscriptText().c_str(), stdout);
  // Checked after Release, so suites the module gives back while being released are not counted as
  // held.
  for (const std::string& u : host.Unbalanced()) {
    std::fprintf(stderr, "aehost: %s\n", u.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
