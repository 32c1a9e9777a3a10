// Clip lists and the play list: entries, order, sorting and lengths.
#include <gtest/gtest.h>

#include <memory>

#include "Clip.h"
#include "ClipList.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "Settings.h"

namespace {

// Owns the clips of a test. Lists and entries refer to them by plain pointer, and lists local to a
// test body are destroyed before the fixture, so the clips outlive them.
class ClipLists : public ::testing::Test {
 protected:
  void SetUp() override { buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, 0); }

  // The clip keeps the mode it was given, even one outside 1 to 8, but its in point is then
  // counted in mode 3. That lets the sort test build clips with an unusable mode and a valid in
  // point. The returned pointer stays good as the vector grows, since only the owning pointers
  // move.
  Clip* make(const std::string& name, const std::string& reel = "", int inFrames = 0, int mode = 3) {
    clips.push_back(std::make_unique<Clip>());
    Clip* c = clips.back().get();
    c->clipPath.name = name;
    c->reel = reel;
    c->timeCodeMode = mode;
    c->inPoint.fromFrames(unsigned(inFrames), mode >= 1 && mode <= 8 ? mode : 3);
    return c;
  }

  static std::string names(const ClipList& list) {
    std::string out;
    for (size_t i = 0; i < list.count(); ++i) out += (i ? "," : "") + list.at(i)->clip->clipPath.name;
    return out;
  }

  std::vector<std::unique_ptr<Clip>> clips;
};

// Counts change events alone, so other kinds of event cannot disturb the expected numbers.
class CountingListener : public Listener {
 public:
  void onEvent(Evoker::EventInfo* e) override {
    if (e->kind == EVENT_PLAYLIST_CHANGED) ++changes;
  }
  int changes = 0;
};

