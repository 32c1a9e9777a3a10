// The file source's load of a file of any bytes: the RIFF structure check,
// FFmpeg's reading of what passes it, and the pins and media types made for
// the streams it can deliver.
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
    IEnumPins* pins = nullptr;
    source->EnumPins(&pins);
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
      IEnumMediaTypes* types = nullptr;
      if (SUCCEEDED(pin->EnumMediaTypes(&types))) {
        AM_MEDIA_TYPE* type = nullptr;
        while (types->Next(1, &type, nullptr) == S_OK) DeleteMediaType(type);
        types->Release();
      }
      pin->Release();
    }
    pins->Release();
  }
  file->Release();
  source->Release();
  return 0;
}
