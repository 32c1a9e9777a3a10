// A card driver for tests of user-mode code that talks to the card device
// files: it records every request it receives (its card, kind, control code,
// lengths, record bytes and file offset) and answers from a script the test
// writes, including requests kept pending until the test completes them and
// failures. It models no card: every answer is the script's.
//
//   recdrv::Bench bench(2);                       // kernel, driver, two cards
//   bench.recorder().Once(recdrv::Match::Control(IOCTL_X), recdrv::Answer::With(record));
//   bench.recorder().Once(recdrv::Match::Control(IOCTL_WAIT), recdrv::Answer::Held());
//   ... the code under test opens \\.\TarnfellCard0 and issues requests ...
//   bench.recorder().WaitHeld(1);
//   bench.recorder().Release(0, recdrv::Answer::With(answer));
//   for (const recdrv::Recorded& r : bench.recorder().Requests()) ...
//
// Unscripted requests succeed: a control request gets its input back (zero
// beyond it) with the whole output length reported, a read or write reports
// its whole length, an open succeeds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "tarn/kernel.h"

namespace recdrv {

enum class Kind { Create, Cleanup, Close, Read, Write, Control };
const char* KindName(Kind kind);

// One request as the driver received it.
struct Recorded {
  int card = 0;  // 0-based card (device) index
  Kind kind = Kind::Control;
  int file = -1;      // ordinal of the open the request came through (0 = the first open)
  uint32_t code = 0;  // control code
  uint32_t input_length = 0;
  uint32_t output_length = 0;
  std::vector<uint8_t> input;  // control: the input record; write: the first bytes written
  uint64_t offset = 0;         // read and write: the file offset
  uint32_t length = 0;         // read and write: the transfer length
  uintptr_t buffer = 0;        // read and write: the caller's buffer address
  bool held = false;           // kept pending by the script
  bool cancelled = false;      // completed by cancellation

  // The input record as T (zero beyond what was sent).
  template <class T>
  T As() const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    if (!input.empty()) memcpy(&value, input.data(), input.size() < sizeof(T) ? input.size() : sizeof(T));
    return value;
  }
};

// Which requests an answer applies to.
struct Match {
  Kind kind = Kind::Control;
  uint32_t code = 0;  // control requests only
  int card = -1;      // -1: any card
  static Match Control(uint32_t code, int card = -1) { return Match{Kind::Control, code, card}; }
  static Match Read(int card = -1) { return Match{Kind::Read, 0, card}; }
  static Match Write(int card = -1) { return Match{Kind::Write, 0, card}; }
  static Match Create(int card = -1) { return Match{Kind::Create, 0, card}; }
  bool Fits(const Recorded& r) const;
};

// How the driver answers a request.
struct Answer {
  NTSTATUS status = 0;
  std::vector<uint8_t> output;  // control: the output record; read: the bytes read
  int64_t information = -1;     // bytes reported; -1: the output's size (control) or the length (read, write)
  bool hold = false;            // keep the request pending until Release

  template <class T>
  static Answer With(const T& record, int64_t information = -1) {
    static_assert(std::is_trivially_copyable_v<T>);
    Answer a;
    a.output.resize(sizeof(T));
    memcpy(a.output.data(), &record, sizeof(T));
    a.information = information;
    return a;
  }
  static Answer Bytes(uint32_t information) {
    Answer a;
    a.information = information;
    return a;
  }
  static Answer Fail(NTSTATUS status) {
    Answer a;
    a.status = status;
    a.information = 0;
    return a;
  }
  static Answer Held() {
    Answer a;
    a.hold = true;
    return a;
  }
};

class Recorder {
 public:
  // Every request that fits answers so, until Reset.
  void Always(const Match& match, const Answer& answer);
  // The next request that fits answers so; one-shot answers queue in order
  // and go before the Always answers.
  void Once(const Match& match, const Answer& answer);

  std::vector<Recorded> Requests() const;
  // Requests of one kind (controls: of one code when code is non-zero).
  std::vector<Recorded> Requests(Kind kind, uint32_t code = 0) const;
  void ClearRequests();
  // Forgets the script and the requests (held requests stay held).
  void Reset();

  // Requests kept pending now.
  size_t HeldCount() const;
  // Waits until `count` requests are held; false after the time-out.
  bool WaitHeld(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Completes the held request at `index` (0 = the oldest) with `answer`;
  // false when there is none or it is being cancelled.
  bool Release(size_t index, const Answer& answer);

  // Requests completed by cancellation so far.
  size_t CancelledCount() const;

 private:
  friend struct DriverSide;
  struct Held {
    PIRP irp;
    size_t index;  // of its record
    PFILE_OBJECT file;
  };
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Recorded> requests_;
  std::deque<std::pair<Match, Answer>> once_;
  std::vector<std::pair<Match, Answer>> always_;
  std::vector<Held> held_;
};

// The recording driver's entry, as a driver library would export it.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
constexpr const char* kServiceName = "RecordingCard";

// The recorder every loaded recording driver reports to.
Recorder& TheRecorder();

// A started kernel with the recording driver and `cards` cards under it
// ("\\.\TarnfellCard0" ...). Kernel checks are collected; Checks() lists them.
class Bench {
 public:
  explicit Bench(int cards = 1);
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  Recorder& recorder() { return TheRecorder(); }
  bool started() const { return started_; }
  std::vector<std::string> Checks() const;

 private:
  bool started_ = false;
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> pdos_;
  mutable std::mutex lock_;
  std::vector<std::string> checks_;
};

}  // namespace recdrv
