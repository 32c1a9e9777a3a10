// A sample playback module for the host's tests: every selector the host
// drives, each answered simply and through the host's suites, so that a run
// shows the whole protocol in the transcript.
#include <premiere/playmod.h>
#include <tarn/exports.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "sample_common.h"

namespace {

// Answers the host's playback selectors through xPlayEntry, keeping the state between calls in one
// Player per open. OpenPlayer allocates the Player, acquires its suites and hands it out through
// the caller's pointer; later selectors get it back as an argument, and ClosePlayer releases the
// suites and deletes it. Preroll has to come before Play, because Play takes the loop flag and
// export device from the stored preroll record, and GetPos takes the end of playback from it.
// There is no clock: while playing, the position advances when the host asks for it. Where
// sample::Leak returns true, a release is left out.
struct Player {
  PrStandardParms* std = nullptr;
  int32_t playerId = 0;
  int32_t timelineId = 0;
  int32_t width = 0, height = 0;
  PrTicks ticksPerFrame = 0;
  const PrPlaymodRenderSuite* render = nullptr;
  const PrPlaymodAudioSuite* audio = nullptr;
  const PrPlaymodDeviceControlSuite* device = nullptr;
  const PrVideoSegmentSuite* segments = nullptr;
  const PrPPixSuite* ppix = nullptr;
  PrPlayPrerollRecord preroll{};
  PrTicks position = 0;
  bool playing = false;
  bool active = false;
  bool scrubbing = false;
  float speed = 1.0f;
  HMODULE asio = nullptr;
  void (*asioPause)() = nullptr;
};

struct SuiteRef {
  const char* name;
  int32_t version;
};
// Entry i names the suite whose pointer is slot i in both OpenPlayer and ClosePlayer. A suite
// added here needs the same index in both slot arrays and a higher bound in both loops, or a suite
// would be released under another's name.
const SuiteRef kHeld[] = {{kPrPlaymodRenderSuite, kPrPlaymodRenderSuiteVersion},
                          {kPrPlaymodAudioSuite, kPrPlaymodAudioSuiteVersion},
                          {kPrPlaymodDeviceControlSuite, kPrPlaymodDeviceControlSuiteVersion},
                          {kPrVideoSegmentSuite, kPrVideoSegmentSuiteVersion},
                          {kPrPPixSuite, kPrPPixSuiteVersion}};

PrBasicSuite* BasicOf(PrStandardParms* s) { return s ? sample::Basic(s->funcs) : nullptr; }

// The new Player is stored in *where before any suite is requested, so the caller holds it even
// when the result is playmod_ErrFailed. With a null where or no basic suite nothing is allocated.
PrResult OpenPlayer(PrStandardParms* std, void** where, int32_t playerId, int32_t timelineId,
                    PrFrameRate rate, int32_t width, int32_t height) {
  PrBasicSuite* b = BasicOf(std);
  if (!where || !b) return playmod_ErrFailed;
  auto* p = new Player();
  *where = p;
  p->std = std;
  p->playerId = playerId;
  p->timelineId = timelineId;
  p->width = width;
  p->height = height;
  // Addresses of the suite fields, in kHeld order, so that one loop can fill them all.
  const void** slots[] = {
      reinterpret_cast<const void**>(&p->render), reinterpret_cast<const void**>(&p->audio),
      reinterpret_cast<const void**>(&p->device), reinterpret_cast<const void**>(&p->segments),
      reinterpret_cast<const void**>(&p->ppix)};
  // One missing suite makes the final result a failure but does not end the loop; the remaining
  // suites are still acquired.
  PrResult result = 0;
  for (int i = 0; i < 5; ++i) {
    if (b->acquireSuite(kHeld[i].name, kHeld[i].version, slots[i]) != 0) result = playmod_ErrFailed;
  }
  // Needed just for the length of a frame, so it is released at once and stays out of kHeld. If it
  // can't be acquired, ticksPerFrame stays 0 and GetPos will not advance.
  const PrLegacySuite* legacy = nullptr;
  if (b->acquireSuite(kPrLegacySuite, kPrLegacySuiteVersion, reinterpret_cast<const void**>(&legacy)) == 0) {
    legacy->ticksPerFrame(rate.value, rate.divisor, &p->ticksPerFrame);
    b->releaseSuite(kPrLegacySuite, kPrLegacySuiteVersion);
  } else {
    result = playmod_ErrFailed;
  }
  // The outside ASIO output, paused while the card plays the sound.
  p->asio = LoadLibraryA("TarnfellASIO.dll");
  // An absent library is no failure. It stays loaded only if both functions are found and the
  // output reports that it is started; otherwise both fields return to null. A non-null asioPause
  // therefore implies a loaded library, which is what lets Preroll test the pointer alone.
  if (p->asio) {
    auto started = reinterpret_cast<BOOLEAN (*)()>(
        reinterpret_cast<void*>(GetProcAddress(p->asio, "_TF_ASIOIsStarted@0")));
    p->asioPause =
        reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(p->asio, "_TF_ASIOPause@0")));
    if (!started || !p->asioPause || !started()) {
      FreeLibrary(p->asio);
      p->asio = nullptr;
      p->asioPause = nullptr;
    } else {
      p->asioPause();
    }
  }
  return result;
}

