// pprohost: runs a script that loads Premiere Pro plug-ins and drives them as
// the host would (the script's language: src/script.cpp).
//
//   pprohost [-t] <script>
//
// A script may boot a bench first ("bench <file>" or "bench default"): its
// cards then start behind the real driver stack at the first open of a card
// device file, so plug-ins reach them through the device libraries.
//
// -t prints the transcript of every call, answer and suite function. The
// exit code is 0 when every step ran and the books balance; what failed goes
// to stderr, one line each.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "prhost/bench_boot.h"
#include "prhost/drivers.h"

int main(int argc, char** argv) {
  bool print_transcript = false;
  const char* script = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-t") {
      print_transcript = true;
    } else if (!script) {
      script = argv[i];
    } else {
      script = nullptr;
      break;
    }
  }
  if (!script) {
    std::fprintf(stderr, "usage: pprohost [-t] <script>\n");
    return 2;
  }
  std::ifstream in(script, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pprohost: cannot read %s\n", script);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> errors;
  std::string transcript;
  std::string folder = script;
  size_t slash = folder.find_last_of('/');
  folder = slash == std::string::npos ? "." : folder.substr(0, slash);
  prhost::BenchHooks bench{prhost::BootBenchFile, prhost::ShutdownBench};
  int rc = prhost::RunScript(text.str(), folder, &errors, &transcript, &bench);
  if (print_transcript) std::fputs(transcript.c_str(), stdout);
  for (const std::string& e : errors) std::fprintf(stderr, "pprohost: %s\n", e.c_str());
  return rc;
}
