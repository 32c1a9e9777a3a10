// Any bytes as a document file: load either refuses them and leaves no
// document element, or loads a tree that saves to a file which loads again
// and saves to the same bytes. Nothing crashes, recurses or reads past the
// input.
#include <msxml2.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "testing/fuzz_files.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::string bytes;
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(f);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool apartment = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  if (!apartment) abort();
  const std::string& folder = testing_support::fuzz::PrivateFolder("msxml_load_fuzz");
  const std::string input = folder + "input.xml";
  const std::string first = folder + "first.xml";
  const std::string second = folder + "second.xml";
  if (!testing_support::fuzz::WriteInput(input, data, size)) return 0;

  IXMLDOMDocument2* doc = nullptr;
  if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2,
                              reinterpret_cast<void**>(&doc))))
    abort();
  VARIANT path;
  VariantInit(&path);
  path.vt = VT_BSTR;
  auto name = [&path](const std::string& file) {
    std::u16string wide(file.begin(), file.end());  // the folder's name is ASCII
    SysReAllocString(&path.bstrVal, wide.c_str());
  };
  name(input);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  HRESULT hr = doc->raw_load(path, &loaded);
  IXMLDOMElement* root = nullptr;
  HRESULT has_root = doc->get_documentElement(&root);
  if (loaded) {
    if (hr != S_OK || has_root != S_OK || !root) abort();
    root->Release();
    name(first);
    if (doc->raw_save(path) != S_OK) abort();
    if (doc->raw_load(path, &loaded) != S_OK || !loaded) abort();
    name(second);
    if (doc->raw_save(path) != S_OK) abort();
    if (ReadAll(first) != ReadAll(second)) abort();
  } else if (hr != S_FALSE || has_root != S_FALSE || root) {
    abort();
  }
  VariantClear(&path);
  if (doc->Release() != 0) abort();
  return 0;
}
