/*
 * Compares each incoming deck event with the stored value and posts the window a message on a
 * difference. The message carries just the change bits; the window fetches the values with
 * snapshot(), so a late message still shows the newest state.
 */
#include "DeckState.h"

#include "DeckObserver.h"

void DeckState::onEvent(Evoker::EventInfo* event) {
  WPARAM what = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    switch (event->kind) {
      case EVENT_DECK_TIMECODE: {
        DWORD tc = static_cast<VTRObserver::TimeCodeEvent*>(event)->timecode;
        if (tc != m_state.timecode) {
          m_state.timecode = tc;
          what = TIMECODE_CHANGED;
        }
        break;
      }
      case EVENT_DECK_STATUS: {
        const DeckStatus& s = static_cast<VTRObserver::StatusEvent*>(event)->status;
        // The first block counts even when it is all zero, as the stored
        // one starts: it is what makes the REMOTE lamp meaningful.
        if (!m_state.statusValid || !(s == m_state.status)) {
          m_state.status = s;
          m_state.statusValid = true;
          what = STATUS_CHANGED;
        }
        break;
      }
      case EVENT_DECK_EDIT_PRESET: {
        DWORD preset = static_cast<VTRObserver::EditPresetEvent*>(event)->preset;
        if (preset != m_state.editPreset) {
          // The edit preset shares the status bit because the window redraws both in one pass.
          m_state.editPreset = preset;
          what = STATUS_CHANGED;
        }
        break;
      }
      default:
        break;
    }
  }
  // Posted after the guard's block has ended: post() takes the same mutex, which must not be
  // locked twice by one thread.
  if (what != 0) post(what);
}

void DeckState::postUpdate() { post(ALL_CHANGED); }

void DeckState::setTarget(HWND window, UINT message) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_window = window;
  m_message = message;
}

DeckState::Snapshot DeckState::snapshot() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_state;
}

void DeckState::post(WPARAM what) {
  HWND window;
  UINT message;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    window = m_window;
    message = m_message;
  }
  // With no target set the message is dropped but the state is kept; postUpdate() lets a window
  // attached later catch up.
  if (window != nullptr) ::PostMessageA(window, message, what, 0);
}
