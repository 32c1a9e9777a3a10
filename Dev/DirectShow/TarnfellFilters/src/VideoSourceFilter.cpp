// The video source filter: construction, attach, mode configuration, state
// changes, control interfaces and settings. The pin is in VideoSource.cpp,
// the deck in VideoSourceDeck.cpp.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ClassTable.h"
#include "LibraryState.h"
#include "PropertyPassThrough.h"
#include "Settings.h"
#include "VideoSource.h"

namespace {

// Runs a DirectShow source filter that captures video from one input channel of a card. The
// constructor can load stored settings, then attaches the card, creates the pin and calls the bool
// SetVideoMode, which turns the mode number into a raster, a frame rate, a frame size and buffer
// ids. SetVideoMode(int) and SetVBICapture store their value and run that same configuration
// again, under the state lock and only while not streaming. m_playThrough is shared by all of
// this: it decides whether the output is switched off around changes and which frame store the
// ring uses, so it has to be loaded before attach.
const CLSID kAboutPage = TARN_GUID("e2b77ce3-3897-45b7-bde5-b148a820bcbd");

bool OneOf(int v, std::initializer_list<int> set) {
  for (int s : set)
    if (v == s) return true;
  return false;
}

// Card types on which play-through cannot be turned off; attach, SetPlayThrough and LoadSettings
// override the requested or stored value for them.
bool PlayThroughForced(int type) { return OneOf(type, {22, 23, 24, 30, 31, 32}); }

}  // namespace

// phr receives S_FALSE for a card outside 1 to 3, or the error of the settings, attach, pin or
// mode step. Those steps run only while hr is still S_OK, so after an early failure the object
// exists without a pin, which is why the other methods test m_pin.
CTFVideoSource::CTFVideoSource(LPCTSTR name, LPUNKNOWN outer, HRESULT* phr, int card, int channel,
                               REFCLSID clsid)
    : CSource(name, outer, clsid, phr),
      TFFilterMix(name, g_tfLibrary.factory),
      m_rgbSubtype(MEDIASUBTYPE_RGB32),
      m_preferred(MEDIASUBTYPE_V210) {
  HRESULT hr = S_OK;
  m_clock = new CTFRefClock(nullptr, &hr, m_factory);
  // The filter's own reference, given back at the end of the destructor; a client that still holds
  // the clock keeps it alive beyond the filter.
  m_clock->NonDelegatingAddRef();
  hr = S_OK;
  identityWord = 0x11000000;
  cardNumber = -1;
  syncEmbAudio = TRUE;
  // Only 2 selects channel B; every other value, 0 included, means channel A.
  if (channel == 2) {
    identityWord |= tfidentity::kChannelB;
    channelKind = kInputChannelB;
  } else {
    identityWord |= tfidentity::kChannelA;
    channelKind = kInputChannelA;
  }
  if (card >= 1 && card <= 3) {
    identityWord |= tfidentity::Card(card);
    cardNumber = card;
  } else {
    // cardNumber stays -1 here, which SaveSettings and LoadSettings take as having no card.
    hr = S_FALSE;
  }
  if (device && hr == S_OK) {
    // The settings are read before attach because attach acts on m_playThrough when it handles the
    // output and picks the frame store. An answer of -1 skips the loading.
    int automatic = -1;
    GetAutoSetting(&automatic);
    if (automatic != -1) hr = LoadSettings(0);
    if (hr == S_OK && !attach(card, FALSE)) hr = HRESULT(0x80040274);
    m_generateRGB = m_rgbSupported;
  }
  {
    // RegCreateKeyExA makes the root key if it is missing, so the open below can find it on a
    // first start. A value of 0 leaves the priority alone; another value applies to the whole host
    // process, not just to this filter.
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kTFSettingsRoot, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
      TFSettingsKey settings;
      int priority = 0;
      if (settings.open(kTFSettingsRoot)) settings.readInt("DSAppPriorityClass", 0, &priority);
      RegCloseKey(key);
      if (priority != 0) SetPriorityClass(GetCurrentProcess(), DWORD(priority));
    }
  }
  if (device && hr == S_OK) {
    HRESULT pinResult = S_OK;
    // The pin must exist before the mode is configured, since SetVideoMode hands it the capture
    // rectangle and has it rebuild its buffers. The false argument leaves the card's formats as
    // they are.
    m_pin = new CVideoStream(&pinResult, this);  // CSourceStream adds itself as the only pin
    if (FAILED(pinResult)) hr = pinResult;
    if (hr == S_OK) {
      hr = SetVideoMode(false);
      if (hr == S_OK) m_pin->setCaptureRect(rectInForce());
    }
  }
  m_timecodeRate = 25;
  // A card that leaves the bus while the graph holds the capture paused is
  // noticed by the card clock, whose field waits go on.
  m_clock->setLossHandler([this] {
    if (m_inGraphRun && firstCardLoss()) NotifyEvent(EC_ERRORABORT, tfCardLostCode(), 0);
  });
  if (phr) *phr = hr;
}

