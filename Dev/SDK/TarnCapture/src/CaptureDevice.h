// The card side of a capture handle: start and stop the capture, the newest
// captured frame, giving its card buffer back, and the audio of one frame.
#pragma once

#include <Loomset3.h>
#include <windows.h>

#include <cstdint>

namespace tarncapture {

// The card frame a DMA is about to read or has read.
struct FrameInformation {
  uint32_t bufferId = 0xFFFFFFFFu;  // none
  uint32_t fieldCount = 0;
  uint32_t cardCount = 0;
};

class CCaptureDevice {
 public:
  virtual ~CCaptureDevice() = default;
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual bool OnSync(uint32_t fieldCount) = 0;
  virtual void GetFrameInfo(FrameInformation* info) = 0;
  virtual bool ReleaseFrame(FrameInformation info) = 0;
  virtual bool ReadAudio(uint32_t channelMask, uint32_t* samples, void* buffer) = 0;
  // Whether the last ReadAudio handed silence for samples the card's ring
  // lost before they were read.
  virtual bool LastReadLostAudio() const { return false; }
};

// The capture FIFO of one input channel, on a device object of its own.
class CFifoModeCaptureDevice : public CCaptureDevice {
 public:
  explicit CFifoModeCaptureDevice(uint32_t audioBytes);
  ~CFifoModeCaptureDevice() override;

  bool Attach(int card, int inputChannel);
  CLoomset4* Device() const { return m_device; }
  uint32_t InputVideoMode() const { return m_inputMode; }

  int Start() override;
  int Stop() override;
  bool OnSync(uint32_t fieldCount) override;
  void GetFrameInfo(FrameInformation* info) override;
  bool ReleaseFrame(FrameInformation info) override;
  bool ReadAudio(uint32_t channelMask, uint32_t* samples, void* buffer) override;
  bool LastReadLostAudio() const override { return m_lastReadLost; }

 private:
  static unsigned __stdcall AudioStartThread(void* self);

  CLoomset4* m_device = nullptr;
  bool m_attached = false;
  uint32_t m_audioBytes;
  uint32_t m_audioFrame = 0;
  uint32_t m_samplesLost = 0;  // the device's count, as last read
  bool m_lastReadLost = false;
  uint32_t m_inputMode = 32;
  OVERLAPPED m_overlapped{};
};

}  // namespace tarncapture
