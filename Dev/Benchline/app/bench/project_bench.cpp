// Loading and saving projects of 1,000 to 5,000 clips through the
// application object, each against the XML layer alone doing the same file
// in the same run:
//   load  the project loader (the bin, each clip's record rebuilt from
//         the project because its description file is not on disk) against
//         parsing the file and reading every element's name, type and text
//   save  the project writer against building the same element tree with
//         its types and values and saving it
// Reported: x_xml = application time / XML layer time, us_clip = the
// application's microseconds per clip (flat from 1,000 to 5,000 clips when
// the cost per clip does not grow with the project).
#include <benchmark/benchmark.h>
#include <msxml2.h>
#include <ole2.h>
#include <stdlib.h>
#include <tarn/paths.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ArvennaApp.h"
#include "Clip.h"
#include "ErrorLog.h"
#include "Settings.h"
#include "Status.h"

namespace fs = std::filesystem;

namespace {

double nsPerRun(const std::function<void()>& fn, int runs) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / runs;
}

IXMLDOMDocument2Ptr newDocument() {
  IXMLDOMDocument2* raw = nullptr;
  CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2, reinterpret_cast<void**>(&raw));
  IXMLDOMDocument2Ptr document;
  document.Attach(raw);
  return document;
}

// Reads every element's name, type and (for leaves) text.
size_t walk(IXMLDOMNode* node) {
  size_t bytes = node->GetnodeName().length();
  IXMLDOMNodeListPtr children = node->GetchildNodes();
  const long n = children->Getlength();
  bool leaf = true;
  for (long i = 0; i < n; ++i) {
    IXMLDOMNodePtr child = children->Getitem(i);
    if (child->GetnodeType() != NODE_ELEMENT) continue;
    leaf = false;
    bytes += walk(child);
  }
  if (leaf) {
    _variant_t type = node->GetdataType();
    bytes += type.vt == VT_BSTR ? 1 : 0;
    bytes += node->Gettext().length();
  }
  return bytes;
}

// The same element tree, types and values, in `document`.
void copyInto(IXMLDOMDocument2* document, IXMLDOMNode* parent, IXMLDOMNode* from) {
  IXMLDOMElementPtr element = document->createElement(from->GetnodeName());
  IXMLDOMNodeListPtr children = from->GetchildNodes();
  const long n = children->Getlength();
  bool leaf = true;
  for (long i = 0; i < n; ++i) {
    IXMLDOMNodePtr child = children->Getitem(i);
    if (child->GetnodeType() != NODE_ELEMENT) continue;
    leaf = false;
    copyInto(document, element, child);
  }
  if (leaf) {
    _variant_t type = from->GetdataType();
    if (type.vt == VT_BSTR) element->PutdataType(_bstr_t(type.bstrVal));
    element->PutnodeTypedValue(from->GetnodeTypedValue());
  }
  parent->appendChild(element);
}

struct Bench {
  Bench() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    char pattern[] = "/tmp/arv-project-bench-XXXXXX";
    folder = mkdtemp(pattern);
    tarn::paths::SetDriveRoot('D', folder);
    Settings::instance().VideoMode = 1;
    Settings::instance().TimeCodeMode = 1;
    Settings::instance().UIFlags |= UI_IGNORE_VTR_ERRORS;
    Status::instance().newProject()->folder = "D:\\";
  }
  ~Bench() {
    fs::current_path("/tmp");
    fs::remove_all(folder);
    CoUninitialize();
  }
  // A bin of `clips` clips without media files (so no play list: its
  // entries of such clips are dropped at load), saved as D:\source.xml.
  void make(CArvennaApp& app, int clips) {
    for (int i = 0; i < clips; ++i) {
      auto* clip = new Clip;
      const std::string name = "D:\\media\\take" + std::to_string(i);
      clip->clipPath.set(name + ".arv");
      clip->videoPath.set(name + ".mov");
      clip->reel = "R" + std::to_string(i % 40);
      clip->comment = "shot " + std::to_string(i);
      clip->trackMask = Clip::TRACK_VIDEO | 0x6;
      clip->timeCodeMode = 1;
      clip->inPoint.fromFrames(unsigned(108000 + i * 300), 1);
      clip->outPoint.fromFrames(unsigned(108000 + i * 300 + 250), 1);
      clip->status |= Clip::STATUS_OFFLINE;
      app.binList.addClip(clip);
    }
    app.saveProject("D:\\", "source.xml");
  }
  static void empty(CArvennaApp& app) {
    app.playList.clear();
    std::vector<Clip*> clips;
    for (size_t i = 0; i < app.binList.count(); ++i) clips.push_back(app.binList.at(i)->clip);
    app.binList.clear();
    for (Clip* c : clips) delete c;
  }
  std::string folder;
};

void BM_ProjectLoad(benchmark::State& state) {
  Bench bench;
  const int clips = int(state.range(0));
  CArvennaApp app;
  bench.make(app, clips);
  Bench::empty(app);
  const std::string file = bench.folder + "/source.xml";
  bool whole = true;
  auto ours = [&] {
    whole = app.loadProject("D:\\", "source.xml") && app.binList.count() == size_t(clips) && whole;
    ErrorLog::instance().clear();
    Bench::empty(app);
  };
  size_t sink = 0;
  auto reference = [&] {
    IXMLDOMDocument2Ptr document = newDocument();
    document->Putasync(VARIANT_FALSE);
    document->load(_variant_t(_bstr_t(file.c_str())));
    sink += walk(document->GetdocumentElement());
  };
  double oursNs = 0, refNs = 0;
  for (auto _ : state) {
    oursNs = nsPerRun(ours, 2);
    refNs = nsPerRun(reference, 2);
    benchmark::DoNotOptimize(sink);
  }
  if (!whole) return state.SkipWithError("the project did not load whole");
  state.counters["x_xml"] = refNs > 0 ? oursNs / refNs : 0;
  state.counters["us_clip"] = oursNs / 1e3 / clips;
  state.counters["ms_ours"] = oursNs / 1e6;
  state.counters["ms_xml"] = refNs / 1e6;
}

void BM_ProjectSave(benchmark::State& state) {
  Bench bench;
  const int clips = int(state.range(0));
  CArvennaApp app;
  bench.make(app, clips);
  IXMLDOMDocument2Ptr parsed = newDocument();
  parsed->Putasync(VARIANT_FALSE);
  parsed->load(_variant_t(_bstr_t((bench.folder + "/source.xml").c_str())));
  const std::string copy = bench.folder + "/copy.xml";
  auto ours = [&] { app.saveProject("D:\\", "saved.xml"); };
  auto reference = [&] {
    IXMLDOMDocument2Ptr document = newDocument();
    IXMLDOMElementPtr root = parsed->GetdocumentElement();
    copyInto(document, document, root);
    document->save(_variant_t(_bstr_t(copy.c_str())));
  };
  double oursNs = 0, refNs = 0;
  for (auto _ : state) {
    oursNs = nsPerRun(ours, 2);
    refNs = nsPerRun(reference, 2);
  }
  Bench::empty(app);
  state.counters["x_xml"] = refNs > 0 ? oursNs / refNs : 0;
  state.counters["us_clip"] = oursNs / 1e3 / clips;
  state.counters["ms_ours"] = oursNs / 1e6;
  state.counters["ms_xml"] = refNs / 1e6;
}

BENCHMARK(BM_ProjectLoad)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ProjectSave)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
