/*
 * Moves PCM from a graph to the embedded-audio encoder in step with the stream time. The graph's
 * streaming thread goes through DoRenderSample and queueSamples, which put blocks on m_queue; the
 * worker thread takes them off, first in the prefill of onThreadStart and then in renderRound, and
 * passes them to m_encoder. Pause from the stopped state sets up the encoder and the card's output
 * and then starts the worker; Stop ends it, and onThreadExit empties the queue and resets the
 * encoder. The control calls and the worker share the encoder and m_overlapped, so the worker must
 * be stopped before either is touched from outside.
 */
#include "EmbAudioRenderer.h"

#include <mmreg.h>

#include <cmath>
#include <cstring>

#include "ClassTable.h"
#include "LibraryState.h"
#include "Settings.h"

namespace {

const CLSID kAboutPage = TARN_GUID("e2b77ce3-3897-45b7-bde5-b148a820bcbd");

bool ConnectorCapable(int cardType) { return cardType == 13 || cardType == 17 || cardType == 19 || cardType == 21; }

// Takes the first table row of this family that is a page for the card. With no such row it falls
// back on row 12, so a change to the order of kTFClassTable must keep a fitting row there.
CLSID EmbAudioRenderPage(int card) {
  for (const TFClassRow& row : kTFClassTable)
    if (row.family == TFFamily::kEmbAudioRenderer && row.page && row.card == card) return row.clsid;
  return kTFClassTable[12].clsid;
}

// Output mode 0 is 625 lines, 1 is 525; -1 for any other mode.
int StandardOfMode(uint32_t mode) { return mode == 0 ? 0 : mode == 1 ? 1 : -1; }

// About 208.33 units. Kept as a double because the whole number 208 would make a block of 960
// frames 199680 units long instead of 200000.
constexpr double kFrameUnits = 10000000.0 / 48000.0;  // one sample frame in 100 ns

}  // namespace

// A problem is reported through hr and leaves the object usable: each later step runs only while
// hr is still S_OK, so a card outside 1 to 3 (S_FALSE) gets neither settings, card nor encoder.
// Pause and the other methods therefore test device and m_encoder.
CTFEmbAudioRenderer::CTFEmbAudioRenderer(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel,
                                         REFCLSID clsid)
    : CBaseRenderer(clsid, name, outer, phr), TFFilterMix(name, g_tfLibrary.factory) {
  HRESULT hr = S_OK;
  m_pin = new CRendererInputPin(this, &hr, u"Audio PCM");
  // The base class works through m_pInputPin and deletes that pin in its own destructor, so the
  // destructor here must not.
  m_pInputPin = m_pin;
  channelKind = channel == 2 ? kOutputChannelB : kOutputChannelA;
  syncEmbAudio = FALSE;
  identityWord = 0x22200000 + (channel == 2 ? tfidentity::kChannelB : tfidentity::kChannelA) + tfidentity::Card(card);
  cardNumber = -1;
  if (card >= 1 && card <= 3)
    cardNumber = card;
  else
    hr = S_FALSE;
  m_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (device && hr == S_OK) {
    int automatic = -1;
    GetAutoSetting(&automatic);
    // Settings are read before the card is attached; a load that does not return S_OK keeps the
    // card from being attached.
    if (automatic != -1) hr = LoadSettings(0);
    if (hr == S_OK && !attach(card, 0)) hr = VFW_E_NO_AUDIO_HARDWARE;
    if (hr == S_OK) {
      tfWriteCardProperty(device, VIDEO_OUTPUT_CHANNEL, uint32_t(channelKind));
      if (tfReadCardProperty(device, CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS) != 0)
        tfWriteCardProperty(device, CARD_PROPERTY_OUTPUT_CHANNEL_FLAGS, 0);
    }
  }
  m_connectorCapable = ConnectorCapable(cardType);
  if (device && hr == S_OK) {
    const int standard = StandardOfMode(tfReadCardProperty(device, VIDEO_OUTPUT_FORMAT));
    // An output mode that is neither 0 nor 1 is taken as 625 lines here, so that an encoder
    // exists. Pause reads the mode again and refuses to render if it is still another one.
    m_videoStandard = standard < 0 ? 0 : standard;
    m_encoder = new EmbAudioEncoder(cardNumber, m_factory);
    m_encoder->Init(uint32_t(m_videoStandard), uint32_t(channelKind));
  }
  if (phr) *phr = hr;
}

