// A host program as a user's graph tool is one: it registers the filter
// library, lists the capture devices of the system device enumerator, binds
// one by its name and runs it into a sample grabber.
//
//   tarnfell_graph_host <bench file> register | unregister | list | run <name> <ms>
//                       | settings <name> [<channel mask to save>]
//
// The bench's cards start behind the real driver stack at the first open of
// a card device file. "run" prints the samples and bytes delivered and exits
// 0 when some were; every other command exits 0 when it succeeded.
#include <qedit.h>
#include <streams.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Loomset3.h"
#include "TFFilterInterfaces.h"
#include "graph_support.h"
#include "workbench/Bench.h"

namespace {

// Yields the directory of the running executable by cutting its path at the last slash:
// "/opt/bin/host" becomes "/opt/bin". readlink writes no terminator, so the string is built from
// the returned length. If the link cannot be read, the result is an empty string.
std::string ProgramFolder() {
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string s(exe, n > 0 ? size_t(n) : 0);
  return s.substr(0, s.rfind('/'));
}

// Reads the whole description before anything is installed, so a file that cannot be opened or
// parsed leaves no bench machine behind. main then exits with 2 without having started COM.
bool BootBench(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  tarnhw::BenchDescription d;
  std::string error;
  if (!tarnhw::ParseBench(text.str(), &d, &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
  }
  tarnhw::InstallBenchMachine(d, ProgramFolder());
  return true;
}

void ShutdownBench() {
  tarnhw::RemoveBenchMachine();
}

// Loads the filter library just for the one call. A missing library and a missing export both come
// back as E_FAIL, so the caller sees a single kind of failure.
HRESULT CallEntry(const char* name) {
  HMODULE module = LoadLibraryA("TarnfellFilters.dll");
  if (!module) return E_FAIL;
  // The cast is unchecked: name must be an export that takes no arguments and returns an HRESULT,
  // as the two registration entries do.
  auto entry =
      reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  HRESULT hr = entry ? entry() : E_FAIL;
  // Unloading comes after the call, because the entry pointer is valid only while the module is
  // loaded.
  FreeLibrary(module);
  return hr;
}

// The order matters to BindCaptureDevice: video is searched first, so a name listed in both
// categories binds the video device.
const CLSID* const kCaptureCategories[] = {&CLSID_VideoInputDeviceCategory, &CLSID_AudioInputDeviceCategory};

// The capture device listed under that name, bound, or null.
IBaseFilter* BindCaptureDevice(const std::string& wanted) {
  // Each byte becomes one UTF-16 unit, which keeps ASCII names as they are for the comparison with
  // the listed names.
  const std::u16string name(wanted.begin(), wanted.end());
  for (const CLSID* category : kCaptureCategories) {
    if (IBaseFilter* filter = graph_test::BindDevice(*category, name)) return filter;
  }
  return nullptr;
}

// Lives on Run's stack, so the reference counts are constants and releasing it never deletes it.
// In exchange, Run must take the callback away from the grabber before the object goes out of
// scope.
class Counter : public ISampleGrabberCB {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) ? static_cast<ISampleGrabberCB*>(this)
                                                                  : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // Present because the interface demands it. Run selects BufferCB, so samples are counted there
  // and not here.
  STDMETHODIMP SampleCB(double, IMediaSample*) override { return S_OK; }
  STDMETHODIMP BufferCB(double, BYTE*, long length) override {
    ++samples;
    bytes += length;
    return S_OK;
  }
  // Atomic because the graph delivers buffers on a streaming thread while Run's own thread reads
  // the totals.
  std::atomic<long> samples{0};
  // Wider than 32 bits because video adds up quickly: frames of 4,147,200 bytes (1920 x 1080 at
  // two bytes a pixel) pass 2^31 at the 518th.
  std::atomic<long long> bytes{0};
};

// The card's input follows its SDI A connector, as a studio's routing
// would set it up before capture.
void RouteInputs() {
  HMODULE core = LoadLibraryA("Loomset3.dll");
  auto factory =
      reinterpret_cast<CLoomset4* (*)()>(reinterpret_cast<void*>(GetProcAddress(core, "LoomsetFactory4")));
  // Routing is optional to the run: without the factory, capture goes on with whatever input the
  // card already has.
  if (!factory) return;
  CLoomset4* device = factory();
  // Zero means attached. The property is set, and the detach made, only in that case.
  if (device && device->device_attach(1, 0) == 0) {
    VARIANT follow{};
    follow.vt = VT_UI4;
    follow.ulVal = 202;
    device->SetCardProperty(43, &follow);
    device->device_detach();
  }
  // Outside the attach check, since the object from the factory has to be destroyed even when
  // attaching failed.
  if (device) LoomsetDestroy(device);
}

int Run(const std::string& wanted, int ms) {
  // Done before the filter is bound, so this device object has been detached and destroyed by the
  // time the capture filter is created.
  RouteInputs();
  IBaseFilter* filter = BindCaptureDevice(wanted);
  if (!filter) {
    std::fprintf(stderr, "no device \"%s\" could be bound\n", wanted.c_str());
    return 1;
  }
  IGraphBuilder* graph = nullptr;
  IBaseFilter* grabber = nullptr;
  IBaseFilter* sink = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                   reinterpret_cast<void**>(&graph));
  CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                   reinterpret_cast<void**>(&grabber));
  CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                   reinterpret_cast<void**>(&sink));
  Counter counter;
  ISampleGrabber* sg = nullptr;
  grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sg));
  // The 1 makes the grabber call BufferCB; 0 would choose SampleCB, and the counters would stay at
  // zero.
  sg->SetCallback(&counter, 1);
  // All three filters must be in the graph before their pins are connected, since ConnectDirect
  // works on pins of filters the graph holds.
  graph->AddFilter(filter, reinterpret_cast<LPCWSTR>(u"device"));
  graph->AddFilter(grabber, reinterpret_cast<LPCWSTR>(u"grabber"));
  graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"sink"));
  int rc = 1;
  // Connects from the source downwards, so the grabber's input has its media type before its
  // output is joined to the sink. If the first connection fails, the second is not tried.
  if (graph_test::Connect(graph, filter, grabber) == S_OK && graph_test::Connect(graph, grabber, sink) == S_OK) {
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    if (control->Run() == S_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      // Stopping before the counters are read means the printed totals and the exit code rest on
      // the same final figures.
      control->Stop();
      std::printf("delivered %ld samples, %lld bytes\n", counter.samples.load(), counter.bytes.load());
      rc = counter.samples.load() > 0 ? 0 : 1;
    } else {
      std::fprintf(stderr, "the graph did not run\n");
    }
    control->Release();
  } else {
    std::fprintf(stderr, "the device could not be connected\n");
  }
  // The grabber must drop its pointer to the counter here, because the counter's own reference
  // count cannot keep it alive past the return.
  sg->SetCallback(nullptr, 1);
  sg->Release();
  sink->Release();
  grabber->Release();
  graph->Release();
  filter->Release();
  return rc;
}

}  // namespace

