// The contract's backend over the recording driver (recording_backend.cpp).
#pragma once

#include <vector>

#include "contract_backend.h"
#include "testing/recording_driver.h"

namespace contract {

// Holds a bench with one card, the card type and the bytes of the embedded audio ring. The card
// type given at construction settles the family, and with it the abilities reported and the form
// of the audio and capture answers. Tests script through rec() and read requests back through
// Controls().
class RecordingBackend : public Backend {
 public:
  static constexpr unsigned kFirmware = 0x20105;
  static constexpr unsigned kRingChannels = 16;
  static constexpr unsigned kRingEntries = 8;
  // 16 * 8008 = 128128 bytes, or 2002 sample frames of sixteen 4-byte words; the eight entries
  // make a ring of 1025024 bytes.
  static constexpr unsigned kEntryBytes = kRingChannels * 8008;
  static constexpr unsigned kRingBytes = kRingEntries * kEntryBytes;
  static constexpr unsigned kRingBuffer = 2;  // the embedded ring's system buffer

  explicit RecordingBackend(unsigned card_type);
  ~RecordingBackend() override;

  unsigned CardType() const override { return card_type_; }
  unsigned FirmwareVersion() const override { return kFirmware; }
  bool RoutesConnectors() const override { return !NewestFamily(); }
  bool HasScaler() const override { return NewestFamily(); }
  bool LoadsLookupTables() const override { return false; }
  bool PlaysAudioOutput() const override { return !NewestFamily(); }

  void WillAnswerProperty(unsigned id, uint64_t value) override;
  void FailNextProperty() override;
  void WillAnswerAnalog(unsigned id, int32_t value) override;
  void SerialArrives(unsigned port, const std::vector<uint8_t>& bytes) override;
  void AudioArrives(CLoomset4* device, unsigned frames, unsigned channel_mask, bool sixteen) override;
  void SyncWaitPends() override;
  uint32_t CompleteSyncWait(HANDLE event, unsigned channel) override;
  void HancOutputBufferFree() override;
  void HancOutputExhausted(CLoomset4* device) override;
  void HancInputFrame(bool signal) override;
  void NothingCaptured() override;
  CapturedFrameFacts CaptureFrame(CLoomset4* device) override;
  void WillAnswerConnectors(const std::vector<ConnectorSetting>& settings) override;

  uint64_t StoredProperty(unsigned id) override;
  std::vector<uint8_t> SerialSent(unsigned port) override;
  uint32_t FrameMemoryFormat(unsigned buffer_id) override;
  bool SawOperation(const std::string& op) override;
  // Unscripted waits are answered at once.
  void RunClockFreely() override {}

  recdrv::Recorder& rec() { return bench_.recorder(); }
  // Code 0 selects control requests of every code, in contrast to a named code.
  std::vector<recdrv::Recorded> Controls(uint32_t code = 0) const;
  std::vector<std::string> Checks() const { return bench_.Checks(); }
  std::vector<std::string> Problems() const override { return bench_.Checks(); }
  // Lets a test script a mapping of its own over the same bytes, such as one that is too short.
  const uint8_t* Ring() const { return ring_.data(); }

 private:
  recdrv::Bench bench_;
  unsigned card_type_;
  // Sized once in the constructor, because the mapping answer holds its address.
  std::vector<uint8_t> ring_;
};

}  // namespace contract
