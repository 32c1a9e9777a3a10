/*
 * Holds the state all players of the process share: preferences, two large frame buffers with
 * their locks, the still frame and the audio block. Each lives in a function-local static, created
 * on first use and reached by reference. moduleStartup() must run before a player needs the
 * buffers, because it allocates them and points the still frame at its memory; moduleShutdown()
 * undoes this. The selector names serve only the log.
 */
#include "PlayModule.h"

#include <string.h>

#include <array>
#include <string>

#include "DebugLog.h"
#include "GlobalUtils.h"
#include "PlaybackPrefs.h"

namespace {

bool g_started = false;

uint8_t* allocateFrameBuffer() {
  return static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kFrameBufferBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void freeFrameBuffer(SharedFrameBuffer& buffer) {
  // MEM_RELEASE requires a size of 0 and frees the whole reservation. The lock is deleted too, so
  // no thread may hold it or wait on it here.
  if (buffer.data != nullptr) VirtualFree(buffer.data, 0, MEM_RELEASE);
  buffer.data = nullptr;
  delete buffer.lock;
  buffer.lock = nullptr;
}

// Fills in only what is missing, so a second start-up keeps the existing memory and lock. The
// memory may stay null when VirtualAlloc fails, while the lock exists all the same.
void allocate(SharedFrameBuffer& buffer) {
  if (buffer.data == nullptr) buffer.data = allocateFrameBuffer();
  if (buffer.lock == nullptr) buffer.lock = new EventLock();
}

// The names of selector values 1 to 81, entry v - 1 for value v.
const std::array<std::string, 81>& selectorNames() {
  static const std::array<std::string, 81> names = [] {
    std::array<std::string, 81> table;
    // Every entry first gets its numbered name, then the known ones overwrite theirs: value 7
    // stays "playmod_Unknow_7", while value 3 replaces entry 2 with "playmod_Open".
    for (int v = 1; v <= 81; ++v) table[size_t(v - 1)] = "playmod_Unknow_" + std::to_string(v);
    const std::pair<int, const char*> named[] = {
        {1, "playmod_Startup"},
        {2, "playmod_Shutdown"},
        {3, "playmod_Open"},
        {4, "playmod_GetInfo"},
        {5, "playmod_SetDisp"},
        {6, "playmod_Update"},
        {10, "playmod_Stop"},
        {11, "playmod_PlayIdle"},
        {12, "playmod_Close"},
        {14, "playmod_GetIndFormat"},
        {21, "playmod_NewList"},
        {34, "playmod_GetFilePrefs"},
        {45, "playmod_UpdateMarkers"},
        {46, "playmod_SetFilePrefs"},
        {49, "playmod_PutFrame"},
        {53, "playmod_SetQuality"},
        {54, "playmod_SetPlaybackSpeed"},
        {55, "playmod_Play"},
        {56, "playmod_SetPos"},
        {57, "playmod_GetPos"},
        {59, "playmod_Step"},
        {60, "playmod_Preroll"},
        {61, "playmod_AdornSafeAreas"},
        {62, "playmod_Activate"},
        {63, "playmod_EnterScrub"},
        {64, "playmod_LeaveScrub"},
        {65, "playmod_SetView"},
        {66, "playmod_SetDisplayMode"},
        {67, "playmod_PutFrameRequest"},
        {69, "playmod_SetVideoDisplayType"},
        {70, "playmod_DisplayMoving"},
        {71, "playmod_DisplayChanged"},
        {74, "playmod_GetAudioInfo"},
        {75, "playmod_GetAudioChannelInfo"},
        {76, "playmod_PushPlayerSettings"},
        {77, "playmod_EnableDynamicPlayback"},
        {78, "playmod_AllowSetPositionDuringPlayback"},
        {79, "playmod_VideoSequenceHasChanged"},
        {80, "playmod_GetRTStatusForTime"},
        {81, "playmod_SelectorsForceSize"},
    };
    for (const auto& [value, name] : named) table[size_t(value - 1)] = name;
    return table;
  }();
  return names;
}

}  // namespace

PlaybackPrefs& currentPlaybackPrefs() {
  static PlaybackPrefs prefs = kDefaultPlaybackPrefs;
  return prefs;
}

SharedFrameBuffer& scaleBuffer() {
  static SharedFrameBuffer buffer;
  return buffer;
}

SharedFrameBuffer& stillFrameBuffer() {
  static SharedFrameBuffer buffer;
  return buffer;
}

VideoRes& stillFrame() {
  static VideoRes frame;
  return frame;
}

PlaybackAudioInfo& playbackAudioInfo() {
  static PlaybackAudioInfo info;
  return info;
}

void moduleStartup(int32_t interfaceVersion, char* identifier) {
  // The size less one leaves out the terminator, so exactly 36 characters are written and the
  // host's buffer needs no room for a 37th.
  if (interfaceVersion >= 800 && identifier != nullptr)
    memcpy(identifier, kModuleIdentifier, sizeof(kModuleIdentifier) - 1);
  GlobalUtils::init();
  allocate(scaleBuffer());
  allocate(stillFrameBuffer());
  // The memory belongs to stillFrameBuffer(), so the frame must not free it. A failed allocation
  // gives a size of 0 to match the null pointer.
  stillFrame().ownsBuffer = false;
  stillFrame().buffer = stillFrameBuffer().data;
  stillFrame().bufferBytes = stillFrameBuffer().data != nullptr ? kFrameBufferBytes : 0;
  g_started = true;
  char folder[2] = {};
  // Only the presence of a non-empty value matters. If it does not fit the two bytes, the call
  // returns the size needed, which is also above 0.
  if (moduleDebugLog() == nullptr && GetEnvironmentVariableA("TARNFELL_LOG", folder, sizeof folder) > 0) {
    if (DebugLog* log = DebugLog::create("c:\\TFCS4PlaybackLog.txt", 0, true)) {
      setModuleDebugLog(log);
      logPrint("TFPlayback.prm started, host interface version %d\n", interfaceVersion);
      logModuleVersion("TFPlayback.prm");
      logSiblingModules();
    }
  }
}

void moduleShutdown() {
  // The still frame lets go of the memory before it is freed, so it never points at released
  // pages.
  stillFrame().buffer = nullptr;
  stillFrame().bufferBytes = 0;
  freeFrameBuffer(scaleBuffer());
  freeFrameBuffer(stillFrameBuffer());
}

bool moduleStarted() { return g_started; }

const char* selectorName(int32_t selector) {
  if (selector < 1 || selector > 81) return nullptr;
  // The table is static and does not change once built, so the returned pointer stays valid after
  // the call.
  return selectorNames()[size_t(selector - 1)].c_str();
}