// Asking again for the current key flips the direction, and a third request flips it back. Reels
// compare as text: R comes before R1, and R10 before R2 because 1 is less than 2. Clips d and c
// share R2 and keep their list order until the descending pass reverses it. For the time code, e
// starts at 10 and a at 75, yet both follow d, as their modes 0 and 9 are outside the range.
TEST_F(ClipLists, SortTable) {
  // Names, reels, in points, offline state and transfer side by side.
  struct Row {
    const char* name;
    const char* reel;
    int in;
    int mode;
    bool offline;
    int transfer;
  };
  const Row rows[] = {
      {"d", "R2", 50, 3, false, 3}, {"b", "R10", 10, 3, true, 2}, {"a", "R1", 75, 9, false, 3},
      {"c", "R2", 20, 3, true, 2},  {"e", "R", 10, 0, false, 2},
  };
  const struct {
    const char* what;
    std::vector<INT32> keys;  // asked in turn on a fresh list
    bool playList;
    bool addBetween;  // add a clip after the first request
    const char* order;
    bool descending;
  } cases[] = {
      {"name", {SORT_NAME}, false, false, "a,b,c,d,e", false},
      {"name twice", {SORT_NAME, SORT_NAME}, false, false, "e,d,c,b,a", true},
      {"name three times", {SORT_NAME, SORT_NAME, SORT_NAME}, false, false, "a,b,c,d,e", false},
      // Equal reels keep their order ascending and come out reversed descending.
      {"reel: shorter first, stable", {SORT_REEL}, false, false, "e,a,b,d,c", false},
      {"reel twice", {SORT_REEL, SORT_REEL}, false, false, "c,d,b,a,e", true},
      // Modes outside 1 to 8 last.
      {"time code", {SORT_TIMECODE}, false, false, "b,c,d,a,e", false},
      {"offline: online first, stable", {SORT_OFFLINE}, false, false, "d,a,e,b,c", false},
      {"transfer, signed", {SORT_TRANSFER}, false, false, "b,c,e,d,a", false},
      {"unknown key keeps the order", {9}, false, false, "d,b,a,c,e", false},
      {"plain list: a change forgets the key", {SORT_REEL, SORT_REEL}, false, true, "f,e,a,b,d,c", false},
      {"play list keeps the key", {SORT_REEL, SORT_REEL}, true, true, "c,d,b,a,e,f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ClipList> list(c.playList ? new PlayList : new ClipList);
    for (const Row& r : rows) {
      Clip* clip = make(r.name, r.reel, r.in, r.mode);
      // Status and transfer are set before the clip is added, so the entry is made from the
      // finished clip.
      clip->status = r.offline ? DWORD(Clip::STATUS_OFFLINE) : DWORD(0);
      clip->transferCharacteristic = r.transfer;
      list->addClip(clip);
    }
    for (size_t k = 0; k < c.keys.size(); ++k) {
      list->sortBy(c.keys[k]);
      // The new clip f has an empty reel, which sorts before R. In the plain list the second
      // request starts over ascending and f leads; in the play list it counts as a repeat, so the
      // order turns descending and f comes last.
      if (k == 0 && c.addBetween) list->add(ClipListInfo::create(make("f", "")));
    }
    EXPECT_EQ(names(*list), c.order);
    EXPECT_EQ(list->descending(), c.descending);
  }
}

TEST_F(ClipLists, ChangesMoveAndRemoval) {
  PlayList list;
  CountingListener counter;
  list.addListener(&counter);
  Clip* a = make("a");
  Clip* b = make("b");
  Clip* c = make("c");
  Clip* d = make("d");
  for (Clip* clip : {a, b, c, d}) list.addClip(clip);
  EXPECT_EQ(counter.changes, 4);
  // The target is the index the entry has afterwards: a, taken from 0, ends at index 2 behind b
  // and c.
  list.move(0, 2);
  EXPECT_EQ(names(list), "b,c,a,d");
  list.move(3, 0);
  EXPECT_EQ(names(list), "d,b,c,a");
  // With four entries the last valid target is 3; index 4 does not mean append. The count of 6
  // below is four additions and two real moves.
  list.move(0, 4);  // out of range: nothing, no event
  list.move(7, 0);
  EXPECT_EQ(names(list), "d,b,c,a");
  EXPECT_EQ(counter.changes, 6);
  list.insertClip(1, b);  // b listed twice
  // Unlike move, an insertion past the end is accepted and appends.
  list.insertClip(99, make("z"));
  EXPECT_EQ(names(list), "d,b,b,c,a,z");
  counter.changes = 0;
  EXPECT_TRUE(list.removeClip(b));
  EXPECT_EQ(counter.changes, 2);  // once per entry removed
  EXPECT_EQ(names(list), "d,c,a,z");
  EXPECT_FALSE(list.removeClip(b));
  EXPECT_FALSE(list.removeAt(4));
  EXPECT_TRUE(list.removeAt(3));
  EXPECT_EQ(list.indexOf(list.findClip(a)), 2);
  EXPECT_EQ(list.findClip(b), nullptr);
  // The value needs more than 32 bits, so a position cut to its low half would come back as 7.
  list.at(0)->setStartPosition(INT64(5) << 32 | 7);
  EXPECT_EQ(list.at(0)->startPosition(), INT64(5) << 32 | 7);
  list.resetPositions();
  EXPECT_EQ(list.at(0)->startPosition(), 0);
  ClipList other;
  other.addClip(make("x"));
  other.addClip(make("y"));
  counter.changes = 0;
  list.append(other);
  // Two clips are appended but three events arrive, so a listener cannot take the number of events
  // as the number of clips.
  EXPECT_EQ(counter.changes, 3);
  EXPECT_EQ(names(list), "d,c,a,x,y");
  list.clear();
  EXPECT_EQ(list.count(), 0u);
  // The counter is declared after the list and is destroyed first, so it has to be unregistered
  // while both exist.
  list.removeListener(&counter);
}

// Each list holding the entry accounts for one reference. The plain pointer entry holds none, so
// it must not be used once the play list has been cleared.
TEST_F(ClipLists, AnEntrySharedByBinAndPlayListGoesAfterBoth) {
  Clip* clip = make("shared");
  ClipList bin;
  PlayList play;
  ClipListInfo* entry = bin.addClip(clip);
  play.add(entry);
  EXPECT_EQ(entry->refCount(), 2);
  bin.removeClip(clip);
  EXPECT_EQ(entry->refCount(), 1);  // still alive in the play list
  EXPECT_EQ(play.at(0), entry);
  EXPECT_EQ(play.at(0)->clip, clip);
  play.clear();  // the last release deletes it (checked under ASan)
  EXPECT_EQ(play.count(), 0u);
}

// Audio lengths are in samples at 48 kHz: 100 frames at 25 last 4 s, or 192000 samples, and at
// 29.97 they are 100 * 1001 / 30000 * 48000 = 160160. In the last case the trim starts 10 frames,
// or 19200 samples, into a file of 100000, leaving 80800, which is less than the 96000 that 50
// frames would need.
TEST_F(ClipLists, CalcLength) {
  // Only the case with video mode -1 falls back on this setting; the others name their mode.
  Settings::instance().VideoMode = 1;
  const struct {
    const char* what;
    int videoMode;
    int frames;  // OUT - IN
    bool audio;
    int trimIn, trimOut;     // trim range when trimOut >= 0
    INT64 audioFileSamples;  // -1 no audio file
    INT32 length, audioLength;
  } cases[] = {
      {"100 frames at 25", 0, 100, true, 0, -1, -1, 100, 192000},
      {"100 frames at 29.97", 9, 100, true, 0, -1, -1, 100, 160160},
      {"the settings' mode for -1 (NTSC)", -1, 100, true, 0, -1, -1, 100, 160160},
      {"without audio pairs", 0, 100, false, 0, -1, -1, 100, 0},
      {"trim range 10 to 60 at 25", 0, 100, true, 10, 60, -1, 50, 96000},
      {"clamped to a shorter audio file", 0, 100, true, 0, -1, 150000, 100, 150000},
      {"a longer audio file does not lengthen", 0, 100, true, 0, -1, 500000, 100, 192000},
      {"trim and a short file", 0, 100, true, 10, 60, 100000, 50, 100000 - 19200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Clip* clip = make("len");
    clip->videoMode = c.videoMode;
    clip->inPoint.fromFrames(1000, 3);
    clip->outPoint.fromFrames(1000 + unsigned(c.frames), 3);
    clip->trackMask = c.audio ? 0x3 : 0x1;
    if (c.audioFileSamples >= 0) {
      auto* file = new FileMapFile("D:\\none.wav");
      // The sample count is filled in by hand, so the case needs no real audio file.
      file->info = new TFFA_WaveFileInfo;
      file->info->sampleCount = c.audioFileSamples;
      clip->audioFile = file;
    }
    ClipList list;
    ClipListInfo* entry = list.addClip(clip);
    // The trim range is found by the entry's trim id, which exists only after addClip. The entry
    // has worked out its untrimmed length by then, hence the second calcLength.
    if (c.trimOut >= 0) {
      auto* set = new Clip::TrimRangeSet;
      clip->addAttrib(set);
      auto* trim = new Clip::TrimRange(INT32(entry->trimId));
      trim->in = c.trimIn;
      trim->out = c.trimOut;
      set->addAttrib(trim);
      entry->calcLength();
    }
    EXPECT_EQ(entry->length, c.length);
    EXPECT_EQ(entry->audioLength, c.audioLength);
  }
}

TEST_F(ClipLists, EntriesAndTheirRanges) {
  Clip* clip = make("ranges");
  clip->inPoint.fromFrames(100, 3);
  clip->outPoint.fromFrames(200, 3);
  // Offline clips get no time range.
  Clip* offline = make("offline");
  // Must precede addClip, which is where an online clip would get its time range. The entry still
  // receives a trim id.
  offline->status = Clip::STATUS_OFFLINE;
  ClipList list;
  ClipListInfo* off = list.addClip(offline);
  EXPECT_NE(off->trimId, 0u);
  EXPECT_EQ(offline->findAttrib(Clip::kTimeRangeSetId), nullptr);

  // Trim ids 101 to 104: made and destroyed, the clip's sets stay whole.
  for (UINT32 id = 101; id <= 104; ++id) ASSERT_FALSE(trimIdPool().inUse(id)) << id;
  // The next id handed out is one above the counter, so the four entries get 101 to 104. The check
  // before this makes sure none of them is taken, which would shift the numbers.
  trimIdPool().setCounterForTest(100);
  auto* trims = new Clip::TrimRangeSet;
  clip->addAttrib(trims);
  std::vector<ClipListInfo*> entries;
  for (int i = 0; i < 4; ++i) {
    entries.push_back(list.addClip(clip));
    EXPECT_EQ(entries.back()->trimId, UINT32(101 + i));
    auto* trim = new Clip::TrimRange(INT32(entries.back()->trimId));
    trims->addAttrib(trim);
  }
  auto* times = static_cast<Clip::TimeRangeSet*>(clip->findAttrib(Clip::kTimeRangeSetId));
  ASSERT_NE(times, nullptr);
  auto* range = static_cast<Clip::TimeRange*>(times->findAttrib(102));
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->in, clip->inPoint);
  EXPECT_EQ(range->out, clip->outPoint);
  // A copy shares the trim id, with a lock and count of its own.
  ClipListInfo* copy = new ClipListInfo(*entries[1]);
  // Set on the original after copying, to show that the two entries do not share their flags.
  entries[1]->flags = ENTRY_SELECTED;
  EXPECT_EQ(copy->trimId, 102u);
  EXPECT_EQ(copy->refCount(), 0);
  EXPECT_EQ(copy->flags, 0u);
  ClipList other;
  // The copy starts with no references; this list takes the first one and keeps it alive while the
  // four originals go.
  other.add(copy);
  list.removeClip(clip);  // all four entries go
  EXPECT_EQ(clip->findAttrib(Clip::kTimeRangeSetId), times);
  EXPECT_EQ(clip->findAttrib(Clip::kTrimRangeSetId), trims);
  EXPECT_EQ(times->attribCount(), 4u);
  EXPECT_EQ(trims->attribCount(), 4u);
  // The copy still finds its range.
  EXPECT_NE(times->findAttrib(INT32(copy->trimId)), nullptr);
  // Releasing the last entry with id 102 does not take its range out of the clip's set either.
  other.clear();
  EXPECT_EQ(times->attribCount(), 4u);
}

}  // namespace
