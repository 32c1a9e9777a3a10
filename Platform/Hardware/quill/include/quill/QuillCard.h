// The simulated newest-family card: one 16 MB register window (BAR 0) with
// the identity, the output and input blocks, the crosspoint, audio routing,
// scaler and look-up tables, the two DMA engines that fetch their descriptor
// tables from host memory, the interrupt status and acknowledge, the RS-422
// ports and the configuration-flash controller with the flash part behind it;
// and two banks of card memory the engines reach. It is written from the
// registers the driver uses.
//
//   tarnhw::EventScheduler scheduler;
//   tarnhw::QuillCard card(scheduler, {.cardType = 30});
//   card.SetInputSignal(0, {.mode = 9});
//   PDEVICE_OBJECT pdo = tarn::kernel::AddPciDevice(card.Pci().Card());
//   ... the driver identifies the board from the flash, programs the card ...
//   tarn::clock::Advance(40'000'000);   // fields, interrupts, frames
//   card.OnAir();                       // what went out, field by field
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card/CardMemory.h"
#include "card/EventScheduler.h"
#include "card/PciFunction.h"
#include "card/RegisterWindow.h"
#include "card/Scenario.h"
#include "card/VideoClock.h"

namespace tarnhw {

// --- Board table -------------------------------------------------------------------
struct QuillBoard {
  uint32_t cardType;
  bool variantFlag;                   // bit 8 of the identification register
  std::array<uint16_t, 8> signature;  // the board-identification block in the flash
  int sdiInputs;
  uint32_t firmwareVersion;  // of the image preloaded in the flash
};
// The row of a card type, or null.
const QuillBoard* FindQuillBoard(uint32_t cardType);

// --- Layout ------------------------------------------------------------------------
constexpr uint32_t kQuillRegistersLength = 0x1000000;  // BAR 0
constexpr uint64_t kQuillBankBytes = 0x8000000;        // each of the two banks
constexpr uint32_t kQuillBankTags[2] = {0x40000000u, 0x80000000u};
constexpr uint32_t kFlashWords = 4u << 20;  // 16-bit words
constexpr uint32_t kFlashIdBlock = 4096;    // eight words
constexpr uint32_t kFlashImageStart = 0x8000;
constexpr int kQuillSerialPorts = 4;
constexpr int64_t kQuillSerialByteNs = 11 * 1'000'000'000LL / 38400;
// Each DMA engine moves a transfer's bytes at the bus's rate (four lanes of
// 2.5 GT/s) after a short start-up; the transfer ends, with its done event,
// when the last byte has moved.
constexpr uint64_t kQuillBusBytesPerSecond = 1'000'000'000;
constexpr int64_t kQuillDmaStartNs = 2'000;

// The flash part's sectors: eight parameter sectors of 4 K words, then main
// sectors of 32 K words.
int FlashSector(uint32_t wordAddress);
uint32_t FlashSectorStart(int sector);
uint32_t FlashSectorWords(int sector);
int FlashSectorCount();
// Busy times of the part on the layer's clock.
constexpr int64_t kFlashProgramNs = 12'000;
constexpr int64_t kFlashParameterEraseNs = 120'000'000;
constexpr int64_t kFlashMainEraseNs = 600'000'000;
constexpr int64_t kFlashControllerStuckNs = 10'000'000;

// The image a card of a type carries in its flash from the factory: a
// 20-byte header ("TFQL", length, card type, firmware version, CRC-32 of
// the bytes after the header), little-endian, and pseudo-random content.
// At power-on the card loads the image at kFlashImageStart when it checks
// out: its magic, a length from the header's end up to kQuillImageMaxBytes
// (the main sectors 8 to 70), the checksum of that many bytes, and a card
// type of this family (9, 25 to 32). Anything else leaves the card
// unconfigured.
constexpr size_t kQuillImageHeaderBytes = 20;
constexpr size_t kQuillImageMaxBytes = size_t(63) * 32768 * 2;
std::vector<uint8_t> MakeQuillImage(uint32_t cardType, uint32_t version, size_t payload);
// CRC-32 (IEEE 802.3, reflected) of `bytes`.
uint32_t QuillImageCrc(const uint8_t* bytes, size_t count);

// One-shot faults of the flash part and its controller, each at a word address.
enum class FlashFault {
  RefuseUnlock,  // the next unlock of the address's sector fails (lock error), the sector stays locked
  ProgramError,  // the next program of the word fails (program error), the word stays as it was
  StuckRead      // the next read strobe of the word never completes (data valid stays clear)
};

struct QuillCardConfig {
  uint32_t cardType = 30;
  ULONG vector = 0;    // 0: chosen from the slot
  int slot = 0;        // places the BAR
  int outputMode = 0;  // the output raster at power-on (card control bits 8-15)
  uint8_t revision = 1;
  // The bus's rate for DMA; 0: a transfer runs to its end inside the
  // register write that starts it.
  uint64_t busBytesPerSecond = kQuillBusBytesPerSecond;
};

// --- What a test can look at ----------------------------------------------------------
constexpr size_t kQuillOnAirHeadBytes = 16;
struct QuillOnAirField {
  uint64_t field;    // output field events since power-on
  int mode;          // the output mode the field ran at
  uint32_t address;  // output frame address for this field
  bool secondField;
  bool black;  // the black generator was on
  // The frame's first bytes as they went out (zeros while black): the buffer
  // may be filled again later, so they are taken at the field.
  std::array<uint8_t, kQuillOnAirHeadBytes> head;
};
struct QuillInputFrame {
  int input;  // 0 input A, 1 input B
  uint64_t frame;
  uint32_t address;  // card address (with the bank tag)
  uint32_t bytes;
  uint32_t hancAddress;  // 0: no audio-and-timecode block written
  uint32_t timecode;
};
// The audio word stream the output carried with one frame (its header, the
// sample words and the end word), as card memory held it at the frame's
// start.
struct QuillOutputHancFrame {
  uint64_t field;  // the output field event the frame began with
  std::vector<uint32_t> words;
};
// The 24-bit samples of embedded channel 0-15 (or, with `aes`, AES channel
// 0-15) the output played, oldest first, read back from its word streams.
std::vector<int32_t> PlayedQuillSamples(const std::vector<QuillOutputHancFrame>& frames, int channel,
                                        bool aes = false);

struct QuillDmaRecord {
  bool toCard;  // host to card (the receive engine)
  uint32_t descriptors;
  uint64_t bytes;
  bool error;
  std::string reason;
};

class QuillCard {
 public:
  QuillCard(EventScheduler& scheduler, const QuillCardConfig& config);
  ~QuillCard();
  QuillCard(const QuillCard&) = delete;
  QuillCard& operator=(const QuillCard&) = delete;

