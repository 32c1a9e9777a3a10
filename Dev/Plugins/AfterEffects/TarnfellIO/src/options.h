// The module's output options as the host stores them: a memory handle of
// exactly 20 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tfio {

struct CTFAEBuffer {
  int32_t rate;  // thousandths of a frame a second
  int32_t scan;  // 1 interlaced, 2 progressive
  uint8_t segmented;
  uint8_t pad1[3];
  int32_t matrix;  // 0 "CGR", 1 "SMPTE"
  uint8_t initialised;
  uint8_t pad2[3];
};
static_assert(sizeof(CTFAEBuffer) == 20);
static_assert(offsetof(CTFAEBuffer, scan) == 4);
static_assert(offsetof(CTFAEBuffer, segmented) == 8);
static_assert(offsetof(CTFAEBuffer, matrix) == 12);
static_assert(offsetof(CTFAEBuffer, initialised) == 16);

// The options dialog (dialog 101) on a composition of this size: edits the
// options in place on OK (answers 1); Cancel answers 2.
int RunOutputOptionsDialog(void* module, void* owner, CTFAEBuffer* options, int32_t width, int32_t height);

}  // namespace tfio
