// The batch deck processes: lists of clips captured from tape, or edited to
// tape clip by clip or as one edit, with the tape checks between clips.
#include "AppLog.h"
#include "AppServices.h"
#include "CardAccess.h"
#include "Clip.h"
#include "DeckController.h"
#include "DeckProcess.h"
#include "Feeder.h"
#include "FileMap.h"
#include "Settings.h"
#include "Status.h"

bool batchTapeCheck(Clip* clip, std::set<std::string>& refused) {
  Status& status = Status::instance();
  const bool prompting = (settingsSnapshot().UIFlags & UI_NO_TAPE_PROMPT) == 0;
  if (prompting && !clip->reel.empty() && clip->reel != status.reel()) {
    if (refused.count(clip->reel) != 0) return false;
    if (uiPromptInsertTape(clip->reel) == IDOK) {
      status.setReel(clip->reel);
      return true;
    }
    refused.insert(clip->reel);
    return false;
  }
  return refused.count(clip->reel) == 0;
}

namespace {

template <class Info>
bool takeBatch(VTRProcess::InitInfo* info, Info*& record) {
  record = dynamic_cast<Info*>(info);
  return record != nullptr && record->list != nullptr;
}

}  // namespace

// BatchGetClip

bool BatchGetClip::init(InitInfo* info) {
  BatchInfo* record = nullptr;
  if (!takeBatch(info, record)) return false;
  m_context.reset(record->algorithmContext != nullptr ? new AlgorithmContext(*record->algorithmContext)
                                                      : new AlgorithmContext);
  m_list.clear();
  m_list.append(*record->list);
  m_savedFeeder = m_context->feeder;
  m_progress = record->progress;
  m_notifyWindow = record->notifyWindow;
  if (m_list.count() == 0 || m_progress == nullptr) return false;
  return VTRProcess::init(info);
}

bool BatchGetClip::run() {
  Status& status = Status::instance();
  status.setReel("");
  std::set<std::string> refused;
  bool failed = false;
  for (size_t i = 0; i < m_list.count() && !failed && !stopRequested(); ++i) {
    ClipList::ClipInfo* entry = m_list.at(i);
    Clip* clip = entry->clip;
    FocusClip focus(entry);
    notify(&focus);
    if (clip == nullptr || !batchTapeCheck(clip, refused)) continue;
    m_context->entry = entry;
    m_context->feeder = clip->hasVideo() ? m_savedFeeder : nullptr;
    // The focus event above made the entry active: on the window thread,
    // which owns the card status's active clip (the application listens).
    uiPostRecorderUpdate();
    const Settings settings = settingsSnapshot();
    auto* algorithm = new GetClipAlgorithmImpl;
    ClipProcessInfo record;
    record.context = context();
    record.in = clip->inPoint;
    record.out = clip->outPoint;
    record.timeCodeMode = clip->timeCodeMode;
    record.algorithm = algorithm;
    record.captureOffset = settings.CaptureOffset;
    record.preroll = settings.Preroll;
    std::unique_ptr<GetClip> child(new GetClip);
    if (!algorithm->start(m_context.get())) {
      clip->status |= Clip::STATUS_OFFLINE;
      failed = true;
      // The child never took the algorithm: it goes here.
      delete algorithm;
      break;
    }
    const int frames =
        clip->outPoint.toFrames(clip->timeCodeMode) - clip->inPoint.toFrames(clip->timeCodeMode);
    if (clip->exportIn.toFrames(clip->timeCodeMode) == 0) clip->exportIn = clip->inPoint;
    if (clip->exportOut.toFrames(clip->timeCodeMode) == 0)
      clip->exportOut.fromFrames(unsigned(clip->exportIn.toFrames(clip->timeCodeMode) + frames),
                                 clip->timeCodeMode);
    uiSetSliderRange(frames, 0, 0);
    bool ran = false;
    if (stopRequested())
      delete algorithm;  // the child never took it
    else
      ran = runChild(child.get(), &record);  // the child's init takes the algorithm
    CaptureInfo written{};
    if (!ran) {
      if (appLogOpen()) logPrint("Can not start GetClip for %s\n", clip->videoPath.full().c_str());
      clip->status |= Clip::STATUS_OFFLINE;
      failed = true;
    } else if (algorithm->captured(&written) && written.framesWritten == 0) {
      // Stopped by the user before its first frame: nothing was captured.
      clip->status |= Clip::STATUS_OFFLINE;
      clip->videoFile.reset();
      clip->audioFile.reset();
    } else {
      clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
      if (VTRController* deck = context()) deck->stop();
      Sleep(40);
      clip->videoFile.reset();
      clip->audioFile.reset();
    }
  }
  if (refused.count(status.reel()) != 0) status.setReel("");
  setState(failed ? STATE_FAILED : STATE_DONE);
  return !failed;
}

