// The control dispatcher: one table of the control codes with the record
// each reads from the input and answers in the output, checked before any
// handler runs; the operations the core answers itself.
//
// Length rule: a code that reads a record needs an input of at least its
// size, one that answers a record an output of at least its size; the answer
// never reports more than the output holds.
#include <cstring>

#include "CardPrivate.h"
#include "MediaRequests.h"
#include "TarnDriver.h"

namespace {

using Handler = NTSTATUS (*)(PDEVICE_EXTENSION, PIRP, PIO_STACK_LOCATION);

// Lengths the handler checks itself (the record size depends on the caller).
constexpr ULONG kByHandler = 0xFFFFFFFFu;

// One row of the table. The two lengths are minimums, so longer buffers pass, and they are
// enforced before the handler is called. A handler can therefore read its record without testing
// the length again, unless its row says kByHandler.
struct ControlRule {
  ULONG code;
  ULONG in;           // input bytes the code reads
  ULONG out;          // output bytes the code answers
  NTSTATUS tooShort;  // status of a request whose buffers are too short
  Handler handler;
};

// Completes the request, so the IRP and its buffer must not be touched afterwards. For a buffered
// request, information is also the number of bytes copied back to the caller.
NTSTATUS Answer(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  return CompleteIrp(irp, status, information);
}

// Input and output share this one buffer: whatever a handler needs from the input must be read
// before the answer is written over it.
inline PVOID Buffer(PIRP irp) { return irp->AssociatedIrp.SystemBuffer; }
inline ULONG InLength(PIO_STACK_LOCATION s) { return s->Parameters.DeviceIoControl.InputBufferLength; }
inline ULONG OutLength(PIO_STACK_LOCATION s) { return s->Parameters.DeviceIoControl.OutputBufferLength; }

// --- Operations the core answers --------------------------------------------------------
NTSTATUS GetFieldCount(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  // The same word names the channel on the way in and carries its count on the way out.
  auto* word = static_cast<PULONG>(Buffer(irp));
  *word = ReadFieldCount(ext, *word);
  return Answer(irp, STATUS_SUCCESS, 4);
}

NTSTATUS WaitVideoSyncRequest(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  return WaitVideoSync(ext, irp, stack);
}

// The rule asks for no lengths, so the lengths choose the direction: four input bytes or more set
// the timing, otherwise four output bytes or more read it. With 4 in and 4 out the request is a
// set and answers 0 bytes.
NTSTATUS TimingAdjust(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  PTARN_CARD card = ext->Card;
  auto* word = static_cast<PULONG>(Buffer(irp));
  if (InLength(stack) >= 4) {
    if (card->ops.SetGenLockTiming) card->ops.SetGenLockTiming(card, *word);
    return Answer(irp, STATUS_SUCCESS, 0);
  }
  if (OutLength(stack) >= 4) {
    *word = card->ops.GetGenLockTiming ? card->ops.GetGenLockTiming(card) : 0;
    return Answer(irp, STATUS_SUCCESS, 4);
  }
  return Answer(irp, STATUS_INVALID_PARAMETER, 0);
}

// Nothing is written, so nothing is answered.
NTSTATUS NullQuery(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) { return Answer(irp, STATUS_SUCCESS, 0); }

NTSTATUS GetVideoProperties(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  PTARN_CARD card = ext->Card;
  auto* r = static_cast<VideoPropertiesRecord*>(Buffer(irp));
  // The shared buffer may still hold the caller's input, and the whole record goes back, so fields
  // not filled below have to read as zero.
  memset(r, 0, sizeof *r);
  ULONG type = 0;
  // The operation returns the capability word and puts the card type in its second argument.
  // Without the operation both stay 0 and the request still succeeds.
  const ULONG word = card->ops.GetCardCapabilities ? card->ops.GetCardCapabilities(card, &type) : 0;
  r->card_type = type;
  r->layer_word = word;
  r->revision = ext->PciRevision;
  r->capabilities = word;
  return Answer(irp, STATUS_SUCCESS, sizeof *r);
}

// A relaxed load is enough for a single word: the count is read whole, but nothing is promised
// about the order of other memory around it.
NTSTATUS RenderBufferCount(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  *static_cast<PULONG>(Buffer(irp)) = __atomic_load_n(&ext->RenderBufferCount, __ATOMIC_RELAXED);
  return Answer(irp, STATUS_SUCCESS, 4);
}

// The record differs between 32-bit and 64-bit callers, so the table leaves the lengths to this
// handler, and they are tested before the first read of the buffer.
NTSTATUS GetBar(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  const bool is32 = IoIs32bitProcess(irp);
  const ULONG size = is32 ? sizeof(BarInfoRecord32) : sizeof(BarInfoRecord64);
  if (InLength(stack) < size || OutLength(stack) < size) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  // Copied out first, since clearing the record below wipes the input.
  const ULONG bar = *static_cast<PULONG>(Buffer(irp));
  if (bar >= TARN_MAX_BARS) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  // The mapped address is valid only in the process it was mapped for, so the lookup goes by the
  // calling process, and this has to run in its context.
  const ULONG64 pid = ULONG64(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
  ULONG64 address = 0;
  // The slot's id and address are read together under the mutex. A process without a slot gets
  // address 0 rather than an error.
  KeWaitForSingleObject(&ext->OpenMutex, Executive, KernelMode, FALSE, nullptr);
  for (const ATTACHED_PROCESS& p : ext->Processes)
    if (p.ProcessId == pid) address = p.UserAddress[bar];
  KeReleaseMutex(&ext->OpenMutex, FALSE);
  // A bar number below TARN_MAX_BARS but not below BarCount is accepted and answered with length
  // 0.
  const ULONG length = bar < ext->BarCount ? ext->Bars[bar].UserLength : 0;
  if (is32) {
    auto* r = static_cast<BarInfoRecord32*>(Buffer(irp));
    memset(r, 0, sizeof *r);
    r->bar = bar;
    // User addresses of a 32-bit process fit in 32 bits, so the narrowing drops nothing.
    r->user_address = ULONG(address);
    r->length = length;
  } else {
    auto* r = static_cast<BarInfoRecord64*>(Buffer(irp));
    memset(r, 0, sizeof *r);
    r->bar = bar;
    r->user_address = address;
    r->length = length;
  }
  return Answer(irp, STATUS_SUCCESS, size);
}

// The bridge-chip card layer has no extended operation: the record comes back as sent.
NTSTATUS ExtendedOperation(PDEVICE_EXTENSION, PIRP irp, PIO_STACK_LOCATION) {
  return Answer(irp, STATUS_SUCCESS, 24);
}

// A get fills the record in place. A set first does the extra work of two attributes, the
// connector and the save, and then still passes the record to SetSignal_Attributes, whose result
// decides the status.
NTSTATUS AnalogProperty(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  PTARN_CARD card = ext->Card;
  auto* r = static_cast<AnalogPropertyRecord*>(Buffer(irp));
  if (r->get) {
    if (!card->ops.GetSignal_Attributes || !card->ops.GetSignal_Attributes(card, r))
      return Answer(irp, STATUS_INVALID_PARAMETER, 0);
    return Answer(irp, STATUS_SUCCESS, sizeof *r);
  }
  if (r->attribute == ANALOG_INPUT_CONNECTOR && card->ops.SetVideoInputSource) {
    // Value 111 selects SDI_A and 127 selects SDI_B; every other value, 0 included, falls to the
    // analog source.
    const ULONG source = r->value == 111   ? VIDEO_SOURCE_SDI_A
                         : r->value == 127 ? VIDEO_SOURCE_SDI_B
                                           : VIDEO_SOURCE_ANALOG;
    SetCardProperty(ext, 43, source, 0, 2);
  }
  if (r->attribute == ANALOG_ACTION_SAVE) {
    WriteReferenceSettings(ext);
    WriteAnalogMonitorSettings(ext);
  }
  if (!card->ops.SetSignal_Attributes) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  if (!card->ops.SetSignal_Attributes(card, r)) {
    // The analog chips did not take the change (a fault on their bus).
    const bool busFault = card->priv && card->priv->lastI2cResult != I2C_OK;
    // The last I2C result separates the two causes: a bus fault is reported as a device error, any
    // other refusal as a bad parameter.
    return Answer(irp, busFault ? STATUS_IO_DEVICE_ERROR : STATUS_INVALID_PARAMETER, 0);
  }
  return Answer(irp, STATUS_SUCCESS, sizeof *r);
}

// An entry with both primary and secondary zero is a query for its channel; anything else is a
// routing to set.
NTSTATUS ConnectorProperty(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  PTARN_CARD card = ext->Card;
  if (!card->ops.GetConnectorRouting || !card->ops.SetConnectorRouting)
    return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  auto* entry = static_cast<ConnectorEntry*>(Buffer(irp));
  if (entry->primary == 0 && entry->secondary == 0) {
    // The table has only checked room for one entry, while a query answers four, so the larger
    // output is tested here.
    if (OutLength(stack) < 4 * sizeof(ConnectorEntry)) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
    // Filled apart from the request buffer, because entry points into that buffer and the answer
    // overwrites it. Entries the operation leaves alone go back as zeros.
    ConnectorEntry entries[4] = {};
    card->ops.GetConnectorRouting(card, entry->channel, entries);
    memcpy(Buffer(irp), entries, sizeof entries);
    return Answer(irp, STATUS_SUCCESS, sizeof entries);
  }
  card->ops.SetConnectorRouting(card, entry);
  return Answer(irp, STATUS_SUCCESS, sizeof(ConnectorEntry));
}

// Configuration space: 2-byte reads anywhere in the 256-byte header space;
// writes never reach the base address registers. The access's own status
// is the answer.
NTSTATUS PciConfig(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  auto* r = static_cast<PciConfigRecord*>(Buffer(irp));
  // 254 is the last offset where two bytes still fit: 254 + 2 = 256.
  if (r->offset > 254) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  NTSTATUS status;
  if (r->read) {
    USHORT value = 0;
    status = AccessPciConfigSpace(ext->Self, FALSE, &value, r->offset, 2);
    r->value = value;
  } else {
    // A write covers offset and offset + 1 and is refused if either byte lies in 0x10 to 0x27.
    // Offset 0x0E ends at 0x0F and passes; 0x0F is refused for its second byte; 0x27 is refused
    // and 0x28 passes.
    if (r->offset + 2 > 0x10 && r->offset < 0x28) return Answer(irp, STATUS_ACCESS_DENIED, 0);
    USHORT value = USHORT(r->value);
    status = AccessPciConfigSpace(ext->Self, TRUE, &value, r->offset, 2);
  }
  return Answer(irp, status, NT_SUCCESS(status) ? sizeof *r : 0);
}

NTSTATUS GetVideoSyncCount(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION) {
  auto* word = static_cast<PULONG>(Buffer(irp));
  // Folds the channel before the read: 0 and 1 count as 0, 2 and 3 stay, and any other number
  // becomes 2, so 7 answers the count of channel 2. GetFieldCount passes its word on unchanged.
  ULONG channel = *word;
  if (channel == 0 || channel == 1)
    channel = 0;
  else if (channel != 2 && channel != 3)
    channel = 2;
  *word = ReadFieldCount(ext, channel);
  return Answer(irp, STATUS_SUCCESS, 4);
}

// Transport, get and present name a channel of the 30-entry channel table.
NTSTATUS VideoTransport(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  // The record starts with the channel number. The table has already made sure the record is
  // there, so its first word can be read.
  if (*static_cast<PULONG>(Buffer(irp)) >= TARN_CHANNELS) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  return MediaVideoTransport(ext, irp, stack);
}
NTSTATUS VideoGetBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  if (*static_cast<PULONG>(Buffer(irp)) >= TARN_CHANNELS) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  return MediaVideoGetBuffer(ext, irp, stack);
}
NTSTATUS VideoPresentBuffer(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  if (*static_cast<PULONG>(Buffer(irp)) >= TARN_CHANNELS) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  return MediaVideoPresentBuffer(ext, irp, stack);
}

NTSTATUS AudioMode(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  // The input is optional, which a single minimum in the table cannot express: length 0 and
  // lengths from 4 up pass, 1 to 3 are refused.
  if (InLength(stack) != 0 && InLength(stack) < 4) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  return MediaAudioMode(ext, irp, stack);
}

// Searched from the top, so a code belongs in one row only; a second row for it would never be
// reached. A length of 0 means that side is not checked, and its handler cannot count on any bytes
// there. The two audio waits report short buffers as STATUS_INSUFFICIENT_RESOURCES, the other rows
// as STATUS_INVALID_PARAMETER.
const ControlRule kRules[] = {
    {IOCTL_CARD_GET_FIELD_COUNT, 4, 4, STATUS_INVALID_PARAMETER, GetFieldCount},
    {IOCTL_CARD_WAIT_VIDEO_SYNC, sizeof(VideoSyncWaitRecord), SYNC_WAIT_ANSWER_MIN, STATUS_INVALID_PARAMETER,
     WaitVideoSyncRequest},
    {IOCTL_CARD_MAP_SYSTEM_BUFFER, kByHandler, kByHandler, STATUS_INVALID_PARAMETER, MapSystemBufferIoctl},
    {IOCTL_CARD_UNMAP_SYSTEM_BUFFER, kByHandler, kByHandler, STATUS_INVALID_PARAMETER,
     UnmapSystemBufferIoctl},
    {IOCTL_CARD_TIMING_ADJUST, 0, 0, STATUS_INVALID_PARAMETER, TimingAdjust},
    {IOCTL_CARD_NULL_QUERY, 0, 0, STATUS_INVALID_PARAMETER, NullQuery},
    {IOCTL_CARD_GET_AUDIO_PROPERTIES, 0, sizeof(AudioPropertiesRecord), STATUS_INVALID_PARAMETER,
     MediaGetAudioProperties},
    {IOCTL_CARD_AUDIO_MODE, 0, 4, STATUS_INVALID_PARAMETER, AudioMode},
    {IOCTL_CARD_AUDIO_OUTPUT_CONTROL, 4, 4, STATUS_INVALID_PARAMETER, MediaAudioOutputControl},
    {IOCTL_CARD_AUDIO_CAPTURE_CONTROL, 4, 4, STATUS_INVALID_PARAMETER, MediaAudioCaptureControl},
    {IOCTL_CARD_GET_VIDEO_PROPERTIES, 0, sizeof(VideoPropertiesRecord), STATUS_INVALID_PARAMETER,
     GetVideoProperties},
    {IOCTL_CARD_VIDEO_ENGINE, sizeof(VideoEngineRecord), sizeof(VideoEngineRecord), STATUS_INVALID_PARAMETER,
     MediaVideoEngine},
    {IOCTL_CARD_VIDEO_TRANSPORT, sizeof(VideoTransportRecord), sizeof(VideoTransportRecord),
     STATUS_INVALID_PARAMETER, VideoTransport},
    {IOCTL_CARD_VIDEO_GET_BUFFER, sizeof(VideoFrameRecord), sizeof(VideoFrameRecord),
     STATUS_INVALID_PARAMETER, VideoGetBuffer},
    {IOCTL_CARD_VIDEO_PRESENT_BUFFER, sizeof(VideoFrameRecord), sizeof(VideoFrameRecord),
     STATUS_INVALID_PARAMETER, VideoPresentBuffer},
    {IOCTL_CARD_VIDEO_RELEASE_BUFFER, sizeof(VideoFrameRecord), sizeof(VideoFrameRecord),
     STATUS_INVALID_PARAMETER, MediaVideoReleaseBuffer},
    {IOCTL_CARD_RENDER_BUFFER_COUNT, 0, 4, STATUS_INVALID_PARAMETER, RenderBufferCount},
    {IOCTL_CARD_RENDER_BUFFER, sizeof(RenderBufferRecord), sizeof(RenderBufferRecord),
     STATUS_INVALID_PARAMETER, MediaRenderBuffer},
    {IOCTL_CARD_GET_BAR, kByHandler, kByHandler, STATUS_INVALID_PARAMETER, GetBar},
    {IOCTL_CARD_FLUSH_IRP, 4, 0, STATUS_INVALID_PARAMETER, MediaFlushIrp},
    {IOCTL_CARD_EXTENDED_OPERATION, 24, 24, STATUS_INVALID_PARAMETER, ExtendedOperation},
    {IOCTL_CARD_WAIT_AUDIO_OUTPUT, 0, 8, STATUS_INSUFFICIENT_RESOURCES, MediaWaitAudioOutput},
    {IOCTL_CARD_GET_AUDIO_OUTPUT_SPACE, 0, 4, STATUS_INVALID_PARAMETER, MediaGetAudioOutputSpace},
    {IOCTL_CARD_RESET_AUDIO_OUTPUT, 0, 0, STATUS_INVALID_PARAMETER, MediaResetAudioOutput},
    {IOCTL_CARD_ANALOG_PROPERTY, sizeof(AnalogPropertyRecord), sizeof(AnalogPropertyRecord),
     STATUS_INVALID_PARAMETER, AnalogProperty},
    {IOCTL_CARD_PROPERTY, sizeof(CardPropertyRecord), sizeof(CardPropertyRecord), STATUS_INVALID_PARAMETER,
     MediaCardProperty},
    {IOCTL_CARD_WAIT_AUDIO_INPUT, 0, 8, STATUS_INSUFFICIENT_RESOURCES, MediaWaitAudioInput},
    {IOCTL_CARD_RESET_AUDIO_INPUT, 0, 0, STATUS_INVALID_PARAMETER, MediaResetAudioInput},
    {IOCTL_CARD_SERIAL_IO, sizeof(SerialPortRecord), sizeof(SerialPortRecord), STATUS_INVALID_PARAMETER,
     MediaSerialIo},
    {IOCTL_CARD_SERIAL_SETTINGS, sizeof(FrameSettingsRecord), 4, STATUS_INVALID_PARAMETER,
     MediaFrameSettings},
    {IOCTL_CARD_GET_AUDIO_INPUT_STATUS, sizeof(AudioInputFifoStatus), sizeof(AudioInputFifoStatus),
     STATUS_INVALID_PARAMETER, MediaGetAudioInputStatus},
    {IOCTL_CARD_AUDIO_INPUT_ADVANCE, sizeof(AudioInputFifoStatus), sizeof(AudioInputFifoStatus),
     STATUS_INVALID_PARAMETER, MediaAudioInputAdvance},
    {IOCTL_CARD_CONNECTOR_PROPERTY, sizeof(ConnectorEntry), sizeof(ConnectorEntry), STATUS_INVALID_PARAMETER,
     ConnectorProperty},
    {IOCTL_CARD_PUT_AUDIO_OUTPUT_DATA, sizeof(AudioOutputDataHeader), 0, STATUS_INVALID_PARAMETER,
     MediaPutAudioOutputData},
    {IOCTL_CARD_PCI_CONFIG, sizeof(PciConfigRecord), sizeof(PciConfigRecord), STATUS_INVALID_PARAMETER,
     PciConfig},
    {IOCTL_CARD_GET_AUDIO_INPUT_DATA, sizeof(AudioInputDataRequest), 0, STATUS_INVALID_PARAMETER,
     MediaGetAudioInputData},
    {IOCTL_CARD_HANC_BUFFER, sizeof(HancBufferRecord), sizeof(HancBufferRecord), STATUS_INVALID_PARAMETER,
     MediaHancBuffer},
    {IOCTL_CARD_HANC_INPUT_FIFO, sizeof(HancBufferRecord), sizeof(HancBufferRecord), STATUS_INVALID_PARAMETER,
     MediaHancInputFifo},
    {IOCTL_CARD_HANC_OUTPUT_FIFO, sizeof(HancBufferRecord), sizeof(HancBufferRecord),
     STATUS_INVALID_PARAMETER, MediaHancOutputFifo},
    {IOCTL_CARD_GET_VIDEO_SYNC_COUNT, 4, 4, STATUS_INVALID_PARAMETER, GetVideoSyncCount},
};

const ControlRule* RuleOf(ULONG code) {
  for (const ControlRule& r : kRules)
    if (r.code == code) return &r;
  return nullptr;
}

// Requests in flight through the card pass its gate; one that finds no card
// leaves again at once.
void LeaveCard(PDEVICE_EXTENSION ext) { CardGateLeave(&ext->Gate); }
// The card pointer is tested only after the gate is entered, so that the answer holds for a
// request already counted inside. True obliges the caller to leave once; false means the gate has
// been left or was never entered, and the caller must not leave it again.
bool EnterCard(PDEVICE_EXTENSION ext) {
  if (!CardGateEnter(&ext->Gate)) return false;
  if (ext->Card) return true;
  CardGateLeave(&ext->Gate);
  return false;
}

}  // namespace

