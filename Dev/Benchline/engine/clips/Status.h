// The card status: the application's one place for the card, the current
// project and the state the windows show: the two device objects on the
// attached card, what the card accepted, its capabilities and memory
// formats, the active clip and the current reel. The card side lives in
// StatusCard.cpp.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CLoomset;
class CLoomset4;
class Clip;
class ClipListInfo;
class Settings;

// The current project.
struct Project {
  std::string folder;  // ends with a backslash
  std::string name;
  bool modified = false;
};

// Flags word.
enum : DWORD {
  STATUS_INITIALISED = 0x1,
  STATUS_CARD_ATTACHED = 0x2,
  STATUS_DECK_CONNECTED = 0x4,
  STATUS_CARD_AUDIO = 0x10,
  STATUS_SYNC_BEFORE_MEMFMT = 0x40,
  STATUS_NEWEST_FAMILY = 0x80,
  STATUS_HARDWARE_LUT = 0x100,
  STATUS_SCRIPT_PROJECT = 0x400,
  STATUS_PREVIEW_2K = 0x800,
  STATUS_RESERVED_1000 = 0x1000,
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

  // The card (StatusCard.cpp). Every card call goes to device object 1.
  void init(Settings& settings);
  bool attachCard(int card);
  bool setCardParams(Settings& settings);
  bool applySettings(Settings& settings);
  void probeCapabilities(int card, bool listAll, std::set<int>& formats, unsigned& caps);
  int getCardVideoMode();
  // True when the attached card no longer answers a property read: it left
  // the bus, and every card call fails for that reason alone.
  bool cardLost();
  bool setMemoryFormat(int format, bool waitForSync);
  bool setFlip(bool on);
  bool setScaling(bool on);
  // Holds a reference to the entry (releasing the previous one).
  void setActiveClip(ClipListInfo* entry);
  // The reel in the deck: set by the window thread and by a batch's own
  // thread, so each access takes the lock.
  std::string reel() const {
    std::lock_guard<std::mutex> lock(m_reelLock);
    return m_reel;
  }
  void setReel(const std::string& reel) {
    std::lock_guard<std::mutex> lock(m_reelLock);
    m_reel = reel;
  }
  void getCardNames(std::vector<std::string>& names);
  // Detaches and destroys both device objects; clears the flags.
  void close();
  CLoomset4* device1() const { return m_device1; }
  CLoomset4* device2() const { return m_device2; }
  int selectedCard() const { return m_selectedCard; }
  int cardType() const { return m_cardType; }
  int hdSubType() const { return m_hdSubType; }
  bool singleLink() const { return m_singleLink; }
  bool flip() const { return m_flip; }
  bool scaling() const { return m_scaling; }
  bool cardFamily() const { return m_cardFamily; }
  const std::set<int>& memoryFormats() const { return m_memoryFormats; }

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
  INT32 audioChannels = 8;
  CLoomset* device = nullptr;  // for capability queries: device object 1 once made

 private:
  std::unique_ptr<Project> m_project;
  mutable std::mutex m_reelLock;
  std::string m_reel;
  CLoomset4* m_device1 = nullptr;
  CLoomset4* m_device2 = nullptr;
  int m_selectedCard = -1;
  bool m_cardFamily = false;
  bool m_singleLink = true;
  bool m_scaling = false;
  bool m_flip = false;
  int m_cardType = 0;
  int m_hdSubType = -1;
  std::set<int> m_memoryFormats;
};
