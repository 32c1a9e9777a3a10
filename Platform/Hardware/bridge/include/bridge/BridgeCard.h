// The simulated bridge-chip card: a PCI bridge with its local configuration
// registers and DMA channel 0 (BAR 0), the FPGA behind it (BAR 1, an 8 MB
// register window that exists only once an image has been loaded), and the
// card memory (BAR 2). It is written from the registers the driver uses.
//
//   tarnhw::EventScheduler scheduler;
//   tarnhw::BridgeCard card(scheduler, {.cardCode = 0x210});
//   card.SetInputSignal(tarnhw::BridgeInput::SdiA, {.mode = 9});
//   PDEVICE_OBJECT pdo = tarn::kernel::AddPciDevice(card.Pci().Card());
//   ... the driver loads an image made by MakeFpgaImage, programs the card ...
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
enum class FpgaDesign : uint32_t { Miren = 1, Tolv = 2 };

struct BridgeBoard {
  uint16_t cardCode;
  FpgaDesign design;  // also chooses the image loader the card answers
  uint32_t memoryBytes;
  int outputs;
  int inputs;
  int sdiInputs;
  bool analogVideoIn;
  bool analogVideoOut;
};
// The row of a card code, or null.
const BridgeBoard* FindBridgeBoard(uint16_t cardCode);

// An FPGA image the simulated card accepts: a 20-byte header (magic "TFPG",
// total length, design, firmware version, CRC-32 of the rest) and `payload`
// bytes of pseudo-random content. The card raises configuration done only
// when exactly this many bytes have arrived and they check out.
std::vector<uint8_t> MakeFpgaImage(FpgaDesign design, uint32_t version, size_t payload, uint32_t seed = 1);
constexpr size_t kFpgaImageHeader = 20;

// --- Layout ------------------------------------------------------------------------
constexpr uint32_t kBridgeRegistersLength = 0x200;  // BAR 0
constexpr uint32_t kFpgaWindowLength = 0x800000;    // BAR 1
constexpr uint32_t kAudioInputRing = 0x000000;      // card addresses
constexpr uint32_t kAudioOutputRing = 0x100000;
constexpr uint32_t kAudioRingBytes = 0x100000;
constexpr int kAudioOutputChannels = 10;
constexpr int kSerialPorts = 4;
constexpr int64_t kSerialByteNs = 11 * 1'000'000'000LL / 38400;  // start, 8 data, parity, stop
// DMA channel 0 moves a chain's bytes at the bus's rate (64 bits at 66 MHz)
// after a short start-up; the chain ends, with its interrupt, when the last
// byte has moved.
constexpr uint64_t kBridgeBusBytesPerSecond = 528'000'000;
constexpr int64_t kBridgeDmaStartNs = 2'000;

enum class BridgeInput { SdiA = 0, SdiB = 1, Analog = 2 };

struct BridgeCardConfig {
  uint16_t cardCode = 0x210;
  ULONG vector = 0;    // 0: chosen from the slot
  int slot = 0;        // places the BARs
  int outputMode = 0;  // the output raster the image starts with (register 0x1C)
  uint8_t revision = 0xAA;
  // The bus's rate for DMA; 0: a chain runs to its end inside the register
  // write that starts it.
  uint64_t busBytesPerSecond = kBridgeBusBytesPerSecond;
};

