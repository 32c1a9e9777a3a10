// qthost: opens a codec component by entry and asks it what a QuickTime
// application asks first.
//
//   qthost <module> <entry> [--card | --type TYPE --subtype SUBTYPE --cdci ID]
//          [--frame FILE --size WxH --out FILE]
//
// --card registers the six entries of the card's codec library (the entry
// named must be one of them, and is driven as the kind it is); otherwise the
// one entry is registered as given. Runs can-do for the component
// selectors, version, get codec info and close; with --frame, a compressor
// ('imco') packs the file's 32-bit pixels (rows of W x 4 bytes) and a
// decompressor draws the file's data into 32-bit pixels (in rows as wide as
// the codec asks), written to --out in rows of W x 4 bytes; prints the
// transcript. Exits 0 when the books balance and every answer was as a
// component gives it, 1 otherwise, 2 on bad arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qthost/host.h"

namespace {

int Usage(const std::string& why) {
  std::fprintf(
      stderr,
      "qthost: %s\nusage: qthost <module> <entry> [--card | --type TYPE --subtype SUBTYPE --cdci ID]\n",
      why.c_str());
  return 2;
}

bool Four(const char* s, OSType* out) {
  if (std::strlen(s) != 4) return false;
  *out =
      OSType(uint8_t(s[0])) << 24 | OSType(uint8_t(s[1])) << 16 | OSType(uint8_t(s[2])) << 8 | uint8_t(s[3]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage("a module and an entry are needed");
  std::string module = argv[1];
  qthost::Entry one{argv[2], qthost::FourCC("imdc"), qthost::FourCC("v210"), 0, argv[2]};
  bool card = false;
  std::string frame_file, out_file;
  int width = 0, height = 0;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--card") {
      card = true;
    } else if (a == "--type" && arg && Four(arg, &one.type)) {
      ++i;
    } else if (a == "--subtype" && arg && Four(arg, &one.sub_type)) {
      ++i;
    } else if (a == "--cdci" && arg) {
      char* end = nullptr;
      long id = std::strtol(arg, &end, 10);
      if (*end || id < 1 || id > 32767) return Usage("--cdci wants a resource id");
      one.cdci_id = short(id);
      ++i;
    } else if (a == "--frame" && arg) {
      frame_file = arg, ++i;
    } else if (a == "--out" && arg) {
      out_file = arg, ++i;
    } else if (a == "--size" && arg) {
      if (std::sscanf(arg, "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0 || width > 4096 ||
          height > 4096)
        return Usage("--size wants WxH");
      ++i;
    } else {
      return Usage("unknown or incomplete argument " + a);
    }
  }
  if (card) {
    // The component's own type: a compressor entry is driven as one.
    bool found = false;
    for (const qthost::Entry& e : qthost::CardCodecEntries())
      if (e.entry == one.entry) one = e, found = true;
    if (!found) return Usage("--card wants one of the card's codec entries");
  }
  qthost::Host host;
  std::string error;
  bool ok = card ? host.RegisterModule(module, qthost::CardCodecEntries(), &error)
                 : host.RegisterModule(module, {one}, &error);
  if (!ok) {
    std::fprintf(stderr, "qthost: %s\n", error.c_str());
    return 1;
  }
  ComponentInstance ci = host.Open(one.entry);
  if (ci) {
    for (int16_t s : {0, -1, -2, -3, -4, -5, -6, -7}) host.Select(ci, kComponentCanDoSelect, {s});
    host.Select(ci, kComponentVersionSelect, {});
    uint8_t info[72] = {};
    ComponentResult r = host.Select(ci, 0, {reinterpret_cast<intptr_t>(info)});
    if (r == 0) {
      std::string hex;
      char b[4];
      for (uint8_t v : info) std::snprintf(b, sizeof b, "%02x", v), hex += b;
      host.Log("codec info " + hex);
    }
    if (!frame_file.empty()) {
      std::ifstream in(frame_file, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<uint8_t> result;
      int row_bytes = width * 4;
      const bool compress = one.type == qthost::FourCC("imco");
      ComponentResult r = !in && bytes.empty() ? ComponentResult(paramErr)
                          : compress ? host.Compress(ci, bytes, width, height, width * 4, &result)
                                     : host.Decompress(ci, bytes, width, height, width * 4, &result, &row_bytes);
      if (r == noErr && !out_file.empty()) {
        // Drawn pixels go out as rows of W x 4 bytes, whatever rows the
        // codec drew into.
        std::ofstream out(out_file, std::ios::binary);
        if (compress || row_bytes == width * 4) {
          out.write(reinterpret_cast<const char*>(result.data()), std::streamsize(result.size()));
        } else {
          for (int y = 0; y < height; ++y)
            out.write(reinterpret_cast<const char*>(result.data()) + size_t(y) * size_t(row_bytes),
                      std::streamsize(width) * 4);
        }
      }
      ok &= r == noErr;
    }
    host.Close(ci);
  } else {
    ok = false;
  }
  std::fputs(host.TranscriptText().c_str(), stdout);
  for (const std::string& u : host.Unbalanced()) {
    std::fprintf(stderr, "qthost: %s\n", u.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
