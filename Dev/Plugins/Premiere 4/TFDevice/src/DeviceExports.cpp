// The four extra exports the playback and record modules bind by name. They
// run on those modules' threads while the host drives xDevice on its own:
// the fields they touch are atomics, and flag bits change by atomic or/and.
#include <tarn/exports.h>

#include <mutex>
#include <shared_mutex>

#include "DeviceState.h"

namespace {

// The state the exports reach; cleanup takes it away (waiting for an export
// still using it) before the state is freed.
std::atomic<DeviceState*> g_state{nullptr};
std::shared_mutex g_stateLock;

BOOL getSonyRS(TarnSonyRSHandle* handle) {
  if (handle == nullptr) return TRUE;
  std::shared_lock<std::shared_mutex> hold(g_stateLock);
  DeviceState* state = g_state.load();
  *handle = state != nullptr ? connectedDeck(*state) : nullptr;
  return TRUE;
}

void setHackFlag(uint8_t set, uint32_t bits) {
  std::shared_lock<std::shared_mutex> hold(g_stateLock);
  DeviceState* state = g_state.load();
  if (state == nullptr) return;
  // The playback module clears bit 1 each time it activates the card.
  if (!set && (bits & 1) != 0) state->cardChanged.store(1);
  if (bits == 0)
    state->hackFlag.store(0);
  else if (set)
    state->hackFlag.fetch_or(bits);
  else
    state->hackFlag.fetch_and(~bits);
}

void getPrerollSet(int16_t* preroll) {
  if (preroll == nullptr) return;
  std::shared_lock<std::shared_mutex> hold(g_stateLock);
  DeviceState* state = g_state.load();
  *preroll = state != nullptr && (state->hackFlag.load() & kHostPrerollAsked) != 0
                 ? int16_t(state->printPreroll.load())
                 : int16_t(2);
}

BOOL getStartPlayFC(uint32_t* fieldCount) {
  std::shared_lock<std::shared_mutex> hold(g_stateLock);
  DeviceState* state = g_state.load();
  if (state == nullptr || fieldCount == nullptr) return FALSE;
  *fieldCount = state->startPlayFieldCount.load();
  return TRUE;
}

}  // namespace

DeviceState* currentState() { return g_state.load(); }
void setCurrentState(DeviceState* state) {
  std::unique_lock<std::shared_mutex> hold(g_stateLock);
  g_state.store(state);
}

TarnSonyRSHandle connectedDeck(const DeviceState& state) {
  return state.connected.load() != 0 ? state.deck.load() : nullptr;
}

TARN_EXPORTS_BEGIN
TARN_EXPORT("_TFDeviceGetSonyRS@4", 0, getSonyRS)
TARN_EXPORT("_TFDeviceSetHackFlag@8", 0, setHackFlag)
TARN_EXPORT("_TFDeviceGetPrerollSet@4", 0, getPrerollSet)
TARN_EXPORT("_TFDeviceGetStartPlayFC@4", 0, getStartPlayFC)
TARN_EXPORTS_END