// Releases only the slots that hold a pointer, so a Player whose open partly failed can be closed
// too. The Player is gone afterwards and the host must not pass it again.
PrResult ClosePlayer(Player* p) {
  if (!p) return playmod_ErrFailed;
  // This is the std stored at open, not the one passed with the Close selector, so that pointer
  // has to stay valid for as long as the Player lives.
  PrBasicSuite* b = BasicOf(p->std);
  const void* slots[] = {p->render, p->audio, p->device, p->segments, p->ppix};
  for (int i = 0; i < 5; ++i) {
    // Slot 4 is the PPix suite; skipping it leaves one acquire without its release.
    if (i == 4 && sample::Leak("suite")) continue;
    if (slots[i] && b) b->releaseSuite(kHeld[i].name, kHeld[i].version);
  }
  if (p->asio) FreeLibrary(p->asio);
  delete p;
  return 0;
}

// Frees a property text through the host.
void FreeText(Player* p, char* text) {
  if (text) p->std->funcs->memory->disposePtr(text);
}

// Walks the timeline's node tree as a playback module does: every segment's
// node, its children and their properties.
void WalkNode(Player* p, PrNodeID node, int depth) {
  char type[256] = {};
  PrNodeHash hash{};
  p->segments->getNodeInfo(node, type, &hash);
  int32_t ops = 0, children = 0;
  p->segments->getOperatorCount(node, &ops);
  static const char* kProps[] = {"MediaNode::MediaInstanceString", "MediaNode::NestedSequenceTimelineID",
                                 "ClipNode::FrameHoldAtTime"};
  // The texts are not looked at; asking for them and giving them back is the whole exercise. A
  // text exists to be freed only when the call returns 0.
  for (const char* prop : kProps) {
    char* text = nullptr;
    if (p->segments->getNodeProperty(node, prop, &text) == 0) FreeText(p, text);
  }
  p->segments->getChildCount(node, &children);
  // The root has depth 0 and nodes at depth 8 are still visited, but not their children, so the
  // recursion covers at most nine levels. A count that was never written stays 0 and skips the
  // loop.
  for (int32_t j = 0; j < children && depth < 8; ++j) {
    PrNodeID child = 0;
    if (p->segments->acquireChild(node, j, &child) != 0) continue;
    WalkNode(p, child, depth + 1);
    // The child is released only after its own subtree has been walked, so one handle per level is
    // held on the way down.
    p->segments->releaseNode(child);
  }
}

// Returns 0 even without the segment suite or when the timeline can't be acquired, so
// VideoSequenceHasChanged never reports a failure.
PrResult Walk(Player* p) {
  PrSegmentsID segs = 0;
  if (!p->segments || p->segments->acquireSegments(p->timelineId, &segs) != 0) return 0;
  int32_t count = 0;
  p->segments->getSegmentCount(segs, &count);
  for (int32_t i = 0; i < count; ++i) {
    PrTicks start, end, offset;
    PrNodeHash hash;
    // Nothing has been acquired for this segment yet, so skipping it here or after a failed
    // acquireNode leaves nothing to release.
    if (p->segments->getSegment(segs, i, &start, &end, &offset, &hash) != 0) continue;
    PrNodeID node = 0;
    if (p->segments->acquireNode(&hash, &node) != 0) continue;
    WalkNode(p, node, 0);
    p->segments->releaseNode(node);
  }
  p->segments->releaseSegments(segs);
  return 0;
}

