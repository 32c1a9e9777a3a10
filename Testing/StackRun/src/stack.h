// One card family of the bench as the runs see it: a card the engines open by
// number, the deck on the card's RS-422 port, a clock that paces both, what
// the card put on air, and the faults a run can inject. Two kinds stand
// behind it: VirtualCard (in memory, installed through the device library's
// test factory) and the real stack (Loomset3, the kernel layer, the family's
// driver and the simulated card of the bench).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_checks.h"
#include "vtr/VtrModel.h"
#include "workbench/Bench.h"

namespace stackrun {

enum class Backend { Virtual, Bridge, Quill };

// The embedded channels the runs capture and play: all eight of the bench's.
constexpr int kPlayedChannels = 8;
const char* BackendName(Backend backend);

// The bench's card of one family with its deck.
struct FamilyBench {
  std::string family;  // "bridge" or "quill"
  tarnhw::BenchCard card;
  tarnhw::BenchVtr deck;
  int input = 0;  // the SDI input that carries the signal (0: A, 1: B)
};
std::string FamilyName(const std::string& family);  // "bridge-chip" / "newest family"
// The first card of each family that has a signal and a deck on its port.
std::vector<FamilyBench> FamiliesOf(const tarnhw::BenchDescription& description);

class Stack {
 public:
  virtual ~Stack() = default;

  // Fits the card and its deck and starts the clock at `speed` times the
  // video rate; false with a message when it cannot.
  virtual bool Open(double speed, std::string* error) = 0;
  // Stops the clock and takes the card and the deck away.
  virtual void Close() = 0;

  // The card number the engines open (1-based), the deck-port flags of the
  // deck handle, the video mode of the signal.
  virtual int CardNumber() const = 0;
  virtual DWORD DeckFlags() const = 0;
  virtual int VideoMode() const = 0;
  virtual tarnhw::VtrModel& Deck() = 0;

  // What the card's output channel 0 has put on air since it was fitted, in
  // order: the first bytes of each frame and the field count it went out at.
  struct OnAirFrame {
    std::vector<uint8_t> head;
    uint64_t field = 0;
  };
  virtual std::vector<OnAirFrame> OnAir() = 0;
  // Interleaved 16-bit samples of the first kPlayedChannels channels the
  // card's audio output played; false when the stack cannot tell.
  virtual bool PlayedAudio(std::vector<int16_t>* samples) = 0;
  // Clock ticks that came later than their time (real-time pacing).
  virtual uint64_t LateTicks() const = 0;
  // How late (ns past its due time) the stack's clock ran each of its ticks
  // since the last call: the virtual card's frames, the bench's field and
  // deck events. Real time minus this is the slack each had.
  virtual std::vector<int64_t> TakeLateness() = 0;
  // Field events the card raised over ones its driver had not yet taken
  // (fields the driver could not count apart), since the stack opened; 0
  // where the card is not behind a driver.
  virtual uint64_t FieldEventsOverUntaken() const { return 0; }

  // One-shot faults.
  virtual void FailNextDma() = 0;
  virtual void LoseSignal() = 0;
  virtual void RestoreSignal() = 0;
};

// The stacks of one backend for a family; null with a message when the
// backend cannot serve the family (driver missing, card not on the bench).
std::unique_ptr<Stack> MakeVirtualStack(const FamilyBench& bench);
std::unique_ptr<Stack> MakeRealStack(const FamilyBench& bench, std::string* whyNot);
// Whether the real stack of a family can run here: its driver library beside
// the program with a DriverEntry. False with the reason otherwise.
bool RealStackAvailable(const std::string& family, std::string* whyNot);

}  // namespace stackrun
