// The size the AVI multiplexer keeps each RIFF segment of a file under (1 GB
// unless set), so that tests can see files of many segments without
// writing gigabytes. 0 puts back the default.
#pragma once

#include <cstdint>

namespace tarn::ds {

void SetAviSegmentLimit(uint64_t bytes);

}  // namespace tarn::ds
