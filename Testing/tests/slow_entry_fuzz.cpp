// A fuzz entry point that takes a tenth of a second an input, as the drivers'
// request fuzzers take seconds (each input boots a card): the replay driver's
// time box holds its corpus too, so a corpus that fills the box leaves no
// time for mutated inputs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
