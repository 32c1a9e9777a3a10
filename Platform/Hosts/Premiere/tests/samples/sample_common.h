// Shared by the sample plug-ins the host's tests drive: posting an event to
// the host's transcript through its error suite, and the switch that makes a
// sample leak a suite or a block on purpose (PRSAMPLE_LEAK=suite|block).
#pragma once

#include <premiere/host.h>
#include <premiere/suites.h>

#include <cstdlib>
#include <cstring>

namespace sample {

inline PrBasicSuite* Basic(PrHostFunctions* f) {
  return f && f->utility && f->utility->getBasicSuite ? f->utility->getBasicSuite() : nullptr;
}

// An information message in the host's event list (and so its transcript).
inline void Post(PrHostFunctions* f, const char* what) {
  PrBasicSuite* b = Basic(f);
  const PrErrorSuite* e = nullptr;
  if (!b || b->acquireSuite(kPrErrorSuite, kPrErrorSuiteVersion, reinterpret_cast<const void**>(&e)) != 0)
    return;
  e->postMessage(PrMessageInformation, "sample", what);
  b->releaseSuite(kPrErrorSuite, kPrErrorSuiteVersion);
}

inline bool Leak(const char* what) {
  const char* v = std::getenv("PRSAMPLE_LEAK");
  return v && std::strcmp(v, what) == 0;
}

}  // namespace sample
