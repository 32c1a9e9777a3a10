// Clips and the bin's lists: making and importing clips, their pictures,
// deleting, unlinking, selecting, sorting and clearing, the play list's
// times, and opening files into the bin.
#include <afxdlgs.h>
#include <afxwin.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

#include "AppLog.h"
#include "ArvFileDialog.h"
#include "ArvennaApp.h"
#include "ClipDialogs.h"
#include "BinWindow.h"
#include "BitmapCache.h"
#include "CardAccess.h"
#include "Clip.h"
#include "DeckState.h"
#include "DeckWnd.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "Preview.h"
#include "PreviewFields.h"
#include "FileMap.h"
#include "FileUtils.h"
#include "TFFormatAdapter.h"
#include "FormatTables.h"
#include "FrameSlider.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "SkinControls.h"
#include "Status.h"
#include "TextFile.h"
#include "TrimWnd.h"

// The answer comes from the view the bin window shows at the moment. No bin window, or one without
// a current view, counts as "not the play list", so activeList() then falls back to the bin.
bool CArvennaApp::playListViewActive() const {
  if (binWnd == nullptr) return false;
  CBinView* view = binWnd->currentView();
  return view != nullptr && view->kind() == PLAYLIST_VIEW_KIND;
}

// Commands that act on "the list" call this to get the app's own list, so what they change is
// changed in place. The cast gives both arms of the conditional one type; without it the
// expression would not yield a ClipList reference.
ClipList& CArvennaApp::activeList() {
  return playListViewActive() ? static_cast<ClipList&>(playList) : binList;
}

// Takes a snapshot of the current settings into a new clip; later changes of the settings do not
// reach it. The clip is in no list and has no media opened yet, so the caller holds the sole
// pointer and must add or delete it.
Clip* CArvennaApp::makeClip(const std::string& clipFile, const std::string& videoFile, const std::string& audioFile,
                            const TimeCode& in, const TimeCode& out) {
  Settings& s = Settings::instance();
  auto* clip = new Clip;
  clip->clipPath.set(clipFile);
  clip->videoPath.set(videoFile);
  // Interleaved audio lies inside the video file, so both paths name that file and audioFile is
  // ignored.
  clip->audioPath.set(s.AudioInterleaved ? videoFile : audioFile);
  clip->trackMask = DWORD(s.Tracks);
  if (s.AudioInterleaved) clip->flags |= Clip::FLAG_INTERLEAVED;
  clip->timeCodeMode = s.TimeCodeMode;
  clip->videoMode = s.VideoMode;
  clip->memoryFormat = s.MemoryFormat;
  // A video mode without a row in the table leaves the frame size as the Clip constructor set it.
  if (const VideoModeInfo* mode = findVideoMode(s.VideoMode)) {
    clip->frameWidth = mode->width;
    clip->frameHeight = mode->height;
  }
  // Both bits are cleared before they are set from the settings, while the other flags, such as
  // the interleaved bit set above, stay as they are.
  clip->flags = (clip->flags & ~DWORD(Clip::FLAG_SCALING | Clip::FLAG_FLIP)) | (s.Scaling ? DWORD(Clip::FLAG_SCALING) : DWORD(0)) |
                (s.Flip ? DWORD(Clip::FLAG_FLIP) : DWORD(0));
  clip->transferCharacteristic = s.TransferCharacteristics;
  clip->fileFormat = s.FileFormat;
  clip->reel = Status::instance().reel();
  clip->inPoint = in;
  clip->outPoint = out;
  return clip;
}

// Goes by the open file handles, not by the paths, so openClipMedia() has to run first or a clip
// with good media gets the no-media picture. It can set STATUS_OFFLINE but does not clear it;
// callers do that. The two stock pictures are shared between clips and so are not removed from the
// cache.
void CArvennaApp::setClipPicture(Clip* clip) {
  if (clip == nullptr) return;
  // A picture made for the clip before goes: the clip gets a new one.
  if (clip->thumbnailId != 0 && clip->thumbnailId != noMediaPicture && clip->thumbnailId != audioPicture)
    BitmapCache::instance().remove(clip->thumbnailId);
  if (clip->hasVideo()) {
    if (clip->videoFile) {
      clip->thumbnailId = makeThumbnail(clip);
    } else {
      // A clip with a video track is judged by its video file alone: without it the clip is
      // offline, even when its audio file is open.
      clip->status |= Clip::STATUS_OFFLINE;
      clip->thumbnailId = noMediaPicture;
    }
  } else if (clip->hasAudioPairs()) {
    if (clip->audioFile) {
      clip->thumbnailId = audioPicture;
    } else {
      clip->thumbnailId = noMediaPicture;
      clip->status |= Clip::STATUS_OFFLINE;
    }
  } else {
    clip->thumbnailId = noMediaPicture;
    clip->status |= Clip::STATUS_OFFLINE;
  }
}

// Borrows the app's feeder to read one frame through a play list of a single clip. What the feeder
// had open is closed and not opened again, so callers that need a preview load it afterwards. The
// result can always be used as a picture: each failure ends in noMediaPicture, not in 0.
UINT CArvennaApp::makeThumbnail(Clip* clip) {
  if (clip == nullptr || !clip->hasVideo()) return clip != nullptr && clip->hasAudioPairs() ? audioPicture : noMediaPicture;
  if (feeder == nullptr) return noMediaPicture;
  feeder->close();
  UINT id = 0;
  {
    // The list lives in this block alone, and the feeder is handed its address. The feeder is
    // therefore closed before the block ends, while the list still exists.
    ClipList one;
    one.addClip(clip);
    FrameBuffer frame;
    // The conversion reads the frame as the clip's memory format and size
    // say; a file whose frames are smaller than that (a record that names
    // another format than its media hold) is not read past its end.
    const size_t wanted = previewSourceLineBytes(clip->memoryFormat, clip->frameWidth) *
                          size_t(std::max(clip->frameHeight, 0));
    if (feeder->setPlayList(&one) && feeder->readFrame(frame) && frame.used != 0 && wanted != 0 &&
        wanted <= frame.used)
      id = makeThumbnailBitmap(clip, frame.data);
    feeder->close();
  }
  // An id of 0 means that no frame was read, that it was too short, or that no bitmap could be
  // made.
  return id != 0 ? id : noMediaPicture;
}

