// Events between the application's objects, and the reference counting by
// which list entries and open media files are shared between threads.
#pragma once

#include <windows.h>

#include <list>

class Listener;

// Kinds of event the application sends; the record each carries is named.
enum EventKind : int {
  EVENT_DECK_TIMECODE = 100,     // VTRObserver::TimeCodeEvent
  EVENT_DECK_STATUS = 101,       // VTRObserver::StatusEvent
  EVENT_DECK_POLLED = 102,       // Evoker::EventInfo
  EVENT_DECK_EDIT_PRESET = 103,  // VTRObserver::EditPresetEvent
  EVENT_JOG_PRESS = 141,         // CJog::AngleInfo
  EVENT_JOG_RELEASE = 142,
  EVENT_JOG_TICK = 143,
  EVENT_SLIDER_MOVED = 161,      // CFrameSlider::PosInfo
  EVENT_SLIDER_RELEASED = 162,   // CFrameSlider::PosInfo
  EVENT_FEEDER = 184,            // SCSIWorker::SCSIEvent
  EVENT_BATCH_FOCUS = 189,       // BatchGetClip::FocusClip
  EVENT_PLAYLIST_CHANGED = 241,  // PlayList::PlayListEvent
  EVENT_VIDEO_MODE_CHOSEN = 251,
  EVENT_CARD_CHOSEN = 252,
  EVENT_LINK_CHANGED = 253,
  EVENT_BIN_DROP = 501,     // CBinView::UIDropClipEvent
  EVENT_BIN_FOCUS = 502,    // CBinView::UIBinViewEvent
  EVENT_BIN_REORDER = 503,  // CBinView::UIBinViewEvent
};

const char* eventKindName(int kind);

// An event source: hands each event to its listeners in registration order,
// on the sender's thread. It has no lock: a source and its listeners are used
// from one thread at a time.
class Evoker {
 public:
  // The record every event carries; built on the sender's stack and valid only
  // during Evoker::notify.
  class EventInfo {
   public:
    explicit EventInfo(int kind_) : kind(kind_) {}
    virtual ~EventInfo();
    INT32 kind;
  };

  Evoker() = default;
  Evoker(const Evoker&) = delete;
  Evoker& operator=(const Evoker&) = delete;

  // Frees the list; nobody is told.
  virtual ~Evoker();
  // Appends a listener (null is ignored); one added twice is called twice.
  virtual void addListener(Listener* listener);
  // Removes the first entry of the listener; false when it has none.
  virtual bool removeListener(Listener* listener);
  virtual bool hasListener(Listener* listener);
  virtual void notify(EventInfo* event);
  virtual bool hasListeners();

 private:
  std::list<Listener*> m_listeners;  // not owned
};

// An event sink. It does not unregister itself: whoever added it removes it.
class Listener {
 public:
  virtual ~Listener();
  virtual void onEvent(Evoker::EventInfo* event) = 0;
};

// Intrusive reference count guarded by the object's own event. The object
// starts with no reference; the release that brings the count to 0 deletes it,
// on whichever thread that happens.
class RefCounter {
 public:
  RefCounter();
  // A copy is a new object: its own lock, no reference.
  RefCounter(const RefCounter&);
  RefCounter& operator=(const RefCounter&) = delete;

  virtual ~RefCounter();
  // Both answer the new count.
  virtual LONG addRef(LONG n);
  virtual LONG release(LONG n);

  LONG refCount() const { return m_count; }

 protected:
  // Adds delta under the lock and answers the new count; deletes nothing.
  LONG adjustCount(LONG delta);

 private:
  LONG m_count = 0;
  HANDLE m_lock = nullptr;  // auto-reset, signalled while nobody counts
};

// Holds one reference for as long as it points at the object.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(T* p) : m_p(p) {  // NOLINT: takes a reference, as assignment does
    if (m_p != nullptr) m_p->addRef(1);
  }
  RefPtr(const RefPtr& other) : RefPtr(other.m_p) {}
  RefPtr(RefPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~RefPtr() { reset(); }

  // The new object gains its reference before the old one loses its own, so
  // assigning a pointer to itself keeps the object.
  RefPtr& operator=(const RefPtr& other) { return assign(other.m_p); }
  RefPtr& operator=(T* p) { return assign(p); }
  RefPtr& operator=(RefPtr&& other) noexcept {
    if (this != &other) {
      T* old = m_p;
      m_p = other.m_p;
      other.m_p = nullptr;
      if (old != nullptr) old->release(1);
    }
    return *this;
  }

  void reset() {
    T* old = m_p;
    m_p = nullptr;
    if (old != nullptr) old->release(1);
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool operator==(const RefPtr& other) const { return m_p == other.m_p; }
  bool operator==(const T* p) const { return m_p == p; }

 private:
  RefPtr& assign(T* p) {
    if (p != nullptr) p->addRef(1);
    T* old = m_p;
    m_p = p;
    if (old != nullptr) old->release(1);
    return *this;
  }

  T* m_p = nullptr;
};
