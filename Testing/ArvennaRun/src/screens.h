// The program at a display of the run's own, so that what ran can be seen:
// an X server (Xvfb) the run starts, and at each box the program raises the
// main window read back to a PNG before the box is answered by Enter.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testing_support {
class XDisplay;
}

namespace arvennarun {

class ScreenRun {
 public:
  ScreenRun();
  ~ScreenRun();
  ScreenRun(const ScreenRun&) = delete;
  ScreenRun& operator=(const ScreenRun&) = delete;

  static bool Installed();
  // Starts the server; false (with `problem`) when it could not.
  bool Start(std::string* problem);
  // The display's name (":N") for the program's DISPLAY.
  std::string Name() const;
  // For each of `files` in turn: waits (up to `seconds`) for a box whose
  // title is `box`, moves it off the shown window whose title holds
  // `window`, keeps that window as a PNG in the file once it is painted, and
  // answers the box by Enter. False (with `problem`) at the first that
  // could not be done.
  bool ShootAtBoxes(const std::string& window, const std::string& box, const std::vector<std::string>& files,
                    int seconds, std::string* problem);

 private:
  std::unique_ptr<testing_support::XDisplay> x_;
};

}  // namespace arvennarun
