// The bench: one description of what is fitted (cards by family and card
// code, the signal on each input, the decks and where each is wired) and the
// hardware built from it, all run by one event scheduler on the layer's
// clock, so a test that steps the clock steps the whole bench.
//
// The text form, one item a line ('#' starts a comment):
//
//   card bridge 0x210 sdia=1080i59.94 embedded.sdia=8 timecode.sdia=01:00:00:00
//   card bridge 0x120 analog=486i59.94 reference=486i59.94
//   card quill 30 sdia=1080i50 embedded.sdia=8      # newest family, by card type
//   vtr card0:2 rate=30 drop=1        # on RS-422 port 2 of card 0
//   vtr COM3 rate=25                  # on a pseudo-terminal named COM3
//   vtr COM4 rate=25 video=0          # ... its video cabled to card 0
//
// Card keys: output (the raster an image starts with), sdia, sdib, analog
// (input signals: a mode name or number, or none; no analog input on the
// newest family), reference, embedded.<in>
// (channels 0-16), timecode.<in> (hh:mm:ss:ff), tcrate.<in>, tcdrop.<in> (1:
// drop-frame counting at 30 and 60), flashfile (newest family: a file that
// keeps the card's configuration flash, every word little-endian: read when
// the bench is built, the card then starting from it, and written when the
// bench is taken down; named as a tape file is). Deck keys: rate,
// drop, preroll (frames), start (hh:mm:ss:ff), tape (hh:mm:ss:ff-hh:mm:ss:ff:
// the tape holds a known frame at every position from the first timecode up
// to, not including, the second; see BenchTapeFrame), video (a deck on a COM
// line: the card its video is cabled to, as a deck on a card's port is to
// that card; without it the deck has no video), tapefile (a file that
// keeps the deck's tape: read when the bench is built, written after each
// recording the deck makes and when the bench is taken down; a path relative
// to the bench file's folder when the bench comes from a file).
//
// TARNFELL_BENCH names a bench file; without it the default bench is one
// bridge card (0x210) with 1080i59.94 on SDI A and a deck on its port 0.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/BridgeCard.h"
#include "card/EventScheduler.h"
#include "quill/QuillCard.h"
#include "vtr/VtrModel.h"

namespace tarnhw {

class VtrLine;
class VtrPtyPort;

struct BenchCard {
  std::string family = "bridge";  // or "quill", the newest family
  uint16_t cardCode = 0x210;      // for the newest family: the card type
  int outputMode = 0;
  std::array<InputSignal, 3> inputs{};  // SDI A, SDI B, analog
  int reference = kNoVideoMode;
  std::string flashFile;  // keeps a newest-family card's flash (empty: none)
};

struct BenchVtr {
  std::string comName;  // wired to a pseudo-terminal of this COM name, or
  int card = -1;        // to this card's RS-422 port
  int port = 0;
  int videoCard = -1;  // a deck on a COM line: the card its video is cabled to
  VtrConfig config;
  uint32_t tapeFirst = 0;  // positions [tapeFirst, tapeEnd) hold BenchTapeFrame
  uint32_t tapeEnd = 0;
  std::string tapeFile;  // keeps the tape from one bench to the next (empty: none)
  std::vector<VtrFault> faults;  // armed when the deck is built
};

// The frame the bench records at a tape position: the position and its
// timecode, so that whoever sees it (a capture, a file, a card output, the
// tape again after a print) can tell which tape frame it was.
constexpr size_t kBenchTapeFrameBytes = 16;
std::vector<uint8_t> BenchTapeFrame(uint32_t position, uint32_t timecode);
// False unless the bytes begin with such a frame.
bool ReadBenchTapeFrame(const uint8_t* bytes, size_t size, uint32_t* position, uint32_t* timecode);

// A device of another kind on the bus, known by its ids alone ("device
// 10B5:9056 subsys=1234:0210 rev=1 class=0x068000"): no driver drives it.
struct BenchDevice {
  uint16_t vendor = 0, device = 0, subsystemVendor = 0, subsystem = 0;
  uint8_t revision = 0;
  uint32_t classCode = 0x068000;
};

struct BenchDescription {
  std::vector<BenchCard> cards;
  std::vector<BenchDevice> devices;
  std::vector<BenchVtr> vtrs;
};

// False with a message naming the line for anything it does not understand.
bool ParseBench(std::string_view text, BenchDescription* bench, std::string* error);
BenchDescription DefaultBench();
// The bench TARNFELL_BENCH names, or the default one.
bool BenchFromEnvironment(BenchDescription* bench, std::string* error);

// The service of the driver for a card family ("bridge": TarnDriverMT,
// "quill": TarnQuillDriver).
std::string DriverServiceOf(const std::string& family);

class Bench {
 public:
  explicit Bench(const BenchDescription& description);
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  const BenchDescription& Description() const { return m_description; }
  EventScheduler& Scheduler() { return *m_scheduler; }
  size_t CardCount() const { return m_cards.size(); }
  // The card at an index, of its family (null for the other family).
  BridgeCard* Bridge(size_t index);
  QuillCard* Quill(size_t index);
  // The card at an index leaves the bus while in use (PCI surprise removal):
  // it answers nothing any more, and the PnP manager tells its driver, whose
  // device stays until the last handle on it is closed. False for no card.
  bool SurpriseRemoveCard(size_t index);
  size_t VtrCount() const { return m_vtrs.size(); }
  VtrModel& Vtr(size_t index) { return *m_vtrs[index].model; }
  // The pseudo-terminal of a deck wired to a COM name (null otherwise).
  VtrPtyPort* Pty(size_t index) { return m_vtrs[index].pty.get(); }
  // Writes the tape of a deck that keeps one in a file; false (reported as a
  // check) when it cannot, or when the file could not be read at start (it
  // is left as it was rather than overwritten).
  bool SaveTape(size_t index);