// --- What a test can look at ----------------------------------------------------------
constexpr size_t kOnAirHeadBytes = 16;
struct OnAirField {
  uint64_t field;    // output field events since the image was loaded
  int channel;       // 0 or 1
  uint32_t address;  // frame address latched for this field
  bool secondField;
  bool videoOn;  // output control bit 24 clear
  uint64_t ltc;  // the LTC output words at the time
  // The frame's first bytes as they went out (zeros while the video is off):
  // the buffer may be filled again later, so they are taken at the field.
  std::array<uint8_t, kOnAirHeadBytes> head;
};
struct InputFrameWrite {
  int channel;  // 2 or 3
  BridgeInput input;
  uint64_t frame;
  bool field;  // a field of a field-update capture
  uint32_t address;
  uint32_t bytes;
};
// The HANC word stream an SDI output port carried with one output frame (the
// embedded audio and ancillary packets it inserted), as card memory held it
// at the frame's start, up to and with its end word.
struct OutputHancFrame {
  uint64_t field;  // the output field event the frame began with
  int port;        // 0 SDI A, 1 SDI B
  int channel;     // the output channel the port carries (0 or 1)
  std::vector<uint32_t> words;
};
// What the card played, read back from what it kept: the 24-bit samples of
// one audio output (0-7 AES outputs 1-8, 8 and 9 analog outputs 1 and 2),
// oldest first, from the tagged words its audio output consumed; and the
// 24-bit samples (the 20 bits of each subframe, left-aligned) of embedded
// channel 0-15 in a port's HANC streams.
std::vector<int32_t> PlayedOutputSamples(const std::vector<uint32_t>& words, int output);
std::vector<int32_t> PlayedEmbeddedSamples(const std::vector<OutputHancFrame>& frames, int port, int channel);

struct I2cWrite {
  uint8_t chip;
  uint8_t reg;
  uint8_t value;
};
struct DmaRecord {
  uint32_t descriptors;
  uint64_t bytes;
  bool error;
  std::string reason;
};

class BridgeCard {
 public:
  BridgeCard(EventScheduler& scheduler, const BridgeCardConfig& config);
  ~BridgeCard();
  BridgeCard(const BridgeCard&) = delete;
  BridgeCard& operator=(const BridgeCard&) = delete;

  const BridgeBoard& Board() const { return m_board; }
  PciFunction& Pci() { return *m_pci; }
  // Physical addresses of BARs 0-2.
  uint64_t BarAddress(int bar) const;

  // --- Scenario ---
  void SetInputSignal(BridgeInput input, const InputSignal& signal);
  InputSignal Signal(BridgeInput input) const;
  // The reference input (kNoVideoMode: none).
  void SetReference(int mode);
  // A far end on an RS-422 port: bytes the card sends reach `toPeer` at the
  // end of their byte time; the peer answers through SerialReceive.
  void ConnectSerialPort(int port, std::function<void(const uint8_t*, size_t)> toPeer);
  void SerialReceive(int port, const uint8_t* bytes, size_t count);
  void ArmFault(CardFault fault);
  // The next transfer that reaches `bytes` in all aborts at the piece that
  // would reach it (what came before has moved), as a long transfer a bus
  // error cuts short; ArmFault(DmaError) is this with 0.
  void ArmDmaFault(uint64_t bytes);
  // A picture source on the inputs (a deck playing into them): asked as each
  // captured frame begins, its bytes start that frame's picture over the test
  // picture (none when it answers empty). Called under the card's lock.
  void SetInputPictureHead(std::function<std::vector<uint8_t>(BridgeInput)> source);
  // A watcher of output channel 0 (a deck recording it): at each output field
  // it is given the first bytes of the frame going on air. Called under the
  // card's lock.
  void SetOnAirHeadWatcher(size_t bytes, std::function<void(const std::vector<uint8_t>&)> watcher);
  // A device referenced to the card's output (a deck on the same house
  // sync): called as each output frame begins, after the on-air watcher, with
  // the output's video mode. Called under the card's lock.
  void SetOutputFrameWatcher(std::function<void(int mode, int64_t dueNs)> watcher);
  // Sources on the card's house reference (a deck genlocked with the card):
  // an input whose signal has the output's frame rate and fields is then
  // timed by the output's clock, each of its fields right after the output's
  // field of the same instant (and its frame watcher), not by a clock of its
  // own. Off: every input runs on its own clock.
  void SetInputsReferenced(bool on);
  // The samples the AES, analog and embedded inputs carry from now on; an
  // empty source gives back the test tone.
  void SetAudioSampleSource(AudioSampleSource source);

