// The simulated deck wired straight to a 9-pin link: every byte written reaches
// the deck at once and its replies wait to be read.
#pragma once

#include <algorithm>

#include "ComAdaptor.h"
#include "NinePin.h"
#include "vtr/VtrModel.h"

class VtrLoopbackAdaptor : public CComAdaptor {
 public:
  explicit VtrLoopbackAdaptor(tarnhw::VtrModel& vtr) : m_vtr(vtr) {}
  bool Open(int, const char*, int) override { return true; }
  void Close() override {}
  bool Write(const BYTE* bytes, DWORD count) override {
    m_vtr.Receive(bytes, count);
    return true;
  }
  bool ReadReserved(BYTE*, DWORD*) override { return false; }
  bool Read(BYTE* buffer, DWORD* count) override {
    const DWORD wanted = *count;
    *count = DWORD(m_vtr.Transmit(buffer, wanted));
    return *count == wanted;
  }
  bool ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD) override {
    *length = DWORD(m_vtr.Transmit(buffer, capacity));
    return *length != 0;
  }

 private:
  tarnhw::VtrModel& m_vtr;
};

struct DeckOnLine {
  explicit DeckOnLine(const tarnhw::VtrConfig& config) : vtr(config), adaptor(vtr), link(&adaptor) {}
  tarnhw::VtrModel vtr;
  VtrLoopbackAdaptor adaptor;
  NinePinLink link;
};