// Returns a new cache id, or 0 when there is no picture. The deck window is needed for its screen
// device context, so before that window exists no thumbnail can be made.
UINT CArvennaApp::makeThumbnailBitmap(Clip* clip, const BYTE* frame) {
  if (clip == nullptr || frame == nullptr || deckWnd == nullptr || deckWnd->GetSafeHwnd() == nullptr) return 0;
  // The sides are the differences of the corners: 97 - 8 = 89 pixels wide and 75 - 23 = 52 high.
  // These are also the width and height stored in the cache entry.
  constexpr RECT kThumbnail{8, 23, 97, 75};
  CClientDC screen(deckWnd);
  CBitmap* bitmap = createFrameBitmap(clip, &screen, frame, kThumbnail);
  if (bitmap == nullptr) return 0;
  auto* entry = new BitmapCache::Entry;
  entry->dc = new CDC;
  entry->dc->CreateCompatibleDC(&screen);
  entry->bitmap = bitmap;
  // The bitmap stays selected in the entry's own device context, so the picture can be drawn
  // straight from that context. Both have to live as long as the entry does.
  entry->dc->SelectObject(bitmap);
  entry->width = kThumbnail.right - kThumbnail.left;
  entry->height = kThumbnail.bottom - kThumbnail.top;
  BitmapCache& cache = BitmapCache::instance();
  const UINT id = cache.newId();
  if (!cache.add(id, entry)) return 0;
  return id;
}

namespace {

// The time-code mode of a video mode's counting: the table's, with its
// drop-frame value when the settings count drop frame and the row offers it.
int timeCodeModeFor(int videoMode, int settingsMode) {
  // Either drop-frame setting asks for drop frame in general; the table row then picks which one.
  // With the settings at TC_MODE_5994DF and a flagged row of TC_MODE_30, the result is
  // TC_MODE_2997DF. A row without the flag keeps its own mode, and an unknown video mode counts as
  // TC_MODE_25.
  const VideoModeInfo* info = findVideoMode(videoMode);
  if (info == nullptr) return TC_MODE_25;
  const bool dropWanted = settingsMode == TC_MODE_2997DF || settingsMode == TC_MODE_5994DF;
  if (dropWanted && (info->flags & VM_FLAG_DROP_FRAME) != 0)
    return info->timeCodeMode == TC_MODE_30 ? TC_MODE_2997DF : TC_MODE_5994DF;
  return info->timeCodeMode;
}

// One bit for each full pair of channels, from bit 1 up; bit 0 is left alone. Six channels give
// bits 1, 2 and 3, which is 14. Five channels give 6, since the odd one is dropped, and a single
// channel gives 0. Channels past the sixteenth add nothing.
DWORD tracksForChannels(int channels) {
  DWORD mask = 0;
  for (int pair = 1; pair <= 8; ++pair)
    if (channels >= pair * 2) mask |= DWORD(1) << pair;
  return mask;
}

}  // namespace

