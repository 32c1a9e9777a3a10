// The media paths at card start and stop, at the last close, at a file's
// cleanup and at power changes.
#include "MediaInternal.h"

NTSTATUS VideoStart(PDEVICE_EXTENSION ext);
void VideoStop(PDEVICE_EXTENSION ext);
void VideoLastClose(PDEVICE_EXTENSION ext);
void VideoCleanup(PDEVICE_EXTENSION ext, PFILE_OBJECT file);
void SerialStart(PDEVICE_EXTENSION ext);
void SerialStop(PDEVICE_EXTENSION ext);

NTSTATUS MediaStart(PDEVICE_EXTENSION ext) {
  if (!ext->Card) return STATUS_UNSUCCESSFUL;
  SerialStart(ext);
  NTSTATUS status = VideoStart(ext);
  if (NT_SUCCESS(status)) status = AudioStart(ext);
  return status;
}

void MediaStop(PDEVICE_EXTENSION ext) {
  SerialStop(ext);
  AudioStop(ext);
  VideoStop(ext);
}

void MediaLastClose(PDEVICE_EXTENSION ext) {
  AudioLastClose(ext);
  VideoLastClose(ext);
}

void MediaCleanup(PDEVICE_EXTENSION ext, PFILE_OBJECT file) {
  VideoCleanup(ext, file);
  AudioCleanup(ext, file);
  EndSerialReceivesOf(SerialPortsOf(ext), file);
}

void MediaPower(PDEVICE_EXTENSION ext, DEVICE_POWER_STATE state) {
  // Leaving D0 stops what runs on the card's clock, as a last close does.
  if (state != PowerDeviceD0) MediaLastClose(ext);
}
