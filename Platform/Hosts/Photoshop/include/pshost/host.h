// The test host of export modules: it loads a module by name (its property
// list naming the kind and the entry point), offers it an image of any mode
// and runs prepare, start, continue and finish as the image editor does,
// delivering the rows the module asks for in bands of at most its maximum
// data size. It keeps a transcript of calls, answers and host procedures,
// books every handle, and has switches for the faults a host may show.
//
//   pshost::Image image = pshost::Image::Planes(3, 64, 48, pshost::Image::kRgb);
//   pshost::Host host(image, {});
//   host.Load("PsSampleExport.8be", &error);
//   host.RunExport();
//   host.Transcript();  // "call prepare maxData=1048576", "-> 0 maxData=524288", ...
#pragma once

#include <hostbooks/books.h>

#include <photoshop/export.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pshost {

struct Image {
  int16_t mode = plugInModeRGBColor;
  int width = 0, height = 0, planes = 0;
  std::vector<uint8_t> samples;  // interleaved planes, a byte a sample, rows top to bottom
  // A test image: sample (x, y, p) = (x * 3 + y * 7 + p * 50) & 0xFF.
  static Image Pattern(int16_t mode, int width, int height, int planes);
  // A PNG read as RGB (three planes) or, with alpha, four; false when unreadable.
  static bool FromPng(const std::string& path, Image* out, std::string* error);
  // Raw interleaved planes; false when the file does not hold width x height x planes bytes.
  static bool FromRaw(const std::string& path, int16_t mode, int width, int height, int planes, Image* out,
                      std::string* error);
};

// Faults and limits a test asks for.
struct Switches {
  int32_t max_data = 1 << 20;        // offered at prepare
  int abort_at_row = -1;             // the abort test answers true once the requested rows reach this row
  OSErr delivery_error = 0;          // answered by the advance-state procedure ...
  int delivery_error_at = -1;        // ... at this request (0-based), or never
  bool no_advance_proc = false;      // the record offers no advance-state procedure
  bool no_descriptor_procs = false;  // no scripting descriptor procedures
  bool no_handle_procs = false;      // the record offers no handle procedures
  bool null_record = false;          // the record pointer passed is null
  int16_t extra_selector = -1;       // also sent once after prepare (an unknown selector)
  std::string alias;                 // a path offered under "In  " at start (empty: no descriptor)
};

// A band the host delivered: the rectangle and planes as the module asked.
struct Band {
  int top, left, bottom, right, lo_plane, hi_plane;
  int32_t row_bytes;
  bool operator==(const Band&) const = default;
};

class Host {
 public:
  Host(Image image, Switches switches);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads a module by name through the layer's module search and reads its
  // property list; false with a reason when it is not an export module.
  bool Load(const std::string& module, std::string* error);
  // Uses an entry point directly (the module's properties unread).
  void Use(PluginMainProc entry);

  // One call of the entry; the answer and the record's state go to the transcript.
  OSErr Call(int16_t selector);
  // prepare, start, continue while the module still asks for rows, finish.
  OSErr RunExport();

  const std::vector<std::string>& Transcript() const { return transcript_.Lines(); }
  std::string TranscriptText() const;
  const std::vector<Band>& Bands() const { return bands_; }
  // Handles the module made and left, by size; empty when the books balance.
  std::vector<std::string> Unbalanced() const;
  // The alias written under "In  " at the last finish ("" when none); the
  // descriptor written is offered at the next start.
  std::string WrittenAlias() const;
  // The property list read at load: "name", "kind", "entry", "modes", "enable", and the terminology.
  const std::map<std::string, std::string>& Properties() const { return properties_; }
  ExportRecord& Record() { return *record_; }

  // Host procedures reach the host of the current call.
  struct Books;
  static Host* Current();
  void Log(const std::string& line);

 private:
  friend struct Procs;
  OSErr Deliver();
  void SetupRecord();
  void DisposeAll();

  Image image_;
  Switches sw_;
  void* module_ = nullptr;
  PluginMainProc entry_ = nullptr;
  std::unique_ptr<ExportRecord> record_;
  HandleProcs handle_procs_{};
  ReadDescriptorProcs read_procs_{};
  WriteDescriptorProcs write_procs_{};
  PIDescriptorParameters descriptor_params_{};
  intptr_t data_ = 0;
  hostbooks::Transcript transcript_;
  std::vector<Band> bands_;
  std::vector<uint8_t> band_buffer_;
  int requests_ = 0;
  std::string written_alias_;
  std::map<std::string, std::string> properties_;
  std::unique_ptr<Books> books_;
};

// Module properties: the export module's property list and terminology as
// the resource compiler stores them (see properties.cpp); false with a reason.
bool ReadPropertyList(const uint8_t* data, size_t size, std::map<std::string, std::string>* out,
                      std::string* error);
bool ReadTerminology(const uint8_t* data, size_t size, std::map<std::string, std::string>* out,
                     std::string* error);

}  // namespace pshost
