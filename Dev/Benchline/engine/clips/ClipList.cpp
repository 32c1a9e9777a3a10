/*
 * Keeps ordered lists of reference-counted entries for clips and works out each entry's length in
 * frames and in audio samples. Creating an entry for an online clip also files a copy of its IN
 * and OUT points in the clip's attribute tree, under the entry's new trim id. A list holds one
 * reference on an entry for each place it fills, taken on insertion and given back on removal.
 * Edits to the order or contents go through changed(), which forgets the sort key that sortBy uses
 * to choose its direction.
 */
#include "ClipList.h"

#include <algorithm>
#include <list>
#include <string>

#include "Clip.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "Settings.h"

ClipListInfo* ClipListInfo::create(Clip* clip) {
  IdPool& pool = trimIdPool();  // marks 0 as used before its first id
  auto* entry = new ClipListInfo(clip);
  entry->calcLength();
  entry->trimId = pool.allocate();
  if (clip == nullptr || clip->isOffline()) return entry;
  // The set is made for the clip's first entry and shared by later ones. The cast relies on
  // nothing else being filed under this id.
  auto* set = static_cast<Clip::TimeRangeSet*>(clip->findAttrib(Clip::kTimeRangeSetId));
  if (set == nullptr) {
    set = new Clip::TimeRangeSet;
    clip->addAttrib(set);
  }
  auto* range = new Clip::TimeRange(INT32(entry->trimId));
  range->in = clip->inPoint;
  range->out = clip->outPoint;
  if (!set->addAttrib(range)) delete range;
  return entry;
}

// The copy keeps the trim id, so it refers to the same filed ranges as the original instead of
// getting its own.
ClipListInfo::ClipListInfo(const ClipListInfo& o)
    : RefCounter(o),
      clip(o.clip),
      trimId(o.trimId),
      startPositionLow(o.startPositionLow),
      startPositionHigh(o.startPositionHigh),
      length(o.length),
      audioLength(o.audioLength),
      rowRect(o.rowRect),
      viewKind(o.viewKind) {}

ClipListInfo::~ClipListInfo() = default;

void ClipListInfo::calcLength() {
  if (clip == nullptr) return;
  const int mode = clip->videoMode == -1 ? Settings::instance().VideoMode : clip->videoMode;
  double scale = 0.0, fps = 0.0;
  getVideoModeRate(mode, scale, fps);

  const Clip::TrimRange* trim = nullptr;
  if (auto* set = static_cast<Clip::TrimRangeSet*>(clip->findAttrib(Clip::kTrimRangeSetId)))
    trim = static_cast<const Clip::TrimRange*>(set->findAttrib(INT32(trimId)));
  // A trim wins over the file's frame count, and that over the IN and OUT points. The trim's out
  // is exclusive: in 10 and out 35 give 25 frames.
  if (trim != nullptr)
    length = trim->out - trim->in;
  else if (clip->videoFile)
    length = clip->videoFile->frameCount;
  else
    length = clip->outPoint.toFrames(clip->timeCodeMode) - clip->inPoint.toFrames(clip->timeCodeMode);

  // Without a rate (a video mode the table lacks) no audio length can be
  // worked out.
  if (!clip->hasAudioPairs() || fps <= 0.0) {
    audioLength = 0;
    return;
  }
  // Sample position at which a frame starts. With scale 1000 and fps 25, frame 10 gives 10 * 1000
  // / 25 * 48 = 19200.
  auto samples = [&](INT32 frame) { return double(UINT32(frame)) * scale / fps * 48.0; };
  INT64 start = 0;
  INT64 end = 0;
  if (trim != nullptr) {
    start = INT64(samples(trim->in));
    end = INT64(UINT32(INT64(samples(trim->out))));
  } else {
    end = INT64(UINT32(INT64(samples(length))));
  }
  // Audio may end before the picture, so the end is capped at the samples the file has: start
  // 19200, end 48000 and a file of 40000 leave 20800.
  if (clip->audioFile && clip->audioFile->info != nullptr && clip->audioFile->info->sampleCount < end)
    end = clip->audioFile->info->sampleCount;
  audioLength = INT32(end - start);
}

ClipList::~ClipList() {
  for (ClipInfo* entry : m_entries) entry->release(1);
}

// With the key forgotten, the next sort by a column starts ascending again.
void ClipList::changed() { m_sortKey = SORT_NONE; }

void ClipList::add(ClipInfo* entry) {
  if (entry == nullptr) return;
  entry->addRef(1);
  m_entries.push_back(entry);
  changed();
}

ClipListInfo* ClipList::addClip(Clip* clip) { return insertClip(m_entries.size(), clip); }

