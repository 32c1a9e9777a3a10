// The file source's load of a file of any bytes: the RIFF structure check,
// FFmpeg's reading of what passes it, and the pins and media types made for
// the streams it can deliver; then every sample of a loaded file delivered,
// each pin into a null renderer in a graph with no clock.
#include <dshow.h>
#include <streams.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  if (!com) __builtin_trap();
  static const std::string path = "source_" + std::to_string(getpid()) + ".avi";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  fwrite(data, 1, size, f);
  fclose(f);
  IBaseFilter* source = nullptr;
  if (FAILED(CoCreateInstance(CLSID_AVIFileSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void**>(&source))))
    __builtin_trap();
  IFileSourceFilter* file = nullptr;
  source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
  const std::u16string wide(path.begin(), path.end());
  if (SUCCEEDED(file->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr))) {
    IGraphBuilder* graph = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph))))
      __builtin_trap();
    graph->AddFilter(source, u"source");
    IEnumPins* pins = nullptr;
    source->EnumPins(&pins);
    IPin* pin = nullptr;
    int connected = 0;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
      IEnumMediaTypes* types = nullptr;
      if (SUCCEEDED(pin->EnumMediaTypes(&types))) {
        AM_MEDIA_TYPE* type = nullptr;
        while (types->Next(1, &type, nullptr) == S_OK) DeleteMediaType(type);
        types->Release();
      }
      IBaseFilter* renderer = nullptr;
      if (SUCCEEDED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void**>(&renderer)))) {
        graph->AddFilter(renderer, u"renderer");
        IEnumPins* inputs = nullptr;
        IPin* input = nullptr;
        renderer->EnumPins(&inputs);
        if (inputs->Next(1, &input, nullptr) == S_OK) {
          if (SUCCEEDED(graph->ConnectDirect(pin, input, nullptr))) ++connected;
          input->Release();
        }
        inputs->Release();
        renderer->Release();
      }
      pin->Release();
    }
    pins->Release();
    if (connected > 0) {
      IMediaFilter* timing = nullptr;
      graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
      timing->SetSyncSource(nullptr);  // every sample as soon as it is read
      timing->Release();
      IMediaControl* control = nullptr;
      IMediaEvent* events = nullptr;
      graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
      graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
      if (SUCCEEDED(control->Run())) {
        long code = 0;
        events->WaitForCompletion(10000, &code);
      }
      control->Stop();
      events->Release();
      control->Release();
    }
    graph->Release();
  }
  file->Release();
  source->Release();
  return 0;
}
