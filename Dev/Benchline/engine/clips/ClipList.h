// Lists of clips: the bin, the play list, the lists deck processes receive
// and temporary lists. Entries are shared and reference-counted; the same
// entry may sit in several lists and goes when the last list releases it.
#pragma once

#include <windows.h>

#include <vector>

#include "Events.h"
#include "TimeCode.h"

class Clip;

// One entry (ClipList::ClipInfo).
class ClipListInfo : public RefCounter {
 public:
  // A new entry with no reference: its lengths computed, a fresh trim id,
  // and (unless the clip is offline) a time range in the clip's set 102.
  static ClipListInfo* create(Clip* clip);

  // A new lock and no reference; the flags start clear.
  ClipListInfo(const ClipListInfo& other);
  // Removes nothing from the clip: the entry's ranges stay until the clip
  // goes (copies share the trim id, and a trim id may equal a set's id).
  ~ClipListInfo() override;

  // Length in frames and in 48 kHz samples.
  void calcLength();

  INT64 startPosition() const { return INT64(UINT64(startPositionHigh) << 32 | startPositionLow); }
  void setStartPosition(INT64 position) {
    startPositionLow = DWORD(UINT64(position));
    startPositionHigh = DWORD(UINT64(position) >> 32);
  }

  Clip* clip = nullptr;  // not owned
  UINT32 trimId = 0;
  DWORD startPositionLow = 0;
  DWORD startPositionHigh = 0;
  DWORD flags = 0;  // bit 0 selected
  INT32 length = -1;
  INT32 audioLength = -1;
  // Written by the bin view at every paint.
  RECT rowRect = {0, 0, 0, 0};
  INT32 viewKind = 0;

 private:
  explicit ClipListInfo(Clip* clip_) : clip(clip_) {}
};

enum : DWORD { ENTRY_SELECTED = 0x1 };

// Sort keys.
enum : INT32 {
  SORT_NONE = 0,
  SORT_NAME = 1,
  SORT_REEL = 2,
  SORT_TIMECODE = 3,
  SORT_OFFLINE = 4,
  SORT_TRANSFER = 5,
};

class ClipList {
 public:
  using ClipInfo = ClipListInfo;

  ClipList() = default;
  ClipList(const ClipList&) = delete;
  ClipList& operator=(const ClipList&) = delete;
  // Releases every entry.
  virtual ~ClipList();
  // Called after every change of content or order; a plain list forgets its
  // sort key.
  virtual void changed();

  void add(ClipInfo* entry);
  ClipInfo* addClip(Clip* clip);
  // Before the index; at or past the end appends.
  ClipInfo* insertClip(size_t index, Clip* clip);
  void append(ClipList& other);
  // Every entry of the clip; true when any was removed.
  bool removeClip(Clip* clip);
  bool removeAt(size_t index);
  ClipInfo* findClip(Clip* clip);
  ClipInfo* at(size_t index) const { return m_entries[index]; }
  INT32 indexOf(ClipInfo* entry) const;
  size_t count() const { return m_entries.size(); }
  void resetPositions();
  void clear();
  // Takes the entry out at `from` and puts it in at `to` (counted without it).
  void move(size_t from, size_t to);
  // Ascending, or descending when asked again for the key it is sorted by
  // ascending.
  void sortBy(INT32 key);

  INT32 sortKey() const { return m_sortKey; }
  bool descending() const { return m_descending; }

  TimeCode inPoint;  // the play list's tape time code where play-out starts

 protected:
  INT32 m_sortKey = SORT_NONE;

 private:
  std::vector<ClipInfo*> m_entries;
  bool m_descending = false;
};

// A list that tells its listeners whenever its content changes (kind 241).
class PlayList : public ClipList, public Evoker {
 public:
  class PlayListEvent : public Evoker::EventInfo {
   public:
    PlayListEvent() : EventInfo(EVENT_PLAYLIST_CHANGED) {}
  };

  void changed() override { notifyChanged(); }
  void notifyChanged();
};
