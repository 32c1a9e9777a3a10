// A simulated deck on the RS-422 ports of an in-memory card, for the tests
// of the deck controller and the deck processes.
#pragma once

#include <VirtualCard.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vtr/VtrModel.h"

// A simulated deck on the RS-422 ports of an in-memory card; every message it
// receives is kept.
class DeckOnCard {
 public:
  explicit DeckOnCard(const tarnhw::VtrConfig& config = DeckConfig()) : m_vtr(config) {
    m_card = std::make_unique<tarn::VirtualCard>(m_bench.AddCard(25));
    m_installed = m_bench.Install();
    m_bench.SetAutoStep(true);
    for (unsigned port = 0; port < 4; ++port) {
      tarn::SerialFarEnd far = m_card->Serial(port);
      far.SetOnBytes(
          [this, far](const uint8_t* bytes, size_t n) mutable {
            std::lock_guard<std::mutex> lock(m_lock);
            m_bytes.insert(m_bytes.end(), bytes, bytes + n);
            m_vtr.Receive(bytes, n);
            uint8_t out[64];
            for (size_t k; (k = m_vtr.Transmit(out, sizeof out)) > 0;) far.Write(out, k);
          },
          true);
    }
  }
  static tarnhw::VtrConfig DeckConfig() {
    tarnhw::VtrConfig config;
    config.rate = 25;
    return config;
  }

  // The whole messages received since the last call, without checksums.
  std::vector<std::vector<uint8_t>> takeMessages() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at + 3 <= m_bytes.size()) {
      const size_t length = size_t(m_bytes[at] & 0x0F) + 3;
      if (at + length > m_bytes.size()) break;
      out.emplace_back(m_bytes.begin() + long(at), m_bytes.begin() + long(at + length - 1));
      at += length;
    }
    m_bytes.clear();
    return out;
  }
  // Whether the message was received since the last call (polls filtered).
  bool received(const std::vector<uint8_t>& message) {
    for (const auto& m : takeMessages())
      if (m == message) return true;
    return false;
  }
  tarnhw::VtrModel& vtr() { return m_vtr; }
  tarn::VirtualCardBench& bench() { return m_bench; }
  tarn::VirtualCard& card() { return *m_card; }

 private:
  tarn::VirtualCardBench m_bench;
  std::unique_ptr<tarn::VirtualCard> m_card;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> m_installed;
  std::mutex m_lock;
  std::vector<uint8_t> m_bytes;
  tarnhw::VtrModel m_vtr;
};
