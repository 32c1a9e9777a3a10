// A clip record read from a clip-description text, then written again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Clip.h"
#include "DataContainer.h"

namespace {

// Accepts every write.
class Sink : public DataContainer {
 public:
  bool setInt(const DataText&, int) override { return true; }
  bool setString(const DataText&, const DataText&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  TextFileContainer container(in);
  container.load();
  Clip clip;
  clip.clipPath.folder = "D:\\p\\";
  clip.load(container, 0);
  Sink sink;
  clip.save(sink);
  return 0;
}