// Binds an audio source by name; with a mask, sets it, switches Auto
// settings on and saves; prints the Auto setting and the mask it has.
int Settings(const std::string& wanted, const char* saveMask) {
  IBaseFilter* filter = BindCaptureDevice(wanted);
  if (!filter) {
    std::fprintf(stderr, "no device \"%s\" could be bound\n", wanted.c_str());
    return 1;
  }
  // Both pointers start null so that an interface the filter does not offer can be told by the
  // check below. A device lacking either one gives exit code 1 and prints no settings.
  ITFFilterControl* control = nullptr;
  ITFAudioSourcePropertyControl* properties = nullptr;
  filter->QueryInterface(IID_ITFFilterControl, reinterpret_cast<void**>(&control));
  filter->QueryInterface(IID_ITFAudioSourcePropertyControl, reinterpret_cast<void**>(&properties));
  int rc = 1;
  if (control && properties) {
    if (saveMask) {
      // Base 0 lets the prefix choose the notation: "0x10" is 16, "10" is ten and "010" is 8.
      properties->SetChannelMask(0, int(std::strtol(saveMask, nullptr, 0)));
      control->SetAutoSetting(0);
      // Saving comes last so that the mask and Auto value just set are in place when it happens.
      control->SaveSettings(0);
    }
    // The 7 shows up in the output if the getter writes nothing, whereas an unwritten mask prints
    // as 0x0.
    int automatic = 7, mask = 0;
    control->GetAutoSetting(&automatic);
    properties->GetChannelMask(0, &mask);
    std::printf("auto %d mask 0x%X\n", automatic, unsigned(mask));
    rc = 0;
  }
  if (control) control->Release();
  if (properties) properties->Release();
  filter->Release();
  return rc;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <bench file> register | unregister | list | run <name> <ms>\n", argv[0]);
    return 2;
  }
  // The bench goes in before COM starts and before any command loads the filter library. Exit code
  // 2 covers a bad command line or bench, while 1 means that a command ran and failed.
  if (!BootBench(argv[1])) return 2;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::string command = argv[2];
  int rc = 2;
  if (command == "register") {
    HRESULT hr = CallEntry("DllRegisterServer");
    std::printf("DllRegisterServer: 0x%08X\n", unsigned(hr));
    rc = hr == S_OK ? 0 : 1;
  } else if (command == "unregister") {
    HRESULT hr = CallEntry("DllUnregisterServer");
    std::printf("DllUnregisterServer: 0x%08X\n", unsigned(hr));
    rc = hr == S_OK ? 0 : 1;
  } else if (command == "list") {
    for (const CLSID* category : kCaptureCategories) {
      // Compares the identifiers by value, not the pointers.
      const char* kind = *category == CLSID_VideoInputDeviceCategory ? "video" : "audio";
      graph_test::ForEachDevice(*category, [&](const std::u16string& name, IMoniker*) {
        std::printf("%s: %s\n", kind, std::string(name.begin(), name.end()).c_str());
        // True keeps the enumeration going to the last device; false would end it after this one.
        return true;
      });
    }
    rc = 0;
  } else if (command == "run" && argc >= 5) {
    rc = Run(argv[3], std::atoi(argv[4]));
  } else if (command == "settings" && argc >= 4) {
    rc = Settings(argv[3], argc >= 5 ? argv[4] : nullptr);
  }
  // Taken down in the reverse order of the set-up: COM is closed while the bench machine is still
  // installed.
  CoUninitialize();
  ShutdownBench();
  return rc;
}
