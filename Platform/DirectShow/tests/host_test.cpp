// A test program as a host writes it: the filter module registered, found
// through the device enumerator by friendly name, bound, and streamed into
// the sample grabber and null renderer in virtual time; registration seen
// from a second process and undone without a trace.
#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "test_capture_server.h"
#include "test_filters.h"

using namespace dstest;

namespace {

// Drives a capture filter from a separately loaded module, from registration to delivered frames.
// Server loads the module and calls its register and unregister entry points. One test compares
// the class keys before and after, and asks a child process in between, so the answers cannot come
// from state held in this process. The other finds the device by name, builds the same
// three-filter graph in one of two ways and has the grabber hand each sample to Recorder while the
// test steps a virtual clock. Registration must come before the enumeration, and the module must
// outlive the filter it created.
std::u16string GuidText(REFGUID g) {
  // A GUID in braces takes 38 characters and the terminator one more, so 40 is enough.
  OLECHAR text[40];
  StringFromGUID2(g, text, 40);
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}
// Keeps the low byte of each character, which is enough for the ASCII text of a GUID.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Every key below HKCR\CLSID, with its path.
void CollectKeys(HKEY root, const std::u16string& path, std::set<std::u16string>* out) {
  HKEY key = nullptr;
  // A key that cannot be opened adds nothing below it, and the walk goes on with its siblings.
  if (RegOpenKeyExW(root, reinterpret_cast<LPCWSTR>(path.c_str()), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return;
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // In and out: the buffer's capacity going in, the name's length without the terminator coming
    // out, so it is set again on each pass. Key names have at most 255 characters, so 256 is
    // enough.
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(reinterpret_cast<const char16_t*>(name), chars);
  }
  // Names are gathered first and the key closed before descending, so the recursion holds no
  // handles open, however deep it goes.
  RegCloseKey(key);
  for (const auto& n : names) {
    std::u16string child = path + u"\\" + n;
    out->insert(child);
    CollectKeys(root, child, out);
  }
}

std::string ProgramFolder() {
  char path[4096];
  // readlink does not terminate the text, so the length is passed on explicitly. On failure it
  // returns -1 and the folder comes out empty.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string text(path, n > 0 ? size_t(n) : 0);
  return text.substr(0, text.rfind('/'));
}

// Runs the probe that lies beside this test program and returns its standard output. If the pipe
// cannot be opened the result is empty, and the searches for expected text then fail.
std::string RunProbe(const std::string& args) {
  std::string command = ProgramFolder() + "/directshow_probe " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // Waits for the probe to end, so its process is gone before the test changes the registration.
  pclose(pipe);
  return out;
}

typedef HRESULT(WINAPI* ServerEntry)();

class Server {
 public:
  // A module that does not load, or lacks an entry point, leaves null pointers behind; Loaded
  // tells the caller.
  Server() {
    module_ = LoadLibraryW(reinterpret_cast<LPCWSTR>(u"DirectShowTestServer.dll"));
    if (!module_) return;
    register_ =
        reinterpret_cast<ServerEntry>(reinterpret_cast<void*>(GetProcAddress(module_, "DllRegisterServer")));
    unregister_ = reinterpret_cast<ServerEntry>(
        reinterpret_cast<void*>(GetProcAddress(module_, "DllUnregisterServer")));
  }
  // Unloading makes both entry points and the code of any object the module created invalid, so
  // such objects must be released first.
  ~Server() {
    if (module_) FreeLibrary(module_);
  }
  bool Loaded() const { return register_ && unregister_; }
  // Calls through the pointer unchecked, so Loaded must have been true; the same holds for
  // Unregister.
  HRESULT Register() { return register_(); }
  HRESULT Unregister() { return unregister_(); }

 private:
  HMODULE module_ = nullptr;
  ServerEntry register_ = nullptr;
  ServerEntry unregister_ = nullptr;
};

TEST(Registration, SeenFromANewProcessAndUndoneWithoutATrace) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::set<std::u16string> before;
  // Taken before the module registers, so keys that other software put there are in both sets and
  // cancel out.
  CollectKeys(HKEY_CLASSES_ROOT, u"CLSID", &before);
  Server server;
  ASSERT_TRUE(server.Loaded());
  ASSERT_EQ(server.Register(), S_OK);

  std::string category = Narrow(GuidText(CLSID_VideoInputDeviceCategory));
  std::string clsid = Narrow(GuidText(CLSID_TestCaptureFilter));
  std::string seen = RunProbe(category + " " + clsid);
  EXPECT_NE(seen.find("enumerate 00000000"), std::string::npos) << seen;
  EXPECT_NE(seen.find("device Test Video Source " + clsid), std::string::npos) << seen;
  EXPECT_NE(seen.find("create 00000000"), std::string::npos) << seen;
  // The same filter has to appear under a second category as well, so one Register call leads to
  // two listings.
  seen = RunProbe(Narrow(GuidText(CLSID_LegacyAmFilterCategory)));
  EXPECT_NE(seen.find("device Test Video Source " + clsid), std::string::npos)
      << "from the setup record: " << seen;

  ASSERT_EQ(server.Unregister(), S_OK);
  std::set<std::u16string> after;
  CollectKeys(HKEY_CLASSES_ROOT, u"CLSID", &after);
  // Comparing whole sets catches keys left behind as well as keys removed that were there before.
  EXPECT_EQ(after, before);
  // The same question as before, so a changed answer comes from unregistering. 1 is S_FALSE, a
  // success code, and 80040154 is REGDB_E_CLASSNOTREG.
  seen = RunProbe(category + " " + clsid);
  EXPECT_NE(seen.find("enumerate 00000001"), std::string::npos) << "an empty category: " << seen;
  EXPECT_NE(seen.find("create 80040154"), std::string::npos) << "class not registered: " << seen;
  CoUninitialize();
}

class Recorder : public ISampleGrabberCB {
 public:
  // Hands out the pointer without counting, in keeping with the fixed counts below.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // The object lives on the test's stack, so no count is kept and Release deletes nothing. The
  // grabber must therefore drop its pointer before the test returns.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // Runs on the streaming thread. The sample's first 8 bytes are read as a running number, so the
  // buffer must hold at least that many; memcpy makes its alignment irrelevant.
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    uint64_t stamp = 0;
    std::memcpy(&stamp, data, 8);
    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    std::lock_guard<std::mutex> hold(lock);
    frames.push_back({stamp, start, stop});
    return S_OK;
  }
  // Not used: SetCallback is given 0, which selects SampleCB.
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return frames.size();
  }
  struct Frame {
    uint64_t stamp;
    REFERENCE_TIME start, stop;
  };
  std::mutex lock;
  std::vector<Frame> frames;
};

