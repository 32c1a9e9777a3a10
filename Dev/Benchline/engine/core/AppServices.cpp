/*
 * Passes the engine's requests to the one installed AppServices object, held in an atomic pointer.
 * Each call loads the pointer once, so the object tested is the object called even if another is
 * installed meanwhile. The object has to outlive calls already under way when it is removed.
 */
#include "AppServices.h"

#include <atomic>

namespace {
std::atomic<AppServices*> g_services{nullptr};
}

// The release store pairs with the acquire load in appServices(), so a thread that sees the
// pointer also sees the finished object.
void setAppServices(AppServices* services) { g_services.store(services, std::memory_order_release); }

AppServices* appServices() { return g_services.load(std::memory_order_acquire); }

void uiSetLevels(const unsigned int levels[8], int count) {
  if (AppServices* s = appServices()) s->setLevels(levels, count);
}

void uiSetSliderRange(INT64 frames, INT64 position, INT64 further) {
  if (AppServices* s = appServices()) s->setSliderRange(frames, position, further);
}

int uiPromptInsertTape(const std::string& reel) {
  AppServices* s = appServices();
  return s != nullptr ? s->promptInsertTape(reel) : IDCANCEL;
}

void uiPostRecorderUpdate() {
  if (AppServices* s = appServices()) s->postRecorderUpdate();
}

std::string cardTypeDisplayName(int cardType) {
  AppServices* s = appServices();
  return s != nullptr ? s->cardTypeDisplayName(cardType) : "Card";
}

std::string hdCardDisplayName(int subType) {
  AppServices* s = appServices();
  return s != nullptr ? s->hdCardDisplayName(subType) : "HD Card";
}

void uiSetMainWindowTitle(const std::string& title) {
  if (AppServices* s = appServices()) s->setMainWindowTitle(title);
}
