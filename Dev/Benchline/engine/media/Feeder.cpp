/*
 * Turns a checked clip list into entries for the playback engine's reader, and reads single frames
 * into a caller's buffer. setPlayList or prepare chooses the source and sets the mode, adapter and
 * loaded flag that later calls rely on. setReader has to supply the playback handle before
 * loadReader, which walks the same list again. readFrame works from the same state but goes
 * straight to the file adapter, without the handle. close drops the source and keeps the handle.
 */
#include "Feeder.h"

#include <algorithm>

#include "AppLog.h"
#include "Clip.h"
#include "FileMap.h"
#include "FileUtils.h"
#include "TFFileAdapters.h"

namespace {
constexpr DWORD kFrameSlack = 0x7000;  // 28,672 bytes beyond the frame
}

FrameBuffer::~FrameBuffer() {
  // MEM_RELEASE requires a size of 0 and gives back the whole block.
  if (data != nullptr) VirtualFree(data, 0, MEM_RELEASE);
}

DWORD trackMaskToChannelMask(DWORD trackMask) {
  // Mask 0x06 has pairs 1 and 2: 3 << 0 gives 0x3 and 3 << 2 gives 0xC, together 0xF. Bit 0 and
  // bits above 8 are ignored.
  DWORD mask = 0;
  for (int pair = 1; pair <= 8; ++pair)
    if (trackMask & (1u << pair)) mask |= 3u << (2 * pair - 2);
  return mask;
}

// In a destructor the virtual call reaches this class's close(), not an override in a derived
// class.
SCSIWorker::~SCSIWorker() { close(); }

void SCSIWorker::hook6() {}
void SCSIWorker::resumeReader() { TarnPlaybackReaderResume(m_handle); }
bool SCSIWorker::hook8(DWORD) { return true; }
bool SCSIWorker::query() { return false; }
bool SCSIWorker::prepareClip(Clip* clip, DWORD a, DWORD b) {
  return prepare(MODE_SINGLE_CLIP, clip, a, b, true);
}

void SCSIWorker::trimRange(ClipList::ClipInfo* entry, INT32* in, INT32* out) {
  *in = 0;
  *out = entry->length;
  if (entry->clip == nullptr) return;
  // A missing set and an attribute of another type both give null here, which leaves the
  // whole-entry range written above.
  auto* set = dynamic_cast<Clip::TrimRangeSet*>(entry->clip->findAttrib(Clip::kTrimRangeSetId));
  if (set == nullptr) return;
  auto* range = dynamic_cast<Clip::TrimRange*>(set->findAttrib(INT32(entry->trimId)));
  if (range == nullptr) return;
  *in = range->in;
  *out = range->out;
}

bool SCSIWorker::setPlayList(ClipList* list) {
  if (m_list != nullptr) close();
  m_total = 0;
  if (list == nullptr || list->count() == 0) {
    m_loaded = false;
    return false;
  }
  INT32 total = 0;
  for (size_t i = 0; i < list->count(); ++i) {
    ClipList::ClipInfo* entry = list->at(i);
    Clip* clip = entry->clip;
    if (clip == nullptr || !clip->hasVideo() || !clip->videoFile || clip->videoFile->adapter == nullptr) {
      m_loaded = false;
      m_total = 0;
      return false;
    }
    INT32 in = 0, out = 0;
    trimRange(entry, &in, &out);
    if (clip->videoFile->adapter->Seek(in, -1) == 0) {
      m_loaded = false;
      m_total = 0;
      return false;
    }
    if (clip->videoFile->adapter->GetFrameCount() >= entry->length) total += entry->length;
  }
  m_total = total;
  // Stored only after every entry has passed. The list is borrowed, so it must outlive its use
  // here, until close() or another list replaces it.
  m_list = list;
  m_mode = MODE_PLAY_LIST;
  m_current = 0;
  Clip* first = list->at(0)->clip;
  m_adapter = first->videoFile->adapter;
  m_fileFormat = first->fileFormat;
  m_loaded = true;
  return true;
}

bool SCSIWorker::loadReader() {
  if (m_mode != MODE_PLAY_LIST || !m_loaded || m_list == nullptr || m_list->count() == 0) return false;
  // Without this, a second call would add the list's clips after those already in the reader.
  TarnPlaybackReaderClear(m_handle);
  for (size_t i = 0; i < m_list->count(); ++i) {
    ClipList::ClipInfo* entry = m_list->at(i);
    Clip* clip = entry->clip;
    m_fileFormat = clip->fileFormat;
    if (clip->videoFile) {
      m_adapter = clip->videoFile->adapter;
      m_readerClip.videoAdapter = m_adapter;
      m_readerClip.dpx = BYTE(m_fileFormat == FILE_FORMAT_DPX || m_fileFormat == FILE_FORMAT_DPX_LE);
      m_readerClip.videoBytes = DWORD(clip->videoFile->frameBytes);
      m_readerClip.videoMode = DWORD(clip->videoMode);
      m_readerClip.memoryFormat = DWORD(clip->memoryFormat);
    } else {
      // m_readerClip is reused for each entry, so the previous entry's adapter has to be cleared.
      m_readerClip.videoAdapter = nullptr;
    }
    m_readerClip.audioAdapter = clip->audioFile ? clip->audioFile->adapter : nullptr;
    INT32 in = 0, out = 0;
    trimRange(entry, &in, &out);
    m_readerClip.startFrame = DWORD(in);
    m_readerClip.endFrame = DWORD(out);
    m_readerClip.audioChannelMask = trackMaskToChannelMask(clip->trackMask);
    TarnPlaybackReaderAdd(m_handle, &m_readerClip);
  }
  return true;
}