  const QuillBoard& Board() const { return m_board; }
  PciFunction& Pci() { return *m_pci; }
  uint64_t BarAddress() const;

  // --- Scenario ---
  // Input 0 is SDI A, 1 SDI B.
  void SetInputSignal(int input, const InputSignal& signal);
  InputSignal Signal(int input) const;
  void SetReference(int mode);
  // The samples the inputs' embedded audio carries from now on (sources 2
  // and 3: SDI A and SDI B); an empty source gives back the test tone.
  void SetAudioSampleSource(AudioSampleSource source);
  void ConnectSerialPort(int port, std::function<void(const uint8_t*, size_t)> toPeer);
  void SerialReceive(int port, const uint8_t* bytes, size_t count);
  void ArmFault(CardFault fault);
  // The next transfer that reaches `bytes` in all aborts at the piece that
  // would reach it (what came before has moved), as a long transfer a bus
  // error cuts short; ArmFault(DmaError) is this with 0.
  void ArmDmaFault(uint64_t bytes);
  // The next transfer started never ends: its engine stays busy, moves
  // nothing and raises no done event until the host aborts it (a target that
  // never answers the bus master).
  void ArmDmaHang();
  // A picture source on the inputs (a deck playing into them): asked as each
  // input frame begins, its bytes start that frame's picture over the test
  // frame (none when it answers empty). Called under the card's lock.
  void SetInputPictureHead(std::function<std::vector<uint8_t>(int input)> source);
  // A watcher of the output (a deck recording it): at each output field it
  // is given the first bytes of the frame going on air, empty while the
  // black generator is on. Called under the card's lock.
  void SetOnAirHeadWatcher(size_t bytes, std::function<void(const std::vector<uint8_t>&)> watcher);
  // A device referenced to the card's output (a deck on the same house
  // sync): called as each output frame begins, after the on-air watcher, with
  // the output's mode. Called under the card's lock.
  void SetOutputFrameWatcher(std::function<void(int mode, int64_t dueNs)> watcher);
  // Sources on the card's house reference (a deck genlocked with the card):
  // an input whose signal has the output's frame rate and fields is then
  // timed by the output's clock, each of its fields right after the output's
  // field of the same instant, not by a clock of its own. Off: every input
  // runs on its own clock.
  void SetInputsReferenced(bool on);

