// Name lookup of late-bound calls.
#include <tarn/com_dispatch.h>

namespace tarn::com {

// Member names compare case-blind (ASCII letters), as script hosts expect.
bool SameNameBlind(const char16_t* a, const char16_t* b) {
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
  for (; *a && *b; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
  }
  return *a == *b;
}

}  // namespace tarn::com