// Renders one picture at the player's full size and gives it back without displaying it. It
// returns quietly when the render or PPix suite is missing, so callers need no test of their own.
void ShowFrame(Player* p, PrTicks time) {
  if (!p->render || !p->ppix) return;
  uint32_t formats[] = {PrPixelFormat("bgra"), PrPixelFormat("v210")};
  PrRect r{0, 0, p->width, p->height};
  PrPixelsHandle pix = nullptr;
  // A result of 0 with a null picture is also possible as far as this test goes, so both are
  // checked before the pixels are requested. The picture is then this module's to dispose.
  if (p->render->renderFrame(p->playerId, time, &pix, formats, 2, &r, 1, 2, 2, -1, 1) == 0 && pix) {
    char* data = nullptr;
    p->ppix->getPixels(pix, PrPixelsReadOnly, &data);
    if (!sample::Leak("picture")) p->ppix->dispose(pix);
  }
}

// Nothing checks that T fits the selector; the case must name the record type the host passes. A
// zero param becomes a null pointer, which the cases test before use.
template <class T>
T* Rec(intptr_t param) {
  return reinterpret_cast<T*>(param);
}

}  // namespace

// The meaning of player depends on the selector: Open and NewList get the address that receives
// the new Player, GetIndFormat gets a format record, and the others get the Player itself. The
// first switch handles those special uses and the selectors that work without a player, so p must
// not be followed there except by Close. The second switch runs only with a non-null p.
extern "C" PrResult xPlayEntry(int32_t selector, PrStandardParms* std, void* player, intptr_t param) {
  Player* p = static_cast<Player*>(player);
  switch (selector) {
    case playmod_Startup:
      // Exactly 36 characters are copied, without a terminator, and only for hosts with interface
      // version 800 or later.
      if (std && std->interfaceVersion >= 800 && param)
        std::memcpy(Rec<char>(param), "00000000-SAMP-LE00-PLAY-BACK00000000", 36);
      if (sample::Leak("block") && std) std->funcs->memory->newPtr(64);
      return 0;
    case playmod_Shutdown:
      return 0;
    case playmod_Open: {
      auto* r = Rec<PrPlayOpenRecord>(param);
      // This record holds the rate through a pointer, hence the extra test; the NewList record
      // holds the rate itself.
      if (!r || !r->frameRate) return playmod_ErrFailed;
      return OpenPlayer(std, static_cast<void**>(player), r->playerId, r->timelineId, *r->frameRate, r->width,
                        r->height);
    }
    case playmod_NewList: {
      auto* r = Rec<PrPlayNewListRecord>(param);
      if (!r) return playmod_ErrFailed;
      return OpenPlayer(std, static_cast<void**>(player), r->playerId, r->timelineId, r->frameRate, r->width,
                        r->height);
    }
    case playmod_Close:
      return ClosePlayer(p);
    case playmod_GetIndFormat: {
      auto* r = static_cast<PrPlayFormatRecord*>(player);
      if (!r) return playmod_ErrFailed;
      r->subType = PrFourCC("TRmv");
      r->classId = PrFourCC("TARN");
      r->features = 4;
      r->version = 800;
      // param is the index, and index 0 is the only format. For a higher index the fields above
      // are already written, but the result tells the host that the list has ended.
      if (param != 0) return playmod_BadFormatIndex;
      r->fileType = PrFourCC("MooV");
      r->isDefault = 1;
      r->supportMask = 520320;
      return 0;
    }
    case playmod_GetFilePrefs: {
      auto* r = Rec<PrPlaySettingsRecord>(param);
      if (!r || !std) return 0;
      // An existing block is kept as it is. A new one comes from the host's allocator and is left
      // in the record for the host; its 28 bytes are the seven 32-bit defaults.
      if (!r->filePrefs) {
        r->filePrefs = std->funcs->memory->newPtr(28);
        if (!r->filePrefs) return 0;
        static const int32_t kDefaults[7] = {0x12345678, 0, 0, 0, 1, 1, 1};
        std::memcpy(r->filePrefs, kDefaults, 28);
      }
      return playmod_PrefsChanged;
    }
    case playmod_GetAudioInfo: {
      auto* r = Rec<PrPlayAudioInfo>(param);
      if (!r) return playmod_ErrFailed;
      r->channelCount = 2;
      r->audioFlags = 1;
      const char16_t name[] = u"Sample Player";
      // The size includes the terminator: 14 units of two bytes, 28 bytes in all.
      std::memcpy(r->playerName, name, sizeof name);
      return 0;
    }
    case playmod_GetAudioChannelInfo: {
      auto* r = Rec<PrPlayAudioChannelInfo>(param);
      if (!r) return playmod_ErrFailed;
      if (!r->nameGiven) {
        char16_t name[] = u"Out 0";
        // Replaces the digit with a number counted from 1: index 0 gives "Out 1" and 7 gives "Out
        // 8". The mask keeps it to one digit, so index 8 gives "Out 1" again.
        name[4] = char16_t(u'1' + (r->channelIndex & 7));
        std::memcpy(r->channelName, name, sizeof name);
      }
      return 0;
    }
    default:
      break;
  }
  if (!p) return playmod_Unsupported;  // every other selector needs a player
  switch (selector) {
    case playmod_GetInfo:
    case playmod_PlayIdle:
    case playmod_UpdateMarkers:
    case playmod_SetQuality:
    case playmod_SetDisplayMode:
    case playmod_PushPlayerSettings:
    case playmod_EnableDynamicPlayback:
      return 0;
    case playmod_SetDisp:
    case playmod_AdornSafeAreas:
    case playmod_SetView:
      return param ? 0 : playmod_ErrFailed;
    case playmod_Update:
      ShowFrame(p, p->position);
      return 0;
    case playmod_SetFilePrefs:
      return 0;
    case playmod_Stop:
      if (p->audio) p->audio->stop(p->playerId);
      // The position is left alone, so GetPos goes on reporting the place that was reached.
      p->playing = false;
      return 0;
    case playmod_Activate: {
      auto* r = Rec<PrPlayActivateRecord>(param);
      if (!r) return playmod_ErrFailed;
      p->active = r->activate != 0;
      return 0;
    }
    case playmod_SetPos: {
      auto* t = Rec<PrTicks>(param);
      if (!t) return playmod_ErrFailed;
      p->position = *t;
      ShowFrame(p, p->position);
      return 0;
    }
    case playmod_Step: {
      auto* t = Rec<PrTicks>(param);
      if (!t) return playmod_ErrFailed;
      p->position += *t;
      ShowFrame(p, p->position);
      return 0;
    }
    case playmod_GetPos: {
      auto* r = Rec<PrPlayPosition>(param);
      if (!r) return playmod_ErrFailed;
      // Each query while playing moves one frame on. With 100 ticks per frame, a start at 0 and a
      // preroll outTime of 250, the answers are 100, 200 and 300, and the third one also reports
      // that playback has ended. The end comes from the preroll record, not from the outTime given
      // to Play.
      if (p->playing && p->ticksPerFrame > 0) {
        p->position += p->ticksPerFrame;
        if (p->position >= p->preroll.outTime) p->playing = false;
      }
      r->position = p->position;
      r->playing = p->playing ? 1 : 0;
      return 0;
    }
    case playmod_Preroll: {
      auto* r = Rec<PrPlayPrerollRecord>(param);
      if (!r) return playmod_ErrFailed;
      // Copied whole because Play and GetPos read it after this call has returned.
      p->preroll = *r;
      // With the flag cleared, a later LeaveScrub does not call endAudio on the audio prepared
      // below.
      p->scrubbing = false;
      if (p->asioPause) p->asioPause();
      if (r->exportFlag && r->exportDevice && p->device) {
        // The device is armed only after a successful seek; a non-zero result from either ends the
        // preroll before audio is prepared.
        if (p->device->seek(r->exportDevice) || p->device->arm(r->exportDevice)) return playmod_ErrFailed;
      }
      return p->audio ? p->audio->prepare(p->playerId, 0, nullptr) : playmod_ErrFailed;
    }
    case playmod_Play: {
      auto* r = Rec<PrPlayRecord>(param);
      if (!r || !p->audio) return playmod_ErrFailed;
      if (p->preroll.exportFlag && p->preroll.exportDevice && p->device) {
        // The device starts recording before the audio starts, and a refusal ends Play with the
        // playing flag untouched.
        if (p->device->record(p->preroll.exportDevice)) return playmod_ErrFailed;
        // The start field of the print, from the device-control plug-in.
        HMODULE dev = LoadLibraryA("PrSampleDevice.prm");
        if (dev) {
          auto get = reinterpret_cast<BOOL (*)(uint32_t*)>(
              reinterpret_cast<void*>(GetProcAddress(dev, "_TFDeviceGetStartPlayFC@4")));
          uint32_t field = 0;
          // The message is optional: without the plug-in, its function or a true result, playback
          // goes on without it.
          if (get && get(&field)) {
            char text[64];
            std::snprintf(text, sizeof text, "play starts at field %u", field);
            sample::Post(std->funcs, text);
          }
          FreeLibrary(dev);
        }
      }
      // The times come from the Play record but the loop flag from the earlier preroll. Range and
      // position are set before start.
      PrPlayRange range{r->inTime, r->outTime, r->startTime, p->preroll.loop};
      p->audio->setRange(p->playerId, &range, 0);
      p->audio->setPosition(p->playerId, r->startTime, 0);
      PrResult result = p->audio->start(p->playerId, &range, p->speed, 0, 0);
      float* channels[2] = {nullptr, nullptr};
      float buffer[2][64];
      channels[0] = buffer[0];
      channels[1] = buffer[1];
      // Pulls one block of 64 samples for two channels into the stack buffer, where it is dropped.
      p->audio->getNextSamples(p->playerId, nullptr, channels, 64);
      p->position = r->startTime;
      p->playing = true;
      return result;
    }
    case playmod_SetPlaybackSpeed: {
      auto* s = Rec<float>(param);
      if (!s) return playmod_ErrFailed;
      float rounded = std::round(*s);
      // Speeds are whole numbers and never 0, the sign deciding the direction: 0.4 rounds to 0 and
      // becomes 1, -0.3 becomes -1, and 2.5 rounds to 3.
      if (rounded == 0) rounded = *s < 0 ? -1.0f : 1.0f;
      if (rounded == p->speed) {
        *s = rounded;
        // The caller's value is corrected even when nothing changes: asking for 1.2 at speed 1
        // writes back 1 and leaves the audio suite alone.
        return playmod_SpeedUnchanged;
      }
      p->speed = *s = rounded;
      return p->audio ? p->audio->setSpeed(p->playerId, rounded) : playmod_ErrFailed;
    }
    case playmod_EnterScrub:
      // The flag pairs each scrub prepare with one endAudio, so a repeated EnterScrub, or a
      // LeaveScrub without an enter, does nothing.
      if (!p->scrubbing && p->audio) {
        p->scrubbing = true;
        p->audio->prepare(p->playerId, 1, nullptr);
      }
      return 0;
    case playmod_LeaveScrub:
      if (p->scrubbing && p->audio) {
        p->scrubbing = false;
        p->audio->endAudio(p->playerId);
      }
      return 0;
    case playmod_PutFrame: {
      auto* r = Rec<PrPlayPutFrameRecord>(param);
      PrRect bounds{};
      if (r && p->ppix) p->ppix->getBounds(r->frame, &bounds);
      // The frame is only measured; the host is told it was not shown, whatever the record holds.
      return playmod_FrameNotShown;
    }
    case playmod_PutFrameRequest: {
      auto* r = Rec<PrPlayFrameFormats>(param);
      if (!r) return playmod_ErrFailed;
      r->pixelFormats[0] = PrPixelFormat("v210");
      r->pixelFormats[1] = PrPixelFormat("bgra");
      r->pixelFormatCount = 2;
      r->width = p->width;
      r->height = p->height;
      return 0;
    }
    case playmod_SetVideoDisplayType: {
      auto* r = Rec<PrPlayDisplayType>(param);
      if (!r) return playmod_ErrFailed;
      // Any other display type draws one 4 by 4 scope into a stack buffer. The scope suite is
      // acquired and released within this case, so ClosePlayer need not know of it.
      if (r->displayType != 8 && r->displayType != 9 && r->displayType != 10) {
        PrBasicSuite* b = BasicOf(p->std);
        const PrScopeRenderSuite* scope = nullptr;
        if (b && b->acquireSuite(kPrScopeRenderSuite, kPrScopeRenderSuiteVersion,
                                 reinterpret_cast<const void**>(&scope)) == 0) {
          uint32_t pixels[16] = {};
          PrRect rect{0, 0, 4, 4};
          PrFloatRect src{0, 0, 4, 4};
          scope->renderScope(&rect, 16, pixels, &src, PrPixelFormat("bgra"), r, nullptr, &rect);
          b->releaseSuite(kPrScopeRenderSuite, kPrScopeRenderSuiteVersion);
        }
      }
      return 0;
    }
    case playmod_VideoSequenceHasChanged:
      return Walk(p);
    case playmod_GetRTStatusForTime: {
      auto* r = Rec<PrPlayRTStatus>(param);
      if (!r) return playmod_ErrFailed;
      r->status = 0;
      // The answer holds for a single frame from the time asked about.
      r->runEnd = r->time + p->ticksPerFrame;
      return 0;
    }
    default:
      return playmod_Unsupported;
  }
}