bool SCSIWorker::prepare(int mode, Clip* clip, DWORD, DWORD, bool reset) {
  m_mode = mode;
  // Must come before the assignments below, because close() clears the adapter and the loaded
  // flag. It leaves m_mode alone.
  if (reset) close();
  feederLogPrint("-----------\n");
  if (clip != nullptr) m_fileFormat = clip->fileFormat;
  if (mode == MODE_SINGLE_CLIP && clip != nullptr && clip->videoFile) {
    m_adapter = clip->videoFile->adapter;
    m_timeCodeMode = clip->timeCodeMode;
    m_loaded = true;
    return true;
  }
  m_loaded = false;
  m_adapter = nullptr;
  return false;
}

bool SCSIWorker::setReader(TarnPlaybackHandle handle) {
  m_handle = handle;
  return m_loaded;
}

void SCSIWorker::close() {
  if (m_rawFile != INVALID_HANDLE_VALUE) closeRawFile(m_rawFile);
  // Resetting the handle keeps a second close(), such as the destructor's, from closing the file
  // twice.
  m_rawFile = INVALID_HANDLE_VALUE;
  m_list = nullptr;
  m_adapter = nullptr;
  m_loaded = false;
}

void SCSIWorker::setStartFrame(DWORD low, DWORD high, int clipsToSkip) {
  TarnPlaybackSetStartFrame(m_handle, low, high, clipsToSkip);
}

void SCSIWorker::readAFrame(DWORD low, DWORD high) { TarnPlaybackReaderReadAFrame(m_handle, low, high); }

void SCSIWorker::notifyClipDone() {
  SCSIEvent event;
  notify(&event);
}

void SCSIWorker::windowNotice() {}

void SCSIWinWorker::windowNotice() {
  // Posting only queues the message, so the caller does not wait for the window's thread.
  if (window != nullptr) PostMessageA(window, message, 0, 0);
}

bool SCSIWorker::readFrame(FrameBuffer& buffer) {
  // Stays null for a single clip, which then uses the adapter from prepare() and reads from frame
  // 0.
  ClipList::ClipInfo* entry = nullptr;
  INT32 fileFrameBytes = 0;
  if (m_mode == MODE_PLAY_LIST && m_loaded && m_list != nullptr && m_current < m_list->count()) {
    entry = m_list->at(m_current);
    Clip* clip = entry->clip;
    m_adapter = clip->videoFile ? clip->videoFile->adapter : nullptr;
    m_fileFormat = clip->fileFormat;
    if (clip->videoFile) fileFrameBytes = clip->videoFile->frameBytes;
  }
  if (m_adapter == nullptr) return false;
  INT32 in = 0, out = 0;
  if (entry != nullptr) trimRange(entry, &in, &out);
  // A failed seek is acted on only at the read below, so the buffer may still grow first.
  const bool sought = m_adapter->Seek(in, -1) != 0;
  TFFA_FileInfo* info = FileMap::makeFileInfo(m_fileFormat);
  TFFA_FileInfo fallback;
  TFFA_FileInfo& description = info != nullptr ? *info : fallback;
  m_adapter->GetFileInfo(description);
  // Takes the larger of the decoded and stored sizes: 8,000,000 decoded against 5,000,000 stored
  // reserves 8,000,000. The clip's own stored size, when not zero, goes before the adapter's.
  const INT64 frameBytes = std::max<INT64>(description.decodedFrameBytes,
                                           fileFrameBytes != 0 ? fileFrameBytes : description.frameBytes);
  // description may refer to this object, so nothing may read it from here on.
  delete info;
  // The limit of 268,435,456 bytes also keeps the DWORD conversion and the added slack from
  // overflowing.
  if (frameBytes <= 0 || frameBytes > INT64(256) << 20) return false;
  const DWORD needed = DWORD(frameBytes) + kFrameSlack;
  if (buffer.capacity < needed) {
    // A failed allocation keeps the old buffer; the old block goes only once
    // the new one stands.
    BYTE* data = static_cast<BYTE*>(VirtualAlloc(nullptr, needed, MEM_COMMIT, PAGE_READWRITE));
    if (data == nullptr) return false;
    if (buffer.data != nullptr) VirtualFree(buffer.data, 0, MEM_RELEASE);
    buffer.data = data;
    buffer.capacity = needed;
  }
  const bool quickTime = m_fileFormat == FILE_FORMAT_QT_LS10 || m_fileFormat == FILE_FORMAT_QT;
  TFFA_VideoFrameInfo plain(buffer.data, 0);
  TFFA_QTFrameInfo qt;
  qt.buffer = buffer.data;
  TFFA_VideoFrameInfo& request = quickTime ? static_cast<TFFA_VideoFrameInfo&>(qt) : plain;
  if (!sought || m_adapter->ReadVideoFrame(request) != 1) return false;
  // Set only after a good read, so a failure leaves the earlier count.
  buffer.used = DWORD(frameBytes);
  return true;
}
