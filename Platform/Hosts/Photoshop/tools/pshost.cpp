// pshost: runs an export module on an image as the image editor would.
//
//   pshost <module> (--png FILE | --raw FILE --size WxHxP) [--mode N] [--max-data N]
//          [--abort-at-row K] [--delivery-error ERR@REQUEST] [--no-advance] [--no-descriptor]
//          [--no-handles] [--null-record] [--selector N] [--alias PATH] [--runs N]
//
// Prints the transcript; exits 0 when every run answered 0 and the module's
// handles balance, 1 otherwise, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pshost/host.h"

namespace {

// Returning the exit code lets main report and leave with a single return statement.
int Usage(const char* why) {
  std::fprintf(stderr,
               "pshost: %s\nusage: pshost <module> (--png FILE | --raw FILE --size WxHxP) [--mode N] "
               "[--max-data N] [--abort-at-row K] [--delivery-error ERR@REQUEST] [--no-advance] "
               "[--no-descriptor] [--no-handles] [--null-record] [--selector N] [--alias PATH] [--runs N]\n",
               why);
  return 2;
}

// Base 0 also takes hexadecimal and octal, so 0x10 is 16 and 010 is 8. An empty string needs its
// own test, because strtol then stops on the terminator as if all was read. On failure *out keeps
// its value.
bool Int(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 0);
  if (!s[0] || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no module named");
  std::string module = argv[1], png, raw;
  // A mode of -1 means none was given: raw planes then count as RGB, and a PNG keeps the mode its
  // reader set.
  long w = 0, h = 0, p = 0, mode = -1, runs = 1, v;
  pshost::Switches sw;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // This runs only after an option's name has matched, and moves i only if a value follows. A
    // missing value gives null, so the chain falls through to the final else, which reports the
    // argument as incomplete.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* arg = nullptr;
    if (a == "--png" && (arg = next())) {
      png = arg;
    } else if (a == "--raw" && (arg = next())) {
      raw = arg;
    } else if (a == "--size" && (arg = next())) {
      if (std::sscanf(arg, "%ldx%ldx%ld", &w, &h, &p) != 3) return Usage("--size wants WxHxP");
    } else if (a == "--mode" && (arg = next())) {
      if (!Int(arg, 0, 9, &mode)) return Usage("--mode wants 0 to 9");
    } else if (a == "--max-data" && (arg = next())) {
      if (!Int(arg, 0, 0x7FFFFFFF, &v)) return Usage("--max-data wants a byte count");
      sw.max_data = int32_t(v);
    } else if (a == "--abort-at-row" && (arg = next())) {
      if (!Int(arg, 0, 30000, &v)) return Usage("--abort-at-row wants a row");
      sw.abort_at_row = int(v);
    } else if (a == "--delivery-error" && (arg = next())) {
      long err, at;
      // The error must fit the 16 bits of OSErr, or the cast below would change it. Requests count
      // from 0, so -36@0 fails the first.
      if (std::sscanf(arg, "%ld@%ld", &err, &at) != 2 || err < -32768 || err > 32767 || at < 0)
        return Usage("--delivery-error wants ERR@REQUEST");
      sw.delivery_error = OSErr(err), sw.delivery_error_at = int(at);
    } else if (a == "--no-advance") {
      sw.no_advance_proc = true;
    } else if (a == "--no-descriptor") {
      sw.no_descriptor_procs = true;
    } else if (a == "--no-handles") {
      sw.no_handle_procs = true;
    } else if (a == "--null-record") {
      sw.null_record = true;
    } else if (a == "--selector" && (arg = next())) {
      if (!Int(arg, 5, 32767, &v)) return Usage("--selector wants an unknown selector (5 or more)");
      sw.extra_selector = int16_t(v);
    } else if (a == "--alias" && (arg = next())) {
      sw.alias = arg;
    } else if (a == "--runs" && (arg = next())) {
      if (!Int(arg, 1, 100, &runs)) return Usage("--runs wants 1 to 100");
    } else {
      return Usage(("unknown or incomplete argument " + a).c_str());
    }
  }
  pshost::Image image;
  std::string error;
  // If both kinds of image are given the PNG is used, and --raw and --size have no effect.
  if (!png.empty()) {
    if (!pshost::Image::FromPng(png, &image, &error)) return Usage(error.c_str());
    if (mode >= 0) image.mode = int16_t(mode);
  } else if (!raw.empty()) {
    if (!pshost::Image::FromRaw(raw, int16_t(mode < 0 ? int(plugInModeRGBColor) : mode), int(w), int(h), int(p),
                                &image, &error))
      return Usage(error.c_str());
  } else {
    return Usage("no image (--png or --raw)");
  }
  pshost::Host host(std::move(image), sw);
  // From here on failures exit with 1, since the arguments themselves were accepted.
  if (!host.Load(module, &error)) {
    std::fprintf(stderr, "pshost: %s\n", error.c_str());
    return 1;
  }
  bool ok = true;
  // The &= does not short-circuit, so the remaining runs still take place after a failed one and
  // appear in the transcript. With && they would be skipped.
  for (long r = 0; r < runs; ++r) ok &= host.RunExport() == noErr;
  std::fputs(host.TranscriptText().c_str(), stdout);
  // Handles are checked once, after the last run, so an imbalance makes the exit code 1 even if
  // each run answered 0.
  for (const std::string& u : host.Unbalanced()) {
    std::fprintf(stderr, "pshost: %s\n", u.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
