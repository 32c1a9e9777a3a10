/*
 * Both listeners take a moved slider's position from the event and pass it straight on, one as a
 * direction and speed around the rest point, the other as a frame number for its target to read.
 */
#include "SliderListeners.h"

#include <cstdlib>

#include "DeckController.h"
#include "Feeder.h"
#include "FrameSlider.h"

void ShuttleControl::onEvent(Evoker::EventInfo* event) {
  if (m_deck == nullptr || event == nullptr || event->kind != EVENT_SLIDER_MOVED) return;
  const INT64 p = static_cast<CFrameSlider::PosInfo*>(event)->position;
  const INT64 d = std::llabs(p - 50);
  const int direction = p > 50 ? 1 : 2;
  if (d == 0) {
    // The tape stands still without leaving play.
    m_deck->variable(1, BYTE(0), BYTE(0));
  } else if (d == 1) {
    m_deck->step(direction);
  } else if (d <= 25) {
    // Distances 2 to 25 give speeds 32 to 64, and the shuttle branch starts at 65 for distance 26,
    // so the two ranges meet without overlapping.
    m_deck->variable(direction, BYTE((d - 2) * 32 / 23 + 32), BYTE(0));
  } else {
    // The lever gives at most 102; a value from further out stays a byte.
    const INT64 speed = (d * 37 - 962) / 24 + 65;
    m_deck->shuttle(direction, BYTE(speed > 0xFF ? 0xFF : speed), BYTE(0));
  }
}

void SliderControl::onEvent(Evoker::EventInfo* event) {
  if (!m_enabled || m_target == nullptr || event == nullptr || event->kind != EVENT_SLIDER_MOVED) return;
  const UINT64 position = UINT64(static_cast<CFrameSlider::PosInfo*>(event)->position);
  m_target->readAFrame(DWORD(position), DWORD(position >> 32));
}