  // --- Inspection ---
  bool Configured() const;
  // The image bytes the loader took in, in order.
  std::vector<uint8_t> LoadedImage() const;
  std::vector<OnAirField> OnAir() const;
  std::vector<InputFrameWrite> InputFrames() const;
  // Field events an input raised since the image was loaded.
  uint64_t InputFields(BridgeInput input) const;
  std::vector<I2cWrite> I2cWrites() const;
  std::vector<DmaRecord> DmaTransfers() const;
  // 32-bit words the audio output consumed from its ring, oldest first.
  std::vector<uint32_t> AudioOutputWords() const;
  // The HANC streams the SDI output ports carried, oldest first (the latest
  // few seconds).
  std::vector<OutputHancFrame> OutputHanc() const;
  // Field events (output, input A or B) the card raised while the same event
  // still stood unacknowledged: fields its driver's interrupt service could
  // not tell apart, as when the service ran too late.
  uint64_t FieldEventsOverUntaken() const;
  // Card memory; take Lock() while the card may run.
  CardMemory& Memory() { return m_memory; }
  std::recursive_mutex& Lock() { return m_lock; }
  // Register words without behaviour, for tests (FPGA window / bridge block).
  uint32_t PeekFpga(uint32_t offset) const;
  uint32_t PeekBridge(uint32_t offset) const;
  // An I2C chip's register (0x20 decoder, 0x2B encoder).
  uint8_t I2cRegister(uint8_t chip, uint8_t reg) const;

 private:
  struct I2cBus;
  struct Capture;

  // bridge.cpp
  void BuildBridgeRegisters();
  void WriteCntrl(uint32_t value, uint32_t& stored);
  void LoaderByte(uint8_t byte);
  void WriteDmaCsr(uint32_t value, uint32_t& stored);
  void StartDmaChain();
  void AbortDmaChain();
  // Walks the chain from the descriptor pointer; with `move` the bytes move
  // (and an armed fault fires), without it the walk only counts them.
  DmaRecord WalkDmaChain(bool move);
  void EndDmaChain(DmaRecord record, bool byHost = false);
  void UpdateLine();
  bool FpgaInterruptActive() const;
  // fpga.cpp
  void BuildFpgaRegisters();
  void ConfigureFpga();
  void ResetFpga();
  void RestartOutputClock();
  void RestartInputClock(BridgeInput input);
  bool InputFollowsOutput(int mode) const;
  void OnOutputField(const FieldEvent& e);
  void OnInputField(BridgeInput input, const FieldEvent& e);
  void FinishCapture(Capture& c);
  void WriteTestPicture(const Capture& c);
  // Sets an event bit of register 0x60 (the caller updates the line).
  void RaiseEvent(uint32_t statusBit);
  void WriteSerialPort(uint32_t value, uint32_t& stored);
  uint32_t ReadSerialPort(uint32_t stored);
  // audio_hanc.cpp
  void StartAudioClock();
  void OnAudioTick(int64_t due);
  void WriteHancFrame(BridgeInput input, uint32_t address, uint64_t frame, uint32_t timecode);
  void TakeOutputHanc(uint64_t field);
  // i2c.cpp
  void WriteI2cLines(uint32_t value, uint32_t& stored);
  uint32_t ReadI2cLines(uint32_t stored);
  void ArmStuckI2c();

  EventScheduler& m_scheduler;
  BridgeCardConfig m_config;
  BridgeBoard m_board;
  mutable std::recursive_mutex m_lock;
  std::unique_ptr<PciFunction> m_pci;
  std::shared_ptr<RegisterWindow> m_bridge;
  std::shared_ptr<RegisterWindow> m_fpga;
  CardMemory m_memory;

