// The deck on a byte line given as a function: bytes from the controller go in
// with FromController, and the deck's answers go out through the function
// before FromController returns. A card's RS-422 port far end is wired this way.
#pragma once

#include <functional>
#include <utility>

#include "vtr/VtrModel.h"

namespace tarnhw {

class VtrLine {
 public:
  using Sender = std::function<void(const uint8_t* bytes, size_t count)>;
  VtrLine(VtrModel& vtr, Sender toController) : m_vtr(vtr), m_send(std::move(toController)) {}

  void FromController(const uint8_t* bytes, size_t count) {
    m_vtr.Receive(bytes, count);
    uint8_t out[64];
    size_t n;
    while ((n = m_vtr.Transmit(out, sizeof out)) != 0) {
      if (m_send) m_send(out, n);
    }
  }

 private:
  VtrModel& m_vtr;
  Sender m_send;
};

}  // namespace tarnhw