// Polls up to 5,000 times with a real sleep of 1 ms between, so it gives up after five seconds or
// somewhat more. Real time is used because the virtual clock stands still meanwhile.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The parameter chooses how the pins are connected: false joins them one by one, true leaves it to
// RenderStream.
class HostProgram : public ::testing::TestWithParam<bool> {};

TEST_P(HostProgram, CapturesFramesInOrderWithTheirTimes) {
  const bool through_render_stream = GetParam();
  tarn::clock::UseVirtual(2'000'000'000);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Declared before the filters are made and destroyed at the end of the test, so the module stays
  // loaded while the capture filter exists.
  Server server;
  ASSERT_TRUE(server.Loaded());
  ASSERT_EQ(server.Register(), S_OK);

  // Find the device by its friendly name.
  ICreateDevEnum* devices = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                             reinterpret_cast<void**>(&devices)),
            S_OK);
  IEnumMoniker* list = nullptr;
  ASSERT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &list, 0), S_OK);
  IBaseFilter* capture = nullptr;
  IMoniker* moniker = nullptr;
  ULONG got = 0;
  // capture is tested first, so after a match no further moniker is fetched that would need
  // releasing.
  while (!capture && list->Next(1, &moniker, &got) == S_OK) {
    IPropertyBag* bag = nullptr;
    ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)),
              S_OK);
    VARIANT name;
    VariantInit(&name);
    // The type is checked before bstrVal is read, since the variant holds a string only when vt
    // says so.
    if (bag->Read(reinterpret_cast<LPCOLESTR>(u"FriendlyName"), &name, nullptr) == S_OK &&
        name.vt == VT_BSTR &&
        std::u16string(reinterpret_cast<const char16_t*>(name.bstrVal)) == kTestCaptureName) {
      ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&capture)),
                S_OK);
    }
    // Frees the string that Read allocated, for devices that do not match too.
    VariantClear(&name);
    bag->Release();
    moniker->Release();
  }
  list->Release();
  devices->Release();
  ASSERT_NE(capture, nullptr);

  IGraphBuilder* graph = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                             reinterpret_cast<void**>(&graph)),
            S_OK);
  IBaseFilter* grabber_filter = nullptr;
  IBaseFilter* renderer = nullptr;
  CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                   reinterpret_cast<void**>(&grabber_filter));
  CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                   reinterpret_cast<void**>(&renderer));
  ASSERT_EQ(graph->AddFilter(capture, u"Capture"), S_OK);
  ASSERT_EQ(graph->AddFilter(grabber_filter, u"Grabber"), S_OK);
  ASSERT_EQ(graph->AddFilter(renderer, u"Renderer"), S_OK);
  ISampleGrabber* grabber = nullptr;
  grabber_filter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber));
  // The null subtype and format act as wildcards, so the grabber takes any video. This must be set
  // before the pins are connected, as it steers which type they agree on.
  CMediaType video = MakeType(MEDIATYPE_Video, GUID_NULL, GUID_NULL);
  grabber->SetMediaType(&video);

  ICaptureGraphBuilder2* builder = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                             IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder)),
            S_OK);
  ASSERT_EQ(builder->SetFiltergraph(graph), S_OK);
  // Both branches end in the same chain, capture to grabber to renderer, so the checks below serve
  // for both.
  if (through_render_stream) {
    ASSERT_EQ(
        builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, capture, grabber_filter, renderer),
        S_OK);
  } else {
    IPin* out = nullptr;
    IPin* grab_in = nullptr;
    IPin* grab_out = nullptr;
    IPin* render_in = nullptr;
    // TRUE asks for a pin that is not yet connected, so this search has to come before the
    // connections.
    ASSERT_EQ(
        builder->FindPin(capture, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, TRUE, 0, &out),
        S_OK);
    // The capture pin must not be taken for a preview pin. The call fails, so grab_in holds no
    // reference and can be filled just below.
    EXPECT_EQ(builder->FindPin(capture, PINDIR_OUTPUT, &PIN_CATEGORY_PREVIEW, nullptr, FALSE, 0, &grab_in),
              E_FAIL);
    ASSERT_EQ(grabber_filter->FindPin(u"Input", &grab_in), S_OK);
    ASSERT_EQ(grabber_filter->FindPin(u"Output", &grab_out), S_OK);
    ASSERT_EQ(renderer->FindPin(u"In", &render_in), S_OK);
    ASSERT_EQ(graph->ConnectDirect(out, grab_in, nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(grab_out, render_in, nullptr), S_OK);
    for (IPin* p : {out, grab_in, grab_out, render_in}) p->Release();
  }
  IKsPropertySet* category = nullptr;
  EXPECT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, capture, IID_IKsPropertySet,
                                   reinterpret_cast<void**>(&category)),
            S_OK);
  if (category) category->Release();
  ISampleGrabber* downstream = nullptr;
  // The search follows the connections from the capture filter, so it can succeed only after the
  // graph is built.
  EXPECT_EQ(builder->FindInterface(&LOOK_DOWNSTREAM_ONLY, nullptr, capture, IID_ISampleGrabber,
                                   reinterpret_cast<void**>(&downstream)),
            S_OK);
  if (downstream) downstream->Release();

  Recorder recorder;
  grabber->SetCallback(&recorder, 0);
  IMediaControl* control = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  ASSERT_EQ(control->Run(), S_OK);
  constexpr size_t kFrames = 10;
  // Frame 0 is due at stream time 0, so it must arrive without the clock being moved.
  ASSERT_TRUE(Eventually([&] { return recorder.Count() >= 1; }));
  while (recorder.Count() < kFrames) {
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    // The period is in units of 100 ns and the clock counts nanoseconds, hence the factor: a
    // period of 400,000 would be 40,000,000 ns. Waiting for a sleeper first keeps the step from
    // passing before the source waits for it.
    tarn::clock::Advance(kTestCapturePeriod * 100);
  }
  // Streaming has ended once Stop returns, so the frames are read below without the lock. There
  // may be more than ten; the first ten are judged.
  ASSERT_EQ(control->Stop(), S_OK);
  for (size_t n = 0; n < kFrames; ++n) {
    // The stamps count up from 0, so a frame lost, repeated or out of order breaks the match.
    EXPECT_EQ(recorder.frames[n].stamp, n);
    EXPECT_EQ(recorder.frames[n].start, REFERENCE_TIME(n) * kTestCapturePeriod);
    EXPECT_EQ(recorder.frames[n].stop, REFERENCE_TIME(n + 1) * kTestCapturePeriod);
  }
  // The grabber would otherwise keep a pointer to a recorder that is about to leave the stack.
  grabber->SetCallback(nullptr, 0);

  control->Release();
  builder->Release();
  grabber->Release();
  // The capture filter's code is in the module, so its references must be gone before Server
  // unloads it.
  for (IBaseFilter* f : {capture, grabber_filter, renderer}) f->Release();
  graph->Release();
  EXPECT_EQ(server.Unregister(), S_OK);
  CoUninitialize();
  tarn::clock::UseReal();
}

INSTANTIATE_TEST_SUITE_P(Connect, HostProgram, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ThroughRenderStream" : "Directly");
                         });

}  // namespace