// BatchPutClip

bool BatchPutClip::init(InitInfo* info) {
  BatchInfo* record = nullptr;
  if (!takeBatch(info, record)) return false;
  m_context.reset(record->algorithmContext != nullptr ? new AlgorithmContext(*record->algorithmContext)
                                                      : new AlgorithmContext);
  m_list.clear();
  m_list.append(*record->list);
  m_list.inPoint = record->list->inPoint;
  m_savedFeeder = m_context->feeder;
  m_progress = record->progress;
  m_notifyWindow = record->notifyWindow;
  m_wholeList = record->wholeList;
  if (m_list.count() == 0 || m_progress == nullptr) return false;
  return VTRProcess::init(info);
}

bool BatchPutClip::run() {
  Status& status = Status::instance();
  std::set<std::string> refused;
  bool failed = false;
  const int mode = settingsSnapshot().TimeCodeMode;
  for (size_t i = 0; i < m_list.count() && !failed && !stopRequested(); ++i) {
    ClipList::ClipInfo* entry = m_list.at(i);
    Clip* clip = entry->clip;
    if (clip == nullptr || !batchTapeCheck(clip, refused)) continue;
    m_context->entry = entry;
    m_context->feeder = m_savedFeeder;
    const bool last = m_wholeList;
    // The edit plays the context's list: the whole batch list as one edit,
    // or this entry alone. (A context without the list would have played the
    // first entry only, and the edit would have ended there.)
    m_context->list->clear();
    if (m_wholeList)
      m_context->list->append(m_list);
    else
      m_context->list->add(entry);
    CardAp2DX* card = m_context->card;
    if (card != nullptr) {
      card->stopEngine();
      card->stopTransfer();
    }
    // The entry becomes active on the window thread, which owns the card
    // status's active clip (the application listens).
    FocusClip focus(entry);
    notify(&focus);
    uiPostRecorderUpdate();
    const Settings settings = settingsSnapshot();
    PutClipAlgorithmImpl algorithm;
    ClipProcessInfo record;
    record.context = context();
    record.in = m_wholeList ? m_list.inPoint : clip->exportIn;
    record.timeCodeMode = mode;
    record.card = card;
    record.feeder = m_savedFeeder;
    record.deck = context() != nullptr ? context()->handle() : nullptr;
    record.printOffset = settings.PrintOffset;
    record.preroll = settings.Preroll;
    PutClip child;
    if (!algorithm.init(m_context.get())) {
      failed = true;
      break;
    }
    // One mode for the whole edit: the deck's, in which IN was given.
    record.out.fromFrames(unsigned(record.in.toFrames(mode) + algorithm.totalFrames()), mode);
    uiSetSliderRange(algorithm.totalFrames(), 0, 0);
    ++m_children;
    if (runChild(&child, &record)) {
      if (VTRController* deck = context()) deck->stop();
      Sleep(40);
    } else {
      if (appLogOpen()) logPrint("Can not start PutClip for %s\n", clip->videoPath.full().c_str());
      failed = true;
    }
    // The feeder holds the algorithm's list: let go of it with the edit.
    if (m_savedFeeder != nullptr) m_savedFeeder->close();
    if (last) break;
  }
  if (refused.count(status.reel()) != 0) status.setReel("");
  setState(failed ? STATE_FAILED : STATE_DONE);
  return !failed;
}
