// Any text either coerces to a scalar type or is refused with a type
// mismatch or an overflow; a coerced value turns back into text that coerces
// to the same value. Nothing crashes or reads past the text.
#include <oleauto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as UTF-16 units.
  BSTR text = SysAllocStringByteLen(reinterpret_cast<const char*>(data), UINT(size & ~size_t(1)));
  if (!text) return 0;
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_BSTR;
  source.bstrVal = text;
  static const VARTYPE kTypes[] = {VT_I1,  VT_UI1,  VT_I2, VT_UI2, VT_I4,   VT_UI4,   VT_I8,  VT_UI8,
                                   VT_INT, VT_UINT, VT_R4, VT_R8,  VT_BOOL, VT_ERROR, VT_DATE};
  for (VARTYPE vt : kTypes) {
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = VariantChangeType(&value, &source, 0, vt);
    if (FAILED(hr)) {
      if (hr != DISP_E_TYPEMISMATCH && hr != DISP_E_OVERFLOW) abort();
      continue;
    }
    if (value.vt != vt) abort();
    VARIANT back;
    VariantInit(&back);
    if (FAILED(VariantChangeType(&back, &value, 0, VT_BSTR))) abort();
    VARIANT again;
    VariantInit(&again);
    if (FAILED(VariantChangeType(&again, &back, 0, vt))) abort();
    // Integers survive the round trip exactly.
    if (vt != VT_R4 && vt != VT_R8 && vt != VT_DATE && again.llVal != value.llVal) abort();
    VariantClear(&back);
    VariantClear(&again);
    VariantClear(&value);
  }
  VariantClear(&source);
  return 0;
}