ClipListInfo* ClipList::insertClip(size_t index, Clip* clip) {
  ClipInfo* entry = ClipInfo::create(clip);
  entry->addRef(1);
  // An index past the end is clamped and so appends.
  m_entries.insert(m_entries.begin() + std::min(index, m_entries.size()), entry);
  changed();
  return entry;
}

void ClipList::append(ClipList& other) {
  // Appending a list to itself would grow the vector while the loop walks it. Otherwise the
  // entries are shared, not copied, and this list takes its own references.
  if (&other == this) return;
  for (ClipInfo* entry : other.m_entries) add(entry);
  if (!other.m_entries.empty()) changed();
}

bool ClipList::removeClip(Clip* clip) {
  bool removed = false;
  for (size_t i = 0; i < m_entries.size();) {
    if (m_entries[i]->clip == clip) {
      ClipInfo* entry = m_entries[i];
      // The following entry slides into slot i, so i advances only when nothing is removed.
      // Erasing before the release keeps the list from holding a pointer it has no reference for.
      m_entries.erase(m_entries.begin() + i);
      entry->release(1);
      changed();
      removed = true;
    } else {
      ++i;
    }
  }
  return removed;
}

bool ClipList::removeAt(size_t index) {
  if (index >= m_entries.size()) return false;
  ClipInfo* entry = m_entries[index];
  m_entries.erase(m_entries.begin() + index);
  entry->release(1);
  changed();
  return true;
}

ClipListInfo* ClipList::findClip(Clip* clip) {
  for (ClipInfo* entry : m_entries)
    if (entry->clip == clip) return entry;
  return nullptr;
}

INT32 ClipList::indexOf(ClipInfo* entry) const {
  auto it = std::find(m_entries.begin(), m_entries.end(), entry);
  return it == m_entries.end() ? -1 : INT32(it - m_entries.begin());
}

void ClipList::resetPositions() {
  for (ClipInfo* entry : m_entries) entry->setStartPosition(0);
}

void ClipList::clear() {
  std::vector<ClipInfo*> entries;
  // The list is already empty while the references are given back.
  entries.swap(m_entries);
  for (ClipInfo* entry : entries) entry->release(1);
  changed();
}

void ClipList::move(size_t from, size_t to) {
  if (from >= m_entries.size() || to >= m_entries.size()) return;
  ClipInfo* entry = m_entries[from];
  m_entries.erase(m_entries.begin() + from);
  // The target is the position in the finished list: moving 0 to 2 in A B C D gives B C A D. The
  // list's reference moves along with the entry.
  m_entries.insert(m_entries.begin() + to, entry);
  changed();
}

namespace {

const std::string& displayName(const Clip* c) {
  if (!c->clipPath.name.empty()) return c->clipPath.name;
  if (!c->videoPath.name.empty()) return c->videoPath.name;
  return c->audioPath.name;
}

// Whether a comes before b under the key.
bool before(INT32 key, const ClipListInfo* ea, const ClipListInfo* eb) {
  const Clip* a = ea->clip;
  const Clip* b = eb->clip;
  if (a == nullptr || b == nullptr) return false;
  switch (key) {
    case SORT_NAME:
      return displayName(a) < displayName(b);  // byte by byte, as unsigned
    case SORT_REEL:
      return a->reel < b->reel;
    case SORT_TIMECODE:
      // A mode that is not a time-code mode gives -1, the largest unsigned.
      return UINT32(a->inPoint.toFrames(a->timeCodeMode)) < UINT32(b->inPoint.toFrames(b->timeCodeMode));
    case SORT_OFFLINE:
      return !a->isOffline() && b->isOffline();
    case SORT_TRANSFER:
      return a->transferCharacteristic < b->transferCharacteristic;
    default:
      return false;
  }
}

}  // namespace

// Sorting again by the same key reverses the direction, provided no edit came between.
void ClipList::sortBy(INT32 key) {
  const bool descending = key == m_sortKey && !m_descending;
  std::list<ClipInfo*> work(m_entries.begin(), m_entries.end());
  if (key >= SORT_NAME && key <= SORT_TRANSFER)
    work.sort([key](const ClipInfo* a, const ClipInfo* b) { return before(key, a, b); });
  if (descending) work.reverse();
  m_entries.assign(work.begin(), work.end());
  m_descending = descending;
  changed();
  // Must follow changed(), which clears the key; otherwise a repeated sort would not be recognised
  // and would never descend.
  m_sortKey = key;
}

void PlayList::notifyChanged() {
  // The event lives on the stack, so its address is valid only until this function returns.
  PlayListEvent event;
  notify(&event);
}
