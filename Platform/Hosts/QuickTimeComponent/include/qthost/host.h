// The component host: it registers components that a codec library exports
// by entry point (as an installation's registration resources would), each
// with its 'cdci' codec-information resource, opens instances by entry and
// sends them selectors, keeping a transcript of calls and answers and the
// books of the runtime's handles and instances.
//
//   qthost::Host host;
//   host.RegisterModule("Tarnfellcodec.qtx", qthost::CardCodecEntries(), &error);
//   ComponentInstance ci = host.Open("TarnCodecDesktopV210");
//   host.Select(ci, 0, {reinterpret_cast<intptr_t>(&info)});  // get codec info
//   host.Close(ci);
#pragma once

#include <Components.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace qthost {

struct Entry {
  std::string entry;  // the exported entry point
  OSType type;        // 'imdc' decompressor, 'imco' compressor
  OSType sub_type;    // the format
  short cdci_id;      // its codec-information resource (0: none registered)
  std::string name;
};

constexpr OSType FourCC(const char (&s)[5]) {
  return OSType(uint8_t(s[0])) << 24 | OSType(uint8_t(s[1])) << 16 | OSType(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

// The six components of the card's codec library with their resource ids.
const std::vector<Entry>& CardCodecEntries();

// The 72-byte codec information an entry registers: type name, version 2,
// revision 1, vendor 'Tarn', flags by kind, minimum size 16 x 16.
std::vector<uint8_t> CodecInfoResource(const Entry& e);

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads the module through the layer's module search and registers each
  // entry it exports; false with the entries it lacks.
  bool RegisterModule(const std::string& module, const std::vector<Entry>& entries, std::string* error);
  // Opens an instance of a registered entry (null, with the answer logged, when it fails).
  ComponentInstance Open(const std::string& entry);
  ComponentInstance OpenDefault(OSType type, OSType sub_type);
  ComponentResult Select(ComponentInstance instance, int16_t what, std::initializer_list<intptr_t> args);
  ComponentResult Close(ComponentInstance instance);

  // A frame through a decompressor as QuickTime draws it: preflight,
  // initialize, begin band, draw band, end band, into a 32-bit pixel map
  // whose row bytes carry the pixel-map flag (widened when the codec asks to
  // draw past the width; the row bytes used in `used_row_bytes`); the first
  // error, else 0.
  ComponentResult Decompress(ComponentInstance decompressor, const std::vector<uint8_t>& data, int width,
                             int height, int dst_row_bytes, std::vector<uint8_t>* pixels,
                             int* used_row_bytes = nullptr);
  // Pixels (rows of `src_row_bytes`) through a compressor: pre-compress, band compress.
  ComponentResult Compress(ComponentInstance compressor, const std::vector<uint8_t>& pixels, int width,
                           int height, int src_row_bytes, std::vector<uint8_t>* data);

  const std::vector<std::string>& Transcript() const { return transcript_; }
  std::string TranscriptText() const;
  // Handles and instances the run left behind; empty when the books balance.
  std::vector<std::string> Unbalanced() const;
  void Log(const std::string& line) { transcript_.push_back(line); }

 private:
  std::string NameOf(ComponentInstance instance) const;
  std::vector<std::string> transcript_;
  std::map<std::string, Component> components_;
  std::map<ComponentInstance, std::string> open_;
  std::vector<void*> modules_;
  int handles_at_start_ = 0;
  int instances_at_start_ = 0;
};

}  // namespace qthost
