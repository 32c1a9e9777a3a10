// The module's one entry: the host calls it with a selector.
#include <premiere/playmod.h>
#include <stdio.h>

#include "DebugLog.h"
#include "PlayModule.h"
#include "Playback.h"
#include "SettingsDialog.h"

namespace {

// playmod_GetIndFormat: the one file format the module plays.
PrResult describeFormat(PrPlayFormatRecord* record, intptr_t index) {
  // The host passes the record in the player argument and the index in param. The identifying
  // fields are filled for any index, but only index 0 is a format; index 1 already answers
  // playmod_BadFormatIndex.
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

// Widens byte by byte and always terminates, so capacity must be at least 1; longer text is cut to
// capacity - 1 characters. The uint8_t cast stops sign extension: byte 0xE9 becomes 0x00E9, not
// 0xFFE9.
void copyWide(WCHAR* target, size_t capacity, const char* text) {
  size_t i = 0;
  for (; text[i] != 0 && i + 1 < capacity; ++i) target[i] = WCHAR(uint8_t(text[i]));
  target[i] = 0;
}

// The count comes from the module-wide block, not from the player the host names, so it reflects
// the latest activation or open. A count outside 1 to 16 is reported as 8: 0 and 32 both give 8,
// while 2 stays 2.
PrResult audioInfo(PrPlayAudioInfo* record) {
  if (record == nullptr) return playmod_Unsupported;
  const int32_t channels = playbackAudioInfo().channelCount;
  record->channelCount = channels >= 1 && channels <= 16 ? channels : 8;
  record->audioFlags = 1;
  copyWide(record->playerName, 256, "Tarnfell Player");
  return playmod_ErrNone;
}

// A channel the host has already named keeps its name. Otherwise the zero-based index is shown
// counting from one, so index 0 becomes "Tarnfell AES/EBU Out 1".
PrResult audioChannelInfo(PrPlayAudioChannelInfo* record) {
  if (record == nullptr) return playmod_Unsupported;
  if (record->nameGiven == 0) {
    char name[64];
    snprintf(name, sizeof name, "Tarnfell AES/EBU Out %d", record->channelIndex + 1);
    copyWide(record->channelName, 256, name);
  }
  return playmod_ErrNone;
}

// Without a log the name table is never touched. A selector outside the table has no name and is
// logged as an error, which does not change how the call is answered.
void logSelector(int32_t selector) {
  if (moduleDebugLog() == nullptr) return;
  if (const char* name = selectorName(selector))
    logPrint("xPlayEntry %s\n", name);
  else
    logPrint("ERROR: selector=%d out of name limits \n", selector);
}

// Selectors 3 and 21: a new player stored where the host says, kept even
// when its open fails (close destroys it).
template <class Record, class Open>
PrResult openPlayer(void* where, intptr_t param, Open open) {
  // A null param still creates a player: the null record makes open or openList fail, and the host
  // then owns an unopened player that it must close. Only a missing place to store the pointer
  // stops the creation, as such a player could never be freed.
  if (where == nullptr) return playmod_ErrFailed;
  auto* player = new Playback();
  *static_cast<void**>(where) = player;
  const PrResult result = open(*player, reinterpret_cast<const Record*>(param));
  // This also resets the count another active player may have published; activate() publishes the
  // real one again once a card takes the output.
  playbackAudioInfo().channelCount = 8;  // no card is open yet
  return result;
}

// A transport selector of a player: one whose open failed answers 99 to
// activate and play and leaves everything else undone with its usual answer.
PrResult transport(Playback* player, int32_t selector, intptr_t param) {
  // A null player counts as unopened, so the second switch can use the pointer freely. The check
  // also protects the methods below it, which use the host suites without testing them, because
  // those are all present only after a successful open.
  const bool opened = player != nullptr && player->opened();
  if (!opened) {
    switch (selector) {
      case playmod_Activate:
      case playmod_Play:
        return playmod_ErrFailed;
      case playmod_PutFrame:
        return playmod_FrameNotShown;
      case playmod_SetPlaybackSpeed:
        return playmod_SpeedUnchanged;
      default:
        return playmod_ErrNone;
    }
  }
  switch (selector) {
    case playmod_Activate:
      return param != 0
                 ? player->activate(reinterpret_cast<const PrPlayActivateRecord*>(param)->activate != 0)
                 : playmod_ErrNone;
    case playmod_Play:
      return param != 0 ? player->play(*reinterpret_cast<const PrPlayRecord*>(param)) : playmod_ErrFailed;
    case playmod_Preroll:
      if (param != 0) player->preroll(*reinterpret_cast<const PrPlayPrerollRecord*>(param));
      return playmod_ErrNone;  // the host is always told 0
    case playmod_Stop:
      return player->stop();
    case playmod_SetPos:
      return param != 0 ? player->setPos(*reinterpret_cast<const PrTicks*>(param)) : playmod_ErrNone;
    case playmod_Step:
      return param != 0 ? player->step(*reinterpret_cast<const PrTicks*>(param)) : playmod_ErrNone;
    case playmod_EnterScrub:
      return player->enterScrub();
    case playmod_LeaveScrub:
      return player->leaveScrub();
    case playmod_SetPlaybackSpeed:
      // The speed is passed by pointer because the player writes the rounded speed back to the
      // host; null is answered by the method itself.
      return player->setPlaybackSpeed(reinterpret_cast<float*>(param));
    case playmod_PutFrame:
      if (param != 0) return player->putFrame(reinterpret_cast<const PrPlayPutFrameRecord*>(param)->frame);
      return playmod_FrameNotShown;
    case playmod_Update:
      return player->update();
    default:
      return playmod_ErrNone;
  }
}

// The display calls reach the preview and the output of any player.
PrResult display(Playback* player, int32_t selector, intptr_t param) {
  // Unlike transport(), this does not ask whether the open succeeded: preview and output are built
  // in the constructor, so they exist for a player whose open failed. The host gets
  // playmod_ErrNone in every case.
  if (player == nullptr || param == 0) return playmod_ErrNone;
  switch (selector) {
    case playmod_SetDisp:
      player->setDisplay(*reinterpret_cast<const PrDisplayRecord*>(param));
      break;
    case playmod_AdornSafeAreas:
      player->setSafeAreas(*reinterpret_cast<const PrPlaySafeAreas*>(param));
      break;
    case playmod_SetView:
      player->setView(*reinterpret_cast<const PrFloatRect*>(param));
      break;
    case playmod_SetVideoDisplayType:
      player->setDisplayType(*reinterpret_cast<const PrPlayDisplayType*>(param));
      break;
    default:
      break;
  }
  return playmod_ErrNone;
}

}  // namespace

// The meaning of the player argument depends on the selector: a Playback for most, the address to
// store a new one for Open and NewList, and the format record for GetIndFormat. Cast it only
// inside the matching case.
PR_PLUGIN_EXPORT PrResult xPlayEntry(int32_t selector, PrStandardParms* stdParms, void* player,
                                     intptr_t param) {
  // GetPos and PlayIdle are answered before logSelector(), so they leave no line in the log. A new
  // selector that should be logged belongs in the switch below.
  if (selector == playmod_GetPos) {
    auto* playback = static_cast<Playback*>(player);
    if (playback == nullptr || param == 0) return playmod_ErrNone;
    auto* record = reinterpret_cast<PrPlayPosition*>(param);
    // The record is filled even for an unopened player, so the host reads position 0 and stopped
    // instead of whatever the record held before.
    if (!playback->opened()) {
      record->position = 0;
      record->playing = 0;
      return playmod_ErrNone;
    }
    return playback->getPos(record);
  }
  if (selector == playmod_PlayIdle) return playmod_ErrNone;
  logSelector(selector);
  switch (selector) {
    case playmod_Startup:
      moduleStartup(stdParms != nullptr ? stdParms->interfaceVersion : 0, reinterpret_cast<char*>(param));
      return playmod_ErrNone;
    case playmod_Shutdown:
      moduleShutdown();
      return playmod_ErrNone;
    // These selectors are accepted without any work; taking them out of the list would turn their
    // answer into playmod_Unsupported.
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
    case playmod_Open:
      return openPlayer<PrPlayOpenRecord>(
          player, param, [&](Playback& p, const PrPlayOpenRecord* r) { return p.open(stdParms, r); });
    case playmod_NewList:
      return openPlayer<PrPlayNewListRecord>(
          player, param, [&](Playback& p, const PrPlayNewListRecord* r) { return p.openList(stdParms, r); });
    case playmod_GetFilePrefs:
      return showSettings(stdParms, reinterpret_cast<PrPlaySettingsRecord*>(param));
    // The result is taken before the delete. The destructor calls close() a second time, which is
    // harmless because the first call has cleared the suite pointers and the open result. Deleting
    // a null player does nothing.
    case playmod_Close: {
      auto* playback = static_cast<Playback*>(player);
      const PrResult result = playback != nullptr ? playback->close() : playmod_ErrNone;
      delete playback;
      return result;
    }
    case playmod_VideoSequenceHasChanged:
      return player != nullptr ? static_cast<Playback*>(player)->videoSequenceChanged() : playmod_ErrNone;
    case playmod_GetRTStatusForTime:
      return player != nullptr
                 ? static_cast<Playback*>(player)->realTimeStatus(reinterpret_cast<PrPlayRTStatus*>(param))
                 : playmod_ErrNone;
    case playmod_PutFrameRequest:
      return player != nullptr
                 ? static_cast<Playback*>(player)->frameRequest(reinterpret_cast<PrPlayFrameFormats*>(param))
                 : playmod_ErrNone;
    case playmod_SetFilePrefs:
      return player != nullptr
                 ? static_cast<Playback*>(player)->setFilePrefs(reinterpret_cast<const PlaybackPrefs*>(param))
                 : playmod_ErrNone;
    case playmod_SetPos:
    case playmod_Step:
    case playmod_Activate:
    case playmod_Play:
    case playmod_Preroll:
    case playmod_EnterScrub:
    case playmod_LeaveScrub:
    case playmod_SetPlaybackSpeed:
    case playmod_PutFrame:
    case playmod_Update:
    case playmod_Stop:
      return transport(static_cast<Playback*>(player), selector, param);
    case playmod_SetDisp:
    case playmod_AdornSafeAreas:
    case playmod_SetView:
    case playmod_SetVideoDisplayType:
      return display(static_cast<Playback*>(player), selector, param);
    // A selector can have a name in the log table and still end here, as playmod_DisplayMoving
    // does.
    default:
      return playmod_Unsupported;
  }
}
