#include "screens.h"

#include <chrono>
#include <thread>

#include "testing/x_display.h"

namespace arvennarun {

ScreenRun::ScreenRun() : x_(std::make_unique<testing_support::XDisplay>()) {}
ScreenRun::~ScreenRun() = default;

bool ScreenRun::Installed() { return testing_support::XDisplay::Installed(); }

bool ScreenRun::Start(std::string* problem) {
  if (x_->Start()) return true;
  *problem = x_->Problem();
  return false;
}

std::string ScreenRun::Name() const { return x_->Name(); }

bool ScreenRun::ShootAtBoxes(const std::string& window, const std::string& box,
                             const std::vector<std::string>& files, int seconds, std::string* problem) {
  Display* d = x_->Connection();
  const int screenWidth = DisplayWidth(d, DefaultScreen(d)),
            screenHeight = DisplayHeight(d, DefaultScreen(d));
  for (const std::string& file : files) {
    const std::optional<testing_support::XShown> shown = x_->WaitFor(box, seconds);
    if (!shown)
      return *problem = "no box \"" + box + "\" was shown within " + std::to_string(seconds) + " s", false;
    const std::optional<testing_support::XShown> main = x_->Find(window, true);
    if (!main) return *problem = "no shown window's title holds \"" + window + "\"", false;
    // The box beside the window (right, left or below it), so that the
    // window is read back whole.
    testing_support::XShown at = *shown;
    if (main->x + main->width + at.width <= screenWidth)
      at.x = main->x + main->width;
    else if (main->x >= at.width)
      at.x = main->x - at.width;
    else
      at.y = std::min(main->y + main->height, screenHeight - at.height);
    XMoveWindow(d, at.xw, at.x, at.y);
    XSync(d, False);
    // Kept once it stands still (a busy machine paints late); a picture
    // that keeps moving is kept as it is after a few seconds.
    tarn::ui::Image image = x_->Grab(*main);
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      tarn::ui::Image again = x_->Grab(*main);
      const bool still = again.pixels == image.pixels;
      image = std::move(again);
      if (still) break;
    }
    if (image.width == 0) return *problem = "the window could not be read back", false;
    if (!tarn::ui::WritePng(image, file)) return *problem = file + " could not be written", false;
    x_->PointerTo(at.x + at.width / 2, at.y + at.height / 2);
    x_->Key(XK_Return);
    // This box gone (the next may bear the same title).
    bool gone = false;
    for (int i = 0; i < seconds * 10 && !gone; ++i) {
      XWindowAttributes a;
      gone = !XGetWindowAttributes(d, at.xw, &a) || a.map_state != IsViewable;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!gone) return *problem = "Enter did not answer the box \"" + box + "\"", false;
  }
  return true;
}

}  // namespace arvennarun
