// Clip commands of the running application on an in-memory card, with media
// made by ffmpeg and sox: files opened into the bin (one file chosen twice),
// the commands a running deck process refuses, trim mode keeping its range
// and the slider, linking an audio and a video clip and splitting the result,
// and the main window as it looks in each mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BinWindow.h"
#include "BitmapCache.h"
#include "CardAccess.h"
#include "Clip.h"
#include "ClipDialogs.h"
#include "Feeder.h"
#include "FileMap.h"
#include "FrameSlider.h"
#include "RecorderWnd.h"
#include "TextFile.h"
#include "TrimWnd.h"
#include "app_on_card.h"
#include "testing/outside_tools.h"

namespace fs = std::filesystem;

namespace {

using app_test::AppOnCard;
using testing_support::RunTool;
using testing_support::ShellQuoted;

class AppClips : public AppOnCard {
 public:
  static void SetUpTestSuite() {
    AppOnCard::SetUpTestSuite();
    if (!testing_support::HaveTool("ffmpeg") || !testing_support::HaveTool("sox")) return;
    fs::create_directories(s_root + "/media");
    // NTSC pictures (the card's mode) with and without sound, and a sound
    // file.
    s_made = RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=720x486:rate=30000/1001 -frames:v 30 -c:v "
                     "rawvideo -pix_fmt uyvy422 -tag:v 2vuy -timecode 01:00:00:00 " +
                     ShellQuoted(s_root + "/media/picture.mov"))
                     .status == 0 &&
             RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=720x486:rate=30000/1001 -f lavfi -i "
                     "sine=sample_rate=48000 -ac 2 -frames:v 20 -c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy -c:a "
                     "pcm_s16le -shortest -timecode 02:00:00:00 " +
                     ShellQuoted(s_root + "/media/both.mov"))
                     .status == 0 &&
             RunTool("sox -n -r 48000 -c 2 -b 16 " + ShellQuoted(s_root + "/media/sound.wav") + " synth 0.5 sine 440")
                     .status == 0;
  }

 protected:
  void SetUp() override {
    AppOnCard::SetUp();
    if (!s_made) GTEST_SKIP() << "ffmpeg and sox make the media";
    Project* project = Status::instance().newProject();
    project->folder = "D:\\project\\";
    project->name = "clips.xml";
    project->modified = false;
    fs::create_directories(s_root + "/project");
  }
  void TearDown() override {
    app().busy = false;
    if (Status::instance().trimMode) app().OnTrim();
    emptyBin();
    app().OnPlaybackMode();
    tarn::ui::PumpUntilIdle();
    AppOnCard::TearDown();
  }
  // An empty bin, in playback mode, for the next case.
  void emptyBin() {
    app().OnActivateBin();
    for (size_t i = 0; i < app().binList.count(); ++i) app().binList.at(i)->flags |= ENTRY_SELECTED;
    app().OnDeleteClips();
    Status::instance().setActiveClip(nullptr);
    tarn::ui::PumpUntilIdle();
  }
  // Opens the files as the user picks them in the file dialog (names
  // without a drive lie in D:\media); other file dialogs on the way go to
  // the test's `onFile`.
  void open(const std::vector<std::string>& names) {
    auto then = onFile();
    onFile() = [names, then](const tarn::ui::ModalBox& b) {
      if (!b.file->multi) return then ? then(b) : IDCANCEL;
      for (const std::string& n : names) b.file->chosen.push_back(n.find(':') == 1 ? n : "D:\\media\\" + n);
      return IDOK;
    };
    app().openFiles(0xFF, "D:\\media\\");
    onFile() = then;
    tarn::ui::PumpUntilIdle();
  }
  ClipList::ClipInfo* binEntry(const std::string& name) {
    for (size_t i = 0; i < app().binList.count(); ++i) {
      Clip* c = app().binList.at(i)->clip;
      if (c->videoPath.name == name || c->audioPath.name == name || c->clipPath.name == name)
        return app().binList.at(i);
    }
    return nullptr;
  }
  void selectOnly(std::initializer_list<ClipList::ClipInfo*> entries) {
    for (size_t i = 0; i < app().binList.count(); ++i) app().binList.at(i)->flags &= ~DWORD(ENTRY_SELECTED);
    for (ClipList::ClipInfo* e : entries) e->flags |= ENTRY_SELECTED;
  }

  static inline bool s_made = false;
};