  // Loader.
  bool m_loading = false;
  bool m_loadFailed = false;
  bool m_configured = false;
  std::vector<uint8_t> m_image;
  uint32_t m_imageVersion = 0;
  uint8_t m_serialShift = 0;
  int m_serialBits = 0;

  // Bridge interrupt and DMA state.
  bool m_dmaDone = true;
  bool m_dmaAborted = false;
  bool m_dmaInterrupt = false;
  uint64_t m_dmaEventId = 0;     // the running chain's end on the scheduler
  uint64_t m_dmaGeneration = 0;  // a chain's end event acts only for its own chain
  std::deque<DmaRecord> m_dmaLog;

  // FPGA state.
  std::array<InputSignal, 3> m_inputs{};
  std::array<uint64_t, 3> m_inputFrames{};
  std::array<uint64_t, 3> m_inputFields{};
  int m_reference = kNoVideoMode;
  uint32_t m_avStatus = 0;      // register 0x60 event bits
  uint64_t m_fieldEventsOverUntaken = 0;
  uint32_t m_analogStatus = 0;  // register 0xA0 event bits
  std::unique_ptr<VideoClock> m_outputClock;
  std::array<std::unique_ptr<VideoClock>, 3> m_inputClocks;
  std::unique_ptr<Capture> m_captures[2];
  std::array<uint32_t, 2> m_hancLatch{};  // per SDI input: latched HANC address + 1 (0 none)
  std::array<uint64_t, 2> m_hancFrame{};
  std::array<uint32_t, 2> m_hancTimecode{};
  std::array<std::array<uint8_t, 4>, 2> m_dbn{{{1, 1, 1, 1}, {1, 1, 1, 1}}};  // per SDI input, per group
  uint64_t m_outputFields = 0;
  // Per output channel: the frame address latched at the frame's first field
  // (at every field in field-update mode) + 1; 0 none yet.
  std::array<uint64_t, 2> m_outputLatch{};
  std::deque<OnAirField> m_onAir;
  std::deque<InputFrameWrite> m_inputLog;

  // Audio.
  uint64_t m_audioTickId = 0;
  uint64_t m_audioGeneration = 0;
  uint64_t m_audioInputSamples = 0;
  AudioSampleSource m_audioSource;  // empty: TestAudioSample
  uint32_t m_audioInputHead = 0;    // bytes
  uint32_t m_audioOutputRead = 0;   // bytes
  std::deque<uint32_t> m_audioOutputLog;
  std::deque<OutputHancFrame> m_outputHanc;
  size_t m_outputHancWords = 0;
  // Read buffers of the output's every field, kept from field to field.
  std::vector<uint32_t> m_hancScratch;
  std::vector<uint8_t> m_onAirScratch;

  // Picture paths to and from the bench (a deck).
  std::function<std::vector<uint8_t>(BridgeInput)> m_pictureHead;
  std::function<void(const std::vector<uint8_t>&)> m_onAirWatcher;
  size_t m_onAirHeadBytes = 0;
  std::function<void(int, int64_t)> m_outputFrameWatcher;
  bool m_inputsReferenced = false;
  std::array<bool, 3> m_inputFollowsOutput{};  // timed by the output's clock
  std::array<uint64_t, 3> m_followedFields{};  // its field events so far
  // Per input: its signal changed from one raster to another; the receiver
  // locks to the new one during the first frame start it sees.
  std::array<bool, 3> m_relocking{};

  // RS-422.
  std::array<std::function<void(const uint8_t*, size_t)>, kSerialPorts> m_serialPeers;
  std::deque<std::pair<int, uint8_t>> m_serialRx;
  int64_t m_txBusyUntil = 0;
  uint64_t m_serialDropped = 0;

  // I2C.
  std::unique_ptr<I2cBus> m_i2c;
  std::vector<I2cWrite> m_i2cLog;

  // Faults.
  bool m_failNextDma = false;
  uint64_t m_failDmaAt = 0;  // with m_failNextDma: the bytes the failing transfer reaches
};

}  // namespace tarnhw