CTFVideoSource::~CTFVideoSource() {
  // The handler captures this, and the clock can outlive the filter through outside references, so
  // it is removed before anything else goes.
  if (m_clock) m_clock->setLossHandler(nullptr);
  closeDeck();
  // Waits at most 500 times 10 ms, about five seconds, and then carries on whatever the state is.
  for (int i = 0; i < 500 && m_State != State_Stopped; ++i) Sleep(10);
  setDropSink(nullptr);
  if (device && cardNumber > 0) {
    unsigned off = 0, on = 1;
    // The output is off while the ring's buffers are overwritten and comes back on afterwards, so
    // it does not show them half written.
    const bool through = m_playThroughSupported && m_playThrough;
    if (through) device->set_output_video(&off);
    fillBlackBuffers();
    // The input's flip back to none (the output's flip is the renderer's).
    if (device->has_vertical_flip(cardNumber)) tfWriteCardProperty(device, CARD_PROPERTY_SETTINGS_APPLY, 0);
    if (through) device->set_output_video(&on);
  }
  // The pin goes first: its worker reads the card through this device.
  delete m_pin;
  m_pin = nullptr;
  TFFilterMix::detach();
  if (m_deckDevice) {
    m_deckDevice->device_detach();
    LoomsetDestroy(m_deckDevice);
    m_deckDevice = nullptr;
  }
  if (m_clock) m_clock->NonDelegatingRelease();
}

