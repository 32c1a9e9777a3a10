// Module-wide state of the playback module: start-up and shut-down, the
// shared frame buffers, the audio block the newest player fills, and the
// names of the host's selectors for the log.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameBuffer.h"
#include "ResourceManager.h"

// The process-wide frame buffers: the one reduced frames are enlarged into
// and the one the still frame is read into.
SharedFrameBuffer& scaleBuffer();
SharedFrameBuffer& stillFrameBuffer();
// The frame shown while playback is not active; its buffer is the still
// frame buffer (none before start-up).
VideoRes& stillFrame();

struct PlaybackAudioInfo {
  float sampleRate = 48000.0f;
  int32_t value2001 = 2001;
  int32_t zero[5] = {};
  int32_t channelCount = 8;        // the card's audio outputs; 8 while no card is open
  void* settingsRecord = nullptr;  // the host's prefs record last handed to the dialog
};
PlaybackAudioInfo& playbackAudioInfo();

// The module identifier hosts from interface version 800 ask for.
constexpr char kModuleIdentifier[] = "90144A31-7B3A-4680-82D0-0A4A8105D014";

// Selector 1 and 2. `identifier` is the host's 36-character buffer (may be null).
void moduleStartup(int32_t interfaceVersion, char* identifier);
void moduleShutdown();
bool moduleStarted();

// The log name of a selector value ("playmod_Unknow_<v>" for values without a
// name); null for values without an entry (0 and above 81).
const char* selectorName(int32_t selector);
