// Helpers the media paths' request files share.
#pragma once

#include <wdm.h>

#include "MediaRequests.h"
#include "SerialPorts.h"
#include "TarnDriver.h"
#include "VideoFifos.h"

inline NTSTATUS CompleteMedia(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The fifos' view of the card. Taken before the video lock: the output
// mode (changed by a card property under that lock) is read atomically.
inline FifoCard FifoCardOf(PDEVICE_EXTENSION ext) {
  return FifoCard{ext->Card,
                  {PlaybackFifoOf(ext, 0), PlaybackFifoOf(ext, 1)},
                  {CaptureFifoOf(ext, 2), CaptureFifoOf(ext, 3)},
                  &ext->OutputBufferId,
                  __atomic_load_n(&ext->OutputVideoMode, __ATOMIC_RELAXED),
                  ext->Interrupt};
}

// The RS-422 port set of the card.
inline SerialPorts* SerialPortsOf(PDEVICE_EXTENSION ext) { return &ext->Media.Serial; }

inline ULONG CardInputChannels(PDEVICE_EXTENSION ext) {
  PTARN_CARD c = ext->Card;
  return c && c->ops.GetVideoInputChannelCount ? c->ops.GetVideoInputChannelCount(c) : 0;
}
inline ULONG CardOutputChannels(PDEVICE_EXTENSION ext) {
  PTARN_CARD c = ext->Card;
  return c && c->ops.GetVideoOutputChannelCount ? c->ops.GetVideoOutputChannelCount(c) : 0;
}

// Video lock at dispatch level for the length of a scope.
class VideoLocked {
 public:
  explicit VideoLocked(PDEVICE_EXTENSION ext) : ext_(ext) { KeAcquireSpinLock(&ext->VideoLock, &irql_); }
  ~VideoLocked() { KeReleaseSpinLock(&ext_->VideoLock, irql_); }
  VideoLocked(const VideoLocked&) = delete;
  VideoLocked& operator=(const VideoLocked&) = delete;

 private:
  PDEVICE_EXTENSION ext_;
  KIRQL irql_;
};

class DmaLocked {
 public:
  explicit DmaLocked(PDEVICE_EXTENSION ext) : ext_(ext) { KeAcquireSpinLock(&ext->DmaLock, &irql_); }
  ~DmaLocked() { KeReleaseSpinLock(&ext_->DmaLock, irql_); }
  DmaLocked(const DmaLocked&) = delete;
  DmaLocked& operator=(const DmaLocked&) = delete;

 private:
  PDEVICE_EXTENSION ext_;
  KIRQL irql_;
};

// Audio paths the video paths call (media_audio.cpp).
// The capture countdown of an input (video lock held); answers the pended
// capture-control request to complete once the lock is released.
PIRP AudioCaptureCountdownStep(PDEVICE_EXTENSION ext, PCAPTURE_FIFO fifo);
// Output field: the audio output start countdown (counted at frame starts,
// or at every field when output channel 0 updates per field). True when the
// output's HANC work runs at this field (the countdown is at most 1).
bool AudioOutputFieldStep(PDEVICE_EXTENSION ext, bool frame);
// Starts and stops of the output's HANC and audio fifo (video lock held).
void StartOutputHancFifo(PDEVICE_EXTENSION ext);
void StopOutputHancFifo(PDEVICE_EXTENSION ext);
// The inputs' audio sources kept under the service key.
void LoadAudioInputSources(PDEVICE_EXTENSION ext);
void SaveAudioInputSource(PDEVICE_EXTENSION ext, ULONG channel);
// Media start/stop pieces.
NTSTATUS AudioStart(PDEVICE_EXTENSION ext);
void AudioStop(PDEVICE_EXTENSION ext);
void AudioLastClose(PDEVICE_EXTENSION ext);
void AudioCleanup(PDEVICE_EXTENSION ext, PFILE_OBJECT file);