// Sizes of the table for the tests: the record a code reads and answers.
bool ControlCodeLengths(ULONG code, PULONG in, PULONG out, NTSTATUS* tooShort) {
  // An unknown code leaves the three outputs untouched. Codes whose handler checks the lengths
  // come back with kByHandler in both.
  const ControlRule* r = RuleOf(code);
  if (!r) return false;
  *in = r->in;
  *out = r->out;
  *tooShort = r->tooShort;
  return true;
}

// On failure the IRP is already completed here: the caller must return the status and leave the
// IRP alone. On success it is still open and the caller has to complete it.
NTSTATUS ValidateIOCTLParameters(PDEVICE_EXTENSION, PIRP irp, ULONG inBytes, ULONG outBytes,
                                 PVOID* systemBuffer) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (systemBuffer) *systemBuffer = Buffer(irp);
  // A null buffer matters only if some length is asked for; a request with neither input nor
  // output may have none.
  if (InLength(stack) < inBytes || OutLength(stack) < outBytes || ((inBytes || outBytes) && !Buffer(irp))) {
    DbgPrint("LOOMSET: ValidateIOCTLParameters FAILED.\n");
    return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  }
  return STATUS_SUCCESS;
}

void CloseCardGate(PDEVICE_EXTENSION ext) { CardGateClose(&ext->Gate); }

