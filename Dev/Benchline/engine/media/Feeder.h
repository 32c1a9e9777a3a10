// The play-list feeder: checks a list of clips, fills the playback engine's
// clip reader with them, reads single frames for stills and tells its
// listeners when a play-out has shown its last frame.
#pragma once

#include <TarnPlayback.h>
#include <windows.h>

#include "ClipList.h"
#include "Events.h"

class CTarnFormatAdapter;

// Memory for one frame: committed with VirtualAlloc, released with it.
struct FrameBuffer {
  FrameBuffer() = default;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer();
  DWORD used = 0;
  DWORD capacity = 0;
  BYTE* data = nullptr;
};

// The reader's audio channel mask of a clip's track mask: audio pair n (track
// bit n) gives channel bits 2n-2 and 2n-1, as the capture engine's mask does.
DWORD trackMaskToChannelMask(DWORD trackMask);

class SCSIWorker : public Evoker {
 public:
  enum : int { MODE_NONE = 0, MODE_PLAY_LIST = 1, MODE_SINGLE_CLIP = 2 };

  class SCSIEvent : public Evoker::EventInfo {
   public:
    SCSIEvent() : EventInfo(EVENT_FEEDER) {}
  };

  SCSIWorker() = default;
  ~SCSIWorker() override;

  virtual void hook6();
  virtual void resumeReader();
  virtual bool hook8(DWORD argument);
  virtual bool query();
  virtual bool prepareClip(Clip* clip, DWORD a, DWORD b);
  // Checks every entry (video selected, a video file, a seek to its trim in
  // point) and counts the frames; false (nothing loaded) at the first entry
  // that fails or for an empty list.
  virtual bool setPlayList(ClipList* list);
  virtual bool prepare(int mode, Clip* clip, DWORD a, DWORD b, bool reset);
  // Keeps the playback handle; answers whether a list or clip is loaded.
  virtual bool setReader(TarnPlaybackHandle handle);
  virtual void close();
  virtual void setStartFrame(DWORD low, DWORD high, int clipsToSkip);
  virtual void readAFrame(DWORD low, DWORD high);
  virtual void notifyClipDone();
  virtual void windowNotice();

  // Clears the reader and adds one clip a list entry (list mode only).
  bool loadReader();
  // The first frame of the current clip into the buffer (grown when too
  // small). False when the frame could not be read; the buffer is then
  // unchanged, or grown.
  bool readFrame(FrameBuffer& buffer);

  int mode() const { return m_mode; }
  bool loaded() const { return m_loaded; }
  INT32 totalFrames() const { return m_total; }
  const ReaderClip& readerClip() const { return m_readerClip; }

  // The trim range of an entry: its clip's range under the entry's trim id,
  // else 0 to the entry's length.
  static void trimRange(ClipList::ClipInfo* entry, INT32* in, INT32* out);

 protected:
  int m_mode = MODE_NONE;
  int m_fileFormat = 0;
  bool m_loaded = false;
  TarnPlaybackHandle m_handle = nullptr;
  ReaderClip m_readerClip = {};
  HANDLE m_rawFile = INVALID_HANDLE_VALUE;
  CTarnFormatAdapter* m_adapter = nullptr;
  INT32 m_total = 0;
  ClipList* m_list = nullptr;
  size_t m_current = 0;
  INT32 m_timeCodeMode = 0;
};

// Adds a window message for the play-out's end.
class SCSIWinWorker : public SCSIWorker {
 public:
  void windowNotice() override;
  HWND window = nullptr;
  UINT message = 0;
};