  // The cards as the kernel's PCI bus takes them, with their drivers' services.
  std::vector<std::pair<std::string, tarn::kernel::PciCard>> PciCards();
  // Writes the FPGA images the bridge driver loads by default into the
  // kernel layer's "\SystemRoot\System32\Drivers" when they are not there.
  static void InstallFirmwareFiles();

 public:
  class TapeKeeper;

 private:
  struct Deck {
    std::unique_ptr<VtrModel> model;
    std::unique_ptr<VtrLine> line;
    std::unique_ptr<VtrPtyPort> pty;
    std::unique_ptr<VtrVideoSource> recorder;  // the card output it records
    uint64_t tick = 0;
    // When the card's output last gave the deck its frame (referenced decks
    // move with the output's frames, not on their own clock).
    std::shared_ptr<std::atomic<int64_t>> referencedAt;
    // Keeps the tape in its file (null when the deck keeps none).
    std::shared_ptr<TapeKeeper> keeper;
  };
  void RunDeckClock(size_t index, int64_t start, uint64_t frame);
  template <typename Card>
  static void ReferenceDeckToOutput(Card& card, Deck& deck);
  template <typename Card>
  static void WireDeckVideo(Card& card, Deck& deck);

  BenchDescription m_description;
  std::unique_ptr<EventScheduler> m_scheduler;
  struct Fitted {
    std::unique_ptr<BridgeCard> bridge;
    std::unique_ptr<QuillCard> quill;
    bool keepsFlash = false;  // the flash goes to the card's flash file at take-down
    PciFunction& Pci() { return bridge ? bridge->Pci() : quill->Pci(); }
  };
  std::vector<Fitted> m_cards;
  std::vector<Deck> m_vtrs;
  std::shared_ptr<bool> m_alive;
};

// Makes the kernel's boot fit the bench of the environment (or `description`
// when given): the bench is built at boot and taken down by ShutdownBoot.
void InstallBenchForBoot();
void InstallBenchForBoot(const BenchDescription& description);
// A machine with `bench`'s cards: the driver of each family the bench fits,
// from `driverFolder`, the bench built at boot, and the kernel's boot let in
// at the first open of a card.
void InstallBenchMachine(const BenchDescription& bench, const std::string& driverFolder);
// The machine a program of the suite runs on: as above, with the environment's
// bench (TARNFELL_BENCH, else the default bench). With TARNFELL_CLOCK=paced
// the machine runs on the layer's paced virtual clock (tarn/paced_clock.h),
// each step waiting, once the bench's cards are fitted, for the interrupts
// and DPCs it raised: a busy host then delays the cards' fields instead of
// losing them, which runs of a program on a loaded test machine need.
void InstallBenchMachine(const std::string& driverFolder);
// Takes the machine down (its cards let go first): the bench and the kernel
// layer stop, the clock moving meanwhile (the stack's waits end on it), then
// the layer's clock is real again.
void RemoveBenchMachine();
// The bench the boot built, while it stands (null otherwise).
Bench* BootedBench();

}  // namespace tarnhw
