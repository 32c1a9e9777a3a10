// One current-time exchange (61 0C 01 out, 74 04 + 4 bytes back) over a real
// pseudo-terminal with the simulated deck on the far end, as the timecode poll
// makes it once per frame. Reports p50 and p99 and their ratio to the line's
// own budget at 38400 baud 8O1 (11 bytes of 11 bits: about 3.15 ms); the poll
// must fit one frame at 60p (16.68 ms). The same exchange against the deck in
// memory (no line) is measured in the same run as the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "NinePin.h"
#include "RS232Adaptor.h"
#include "vtr/VtrPtyPort.h"

namespace {

constexpr double kWireBudgetUs = 11.0 * 11.0 / 38400.0 * 1e6;
constexpr double kFrame60pUs = 1e6 * 1001.0 / 60000.0;

class InMemoryLine : public CComAdaptor {
 public:
  explicit InMemoryLine(tarnhw::VtrModel& vtr) : m_vtr(vtr) {}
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
  bool ReadMessage(BYTE*, DWORD, DWORD* length, DWORD) override {
    *length = 0;
    return false;
  }

 private:
  tarnhw::VtrModel& m_vtr;
};

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, size_t(p * double(samples.size())))];
}

template <typename F>
double TimeUs(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CurrentTimeOverPty(benchmark::State& state) {
  tarnhw::VtrModel vtr;
  tarnhw::VtrPtyPort port(vtr);
  if (!port.Open("COM48")) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  CRS232Adaptor adaptor;
  if (!adaptor.Open(0, "COM48", 0)) {
    state.SkipWithError("COM48 did not open");
    return;
  }
  NinePinLink line(&adaptor);

  // Reference: the same exchange with the deck in memory.
  tarnhw::VtrModel memoryDeck;
  InMemoryLine memory(memoryDeck);
  NinePinLink direct(&memory);
  std::vector<double> reference;
  DWORD word = 0;
  for (int i = 0; i < 2000; ++i)
    reference.push_back(TimeUs([&] { direct.SenseCurrentTime(kTimeLtc, &word); }));

  std::vector<double> samples;
  int64_t failures = 0;
  for (auto _ : state) {
    bool ok = false;
    samples.push_back(TimeUs([&] { ok = line.SenseCurrentTime(kTimeLtc, &word); }));
    if (!ok) ++failures;
    benchmark::DoNotOptimize(word);
  }
  const double p50 = Percentile(samples, 0.50), p99 = Percentile(samples, 0.99);
  const double ref50 = Percentile(reference, 0.50);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["wire_budget_us"] = kWireBudgetUs;
  state.counters["p50_per_budget"] = p50 / kWireBudgetUs;
  state.counters["p99_per_budget"] = p99 / kWireBudgetUs;
  state.counters["p99_per_60p_frame"] = p99 / kFrame60pUs;
  state.counters["inmemory_p50_us"] = ref50;
  state.counters["p50_per_inmemory"] = ref50 > 0 ? p50 / ref50 : 0;
  state.counters["failures"] = double(failures);
}
BENCHMARK(BM_CurrentTimeOverPty)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
