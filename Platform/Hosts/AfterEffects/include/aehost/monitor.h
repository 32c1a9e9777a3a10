// The compositing host's stand-in for external monitor plug-ins: it loads a
// monitor module, registers it, asks its query callback, hands its frame
// callback synthetic frames (size, depth, pixel order, row bytes; the active
// composition's rate) and ends with the release callback. It offers the item
// and composition suites through its basic suite, keeps a transcript of
// calls, answers and suite use, books every suite acquired, and has
// switches for bad input.
//
//   aehost::MonitorHost host({.fps = 25}, {});
//   host.Load("AeSampleMonitor.aex", "GPMain_EMP", &error);
//   host.Register();
//   host.Frames({.width = 1920, .height = 1080, .depth = 32, .count = 3});
//   host.Release();
#pragma once

#include <hostbooks/books.h>

#include <aftereffects/aegp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace aehost {

// The active item the host reports.
struct Composition {
  bool active = true;                 // an active item at all
  int32_t type = AEGP_ItemType_COMP;  // its kind
  double fps = 29.97;
  int32_t width = 1920, height = 1080;
  A_Ratio pixel_aspect{1, 1};
};

// Frames handed to the frame callback; frame n is stamped: in every pixel the
// first colour channel holds x + n and the last n (low bits), alpha is full.
struct FrameSpec {
  int width = 1920, height = 1080;
  int depth = 32;       // bits a pixel
  int pixel_order = 0;  // 1: blue, green, red, alpha in memory (the card's PC order)
  int row_bytes = 0;    // 0: packed rows
  int count = 1;
  int first = 0;  // the number of the first frame
};

struct MonitorSwitches {
  bool null_record = false;     // the registration record passed is null
  bool null_basic = false;      // no basic suite
  bool no_item_suites = false;  // the item and composition suites are not offered
  bool null_frame = false;      // the frame callback gets a null descriptor
  bool null_pixels = false;     // descriptors without pixels
};

class MonitorHost {
 public:
  MonitorHost(Composition comp, MonitorSwitches switches);
  ~MonitorHost();
  MonitorHost(const MonitorHost&) = delete;
  MonitorHost& operator=(const MonitorHost&) = delete;

  // Loads a module through the layer's module search and finds its entry.
  bool Load(const std::string& module, const std::string& entry, std::string* error);
  void Use(EMP_MainProc entry);

  A_Err Register();
  A_Err Query(int32_t* answer);
  // Hands `spec.count` frames to the frame callback; the first non-zero answer, else 0.
  A_Err Frames(const FrameSpec& spec);
  void Release();
  void SetComposition(const Composition& comp) { comp_ = comp; }

  const std::vector<std::string>& Transcript() const { return transcript_.Lines(); }
  std::string TranscriptText() const;
  // Suites acquired and not released; empty when the books balance.
  std::vector<std::string> Unbalanced() const;
  void Log(const std::string& line);

  struct Suites;

 private:
  Composition comp_;
  MonitorSwitches sw_;
  void* module_ = nullptr;
  EMP_MainProc entry_ = nullptr;
  EMP_Registration record_{};
  bool registered_ = false;
  hostbooks::Transcript transcript_;
  hostbooks::SuiteBooks suites_held_;
  std::unique_ptr<Suites> suites_;
};

}  // namespace aehost
