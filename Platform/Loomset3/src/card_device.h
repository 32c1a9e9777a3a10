// CLoomset4_Imp: the core library's device object over a card device. The
// device library's object (CLoomset_Imp) serves the CLoomset operations and
// owns the attach; this object adds CLoomset4's own table and the core
// library's functions, built on the driver's control requests.
//
// The two driver families answer some requests differently (the HANC FIFO
// operations, audio capture, timecodes); the object reads the card type at
// attach and picks the family's requests.
//
// Topic files: card_requests.cpp (requests, attach, card and analog
// properties, connectors and the core library's CLoomset additions),
// card_audio.cpp (audio capture and play-out), card_serial.cpp (RS-422 ports) and
// card_functions.cpp (sync waits, HANC, frame information, timecodes,
// connector routing and the scaler).
#pragma once

#include <cstdint>
#include <vector>

#include "Loomset3.h"
#include "loomset_imp.h"
#include "tarn/Loomset3Backend.h"

namespace loomset3 {

enum class CardFamily { None, BridgeChip, Newest };

class CLoomset4_Imp : public CLoomset4, public CLoomset_Imp, public tarn::Loomset3Backend {
 public:
  CLoomset4_Imp();
  ~CLoomset4_Imp() override;
  CLoomset4_Imp(const CLoomset4_Imp&) = delete;
  CLoomset4_Imp& operator=(const CLoomset4_Imp&) = delete;

  // --- card_requests.cpp ---
  int device_attach(int device, int do_audio) override;
  int device_detach() override;
  int SetAnalogCardProperty(unsigned id, VARIANT* value) override;
  int GetAnalogCardProperty(unsigned id, VARIANT* value) override;
  int has_analog_connector(int device) override;
  int has_svideo_input(int device) override;
  int has_component_input(int device) override;
  int has_composite_input(int device) override;
  int has_svideo_output(int device) override;
  int has_component_output(int device) override;
  int has_analog_rgb_output(int device) override;
  int has_composite_output(int device) override;
  int SetCardProperty(unsigned id, VARIANT* value) override;
  int QueryCardProperty(unsigned id, VARIANT* value) override;
  int set_video_output_option(int* option) override;
  int get_video_output_option(int* option) override;
  int GetHDCardType(int device) override;
  int GetFirmwareVersion() override;

  // --- card_audio.cpp ---
  int wait_audio_input_interrupt() override;
  int InitAudioCaptureMode() override;
  int StartAudioCapture(unsigned field_count) override;
  int StopAudioCapture() override;
  int ReadAudioSample(unsigned channel_mask, void* buffer, unsigned sample_frames, unsigned flags,
                      unsigned reserved) override;
  int EndAudioCaptureMode() override;
  int MaxAudioOutBufferSize(unsigned* samples) override;
  int GetAudioOutBufferFreeSpace(unsigned* samples) override;
  int wait_audio_output_interrupt() override;
  int InitAudioPlaybackMode() override;
  int StartAudioPlayback(unsigned field_count) override;
  int StopAudioPlayback() override;
  int WriteAudioSample(unsigned channel_mask, void* samples, unsigned sample_frames, unsigned flags,
                       unsigned reserved) override;
  int EndAudioPlaybackMode() override;

  // --- card_serial.cpp ---
  int QuerySerialPort(unsigned command, unsigned command2, unsigned* count) override;
  int ReadSerialPort(unsigned command, BYTE* buffer, unsigned count) override;
  int WriteSerialPort(unsigned command, BYTE* bytes, unsigned count) override;

  // --- card_functions.cpp ---
  int WaitVideoSyncAsync(OVERLAPPED* overlapped, VideoSyncWaitInfo* info) override;
  int CancelVideoSyncWait(OVERLAPPED* overlapped) override;
  int GetHancBuffer(unsigned channel) override;
  int PutHancBuffer(unsigned buffer_id, unsigned channel) override;
  int GetHancInputBuffer(unsigned channel, unsigned* signal_state) override;
  int GetHancQueuesInfo(unsigned channel, unsigned* first, unsigned* second, unsigned* state) override;
  int HancInputFifoControl(unsigned channel, unsigned command) override;
  int HancOutputFifoControl(unsigned channel, unsigned command) override;
  int GetCaptureFrameInfo(TarnCaptureFrameInfo* info, unsigned kind) override;
  int SetMetaDataInfo(unsigned buffer_id, unsigned property, const VARIANT& value) override;
  int GetTimecodes(unsigned channel, uint32_t timecodes[8], uint32_t* field_count) override;
  int LoadLookupTable(const TarnLookupTable1D& table) override;
  int SetConnectorProperty(unsigned count, const ConnectorSetting* settings) override;
  int GetConnectorProperty(unsigned channel, unsigned* count, ConnectorSetting* settings) override;
  int ControlVideoScaler(unsigned channel, bool only_read, float values[8]) override;

  CardFamily Family() const { return m_family; }