// The worker has to end first, as it uses the encoder, the queue, the device and the event that
// are let go below. Leaving that to the destructor of m_worker would be too late, since members
// are destroyed after this body.
CTFEmbAudioRenderer::~CTFEmbAudioRenderer() {
  stopRenderThread();
  if (m_encoder) {
    m_encoder->Stop();
    delete m_encoder;
    m_encoder = nullptr;
  }
  clearQueue();
  TFFilterMix::detach();
  CloseHandle(m_overlapped.hEvent);
}

STDMETHODIMP CTFEmbAudioRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The cast picks one base among several that each carry their own IUnknown; the wrong one would
  // hand out the wrong method table.
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
  if (riid == IID_ITFPropertiesControl) return GetInterface(static_cast<ITFPropertiesControl*>(this), ppv);
  if (riid == IID_ITFDropControl) return GetInterface(static_cast<ITFDropControl*>(this), ppv);
  if (riid == IID_ITFAudioRenderControl) return GetInterface(static_cast<ITFAudioRenderControl*>(this), ppv);
  return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CTFEmbAudioRenderer::GetPin(int n) { return n == 0 ? m_pin : nullptr; }

// --- media types ---------------------------------------------------------------

uint32_t CTFEmbAudioRenderer::groupMaskFor(int channels) {
  // Bit 2 stands for the first group. Six channels set 0x04 and 0x08, giving 0x0C; sixteen give
  // 0x3C, and more than sixteen add nothing.
  uint32_t mask = 0;
  for (int g = 0; g < 4 && g * 4 < channels; ++g) mask |= 0x04u << g;
  return mask;
}

HRESULT CTFEmbAudioRenderer::CheckMediaType(const CMediaType* mt) {
  const int outputs = device ? device->has_audio_output(cardNumber) : 0;
  return CTFAudioRenderer::acceptedForm(mt, outputs, nullptr) ? S_OK : S_FALSE;
}

// Runs the same test as CheckMediaType but keeps the parsed form. The worker derives its encoder
// flags and group mask from m_format once, when it starts.
HRESULT CTFEmbAudioRenderer::SetMediaType(const CMediaType* mt) {
  const int outputs = device ? device->has_audio_output(cardNumber) : 0;
  TFPcmFormat form;
  if (!CTFAudioRenderer::acceptedForm(mt, outputs, &form)) return VFW_E_TYPE_NOT_ACCEPTED;
  CAutoLock hold(&m_filterLock);
  m_format = form;
  return S_OK;
}

// --- samples ---------------------------------------------------------------------

HRESULT CTFEmbAudioRenderer::DoRenderSample(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (!sample || sample->GetPointer(&data) != S_OK || !data) return S_FALSE;
  const TFPcmFormat form = m_format;
  if (form.channels < 1) return S_FALSE;
  const int b = form.sampleFlags == 8 ? 2 : form.sampleFlags == 0x80 ? 3 : 4;
  const long length = sample->GetActualDataLength();
  // A trailing partial frame is dropped by the division: 1003 bytes of 16-bit stereo give 250
  // frames. An empty sample gives 0, and queueSamples then queues nothing.
  const uint32_t frames = length > 0 ? uint32_t(length) / uint32_t(form.channels) / uint32_t(b) : 0;
  REFERENCE_TIME start = -1, end = -1;
  sample->GetTime(&start, &end);  // without times the blocks start at -1
  queueSamples(data, form.channels, b, frames, start);
  return S_OK;
}

void CTFEmbAudioRenderer::queueSamples(const BYTE* data, int channels, int b, uint32_t frames,
                                       REFERENCE_TIME start) {
  // The running time stays a double and is rounded per block, so rounding errors don't add up and
  // each block ends where the next starts. 1000 frames from time 0 become 960 frames at 0 to
  // 200000 and 40 frames at 200000 to 208333.
  double t = double(start);
  const size_t slot = b == 3 ? 4 : size_t(b);
  while (frames > 0) {
    auto* block = new (std::nothrow) EmbAudioBlock;
    // Out of memory: the rest of the sample is let go, while blocks already queued stay.
    if (!block) return;
    // A full block of 960 frames fits kBytes with up to 32 channels at 4 bytes (960 * 32 * 4 =
    // 122880), which is the limit the copies below rely on.
    const uint32_t n = frames < uint32_t(EmbAudioBlock::kMaxFrames) ? frames : uint32_t(EmbAudioBlock::kMaxFrames);
    block->bytesPerSample = b;
    block->start = REFERENCE_TIME(std::llround(t));
    block->end = REFERENCE_TIME(std::llround(t + n * kFrameUnits));
    t += n * kFrameUnits;
    const size_t samples = size_t(n) * size_t(channels);
    if (b == 3) {
      // 24-bit samples widened: a zero byte, then the three sample bytes.
      for (size_t i = 0; i < samples; ++i) {
        // The bytes 56 34 12 become 00 56 34 12, the little-endian 32-bit value 0x12345600: the
        // sample keeps its sign and its level relative to full scale.
        BYTE* out = block->data + i * 4;
        out[0] = 0;
        std::memcpy(out + 1, data + i * 3, 3);
      }
    } else {
      std::memcpy(block->data, data, samples * slot);
    }
    data += samples * size_t(b);
    block->frames = int32_t(n);
    block->channels = channels;
    // The block is filled completely before this, as the worker may take it at once. The queue
    // owns it from here until popBlock or takeQueuedBlocks hands it on.
    m_queue.push(block);
    frames -= n;
  }
}