  // --- Inspection ---
  std::vector<QuillOnAirField> OnAir() const;
  std::vector<QuillInputFrame> InputFrames() const;
  std::vector<QuillDmaRecord> DmaTransfers() const;
  // Whether an engine's transfer is on the bus (receive: host to card).
  bool EngineBusy(bool toCard) const;
  // The audio word streams the output carried, oldest first (the latest few
  // seconds).
  std::vector<QuillOutputHancFrame> OutputHanc() const;
  // Field events (input or output) the card raised while the same event still
  // stood unacknowledged: fields its driver's interrupt service could not
  // tell apart, as when the service ran too late.
  uint64_t FieldEventsOverUntaken() const;
  // Bank 0 (tag 0x40000000) or 1 (0x80000000); take Lock() while the card runs.
  CardMemory& Bank(int bank) { return *m_banks[bank & 1]; }
  std::recursive_mutex& Lock() { return m_lock; }
  uint32_t Peek(uint32_t offset) const;
  // A flash word as the array holds it, and whether its sector is locked.
  uint16_t FlashWord(uint32_t wordAddress) const;
  bool SectorLocked(int sector) const;
  // Accesses of the flash controller since the card was made: commands
  // taken and status reads.
  uint64_t FlashControllerAccesses() const;

  // --- Power and firmware ---
  // Switches the card off and on: the flash part and its controller start
  // afresh (read array, sectors locked, no fault armed) and the FPGA loads
  // the image in the flash. True when the image checked out; the card then
  // runs that image's firmware version, else it stays unconfigured
  // (identification register version 0). The driver starts the card again
  // afterwards (tarn::kernel::RestartPciDevice).
  bool PowerCycle();
  bool Configured() const;
  uint32_t FirmwareVersion() const;
  // Writes an image into the flash as a programmer on the bench would: the
  // sectors it covers are erased and the image's words stored from
  // kFlashImageStart (an odd last byte padded with 0xFF). Takes effect at
  // the next power cycle.
  void WriteFlashImage(const std::vector<uint8_t>& image);
  // Every word of the flash part (kFlashWords), as the part keeps them over
  // power off; LoadFlash puts such a content into the part (false, and the
  // part unchanged, for another count) and switches the card off and on.
  std::vector<uint16_t> FlashContent() const;
  bool LoadFlash(const std::vector<uint16_t>& words);
  void ArmFlashFault(FlashFault fault, uint32_t wordAddress);

 private:
  struct Flash;

  // quill.cpp
  void BuildRegisters();
  void UpdateLine();
  void Raise(uint32_t statusBits);
  void WriteStatus(uint32_t value);
  // dma.cpp
  struct Engine;
  void FetchTable();
  void StartEngine(bool toCard);
  void AbortEngine(bool toCard);
  // Runs the engine's table; with `move` the bytes move (and an armed fault
  // fires), without it the walk only counts them.
  QuillDmaRecord WalkEngine(const Engine& engine, bool toCard, bool move);
  void EndEngine(bool toCard, QuillDmaRecord record, bool byHost = false);
  // flash.cpp
  void BuildFlash();
  void StoreImage(const std::vector<uint8_t>& image);
  void LoadImage();
  void FlashCommand(uint32_t command);
  uint32_t FlashStatus() const;
  // video.cpp
  void BuildVideoRegisters();
  void RestartOutputClock();
  void RestartInputClock(int input);
  void FillDetection(int input);
  void FillReference();
  void OnOutputField(const FieldEvent& e);
  void OnInputField(int input, const FieldEvent& e);
  void WriteTestFrame(int input, uint32_t address, uint32_t bytes, uint64_t frame);
  void WriteHancBlock(int input, uint32_t address, uint64_t frame, uint32_t timecode);
  void WritePictureHead(int input, uint32_t address, uint32_t bytes);
  void TakeOutputHanc(uint64_t field);
  bool InputFollowsOutput(int mode) const;
  // serial
  void WriteSerialPort(uint32_t value, uint32_t& stored);
  uint32_t ReadSerialPort(uint32_t stored);

