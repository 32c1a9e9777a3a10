// Shared pieces of the engine tests: a scratch drive, an in-memory data
// container and a recording stand-in for the application's windows. The
// outside tools are run through testing/outside_tools.h.
#pragma once

#include <tarn/paths.h>

#include <array>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AppServices.h"
#include "DataContainer.h"
#include "testing/outside_tools.h"
#include "testing/scratch.h"

namespace engine_test {

namespace fs = std::filesystem;

// Maps drive D: to a fresh folder of the test's scratch root and answers
// that folder (POSIX form).
inline std::string mapScratchDrive(char letter, const std::string& name) {
  const fs::path root = fs::path(testing_support::ScratchRoot()) / name;
  fs::remove_all(root);
  fs::create_directories(root);
  tarn::paths::SetDriveRoot(letter, root.string());
  return root.string();
}

inline std::string readFile(const std::string& posixPath) {
  std::ifstream in(posixPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& posixPath, const std::string& bytes) {
  std::ofstream out(posixPath, std::ios::binary);
  out << bytes;
}

// Named values in memory, in the order they were written; a write can be
// made to fail.
class MemoryContainer : public DataContainer {
 public:
  bool setInt(const DataText& name, int value) override { return put(name, std::to_string(value)); }
  bool setDouble(const DataText& name, double value) override { return put(name, std::to_string(value)); }
  bool setString(const DataText& name, const DataText& value) override { return put(name, value); }
  bool load() override { return true; }

  // Puts a value as a reader would find it.
  void preset(const std::string& name, const std::string& value) { store(name, value); }

  int failAtWrite = 0;  // the n-th write (1-based) fails; 0 never
  std::vector<std::string> keys;

 private:
  bool put(const std::string& name, const std::string& value) {
    if (failAtWrite != 0 && int(keys.size()) + 1 == failAtWrite) return false;
    keys.push_back(name);
    store(name, value);
    return true;
  }
};

// The application's windows as a test sees them.
class RecordingServices : public AppServices {
 public:
  void setLevels(const unsigned int levels[8], int) override {
    std::lock_guard<std::mutex> lock(m_lock);
    this->levels.assign(levels, levels + 8);
  }
  void setSliderRange(INT64 frames, INT64 position, INT64 further) override {
    std::lock_guard<std::mutex> lock(m_lock);
    sliderRanges.push_back({frames, position, further});
  }
  int promptInsertTape(const std::string& reel) override {
    if (whilePrompting) whilePrompting();
    std::lock_guard<std::mutex> lock(m_lock);
    prompts.push_back(reel);
    if (answers.empty()) return IDCANCEL;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void postRecorderUpdate() override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++recorderUpdates;
  }
  std::string cardTypeDisplayName(int cardType) override { return "Card " + std::to_string(cardType); }
  std::string hdCardDisplayName(int subType) override { return "HD " + std::to_string(subType); }
  void setMainWindowTitle(const std::string& title) override {
    std::lock_guard<std::mutex> lock(m_lock);
    titles.push_back(title);
  }

  std::vector<std::string> takeTitles() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> out;
    out.swap(titles);
    return out;
  }

  std::vector<unsigned> levels;
  std::vector<std::array<INT64, 3>> sliderRanges;
  std::deque<int> answers;               // the scripted answers of the tape prompt
  std::function<void()> whilePrompting;  // runs while the prompt is up
  std::vector<std::string> prompts;
  int recorderUpdates = 0;
  std::vector<std::string> titles;

 private:
  std::mutex m_lock;
};

// Installs a recording stand-in for the life of the object.
class ScopedServices {
 public:
  ScopedServices() { setAppServices(&services); }
  ~ScopedServices() { setAppServices(nullptr); }
  RecordingServices services;
};

// A message-only window whose posted messages the creating thread collects.
class MessageWindow {
 public:
  MessageWindow() {
    static const bool registered = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = DefWindowProcA;
      wc.lpszClassName = "ArvEngineTestWindow";
      return RegisterClassA(&wc) != 0;
    }();
    (void)registered;
    hwnd =
        CreateWindowExA(0, "ArvEngineTestWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }
  ~MessageWindow() {
    if (hwnd != nullptr) DestroyWindow(hwnd);
  }
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  struct Posted {
    UINT message;
    WPARAM wParam;
  };
  // The messages waiting for the window, in order.
  std::vector<Posted> take() {
    std::vector<Posted> out;
    MSG msg;
    while (PeekMessageA(&msg, hwnd, 0, 0, PM_REMOVE)) out.push_back({msg.message, msg.wParam});
    return out;
  }
  // The WM_COMMAND ids among them.
  std::vector<WPARAM> takeCommands() {
    std::vector<WPARAM> ids;
    for (const Posted& p : take())
      if (p.message == WM_COMMAND) ids.push_back(p.wParam);
    return ids;
  }

  HWND hwnd = nullptr;
};

}  // namespace engine_test
