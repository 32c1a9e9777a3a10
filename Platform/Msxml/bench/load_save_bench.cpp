// Loading and saving a project file of 5,000 clips through the document
// object model, against pugixml parsing and printing the same file directly
// in the same run. The subject reports "ratio": its time per load and save
// over the reference's (the goal is 2 or less).
#include <benchmark/benchmark.h>
#include <msxml2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <string>

namespace {

constexpr int kClips = 5000;
// Time per iteration of the last reference run, zero until one has reported. It carries the result
// from the pugixml benchmark to the document one.
double g_reference_ns = 0;

// Averages the elapsed time over the iterations, taking a count of zero as one so the division
// stays valid. A reference run stores its average; another run divides by it, so 30 ms against 20
// ms gives a ratio of 1.5. With no reference stored, the ratio is left out.
void Report(benchmark::State& state, std::chrono::steady_clock::duration elapsed, bool reference) {
  double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
              double(state.iterations() ? state.iterations() : 1);
  state.counters["ms_per_load_and_save"] = ns / 1e6;
  if (reference)
    g_reference_ns = ns;
  else if (g_reference_ns > 0)
    state.counters["ratio"] = ns / g_reference_ns;
}

std::string Folder() {
  static const std::string folder = [] {
    // The exit handler uses this inner static, not the outer one. It is built before the handler
    // is registered, so it is destroyed only after the handler has run; the outer string is
    // finished later and is gone by then.
    static std::string path = "/tmp/msxml_bench_" + std::to_string(getpid());
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      // The error_code overload keeps a failed removal from throwing during exit.
      std::filesystem::remove_all(path, ignored);
    });
    return path;
  }();
  return folder;
}

// Appends one typed element: "Id", "int" and "1" give <Id dt:dt="int">1</Id>. The value goes in
// unescaped, so it must hold no markup characters.
void Typed(std::string* out, const char* name, const char* type, const std::string& value) {
  *out += std::string("<") + name + " dt:dt=\"" + type + "\">" + value + "</" + name + ">";
}

// The project file as the writer saves it: typed values, a clip record per
// clip, a play list.
const std::string& ProjectFile() {
  // Built and written once, on the first call; both benchmarks make that call before starting
  // their clocks.
  static const std::string path = [] {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ArvennaProject xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">";
    Typed(&text, "Version", "int", "14393");
    Typed(&text, "Path", "string", "D:\\Projects\\Bench\\");
    text += "<Settings/>";
    Typed(&text, "PLInPoint", "int", "108000");
    text += "<BinList>";
    for (int i = 0; i < kClips; ++i) {
      text += "<Clip>";
      Typed(&text, "Id", "int", std::to_string(i + 1));
      Typed(&text, "Name", "string", "D:\\Media\\Reel 01\\clip" + std::to_string(i) + ".arv");
      text += "<clipinfo>";
      Typed(&text, "VideoFile", "string", "D:\\Media\\Reel 01\\clip" + std::to_string(i) + ".avi");
      Typed(&text, "Reel", "string", "TAPE 01");
      Typed(&text, "TimeCodeIn", "string", "01:00:00:00");
      Typed(&text, "Frames", "int", std::to_string(300 + i));
      Typed(&text, "FrameRate", "float", "29.97");
      text += "</clipinfo>";
      Typed(&text, "export_in", "int", "10");
      Typed(&text, "export_out", "int", "290");
      text += "</Clip>";
    }
    text += "</BinList><PlayList>";
    // Every second clip is listed, by the Id it was given above: 1, 3, 5 up to 4999, 2,500 entries
    // in all.
    for (int i = 0; i < kClips; i += 2) {
      text += "<ClipEntry>";
      Typed(&text, "Id", "int", std::to_string(i + 1));
      text += "</ClipEntry>";
    }
    text += "</PlayList></ArvennaProject>\n";
    std::string file = Folder() + "/project.xml";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }();
  return path;
}

void BM_PugixmlLoadSave(benchmark::State& state) {
  const std::string in = ProjectFile();
  const std::string out = Folder() + "/pugi_out.xml";
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_file(in.c_str(), pugi::parse_default | pugi::parse_comments | pugi::parse_pi)) {
      state.SkipWithError("pugixml did not load the file");
      // Returning here skips Report, so a failed run does not replace the reference time.
      return;
    }
    if (!doc.save_file(out.c_str(), "", pugi::format_raw)) {
      state.SkipWithError("pugixml did not save the file");
      return;
    }
  }
  Report(state, std::chrono::steady_clock::now() - start, true);
}
// Registered ahead of the document benchmark so that the reference time exists when the ratio is
// computed.
BENCHMARK(BM_PugixmlLoadSave)->Unit(benchmark::kMillisecond);

void BM_DomDocumentLoadSave(benchmark::State& state) {
  // The inner block below makes the smart pointers and variants go out of scope before
  // CoUninitialize.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    // The paths are converted before the clock starts, so the conversion is not timed.
    const _variant_t in(_bstr_t(ProjectFile().c_str()));
    const _variant_t out(_bstr_t((Folder() + "/dom_out.xml").c_str()));
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      // A fresh document per iteration, so creating and releasing it is timed, as it is for
      // pugixml.
      IXMLDOMDocument2Ptr doc(__uuidof(DOMDocument));
      doc->Putasync(VARIANT_FALSE);
      if (doc->load(in) != VARIANT_TRUE) {
        state.SkipWithError("the document did not load");
        // Leaves only the loop, so CoUninitialize still balances the call above.
        break;
      }
      doc->save(out);
    }
    Report(state, std::chrono::steady_clock::now() - start, false);
  }
  CoUninitialize();
}
BENCHMARK(BM_DomDocumentLoadSave)->Unit(benchmark::kMillisecond);

}  // namespace
