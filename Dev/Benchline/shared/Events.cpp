/*
 * Turns event numbers into readable text, passes events from a source to its listeners, and keeps
 * the locked count behind shared objects. A notify call runs the listeners one after another and
 * returns when the last has finished. Counting is separate from that: each change of the count
 * takes the object's own event as a lock, and a release that leaves nothing deletes the object.
 */
#include "Events.h"

#include <algorithm>

// The texts are string literals, so the caller may keep the pointer and must not free it.
const char* eventKindName(int kind) {
  switch (kind) {
    case EVENT_DECK_TIMECODE:
      return "deck time code";
    case EVENT_DECK_STATUS:
      return "deck status";
    case EVENT_DECK_POLLED:
      return "deck polled";
    case EVENT_DECK_EDIT_PRESET:
      return "deck edit preset";
    case EVENT_JOG_PRESS:
      return "jog press";
    case EVENT_JOG_RELEASE:
      return "jog release";
    case EVENT_JOG_TICK:
      return "jog tick";
    case EVENT_SLIDER_MOVED:
      return "slider moved";
    case EVENT_SLIDER_RELEASED:
      return "slider released";
    case EVENT_FEEDER:
      return "play-list feeder";
    case EVENT_BATCH_FOCUS:
      return "batch focus clip";
    case EVENT_PLAYLIST_CHANGED:
      return "play list changed";
    case EVENT_VIDEO_MODE_CHOSEN:
      return "video mode chosen";
    case EVENT_CARD_CHOSEN:
      return "card chosen";
    case EVENT_LINK_CHANGED:
      return "link changed";
    case EVENT_BIN_DROP:
      return "bin drop";
    case EVENT_BIN_FOCUS:
      return "bin focus";
    case EVENT_BIN_REORDER:
      return "bin reorder";
    default:
      return "unknown";
  }
}

Evoker::EventInfo::~EventInfo() = default;

Evoker::~Evoker() = default;

void Evoker::addListener(Listener* listener) {
  if (listener != nullptr) m_listeners.push_back(listener);
}

bool Evoker::removeListener(Listener* listener) {
  auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
  if (it == m_listeners.end()) return false;
  m_listeners.erase(it);
  return true;
}

bool Evoker::hasListener(Listener* listener) {
  return std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end();
}

// A listener appended by a callback goes to the end of the list and so still receives this same
// event.
void Evoker::notify(EventInfo* event) {
  // The next node is read after the listener has returned.
  for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) (*it)->onEvent(event);
}

bool Evoker::hasListeners() { return !m_listeners.empty(); }

Listener::~Listener() = default;

RefCounter::RefCounter() { m_lock = CreateEventA(nullptr, FALSE, TRUE, nullptr); }

RefCounter::RefCounter(const RefCounter&) : RefCounter() {}

RefCounter::~RefCounter() {
  if (m_lock != nullptr) CloseHandle(m_lock);
}

LONG RefCounter::addRef(LONG n) { return adjustCount(n); }

// The wait consumes the signal, so a second thread blocks here until SetEvent restores it.
LONG RefCounter::adjustCount(LONG delta) {
  WaitForSingleObject(m_lock, INFINITE);
  const LONG count = m_count += delta;
  SetEvent(m_lock);
  return count;
}

LONG RefCounter::release(LONG n) {
  WaitForSingleObject(m_lock, INFINITE);
  const LONG count = m_count -= n;
  SetEvent(m_lock);
  // The lock is given back first because the destructor closes its handle. From a count of 2,
  // release(1) leaves 1 and the object stays; the next leaves 0 and deletes it. The local count is
  // returned since m_count is gone by then.
  if (count <= 0) delete this;
  return count;
}