size_t CTFEmbAudioRenderer::queuedBlocks() { return m_queue.size(); }

std::deque<EmbAudioBlock*> CTFEmbAudioRenderer::takeQueuedBlocks() { return m_queue.takeAll(); }

void CTFEmbAudioRenderer::clearQueue() { m_queue.clear(); }

EmbAudioBlock* CTFEmbAudioRenderer::frontBlock() { return m_queue.front(); }

EmbAudioBlock* CTFEmbAudioRenderer::popBlock() { return m_queue.pop(); }

// --- states ------------------------------------------------------------------------

HRESULT CTFEmbAudioRenderer::BeginFlush() {
  // The base class goes first: it waits for a Receive in progress to finish, so no block of that
  // sample is queued after the clearing. Sound the encoder has already taken is not called back.
  HRESULT hr = CBaseRenderer::BeginFlush();
  clearQueue();
  return hr;
}

STDMETHODIMP CTFEmbAudioRenderer::Pause() {
  // The base renderer's lock first, as a connection takes them.
  CAutoLock state(&m_InterfaceLock);
  CAutoLock hold(&m_filterLock);
  // Read before the base class changes it. Only the step from stopped sets things up; a pause out
  // of running leaves the worker alive, and renderRound idles until the next run.
  const FILTER_STATE was = m_State;
  HRESULT hr = CBaseRenderer::Pause();
  if (was != State_Stopped || !device || FAILED(hr)) return hr;
  stopRenderThread();
  clearQueue();
  // The output mode may have changed since the constructor or the last run, so it is read anew
  // each time.
  const int standard = StandardOfMode(tfReadCardProperty(device, VIDEO_OUTPUT_FORMAT));
  if (standard < 0) return S_FALSE;  // not a standard-definition output: nothing is rendered
  if (!m_encoder) {
    m_videoStandard = standard;
    m_encoder = new EmbAudioEncoder(cardNumber, m_factory);
    m_encoder->Init(uint32_t(standard), uint32_t(channelKind));
  } else if (standard != m_videoStandard) {
    m_videoStandard = standard;
    // The encoder's tables depend on the standard: its thread is ended before Init builds them
    // again. With an unchanged standard the encoder is kept as it is.
    m_encoder->Stop();
    m_encoder->Init(uint32_t(standard), uint32_t(channelKind));
  }
  // Has to precede the worker's start, because the worker uses the same m_overlapped.
  // HANC_OUTPUT_START follows later, from renderRound.
  HancOutputFifoControl(device, &m_overlapped, unsigned(channelKind), HANC_OUTPUT_PREPARE);
  startRenderThread();
  return hr;
}

STDMETHODIMP CTFEmbAudioRenderer::Stop() {
  // Called before m_filterLock is taken, which keeps to the lock order of Pause: the base
  // renderer's lock is not asked for while the filter's is held.
  HRESULT hr = CBaseRenderer::Stop();
  CAutoLock hold(&m_filterLock);
  stopRenderThread();
  return hr;
}

void CTFEmbAudioRenderer::startRenderThread() {
  if (m_worker.hasThread()) return;
  // Lets a card loss be reported once more in the new run.
  rearmCardLoss();
  m_worker.start();
}

void CTFEmbAudioRenderer::stopRenderThread() {
  // An encode waiting for a free frame buffer gives up, so that the thread
  // can end.
  if (m_encoder) m_encoder->abortWaits(true);
  m_worker.stop(false);
  // Without this the encoder would go on giving up its waits in the next run.
  if (m_encoder) m_encoder->abortWaits(false);
}

// --- the render thread -----------------------------------------------------------------

