// Reading edit decision lists in the common CMX 3600 style, with the
// clip-name comments editing systems add, into events of one or two edit
// lines each.
#pragma once

#include <windows.h>

#include <list>
#include <string>

// One edit line of an event.
struct EditEvent {
  std::string number;  // up to 4 characters, the first three digits
  std::string reel;    // up to 8 characters
  std::string track;   // up to 4 characters, as written
  char transition = 0;
  INT32 duration = 0;                                    // frames of a transition other than a cut
  std::string sourceIn, sourceOut, recordIn, recordOut;  // "DD:DD:DD:DD"
  INT32 kind = 0;                                        // EDL_CUT, EDL_DISSOLVE or EDL_OTHER
  INT32 frameMode = 0;                                   // EDL_FCM_*
  DWORD tracks = 0;                                      // EDL_TRACK_* bits
  std::string audLine;                                   // the AUD line that followed the line, as read
};

enum : INT32 {
  EDL_OTHER = 1,  // wipes, keys and other transitions
  EDL_CUT = 2,
  EDL_DISSOLVE = 4,
};

enum : INT32 {
  EDL_FCM_NONE = 0,
  EDL_FCM_DROP = 1,
  EDL_FCM_NON_DROP = 2,
};

enum : DWORD {
  EDL_TRACK_VIDEO = 0x1,
  EDL_TRACK_A1 = 0x2,
  EDL_TRACK_A2 = 0x4,
  EDL_TRACK_A3 = 0x8,
  EDL_TRACK_A4 = 0x10,
};

struct EdlEvent {
  EdlEvent() = default;
  EdlEvent(const EdlEvent&) = delete;
  EdlEvent& operator=(const EdlEvent&) = delete;
  ~EdlEvent();

  INT32 transition = 0;  // 0 until complete; then EDL_CUT, or the first non-cut line's kind
  INT32 transitionDuration = 0;
  double speed = 0;
  std::string speedTimeCode;
  std::string fromClipName;
  std::string toClipName;
  std::list<EditEvent*> lines;  // owned
};

class EdlReader {
 public:
  EdlReader() = default;
  EdlReader(const EdlReader&) = delete;
  EdlReader& operator=(const EdlReader&) = delete;
  ~EdlReader();

  // Reads a file (a Windows path); false with the error text set when it
  // cannot be read or does not parse. Events read stay in the list.
  bool readFile(const std::string& path);
  // The same on text in memory.
  bool parseText(const std::string& text);

  std::list<EdlEvent*>& events() { return m_events; }
  const std::string& title() const { return m_title; }
  const std::string& error() const { return m_error; }
  INT32 defaultFrameMode() const { return m_defaultFrameMode; }
  int lineCount() const { return m_lineCount; }
  // The line the error is about (0 when none): the edit or AUD line whose
  // track fields are judged only once the line after it is read, else the
  // last line read.
  int errorLine() const { return m_errorLine; }

  // Longest file read.
  static constexpr DWORD kMaxFileBytes = 64u << 20;
  // Lines are read in pieces of at most this many characters.
  static constexpr size_t kLinePiece = 127;

 private:
  bool parse(const std::string& text);
  void handleLine(const std::string& line);
  void editLine(const std::string& line);
  void completeTracks(EditEvent& line);
  void completeEvent(EdlEvent& event);
  bool failed() const { return !m_error.empty(); }

  INT32 m_defaultFrameMode = 0;
  std::string m_title;
  bool m_haveTitle = false;
  std::list<EdlEvent*> m_events;
  std::string m_error;
  int m_lineCount = 0;
  int m_errorLine = 0;
  int m_previousLine = 0;    // the line of m_previous
  int m_pendingAudLine = 0;  // the line of m_pendingAud
  INT32 m_frameMode = 0;
  std::string m_pendingAud;
  std::string m_pendingM2;
  EdlEvent* m_current = nullptr;
  EditEvent* m_previous = nullptr;
};