TEST_F(AppClips, OneFileChosenTwiceGivesOneClipAndNoActiveClipOutsideTheBin) {
  open({"picture.mov", "picture.mov", "sound.wav"});
  ASSERT_EQ(app().binList.count(), 2u);
  EXPECT_NE(binEntry("picture.mov"), nullptr);
  EXPECT_NE(binEntry("sound.wav"), nullptr);
  Clip* active = Status::instance().activeClip;
  if (active != nullptr) {
    EXPECT_NE(app().binList.findClip(active), nullptr) << "the active clip is one the bin holds";
  }
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// While a deck process runs, the commands that would delete clips or let
// their files go are refused with the error shown; sorting and selecting
// still work.
TEST_F(AppClips, ARunningProcessRefusesDeleteUnlinkClearAndProjectChanges) {
  open({"picture.mov", "sound.wav"});
  ASSERT_EQ(app().binList.count(), 2u);
  int dialogs = 0;
  onDialog() = [&](const tarn::ui::ModalBox&) {
    ++dialogs;
    return IDCANCEL;
  };
  app().busy = true;
  app().updateControls();
  for (UINT id : {UINT(ID_DELETE_CLIPS), UINT(ID_UNLINK_MEDIA), UINT(ID_CLEAR_LIST), UINT(ID_LINK_MEDIA),
                  UINT(ID_NEW_PROJECT), UINT(ID_OPEN_PROJECT)}) {
    SCOPED_TRACE(id);
    selectOnly({app().binList.at(0), app().binList.at(1)});
    boxes().clear();
    command(id);
    ASSERT_EQ(app().binList.count(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      Clip* c = app().binList.at(i)->clip;
      EXPECT_TRUE(c->videoFile || c->audioFile) << "its media stays open";
      EXPECT_FALSE(c->isOffline());
    }
    EXPECT_EQ(boxes(), std::vector<std::string>{"Error: Some process is still running.\n"});
  }
  EXPECT_EQ(dialogs, 0) << "no project dialog opened";
  const Clip* first = app().binList.at(0)->clip;
  command(ID_SORT_FIRST + 2);  // by time code
  command(ID_SORT_FIRST + 2);  // and back
  EXPECT_EQ(app().binList.count(), 2u);
  selectOnly({});
  command(ID_SELECT_ALL);
  EXPECT_NE(app().binList.at(0)->flags & ENTRY_SELECTED, 0u);
  EXPECT_NE(app().binList.at(1)->flags & ENTRY_SELECTED, 0u);
  (void)first;
  app().busy = false;
  app().updateControls();
  // Idle again: delete takes them.
  command(ID_DELETE_CLIPS);
  EXPECT_EQ(app().binList.count(), 0u);
}

// Entering and leaving trim mode without moving the markers keeps the
// entry's range and the slider's frame; moved markers become the range. The
// slider is read as each step leaves it, before the preview's frames come
// back.
TEST_F(AppClips, TrimKeepsTheRangeAndTheSlider) {
  open({"picture.mov"});
  ClipList::ClipInfo* entry = binEntry("picture.mov");
  ASSERT_NE(entry, nullptr);
  app().activateClip(entry);
  tarn::ui::PumpUntilIdle();
  ASSERT_EQ(Status::instance().activeEntry, entry);
  CFrameSlider* slider = app().slider();
  CTrimWnd* trim = app().recorderWnd->trim();
  ASSERT_NE(slider, nullptr);
  ASSERT_NE(trim, nullptr);
  EXPECT_EQ(slider->count(), 30);
  const INT64 p = 5;
  slider->setPosition(p, true, false, false);

  app().OnTrim();
  ASSERT_TRUE(Status::instance().trimMode);
  EXPECT_TRUE(trim->enabled());
  EXPECT_EQ(trim->getMarker(CTrimWnd::IN_MARKER), 0);
  EXPECT_EQ(trim->getMarker(CTrimWnd::OUT_MARKER), 29);
  EXPECT_EQ(slider->count(), 30);
  EXPECT_EQ(slider->position(), p);
  // The user moves the markers to frames 3 and 10.
  trim->setInOut(3, 10);
  app().OnTrim();
  ASSERT_FALSE(Status::instance().trimMode);
  EXPECT_FALSE(trim->enabled());
  auto* set = static_cast<Clip::TrimRangeSet*>(entry->clip->findAttrib(Clip::kTrimRangeSetId));
  ASSERT_NE(set, nullptr);
  auto* range = static_cast<Clip::TrimRange*>(set->findAttrib(INT32(entry->trimId)));
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->in, 3);
  EXPECT_EQ(range->out, 11);
  EXPECT_EQ(entry->length, 8);
  EXPECT_EQ(slider->count(), 8);
  EXPECT_EQ(slider->position(), p - 3);
  EXPECT_EQ(Status::instance().activeEntry, entry);

  // In and out again without touching the markers.
  app().OnTrim();
  EXPECT_EQ(trim->getMarker(CTrimWnd::IN_MARKER), 3);
  EXPECT_EQ(trim->getMarker(CTrimWnd::OUT_MARKER), 10);
  EXPECT_EQ(slider->count(), 30);
  EXPECT_EQ(slider->position(), p);
  app().OnTrim();
  range = static_cast<Clip::TrimRange*>(set->findAttrib(INT32(entry->trimId)));
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->in, 3);
  EXPECT_EQ(range->out, 11);
  EXPECT_EQ(slider->count(), 8);
  EXPECT_EQ(slider->position(), p - 3);

  // Activating another clip while trimming leaves trim mode with the range.
  app().OnTrim();
  trim->setInOut(4, 9);
  app().activateClip(entry);
  EXPECT_FALSE(Status::instance().trimMode);
  range = static_cast<Clip::TrimRange*>(set->findAttrib(INT32(entry->trimId)));
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->in, 4);
  EXPECT_EQ(range->out, 10);
  tarn::ui::PumpUntilIdle();
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// An audio-only clip's slider counts 48 kHz samples, at 29.97 frames a
// second not a whole number a frame: frame 2 is sample 3203 and frame 13
// sample 20820. The 0.5 s file is 15 frames, capped at its 24000 samples.
// Trim mode moves the slider's place with the markers' IN in samples, and
// the clip's own IN and OUT stay as they were.
TEST_F(AppClips, TrimOfASoundOnlyClipCountsSamples) {
  open({"sound.wav"});
  ClipList::ClipInfo* entry = binEntry("sound.wav");
  ASSERT_NE(entry, nullptr);
  app().activateClip(entry);
  tarn::ui::PumpUntilIdle();
  ASSERT_EQ(Status::instance().activeEntry, entry);
  CFrameSlider* slider = app().slider();
  CTrimWnd* trim = app().recorderWnd->trim();
  ASSERT_NE(slider, nullptr);
  ASSERT_NE(trim, nullptr);
  Clip* clip = entry->clip;
  ASSERT_FALSE(clip->hasVideo());
  const INT64 in = clip->inPoint.toFrames(clip->timeCodeMode);
  const INT64 out = clip->outPoint.toFrames(clip->timeCodeMode);
  ASSERT_EQ(out - in, 15);

  app().OnTrim();
  ASSERT_TRUE(Status::instance().trimMode);
  EXPECT_EQ(trim->getMarker(CTrimWnd::IN_MARKER), 0);
  EXPECT_EQ(trim->getMarker(CTrimWnd::OUT_MARKER), 14);
  EXPECT_EQ(slider->count(), 24000);
  slider->setPosition(9609, true, false, false);
  trim->setInOut(2, 12);
  app().OnTrim();
  tarn::ui::PumpUntilIdle();
  ASSERT_FALSE(Status::instance().trimMode);
  EXPECT_EQ(entry->length, 11);
  EXPECT_EQ(entry->audioLength, 20820 - 3203);
  EXPECT_EQ(slider->count(), 20820 - 3203);
  EXPECT_EQ(slider->position(), 9609 - 3203);

  // Back in: the markers where they were left, the slider on the whole clip.
  app().OnTrim();
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(trim->getMarker(CTrimWnd::IN_MARKER), 2);
  EXPECT_EQ(trim->getMarker(CTrimWnd::OUT_MARKER), 12);
  EXPECT_EQ(slider->count(), 24000);
  EXPECT_EQ(slider->position(), 9609);
  app().OnTrim();
  tarn::ui::PumpUntilIdle();
  auto* set = static_cast<Clip::TrimRangeSet*>(clip->findAttrib(Clip::kTrimRangeSetId));
  ASSERT_NE(set, nullptr);
  auto* range = static_cast<Clip::TrimRange*>(set->findAttrib(INT32(entry->trimId)));
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->in, 2);
  EXPECT_EQ(range->out, 13);
  EXPECT_EQ(slider->position(), 9609 - 3203);
  EXPECT_EQ(clip->inPoint.toFrames(clip->timeCodeMode), in);
  EXPECT_EQ(clip->outPoint.toFrames(clip->timeCodeMode), out);
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// A clip's end comes from the preview's own thread while the window thread
// goes on changing modes: the end arms the play-end wait only when the window
// thread, which owns the mode, handles it in playback; in capture it arms
// nothing. The mode is set after the thread starts, as a user's click would
// be, so the sanitizer sees any read of it on the preview's thread.
TEST_F(AppClips, AClipsEndFromThePreviewThreadArmsThePlayEndOnlyInPlayback) {
  ASSERT_NE(app().feeder, nullptr);
  Status& status = Status::instance();
  const INT32 before = status.operatingMode;
  for (const INT32 mode : {1, 2}) {
    SCOPED_TRACE(mode == 1 ? "capture" : "playback");
    tarn::ui::PumpUntilIdle();
    if (app().playEndTimerArmed) ::KillTimer(app().m_pMainWnd->GetSafeHwnd(), TIMER_PLAY_END);
    app().playEndTimerArmed = false;
    std::thread preview([] { app().feeder->notifyClipDone(); });
    status.operatingMode = mode;
    preview.join();
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(app().playEndTimerArmed, mode == 2);
  }
  if (app().playEndTimerArmed) ::KillTimer(app().m_pMainWnd->GetSafeHwnd(), TIMER_PLAY_END);
  app().playEndTimerArmed = false;
  status.operatingMode = before;
}