void OpenCardGate(PDEVICE_EXTENSION ext) { CardGateOpen(&ext->Gate); }

// The read and write dispatch routines use this pair around a transfer, under the same rule as
// EnterCard: leave only after a true answer.
bool EnterCardGate(PDEVICE_EXTENSION ext) { return EnterCard(ext); }
void LeaveCardGate(PDEVICE_EXTENSION ext) { LeaveCard(ext); }

// Takes a request through the code lookup, the length check and the gate, in that order, so
// malformed requests are refused without entering the gate. Each refusal completes the IRP here;
// past the gate, that is up to the handler.
NTSTATUS TarnDriverDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  const ControlRule* rule = RuleOf(stack->Parameters.DeviceIoControl.IoControlCode);
  if (!rule) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  // Only the input field is compared with kByHandler, so a row that uses it has to leave both
  // lengths to its handler. Taken as a real minimum, 0xFFFFFFFF would refuse practically every
  // request.
  if (rule->in != kByHandler && (InLength(stack) < rule->in || OutLength(stack) < rule->out ||
                                 ((rule->in || rule->out) && !Buffer(irp))))
    return Answer(irp, rule->tooShort, 0);
  // Handlers use ext->Card without testing it for null; this check is what allows that.
  if (!EnterCard(ext)) return Answer(irp, STATUS_INVALID_PARAMETER, 0);
  NTSTATUS status = rule->handler(ext, irp, stack);
  // The handler may have completed the IRP, so only the extension and the saved status are used
  // from here. The gate covers the handler's run, not the time a request stays pending after it.
  LeaveCard(ext);
  return status;
}
