// The flash part behind the configuration-flash controller: 4 M x 16-bit
// words with the usual parallel NOR command set (see flash.cpp).
#pragma once

#include <tarn/clock.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "registers.h"

namespace tarnhw {

using namespace quill;

// Models the part as a state machine driven by bus cycles. BusWrite either finishes the two-cycle
// command that the last write left in `pending` or starts a new one, and leaves its outcome in
// `mode`, `errors` and `busyUntil`, from which BusRead chooses between status and array data. Word
// and Store go straight to the sectors, past locks, mode and busy time, so that the card can load
// and dump contents. The controller's latch lives here too, but the card's flash methods work it.
struct QuillCard::Flash {
  enum class Mode { Array, Status };
  enum class Pending { None, Unlock, Erase, Program };

  Flash() : sectors(size_t(FlashSectorCount())), locked(size_t(FlashSectorCount()), true) {}

  bool Busy() const { return tarn::clock::Now() < busyUntil; }
  // Ready follows from the clock, so nothing has to run when an erase ends. Errors stay until 0x50
  // or a power-on: an idle part that refused a program in a locked sector answers 0x80 | 0x10 |
  // 0x02 = 0x92.
  uint8_t Status() const { return uint8_t((Busy() ? 0 : kDeviceReady) | errors); }

  uint16_t Word(uint32_t address) const {
    const int s = FlashSector(address);
    const auto& sector = sectors[size_t(s)];
    // Word 0x1005 is sector 1, which starts at 4096, so its index is 5.
    return sector ? sector[address % kFlashWords - FlashSectorStart(s)] : 0xFFFF;
  }
  void Store(uint32_t address, uint16_t value) {
    const int s = FlashSector(address);
    auto& sector = sectors[size_t(s)];
    if (!sector) {
      sector = std::make_unique<uint16_t[]>(FlashSectorWords(s));
      // The rest of a new sector must read erased, just as the null sector did before it.
      std::fill_n(sector.get(), FlashSectorWords(s), uint16_t(0xFFFF));
    }
    sector[address % kFlashWords - FlashSectorStart(s)] = value;
  }

  uint16_t BusRead(uint32_t address) const {
    if (Busy() || mode == Mode::Status) return Status();
    return Word(address);
  }

  void BusWrite(uint32_t address, uint16_t data) {
    if (Busy()) return;
    const uint8_t command = uint8_t(data);
    const int sector = FlashSector(address);
    const Pending was = pending;
    // Cleared before the switch, so a wrong second cycle also ends the sequence. It is consumed,
    // not run: 0x60 then 0xFF sets the error bits and leaves the part in status mode.
    pending = Pending::None;
    switch (was) {
      case Pending::Unlock:
        if (command == 0xD0 && Fires(FlashFault::RefuseUnlock, [&](uint32_t a) { return FlashSector(a) == sector; })) {
          errors |= kLockError;
        } else if (command == 0xD0) {
          locked[size_t(sector)] = false;
        } else {
          errors |= kEraseError | kProgramError;  // command sequence error
        }
        return;
      case Pending::Erase:
        if (command != 0xD0) {
          errors |= kEraseError | kProgramError;
        } else if (locked[size_t(sector)]) {
          errors |= kEraseError | kLockError;
        } else {
          // The content goes at once; until busyUntil, BusRead hides that by answering the status.
          sectors[size_t(sector)].reset();
          busyUntil = tarn::clock::Now() + (sector < 8 ? kFlashParameterEraseNs : kFlashMainEraseNs);
        }
        return;
      case Pending::Program:
        if (locked[size_t(sector)]) {
          errors |= kProgramError | kLockError;
        } else if (Word(address) != 0xFFFF) {
          // The armed fault is tested after this, so a program refused for another reason does not
          // use it up.
          errors |= kProgramError;  // only an erased word takes a program
        } else if (Fires(FlashFault::ProgramError, [&](uint32_t a) { return a == address; })) {
          errors |= kProgramError;
        } else {
          Store(address, data);
          busyUntil = tarn::clock::Now() + kFlashProgramNs;
        }
        return;
      case Pending::None:
        break;
    }
    switch (command) {
      case 0xFF:
        mode = Mode::Array;
        break;
      case 0x70:
        mode = Mode::Status;
        break;
      case 0x50:
        errors = 0;
        break;
      case 0x60:
        pending = Pending::Unlock;
        mode = Mode::Status;
        break;
      case 0x20:
        pending = Pending::Erase;
        mode = Mode::Status;
        break;
      case 0x40:
      case 0x10:
        pending = Pending::Program;
        mode = Mode::Status;
        break;
      default:
        break;  // not a command of this part: ignored
    }
  }

  // True (and disarmed) when `fault` is armed at an address `at` accepts.
  template <typename At>
  bool Fires(FlashFault fault, At at) {
    // One shot: a fault armed for another address stays armed.
    Armed& a = armed[size_t(fault)];
    if (!a.on || !at(a.address)) return false;
    a.on = false;
    return true;
  }

  // Power-on: read array, every sector locked, nothing pending or armed.
  void PowerOn() {
    // Sector contents and the access count survive a power cycle.
    std::fill(locked.begin(), locked.end(), true);
    mode = Mode::Array;
    pending = Pending::None;
    errors = 0;
    busyUntil = 0;
    latched = 0;
    valid = false;
    for (Armed& a : armed) a.on = false;
  }

  std::vector<std::unique_ptr<uint16_t[]>> sectors;  // null: erased
  std::vector<bool> locked;
  Mode mode = Mode::Array;
  Pending pending = Pending::None;
  uint8_t errors = 0;
  int64_t busyUntil = 0;
  // Controller.
  uint8_t latched = 0;
  bool valid = false;
  mutable uint64_t accesses = 0;  // commands taken and status reads
  struct Armed {
    bool on = false;
    uint32_t address = 0;
  };
  // Indexed by the enumerator's value, so a further fault needs a larger array. Arming a fault
  // again replaces its address.
  std::array<Armed, 3> armed;  // by FlashFault
};

}  // namespace tarnhw
