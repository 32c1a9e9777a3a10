// The compositing host's stand-in for output modules: it loads a module and
// runs its entry (which registers the module, its death hook and its name
// through the host's suites), asks for the output options as the host does
// (depths, output information, InitOutputSpec, the options dialog, flat
// options and their inflation), renders a synthetic composition (size,
// rate, pixel aspect, 8 or 16 bits a channel; every frame stamped) through
// StartAdding, AddFrame and EndAdding, probes the slots the host answers
// itself, and unloads the module through its death hook. It books every
// memory handle by the name it was made under and every suite acquired.
#pragma once

#include <hostbooks/books.h>

#include <aftereffects/aegp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace aehost {

struct OutputComposition {
  int32_t width = 1920, height = 1080;
  double fps = 25;
  int depth = 32;  // bits a pixel: 32 or 64
  A_Ratio pixel_aspect{1, 1};
  int frames = 3;
  std::string path;  // the output file, a Windows path
};

struct OutputSwitches {
  bool null_basic = false;          // the entry gets no basic suite
  bool no_memory_suite = false;     // the memory suite is not offered
  bool null_world = false;          // AddFrame gets no frame
  bool foreign_options = false;     // the output's options handle is one of another size (not the module's)
  uint32_t flat_options_bytes = 0;  // if set, the project's flat options handed to InflateOptions are this
                                    // many bytes of 0x7F (another version's or a damaged project's)
};

class OutputHost {
 public:
  OutputHost(OutputComposition comp, OutputSwitches switches);
  ~OutputHost();
  OutputHost(const OutputHost&) = delete;
  OutputHost& operator=(const OutputHost&) = delete;

  bool Load(const std::string& module, const std::string& entry, std::string* error);
  // Runs the entry; 0 when the module registered its output functions.
  A_Err Register();
  // The host's options round: depths, output information, InitOutputSpec,
  // the dialog when asked, flat options and their inflation.
  A_Err Options(bool dialog);
  // StartAdding, AddFrame for each frame, EndAdding; the first error.
  A_Err Render();
  // Every slot the host may answer itself: their answers in the transcript.
  void Probe();
  // The death hook; the host's own handles go.
  void Unload();

  const AEIO_ModuleInfo& Info() const { return info_; }
  // The bytes of the input's options handle as the module last set them (empty when none).
  std::vector<uint8_t> InSpecOptions() const;
  std::string Name() const { return name_; }
  const std::vector<std::string>& Transcript() const { return transcript_.Lines(); }
  std::string TranscriptText() const;
  std::vector<std::string> Unbalanced() const;
  void Log(const std::string& line);

  struct Books;
  Books& books() { return *books_; }

 private:
  friend struct OutputSuites;
  OutputComposition comp_;
  OutputSwitches sw_;
  void* module_ = nullptr;
  AEGP_MainProc entry_ = nullptr;
  AEIO_ModuleInfo info_{};
  AEIO_FunctionBlock fb_{};
  void* io_refcon_ = nullptr;
  bool io_registered_ = false;
  AEGP_DeathHook death_ = nullptr;
  void* death_refcon_ = nullptr;
  std::string name_;
  hostbooks::Transcript transcript_;
  std::unique_ptr<Books> books_;
};

}  // namespace aehost