// Fills a clip the caller made and still owns, also when the import fails. The low bits of the
// file type choose the branch: a clip record, a video file or a wave file. The steps after the
// branches run on failure too, so even a failed clip gets a picture, and its id goes to the
// running command's results.
bool CArvennaApp::importMediaFile(const std::string& path, Clip* clip) {
  Settings& s = Settings::instance();
  std::string drive, dir, name, ext;
  splitPath(path, &drive, &dir, &name, &ext);
  const DWORD type = getFileTypeFlags(path);
  bool result = false;
  // Bits 1 and 2 are tested in that order and the last branch takes what is left, which is 4. A
  // type with several of these bits set is handled by the first that matches. For the message,
  // substr(1) drops the dot of the extension.
  if (ext.empty() || (type & 7) == 0) {
    ErrorLog::instance().add("File type (extention) is not supported: " +
                             (ext.empty() ? std::string("(empty)") : ext.substr(1)));
  } else if (type & 1) {
    clip->clipPath.set(path);
    std::string text;
    if (readTextFile(path.c_str(), text)) {
      std::istringstream in(text);
      TextFileContainer container(in);
      // Unlike the clip lists, a single record has no version number read ahead of it, so load()
      // is given 0.
      result = container.load() && clip->load(container, 0);
    }
  } else if (type & 2) {
    clip->timeCodeMode = s.TimeCodeMode;
    clip->videoMode = s.VideoMode;
    clip->fileFormat = getFileFormatByExt(path);
    const int f = clip->fileFormat;
    // These formats keep one frame per file, so the clip's path becomes a mask for the whole
    // sequence. The same numbers stand in isSequenceFormat(), which relocation uses; a format
    // added to one list has to be added to the other.
    const bool sequence = f == 3 || f == 4 || f == 5 || f == 6 || f == 8 || f == 12;
    clip->videoPath.set(sequence ? makeSequenceMask(path) : path);
    RefPtr<FileMapFile> file = FileMap::instance().open(clip->videoPath.full(), f, FILE_MODE_READ, clip);
    // Two things can fail here: the file may not open, or it may open without a description. All
    // values below come from that description, so both count as an unsupported format.
    if (file && file->info != nullptr) {
      const TFFA_FileInfo& info = *file->info;
      const bool is2K = info.frame_width == 2048;
      clip->videoMode = info.video_mode;
      clip->memoryFormat = info.memory_format;
      clip->flags = (clip->flags & ~DWORD(Clip::FLAG_SCALING | Clip::FLAG_FLIP | Clip::FLAG_2K)) |
                    (file->scaling ? DWORD(Clip::FLAG_SCALING) : DWORD(0)) | (file->flip ? DWORD(Clip::FLAG_FLIP) : DWORD(0)) |
                    (is2K ? DWORD(Clip::FLAG_2K) : DWORD(0));
      // The file was opened with whatever format its extension gave, even a negative one. The
      // settings' format fills the gap only after the open.
      if (clip->fileFormat < 0) clip->fileFormat = s.FileFormat;
      // Files without a rate of their own count in the settings' mode.
      const int counted = clip->videoMode < 0 ? s.VideoMode : clip->videoMode;
      const VideoModeInfo* mode = findVideoMode(counted);
      // While the 2K preview status is set, the clip keeps the frame size it came with. Otherwise
      // a 2048 wide frame gets a fixed size, and other files get the size of their video mode's
      // row, if there is one.
      if ((Status::instance().flags & STATUS_PREVIEW_2K) == 0) {
        if (is2K) {
          clip->frameWidth = 2048;
          clip->frameHeight = 1556;
        } else if (mode != nullptr) {
          clip->frameWidth = mode->width;
          clip->frameHeight = mode->height;
        }
      }
      // The mode has to be settled before the points below, because toFrames() and fromFrames()
      // count in it.
      clip->timeCodeMode = timeCodeModeFor(counted, s.TimeCodeMode);
      clip->inPoint = file->startTimeCode;
      // The out point is the frame after the last one, so out minus in is the length. A file that
      // starts at frame 100 and has 50 frames gets out point 150.
      clip->outPoint.fromFrames(unsigned(clip->inPoint.toFrames(clip->timeCodeMode) + file->frameCount),
                                clip->timeCodeMode);
      clip->exportIn = clip->inPoint;
      clip->exportOut = clip->outPoint;
      clip->trackMask |= Clip::TRACK_VIDEO;
      clip->reel = file->reel;
      clip->transferCharacteristic = file->transferCharacteristic;
      if (info.hasAudio && info.channels > 0) {
        // Sound in the same file: the audio path repeats the video path, and the interleaved flag
        // makes openClipMedia() share the video handle instead of opening the path as a wave file.
        clip->audioPath = clip->videoPath;
        clip->flags |= Clip::FLAG_INTERLEAVED;
        clip->trackMask |= tracksForChannels(info.channels);
      }
      result = true;
    } else {
      ErrorLog::instance().add("File format is not supported: " + path);
    }
  } else {
    clip->timeCodeMode = s.TimeCodeMode;
    clip->memoryFormat = s.MemoryFormat;
    clip->flags = (clip->flags & ~DWORD(Clip::FLAG_SCALING | Clip::FLAG_FLIP)) |
                  (s.Scaling ? DWORD(Clip::FLAG_SCALING) : DWORD(0)) | (s.Flip ? DWORD(Clip::FLAG_FLIP) : DWORD(0));
    clip->fileFormat = FILE_FORMAT_WAVE;
    // A wave file has no video mode. The frame counts below therefore use the rate of the
    // settings' video mode.
    clip->videoMode = -1;
    clip->trackMask = 0;
    clip->audioPath.set(path);
    int samples = 0, channels = 0;
    INT64 reference = 0;
    if (readWaveFileInfo(path, samples, channels, reference)) {
      // These starting values mean 25 frames in 1000 milliseconds; getVideoModeRate() may replace
      // them with the rate of the settings' mode.
      double scale = 1000, fps = 25;
      getVideoModeRate(s.VideoMode, scale, fps);
      // Samples are counted as 48 to the millisecond, then turned into frames. At 25 frames in
      // 1000 milliseconds, a reference of 96000 gives 2000 milliseconds and so frame 50. lround()
      // takes the nearest frame instead of cutting off.
      const int in = int(std::lround(double(reference) / 48.0 * fps / scale));
      const int length = int(std::lround(double(samples) / 48.0 * fps / scale));
      clip->inPoint.fromFrames(unsigned(in), clip->timeCodeMode);
      // The length is rounded on its own and then added to the rounded in point, so the same
      // number of samples has the same length in frames wherever the file starts.
      clip->outPoint.fromFrames(unsigned(in + length), clip->timeCodeMode);
      clip->exportIn = clip->inPoint;
      clip->exportOut = clip->outPoint;
      clip->trackMask = tracksForChannels(channels);
      result = true;
    } else {
      ErrorLog::instance().add("File format is not supported: " + path);
    }
  }
  // The order matters: setClipPicture() looks at the handles that openClipMedia() sets.
  openClipMedia(clip);
  setClipPicture(clip);
  if (commandInWorkPtr != nullptr) commandInWorkPtr->results.push_back(std::to_string(clip->id));
  if (result && feeder != nullptr) feeder->close();
  previewList.clear();
  return result;
}

// Video comes first, because an interleaved clip takes over the handle just opened for it.
// Separate audio is opened as a wave file whatever the clip's fileFormat says. A track the clip
// does not have leaves its handle untouched.
void CArvennaApp::openClipMedia(Clip* clip) {
  if (clip->hasVideo())
    clip->videoFile = FileMap::instance().open(clip->videoPath.full(), clip->fileFormat, FILE_MODE_READ, clip);
  if (clip->isInterleaved())
    clip->audioFile = clip->videoFile;
  else if (clip->hasAudioPairs())
    clip->audioFile = FileMap::instance().open(clip->audioPath.full(), FILE_FORMAT_WAVE, FILE_MODE_READ, clip);
}

// Maps a clip's file format to the file kinds the relocation dialog offers. Variants of one format
// share a kind, and a format without a case gives 0.
DWORD CArvennaApp::relocationKind(int fileFormat) {
  switch (fileFormat) {
    case FILE_FORMAT_QT_LS10:
    case FILE_FORMAT_QT:
      return CArvFileDialog::KIND_QUICKTIME;
    case FILE_FORMAT_CINEON:
    case FILE_FORMAT_CINEON_LE:
      return CArvFileDialog::KIND_CINEON;
    case FILE_FORMAT_DPX:
    case FILE_FORMAT_DPX_LE:
      return CArvFileDialog::KIND_DPX;
    case FILE_FORMAT_AVI:
    case FILE_FORMAT_AVI13:
    case FILE_FORMAT_AVI14:
      return CArvFileDialog::KIND_AVI;
    case FILE_FORMAT_TGA:
    case FILE_FORMAT_TGA24:
      return CArvFileDialog::KIND_TGA;
    case FILE_FORMAT_MPEG2:
      return CArvFileDialog::KIND_MPEG;
    case FILE_FORMAT_H264:
      return 0x10000;
    default:
      return 0;
  }
}

