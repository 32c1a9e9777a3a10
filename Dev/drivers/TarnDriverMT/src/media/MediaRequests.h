// What the driver core hands to the media paths (video transport and frame
// buffers, fifos, framestore, card properties, RS-422, audio and HANC), and
// the hooks it calls into them.
//
// Request handlers: the dispatcher calls one after it has checked the
// request's buffer lengths (the system buffer then holds at least the record
// the code reads, and the output length covers the record it answers). A
// handler completes the IRP itself (IoStatus.Information never above the
// output length) or marks it pending and returns STATUS_PENDING.
#pragma once

#include <wdm.h>

#include "DeviceExtension.h"

// --- Request handlers ----------------------------------------------------------
// IOCTL_CARD_VIDEO_ENGINE: VideoEngineRecord in and out.
NTSTATUS MediaVideoEngine(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_VIDEO_TRANSPORT: VideoTransportRecord in and out.
NTSTATUS MediaVideoTransport(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_VIDEO_GET_BUFFER / _PRESENT_BUFFER / _RELEASE_BUFFER: VideoFrameRecord in and out.
NTSTATUS MediaVideoGetBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS MediaVideoPresentBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS MediaVideoReleaseBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_RENDER_BUFFER: RenderBufferRecord in and out.
NTSTATUS MediaRenderBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_SERIAL_SETTINGS: FrameSettingsRecord in, u32 out.
NTSTATUS MediaFrameSettings(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_PROPERTY: CardPropertyRecord in and out.
NTSTATUS MediaCardProperty(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_SERIAL_IO: SerialPortRecord in and out.
NTSTATUS MediaSerialIo(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);

// IOCTL_CARD_GET_AUDIO_PROPERTIES: AudioPropertiesRecord out (card started).
NTSTATUS MediaGetAudioProperties(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_AUDIO_MODE: u32 out; u32 in or no input.
NTSTATUS MediaAudioMode(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_AUDIO_OUTPUT_CONTROL: u32 in and out.
NTSTATUS MediaAudioOutputControl(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_AUDIO_CAPTURE_CONTROL: u32 in and out.
NTSTATUS MediaAudioCaptureControl(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_FLUSH_IRP: u32 in.
NTSTATUS MediaFlushIrp(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_WAIT_AUDIO_OUTPUT: 8 bytes out at least (free space, level).
NTSTATUS MediaWaitAudioOutput(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE: u32 out.
NTSTATUS MediaGetAudioOutputSpace(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_RESET_AUDIO_OUTPUT: nothing in or out.
NTSTATUS MediaResetAudioOutput(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_WAIT_AUDIO_INPUT: 8 bytes out at least.
NTSTATUS MediaWaitAudioInput(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_RESET_AUDIO_INPUT: the input length is the handler's to read (0: clear).
NTSTATUS MediaResetAudioInput(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_GET_AUDIO_INPUT_STATUS / _AUDIO_INPUT_ADVANCE: AudioInputFifoStatus in and out.
NTSTATUS MediaGetAudioInputStatus(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS MediaAudioInputAdvance(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_GET_AUDIO_INPUT_DATA (METHOD_OUT_DIRECT): AudioInputDataRequest in the
// system buffer, samples into irp->MdlAddress (may be null when the output length is 0).
NTSTATUS MediaGetAudioInputData(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA (METHOD_IN_DIRECT): AudioOutputDataHeader in the
// system buffer, samples in irp->MdlAddress.
NTSTATUS MediaPutAudioOutputData(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
// IOCTL_CARD_HANC_BUFFER / _HANC_INPUT_FIFO / _HANC_OUTPUT_FIFO: HancBufferRecord in and out.
NTSTATUS MediaHancBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS MediaHancInputFifo(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS MediaHancOutputFifo(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack);

// Card properties, for the core's own callers (the analog property's input
// source): 1 handled, 0 not handled.
ULONG SetCardProperty(PDEVICE_EXTENSION ext, ULONG id, ULONG value, ULONG64 value64, ULONG channel);
ULONG GetCardProperty(PDEVICE_EXTENSION ext, ULONG id, PULONG value, ULONG64* value64, ULONG channel);

// --- Card life ------------------------------------------------------------------
// At card start, after the card layer, the channel table, the DMA pool and
// the system buffers are set up, before the interrupt is connected: the RS-422
// ports, the fifo objects, the audio sources and the audio input objects. A
// failure fails the start (the stop that follows calls MediaStop).
NTSTATUS MediaStart(PDEVICE_EXTENSION ext);
// At card stop, after the audio input thread has ended, the interrupt is
// disconnected and no DPC runs, before the card layer shuts down: frees what
// MediaStart built, whatever part of it exists (a start may have failed half way).
void MediaStop(PDEVICE_EXTENSION ext);
// The card's last close (no process holds it): stop every fifo, video input,
// audio capture and the audio and HANC output.
void MediaLastClose(PDEVICE_EXTENSION ext);
// IRP_MJ_CLEANUP of a file object: complete the requests of that file the
// media paths keep pended in their own slots.
void MediaCleanup(PDEVICE_EXTENSION ext, PFILE_OBJECT file);
// Device power: D0 after power-up, D1-D3 before power-down.
void MediaPower(PDEVICE_EXTENSION ext, DEVICE_POWER_STATE state);
// The audio input system thread; returns when ext->AudioThreadStop is set.
void MediaAudioInputThread(PDEVICE_EXTENSION ext);

// --- Interrupt and DPC -------------------------------------------------------------
// In the ISR (interrupt lock held) on the serial receive bit: queue the RS-422 DPC.
void MediaSerialInterrupt(PDEVICE_EXTENSION ext);
// In the DPC, after the input sync waits of the fifo were completed: the
// field's capture and HANC input work. Detail: 0x20 frame start, 0x40 second
// field, 0x80 progressive frame.
void MediaInputField(PDEVICE_EXTENSION ext, PCAPTURE_FIFO fifo, ULONG detail, ULONG fieldCount);
// In the DPC, after the output sync waits were completed: audio start
// countdown, HANC output, playback, playthrough and framestore flip.
// Detail: 0x200 frame start, 0x400 second field, 0x800 progressive frame.
void MediaOutputField(PDEVICE_EXTENSION ext, ULONG detail, ULONG fieldCount);
// In the DPC on the audio output and audio input interrupt bits.
void MediaAudioOutputInterrupt(PDEVICE_EXTENSION ext);
void MediaAudioInputInterrupt(PDEVICE_EXTENSION ext);

// --- DMA ------------------------------------------------------------------------------
// Audio ring transfers (data type 6 to the card, 5 from it): the length that
// fits the ring now (may shorten *length); 0 refuses. DMA lock held.
ULONG MediaAdjustAudioOutputLength(PDEVICE_EXTENSION ext, PULONG length, ULONG cardOffset);
ULONG MediaAdjustAudioInputLength(PDEVICE_EXTENSION ext, PULONG length, ULONG cardOffset);
// A programmed part of an audio ring transfer has completed (DMA lock held):
// move the input ring's tail, or the output ring's write position.
void MediaAudioInputDmaPart(PDEVICE_EXTENSION ext, PDMA_REQUEST request);
// A request of the driver itself (no IRP) has finished, in the DPC, no lock held.
void MediaDmaRequestFinished(PDEVICE_EXTENSION ext, PDMA_REQUEST request);
