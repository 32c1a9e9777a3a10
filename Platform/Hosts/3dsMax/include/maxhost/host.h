// The 3D renderer's stand-in for plug-in libraries: it loads a library by
// name, enumerates its classes through the library exports, creates a bitmap
// I/O device and runs its configuration, output (open, write, close), load
// and show-control calls on 16-bit bitmaps, and opens a utility in a
// command-panel window whose timers run on the layer's clock. It keeps a
// transcript of calls and host services (I/O errors, script runs, view
// redraws) and books the storages and rollup pages it hands out.
#pragma once

#include <hostbooks/books.h>

#include <max/max.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace maxhost {

// A 16-bit bitmap the host renders: pixels top to bottom, and how it was rendered.
struct Frame {
  int width = 0, height = 0;
  std::vector<BMM_Color_64> pixels;
  RenderInfo render{};
  bool has_render_info = true;
  // x, y, frame: r = x * 256 + frame, g = y * 256, b = 0x8000, a = 0xFFFF.
  static Frame Pattern(int width, int height, int frame = 0);
};

class Host : public Interface, public IUtil {
 public:
  explicit Host(std::string plugcfg_dir = "C:\\plugcfg");
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool Load(const std::string& module, std::string* error);
  // The library's class of that super-class id (the first), or null.
  ClassDesc* Find(SClass_ID super) const;
  int NumClasses() const { return int(classes_.size()); }

  // Device runs; each answer goes to the transcript.
  BitmapIO* CreateDevice();
  BMMRES OpenOutput(BitmapIO* device, const Frame& frame);
  BMMRES Write(BitmapIO* device, int frame_number);
  int Close(BitmapIO* device);
  // Load: the storage the device answers (kept by the host), or null.
  BitmapStorage* Load(BitmapIO* device, BMMRES* status);
  BOOL ShowControl(BitmapIO* device, DWORD flag);
  // The configuration calls: size, save into a block, load it back, the file's name.
  BOOL Configure(BitmapIO* device);
  void DestroyDevice(BitmapIO* device);

  // The utility: its panel opens in the host's command panel window.
  UtilityObj* OpenUtility();
  void CloseUtility() override;
  // Moves the layer's clock on by `ms` in steps of `step_ms`, pumping the messages due.
  void Run(int ms, int step_ms = 10);

  // Interface
  HWND AddRollupPage(HINSTANCE instance, const TCHAR* dialog, DLGPROC proc, const TCHAR* title, LPARAM param,
                     DWORD flags, int category) override;
  void DeleteRollupPage(HWND page) override;
  void RedrawViews(TimeValue t, DWORD flag) override;
  TimeValue GetTime() override { return 0; }

  // The colour the picker answers (nothing: the user cancels).
  void SetColourPicker(std::function<bool(DWORD*)> answer);

  const std::vector<std::string>& Transcript() const { return transcript_.Lines(); }
  std::string TranscriptText() const;
  std::vector<std::string> Unbalanced() const;
  void Log(const std::string& line);
  HWND Panel() const { return panel_; }
  HWND Page() const { return page_; }

 private:
  void* module_ = nullptr;
  std::vector<ClassDesc*> classes_;
  hostbooks::Transcript transcript_;
  std::unique_ptr<Bitmap> output_;
  std::vector<std::unique_ptr<BitmapStorage>> loaded_;
  UtilityObj* utility_ = nullptr;
  HWND panel_ = nullptr;
  HWND page_ = nullptr;
  std::string plugcfg_;
};

// The script runs the stand-in engine evaluated in this process, in order.
std::vector<std::string>& ScriptRuns();

}  // namespace maxhost
