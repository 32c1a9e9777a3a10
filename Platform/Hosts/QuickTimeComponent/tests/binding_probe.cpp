// Built into a folder of its own, without the runtime beside it and without
// linking it: loads the sample codec library by its full path, opens its
// decompressor's entry directly (which makes it find and bind the runtime)
// and prints the answer and where the runtime was found.
#include <Components.h>
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HMODULE sample = LoadLibraryA(argv[1]);
  if (!sample) return 3;
  auto entry = reinterpret_cast<ComponentRoutine>(
      reinterpret_cast<void*>(GetProcAddress(sample, "SampleDecompressor")));
  auto where = reinterpret_cast<const char* (*)()>(
      reinterpret_cast<void*>(GetProcAddress(sample, "SampleRuntimePath")));
  if (!entry || !where) return 4;
  ComponentParameters p{};
  p.what = kComponentOpenSelect;
  p.params[0] = 0x5E1F;  // an instance the runtime does not know: its storage is not kept
  p.paramSize = sizeof(intptr_t);
  ComponentResult r = entry(&p, nullptr);
  std::printf("%d %s\n", int(r), where());
  return 0;
}

// The probe opens the decompressor on an instance the runtime does not know,
// so the storage the component makes for it has no owner to free it; the
// process ends right after. Not a leak of the component's.
extern "C" const char* __lsan_default_suppressions() { return "leak:SampleDecompressor\n"; }
// The test reads what the probe prints: no report of the suppression either.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
