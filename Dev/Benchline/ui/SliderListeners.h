// Listeners that turn a slider's position events into actions: the deck
// window's shuttle lever drives the tape deck, and a position slider has the
// play-list feeder show the frame under it.
#pragma once

#include "Events.h"

class VTRControllerV;
class SCSIWorker;

// Slider values run 0 to 100 with the tape at rest at 50: one away steps a
// frame, up to 25 away plays at variable speed, further shuttles.
class ShuttleControl : public Listener {
 public:
  explicit ShuttleControl(VTRControllerV* deck) : m_deck(deck) {}
  void onEvent(Evoker::EventInfo* event) override;

 private:
  VTRControllerV* m_deck;  // not owned
};

class SliderControl : public Listener {
 public:
  void onEvent(Evoker::EventInfo* event) override;
  void setTarget(SCSIWorker* target) { m_target = target; }
  SCSIWorker* target() const { return m_target; }
  void setEnabled(bool enabled) { m_enabled = enabled; }
  bool enabled() const { return m_enabled; }

 private:
  SCSIWorker* m_target = nullptr;  // not owned
  bool m_enabled = true;
};
