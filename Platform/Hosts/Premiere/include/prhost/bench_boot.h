// A bench for the host and the plug-in tests: the bench's cards start behind
// the real driver stack (the driver libraries beside the running program) at
// the first open of a card device file, so plug-ins reach them through the
// device libraries (hostbooks/bench_start.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::kernel {
class PacedClock;
}

namespace prhost {

// Boots a bench from its text; false (with the reason) when it does not parse.
// `system_root` (when not empty) becomes the kernel layer's system folder first.
// With `virtual_time` the layer's clock is virtual, paced against real time,
// and the bench boots at once, stepping in lockstep with its cards.
bool BootBenchText(const std::string& text, std::string* error, const std::string& system_root = {},
                   bool virtual_time = false);
// The same from a file; "default" is the default bench. With
// TARNFELL_CLOCK=paced in the environment the clock is virtual, as above.
bool BootBenchFile(const std::string& file, std::string* error);
// The clock of the booted bench (null when none is booted).
tarn::kernel::PacedClock* BenchClock();
// The samples the first card of the booted bench played on its first
// `channels` audio outputs (a bridge card's AES outputs, a quill card's
// embedded channels), oldest first, as 16-bit values: one vector a channel.
std::vector<std::vector<int16_t>> PlayedCardAudio(int channels);
// Shuts the booted bench and the kernel layer down.
void ShutdownBench();

}  // namespace prhost
