// A stand-in for an SDK library: it links the helpers and reaches its own log
// through these exports. Built twice (A and B) with different versions.
#include <SdkLog.h>

#define PROBE_CAT2(a, b) a##b
#define PROBE_CAT(a, b) PROBE_CAT2(a, b)
#define PROBE_EXPORT(name) PROBE_CAT(PROBE_CAT(SdkProbe, PROBE_NAME), name)

extern "C" __declspec(dllexport) bool PROBE_EXPORT(_StartLog)(const WCHAR* logFileName) {
  return startSdkLog(logFileName);
}

extern "C" __declspec(dllexport) bool PROBE_EXPORT(_Print)(const char* text) { return logPrint("%s", text); }

extern "C" __declspec(dllexport) bool PROBE_EXPORT(_LogOn)() { return sdkLogObject() != nullptr; }

// An entry in the Windows printf dialect, as the libraries write them.
extern "C" __declspec(dllexport) bool PROBE_EXPORT(_PrintDialect)(__int64 big, LONG small, const char* text) {
  return logPrint("dialect %I64d %ld %s\n", big, small, text);
}