  EventScheduler& m_scheduler;
  QuillCardConfig m_config;
  QuillBoard m_board;
  mutable std::recursive_mutex m_lock;
  std::unique_ptr<PciFunction> m_pci;
  std::shared_ptr<RegisterWindow> m_regs;
  std::array<std::unique_ptr<CardMemory>, 2> m_banks;

  // Interrupts: status bits of register 0x60.
  uint32_t m_status = 0;
  uint64_t m_fieldEventsOverUntaken = 0;

  // DMA: the table the last fetch loaded.
  std::vector<uint8_t> m_table;
  uint32_t m_tableFetched = 0;  // bytes of the table the fetch could read
  bool m_failNextDma = false;
  uint64_t m_failDmaAt = 0;  // with m_failNextDma: the bytes the failing transfer reaches
  bool m_hangNextDma = false;
  std::deque<QuillDmaRecord> m_dmaLog;
  // Per engine (0 receive, 1 transmit): the table and length it was started
  // with, and its end on the scheduler while it runs.
  struct Engine {
    bool busy = false;
    std::vector<uint8_t> table;
    uint32_t fetched = 0;
    uint32_t length = 0;
    uint64_t eventId = 0;
    uint64_t generation = 0;
  };
  std::array<Engine, 2> m_engines;

  // Flash, and the firmware the FPGA loaded from it.
  std::unique_ptr<Flash> m_flash;
  bool m_configured = true;
  uint32_t m_firmwareVersion = 0;

  // Video.
  std::array<InputSignal, 2> m_inputs{};
  std::array<uint64_t, 2> m_inputFrames{};
  int m_reference = 32;
  std::unique_ptr<VideoClock> m_outputClock;
  std::array<std::unique_ptr<VideoClock>, 2> m_inputClocks;
  std::array<uint32_t, 2> m_frameLatch{};  // latched at a frame's start, + valid flag
  std::array<bool, 2> m_frameLatched{};
  std::array<uint32_t, 2> m_hancLatch{};
  std::array<uint32_t, 2> m_frameBytes{};
  std::array<uint32_t, 2> m_timecodeLatch{};
  AudioSampleSource m_audioSource;  // empty: TestAudioSample
  uint64_t m_outputFields = 0;
  std::deque<QuillOnAirField> m_onAir;
  std::deque<QuillInputFrame> m_inputLog;
  std::deque<QuillOutputHancFrame> m_outputHanc;
  // Read buffers of the output's every field, kept from field to field.
  std::vector<uint32_t> m_hancScratch;
  std::vector<uint8_t> m_onAirScratch;
  size_t m_outputHancWords = 0;

  // RS-422.
  std::array<std::function<void(const uint8_t*, size_t)>, kQuillSerialPorts> m_serialPeers;
  std::deque<std::pair<int, uint8_t>> m_serialRx;
  int64_t m_txBusyUntil = 0;
  int64_t m_flashControllerBusyUntil = 0;  // a stuck controller: ready clear, commands ignored

  // Picture paths of a bench's deck.
  std::function<std::vector<uint8_t>(int)> m_pictureHead;
  std::array<std::vector<uint8_t>, 2> m_headLatch;  // the head of the frame under way
  size_t m_onAirHeadBytes = 0;
  std::function<void(const std::vector<uint8_t>&)> m_onAirWatcher;
  std::function<void(int, int64_t)> m_outputFrameWatcher;
  bool m_inputsReferenced = false;
  std::array<bool, 2> m_inputFollowsOutput{};  // timed by the output's clock
  std::array<uint64_t, 2> m_followedFields{};  // its field events so far
};

}  // namespace tarnhw
