// The deck's last reported status, time code and edit preset, kept for the
// deck window: a listener of the deck observer that posts the window a
// message only when something it shows changed. The observer's thread writes
// and the user-interface thread reads, under a small lock.
#pragma once

#include <windows.h>

#include <mutex>

#include "DeckController.h"
#include "Events.h"

class DeckState : public Listener {
 public:
  // wParam bits of the posted message.
  static constexpr WPARAM TIMECODE_CHANGED = 1;
  static constexpr WPARAM STATUS_CHANGED = 2;
  static constexpr WPARAM ALL_CHANGED = WPARAM(-1);

  struct Snapshot {
    DeckStatus status;
    DWORD timecode = 0;  // packed BCD, frames in the low byte
    bool statusValid = false;
    DWORD editPreset = 0;
    BYTE statusByte(int i) const { return reinterpret_cast<const BYTE*>(&status)[i]; }
  };

  void onEvent(Evoker::EventInfo* event) override;
  void postUpdate();
  void setTarget(HWND window, UINT message);
  Snapshot snapshot() const;

 private:
  void post(WPARAM what);

  mutable std::mutex m_lock;
  Snapshot m_state;
  HWND m_window = nullptr;
  UINT m_message = 0;
};
