// A bench started behind the real driver stack, for the test hosts and their
// plug-in tests: the first open of a card device file starts the kernel
// layer, loads the driver of each family the bench fits (from beside the
// running program) and fits the bench's cards and decks. With `virtual_time`
// the layer's clock is virtual, moved by its own thread, never ahead of real
// time nor faster than it; once the bench has booted (Boot) each step waits
// for the interrupts and DPCs it raised, so a busy machine delays the bench
// as a whole instead of letting a card or deck run ahead of its driver.
//
// Users link TarnHardware, TarnKernel and Loomset3, and see Testing/include.
#pragma once

#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Loomset3.h"
#include "testing/paced_clock.h"
#include "workbench/Bench.h"

namespace hostbooks {

// The folder of the running program (where the drivers and modules are built).
inline std::string ProgramFolder() {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return ".";
  std::string s(exe);
  return s.substr(0, s.rfind('/'));
}

class BenchStart {
 public:
  // `system_root` (when not empty) becomes the kernel layer's system folder;
  // `checks` (when set) takes the kernel checks raised until the bench stops.
  BenchStart(const tarnhw::BenchDescription& bench, const std::string& system_root, bool virtual_time,
             std::function<void(const std::string&)> checks = nullptr)
      : checks_(checks != nullptr) {
    if (checks_) tarn::kernel::SetCheckHandler(std::move(checks));
    if (!system_root.empty()) tarn::kernel::SetSystemRoot(system_root);
    if (virtual_time) {
      clock_.KeepSteadyPace(true);
      clock_.Start();
    }
    tarnhw::InstallBenchMachine(bench, ProgramFolder());
  }
  // Shuts the bench and the kernel layer down; the clock keeps moving
  // meanwhile (the stack's waits end on it), then the layer's clock is real
  // again.
  ~BenchStart() {
    clock_.Lockstep(false);
    clock_.Release();
    tarn::kernel::ShutdownBoot();
    tarn::kernel::SetBootBench({});
    tarn::kernel::Stop();
    clock_.Stop();
    if (checks_) tarn::kernel::SetCheckHandler(nullptr);
  }
  BenchStart(const BenchStart&) = delete;
  BenchStart& operator=(const BenchStart&) = delete;

  // Boots the bench now, through a device object of its own let go at once;
  // from here on a virtual clock steps in lockstep with the cards. Null when
  // the bench did not boot.
  tarnhw::Bench* Boot() {
    CLoomset4* probe = LoomsetFactory4();
    int count = 0;
    if (probe) probe->device_enumerate(&count), LoomsetDestroy(probe);
    return Booted();
  }
  // The bench booted by an open of the caller's own (null before); from here
  // on a virtual clock steps in lockstep with the cards.
  tarnhw::Bench* Booted() {
    tarnhw::Bench* b = tarnhw::BootedBench();
    if (b) clock_.Lockstep(true);
    return b;
  }
  // The virtual clock (moving only with `virtual_time`).
  testing_support::PacedVirtualClock& Clock() { return clock_; }

 private:
  testing_support::PacedVirtualClock clock_;
  bool checks_ = false;
};

}  // namespace hostbooks
