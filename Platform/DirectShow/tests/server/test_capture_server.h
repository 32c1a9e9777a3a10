// The test server: one capture filter registered in the video input
// category, loaded by class id through the registry.
#pragma once

#include <streams.h>

// {5A1B7C3E-2D44-4F0E-9B61-0C8D2E7F4A19}
inline const CLSID CLSID_TestCaptureFilter = TARN_GUID("5A1B7C3E-2D44-4F0E-9B61-0C8D2E7F4A19");
inline constexpr const char16_t* kTestCaptureName = u"Test Video Source";
inline constexpr REFERENCE_TIME kTestCapturePeriod = 400000;