 private:
  // One control request on the overlapped handle, collected before it
  // returns; false (with the Win32 error in GetLastError) when the driver
  // refused it or no card is attached. *returned gets the bytes answered.
  bool Request(uint32_t code, const void* in, DWORD in_length, void* out, DWORD out_length,
               DWORD* returned = nullptr) const;
  // A fixed-size record sent and answered whole.
  template <class T>
  bool Exchange(uint32_t code, T* record) const {
    DWORD returned = 0;
    return Request(code, record, sizeof(T), record, sizeof(T), &returned) && returned == sizeof(T);
  }
  bool Hanc(uint32_t code, HancBufferRecord* record) const { return Exchange(code, record); }
  bool AudioFrame(AudioInputFrameRecord* record) const {
    return Exchange(IOCTL_CARD_AUDIO_INPUT_FRAME, record);
  }
  int AnalogCapability(int device, uint32_t bits) const;
  // The channel a card property applies to.
  uint32_t PropertyChannel(uint32_t id) const;
  // The flags word of the selected output (56) or input (57) channel, kept
  // here for drivers that do not keep it; null for every other property.
  uint32_t* ChannelFlags(uint32_t id);
  bool AudioSamplesWaiting(uint32_t* frames) const;
  int FlashCommand(const VARIANT* value);
  int FlashStatus(VARIANT* value);
  bool NewestFamily() const { return m_family == CardFamily::Newest; }

  // The bridge-chip driver keeps an audio output ring; the newest family
  // plays embedded audio from the HANC output buffers instead.
  bool PlaysAudioRing() const {
    return m_family == CardFamily::BridgeChip && m_audioProps.output_channels != 0;
  }
  bool PlaysHancAudio() const { return NewestFamily(); }
  // Newest family: sends an output HANC FIFO operation (with a start countdown).
  bool HancOutput(uint32_t operation, uint32_t countdown = 0, HancBufferRecord* answer = nullptr) const;
  // Sample sets of output frame `frame` in the play-out's video mode.
  uint32_t HancFrameSamples(uint64_t frame) const;
  // Encodes every whole frame of waiting samples into a free HANC output
  // buffer and queues it; false when a transfer failed.
  bool FlushHancAudio();

  CardFamily m_family = CardFamily::None;
  VideoPropertiesRecord m_card = {};
  AudioPropertiesRecord m_audioProps = {};
  uint32_t m_outputChannel4 = VIDEO_CHANNEL_OUTPUT_A;
  uint32_t m_inputChannel4 = VIDEO_CHANNEL_INPUT_A;
  uint32_t m_channelFlags[4] = {};  // by video channel 0-3
  int m_outputOption = 0;
  // Audio capture of the newest family: the mapped ring of captured samples.
  bool m_audioCapture = false;
  void* m_audioRing = nullptr;
  uint32_t m_audioEntrySize = 0;
  uint32_t m_audioEntryCount = 0;
  // What is left of the last entry taken from the ring (a frame's samples,
  // `m_audioCarryChannels` words a sample frame) when a read asked for fewer:
  // the next read starts with it.
  void DropAudioCarry() {
    m_audioCarry.clear();
    m_audioCarryAt = 0;
    m_audioSilenceOwed = 0;
    m_audioSilenceCounted = 0;
  }
  std::vector<uint32_t> m_audioCarry;
  size_t m_audioCarryAt = 0;  // words of the carry already read
  uint32_t m_audioCarryChannels = 0;
  // A reader too slow for the ring loses its oldest entries. Their samples
  // come back as silence ahead of the carry, so that every later sample keeps
  // its place in time; the silence handed so far is told through
  // CARD_PROPERTY_AUDIO_SAMPLES_LOST. The driver's running counts of the
  // entries and samples it dropped, as last seen.
  uint64_t m_audioSilenceOwed = 0;
  uint64_t m_audioSamplesLost = 0;
  uint32_t m_audioEntriesDroppedSeen = 0;
  uint32_t m_audioSamplesDroppedSeen = 0;
  // The bridge-chip driver's count of the frames its input ring lost, as last
  // seen, and the silence owed that was counted when its loss was found.
  uint32_t m_audioOverrunsSeen = 0;
  uint64_t m_audioSilenceCounted = 0;
  bool InputRingStatus(AudioInputFifoStatus* status) const;
  bool InputRingLossSinceSeen(const AudioInputFifoStatus& status, uint32_t* lost) const;
  void NoteInputRingLoss(bool countNow);
  // Hands `frames` of the silence owed (counted as lost unless it already was).
  void HandSilence(void* buffer, unsigned frame_bytes, unsigned frames);
  // Audio play-out of the newest family: the output's mode, the frames
  // encoded so far (their place in the mode's cadence), and the sample words
  // waiting for a whole frame (channels of the mask, in order).
  bool m_hancPlayout = false;
  unsigned m_hancPlayoutMode = 0;
  uint64_t m_hancPlayoutFrames = 0;
  uint32_t m_hancPendingChannels = 0;
  std::vector<uint32_t> m_hancPending;
};

}  // namespace loomset3
