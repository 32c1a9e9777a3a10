/*
 * Keeps one bench of simulated cards for the process and reads back the audio its cards played. A
 * description, from text, a file or the built-in default, is parsed and then replaces the current
 * bench, so a parse error leaves the old one in place. The clock pointer handed out belongs to
 * that bench and is valid only until the next boot or shutdown.
 */
#include "prhost/bench_boot.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "hostbooks/bench_start.h"
#include "workbench/Bench.h"

namespace prhost {
namespace {

std::unique_ptr<hostbooks::BenchStart> g_bench;

void Boot(const tarnhw::BenchDescription& d, const std::string& system_root, bool virtual_time) {
  // The old bench must go first; assignment alone would construct the new one while the old still
  // existed.
  g_bench.reset();
  g_bench = std::make_unique<hostbooks::BenchStart>(d, system_root, virtual_time);
  // On the virtual clock the bench boots at once, so that the clock steps in
  // lockstep with the cards from the first open on.
  if (virtual_time) g_bench->Boot();
}

}  // namespace

bool BootBenchText(const std::string& text, std::string* error, const std::string& system_root,
                   bool virtual_time) {
  tarnhw::BenchDescription d;
  if (!tarnhw::ParseBench(text, &d, error)) return false;
  Boot(d, system_root, virtual_time);
  return true;
}

bool BootBenchFile(const std::string& file, std::string* error) {
  // This word is taken before the file system is consulted, and TARNFELL_CLOCK has no effect on
  // it.
  if (file == "default") {
    Boot(tarnhw::DefaultBench(), {}, false);
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return *error = "cannot read " + file, false;
  std::stringstream text;
  text << in.rdbuf();
  // A program's bench runs on the layer's paced clock when the environment asks.
  const char* clock = std::getenv("TARNFELL_CLOCK");
  return BootBenchText(text.str(), error, {}, clock != nullptr && std::string(clock) == "paced");
}

tarn::kernel::PacedClock* BenchClock() { return g_bench ? &g_bench->Clock() : nullptr; }

std::vector<std::vector<int16_t>> PlayedCardAudio(int channels) {
  std::vector<std::vector<int16_t>> out(size_t(channels > 0 ? channels : 0));
  tarnhw::Bench* bench = tarnhw::BootedBench();
  if (bench == nullptr) return out;
  for (int c = 0; c < channels; ++c) {
    std::vector<int32_t> samples;
    if (bench->Bridge(0) != nullptr)
      samples = tarnhw::PlayedOutputSamples(bench->Bridge(0)->AudioOutputWords(), c);
    else if (bench->Quill(0) != nullptr)
      samples = tarnhw::PlayedQuillSamples(bench->Quill(0)->OutputHanc(), c);
    out[size_t(c)].reserve(samples.size());
    // The shift keeps the upper 16 of 24 bits: 0x123456 becomes 0x1234.
    for (int32_t v : samples) out[size_t(c)].push_back(int16_t(v >> 8));
  }
  return out;
}

void ShutdownBench() { g_bench.reset(); }

}  // namespace prhost
