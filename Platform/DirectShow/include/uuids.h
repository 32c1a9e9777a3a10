// Identifiers of the stream components: media types and subtypes (FOURCC
// subtypes are {FOURCC-0000-0010-8000-00AA00389B71}), formats, time formats,
// pin categories, device categories and the layer's classes.
#pragma once

#include <windows.h>

extern "C" {
#define TARN_DS_GUID(name, text) extern const GUID name;
#include "tarn/ds_guids.inc"
#undef TARN_DS_GUID
}

// The FOURCC code of a FOURCC subtype.
#ifndef MAKEFOURCC
#define MAKEFOURCC(a, b, c, d) \
  ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))
#endif
#define FOURCC_V210 MAKEFOURCC('V', '2', '1', '0')
#define FOURCC_YUY2 MAKEFOURCC('Y', 'U', 'Y', '2')
#define FOURCC_UYVY MAKEFOURCC('U', 'Y', 'V', 'Y')

// Property set results.
#define E_PROP_SET_UNSUPPORTED ((HRESULT)0x80070492L)
#define E_PROP_ID_UNSUPPORTED ((HRESULT)0x80070490L)
