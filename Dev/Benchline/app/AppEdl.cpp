// Importing an edit decision list: one clip per edit line of every cut and
// dissolve event, in a folder tree of the project named after the list, the
// reels and the clips.
#include <afxwin.h>

#include <cmath>

#include "ArvennaApp.h"
#include "BinWindow.h"
#include "Clip.h"
#include "ClipPaths.h"
#include "CmdManager.h"
#include "EdlReader.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "FileMap.h"
#include "FileUtils.h"
#include "FormatTables.h"
#include "SettingsSheet.h"
#include "Settings.h"
#include "Status.h"

namespace {

// One folder or file name taken from the list's text: what would leave the
// folder it is meant for (separators, a drive, "..") becomes "_".
std::string safeName(const std::string& text) {
  // "A/B..C" becomes "A_B__C". The cast to unsigned char matters where char is signed: without it,
  // letters above 0x7F would be negative, fall below 0x20 and be replaced as well.
  std::string out = text;
  for (char& c : out)
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' ||
        static_cast<unsigned char>(c) < 0x20)
      c = '_';
  for (size_t at = out.find(".."); at != std::string::npos; at = out.find("..", at)) out.replace(at, 2, "__");
  return out;
}

// Keeps the digits and drops the separators, since a colon cannot stand in a file name:
// 01:02:03:04 gives "01020304".
std::string eightDigits(const TimeCode& t) {
  char text[32] = {};
  t.toString(text, ':');
  std::string digits;
  for (const char* p = text; *p != 0; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  return digits;
}

}  // namespace

