// The list commands of the running application: the play list's times,
// the OUT field, the scratch disk, sorting and Clear list in each view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BinWindow.h"
#include "Clip.h"
#include "FrameSlider.h"
#include "RecorderWnd.h"
#include "SkinControls.h"
#include "app_on_card.h"

namespace {

using app_test::AppOnCard;

TimeCode timeCode(int frames, int mode) {
  TimeCode t;
  t.fromFrames(unsigned(frames), mode);
  return t;
}

std::string text(const TimeCode& t) {
  char out[32] = {};
  t.toString(out, ':');
  return out;
}

// The list commands on the in-memory card without a deck.
class AppLists : public AppOnCard {
 protected:
  void SetUp() override {
    AppOnCard::SetUp();
    saved.assign(Settings::instance());
    Settings::instance().TimeCodeMode = TC_MODE_25;
    Project* project = Status::instance().newProject();
    project->folder = "D:\\Projects\\Show\\";
    project->name = "show.xml";
  }
  void TearDown() override {
    app().OnActivatePlaylist();
    app().OnClearList();
    app().OnActivateBin();
    app().OnClearList();
    Settings::instance().assign(saved);
    AppOnCard::TearDown();
  }
  // An offline clip of `frames` frames at 25 a second from `in`, named.
  Clip* clip(const std::string& name, const std::string& reel, int in, int frames) {
    Clip* c = app().makeClip("D:\\Projects\\Show\\" + name + ".arv", "D:\\Projects\\Show\\" + name + ".mov", "",
                             timeCode(in, TC_MODE_25), timeCode(in + frames, TC_MODE_25));
    c->timeCodeMode = TC_MODE_25;
    c->reel = reel;
    c->status |= Clip::STATUS_OFFLINE;
    app().binList.addClip(c);
    return c;
  }
  ClipList::ClipInfo* onPlayList(Clip* c) {
    ClipList::ClipInfo* entry = app().playList.addClip(c);
    entry->calcLength();
    return entry;
  }
  std::vector<std::string> names(const ClipList& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.count(); ++i) out.push_back(list.at(i)->clip->clipPath.name);
    return out;
  }
  std::string totalText() {
    return app().binWnd->textButton() != nullptr ? std::string(app().binWnd->textButton()->text()) : std::string();
  }
  Settings saved;
};

TEST_F(AppLists, ThePlayListsTimesAndTheOutFieldFollowItsEntries) {
  app().updatePlayListTimes();
  EXPECT_EQ(app().playListTotal, 0);
  EXPECT_EQ(totalText(), "Total time:00:00:00:00");

  // 100 and 50 frames from far-apart sources: 150 in all.
  Clip* a = clip("a", "R1", 25 * 3600, 100);
  Clip* b = clip("b", "R2", 25 * 7200, 50);
  ClipList::ClipInfo* first = onPlayList(a);
  onPlayList(b);
  ASSERT_EQ(first->length, 100);
  app().updatePlayListTimes();
  EXPECT_EQ(app().playListTotal, 150);
  EXPECT_EQ(totalText(), "Total time:00:00:06:00");

  // A trim of 10 frames in, 40 long, of a clip from 01:00:00:00: its range
  // is 01:00:00:10 to 01:00:02:00 (the end exclusive).
  auto* trims = new Clip::TrimRangeSet;
  a->addAttrib(trims);
  auto* trim = new Clip::TrimRange(INT32(first->trimId));
  trim->in = 10;
  trim->out = 50;
  trims->addAttrib(trim);
  first->length = 40;
  app().updatePlayListTimes();
  auto* ranges = static_cast<Clip::TimeRangeSet*>(a->findAttrib(Clip::kTimeRangeSetId));
  ASSERT_NE(ranges, nullptr);
  auto* range = static_cast<Clip::TimeRange*>(ranges->findAttrib(INT32(first->trimId)));
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(text(range->in), "01:00:00:10");
  EXPECT_EQ(text(range->out), "01:00:02:00");
  EXPECT_EQ(app().playListTotal, 90);

  // In playback mode with the play list current, IN 00:00:10:00 and a total
  // of 250 frames give OUT 00:00:20:00.
  first->length = 200;
  app().updatePlayListTimes();
  ASSERT_EQ(app().playListTotal, 250);
  app().OnPlaybackMode();
  app().OnActivatePlaylist();
  tarn::ui::PumpUntilIdle();
  app().recorderWnd->inField().setTimeCode(timeCode(250, TC_MODE_25).toWord(), false);
  command(ID_UPDATE_OUT_POINT);
  TimeCode out;
  out.fromWord(app().recorderWnd->outField().getTimeCode());
  EXPECT_EQ(text(out), "00:00:20:00");

  // The scratch disk is the project folder's parent, or the drive's root.
  struct {
    const char* folder;
    const char* scratch;
  } scratch[] = {{"D:\\Projects\\Show\\", "D:\\Projects\\"}, {"D:\\Show\\", "D:\\"}};
  for (const auto& c : scratch) {
    Status::instance().project()->folder = c.folder;
    app().updateScratchDisk();
    EXPECT_EQ(Settings::instance().ScratchDisk, c.scratch) << c.folder;
  }
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

TEST_F(AppLists, SortingReversesOnTheSameKeyAndClearListEmptiesOnlyTheCurrentList) {
  Clip* b = clip("b", "R1", 300, 10);
  clip("c", "R3", 100, 10);
  Clip* a = clip("a", "R2", 200, 10);
  app().OnActivateBin();
  tarn::ui::PumpUntilIdle();
  command(ID_SORT_FIRST);  // by clip name
  EXPECT_EQ(names(app().binList), (std::vector<std::string>{"a.arv", "b.arv", "c.arv"}));
  command(ID_SORT_FIRST);  // again: the other way
  EXPECT_EQ(names(app().binList), (std::vector<std::string>{"c.arv", "b.arv", "a.arv"}));
  command(ID_SORT_FIRST + 1);  // by reel: the first direction again
  EXPECT_EQ(names(app().binList), (std::vector<std::string>{"b.arv", "a.arv", "c.arv"}));
  command(ID_SORT_FIRST + 2);  // by time code
  EXPECT_EQ(names(app().binList), (std::vector<std::string>{"c.arv", "a.arv", "b.arv"}));

  // The play list sorts on its own.
  onPlayList(b);
  onPlayList(a);
  app().OnActivatePlaylist();
  tarn::ui::PumpUntilIdle();
  command(ID_SORT_FIRST);
  EXPECT_EQ(names(app().playList), (std::vector<std::string>{"a.arv", "b.arv"}));
  EXPECT_EQ(names(app().binList), (std::vector<std::string>{"c.arv", "a.arv", "b.arv"}));

  // Clear list with the play list current: the bin keeps its clips.
  command(ID_CLEAR_LIST);
  EXPECT_EQ(app().playList.count(), 0u);
  EXPECT_EQ(app().binList.count(), 3u);
  // With the bin current: every clip goes.
  app().OnActivateBin();
  tarn::ui::PumpUntilIdle();
  command(ID_CLEAR_LIST);
  EXPECT_EQ(app().binList.count(), 0u);
  EXPECT_EQ(Status::instance().activeClip, nullptr);
  // An empty list sorts and clears to nothing.
  command(ID_SORT_FIRST);
  command(ID_CLEAR_LIST);
  EXPECT_EQ(app().binList.count(), 0u);
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

}  // namespace
