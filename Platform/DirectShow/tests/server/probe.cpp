// A second process on the same registry store: lists a category by friendly
// name and class id, and creates a class by its id.
//   probe <category-guid> [<class-guid>]
#include <dshow.h>

#include <cstdio>
#include <string>

// Prints what a separate process sees of the registered filters: the result of enumerating the
// category, a line for each device in it and, given a second id, the result of creating that
// class. A missing argument returns 2; otherwise the exit code is 0 even when a call fails, so the
// caller has to read the printed codes.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto guid = [](const char* text) {
    std::u16string wide(text, text + std::char_traits<char>::length(text));
    CLSID id = GUID_NULL;
    CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &id);
    return id;
  };
  ICreateDevEnum* devices = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&devices));
  IEnumMoniker* list = nullptr;
  if (SUCCEEDED(hr)) hr = devices->CreateClassEnumerator(guid(argv[1]), &list, 0);
  std::printf("enumerate %08x\n", unsigned(hr));
  IMoniker* moniker = nullptr;
  ULONG got = 0;
  // An empty category gives S_FALSE and a null list, which prints as 00000001 and skips the loop.
  while (list && list->Next(1, &moniker, &got) == S_OK) {
    IPropertyBag* bag = nullptr;
    moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag));
    VARIANT name, clsid;
    VariantInit(&name);
    VariantInit(&clsid);
    bag->Read(reinterpret_cast<LPCOLESTR>(u"FriendlyName"), &name, nullptr);
    bag->Read(reinterpret_cast<LPCOLESTR>(u"CLSID"), &clsid, nullptr);
    std::string n, c;
    // A property that is missing or not a string stays empty. Each character is cut to one byte,
    // enough for ASCII names.
    for (UINT i = 0; name.vt == VT_BSTR && i < SysStringLen(name.bstrVal); ++i) n += char(name.bstrVal[i]);
    for (UINT i = 0; clsid.vt == VT_BSTR && i < SysStringLen(clsid.bstrVal); ++i) c += char(clsid.bstrVal[i]);
    std::printf("device %s %s\n", n.c_str(), c.c_str());
    VariantClear(&name);
    VariantClear(&clsid);
    bag->Release();
    moniker->Release();
  }
  if (list) list->Release();
  if (devices) devices->Release();
  if (argc > 2) {
    IBaseFilter* filter = nullptr;
    hr = CoCreateInstance(guid(argv[2]), nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&filter));
    std::printf("create %08x\n", unsigned(hr));
    if (filter) filter->Release();
  }
  CoUninitialize();
  return 0;
}