// Reads the whole list first, then works line by line: timecodes become frame counts, the counts
// are adjusted, and the results are turned back into timecodes for a new clip. The two path parts
// are joined as they are, so folder must end with a separator.
bool CArvennaApp::importEDL(const std::string& folder, const std::string& fileName, ClipList& added) {
  EdlReader reader;
  if (!reader.readFile(folder + fileName)) {
    // The reader's own text, with its line, is what tells the user why the
    // list gave no clips.
    std::string text = fileName + ": ";
    if (reader.errorLine() > 0) text += "line " + std::to_string(reader.errorLine()) + ": ";
    text += reader.error();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    ErrorLog::instance().add(text);
    if (commandInWorkPtr != nullptr) commandInWorkPtr->results.push_back(text);
    return false;
  }
  // A scripted import must not wait for a dialog, so it runs with the settings as they stand.
  if (!commandInWork) {
    COpenEDL sheet("EDL settings", m_pMainWnd, 0);
    sheet.DoModal();
  }
  if (feeder != nullptr) feeder->close();
  Settings& s = Settings::instance();
  Project* project = Status::instance().project();
  std::string projectFolder = project != nullptr ? project->folder : std::string();
  if (!projectFolder.empty() && projectFolder.back() == '\\') projectFolder.pop_back();
  // The last dot counts, so "show.v2.edl" gives the folder "show.v2"; a name without a dot is used
  // whole.
  const size_t dot = fileName.rfind('.');
  const std::string mediaFolder = projectFolder + "\\" + safeName(dot == std::string::npos ? fileName : fileName.substr(0, dot));
  createFolders(mediaFolder);
  const VideoModeInfo* modeInfo = findVideoMode(s.VideoMode);
  const bool dropCapable = modeInfo != nullptr && (modeInfo->flags & VM_FLAG_DROP_FRAME) != 0;
  int counter = 1;
  for (EdlEvent* event : reader.events()) {
    if (event->transition != EDL_CUT && event->transition != EDL_DISSOLVE) continue;
    for (EditEvent* line : event->lines) {
      const std::string reelFolder = mediaFolder + "\\REEL " + safeName(line->reel);
      createFolders(reelFolder);
      // The list can override the settings line by line, but only when the video mode supports
      // drop-frame. Modes 1 and 5 are exchanged with their drop-frame partners 2 and 6; other
      // modes stay.
      int mode = s.TimeCodeMode;
      if (dropCapable && line->frameMode == EDL_FCM_DROP) {
        if (mode == 1) mode = 2;
        if (mode == 5) mode = 6;
      } else if (dropCapable && line->frameMode == EDL_FCM_NON_DROP) {
        if (mode == 2) mode = 1;
        if (mode == 6) mode = 5;
      }
      auto frames = [mode](const std::string& text) {
        TimeCode t;
        t.fromString(text.c_str());
        return INT64(t.toFrames(mode));
      };
      INT64 srcIn = frames(line->sourceIn), srcOut = frames(line->sourceOut);
      INT64 recIn = frames(line->recordIn), recOut = frames(line->recordOut);
      // In a dissolve the cut line gets the length of the transition, whatever its own out points
      // say: with source in at 100 and a duration of 25, source out is 125.
      if (event->transition == EDL_DISSOLVE && line->kind == EDL_CUT) {
        srcOut = srcIn + event->transitionDuration;
        recOut = recIn + event->transitionDuration;
      }
      // An inclusive out names the last frame used, while the code below wants the frame after it.
      if (s.EDLOutinclusive) {
        ++srcOut;
        ++recOut;
      }
      // The source length is worked out from the record length: 100 record frames at speed 50 with
      // 25 frames a second need 100 * 50 / 25 = 200 source frames. Speeds within 0.1 of zero count
      // as not given.
      if (std::fabs(event->speed) > 0.1) {
        TimeCode second;
        second.fromString("00:00:01:00");
        const double fps = second.toFrames(mode);
        if (fps > 0) srcOut = srcIn + INT64(double(recOut - recIn) * event->speed / fps + 0.5);
      }
      // Handles are added after the speed step, so they are not stretched with it.
      if (s.EDLHandles != 0) {
        srcIn -= s.EDLHandles;
        recIn -= s.EDLHandles;
        srcOut += s.EDLHandles;
        recOut += s.EDLHandles;
      }
      // Handles never reach before the first frame of the day.
      for (INT64* f : {&srcIn, &srcOut, &recIn, &recOut})
        if (*f < 0) *f = 0;
      TimeCode in, out, exportIn, exportOut;
      in.fromFrames(unsigned(srcIn), mode);
      out.fromFrames(unsigned(srcOut), mode);
      exportIn.fromFrames(unsigned(recIn), mode);
      exportOut.fromFrames(unsigned(recOut), mode);
      std::string name;
      // The bits of EDLNameConstruct choose the parts. With 1 and 4 set, clip name SHOT, line
      // number 003 and a source in of 01:00:00:00, the name is SHOT_EVENT_003_01000000. Bit 2 puts
      // a running counter in place of the event number.
      if (s.EDLNameConstruct & 1) name += event->fromClipName + "_";
      if (s.EDLNameConstruct & 2)
        name += std::to_string(counter++);
      else
        name += "EVENT_" + line->number;
      if (s.EDLNameConstruct & 4) name += "_" + eightDigits(in);
      if (s.EDLNameConstruct & 8) name += "_" + eightDigits(out);
      // Clip name and number come from the list, so the finished name is cleaned before it becomes
      // a folder.
      name = safeName(name);
      const std::string clipFolder = reelFolder + "\\" + name;
      createFolders(clipFolder);
      const std::string base = clipFolder + "\\" + name;
      std::string clipFile, videoFile, audioFile;
      makeMediaFileNames(base, base, s.FileFormat, clipFile, videoFile, audioFile);
      Clip* clip = makeClip(clipFile, videoFile, audioFile, in, out);
      clip->timeCodeMode = mode;
      clip->exportIn = exportIn;
      clip->exportOut = exportOut;
      clip->reel = line->reel;
      // A line that names no tracks leaves the mask set by makeClip. Audio is handled in pairs, so
      // a line with just one channel of a pair does not switch that pair on.
      if (line->tracks != 0) {
        DWORD mask = 0;
        if (line->tracks & EDL_TRACK_VIDEO) mask |= Clip::TRACK_VIDEO;
        if ((line->tracks & (EDL_TRACK_A1 | EDL_TRACK_A2)) == (EDL_TRACK_A1 | EDL_TRACK_A2)) mask |= 0x2;
        if ((line->tracks & (EDL_TRACK_A3 | EDL_TRACK_A4)) == (EDL_TRACK_A3 | EDL_TRACK_A4)) mask |= 0x4;
        clip->trackMask = mask;
      }
      // The media may already lie in the folder; opening it here makes the clip usable at once.
      // Otherwise the clip is marked offline and, in a scripted import, its id is reported.
      if (clip->hasVideo())
        clip->videoFile = FileMap::instance().open(clip->videoPath.full(), clip->fileFormat, FILE_MODE_READ, clip);
      if (!clip->videoFile) {
        clip->status |= Clip::STATUS_OFFLINE;
        clip->thumbnailId = noMediaPicture;
        if (commandInWorkPtr != nullptr) commandInWorkPtr->results.push_back(std::to_string(clip->id));
      }
      added.add(binList.addClip(clip));
    }
  }
  if (binWnd != nullptr) binWnd->setBinList(&binList);
  if (added.count() != 0) setProjectModified();
  return false;
}
