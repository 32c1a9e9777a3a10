// Where the DirectSound audio renderer plays: the bytes every renderer of
// the process has played, in order, for tests to read.
#pragma once

#include <cstdint>
#include <vector>

namespace tarn::ds::audio_sink {

// The bytes played since the last call.
std::vector<uint8_t> Take();

}  // namespace tarn::ds::audio_sink
