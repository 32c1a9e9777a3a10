#pragma once
#include <string>

namespace testing_support {
// A folder private to this test process, removed when the process ends
// (set TARNFELL_KEEP_SCRATCH to keep it).
const std::string& ScratchRoot();
}  // namespace testing_support
