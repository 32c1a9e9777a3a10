// The card status: the application's one place for the card, the current
// project and the state the windows show. This holds what the clip paths and
// the media file access read (the project, the title, the flags) and the
// members the windows keep here; the card side joins it later.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

class CLoomset;
class Clip;
class ClipListInfo;

// The current project.
struct Project {
  std::string folder;  // ends with a backslash
  std::string name;
  bool modified = false;
};

// Flags word.
enum : DWORD {
  STATUS_CARD_ATTACHED = 0x2,
  STATUS_DECK_CONNECTED = 0x4,
  STATUS_CARD_AUDIO = 0x10,
  STATUS_NEWEST_FAMILY = 0x80,
  STATUS_SCRIPT_PROJECT = 0x400,
  STATUS_PREVIEW_2K = 0x800,
};

class Status {
 public:
  static Status& instance();

  Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  ~Status();

  // The main window's title: "Arvenna 3.8.3 " + project folder + project
  // name (+ "*" when modified) + " " + text.
  void setTitle(const std::string& text);
  // A new, empty current project (the old one is replaced).
  Project* newProject();
  Project* project() const { return m_project.get(); }
  // Whether the device object for capability queries lists the mode.
  bool isVideoModeSupported(int mode);

  // Kept for the application and its windows.
  INT32 operatingMode = 0;  // 1 capture, 2 playback
  ClipListInfo* activeEntry = nullptr;
  Clip* activeClip = nullptr;
  bool trimMode = false;
  bool offlineEntry = false;
  DWORD flags = 0;
  INT32 previewState = 0;  // 1 playing, 2 stopped, 4 capture now running
  std::string programFolder;
  INT32 videoMode = 32;
  INT32 memoryFormat = 0;
  std::string reel;
  INT32 audioChannels = 8;
  CLoomset* device = nullptr;  // for capability queries; not owned here

 private:
  std::unique_ptr<Project> m_project;
};