// Play, the clip plays to its end by itself, and play again (Ctrl+P or the
// Play button: the same command), three times over: each play shows the
// whole clip on the card's output and raises no drop-frame box. (The card's
// engine went on from the play before, which had played to its end: its
// count of frames played stood, so the first frame of the next play, handed
// over after the output had run dry, counted as the feed falling behind:
// "Drop frame! Disk too slow." at once.) The card's clock is stepped here a
// frame at a time, never while the reader of a play is less than two
// frames ahead of the output, so that a feed too slow never happens.
TEST_F(AppClips, PlayAfterAPlayThatRanToItsEndPlaysTheWholeClipAgain) {
  open({"picture.mov"});
  ClipList::ClipInfo* entry = binEntry("picture.mov");
  ASSERT_NE(entry, nullptr);
  app().activateClip(entry);
  tarn::ui::PumpUntilIdle();
  ASSERT_EQ(Status::instance().activeEntry, entry);
  CardAp2DX* access = app().cardAccess();
  ASSERT_NE(access, nullptr);
  Status& status = Status::instance();
  ASSERT_EQ(status.previewState, 2);

  std::atomic<size_t> playStart{card().Displayed().size()};
  std::atomic<bool> done{false};
  bench().SetAutoStep(false);
  std::thread clock([&] {
    while (!done.load()) {
      const PlaybackInfo info = access->playbackInfo();
      const size_t shown = card().Displayed().size() - playStart.load();
      const bool behind = info.readerActive && info.readerPosition < info.clipFrames &&
                          info.readerPosition < shown + 2;
      if (behind) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      bench().StepFrames(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Until the play has ended by itself (a few seconds of real time at most).
  auto playedToItsEnd = [&] {
    for (int i = 0; i < 4000; ++i) {
      tarn::ui::PumpUntilIdle();
      if (status.previewState == 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  for (int play = 1; play <= 3; ++play) {
    SCOPED_TRACE("play " + std::to_string(play));
    playStart = card().Displayed().size();
    command(ID_PREVIEW_PLAY);
    EXPECT_EQ(status.previewState, 1) << "play started";
    if (!playedToItsEnd()) {
      ADD_FAILURE() << "the play never ended";
      break;
    }
    EXPECT_TRUE(boxes().empty()) << boxes().front();
    EXPECT_GE(card().Displayed().size() - playStart.load(), 30u) << "the whole clip went out";
    boxes().clear();
  }
  done = true;
  clock.join();
  bench().SetAutoStep(true);
}

// Play in the play-list view while the active clip is the bin's entry of a
// clip (not an entry of the play list): the play list plays from its first
// entry (20 frames), not from the entry of that clip (30 frames).
TEST_F(AppClips, PlayInThePlayListViewWithABinEntryActiveStartsAtTheFirstEntry) {
  open({"picture.mov", "both.mov"});
  ClipList::ClipInfo* picture = binEntry("picture.mov");
  ClipList::ClipInfo* both = binEntry("both.mov");
  ASSERT_NE(picture, nullptr);
  ASSERT_NE(both, nullptr);
  app().playList.addClip(both->clip);
  app().playList.addClip(picture->clip);
  app().activateClip(picture);
  command(ID_ACTIVATE_PLAYLIST);
  ASSERT_TRUE(app().playListViewActive());
  ASSERT_EQ(Status::instance().activeEntry, picture);
  ASSERT_LT(app().playList.indexOf(picture), 0) << "the active entry is not in the play list";
  CardAp2DX* access = app().cardAccess();
  ASSERT_NE(access, nullptr);
  // The card's output moves five frames at the most: the reader, eight
  // buffers ahead of it, is still inside the first entry.
  bench().SetAutoStep(false);
  const size_t shownBefore = card().Displayed().size();
  command(ID_PREVIEW_PLAY);
  EXPECT_EQ(Status::instance().previewState, 1) << "play started";
  PlaybackInfo info = {};
  for (int i = 0; i < 4000 && !(info.readerActive && info.clipFrames != 0); ++i) {
    if (i % 10 == 0 && card().Displayed().size() - shownBefore < 5) bench().StepFrames(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    info = access->playbackInfo();
  }
  // Copies: the record is packed.
  const DWORD clipFrames = info.clipFrames, clipsDone = info.clipsDone;
  EXPECT_EQ(clipFrames, 20u) << "the reader's first clip is the play list's first entry";
  EXPECT_EQ(clipsDone, 0u);
  bench().SetAutoStep(true);
  command(ID_PREVIEW_STOP);
  app().playList.clear();
  command(ID_ACTIVATE_BIN);
}

// The clip dialog answered with a name, a reel and a comment.
int answerClipDialog(const tarn::ui::ModalBox& b, const char* name, std::vector<std::string>* captions) {
  char caption[128] = {};
  ::GetWindowTextA(b.window, caption, sizeof caption);
  captions->push_back(caption);
  ::SetDlgItemTextA(b.window, IDC_CLIP_NAME, name);
  ::SetDlgItemTextA(b.window, IDC_CLIP_REEL, "R7");
  return IDOK;
}

TEST_F(AppClips, LinkingPicturesAndSoundMakesOneClipAndSplittingItMakesTwo) {
  open({"picture.mov", "sound.wav"});
  ClipList::ClipInfo* picture = binEntry("picture.mov");
  ClipList::ClipInfo* sound = binEntry("sound.wav");
  ASSERT_NE(picture, nullptr);
  ASSERT_NE(sound, nullptr);
  std::vector<std::string> captions;
  const char* names[] = {"linked", "pictures", "voice"};
  size_t next = 0;
  onDialog() = [&](const tarn::ui::ModalBox& b) { return answerClipDialog(b, names[next++ % 3], &captions); };

  // Not two clips of one kind each: nothing happens.
  selectOnly({picture});
  command(ID_LINK_AUDIO_VIDEO);
  EXPECT_EQ(app().binList.count(), 2u);
  EXPECT_TRUE(captions.empty());

  selectOnly({picture, sound});
  command(ID_LINK_AUDIO_VIDEO);
  ASSERT_EQ(captions, std::vector<std::string>{"Enter data for audio video linked clip."});
  ASSERT_EQ(app().binList.count(), 3u);
  Clip* linked = app().binList.at(2)->clip;
  EXPECT_EQ(linked->trackMask, Clip::TRACK_VIDEO | 0x2u);
  EXPECT_EQ(linked->videoPath.name, "picture.mov");
  EXPECT_EQ(linked->audioPath.name, "sound.wav");
  EXPECT_EQ(linked->reel, "R7");
  EXPECT_FALSE(linked->isOffline());
  EXPECT_EQ(linked->outPoint.toFrames(linked->timeCodeMode) - linked->inPoint.toFrames(linked->timeCodeMode), 15)
      << "the shorter of 30 picture frames and half a second of sound";
  EXPECT_EQ(sound->flags & ENTRY_SELECTED, 0u);
  EXPECT_TRUE(fs::exists(s_root + "/media/linked.arv")) << "its description is written";

  // Split needs exactly one linked clip.
  selectOnly({picture, sound});
  boxes().clear();
  command(ID_SPLIT_CLIP);
  EXPECT_EQ(boxes(), std::vector<std::string>{"Error: Unable unlink 2 files. Only one file can be processed.\n"});
  selectOnly({picture});
  boxes().clear();
  command(ID_SPLIT_CLIP);
  EXPECT_EQ(boxes(),
            std::vector<std::string>{"Error: Unlink can only process one clip with audio and video tracks.\n"});

  selectOnly({app().binList.at(2)});
  captions.clear();
  command(ID_SPLIT_CLIP);
  EXPECT_EQ(captions, (std::vector<std::string>{"Enter data for video only clip.", "Enter data for audio only clip."}));
  ASSERT_EQ(app().binList.count(), 5u);
  Clip* video = app().binList.at(3)->clip;
  Clip* audio = app().binList.at(4)->clip;
  EXPECT_EQ(video->trackMask, Clip::TRACK_VIDEO);
  EXPECT_EQ(video->videoPath.name, "picture.mov");
  EXPECT_EQ(audio->trackMask, 0x2u);
  EXPECT_EQ(audio->audioPath.name, "sound.wav");
  EXPECT_TRUE(fs::exists(s_root + "/media/pictures.arv"));
  EXPECT_TRUE(fs::exists(s_root + "/media/voice.arv"));
}

// A file dialog of relinking as the user met it: its first filter and the
// folder it opened in.
struct FileAsk {
  std::string filter;
  std::string folder;
  bool operator==(const FileAsk& o) const { return filter == o.filter && folder == o.folder; }
};
std::ostream& operator<<(std::ostream& out, const FileAsk& a) { return out << a.filter << " in " << a.folder; }

// Answers relinking's file dialogs with the given paths in turn (cancelling
// once they run out) and notes each dialog.
std::function<int(const tarn::ui::ModalBox&)> chooseInTurn(std::vector<std::string> paths,
                                                           std::vector<FileAsk>* asks) {
  auto next = std::make_shared<size_t>(0);
  return [paths, asks, next](const tarn::ui::ModalBox& b) {
    asks->push_back({b.file->filters.empty() ? std::string() : b.file->filters[0].first, b.file->initial_dir});
    if (*next >= paths.size()) return IDCANCEL;
    b.file->chosen.push_back(paths[(*next)++]);
    return IDOK;
  };
}

// Link to media asks where the files are even when they are where the clip
// says: one dialog of the clip's own kind for the pictures and, for a clip
// whose sound is a file of its own, one for the sound. The files chosen are
// opened there, the clip is online again and the project is modified. One
// frame chosen of an image sequence relinks the whole sequence.
TEST_F(AppClips, LinkToMediaReopensTheClipWhereTheUserPointsTo) {
  fs::create_directories(s_root + "/media/seq");
  fs::create_directories(s_root + "/moved/seq");
  const std::string tga = "ffmpeg -v error -y -f lavfi -i testsrc=size=720x486:rate=30000/1001 -frames:v 5 "
                          "-start_number 100 -pix_fmt bgra -rle 0 ";
  ASSERT_EQ(RunTool(tga + ShellQuoted(s_root + "/media/seq/shot.%07d.tga")).status, 0);
  ASSERT_EQ(RunTool(tga + ShellQuoted(s_root + "/moved/seq/shot.%07d.tga")).status, 0);
  for (const char* f : {"both.mov", "picture.mov", "sound.wav"})
    fs::copy_file(s_root + "/media/" + f, s_root + "/moved/" + f, fs::copy_options::overwrite_existing);

  struct Case {
    std::vector<std::string> opened;  // into the bin; two are linked into one clip first
    std::vector<std::string> chosen;
    std::vector<FileAsk> asks;
    const char* video;  // the clip's paths afterwards ("" none)
    const char* audio;
  } cases[] = {
      {{"both.mov"}, {"D:\\moved\\both.mov"}, {{"Quicktime (*.mov)", "D:\\media\\"}}, "D:\\moved\\both.mov",
       "D:\\moved\\both.mov"},
      {{"sound.wav"}, {"D:\\moved\\sound.wav"}, {{"Wave (*.wav)", "D:\\media\\"}}, "", "D:\\moved\\sound.wav"},
      {{"D:\\media\\seq\\shot.0000100.tga"},
       {"D:\\moved\\seq\\shot.0000102.tga"},
       {{"TGA (*.tga)", "D:\\media\\seq\\"}},
       "D:\\moved\\seq\\shot.???????.tga",
       ""},
      {{"picture.mov", "sound.wav"},
       {"D:\\moved\\picture.mov", "D:\\moved\\sound.wav"},
       {{"Quicktime (*.mov)", "D:\\media\\"}, {"Wave (*.wav)", "D:\\media\\"}},
       "D:\\moved\\picture.mov",
       "D:\\moved\\sound.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.front());
    open(c.opened);
    ASSERT_EQ(app().binList.count(), c.opened.size());
    if (c.opened.size() == 2) {
      onDialog() = [](const tarn::ui::ModalBox& b) {
        ::SetDlgItemTextA(b.window, IDC_CLIP_NAME, "linked");
        return IDOK;
      };
      selectOnly({app().binList.at(0), app().binList.at(1)});
      command(ID_LINK_AUDIO_VIDEO);
      onDialog() = nullptr;
      ASSERT_EQ(app().binList.count(), 3u);
    }
    ClipList::ClipInfo* entry = app().binList.at(app().binList.count() - 1);
    Clip* clip = entry->clip;
    selectOnly({entry});
    command(ID_UNLINK_MEDIA);
    ASSERT_TRUE(clip->isOffline());
    ASSERT_FALSE(clip->videoFile || clip->audioFile);
    Status::instance().project()->modified = false;

    std::vector<FileAsk> asks;
    onFile() = chooseInTurn(c.chosen, &asks);
    command(ID_LINK_MEDIA);
    onFile() = nullptr;
    EXPECT_EQ(asks, c.asks);
    EXPECT_EQ(clip->hasVideo() ? clip->videoPath.full() : std::string(), c.video);
    EXPECT_EQ(clip->hasAudioPairs() ? clip->audioPath.full() : std::string(), c.audio);
    EXPECT_EQ(bool(clip->videoFile), clip->hasVideo()) << "the pictures are open where they were found";
    EXPECT_EQ(bool(clip->audioFile), clip->hasAudioPairs());
    if (clip->isInterleaved()) {
      EXPECT_EQ(clip->audioFile, clip->videoFile);
    }
    EXPECT_FALSE(clip->isOffline());
    EXPECT_TRUE(Status::instance().project()->modified);
    EXPECT_TRUE(boxes().empty()) << boxes().front();
    for (size_t i = 0; i < app().binList.count(); ++i) app().binList.at(i)->flags |= ENTRY_SELECTED;
    command(ID_DELETE_CLIPS);
  }
}

// Giving up leaves the clip offline where it was; a chosen file that is not
// there is asked for again. A clip description whose pictures are gone,
// opened into the bin, asks first whether to look for them: No keeps the
// clip offline, Yes opens the dialog.
TEST_F(AppClips, RelinkingCanBeGivenUpAndAFileNotThereIsAskedForAgain) {
  fs::create_directories(s_root + "/moved");
  fs::copy_file(s_root + "/media/picture.mov", s_root + "/moved/picture.mov", fs::copy_options::overwrite_existing);
  open({"picture.mov"});
  ASSERT_EQ(app().binList.count(), 1u);
  ClipList::ClipInfo* entry = app().binList.at(0);
  Clip* clip = entry->clip;
  selectOnly({entry});
  command(ID_UNLINK_MEDIA);
  Status::instance().project()->modified = false;

  // Cancelled, as the user sees the dialog.
  const std::string out = std::string(ARV_APP_SCREENSHOTS) + "/";
  fs::create_directories(out);
  int dialogs = 0;
  onFile() = [&](const tarn::ui::ModalBox& b) {
    ++dialogs;
    return tarn::ui::PlayFileDialog(b, [&](HWND dialog) {
      EXPECT_TRUE(tarn::ui::WritePng(tarn::ui::CaptureWindow(dialog), out + "link_media_dialog.png"));
      return IDCANCEL;
    });
  };
  command(ID_LINK_MEDIA);
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(clip->isOffline());
  EXPECT_FALSE(clip->videoFile);
  EXPECT_EQ(clip->videoPath.full(), "D:\\media\\picture.mov");
  EXPECT_FALSE(Status::instance().project()->modified);

  // A name that is not there, then the right one.
  std::vector<FileAsk> asks;
  onFile() = chooseInTurn({"D:\\moved\\missing.mov", "D:\\moved\\picture.mov"}, &asks);
  command(ID_LINK_MEDIA);
  EXPECT_EQ(asks.size(), 2u);
  EXPECT_EQ(clip->videoPath.full(), "D:\\moved\\picture.mov");
  EXPECT_FALSE(clip->isOffline());
  EXPECT_TRUE(boxes().empty()) << boxes().front();
  command(ID_DELETE_CLIPS);

  // A description naming pictures that are gone.
  fs::create_directories(s_root + "/shots");
  {
    Clip record;
    ASSERT_TRUE(app().importMediaFile("D:\\media\\picture.mov", &record));
    record.videoFile.reset();
    record.audioFile.reset();
    record.clipPath.set("D:\\shots\\take.arv");
    record.videoPath.set("D:\\shots\\take.mov");
    std::ostringstream text;
    {
      TextFileContainer container(text);
      ASSERT_TRUE(record.save(container));
    }
    std::ofstream(s_root + "/shots/take.arv") << text.str();
  }
  const std::string question =
      "offline file: File \"take.mov\" is not found at \"D:\\shots\\\"\nWould you like to specify another location?";
  asks.clear();
  onFile() = chooseInTurn({"D:\\moved\\picture.mov"}, &asks);
  onBox() = [](const tarn::ui::ModalBox& b) { return b.caption == "offline file" ? IDNO : IDOK; };
  open({"D:\\shots\\take.arv"});
  ASSERT_EQ(app().binList.count(), 1u);
  EXPECT_TRUE(app().binList.at(0)->clip->isOffline());
  EXPECT_TRUE(asks.empty()) << "No opens no dialog";
  ASSERT_FALSE(boxes().empty());
  EXPECT_EQ(boxes().front(), question);
  selectOnly({app().binList.at(0)});
  command(ID_DELETE_CLIPS);

  boxes().clear();
  onFile() = chooseInTurn({"D:\\moved\\picture.mov"}, &asks);
  onBox() = [](const tarn::ui::ModalBox& b) { return b.caption == "offline file" ? IDYES : IDOK; };
  open({"D:\\shots\\take.arv"});
  ASSERT_EQ(app().binList.count(), 1u);
  clip = app().binList.at(0)->clip;
  EXPECT_EQ(asks, (std::vector<FileAsk>{{"Quicktime (*.mov)", "D:\\shots\\"}}));
  EXPECT_EQ(clip->videoPath.full(), "D:\\moved\\picture.mov");
  EXPECT_TRUE(clip->videoFile);
  EXPECT_FALSE(clip->isOffline());
  EXPECT_EQ(boxes(), std::vector<std::string>{question});
}

// Open list as the user reaches it: the recorder window's button, Ctrl+I in
// the main window and the command posted to it. Each opens the multi-file
// dialog with every kind the bin takes and brings what is chosen into the
// bin: a media file, a batch list, an export list and an edit list.
TEST_F(AppClips, OpenListFromTheButtonTheKeysOrTheCommandFillsTheBin) {
  // The folder-per-clip switch is read once a process: set as the list
  // test below sets it.
  setenv("TF_ARV_CREATE_FOLDERS_MODE", "2", 1);
  fs::create_directories(s_root + "/openlist");
  auto write = [](const std::string& name, const std::string& text) {
    std::ofstream(s_root + "/openlist/" + name, std::ios::binary) << text;
  };
  auto record = [](const std::string& keys) { return "Version 14393\n" + keys + "endclip\n"; };
  write("take.sbl", "14393\n" + record("name take1.arv\nvideo take1.mov\ntc_mode 1\nin_point_s 01:00:00:00\n"
                                       "out_point_s 01:00:02:00\n"));
  write("print.sel", "14393\n" + record("name a.arv\nvideo D:\\media\\picture.mov\naudio D:\\media\\sound.wav\n"
                                        "file_format 2\ntc_mode 1\nexport_in_s 01:00:00:00\n"
                                        "export_out_s 01:00:00:20\npair12 1\n"));
  write("cut.edl", "TITLE: T\r\nFCM: NON-DROP FRAME\r\n"
                   "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00\r\n");
  // One folder, as the dialog picks several files.
  fs::copy_file(s_root + "/media/sound.wav", s_root + "/openlist/sound.wav", fs::copy_options::overwrite_existing);
  const std::vector<std::string> chosen = {"D:\\openlist\\sound.wav", "D:\\openlist\\take.sbl", "D:\\openlist\\print.sel",
                                           "D:\\openlist\\cut.edl"};
  struct Way {
    const char* what;
    std::function<void()> ask;
  } ways[] = {
      {"the recorder window's button",
       [] {
         CBMPButton* button = app().recorderWnd->button(ID_OPEN_LIST);
         ASSERT_NE(button, nullptr);
         CRect r;
         button->GetClientRect(&r);
         tarn::ui::Click(button->GetSafeHwnd(), r.Width() / 2, r.Height() / 2);
       }},
      {"Ctrl+I",
       [] {
         ::SetFocus(app().m_pMainWnd->GetSafeHwnd());
         tarn::ui::PressKeys({VK_CONTROL, 'I'});
       }},
      {"the command posted to the main window",
       [] { app().m_pMainWnd->PostMessage(WM_COMMAND, ID_OPEN_LIST, 0); }},
  };
  // The program's message loop: keys pass the application's accelerators.
  auto loop = [](MSG& m) { return app().PreTranslateMessage(&m) != FALSE; };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    emptyBin();
    app().updateControls();
    ASSERT_TRUE(app().isCommandEnabled(ID_OPEN_LIST));
    std::vector<std::shared_ptr<tarn::ui::FileRequest>> asked;
    onFile() = [&](const tarn::ui::ModalBox& b) {
      asked.push_back(b.file);
      if (!b.file->multi) return IDCANCEL;
      b.file->chosen = chosen;
      return IDOK;
    };
    onDialog() = [](const tarn::ui::ModalBox&) { return IDOK; };  // the edit list's settings
    way.ask();
    tarn::ui::PumpUntilIdle(loop);
    onFile() = nullptr;
    onDialog() = nullptr;
    ASSERT_EQ(asked.size(), 1u) << "one file dialog";
    EXPECT_TRUE(asked[0]->multi);
    EXPECT_FALSE(asked[0]->save);
    std::vector<std::string> names;
    for (size_t i = 0; i < app().binList.count(); ++i) names.push_back(app().binList.at(i)->clip->clipPath.name);
    ASSERT_EQ(app().binList.count(), 4u) << ::testing::PrintToString(names);
    EXPECT_NE(binEntry("sound.wav"), nullptr);
    EXPECT_NE(binEntry("take1.arv"), nullptr);
    EXPECT_NE(binEntry("a.arv"), nullptr);
    EXPECT_TRUE(boxes().empty()) << boxes().front();
  }
  unsetenv("TF_ARV_CREATE_FOLDERS_MODE");
}

// A clip opened into the bin shows its first frame in its row: the colour
// the bin view paints in the middle of the row's picture is the colour
// ffmpeg reads in the middle of the movie's first frame (the frames after it
// are another colour). A sound file shows the sound picture; deleting the
// clip lets its picture go.
TEST_F(AppClips, ABinRowShowsTheClipsFirstFrame) {
  const std::string movie = s_root + "/media/first.mov";
  ASSERT_EQ(RunTool("ffmpeg -v error -y -f lavfi -i color=c=0x2050C0:s=720x486:r=30000/1001 -vf "
                    "\"drawbox=enable='eq(n,0)':x=0:y=0:w=iw:h=ih:color=0xD03020:t=fill\" -frames:v 5 -c:v "
                    "rawvideo -pix_fmt uyvy422 -tag:v 2vuy " +
                    ShellQuoted(movie))
                .status,
            0);
  const auto probe = RunTool("ffmpeg -v error -i " + ShellQuoted(movie) +
                             " -frames:v 1 -vf crop=2:2:359:242 -f rawvideo -pix_fmt rgb24 - | od -An -tu1 -N3");
  ASSERT_EQ(probe.status, 0) << probe.output;
  int r = 0, g = 0, b = 0;
  ASSERT_EQ(std::sscanf(probe.output.c_str(), "%d %d %d", &r, &g, &b), 3) << probe.output;
  open({"first.mov", "sound.wav"});
  ClipList::ClipInfo* picture = binEntry("first.mov");
  ClipList::ClipInfo* sound = binEntry("sound.wav");
  ASSERT_NE(picture, nullptr);
  ASSERT_NE(sound, nullptr);
  const UINT id = picture->clip->thumbnailId;
  EXPECT_NE(id, app().noMediaPicture);
  EXPECT_NE(id, app().audioPicture);
  BitmapCache::Entry* cached = BitmapCache::instance().get(id);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->width, 89);
  EXPECT_EQ(cached->height, 52);
  EXPECT_EQ(sound->clip->thumbnailId, app().audioPicture);

  CBinView& view = app().binWnd->binView();
  view.Invalidate();
  tarn::ui::PumpUntilIdle();
  const tarn::ui::Image shown = tarn::ui::CaptureClient(view.GetSafeHwnd());
  const RECT row = picture->rowRect;
  ASSERT_GT(row.bottom - row.top, 26);
  const uint32_t at = shown.At(row.left + 44, row.top + 26);
  const int got[3] = {int(at >> 16 & 0xFF), int(at >> 8 & 0xFF), int(at & 0xFF)};
  const int want[3] = {r, g, b};
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(got[c], want[c], 40) << "channel " << c << " of the row's picture, 0x" << std::hex << at;

  app().OnActivateBin();
  selectOnly({picture});
  app().OnDeleteClips();
  tarn::ui::PumpUntilIdle();
  EXPECT_EQ(BitmapCache::instance().get(id), nullptr) << "the deleted clip's picture went";

  // A list whose record names a memory format with larger frames than the
  // movie holds (10-bit for 8-bit pictures): the frame is not read past its
  // end, and the clip shows the no-media picture.
  std::ofstream(s_root + "/media/wider.sel", std::ios::binary)
      << "14393\nVersion 14393\nname wider.arv\nvideo D:\\media\\first.mov\naudio D:\\media\\sound.wav\n"
         "pair12 1\nfile_format 2\nmemory_format "
      << int(MEM_FMT_V210) << "\ntc_mode 1\nexport_in_s 00:00:00:00\nexport_out_s 00:00:00:05\nendclip\n";
  open({"wider.sel"});
  ClipList::ClipInfo* wider = binEntry("wider.arv");
  ASSERT_NE(wider, nullptr);
  ASSERT_TRUE(wider->clip->videoFile) << "its media opened";
  EXPECT_EQ(wider->clip->memoryFormat, int(MEM_FMT_V210));
  EXPECT_EQ(wider->clip->thumbnailId, app().noMediaPicture);
}

// Save project through its dialog: a name given without ".xml" gets it (any
// other extension is replaced, ".XML" stays), the file is written where the
// dialog points, the project takes the name, and the recent list starts
// with it. Open project then empties the bin and loads that file back.
TEST_F(AppClips, SaveAndOpenProjectThroughTheirDialogsKeepTheRecentList) {
  // No deck on this machine: a project's settings would ask for one.
  const DWORD flags = Settings::instance().UIFlags;
  Settings::instance().UIFlags |= UI_IGNORE_VTR_ERRORS;
  open({"picture.mov"});
  ASSERT_EQ(app().binList.count(), 1u);
  struct Case {
    const char* typed;
    const char* saved;
  } cases[] = {{"D:\\project\\plain", "plain.xml"}, {"D:\\project\\upper.XML", "upper.XML"},
               {"D:\\project\\notes.txt", "notes.xml"}};
  Project* project = Status::instance().project();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    fs::remove(s_root + "/project/" + c.saved);
    onFile() = [&](const tarn::ui::ModalBox& b) {
      if (!b.file->save) return IDCANCEL;
      b.file->chosen = {c.typed};
      return IDOK;
    };
    project->modified = true;
    command(ID_SAVE_PROJECT);
    onFile() = nullptr;
    EXPECT_TRUE(fs::exists(s_root + "/project/" + c.saved));
    EXPECT_EQ(project->name, c.saved);
    EXPECT_FALSE(project->modified);
    ASSERT_FALSE(RecentProjects().empty());
    EXPECT_EQ(RecentProjects().front(), std::string("D:\\project\\") + c.saved);
  }
  onFile() = [](const tarn::ui::ModalBox& b) {
    if (b.file->save) return IDCANCEL;
    b.file->chosen = {"D:\\project\\plain.xml"};
    return IDOK;
  };
  app().binList.at(0)->clip->reel = "changed since";
  command(ID_OPEN_PROJECT);
  onFile() = nullptr;
  Settings::instance().UIFlags = flags;
  ASSERT_EQ(app().binList.count(), 1u) << "the bin emptied, then loaded";
  EXPECT_NE(app().binList.at(0)->clip->reel, "changed since") << "the clip as saved";
  EXPECT_EQ(app().binList.at(0)->clip->videoPath.name, "picture.mov");
  EXPECT_EQ(Status::instance().project()->name, "plain.xml");
  EXPECT_EQ(RecentProjects().front(), "D:\\project\\plain.xml");
  EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// Lists of clips opened with the file dialog. A batch list's clips are
// offline, in the capture format, each in a folder of its own below the
// list's folder (the folder-per-clip switch is set for this process); an
// export list's clips open the media they name. Records without a name, a
// range or both media files are left out; a list whose version line is 0
// or missing adds nothing and says so.
TEST_F(AppClips, BatchAndExportListsAddTheirClipsBelowTheListsFolder) {
  setenv("TF_ARV_CREATE_FOLDERS_MODE", "2", 1);
  fs::create_directories(s_root + "/lists");
  auto write = [](const std::string& name, const std::string& text) {
    std::ofstream(s_root + "/lists/" + name, std::ios::binary) << text;
  };
  auto record = [](const std::string& keys) { return "Version 14393\n" + keys + "endclip\n"; };
  const std::string range = "tc_mode 1\nin_point_s 01:00:00:00\nout_point_s 01:00:02:00\npair12 1\n";
  write("CLIPS.SBL", "14393\n" + record("name one.arv\nvideo one.mov\naudio one.wav\n" + range) +
                         record("name sub\\two.arv\nvideo media\\two.mov\naudio two.wav\n" + range) +
                         record("name E:\\abs\\three.arv\nvideo three.mov\naudio F:\\sound\\three.wav\n" + range) +
                         record("name flat.arv\ntc_mode 1\nin_point_s 01:00:02:00\nout_point_s 01:00:02:00\n") +
                         record("video nameless.mov\n" + range));
  write("prints.sel", "14393\n" +
                          record("name a.arv\nvideo D:\\media\\picture.mov\naudio D:\\media\\sound.wav\nfile_format 2\n"
                                 "tc_mode 1\nexport_in_s 01:00:00:00\nexport_out_s 01:00:00:20\npair12 1\n") +
                          record("name b.arv\nvideo ..\\media\\both.mov\naudio ..\\media\\both.mov\ninterleaved 1\n"
                                 "file_format 2\ntc_mode 1\nexport_in 100\nexport_out 110\npair12 1\n") +
                          record("name c.arv\nvideo gone.mov\naudio gone.wav\nfile_format 2\ntc_mode 1\n"
                                 "export_in 0\nexport_out 10\npair12 1\n") +
                          record("name d.arv\nvideo D:\\media\\picture.mov\ntc_mode 1\nexport_in 0\nexport_out 10\n") +
                          record("name e.arv\nvideo D:\\media\\picture.mov\naudio D:\\media\\sound.wav\ntc_mode 1\n"
                                 "export_in 10\nexport_out 10\n"));
  write("zero.sbl", "0\n" + record("name z.arv\n" + range));
  write("none.sbl", record("name y.arv\n" + range));

  open({"D:\\lists\\CLIPS.SBL", "D:\\lists\\prints.sel"});
  struct Expected {
    const char* clip;
    const char* video;
    const char* audio;
    bool offline;
  } expected[] = {
      {"D:\\lists\\one\\one.arv", "D:\\lists\\one\\one.mov", "D:\\lists\\one\\one.wav", true},
      {"D:\\lists\\sub\\two.arv", "D:\\lists\\media\\two.mov", "D:\\lists\\sub\\two.wav", true},
      {"E:\\abs\\three.arv", "E:\\abs\\three.mov", "F:\\sound\\three.wav", true},
      {"D:\\lists\\a.arv", "D:\\media\\picture.mov", "D:\\media\\sound.wav", false},
      {"D:\\lists\\b.arv", "D:\\lists\\..\\media\\both.mov", "D:\\lists\\..\\media\\both.mov", false},
      {"D:\\lists\\c.arv", "D:\\lists\\gone.mov", "D:\\lists\\gone.wav", true},
  };
  ASSERT_EQ(app().binList.count(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.clip);
    ClipList::ClipInfo* entry = app().binList.at(i);
    Clip* clip = entry->clip;
    EXPECT_EQ(clip->clipPath.full(), e.clip);
    EXPECT_EQ(clip->videoPath.full(), e.video);
    EXPECT_EQ(clip->audioPath.full(), e.audio);
    EXPECT_EQ(clip->isOffline(), e.offline);
    EXPECT_EQ(entry->flags & ENTRY_SELECTED, i < 3 ? 0u : DWORD(ENTRY_SELECTED)) << "the last list's clips are selected";
    EXPECT_EQ(bool(clip->videoFile), !e.offline) << "an export list's media is opened where it is";
    if (i < 3) {
      EXPECT_EQ(clip->fileFormat, Settings::instance().FileFormat) << "batch clips are captured in the capture format";
      EXPECT_EQ(clip->inPoint.toFrames(1), 108000u);
      EXPECT_EQ(clip->outPoint.toFrames(1), 108060u);
      EXPECT_EQ(clip->trackMask, DWORD(Clip::TRACK_VIDEO | 0x2));
    }
  }
  EXPECT_EQ(app().binList.at(4)->clip->audioFile, app().binList.at(4)->clip->videoFile);
  EXPECT_TRUE(boxes().empty()) << boxes().front();
  open({"D:\\lists\\zero.sbl", "D:\\lists\\none.sbl"});
  EXPECT_EQ(app().binList.count(), std::size(expected));
  EXPECT_EQ(boxes(), std::vector<std::string>{"Error: Cannot open clip list: D:\\lists\\zero.sbl\n"
                                              "Cannot open clip list: D:\\lists\\none.sbl\n"});
  EXPECT_FALSE(app().slider()->enabled()) << "the last file was a list";
  EXPECT_TRUE(Status::instance().project()->modified);
  unsetenv("TF_ARV_CREATE_FOLDERS_MODE");
}

// Each file the open dialog gives is taken by its extension, compared
// lower-cased: lists add their clips, an EDL shows its options first, any
// other file is read as one clip that becomes the active clip, and a file
// without an extension opens nothing and says nothing. Only a single clip
// leaves the frame slider enabled, and with several files the last one
// decides; the active clip stays the one last opened as a clip.
TEST_F(AppClips, EachChosenFileIsOpenedByItsExtension) {
  fs::create_directories(s_root + "/open");
  auto write = [](const std::string& name, const std::string& text) {
    std::ofstream(s_root + "/open/" + name, std::ios::binary) << text;
  };
  const std::string range = "tc_mode 1\nin_point_s 01:00:00:00\nout_point_s 01:00:02:00\npair12 1\n";
  write("CLIPS.SBL", "14393\nVersion 14393\nname shot.arv\nvideo shot.mov\naudio shot.wav\n" + range + "endclip\n");
  write("prints.Sel", "14393\nVersion 14393\nname p.arv\nvideo D:\\media\\picture.mov\naudio D:\\media\\sound.wav\n"
                      "file_format 2\ntc_mode 1\nexport_in 0\nexport_out 10\npair12 1\nendclip\n");
  write("cuts.EDL", "TITLE: CUTS\r\nFCM: NON-DROP FRAME\r\n\r\n"
                    "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00\r\n");
  write("take.arv", "Version 14393\nname take.arv\nvideo D:\\media\\picture.mov\nfile_format 2\ntc_mode 1\n"
                    "video_mode 1\nin_point 108000\nout_point 108030\nendclip\n");
  write("project.xml", "<?xml version=\"1.0\"?>\n<ArvennaProject/>\n");
  write("notes.txt", "not media\n");
  write("noextension", "not media\n");
  fs::copy_file(s_root + "/media/picture.mov", s_root + "/open/picture.MOV", fs::copy_options::overwrite_existing);

  struct Case {
    std::vector<std::string> files;  // in D:\open
    size_t clips;                    // bin entries added
    size_t offline;                  // of them without media
    int sheets;                      // EDL options sheets shown
    const char* active;              // the active clip's file name afterwards, or "" for none
    bool slider;                     // the frame slider enabled
    std::string shown;               // the error box
  } cases[] = {
      {{"noextension"}, 0, 0, 0, "", false, ""},
      {{"CLIPS.SBL"}, 1, 1, 0, "", false, ""},
      {{"prints.Sel"}, 1, 0, 0, "", false, ""},
      {{"cuts.EDL"}, 1, 1, 1, "", false, ""},
      {{"picture.MOV"}, 1, 0, 0, "picture.MOV", true, ""},
      {{"take.arv"}, 1, 0, 0, "take.arv", true, ""},
      {{"project.xml"}, 0, 0, 0, "", false,
       "Error: File type (extention) is not supported: xml\nCannot open clip: D:\\open\\project.xml\n"},
      {{"notes.txt"}, 0, 0, 0, "", false,
       "Error: File type (extention) is not supported: txt\nCannot open clip: D:\\open\\notes.txt\n"},
      {{"CLIPS.SBL", "picture.MOV"}, 2, 1, 0, "picture.MOV", true, ""},
      {{"picture.MOV", "CLIPS.SBL"}, 2, 1, 0, "picture.MOV", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.front() + (c.files.size() > 1 ? " and " + c.files.back() : ""));
    emptyBin();
    Status::instance().project()->modified = false;
    int sheets = 0;
    onDialog() = [&](const tarn::ui::ModalBox&) {
      ++sheets;
      return IDOK;
    };
    boxes().clear();
    std::vector<std::string> paths;
    for (const std::string& f : c.files) paths.push_back("D:\\open\\" + f);
    open(paths);
    EXPECT_EQ(app().binList.count(), c.clips);
    size_t offline = 0;
    for (size_t i = 0; i < app().binList.count(); ++i) offline += app().binList.at(i)->clip->isOffline() ? 1 : 0;
    EXPECT_EQ(offline, c.offline);
    EXPECT_EQ(sheets, c.sheets);
    Clip* active = Status::instance().activeClip;
    if (*c.active == 0) {
      EXPECT_EQ(active, nullptr);
    } else {
      ASSERT_NE(active, nullptr);
      EXPECT_EQ(active->clipPath.name.empty() ? active->videoPath.name : active->clipPath.name, c.active);
      EXPECT_NE(app().binList.findClip(active), nullptr);
    }
    EXPECT_EQ(app().slider()->enabled(), c.slider);
    std::string shown;
    for (const std::string& b : boxes()) shown += b;
    EXPECT_EQ(shown, c.shown);
    if (*c.active != 0) {
      EXPECT_TRUE(Status::instance().project()->modified) << "a clip opened by itself marks it";
    }
  }
  onDialog() = nullptr;
}

// Capture mode needs a project folder that takes files. One that does not
// (it is not there) is questioned: No leaves the application in playback
// mode without a capture target; Yes runs the new-project dialog, and the
// capture target is named in the new project's folder.
TEST_F(AppClips, CaptureModeAsksForAProjectFolderThatTakesFiles) {
  struct Case {
    const char* what;
    const char* folder;     // the project's
    int answer;             // to the question, 0 when none is expected
    int mode;               // afterwards
    const char* target;     // the capture target's clip folder begins so, "" for none
  } cases[] = {
      {"a folder that takes files", "D:\\project\\", 0, 1, "D:\\project\\"},
      {"no folder, answered No", "D:\\gone\\", IDNO, 2, ""},
      {"no folder, answered Yes: a new project", "D:\\gone\\", IDYES, 1, "D:\\fresh\\"},
  };
  fs::remove_all(s_root + "/fresh");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app().OnPlaybackMode();
    Project* project = Status::instance().project();
    project->folder = c.folder;
    project->name = "clips.xml";
    boxes().clear();
    onBox() = [&](const tarn::ui::ModalBox& b) {
      EXPECT_EQ(b.caption, "Cannot create files in project folder!");
      EXPECT_EQ(b.text, "Would you like to create new project?");
      return c.answer != 0 ? c.answer : IDNO;
    };
    int dialogs = 0;
    onDialog() = [&](const tarn::ui::ModalBox& b) {
      ++dialogs;
      EXPECT_EQ(b.template_id, 183) << "the new-project dialog";
      ::SetDlgItemTextA(b.window, 1065, "fresh");
      ::SetDlgItemTextA(b.window, 1062, "D:\\fresh");
      return IDOK;
    };
    command(ID_MODE_CAPTURE);
    onBox() = nullptr;
    onDialog() = nullptr;
    EXPECT_EQ(boxes().size(), c.answer != 0 ? 1u : 0u);
    EXPECT_EQ(dialogs, c.answer == IDYES ? 1 : 0);
    EXPECT_EQ(Status::instance().operatingMode, c.mode);
    Clip* target = Status::instance().activeClip;
    if (*c.target == 0) {
      EXPECT_EQ(target, nullptr);
    } else {
      ASSERT_NE(target, nullptr);
      EXPECT_TRUE(target->isOffline());
      EXPECT_EQ(target->clipPath.folder.rfind(c.target, 0), 0u) << target->clipPath.full();
      EXPECT_EQ(Status::instance().project()->folder, c.target);
    }
  }
  Status::instance().project()->folder = "D:\\project\\";
}

// What the user sees: the main window in playback mode with a clip, and in
// capture mode with its capture target. The pictures go to the build folder
// to be looked at (the thumbnail and the meters follow the clock, so they are
// not compared); tests/screenshots holds the reviewed ones.
TEST_F(AppClips, TheMainWindowInEachMode) {
  open({"picture.mov"});
  ASSERT_EQ(app().binList.count(), 1u);
  app().activateClip(app().binList.at(0));
  tarn::ui::PumpUntilIdle();
  const std::string out = std::string(ARV_APP_SCREENSHOTS) + "/";
  fs::create_directories(out);
  HWND main = app().m_pMainWnd->GetSafeHwnd();
  ASSERT_TRUE(tarn::ui::WritePng(tarn::ui::CaptureWindow(main), out + "main_playback.png"));
  command(ID_MODE_CAPTURE);
  EXPECT_EQ(Status::instance().operatingMode, 1);
  EXPECT_TRUE(boxes().empty()) << boxes().front();
  ASSERT_TRUE(tarn::ui::WritePng(tarn::ui::CaptureWindow(main), out + "main_capture.png"));
  // A capture target without media, named in the project folder.
  ASSERT_NE(Status::instance().activeClip, nullptr);
  EXPECT_TRUE(Status::instance().activeClip->isOffline());
  EXPECT_EQ(Status::instance().activeClip->clipPath.folder.rfind("D:\\project\\", 0), 0u)
      << Status::instance().activeClip->clipPath.full();
}

}  // namespace