STDMETHODIMP CTFVideoSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_ITFVideoSourceControl) return GetInterface(static_cast<ITFVideoSourceControl*>(this), ppv);
  if (riid == IID_ITFFilterControl) return GetInterface(static_cast<ITFFilterControl*>(this), ppv);
  if (riid == IID_ITFPropertiesControl) return GetInterface(static_cast<ITFPropertiesControl*>(this), ppv);
  if (riid == IID_ITFDropControl) return GetInterface(static_cast<ITFDropControl*>(this), ppv);
  if (riid == IID_ITFStreamControl) return GetInterface(static_cast<ITFStreamControl*>(this), ppv);
  if (riid == IID_IAMExtDevice) return GetInterface(static_cast<IAMExtDevice*>(this), ppv);
  if (riid == IID_IAMExtTransport) return GetInterface(static_cast<IAMExtTransport*>(this), ppv);
  if (riid == IID_IAMTimecodeReader) return GetInterface(static_cast<IAMTimecodeReader*>(this), ppv);
  // The clock answers for itself and counts its own references; if there is none, the base class
  // takes the request.
  if (riid == IID_IReferenceClock && m_clock) return m_clock->NonDelegatingQueryInterface(riid, ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

// After the base attach this reads what the card type can do and sets the flags that offers,
// memoryFormatOf and the bool SetVideoMode rely on. Only a failed base attach returns false.
bool CTFVideoSource::attach(int card, int programInputFormat) {
  if (!TFFilterMix::attach(card, TRUE)) return false;
  m_connectorRouting = OneOf(cardType, {9, 13, 17, 18, 19, 21});
  // The device object's input channel is this filter's, on every card.
  if (int(tfReadCardProperty(device, VIDEO_INPUT_CHANNEL)) != channelKind) {
    tfWriteCardProperty(device, VIDEO_INPUT_CHANNEL, uint32_t(channelKind));
    // On cards with connector routing the card's answer wins, so channelKind may end up different
    // from what the constructor asked for.
    if (m_connectorRouting) channelKind = int32_t(tfReadCardProperty(device, VIDEO_INPUT_CHANNEL));
  }
  if (m_connectorRouting) {
    const uint32_t output = channelKind == kInputChannelB ? 1 : 0;
    if (tfReadCardProperty(device, VIDEO_OUTPUT_CHANNEL) != output)
      tfWriteCardProperty(device, VIDEO_OUTPUT_CHANNEL, output);
  }
  m_playThroughSupported = cardType != 18;
  tfIdentifyClient(device);
  if (PlayThroughForced(cardType)) m_playThrough = TRUE;
  unsigned off = 0;
  if (m_playThroughSupported && m_playThrough) device->set_output_video(&off);
  // The constructor passes FALSE, so on that path the input memory format stays untouched until
  // SetVideoMode(true) programs it.
  if (programInputFormat) {
    tfWriteCardProperty(device, VIDEO_INPUT_MEMORY_FORMAT, MEM_FMT_ARGB_PC);
    tfReadCardProperty(device, VIDEO_INPUT_MEMORY_FORMAT);
  }
  m_rgbSupported = supportsMemoryFormat(MEM_FMT_ARGB_PC);
  if (m_playThroughSupported && m_playThrough && programInputFormat) device->set_output_video(&off);
  // -1 means no mode has been chosen yet, so the card is asked. A value of 32 or more from the
  // input leads to the output's format, and the same from the output leads to mode 1: an input
  // reporting 40 with an output at 0 gives mode 0.
  if (m_videoMode.load() == -1) {
    unsigned mode = VID_INVALID;
    device->get_video_input_format(&mode);
    if (mode >= 32) device->get_video_output_format(&mode);
    if (mode >= 32) mode = 1;
    m_videoMode = int(mode);
  }
  m_rgbSubtype =
      OneOf(cardType, {6, 11, 12, 13, 17, 18, 20, 21, 22, 23, 24}) ? MEDIASUBTYPE_ARGB32 : MEDIASUBTYPE_RGB32;
  // Four types are the base and YUY2 and UYVY add two each, so a card with both has eight.
  m_mediaTypeCount = 4;
  m_vbiSupported = OneOf(cardType, {13, 17, 18, 20, 21});
  m_yuy2 = supportsMemoryFormat(MEM_FMT_LS8);
  m_uyvy = supportsMemoryFormat(MEM_FMT_2VUY);
  if (m_yuy2) m_mediaTypeCount += 2;
  if (m_uyvy) m_mediaTypeCount += 2;
  // YUY2 is preferred, then UYVY, and RGB only when the card has neither.
  m_preferred = m_yuy2 ? MEDIASUBTYPE_YUY2 : m_uyvy ? MEDIASUBTYPE_UYVY : m_rgbSubtype;
  if (tfReadCardProperty(device, CARD_PROPERTY_INPUT_CHANNEL_FLAGS) != 0)
    tfWriteCardProperty(device, CARD_PROPERTY_INPUT_CHANNEL_FLAGS, 0);
  selectFramestore();
  return true;
}

// The newest family keeps a frame store per channel, and the card's
// transfers from the host always go to an output's store. With play-through
// the output shows the ring's buffers by their ids, so the output's store is
// chained behind the input's (the framestore engine with pairing): one
// numbering, and the ring can be filled from the host. Without it the
// output keeps its own store and numbering, which a renderer on the card
// uses; the input's store is laid out from the card's start.
bool CTFVideoSource::ringSharesOutputStore() const {
  return newestFamily() && m_playThroughSupported && m_playThrough;
}

void CTFVideoSource::selectFramestore() {
  if (!device || !ringSharesOutputStore()) return;
  unsigned engine = FRAMESTORE;
  device->set_video_engine(&engine);
}

// There is no failure value: an unknown subtype, or YUY2 or UYVY on a card without it, comes back
// as MEM_FMT_VUYA. Code that needs a yes or no has to ask offers.
int CTFVideoSource::memoryFormatOf(const GUID& subtype) const {
  if (subtype == m_rgbSubtype) return MEM_FMT_ARGB_PC;
  if (subtype == MEDIASUBTYPE_V210) return MEM_FMT_V210;
  if (subtype == MEDIASUBTYPE_YUY2 && m_yuy2) return MEM_FMT_LS8;
  if (subtype == MEDIASUBTYPE_UYVY && m_uyvy) return MEM_FMT_2VUY;
  return MEM_FMT_VUYA;
}

// The RGB answer follows m_generateRGB, which SetGenerateRGB can change at run time, so it may
// differ between two calls.
bool CTFVideoSource::offers(const GUID& subtype) const {
  if (subtype == MEDIASUBTYPE_V210) return true;
  if (subtype == MEDIASUBTYPE_YUY2) return m_yuy2;
  if (subtype == MEDIASUBTYPE_UYVY) return m_uyvy;
  if (subtype == m_rgbSubtype) return m_generateRGB.load();
  return false;
}

// Right and bottom are exclusive: in a 720 by 576 frame, {0, 0, 720, 576} fits and a right edge of
// 721 does not. The all-zero rectangle fails here because left must be below right, so callers
// test for it first.
bool CTFVideoSource::rectFits(const RECT& r) const {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && r.right <= m_width &&
         r.bottom <= m_height;
}

RECT CTFVideoSource::rectInForce() const {
  // All zeros stands for the whole frame. m_rect itself is not altered, so a rectangle that does
  // not fit one mode is in force again once a mode fits it.
  if (m_rect.left == 0 && m_rect.top == 0 && m_rect.right == 0 && m_rect.bottom == 0) return m_rect;
  // A rectangle that does not fit this mode (a stored one, or one set under
  // another mode) means the whole frame.
  return rectFits(m_rect) ? m_rect : RECT{0, 0, 0, 0};
}

// Depends on the frame size, ring start and black id that SetVideoMode works out, and does nothing
// while the frame size is still 0.
void CTFVideoSource::fillBlackBuffers() {
  if (!device || m_frameSize == 0) return;
  // On the newest family these ids name the output's buffers unless the
  // stores are chained: a renderer's frames, left alone.
  if (newestFamily() && !ringSharesOutputStore()) return;
  const int format = preferredMemoryFormat();
  std::vector<BYTE> black(m_frameSize, 0);
  if (format == MEM_FMT_LS8 || format == MEM_FMT_2VUY) {
    // Black is luma 16 and chroma 128. LS8 has the luma byte first and 2VUY the chroma byte first,
    // so the two values swap places.
    const BYTE a = format == MEM_FMT_LS8 ? 16 : 128, b = format == MEM_FMT_LS8 ? 128 : 16;
    // The i + 1 test keeps the second write inside the vector if the size is odd; the last byte
    // then stays 0.
    for (size_t i = 0; i + 1 < black.size(); i += 2) {
      black[i] = a;
      black[i + 1] = b;
    }
  } else if (format == MEM_FMT_V210) {
    const BYTE pattern[8] = {0x00, 0x02, 0x01, 0x20, 0x40, 0x00, 0x08, 0x04};
    for (size_t i = 0; i < black.size(); ++i) black[i] = pattern[i % 8];
  }
  // With a ring of four starting at 16 this writes ids 16 to 19, and the line after it writes the
  // black buffer, 21. Id 20 is left as it is.
  for (int i = 0; i < m_ringSize; ++i)
    device->system_buffer_write_ex(black.data(), m_frameSize, nullptr, unsigned(m_firstRingId + i), 0);
  device->system_buffer_write_ex(black.data(), m_frameSize, nullptr, unsigned(m_blackId), 0);
}

// Configures everything that follows from m_videoMode. With apply false only the filter's own
// numbers, the clock and the pin are set up; with apply true the card's formats are programmed and
// the buffers blackened as well. Callers set m_videoMode first.
HRESULT CTFVideoSource::SetVideoMode(bool apply) {
  const bool through = m_playThroughSupported && m_playThrough;
  unsigned off = 0, on = 1;
  if (through && device) {
    device->set_output_video(&off);
    Sleep(40);
  }
  const int mode = m_videoMode.load();
  const TFVideoModeRow row = tfVideoModeRow(mode);
  m_width = row.width;
  m_height = row.height;
  m_vbiLines = mode == 0 ? 32 : mode == 1 ? 19 : 0;
  m_framesPerSecond = 0;
  // The clock stands at rate 0 while numerator and denominator change, and then gets the new
  // quotient; 30000 over 1001 would give about 29.97 frames a second.
  m_clock->SetRate(0);
  m_rateNumerator = row.numerator;
  m_rateDenominator = row.denominator;
  m_earlyMs = row.earlyMs;
  m_timecodeRate = row.timecodeRate;
  m_framesPerSecond = double(m_rateNumerator) / double(m_rateDenominator);
  m_clock->SetRate(m_framesPerSecond);
  if (!m_vbiSupported) m_vbiLines = 0;
  const int format = preferredMemoryFormat();
  m_clock->configure(cardNumber, mode, channelKind, apply ? 1 : 0);
  HRESULT hr = S_OK;
  // The || stops before an unlisted mode reaches the card. A failure is only recorded in hr, so
  // control still arrives at the end, where the output is switched on again.
  if (apply) {
    // A mode the card does not list is refused like one it does not take.
    if (!supportsVideoMode(mode) || setInputMemoryFormat(0, format) != 0) hr = E_FAIL;
    selectFramestore();
    if (hr == S_OK && through && setOutputFormat(mode, format) != 0) hr = E_FAIL;
  }
  if (device) {
    unsigned fields = 0;
    if (through)
      device->wait_output_video_synch(UPD_FMT_FRAME, &fields);
    else
      Sleep(40);
  }
  // m_videoMode can be changed by another thread during the waits above; the numbers worked out
  // here would then belong to the old mode, so the call fails.
  if (m_videoMode.load() != mode) hr = E_FAIL;
  if (hr == S_OK) {
    unsigned count = 0;
    if (!device || device->render_buffer_count(&count) != 0) hr = E_FAIL;
    if (hr == S_OK) {
      // A negative answer is clamped to 0, which also turns fillBlackBuffers into a no-op instead
      // of asking for a huge vector.
      m_frameSize = uint32_t(std::max(0, LoomsetGolden(unsigned(mode), unsigned(format), UPD_FMT_FRAME)));
      // The ring's place depends on card type and channel. Types 13 and 17 use 16 to 19 for
      // channel A with black at 21, and 24 to 27 for B with black at 29. The last case starts
      // halfway through the card's buffers, so a count of 32 gives 16.
      m_ringSize = 4;
      if (cardType == 13 || cardType == 17)
        m_firstRingId = channelKind == kInputChannelB ? 24 : 16;
      else if (cardType == 18)
        m_firstRingId = channelKind == kInputChannelB ? 16 : 0;
      else if (cardType == 20)
        m_firstRingId = 20;
      else if (newestFamily())
        m_firstRingId = 0;
      else
        m_firstRingId = int(count / 2);
      m_blackId = m_firstRingId + 5;
      if (apply) {
        if (device->has_vertical_flip(cardNumber)) tfWriteCardProperty(device, CARD_PROPERTY_SETTINGS_APPLY, 0);
        fillBlackBuffers();
      }
      if (through) device->render_buffer_update(0);
      // The buffers are rebuilt only now, when frame size, ring ids and rectangle all belong to
      // the new mode.
      if (m_pin) {
        m_pin->setCaptureRect(rectInForce());
        m_pin->rebuildBuffers();
      }
    }
  }
  if (apply && device) device->set_output_video(&on);
  if (hr == S_OK && m_pin) m_pin->setCaptureRect(rectInForce());
  return hr;
}

// --- state --------------------------------------------------------------------------------

STDMETHODIMP CTFVideoSource::Stop() {
  // Cleared before the base class stops the pin, so a card lost during the stop no longer raises
  // EC_ERRORABORT through the clock's handler.
  m_inGraphRun = false;
  return CSource::Stop();
}

STDMETHODIMP CTFVideoSource::Pause() {
  CAutoLock hold(pStateLock());
  m_inGraphRun = true;
  const FILTER_STATE previous = m_State;
  HRESULT hr = CBaseFilter::Pause();
  // From Stopped the base class has done all that is needed; only the step from Running to Paused
  // goes on to the flush below.
  if (previous == State_Paused || FAILED(hr)) return hr;
  if (previous == State_Running && m_pin) {
    // The order matters. Starting the flush first releases a worker blocked downstream, then the
    // queued frames are dropped and the worker is told to pause. The flush ends only after the
    // delivery loop has been left, or an old frame could follow it. The worker is restarted even
    // if ending the flush failed.
    m_pin->DeliverBeginFlush();
    m_pin->dropCaptured();
    if (m_pin->threadExists()) m_pin->pauseCommand();
    m_pin->waitDeliveryLoopLeft();
    hr = m_pin->DeliverEndFlush();
    m_pin->restartWorker();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

STDMETHODIMP CTFVideoSource::Run(REFERENCE_TIME start) {
  CAutoLock hold(pStateLock());
  if (m_State == State_Running) return S_OK;
  // From Stopped, CBaseFilter::Run calls Pause first, which takes the same lock again on this
  // thread; the critical section allows that. The pin's worker gets its run command afterwards.
  HRESULT hr = CBaseFilter::Run(start);
  if (m_pin && m_pin->threadExists()) m_pin->runCommand();
  return hr;
}

// --- ISpecifyPropertyPages ------------------------------------------------------------------

STDMETHODIMP CTFVideoSource::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  // The count stays 0 until both entries are filled, so a failed allocation leaves an empty list.
  // The caller frees the array with CoTaskMemFree.
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  const int card = cardNumber >= 1 && cardNumber <= 3 ? cardNumber : 1;
  const char channel = channelKind == kInputChannelB ? 'B' : 'A';
  // A default for when no row matches; the loop replaces it with the page for this card and
  // channel.
  pages->pElems[0] = kTFClassTable[8].clsid;  // C1ChA
  for (const TFClassRow& row : kTFClassTable)
    if (row.page && row.family == TFFamily::kVideoSource && row.card == card && row.channel == channel)
      pages->pElems[0] = row.clsid;
  pages->pElems[1] = kAboutPage;
  pages->cElems = 2;
  return S_OK;
}

// --- ITFVideoSourceControl ----------------------------------------------------------------

STDMETHODIMP CTFVideoSource::GetVideoMode(int* mode) {
  // Answers with the card's current input format, not with m_videoMode.
  if (!mode) return E_POINTER;
  *mode = int(tfReadCardProperty(device, VIDEO_INPUT_FORMAT));
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetVideoMode(int mode) {
  CAutoLock hold(pStateLock());
  if (streaming()) return VFW_E_WRONG_STATE;
  // A mode without a raster would leave the pin with no type to offer.
  if (tfVideoModeRow(mode).width == 0) return E_INVALIDARG;
  const int previous = m_videoMode.exchange(mode);
  // Asking for the mode already set succeeds without touching the card.
  if (previous == mode) return S_OK;
  HRESULT hr = SetVideoMode(true);
  // The old mode is put back and configured again, but the caller still gets the error of the mode
  // it asked for.
  if (FAILED(hr)) {
    m_videoMode = previous;
    SetVideoMode(true);
  }
  return hr;
}

STDMETHODIMP CTFVideoSource::GetPlayThrough(BOOL* on) {
  if (!on) return E_POINTER;
  if (!m_playThroughSupported) m_playThrough = FALSE;
  *on = m_playThroughSupported ? m_playThrough : FALSE;
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetPlayThrough(BOOL on) {
  // 50 is a positive value, so SUCCEEDED accepts it; a caller has to compare with S_OK to notice
  // the refusal.
  if (!m_playThroughSupported) {
    m_playThrough = FALSE;
    return 50;
  }
  // Only the flag changes here; the output and the card's formats follow at the next mode
  // configuration.
  m_playThrough = PlayThroughForced(cardType) ? TRUE : on;
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetGenerateRGB(BOOL on) {
  if (m_rgbSupported) m_generateRGB = on != FALSE;
  return S_OK;
}

STDMETHODIMP CTFVideoSource::GetGenerateRGB(BOOL* supported, BOOL* on) {
  if (!supported || !on) return E_POINTER;
  *supported = m_rgbSupported;
  if (m_rgbSupported) *on = m_generateRGB.load();
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetCaptureRect(const RECT* rect) {
  CAutoLock hold(pStateLock());
  if (streaming()) return VFW_E_WRONG_STATE;
  // A null pointer and an all-zero rectangle both mean the whole frame, and neither is checked
  // against the raster.
  if (!rect || (rect->left == 0 && rect->top == 0 && rect->right == 0 && rect->bottom == 0)) {
    m_rect = RECT{0, 0, 0, 0};
  } else {
    if (!rectFits(*rect)) return E_INVALIDARG;
    m_rect = *rect;
  }
  if (m_pin) m_pin->setCaptureRect(rectInForce());
  return S_OK;
}

STDMETHODIMP CTFVideoSource::GetCaptureRect(RECT* rect, BOOL* editable) {
  // Returns the rectangle as stored, which may differ from the one in force if it does not fit the
  // current mode.
  if (!rect) return E_POINTER;
  *rect = m_rect;
  if (editable) *editable = !streaming();
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetDurationLimit(ULONGLONG frames, ULONGLONG* audioSamples) {
  // Worked out before the state check, so the sample count is filled in even when S_FALSE follows.
  // It multiplies before dividing and drops the remainder: 30 frames at 30000 over 1001 give 48048
  // samples, and a single frame gives 1601.
  if (audioSamples && m_rateNumerator != 0)
    *audioSamples = frames * ULONGLONG(m_rateDenominator) * 48000ull / ULONGLONG(m_rateNumerator);
  if (m_State != State_Stopped) return S_FALSE;
  if (m_pin) m_pin->setDurationLimit(frames);
  return S_OK;
}

STDMETHODIMP CTFVideoSource::GetDurationLimit(ULONGLONG* frames) {
  if (!frames) return E_POINTER;
  *frames = m_pin ? m_pin->durationLimit() : 0;
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetReservedFlag(BOOL on) {
  CAutoLock hold(pStateLock());
  if (m_State != State_Stopped) return S_FALSE;
  m_reservedFlag = on;
  SetVideoMode(true);
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetVBICapture(BOOL on) {
  CAutoLock hold(pStateLock());
  // Lack of support is reported before the streaming check, so such a card gives the same answer
  // in every state.
  if (!m_vbiSupported) return 50;
  if (streaming()) return VFW_E_WRONG_STATE;
  m_vbiOn = on != FALSE;
  return SetVideoMode(true);
}

STDMETHODIMP CTFVideoSource::GetVBICapture(BOOL* supported, BOOL* on) {
  if (!supported || !on) return E_POINTER;
  *supported = m_vbiSupported;
  *on = m_vbiSupported && m_vbiOn.load();
  return S_OK;
}

STDMETHODIMP CTFVideoSource::GetCaptureVBI(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_vbiSupported && m_vbiOn.load();
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetCaptureVBI(BOOL on) { return SetVBICapture(on); }

STDMETHODIMP CTFVideoSource::GetSyncEmbAudio(BOOL* on) {
  if (!on) return E_POINTER;
  *on = syncEmbAudio;
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetSyncEmbAudio(BOOL on) {
  syncEmbAudio = on;
  return S_OK;
}

// --- ITFFilterControl ------------------------------------------------------------------------

STDMETHODIMP CTFVideoSource::GetUseAVSync(BOOL* on) {
  if (!on) return E_POINTER;
  *on = m_useAVSync;
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetUseAVSync(BOOL on) {
  m_useAVSync = on;
  return S_OK;
}

std::string CTFVideoSource::settingsPath() const {
  return tfSettingsPath("Capture Video", cardNumber >= 1 && cardNumber <= 3 ? cardNumber : 1,
                        channelKind == kInputChannelB ? 'B' : 'A');
}

STDMETHODIMP CTFVideoSource::SaveSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  TFSettingsKey key;
  if (key.open(settingsPath())) {
    key.writeInt("Version", 904);
    key.writeInt("PlayThrough", m_playThrough ? 1 : 0);
    key.writeInt("GenerateRGB", m_generateRGB.load() ? 1 : 0);
    key.writeInt("CaptureVBI", m_vbiOn.load() ? 1 : 0);
    key.writeInt("CaptureRect top", int(m_rect.top));
    key.writeInt("CaptureRect left", int(m_rect.left));
    key.writeInt("CaptureRect bottom", int(m_rect.bottom));
    key.writeInt("CaptureRect right", int(m_rect.right));
  }
  return S_OK;
}

STDMETHODIMP CTFVideoSource::LoadSettings(int) {
  if (cardNumber == -1) return S_FALSE;
  TFSettingsKey key;
  if (!key.open(settingsPath())) return E_FAIL;
  // The constructor calls this before attach, when the type may still be 0; without it the forced
  // play-through below would not be recognised.
  if (device && cardType == 0) cardType = device->has_video_cardtype(cardNumber);
  int rgb = 0, top = 0, left = 0, bottom = 0, right = 0, through = 0, vbi = 0;
  key.readInt("GenerateRGB", 0, &rgb);
  key.readInt("CaptureRect top", 0, &top);
  key.readInt("CaptureRect left", 0, &left);
  key.readInt("CaptureRect bottom", 0, &bottom);
  key.readInt("CaptureRect right", 0, &right);
  key.readInt("PlayThrough", 0, &through);
  key.readInt("CaptureVBI", 0, &vbi);
  m_generateRGB = rgb != 0;
  // Only stored: the next mode configuration checks it against the frame.
  m_rect = RECT{left, top, right, bottom};
  m_playThrough = through != 0 || PlayThroughForced(cardType);
  m_vbiOn = vbi != 0;
  return S_OK;
}

// --- ITFPropertiesControl -----------------------------------------------------------------

STDMETHODIMP CTFVideoSource::SetCardProperty(int id, VARIANT* value) {
  // The filter programs its input channel itself.
  return tfPassSetCardProperty(device, id, value, VIDEO_INPUT_CHANNEL);
}

STDMETHODIMP CTFVideoSource::QueryCardProperty(int id, VARIANT* value) {
  return tfPassQueryCardProperty(device, id, value);
}

STDMETHODIMP CTFVideoSource::SetAnalogCardProperty(int id, VARIANT* value) {
  // streaming is handed over as a function, so the helper can ask for the state at the moment it
  // needs it.
  return tfPassSetAnalogCardProperty(device, id, value, [this] { return streaming(); }, S_OK);
}

STDMETHODIMP CTFVideoSource::GetAnalogCardProperty(int id, VARIANT* value) {
  return tfPassGetAnalogCardProperty(device, id, value);
}

STDMETHODIMP CTFVideoSource::SetConnectorProperty(int count, const ConnectorSetting* records) {
  return tfPassSetConnectorProperty(m_connectorRouting, cardNumber, count, records);
}

STDMETHODIMP CTFVideoSource::GetConnectorProperty(int connector, int* count, ConnectorSetting* records) {
  return tfPassGetConnectorProperty(m_connectorRouting, cardNumber, connector, count, records);
}

STDMETHODIMP CTFVideoSource::GetTimeCode(LONGLONG* frame, DWORD* timecode, int, DWORD* timecode2, int,
                                         DWORD* timecode3, int) {
  // All four pointers are required, while the three int arguments are ignored. Without a pin the
  // result is S_FALSE and nothing is written.
  if (!frame || !timecode || !timecode2 || !timecode3) return E_POINTER;
  return m_pin ? m_pin->takeTimeCode(frame, timecode, timecode2, timecode3) : S_FALSE;
}
