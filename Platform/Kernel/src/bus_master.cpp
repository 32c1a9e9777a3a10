// Physical memory as a card's bus master reaches it.
#include "internal.h"

namespace tarn::kernel {

uint8_t* BusMasterView(uint64_t physical, size_t length) {
  if (length == 0) return nullptr;
  return detail::ViewOfPhysical(physical, length);
}

}  // namespace tarn::kernel