void CTFEmbAudioRenderer::encodeBlock(EmbAudioBlock* block) {
  // Takes over the block and deletes it. m_primed counts the frames handed over, whatever number
  // Encode returns.
  m_blocksEncoded.fetch_add(1);
  m_encoder->Encode(block->data, uint32_t(block->frames), uint32_t(block->channels), m_encoderFlags, m_groupMask);
  m_primed += uint32_t(block->frames);
  delete block;
}

bool CTFEmbAudioRenderer::hancFifoHasRoom() {
  unsigned first = 0, second = 0, state = 0;
  // A card that left the bus has no room: the round then waits for its
  // sync, which tells the loss.
  if (GetHancQueuesInfo(device, &m_overlapped, unsigned(channelKind), &first, &second, &state) != 0 && cardLost())
    return false;
  // Signed 64-bit, as an unsigned difference would wrap for a second value below 6. With second at
  // 16, a first of 10 counts as room and 9 does not; with second at 4, even 0 does.
  return int64_t(first) >= int64_t(second) - 6;
}

void CTFEmbAudioRenderer::RenderWorker::onThreadStart() {
  m_pace.emplace();
  CTFEmbAudioRenderer& r = *m_owner;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  // 24-bit samples were widened to 32 bits by queueSamples, so their flag is cleared and the
  // encoder reads 4 bytes a sample.
  r.m_encoderFlags = r.m_format.sampleFlags == 0x80 ? 0 : r.m_format.sampleFlags;
  r.m_groupMask = groupMaskFor(r.m_format.channels);
  r.m_blocksEncoded = 0;
  r.m_started = false;
  r.m_primed = 0;
  // Prefill: the card has sound before its HANC output starts.
  while (!stopRequested() && r.m_primed <= kPrefillFrames) {
    // Block times are not looked at here, and the graph may still be paused. The limit is
    // inclusive: after one full block m_primed is 960 and the loop goes round again, so full
    // blocks prefill 1920 frames.
    EmbAudioBlock* block = r.popBlock();
    if (!block) {
      pause(1);
      continue;
    }
    r.encodeBlock(block);
    r.device->get_output_video_synch_count(&r.m_fieldCount);
  }
}

void CTFEmbAudioRenderer::RenderWorker::workCycle() {
  const Round round = m_owner->renderRound();
  // Keeps the thread from spinning with nothing to do. Waited has already spent its time on the
  // card's sync, and Encoded and Dropped go straight to the next block to work off a backlog.
  if (round == Round::Idle || round == Round::Early) pause(1);
  if (round == Round::NoSync) {
    // A card that left the bus takes no sound: the application hears of it
    // once.
    if (!stopRequested() && m_owner->firstCardLoss()) m_owner->NotifyEvent(EC_ERRORABORT, tfCardLostCode(), 0);
    pause(10);
  }
}

void CTFEmbAudioRenderer::RenderWorker::onThreadExit() {
  CTFEmbAudioRenderer& r = *m_owner;
  // Blocks left over carry times of the run that ends and must not open the next one.
  r.clearQueue();
  std::lock_guard<std::mutex> hold(r.m_encoderLock);
  if (r.m_encoder) r.m_encoder->Reset();
  HancOutputFifoControl(r.device, &r.m_overlapped, unsigned(r.channelKind), HANC_OUTPUT_STOP);
  r.m_started = false;
  m_pace.reset();
}

CTFEmbAudioRenderer::Round CTFEmbAudioRenderer::renderRound() {
  if (!hancFifoHasRoom()) {
    // While the card is full, its own frame sync paces the loop; the queue is looked at again
    // after that.
    unsigned fields = 0;
    return device->wait_output_video_synch(UPD_FMT_FRAME, &fields) == 0 ? Round::Waited : Round::NoSync;
  }
  // Blocks are timed against the stream of a running graph only: while
  // paused the stream time is not yet that of the next run.
  if (m_State != State_Running) return Round::Idle;
  REFERENCE_TIME now = 0;
  const bool clocked = streamTime(&now);
  EmbAudioBlock* block = frontBlock();
  if (!block) return Round::Idle;
  if (!clocked) now = block->start;  // no graph clock: every block is due
  // The window is 20 ms to either side. With now at 1000000, a block at 800000 is dropped, one
  // from 800001 to 1199999 is encoded, and one at 1200000 waits. Without a clock now equals the
  // block's start, which lies inside the window.
  if (block->start <= now - kLate) {
    debugPrint(16, "IDx%X EmbAudioRenderer: SAMPLES TOO LATE, dropping a block: now: %I64d st: %I64d\n",
               identityWord, now, block->start);
    delete popBlock();
    return Round::Dropped;
  }
  if (block->start >= now + kLate) return Round::Early;
  block = popBlock();
  if (!block) return Round::Idle;
  encodeBlock(block);
  // Happens once a run, after a block has been encoded, so the output has data when it starts.
  // Before stream time zero blocks are encoded but the output stays off.
  if (!m_started && now >= 0) {
    HancOutputFifoControl(device, &m_overlapped, unsigned(channelKind), HANC_OUTPUT_START);
    unsigned first = 0, second = 0, state = 0;
    GetHancQueuesInfo(device, &m_overlapped, unsigned(channelKind), &first, &second, &state);
    device->get_output_video_synch_count(&m_fieldCount);
    m_started = true;
  }
  return Round::Encoded;
}

