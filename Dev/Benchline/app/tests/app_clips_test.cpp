// Clip commands of the running application on an in-memory card, with media
// made by ffmpeg and sox: files opened into the bin (one file chosen twice),
// the commands a running deck process refuses, trim mode keeping its range
// and the slider, linking an audio and a video clip and splitting the result,
// and the main window as it looks in each mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BinWindow.h"
#include "Clip.h"
#include "ClipDialogs.h"
#include "FileMap.h"
#include "FrameSlider.h"
#include "RecorderWnd.h"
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
    // An empty bin for the next case, in playback mode.
    app().OnActivateBin();
    for (size_t i = 0; i < app().binList.count(); ++i) app().binList.at(i)->flags |= ENTRY_SELECTED;
    app().OnDeleteClips();
    app().OnPlaybackMode();
    tarn::ui::PumpUntilIdle();
    AppOnCard::TearDown();
  }
  // Opens the files as the user picks them in the file dialog.
  void open(const std::vector<std::string>& names) {
    onFile() = [names](const tarn::ui::ModalBox& b) {
      for (const std::string& n : names) b.file->chosen.push_back("D:\\media\\" + n);
      return IDOK;
    };
    app().openFiles(0xFF, "D:\\media\\");
    onFile() = nullptr;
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
  if (active != nullptr) EXPECT_NE(app().binList.findClip(active), nullptr) << "the active clip is one the bin holds";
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
  for (UINT id : {UINT(ID_DELETE_CLIPS), UINT(ID_UNLINK_MEDIA), UINT(ID_CLEAR_LIST), UINT(ID_NEW_PROJECT),
                  UINT(ID_OPEN_PROJECT)}) {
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
