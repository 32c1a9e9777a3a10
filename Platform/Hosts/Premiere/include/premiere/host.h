// The Premiere Pro host's plug-in interface: what every plug-in kind shares.
// Time is the host's tick count; results are 32-bit codes whose meaning each
// entry's header gives; host records carry named fields in the host's order,
// with pointers and handles at native width. Records without pointers keep
// the host's byte layout (their sizes are checked below each one).
//
// The host hands every entry its standard parameters. Through them a plug-in
// reaches the host's functions: memory (blocks and handles), windows, the
// picture functions, and the basic suite, which acquires and releases the
// host's suites by name and version (premiere/suites.h).
#pragma once

#include <windows.h>

#include <cstdint>

#ifndef PR_PLUGIN_EXPORT
#define PR_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

typedef int64_t PrTicks;        // the host's time: ticks, signed
typedef int32_t PrResult;       // an entry's or a suite function's answer
typedef void* PrPixelsHandle;   // a picture of the host (premiere/suites.h, PPix suite)
typedef char** PrMemoryHandle;  // a relocatable block of the host

// Four-character codes come in two forms. A file type, subtype or class code is
// the 32-bit value whose most significant byte is the first character
// ('MooV' = 0x4D6F6F56). A pixel format is the 32-bit value whose bytes in
// memory spell the characters ('bgra' = 0x61726762).
constexpr uint32_t PrFourCC(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}
constexpr uint32_t PrPixelFormat(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) | (uint32_t(uint8_t(c[1])) << 8) | (uint32_t(uint8_t(c[2])) << 16) |
         (uint32_t(uint8_t(c[3])) << 24);
}

// Memory functions, in this order: a block of `size` bytes; a handle of
// `size` bytes; disposing of a handle; disposing of a block. Every block and
// handle a plug-in takes it disposes of, unless an entry's header says that
// the host keeps it.
struct PrMemoryFunctions {
  char* (*newPtr)(uint32_t size);
  PrMemoryHandle (*newHandle)(uint32_t size);
  void (*disposeHandle)(PrMemoryHandle handle);
  void (*disposePtr)(char* ptr);
};

// Window functions: the host's main window.
struct PrWindowFunctions {
  HWND (*getMainWindow)();
};

// Picture functions: the pixel aspect of the project's frames.
struct PrPictureFunctions {
  PrResult (*getPixelAspect)(int32_t* numerator, int32_t* denominator);
};

struct PrBasicSuite;

// Utility functions: the basic suite, and the project's settings by number
// (the Premiere Pro 2 recorder's format report, premiere/recorder2.h).
struct PrUtilityFunctions {
  PrBasicSuite* (*getBasicSuite)();
  int32_t (*getSetting)(int32_t which);
};

// The host's function set.
struct PrHostFunctions {
  PrMemoryFunctions* memory;
  PrWindowFunctions* window;
  PrPictureFunctions* picture;
  PrUtilityFunctions* utility;
};

// The standard parameters every entry receives. `interfaceVersion` is the
// host's interface version (800 and above: this host).
struct PrStandardParms {
  int32_t interfaceVersion;
  int32_t reserved;
  PrHostFunctions* funcs;
};

// The basic suite: acquiring a suite hands out its function table, which stays
// valid until the matching release. Every acquire is released once, by name
// and version. 0 = done; PrSuiteNotFound when the host has no such suite.
struct PrBasicSuite {
  PrResult (*acquireSuite)(const char* name, int32_t version, const void** suite);
  PrResult (*releaseSuite)(const char* name, int32_t version);
};
constexpr PrResult PrSuiteOK = 0;
constexpr PrResult PrSuiteNotFound = PrResult(0x80000002u);

// The host's display record: where a plug-in draws its monitor picture.
struct PrDisplayRecord {
  HWND window;
  int32_t y;
  int32_t x;
  int32_t width;
  int32_t height;
};

// A rational frame rate (frames per second = value / divisor).
struct PrFrameRate {
  int32_t value;
  int32_t divisor;
};

// A rectangle of whole pixels.
struct PrRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
static_assert(sizeof(PrRect) == 16);
