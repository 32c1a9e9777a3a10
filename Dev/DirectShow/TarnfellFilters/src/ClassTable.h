// The classes the filter library serves, in the order of its class-factory
// table: the About page, then per card ten (filter, property page) pairs.
#pragma once

#include <windows.h>

enum class TFFamily {
  kAbout,
  kAudioRenderer,
  kVideoRenderer,
  kVideoSource,
  kEmbAudioRenderer,
  kAudioSource,
  kEmbAudioSource
};

struct TFClassRow {
  const char16_t* name;  // registered name
  CLSID clsid;
  TFFamily family;
  int card;               // 1..3; 0 for the About page
  char channel;           // 'A' or 'B'
  bool page;              // a property page row
  const char* className;  // the class the row creates
};

constexpr int kTFClassRows = 61;
extern const TFClassRow kTFClassTable[kTFClassRows];

// Rows registered for a number of cards: 21 for none or one, 41 for two, 61
// for three or more.
constexpr int tfTemplateCount(int cards) { return cards == 2 ? 41 : cards >= 3 ? 61 : 21; }
