// maxhost: runs a plug-in library's classes as the renderer would.
//
//   maxhost <library> [--size WxH] [--fields even|odd] [--utility MS]
//
// Enumerates the classes; creates the bitmap I/O device and runs its
// configuration calls, open output, write and close on a 16-bit pattern
// (rendered as fields when asked), load and show control; with --utility,
// opens the utility's panel and runs its timers for MS milliseconds of the
// layer's clock. Prints the transcript; exits 0 when every call answered as
// a device does, 1 otherwise, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "maxhost/host.h"
#include "tarn/clock.h"

int main(int argc, char** argv) {
  auto usage = [](const std::string& why) {
    std::fprintf(stderr,
                 "maxhost: %s\nusage: maxhost <library> [--size WxH] [--fields even|odd] [--utility MS]\n",
                 why.c_str());
    return 2;
  };
  if (argc < 2) return usage("no library named");
  int w = 64, h = 48, utility_ms = -1;
  std::string fields;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    const char* arg = i + 1 < argc ? argv[++i] : nullptr;
    if (!arg) return usage("incomplete argument " + a);
    if (a == "--size") {
      if (std::sscanf(arg, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 8192 || h > 8192)
        return usage("--size wants WxH");
    } else if (a == "--fields" && (std::string(arg) == "even" || std::string(arg) == "odd")) {
      fields = arg;
    } else if (a == "--utility") {
      char* end = nullptr;
      utility_ms = int(std::strtol(arg, &end, 10));
      if (*end || utility_ms < 0 || utility_ms > 3600000) return usage("--utility wants milliseconds");
    } else {
      return usage("unknown argument " + a);
    }
  }
  tarn::clock::UseVirtual();
  maxhost::Host host;
  std::string error;
  if (!host.Load(argv[1], &error)) {
    std::fprintf(stderr, "maxhost: %s\n", error.c_str());
    return 1;
  }
  bool ok = true;
  if (BitmapIO* device = host.CreateDevice()) {
    ok &= host.Configure(device) != FALSE;
    maxhost::Frame frame = maxhost::Frame::Pattern(w, h);
    frame.render.fieldRender = !fields.empty();
    frame.render.fieldOdd = fields == "odd";
    ok &= host.OpenOutput(device, frame) == BMMRES_SUCCESS;
    ok &= host.Write(device, 0) == BMMRES_SUCCESS;
    host.Close(device);
    BMMRES status;
    host.Load(device, &status);  // open for output: refused, as a device does
    host.ShowControl(device, 0x40000000);
    host.DestroyDevice(device);
  }
  if (utility_ms >= 0 && host.OpenUtility()) {
    host.Run(utility_ms);
    host.CloseUtility();
  }
  std::fputs(host.TranscriptText().c_str(), stdout);
  for (const std::string& u : host.Unbalanced()) {
    std::fprintf(stderr, "maxhost: %s\n", u.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
