// A sample playback module that attaches the card when the host activates
// it, through the core device library and the driver stack below it.
#include <Loomset3.h>
#include <premiere/playmod.h>

#include <cstdio>

#include "sample_common.h"

namespace {

// Keeps card 1 attached while the host has a player active. Open stores a new Player through the
// host's pointer, and later calls receive it back as the player argument. Its device pointer is
// non-null just while a card is attached, so a repeated activate or deactivate does nothing.
struct Player {
  PrStandardParms* std = nullptr;
  CLoomset4* device = nullptr;
};

}  // namespace

extern "C" PrResult xPlayEntry(int32_t selector, PrStandardParms* std, void* player, intptr_t param) {
  Player* p = static_cast<Player*>(player);
  switch (selector) {
    case playmod_Startup:
    case playmod_Shutdown:
      return 0;
    case playmod_Open:
    case playmod_NewList:
      // Here player is the address of a slot to fill, not a Player, so p must not be dereferenced
      // in this case.
      if (!player) return playmod_ErrFailed;
      *static_cast<void**>(player) = new Player{std};
      return 0;
    case playmod_Close:
      // A close without a prior deactivate still has to detach and destroy the device before the
      // Player goes.
      if (p && p->device) {
        p->device->device_detach();
        LoomsetDestroy(p->device);
      }
      delete p;
      return 0;
    case playmod_Activate: {
      auto* r = reinterpret_cast<PrPlayActivateRecord*>(param);
      if (!p || !r) return playmod_ErrFailed;
      char text[96];
      if (r->activate && !p->device) {
        p->device = LoomsetFactory4();
        int count = 0;
        // The order matters: each test relies on the one before it, and count is meaningful once
        // enumeration has succeeded. With count 0 the attach is not tried.
        if (!p->device || p->device->device_enumerate(&count) != 0 || count < 1 ||
            p->device->device_attach(1, 0) != 0) {
          if (p->device) LoomsetDestroy(p->device);
          p->device = nullptr;
          sample::Post(std->funcs, "no card to attach");
          return playmod_ErrFailed;
        }
        std::snprintf(text, sizeof text, "card 1 of %d attached, type %d", count,
                      p->device->has_video_cardtype(1));
        sample::Post(std->funcs, text);
      } else if (!r->activate && p->device) {
        p->device->device_detach();
        LoomsetDestroy(p->device);
        p->device = nullptr;
        sample::Post(std->funcs, "card detached");
      }
      return 0;
    }
    default:
      return p ? 0 : playmod_Unsupported;
  }
}