// --- interfaces --------------------------------------------------------------------------

STDMETHODIMP CTFEmbAudioRenderer::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 2;
  // From the COM allocator, because the caller frees the array with CoTaskMemFree. On failure the
  // count goes back to 0, so that no caller walks a null array.
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  // A filter without a valid card (cardNumber -1) shows the page of card 1; settingsPath falls
  // back in the same way.
  pages->pElems[0] = EmbAudioRenderPage(cardNumber == 3 ? 3 : cardNumber == 2 ? 2 : 1);
  pages->pElems[1] = kAboutPage;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioRenderer::GetUseAVSync(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_useAVSync;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioRenderer::SetUseAVSync(BOOL on) {
  m_useAVSync = on;
  // Makes pin enumerators that are already open report themselves out of sync, so that their
  // holders start again.
  IncrementPinVersion();
  return S_OK;
}

// Accepts any number without effect: the card is fixed by the constructor.
STDMETHODIMP CTFEmbAudioRenderer::SetDevice(int) { return S_OK; }

std::string CTFEmbAudioRenderer::settingsPath() const {
  return tfSettingsPath("Render EmbAudio", cardNumber == 3 ? 3 : cardNumber == 2 ? 2 : 1, 'B');
}

STDMETHODIMP CTFEmbAudioRenderer::SaveSettings(int) { return tfSaveVersionOnly(*this, settingsPath()); }

STDMETHODIMP CTFEmbAudioRenderer::LoadSettings(int) { return tfLoadVersionOnly(*this, settingsPath()); }

STDMETHODIMP CTFEmbAudioRenderer::SetWaitStartSampleTime(BOOL on) {
  // Can be changed while stopped or paused, but not during a run.
  if (m_State == State_Running) return VFW_E_WRONG_STATE;
  m_waitStartSampleTime = on;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioRenderer::GetWaitStartSampleTime(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_waitStartSampleTime;
  return S_OK;
}

STDMETHODIMP CTFEmbAudioRenderer::SetCardProperty(int, VARIANT* value) { return value ? S_OK : E_POINTER; }

STDMETHODIMP CTFEmbAudioRenderer::QueryCardProperty(int id, VARIANT* value) {
  if (!value) return E_POINTER;
  // The result of the card's query is not passed on: the caller gets S_OK even without a device,
  // and then value is left as it was.
  if (device) device->QueryCardProperty(unsigned(id), value);
  return S_OK;
}

STDMETHODIMP CTFEmbAudioRenderer::SetAnalogCardProperty(int, VARIANT* value) { return value ? S_OK : E_POINTER; }

STDMETHODIMP CTFEmbAudioRenderer::GetAnalogCardProperty(int, VARIANT* value) { return value ? S_OK : E_POINTER; }

STDMETHODIMP CTFEmbAudioRenderer::SetConnectorProperty(int count, const ConnectorSetting* records) {
  // Support is tested before the arguments, so a card without connectors answers TF_NOT_SUPPORTED
  // even to null pointers.
  if (!m_connectorCapable) return TF_NOT_SUPPORTED;
  if (!records) return E_POINTER;
  if (count <= 0) return TF_NOT_SUPPORTED;
  return tfSetConnectorProperty(cardNumber, count, records, S_FALSE);
}

STDMETHODIMP CTFEmbAudioRenderer::GetConnectorProperty(int connector, int* count, ConnectorSetting* records) {
  if (!m_connectorCapable) return TF_NOT_SUPPORTED;
  if (!count || !records) return E_POINTER;
  return tfGetConnectorProperty(cardNumber, connector, count, records, S_FALSE);
}
