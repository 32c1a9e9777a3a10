// The module's one entry: the host calls it with a selector.
#include <premiere/playmod.h>
#include <stdio.h>

#include "DebugLog.h"
#include "PlayModule.h"

namespace {

// playmod_GetIndFormat: the one file format the module plays.
PrResult describeFormat(PrPlayFormatRecord* record, intptr_t index) {
  if (record == nullptr) return playmod_Unsupported;
  record->subType = PrFourCC("TRmv");
  record->classId = PrFourCC("TARN");
  record->features = 4;
  record->version = 800;
  if (index != 0) return playmod_BadFormatIndex;
  record->fileType = PrFourCC("MooV");
  record->isDefault = 1;
  record->supportMask = 520320;
  return playmod_ErrNone;
}

void copyWide(WCHAR* target, size_t capacity, const char* text) {
  size_t i = 0;
  for (; text[i] != 0 && i + 1 < capacity; ++i) target[i] = WCHAR(uint8_t(text[i]));
  target[i] = 0;
}

PrResult audioInfo(PrPlayAudioInfo* record) {
  if (record == nullptr) return playmod_Unsupported;
  const int32_t channels = playbackAudioInfo().channelCount;
  record->channelCount = channels >= 1 && channels <= 16 ? channels : 8;
  record->audioFlags = 1;
  copyWide(record->playerName, 256, "Tarnfell Player");
  return playmod_ErrNone;
}

PrResult audioChannelInfo(PrPlayAudioChannelInfo* record) {
  if (record == nullptr) return playmod_Unsupported;
  if (record->nameGiven == 0) {
    char name[64];
    snprintf(name, sizeof name, "Tarnfell AES/EBU Out %d", record->channelIndex + 1);
    copyWide(record->channelName, 256, name);
  }
  return playmod_ErrNone;
}

void logSelector(int32_t selector) {
  if (moduleDebugLog() == nullptr) return;
  if (const char* name = selectorName(selector))
    logPrint("xPlayEntry %s\n", name);
  else
    logPrint("ERROR: selector=%d out of name limits \n", selector);
}

}  // namespace

PR_PLUGIN_EXPORT PrResult xPlayEntry(int32_t selector, PrStandardParms* stdParms, void* player,
                                     intptr_t param) {
  if (selector == playmod_GetPos) return playmod_Unsupported;  // answered by the player
  if (selector == playmod_PlayIdle) return playmod_ErrNone;
  logSelector(selector);
  switch (selector) {
    case playmod_Startup:
      moduleStartup(stdParms != nullptr ? stdParms->interfaceVersion : 0, reinterpret_cast<char*>(param));
      return playmod_ErrNone;
    case playmod_Shutdown:
      moduleShutdown();
      return playmod_ErrNone;
    case playmod_GetInfo:
    case playmod_UpdateMarkers:
    case playmod_SetQuality:
    case playmod_SetDisplayMode:
    case playmod_PushPlayerSettings:
    case playmod_EnableDynamicPlayback:
      return playmod_ErrNone;
    case playmod_GetIndFormat:
      return describeFormat(static_cast<PrPlayFormatRecord*>(player), param);
    case playmod_GetAudioInfo:
      return audioInfo(reinterpret_cast<PrPlayAudioInfo*>(param));
    case playmod_GetAudioChannelInfo:
      return audioChannelInfo(reinterpret_cast<PrPlayAudioChannelInfo*>(param));
    default:
      return playmod_Unsupported;
  }
}
