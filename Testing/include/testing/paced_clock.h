// The kernel layer's paced virtual clock (tarn/paced_clock.h) under the name
// the tests use. Users include <tarn/clock.h> and <tarn/kernel.h> and link
// the kernel layer.
#pragma once

#include <tarn/paced_clock.h>

#include "testing/virtual_steps.h"

namespace testing_support {

using PacedVirtualClock = tarn::kernel::PacedClock;

}  // namespace testing_support