namespace {

// FindFirstFileA accepts wildcards in the last part of a path, so such a path counts as found as
// soon as one file matches. It finds folders as well as files.
bool fileFound(const std::string& path) {
  WIN32_FIND_DATAA data;
  HANDLE found = ::FindFirstFileA(path.c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  ::FindClose(found);
  return true;
}

// Has to name the same formats as the sequence test in importMediaFile().
bool isSequenceFormat(int f) { return f == 3 || f == 4 || f == 5 || f == 6 || f == 8 || f == 12; }

}  // namespace

// Repeats until the user picks a file that exists, or gives up, which returns false. With `ask`
// unset the file dialog comes up without the question. Each pick is written into `path` at once,
// while the question, built before the loop, goes on naming the place first looked at.
bool CArvennaApp::relocateFile(FilePath& path, DWORD dialogKind, bool ask) {
  const std::string question = "File \"" + path.name + "\" is not found at \"" + path.folder +
                               "\"\nWould you like to specify another location?";
  for (;;) {
    if (ask && MessageBoxA(m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr, question.c_str(),
                           "offline file", MB_YESNO) != IDYES)
      return false;
    CArvFileDialog dialog(CArvFileDialog::OPEN, deckWnd, dialogKind, "", path.folder.c_str());
    if (dialog.DoModal() != IDOK) return false;
    path.set(std::string(dialog.GetPathName()));
    if (fileFound(path.full())) return true;
  }
}

// Settles where the clip's media are, without opening them or changing the clip's status. A
// promptMode of 1 asks before showing the file dialog, 2 shows it directly, and other values just
// report a missing file. With forceMissing even a file that is there counts as missing. A clip
// without tracks passes.
bool CArvennaApp::checkClipMedia(Clip* clip, bool forceMissing, int promptMode) {
  if (clip == nullptr) return false;
  // A missing file is looked for where the user points; one frame of an
  // image sequence chosen there stands for the whole sequence.
  auto found = [&](FilePath& path, DWORD kind, bool sequence) {
    if (!forceMissing && fileFound(path.full())) return true;
    if (promptMode != 1 && promptMode != 2) return false;
    if (!relocateFile(path, kind, promptMode == 1)) return false;
    if (sequence) path.set(makeSequenceMask(path.full()));
    return true;
  };
  if (clip->hasVideo() &&
      !found(clip->videoPath, relocationKind(clip->fileFormat), isSequenceFormat(clip->fileFormat)))
    return false;
  // Interleaved audio follows the video to wherever it was just found and is not looked for a
  // second time.
  if (clip->isInterleaved()) clip->audioPath = clip->videoPath;
  if (clip->hasAudioPairs() && !clip->isInterleaved() && !found(clip->audioPath, CArvFileDialog::KIND_WAVE, false))
    return false;
  return true;
}

// Works on the first selected entry alone, however many are marked. The call with forceMissing and
// mode 2 goes straight to the file dialog, so a clip whose files are present can be pointed at
// others too.
void CArvennaApp::OnLinkMedia() {
  if (processRefusesClipChange()) return;
  ClipList& list = activeList();
  ClipList::ClipInfo* entry = nullptr;
  for (size_t i = 0; i < list.count() && entry == nullptr; ++i)
    if ((list.at(i)->flags & ENTRY_SELECTED) != 0) entry = list.at(i);
  if (entry == nullptr) return;
  // Keeps the entry alive through the dialogs and the preview load. The release(1) at the end is
  // its counterpart, so a return added between them would have to release it as well.
  entry->addRef(1);
  Clip* clip = entry->clip;
  if (checkClipMedia(clip, true, 2)) {
    // The clip now names other files: the project keeps them from here on.
    setProjectModified();
    openClipMedia(clip);
    if (checkClipForPreview(entry)) {
      // Cleared before the picture is made, because setClipPicture() sets the bit again when the
      // clip's file is not open.
      clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
      setClipPicture(clip);
      if (binWnd != nullptr) binWnd->redrawClip(entry);
      loadPreviewClip(entry);
    }
  }
  entry->release(1);
  showErrorLog();
}

// The extension decides: an edit, batch or export list goes to its reader, and anything else is
// imported as one clip. The result is true for a single clip that was opened. List files return
// false, and their clips are found in `added`.
bool CArvennaApp::openList(const std::string& path, ClipList& added) {
  Status::instance().operatingMode = 2;
  std::string drive, dir, name, ext;
  splitPath(path, &drive, &dir, &name, &ext);
  if (ext.empty()) return false;
  // The kind by the extension in any case; the file by its own name.
  std::string kind = ext;
  for (char& c : kind) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (kind == ".edl") {
    clearBinSelection();
    importEDL(drive + dir, name + ext, added);
    return false;
  }
  if (kind == ".sbl") {
    clearBinSelection();
    readBatchList(drive + dir, name + ext, added);
    return false;
  }
  if (kind == ".sel") {
    clearBinSelection();
    readExportList(drive + dir, name + ext, added);
    return false;
  }
  auto* clip = new Clip;
  clip->trackMask = 0;
  const bool read = importMediaFile(path, clip);
  ClipList::ClipInfo* entry = binList.addClip(clip);
  if (!read) {
    ErrorLog::instance().add("Cannot open clip: " + path);
    // The clip was put in the bin before the result of the import was looked at. The active clip
    // and the bin both have to let go of it before it is deleted, or they would keep a dangling
    // pointer.
    if (Status::instance().activeClip == clip) Status::instance().setActiveClip(nullptr);
    binList.removeClip(clip);
    delete clip;
    return false;
  }
  // Mode 1 asks the user about each missing file. If the user declines, the clip still stays in
  // the bin, with the status it has.
  if (checkClipMedia(clip, false, 1)) {
    // Files found at another place are opened there.
    if ((clip->hasVideo() && !clip->videoFile) || (clip->hasAudioPairs() && !clip->audioFile)) openClipMedia(clip);
    if (checkClipForPreview(entry)) clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
  }
  clearBinSelection();
  entry->flags |= ENTRY_SELECTED;
  Status::instance().setActiveClip(entry);
  if (binWnd != nullptr) {
    binWnd->setBinList(&binList);
    binWnd->focusView(BIN_VIEW_KIND);
  }
  applyEditPreset();
  added.add(entry);
  setProjectModified();
  if (deckState != nullptr) deckState->postUpdate();
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->postUpdate();
  return true;
}

// The recorder window is disabled while the dialog is up and the files are read, and enabled again
// on the way out, so a return added in between would leave it dead. Errors gather over all files
// and are shown once at the end.
void CArvennaApp::openFiles(DWORD typeMask, const std::string& folder) {
  CArvFileDialog dialog(5, deckWnd, typeMask, "", folder.c_str());
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->EnableWindow(FALSE);
  bool last = false;
  if (dialog.DoModal() == IDOK) {
    ClipList temporary;
    POSITION pos = dialog.GetStartPosition();
    while (pos != nullptr) {
      const std::string file(dialog.GetNextPathName(pos));
      last = openList(file, temporary);
      // After a failure or a list file there is no single new clip to compare, and the first clip
      // has nothing to be compared with. Duplicates are looked for within this one selection, not
      // among clips that were in the bin before.
      if (!last || temporary.count() < 2) continue;
      ClipList::ClipInfo* fresh = temporary.at(temporary.count() - 1);
      Clip* clip = fresh->clip;
      // The new clip is the last entry, and i + 1 < count keeps it from being compared with
      // itself.
      for (size_t i = 0; i + 1 < temporary.count(); ++i) {
        Clip* other = temporary.at(i)->clip;
        if (isSamePath(other->clipPath.full(), clip->clipPath.full()) &&
            isSamePath(other->audioPath.full(), clip->audioPath.full()) &&
            isSamePath(other->videoPath.full(), clip->videoPath.full())) {
          // The same file twice: the second clip goes, and is no longer
          // the active clip either.
          if (Status::instance().activeClip == clip) clearActiveClip();
          // Both lists drop the clip before it is deleted. The loop has to end right after, since
          // `clip` and `fresh` can no longer be used.
          temporary.removeClip(clip);
          binList.removeClip(clip);
          delete clip;
          break;
        }
      }
    }
    // The preview gets the first clip of the selection, although openList() made each opened clip
    // the active one in turn.
    if (temporary.count() != 0) loadPreviewClip(temporary.at(0));
  }
  if (CFrameSlider* s = slider()) s->setFlag(last);
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->EnableWindow(TRUE);
  showErrorLog();
}

void CArvennaApp::OnOpenList() { openFiles(0x2007F, ""); }

// Clears the marks of the bin alone; entries of the play list keep theirs. Handing the list to the
// window again makes the change show.
void CArvennaApp::clearBinSelection() {
  for (size_t i = 0; i < binList.count(); ++i) binList.at(i)->flags &= ~DWORD(ENTRY_SELECTED);
  if (binWnd != nullptr) binWnd->setBinList(&binList);
}

// Returns true when the caller has to stop. Commands call it before they touch a list or a clip,
// so a running process does not lose a clip it may be using.
bool CArvennaApp::processRefusesClipChange() {
  if (!busy.load()) return false;
  ErrorLog::instance().add("Some process is still running.");
  showErrorLog();
  return true;
}

// A list can hold the same clip in several entries, so each loop runs until removeClip() finds no
// more. All four lists are emptied of the clip before the delete, as their entries point to it.
// The active clip and trimEntry are not looked at here; the caller has to clear them first.
void CArvennaApp::deleteClipEverywhere(Clip* clip) {
  if (clip->thumbnailId != 0 && clip->thumbnailId != noMediaPicture && clip->thumbnailId != audioPicture)
    BitmapCache::instance().remove(clip->thumbnailId);
  while (binList.removeClip(clip)) {
  }
  while (playList.removeClip(clip)) {
  }
  while (previewList.removeClip(clip)) {
  }
  while (sideList.removeClip(clip)) {
  }
  delete clip;
}

// On the play list an entry goes and its clip stays in the bin; in the bin the clip itself goes,
// along with its entries in the other lists. Engine, trim mode and active clip are dealt with
// before the first removal, because each of them may still be using a clip about to go.
void CArvennaApp::OnDeleteClips() {
  if (processRefusesClipChange()) return;
  stopEngine();
  Status& status = Status::instance();
  const bool onPlayList = playListViewActive();
  ClipList& list = activeList();
  if (status.trimMode && trimEntry != nullptr && list.indexOf(trimEntry) >= 0) {
    // The entry being trimmed may go: trim mode ends without its range.
    if (CTrimWnd* t = recorderWnd != nullptr ? recorderWnd->trim() : nullptr) {
      t->setFlag(false);
      t->setRange(0, 1);
    }
    // Gives back the reference held through trimEntry; the pointer is cleared right after so that
    // it is not released twice.
    trimEntry->release(1);
    trimEntry = nullptr;
    status.trimMode = false;
  }
  clearActiveClip();
  bool changed = false;
  // Runs from the end, so a removal does not shift the entries still to be visited. With three
  // entries i takes the values 2, 1 and 0, and with an empty list the body does not run, although
  // size_t cannot go below zero.
  for (size_t i = list.count(); i-- > 0;) {
    ClipList::ClipInfo* entry = list.at(i);
    if ((entry->flags & ENTRY_SELECTED) == 0) continue;
    changed = true;
    if (onPlayList)
      playList.removeAt(i);
    else
      deleteClipEverywhere(entry->clip);
  }
  if (binWnd != nullptr) {
    binWnd->setBinList(&binList);
    binWnd->setPlayList(&playList);
  }
  if (changed) setProjectModified();
  // The engine was stopped at the top and is started again here in the mode that was on. Mode 1
  // goes through OnCaptureMode() instead.
  if (status.operatingMode == 1) {
    OnCaptureMode();
  } else if (CardAp2DX* card = cardAccess()) {
    card->stopEngine();
    card->startEngine(status.operatingMode);
  }
}

// Closes the media of the selected clips but leaves the clips and their paths, so OnLinkMedia()
// can connect them again. A clip without open media cannot stay in the play list or the preview
// list and is taken out of both.
void CArvennaApp::OnUnlinkMedia() {
  if (processRefusesClipChange()) return;
  ClipList& list = activeList();
  bool playListChanged = false;
  for (size_t i = list.count(); i-- > 0;) {
    ClipList::ClipInfo* entry = list.at(i);
    if ((entry->flags & ENTRY_SELECTED) == 0) continue;
    Clip* clip = entry->clip;
    if (Status::instance().activeClip == clip) clearActiveClip();
    if (clip->thumbnailId != 0 && clip->thumbnailId != noMediaPicture && clip->thumbnailId != audioPicture)
      BitmapCache::instance().remove(clip->thumbnailId);
    // Gives up this clip's own references. Clips made by OnLinkAudioVideo() or OnSplitClip() can
    // share the same files and keep theirs.
    clip->videoFile.reset();
    clip->audioFile.reset();
    clip->thumbnailId = noMediaPicture;
    if (binWnd != nullptr) binWnd->redrawClip(entry);
    while (playList.removeClip(clip)) playListChanged = true;
    while (previewList.removeClip(clip)) {
    }
    clip->status |= Clip::STATUS_OFFLINE;
  }
  if (playListChanged) {
    if (binWnd != nullptr) binWnd->setPlayList(&playList);
    setProjectModified();
  }
}

void CArvennaApp::OnSelectAll() {
  ClipList& list = activeList();
  for (size_t i = 0; i < list.count(); ++i) {
    list.at(i)->flags |= ENTRY_SELECTED;
    if (binWnd != nullptr) binWnd->redrawClip(list.at(i));
  }
}

void CArvennaApp::OnSelectOffline() {
  clearBinSelection();
  ClipList& list = activeList();
  for (size_t i = 0; i < list.count(); ++i)
    if (list.at(i)->clip->isOffline()) {
      list.at(i)->flags |= ENTRY_SELECTED;
      if (binWnd != nullptr) binWnd->redrawClip(list.at(i));
    }
}

void CArvennaApp::OnActivateBin() {
  if (binWnd != nullptr) binWnd->focusView(BIN_VIEW_KIND);
}

void CArvennaApp::OnActivatePlaylist() {
  if (binWnd != nullptr) binWnd->focusView(PLAYLIST_VIEW_KIND);
}

void CArvennaApp::OnSortList(UINT id) {
  // The sort key is the distance of the command id from the first one: 33296 sorts by key 0, 33298
  // by key 2. The menu ids therefore have to stay consecutive and in the order of the keys.
  activeList().sortBy(INT32(id - 33296));
  if (binWnd == nullptr) return;
  if (playListViewActive())
    binWnd->setPlayList(&playList);
  else
    binWnd->setBinList(&binList);
}

// Marks every entry and leaves the removal to OnDeleteClips(), so the same rule holds: clearing
// the play list keeps the clips, clearing the bin deletes them. The feeder and the slider are
// reset first, while the clips still exist.
void CArvennaApp::OnClearList() {
  if (processRefusesClipChange()) return;
  if (feeder != nullptr) feeder->close();
  if (CFrameSlider* s = slider()) {
    s->setRange(0, 0, 1);
    s->setFlag(false);
  }
  clearActiveClip();
  ClipList& list = activeList();
  for (size_t i = 0; i < list.count(); ++i) list.at(i)->flags |= ENTRY_SELECTED;
  OnDeleteClips();
}

// Gives each entry its own time range, kept on the clip as an attribute under the entry's trimId.
// One clip can thus stand in the play list several times with different ranges. The sum of the
// lengths becomes playListTotal.
void CArvennaApp::updatePlayListTimes() {
  INT32 total = 0;
  for (size_t i = 0; i < playList.count(); ++i) {
    ClipList::ClipInfo* entry = playList.at(i);
    Clip* clip = entry->clip;
    if (clip == nullptr) continue;
    // The trim's in value is an offset from the clip's in point. With the in point at frame 1000,
    // a trim in of 25 and a length of 50, the range runs from 1025 to 1075.
    INT32 start = clip->inPoint.toFrames(clip->timeCodeMode);
    if (auto* trims = static_cast<Clip::TrimRangeSet*>(clip->findAttrib(Clip::kTrimRangeSetId)))
      if (auto* trim = static_cast<Clip::TrimRange*>(trims->findAttrib(INT32(entry->trimId)))) start += trim->in;
    auto* ranges = static_cast<Clip::TimeRangeSet*>(clip->findAttrib(Clip::kTimeRangeSetId));
    if (ranges == nullptr) {
      ranges = new Clip::TimeRangeSet;
      clip->addAttrib(ranges);
    }
    auto* range = static_cast<Clip::TimeRange*>(ranges->findAttrib(INT32(entry->trimId)));
    if (range == nullptr) {
      // An entry made while its clip was offline has none yet.
      range = new Clip::TimeRange(INT32(entry->trimId));
      ranges->addAttrib(range);
    }
    // A negative length counts as 0, so the range does not run backwards and the total does not
    // shrink.
    const INT32 length = entry->length > 0 ? entry->length : 0;
    range->in.fromFrames(unsigned(start), clip->timeCodeMode);
    range->out.fromFrames(unsigned(start + length), clip->timeCodeMode);
    total += length;
    if (binWnd != nullptr) binWnd->redrawClip(entry);
  }
  playListTotal = total;
  // The total is a plain count of frames, shown in the settings' time-code mode even if clips
  // count in modes of their own. While the app is closing, the button is left alone.
  if (!closing && binWnd != nullptr && binWnd->textButton() != nullptr) {
    TimeCode t;
    t.fromFrames(unsigned(total), Settings::instance().TimeCodeMode);
    char text[32] = {};
    t.toString(text, ':');
    binWnd->textButton()->setText((std::string("Total time:") + text).c_str());
  }
}

// Keeps the length and moves the out field to the in field plus that length: the whole play list's
// total in the play list view, the active clip's length otherwise. This applies to operating mode
// 2 with a recorder window; the play list's times are refreshed in any case.
void CArvennaApp::OnUpdateOutPoint() {
  Status& status = Status::instance();
  Settings& s = Settings::instance();
  if (status.operatingMode == 2 && recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) {
    TimeCode in;
    in.fromWord(recorderWnd->inField().getTimeCode());
    if (playListViewActive()) {
      TimeCode out;
      out.fromFrames(unsigned(in.toFrames(s.TimeCodeMode) + playListTotal), s.TimeCodeMode);
      recorderWnd->outField().setTimeCode(out.toWord(), false);
    } else if (Clip* clip = status.activeClip) {
      const int length = clip->outPoint.toFrames(clip->timeCodeMode) - clip->inPoint.toFrames(clip->timeCodeMode);
      TimeCode t;
      t.fromFrames(unsigned(in.toFrames(s.TimeCodeMode) + length), s.TimeCodeMode);
      recorderWnd->outField().setTimeCode(t.toWord(), false);
      // An offline clip gets the new value as its out point. A clip with media keeps its out
      // point, and the new value becomes the end of its export range.
      if (clip->isOffline())
        clip->outPoint = t;
      else
        clip->exportOut = t;
    }
  }
  updatePlayListTimes();
}

// Sets the scratch disk to the folder above the last one in the project's path. For a dir of
// "\Work\Film\" the last backslash is at 10 and the one before it at 5, so "\Work\" is left behind
// the drive.
void CArvennaApp::updateScratchDisk() {
  Project* project = Status::instance().project();
  if (project == nullptr) return;
  std::string drive, dir, name, ext;
  splitPath(project->folder, &drive, &dir, &name, &ext);
  const size_t last = dir.find_last_of('\\');
  // With the last backslash at 0 there is no folder above. The test also keeps last - 1 from
  // wrapping round to the largest size_t, which would search the whole string.
  const size_t second = last == std::string::npos || last == 0 ? std::string::npos : dir.find_last_of('\\', last - 1);
  Settings::instance().ScratchDisk = second == std::string::npos ? drive + dir : drive + dir.substr(0, second + 1);
}

// The title is set again only when the flag goes from unset to set, so calling this after each
// small change costs little. Without a project it does nothing.
void CArvennaApp::setProjectModified() {
  Project* project = Status::instance().project();
  if (project == nullptr) return;
  const bool was = project->modified;
  project->modified = true;
  if (!was) Status::instance().setTitle("");
}

namespace {

// A clip's own data without its id, attributes, picture or open files.
void copyClipData(Clip& to, const Clip& from) {
  // Fields are copied one by one, so a field added to Clip has to be added here too, or linked and
  // split clips lose it.
  to.videoMode = from.videoMode;
  to.memoryFormat = from.memoryFormat;
  to.frameWidth = from.frameWidth;
  to.frameHeight = from.frameHeight;
  to.fileFormat = from.fileFormat;
  to.flags = from.flags;
  to.transferCharacteristic = from.transferCharacteristic;
  to.clipPath = from.clipPath;
  to.videoPath = from.videoPath;
  to.audioPath = from.audioPath;
  to.reel = from.reel;
  to.comment = from.comment;
  to.startFrameIndex = from.startFrameIndex;
  to.timeCodeMode = from.timeCodeMode;
  to.inPoint = from.inPoint;
  to.outPoint = from.outPoint;
  to.exportIn = from.exportIn;
  to.exportOut = from.exportOut;
  // load() takes out the plain value, with the offline bit as it is in the source. A caller that
  // needs another state changes it after the copy.
  to.status = from.status.load();
  to.trackMask = from.trackMask;
}

// The clip description file a dialog's name gives: beside the clip's own
// description, or beside its media when it has none.
std::string clipFileNamed(const Clip& clip, const std::string& name) {
  std::string file = name;
  // Adds the extension unless the name ends in it: "take1" becomes "take1.arv" and "take1.arv"
  // stays. The length is tested first, because size() - 4 would wrap round for a shorter name and
  // substr() would throw.
  if (file.size() < 4 || !isSamePath(file.substr(file.size() - 4), ".arv")) file += ".arv";
  const std::string& folder = !clip.clipPath.folder.empty()  ? clip.clipPath.folder
                              : !clip.videoPath.folder.empty() ? clip.videoPath.folder
                                                               : clip.audioPath.folder;
  return folder + file;
}

}  // namespace

// Makes a third clip out of exactly two selected bin clips, one with video alone and one with
// audio alone, in either order. Any other selection ends it without a message. Both source clips
// stay in the bin, and the new clip shares their open files.
void CArvennaApp::OnLinkAudioVideo() {
  std::vector<ClipList::ClipInfo*> selected;
  for (size_t i = 0; i < binList.count(); ++i)
    if ((binList.at(i)->flags & ENTRY_SELECTED) != 0) selected.push_back(binList.at(i));
  if (selected.size() != 2) return;
  auto videoOnly = [](const Clip* c) { return c->hasVideo() && !c->hasAudioPairs(); };
  auto audioOnly = [](const Clip* c) { return !c->hasVideo() && c->hasAudioPairs(); };
  ClipList::ClipInfo* videoEntry = nullptr;
  ClipList::ClipInfo* audioEntry = nullptr;
  for (ClipList::ClipInfo* e : selected) {
    if (videoOnly(e->clip)) videoEntry = e;
    if (audioOnly(e->clip)) audioEntry = e;
  }
  if (videoEntry == nullptr || audioEntry == nullptr) return;
  CClipDialog dialog(false, "Enter data for audio video linked clip.", m_pMainWnd);
  if (dialog.DoModal() != IDOK) return;
  const Clip* video = videoEntry->clip;
  const Clip* audio = audioEntry->clip;
  auto* clip = new Clip;
  copyClipData(*clip, *video);
  clip->videoFile = video->videoFile;
  clip->audioPath = audio->audioPath;
  clip->audioFile = audio->audioFile;
  // The flags came from the video clip. With the interleaved bit left on, openClipMedia() would
  // use the video file for the sound.
  clip->flags &= ~DWORD(Clip::FLAG_INTERLEAVED);
  clip->trackMask = (video->trackMask & Clip::TRACK_VIDEO) | (audio->trackMask & ~DWORD(Clip::TRACK_VIDEO));
  clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
  const int mode = video->timeCodeMode;
  // The new clip is as long as the shorter source, each measured in its own time-code mode. Video
  // of 250 frames and audio of 200 give 200, so an in point at 100 gets its out point at 300. A
  // negative length counts as 0.
  INT64 length = video->outPoint.toFrames(mode) - video->inPoint.toFrames(mode);
  const INT64 audioLength = audio->outPoint.toFrames(audio->timeCodeMode) - audio->inPoint.toFrames(audio->timeCodeMode);
  if (audioLength < length) length = audioLength;
  if (length < 0) length = 0;
  clip->outPoint.fromFrames(unsigned(clip->inPoint.toFrames(mode) + length), mode);
  clip->exportOut.fromFrames(unsigned(clip->exportIn.toFrames(mode) + length), mode);
  clip->clipPath.set(clipFileNamed(*video, std::string(dialog.clipName)));
  clip->reel = std::string(dialog.reelName);
  clip->comment = std::string(dialog.comment);
  audioEntry->flags &= ~DWORD(ENTRY_SELECTED);
  ClipList::ClipInfo* entry = binList.addClip(clip);
  if (binWnd != nullptr) binWnd->setBinList(&binList);
  setProjectModified();
  // Picture, preview and the record on disk are made only for a clip that passes this check;
  // otherwise it just stays in the bin.
  if (checkClipForPreview(entry)) {
    setClipPicture(clip);
    loadPreviewClip(entry);
    writeClipRecord(clip);
  }
}

// Makes a video clip and an audio clip from one selected bin clip, which itself stays. Each half
// has its own dialog, and cancelling it or leaving the name empty skips that half alone.
void CArvennaApp::OnSplitClip() {
  std::vector<ClipList::ClipInfo*> selected;
  for (size_t i = 0; i < binList.count(); ++i)
    if ((binList.at(i)->flags & ENTRY_SELECTED) != 0) selected.push_back(binList.at(i));
  ErrorLog& errors = ErrorLog::instance();
  Clip* source = selected.size() == 1 ? selected[0]->clip : nullptr;
  // Interleaved sound has no file of its own that the audio clip could name, so such a clip is
  // turned down, as is an offline one, which has no media to share.
  if (source == nullptr || !source->hasVideo() || !source->hasAudioPairs() || source->isOffline() ||
      source->isInterleaved()) {
    if (selected.size() < 2)
      errors.add("Unlink can only process one clip with audio and video tracks.");
    else
      errors.add("Unable unlink " + std::to_string(selected.size()) + " files. Only one file can be processed.");
    showErrorLog();
    return;
  }
  ClipList::ClipInfo* sourceEntry = selected[0];
  // Holds the source entry through both dialogs until the release(1) near the end.
  sourceEntry->addRef(1);
  {
    CClipDialog dialog(false, "Enter data for video only clip.", m_pMainWnd);
    dialog.reelName = source->reel.c_str();
    dialog.comment = source->comment.c_str();
    if (dialog.DoModal() == IDOK && !std::string(dialog.clipName).empty()) {
      auto* clip = new Clip;
      copyClipData(*clip, *source);
      // The video half keeps one track bit and loses the audio path. Its audio handle stays empty,
      // because copyClipData() does not copy open files.
      clip->trackMask = Clip::TRACK_VIDEO;
      clip->audioPath = FilePath();
      clip->videoFile = source->videoFile;
      clip->clipPath.set(clipFileNamed(*source, std::string(dialog.clipName)));
      clip->reel = std::string(dialog.reelName);
      clip->comment = std::string(dialog.comment);
      ClipList::ClipInfo* entry = binList.addClip(clip);
      if (checkClipForPreview(entry)) {
        setClipPicture(clip);
        writeClipRecord(clip);
      }
    }
  }
  {
    CClipDialog dialog(false, "Enter data for audio only clip.", m_pMainWnd);
    dialog.reelName = source->reel.c_str();
    dialog.comment = source->comment.c_str();
    if (dialog.DoModal() == IDOK && !std::string(dialog.clipName).empty()) {
      auto* clip = new Clip;
      copyClipData(*clip, *source);
      // The reverse of the video half: all tracks but video, no video path, and the audio handle
      // shared with the source.
      clip->trackMask = source->trackMask & ~DWORD(Clip::TRACK_VIDEO);
      clip->videoPath = FilePath();
      clip->audioFile = source->audioFile;
      clip->clipPath.set(clipFileNamed(*source, std::string(dialog.clipName)));
      clip->reel = std::string(dialog.reelName);
      clip->comment = std::string(dialog.comment);
      ClipList::ClipInfo* entry = binList.addClip(clip);
      if (checkClipForPreview(entry)) {
        clip->thumbnailId = noMediaPicture;
        writeClipRecord(clip);
      }
    }
  }
  if (binWnd != nullptr) binWnd->setBinList(&binList);
  // Making the video clip's picture closes the feeder, so the source clip is loaded into the
  // preview again.
  if (checkClipForPreview(sourceEntry)) loadPreviewClip(sourceEntry);
  sourceEntry->release(1);
  setProjectModified();
  showErrorLog();
}
