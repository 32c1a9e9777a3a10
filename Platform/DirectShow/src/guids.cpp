// The identifiers declared in uuids.h.
#include <dshow.h>

extern "C" {
#define TARN_DS_GUID(name, text) const GUID name = TARN_GUID(text);
#include "tarn/ds_guids.inc"
#undef TARN_DS_GUID
}
