/*
 * Builds and runs the DirectShow graphs behind preview and DV recording. Activating the recorder
 * runs a preview graph; preparing replaces it with a record graph that encodes to an AVI file and
 * still feeds the preview; stopping tears that down and returns to preview. Both graphs start from
 * the same chain: video source, then a colour converter. One graph exists at a time in m_graph,
 * and the preview window lets go of its renderer before that graph is released. The host polls
 * serviceRecord for the end of a limited recording or a dropped frame.
 */
#include "RecorderDV.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ConfigDialog.h"

namespace {

// The first pin of the filter in that direction that is not connected yet.
HRESULT findPin(IBaseFilter* filter, PIN_DIRECTION direction, IPin** pin) {
  *pin = nullptr;
  if (filter == nullptr) return E_POINTER;
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) return E_FAIL;
  IPin* candidate = nullptr;
  // The pin that is chosen keeps the reference from Next for the caller, and setting *pin ends the
  // loop. Each rejected candidate is released below.
  while (*pin == nullptr && pins->Next(1, &candidate, nullptr) == S_OK) {
    PIN_DIRECTION d;
    IPin* peer = nullptr;
    // A connected pin succeeds here and hands back its peer with a reference, which is why peer is
    // released further down.
    if (SUCCEEDED(candidate->QueryDirection(&d)) && d == direction &&
        candidate->ConnectedTo(&peer) == VFW_E_NOT_CONNECTED) {
      *pin = candidate;
      continue;
    }
    if (peer) peer->Release();
    candidate->Release();
  }
  pins->Release();
  return *pin ? S_OK : E_FAIL;
}

// Connects the free output of one filter to the free input of another,
// pin to pin, letting them agree the type.
HRESULT connectFree(IBaseFilter* from, IBaseFilter* to) {
  IPin* out = nullptr;
  IPin* in = nullptr;
  HRESULT hr = findPin(from, PINDIR_OUTPUT, &out);
  if (SUCCEEDED(hr)) hr = findPin(to, PINDIR_INPUT, &in);
  if (SUCCEEDED(hr)) hr = out->Connect(in, nullptr);
  if (out) out->Release();
  if (in) in->Release();
  return hr;
}

// Gives a new reference that the caller must release. A null object and a missing interface both
// give null, so one test covers both and lookups can be chained.
template <class T>
T* query(IUnknown* object, const IID& iid) {
  T* out = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&out)))) return nullptr;
  return out;
}

// Clears the caller's pointer as well, so cleanup paths can call it on pointers that were never
// set or are already released.
template <class T>
void release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// Writes one failed step to the debugger output. The number is a fixed tag from the caller, so tag
// 938 with E_FAIL shows as "938: 0x80004005". Widening character by character works because the
// text is plain ASCII.
void traceFailure(int line, HRESULT hr) {
  char text[64];
  std::snprintf(text, sizeof text, "..\\PrRecorderDV(%d: 0x%08x\n", line, unsigned(hr));
  const std::string narrow(text);
  const std::u16string wide(narrow.begin(), narrow.end());
  OutputDebugStringW(reinterpret_cast<LPCWSTR>(wide.c_str()));
}

}  // namespace

// ---- the claim ----

CardClaim::CardClaim() {
  // A named block of four bytes backed by the paging file, holding the id of the claiming thread.
  // If a step fails, its member stays null, and the later steps and the destructor skip it.
  m_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "PPRO2 DV");
  if (m_mapping) m_view = MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, 4);
  if (m_view) {
    const DWORD id = GetCurrentThreadId();
    memcpy(m_view, &id, 4);
  }
}

// The view goes before the mapping. The name disappears when the last handle to it is closed.
CardClaim::~CardClaim() {
  if (m_view) UnmapViewOfFile(m_view);
  if (m_mapping) CloseHandle(m_mapping);
}

// The claim is held just while the source filter is being created and ends on return. The caller
// owns the one reference to the filter; null means creation failed.
IBaseFilter* createClaimedVideoSource() {
  CardClaim claim;
  IBaseFilter* filter = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TarnVideoSourceDV, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void**>(&filter))))
    return nullptr;
  return filter;
}

// Picks the card's video mode from the project's format. Rates above 10000 are first divided by
// ten: 29970 becomes 2997, which at 720 by 480 gives 1, and 25000 becomes 2500, which at 720 by
// 576 gives 0. Anything unmatched gives -1, and the source chain is then not built.
int videoModeForFormat(int32_t rate, int32_t width, int32_t height) {
  if (rate > 10000) rate /= 10;
  if (width == 720 && (height == 486 || height == 480) && (rate == 2997 || rate == 3000)) return 1;
  if (width == 720 && height == 576 && (rate == 25 || rate == 600 || rate == 2500)) return 0;
  return -1;
}

// ---- preview window ----

LRESULT CPrRecorderDV::CPreviewWindowDV::onSize(WPARAM, LPARAM) {
  // There is no control until a renderer is attached, and a resize before that has nothing to
  // position.
  if (m_control == nullptr) return 0;
  RECT client{};
  GetClientRect(m_window, &client);
  // A null source rectangle leaves the source area alone; the picture is fitted to the whole
  // client area.
  m_control->SetVideoPosition(nullptr, &client);
  return 1;
}

LRESULT CPrRecorderDV::CPreviewWindowDV::onDisplayChange(WPARAM, LPARAM) {
  if (m_control == nullptr) return 0;
  m_control->DisplayModeChanged();
  return 1;
}

// Hooks the window, sets up the renderer and connects output to it. The renderer must already be
// in the graph under this name, as buildSourceChain leaves it. Each step runs only if the one
// before succeeded. The caller keeps its reference to output and undoes a partial attach with
// detachRenderer.
HRESULT CPrRecorderDV::CPreviewWindowDV::attachRenderer(IPin* output) {
  subclass();
  IBaseFilter* renderer = m_dv->filterNamed(u"Video Renderer");
  if (renderer == nullptr || output == nullptr) {
    release(renderer);
    return E_FAIL;
  }
  HRESULT hr = E_FAIL;
  if (auto* config = query<IVMRFilterConfig9>(renderer, IID_IVMRFilterConfig9)) {
    // Windowless mode has to be chosen before the renderer's pins are connected, and the
    // windowless control queried below is available only in that mode.
    hr = config->SetRenderingMode(VMR9Mode_Windowless);
    if (FAILED(hr)) traceFailure(938, hr);
    if (SUCCEEDED(hr)) {
      hr = config->SetNumberOfStreams(1);
      if (FAILED(hr)) traceFailure(939, hr);
    }
    if (SUCCEEDED(hr)) {
      hr = config->SetRenderingPrefs(1);
      if (FAILED(hr)) traceFailure(940, hr);
    }
    config->Release();
  }
  if (SUCCEEDED(hr)) {
    // A control left from an earlier attach is let go before it is replaced.
    release(m_control);
    m_control = query<IVMRWindowlessControl9>(renderer, IID_IVMRWindowlessControl9);
    hr = m_control ? m_control->SetVideoClippingWindow(m_window) : E_FAIL;
    if (FAILED(hr)) traceFailure(945, hr);
    if (SUCCEEDED(hr)) {
      hr = m_control->SetBorderColor(0);
      if (FAILED(hr)) traceFailure(946, hr);
    }
  }
  IPin* input = nullptr;
  if (SUCCEEDED(hr)) hr = findPin(renderer, PINDIR_INPUT, &input);
  if (SUCCEEDED(hr)) hr = output->Connect(input, nullptr);
  release(input);
  renderer->Release();
  return SUCCEEDED(hr) ? S_OK : E_FAIL;
}

// May be called at any time, also after a failed attach: the release skips null and unsubclass
// returns if nothing is hooked.
void CPrRecorderDV::CPreviewWindowDV::detachRenderer() {
  release(m_control);
  unsubclass();
}

// ---- recorder ----

CPrRecorderDV::~CPrRecorderDV() { dropGraph(); }

// The result can be null when the host gives no memory, so users of m_preview test it.
CPrRecorder::CPreviewWindow* CPrRecorderDV::createPreviewWindow() {
  return new CPreviewWindowDV(this, m_open.display.window);
}

// The preview releases its control on the renderer before the graph goes. The event handle belongs
// to the graph, so it is forgotten here and not closed.
void CPrRecorderDV::dropGraph() {
  if (auto* preview = static_cast<CPreviewWindowDV*>(m_preview)) preview->detachRenderer();
  release(m_graph);
  m_graphEvent = nullptr;
}

// The caller must release the filter. Null covers both a missing graph and an unknown name.
IBaseFilter* CPrRecorderDV::filterNamed(const WCHAR* name) {
  IBaseFilter* filter = nullptr;
  if (m_graph == nullptr || FAILED(m_graph->FindFilterByName(name, &filter))) return nullptr;
  return filter;
}

// On success the graph holds its own reference and the caller holds another in *filter, to be
// released. On failure *filter is null. A graph must already exist.
bool CPrRecorderDV::addFilter(const CLSID& clsid, const WCHAR* name, IBaseFilter** filter) {
  *filter = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void**>(filter))))
    return false;
  if (FAILED(m_graph->AddFilter(*filter, name))) {
    release(*filter);
    return false;
  }
  return true;
}

// The host keeps the number behind two pointers, and either may be null. 0 then stands for no
// choice.
int32_t CPrRecorderDV::deviceSetting() const {
  if (m_open.deviceNumber == nullptr || *m_open.deviceNumber == nullptr) return 0;
  return **m_open.deviceNumber;
}

// Creates a new graph with an unconnected renderer and the video source joined to the colour
// converter. On success *output is the converter's free output, which the caller releases. On
// failure m_graph may hold a partial graph, which the callers' callers clear with dropGraph.
bool CPrRecorderDV::buildSourceChain(IPin** output) {
  *output = nullptr;
  release(m_graph);
  IUnknown* unknown = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IUnknown,
                              reinterpret_cast<void**>(&unknown))))
    return false;
  OleRun(unknown);
  m_graph = query<IGraphBuilder>(unknown, IID_IGraphBuilder);
  unknown->Release();
  if (m_graph == nullptr) return false;
  // Without a reference clock, the renderers handle samples as they arrive and do not wait for
  // their time stamps.
  if (auto* clockless = query<IMediaFilter>(m_graph, IID_IMediaFilter)) {
    clockless->SetSyncSource(nullptr);
    clockless->Release();
  }
  IBaseFilter* renderer = nullptr;
  if (!addFilter(CLSID_VideoMixingRenderer9, u"Video Renderer", &renderer)) return false;
  // The graph keeps the renderer alive; attachRenderer finds it again by name.
  renderer->Release();

  IBaseFilter* source = createClaimedVideoSource();
  if (source == nullptr) return false;
  if (FAILED(m_graph->AddFilter(source, u"Tarn Video Source"))) {
    source->Release();
    return false;
  }
  bool ok = false;
  IBaseFilter* converter = nullptr;
  auto* control = query<ITFFilterControl>(source, IID_ITFFilterControl);
  auto* video = query<ITFVideoSourceControl>(source, IID_ITFVideoSourceControl);
  auto* drops = query<ITFDropControl>(source, IID_ITFDropControl);
  int card = 0, cards = 0;
  if (control && video && drops && SUCCEEDED(control->GetDevice(&card, &cards)) && cards > 0) {
    const int32_t setting = deviceSetting();
    // A number outside the cards present falls back to the first: with two cards, a stored 3 or 0
    // selects card 1.
    control->SetDevice(setting >= 1 && setting <= cards ? setting : 1);
    control->SetAutoSetting(-1);
    control->SetUseAVSync(1);
    video->SetPlayThrough(1);
    // Settings 12, 1 and 2 serve as rate, width and height. Without a controller the mode is -1
    // and the chain fails.
    const int mode = m_controller ? videoModeForFormat(m_controller->setting(12), m_controller->setting(1),
                                                       m_controller->setting(2))
                                  : -1;
    if (mode >= 0 && SUCCEEDED(video->SetVideoMode(mode))) {
      m_videoStandard = mode;
      video->SetGenerateRGB(1);
      if (addFilter(CLSID_Colour, u"RGB 32 to 24 Converter #1", &converter) &&
          SUCCEEDED(connectFree(source, converter))) {
        // From here on the source reports lost frames to OnFrameDropped on this object.
        drops->SetDropFrameEvent(static_cast<ITFDropFrameEvent*>(this));
        ok = SUCCEEDED(findPin(converter, PINDIR_OUTPUT, output));
      }
    }
  }
  release(converter);
  release(control);
  release(video);
  release(drops);
  source->Release();
  return ok;
}

// Joins the video chain to the preview window and the card's audio to the default sound output. A
// false result can leave a partial graph, which startGraph drops.
bool CPrRecorderDV::buildPreviewGraph() {
  IPin* output = nullptr;
  if (!buildSourceChain(&output)) return false;
  auto* preview = static_cast<CPreviewWindowDV*>(m_preview);
  if (preview == nullptr || FAILED(preview->attachRenderer(output))) {
    release(output);
    // Undoes the window hook and any control taken before the attach failed.
    if (preview) preview->detachRenderer();
    return false;
  }
  release(output);
  IBaseFilter* audio = nullptr;
  IBaseFilter* speaker = nullptr;
  bool ok = addFilter(CLSID_TarnAudioSourceDV, u"Tarn Audio Source", &audio);
  if (ok) {
    // The audio settings are applied if the interfaces exist; their absence does not fail the
    // graph, unlike with the video source.
    if (auto* control = query<ITFFilterControl>(audio, IID_ITFFilterControl)) {
      control->SetAutoSetting(-1);
      control->SetUseAVSync(1);
      control->Release();
    }
    if (auto* sound = query<ITFAudioSourceControl>(audio, IID_ITFAudioSourceControl)) {
      sound->SetPlayThrough(1);
      sound->Release();
    }
    ok = addFilter(CLSID_DSoundRender, u"Audio Renderer", &speaker) && SUCCEEDED(connectFree(audio, speaker));
  }
  release(audio);
  release(speaker);
  return ok;
}

// Video runs from the source chain into the tee. One branch goes through the DV encoder, joins the
// audio in the DV mux, is split again and ends in the AVI file; the other goes through a second
// converter to the preview. Once ok is false the remaining steps are skipped, and the releases at
// the end take care of whatever was created.
bool CPrRecorderDV::buildRecordGraph() {
  IBaseFilter* tee = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SmartTee, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void**>(&tee))))
    return false;
  IPin* output = nullptr;
  // m_graph is touched only after the source chain succeeded; before that it may be null.
  bool ok = buildSourceChain(&output) && SUCCEEDED(m_graph->AddFilter(tee, u"Smart Tee"));
  IPin* teeInput = nullptr;
  if (ok) ok = SUCCEEDED(findPin(tee, PINDIR_INPUT, &teeInput)) && SUCCEEDED(output->Connect(teeInput, nullptr));
  release(teeInput);
  release(output);

  IBaseFilter *encoder = nullptr, *mux = nullptr, *audio = nullptr, *splitter = nullptr, *converter = nullptr;
  // connectFree takes the first free output, so the encoder gets the tee's earlier output and the
  // second converter, linked later, gets the next one. Swapping the two steps would swap the
  // branches.
  if (ok) ok = addFilter(CLSID_DVVideoEnc, u"DV Encoder", &encoder) && SUCCEEDED(connectFree(tee, encoder));
  if (ok) {
    auto* dv = query<IDVEnc>(encoder, IID_IDVEnc);
    // The standard was stored by buildSourceChain: 0 selects PAL, anything else NTSC. The format
    // is set before the encoder's output is connected to the mux.
    ok = dv && SUCCEEDED(dv->put_IFormatResolution(m_videoStandard == 0 ? DVENCODERVIDEOFORMAT_PAL
                                                                         : DVENCODERVIDEOFORMAT_NTSC,
                                                   DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, FALSE,
                                                   nullptr));
    release(dv);
    if (auto* compression = query<IAMVideoCompression>(encoder, IID_IAMVideoCompression)) {
      compression->put_Quality(1.0);
      compression->Release();
    }
  }
  if (ok) ok = addFilter(CLSID_DVMux, u"DV Mux", &mux) && SUCCEEDED(connectFree(encoder, mux));
  if (ok) ok = addFilter(CLSID_TarnAudioSourceDV, u"Tarn Audio Source", &audio) && SUCCEEDED(connectFree(audio, mux));
  if (ok) {
    if (auto* control = query<ITFFilterControl>(audio, IID_ITFFilterControl)) {
      control->SetAutoSetting(-1);
      control->SetUseAVSync(1);
      control->Release();
    }
    if (auto* sound = query<ITFAudioSourceControl>(audio, IID_ITFAudioSourceControl)) {
      sound->SetPlayThrough(1);
      sound->Release();
    }
    // Lost audio blocks are reported to the same listener as lost video frames.
    if (auto* drops = query<ITFDropControl>(audio, IID_ITFDropControl)) {
      drops->SetDropFrameEvent(static_cast<ITFDropFrameEvent*>(this));
      drops->Release();
    }
  }
  if (ok) ok = addFilter(CLSID_DVSplitter, u"DV Splitter", &splitter) && SUCCEEDED(connectFree(mux, splitter));
  if (ok) {
    ICaptureGraphBuilder2* builder = nullptr;
    ok = SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder))) &&
         SUCCEEDED(builder->SetFiltergraph(m_graph));
    IBaseFilter* aviMux = nullptr;
    IFileSinkFilter* sink = nullptr;
    if (ok) {
      // The length is bounded by the array, so a path that fills it without a terminating zero is
      // still read correctly.
      const std::string narrow(m_prep.capturePath, strnlen(m_prep.capturePath, sizeof m_prep.capturePath));
      // The buffer has one unit more than the path has bytes, which is enough because a byte never
      // becomes more than one UTF-16 unit here. The length is passed explicitly, so n counts no
      // terminator. A failed conversion or an empty path gives 0 and fails the build.
      std::u16string path(narrow.size() + 1, 0);
      const int n = MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), int(narrow.size()),
                                        reinterpret_cast<LPWSTR>(path.data()), int(path.size()));
      path.resize(size_t(n > 0 ? n : 0));
      ok = !path.empty() && SUCCEEDED(builder->SetOutputFileName(&MEDIASUBTYPE_Avi,
                                                                 reinterpret_cast<LPCOLESTR>(path.c_str()),
                                                                 &aviMux, &sink));
    }
    // Two calls on purpose: the first links one splitter output, the second finds the next free
    // one, so both picture and sound reach the file.
    if (ok) ok = SUCCEEDED(connectFree(splitter, aviMux)) && SUCCEEDED(connectFree(splitter, aviMux));
    if (ok) {
      if (auto* config = query<IConfigAviMux>(aviMux, IID_IConfigAviMux)) {
        // Also writes the older style of AVI index, for readers that do not know the newer one.
        config->SetOutputCompatibilityIndex(TRUE);
        config->Release();
      }
      if (auto* interleave = query<IConfigInterleaving>(aviMux, IID_IConfigInterleaving)) {
        interleave->put_Mode(INTERLEAVE_NONE);
        interleave->Release();
      }
    }
    release(sink);
    release(aviMux);
    release(builder);
  }
  if (ok) ok = addFilter(CLSID_Colour, u"RGB 32 to 24 Converter #2", &converter) && SUCCEEDED(connectFree(tee, converter));
  // The audio source is removed after both splitter links have been made with it in place.
  // Removing a filter also disconnects its pins, and setDurationLimit then finds no audio filter
  // and skips it.
  if (ok && m_prep.recordAudio == 0) ok = SUCCEEDED(m_graph->RemoveFilter(audio));
  if (ok) {
    IPin* previewOut = nullptr;
    auto* preview = static_cast<CPreviewWindowDV*>(m_preview);
    // The preview is required: without a window object the record graph counts as failed.
    ok = preview && SUCCEEDED(findPin(converter, PINDIR_OUTPUT, &previewOut)) &&
         SUCCEEDED(preview->attachRenderer(previewOut));
    release(previewOut);
  }
  release(encoder);
  release(mux);
  release(audio);
  release(splitter);
  release(converter);
  tee->Release();
  return ok;
}

// Runs the graph at hand, either a prepared record graph or, if there is none, a preview graph
// built now. After a false result there is no graph left.
bool CPrRecorderDV::startGraph() {
  if (m_graph == nullptr && !buildPreviewGraph()) {
    dropGraph();
    return false;
  }
  bool running = false;
  if (auto* control = query<IMediaControl>(m_graph, IID_IMediaControl)) {
    running = SUCCEEDED(control->Run());
    // Run can fail after some filters have started, so they are stopped before the graph is
    // dropped.
    if (!running) control->Stop();
    control->Release();
  }
  // Makes onSize place the picture in the window. The zero size does no harm, because onSize reads
  // the client area itself.
  if (m_preview && m_preview->window()) PostMessageW(m_preview->window(), WM_SIZE, SIZE_RESTORED, 0);
  if (!running) dropGraph();
  return running;
}

// Stops the graph and also discards it, so whatever runs next has to build a new one.
void CPrRecorderDV::stopGraph() {
  if (m_graph == nullptr) return;
  if (auto* control = query<IMediaControl>(m_graph, IID_IMediaControl)) {
    control->Stop();
    OAFilterState state = State_Running;
    // Stopping may finish later than the call. The loop ends when the graph reports the stopped
    // state or a plain failure, so the filters are not released while still running.
    for (;;) {
      const HRESULT hr = control->GetState(INFINITE, &state);
      if (hr == E_FAIL || state == State_Stopped) break;
    }
    control->Release();
  }
  Sleep(30);
  dropGraph();
}

// The video source takes the limit in frames and returns the matching number of audio samples, so
// it has to be asked before the audio source. A filter that is not in the graph is skipped.
void CPrRecorderDV::setDurationLimit() {
  IBaseFilter* video = filterNamed(u"Tarn Video Source");
  ULONGLONG samples = 0;
  if (auto* control = query<ITFVideoSourceControl>(video, IID_ITFVideoSourceControl)) {
    control->SetDurationLimit(ULONGLONG(m_prep.frameLimit), &samples);
    control->Release();
  }
  release(video);
  IBaseFilter* audio = filterNamed(u"Tarn Audio Source");
  if (auto* control = query<ITFAudioSourceControl>(audio, IID_ITFAudioSourceControl)) {
    control->SetDurationLimit(samples);
    control->Release();
  }
  release(audio);
}

// Replaces the running preview with a paused record graph. A missing record or capture flag gives
// 1 and leaves the preview running.
PrResult CPrRecorderDV::prepRecord(const PrRec2PrepRecord* record) {
  if (record == nullptr || record->captureWanted == nullptr) return 1;
  // The copy has to come first: the graph is built from the capture path and audio flag in m_prep,
  // and the frame limit is read from there too.
  CPrRecorder::prepRecord(record);
  // The preview graph is using the same source, so it must be gone before the record graph creates
  // its own.
  stopGraph();
  if (!buildRecordGraph()) {
    dropGraph();
    return rm2GraphFailed;
  }
  if (frameLimited()) setDurationLimit();
  Sleep(30);
  // Pausing cues the filters so that startRecord only has to run them. The half second of waiting
  // is spent only when the pause was accepted.
  if (auto* control = query<IMediaControl>(m_graph, IID_IMediaControl)) {
    if (SUCCEEDED(control->Pause())) Sleep(500);
    control->Release();
  }
  return 0;
}

PrResult CPrRecorderDV::startRecord(PrRec2ResultPair* results) {
  // No record graph (no card, or a prepare that failed): nothing to start.
  if (m_graph == nullptr) return rm2GraphFailed;
  const PrResult r = CPrRecorder::startRecord(results);
  // Clears any dropped frame noted while the graph was being prepared, so it does not end the new
  // recording.
  m_recordingStatus = 0;
  // If the host's callback refused, the prepared graph is left as it is and not run.
  if (r != 0) return r;
  // The handle is fetched before the graph runs, so serviceRecord can see the completion event
  // from the start.
  if (auto* events = query<IMediaEvent>(m_graph, IID_IMediaEvent)) {
    OAEVENT handle = 0;
    events->GetEventHandle(&handle);
    m_graphEvent = reinterpret_cast<HANDLE>(handle);
    events->Release();
  }
  // A failure here is not returned directly: startGraph drops the graph, and the next
  // serviceRecord reports rm2GraphFailed.
  startGraph();
  return r;
}

// Polled by the host while recording, so it must not block: both the wait and GetEvent use a
// timeout of 0.
PrResult CPrRecorderDV::serviceRecord() {
  if (m_graph == nullptr) return rm2GraphFailed;
  if (frameLimited() && m_graph && m_graphEvent && WaitForSingleObject(m_graphEvent, 0) == WAIT_OBJECT_0) {
    if (auto* events = query<IMediaEvent>(m_graph, IID_IMediaEvent)) {
      long code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      // Each event's parameters are freed, also those of events that are of no interest.
      // Completion raises the count from 0 to the limit in one step, since frames are not counted
      // singly.
      while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE) {
          m_framesDone = m_prep.frameLimit;
          break;
        }
      }
      events->Release();
    }
  }
  // A reached limit takes precedence over a dropped frame; otherwise the result is 0, or 17 after
  // a drop.
  if (frameLimited() && m_framesDone == m_prep.frameLimit) return 9;
  return m_recordingStatus.load();
}

PrResult CPrRecorderDV::stopRecord() {
  const PrResult base = CPrRecorder::stopRecord();
  // This discards the record graph, so the startGraph at the end builds and runs a preview graph
  // instead.
  stopGraph();
  // The start call's record is filled from settings 21 and 22. It is skipped if closeRecord has
  // already cleared the pointer.
  if (m_results && m_controller) {
    m_results->first = m_controller->setting(21);
    m_results->second = m_controller->setting(22);
  }
  return startGraph() ? 0 : base;
}

PrResult CPrRecorderDV::closeRecord() {
  // While active, closing does nothing and still answers 0. The host has to deactivate first for
  // the graph and the preview to be released.
  if (m_active) return 0;
  dropGraph();
  return CPrRecorder::closeRecord();
}

// Activation tells the host the format through the base class, then runs a graph and reports
// whether that worked. Deactivation stops and discards it.
PrResult CPrRecorderDV::setActive(bool on) {
  CPrRecorder::setActive(on);
  if (on) return startGraph() ? 0 : rm2GraphFailed;
  if (m_graph) stopGraph();
  return 0;
}

PrResult CPrRecorderDV::setDisp(PrRec2DisplayRecord* record) {
  if (record == nullptr) return 0;
  // The display record is taken over only while no window is known; later calls just ask for the
  // size.
  if (m_open.display.window == nullptr) {
    m_open.display = *record;
    if (m_preview == nullptr) m_preview = createPreviewWindow();
  }
  if (m_preview && m_preview->window() && record->wantSize != 0) {
    RECT client{};
    GetClientRect(m_preview->window(), &client);
    // A client rectangle starts at 0, 0, so these differences are the window's inner size.
    record->width = client.right - client.left;
    record->height = client.bottom - client.top;
  }
  return 0;
}

// Creates the source briefly to learn the current card and the number of cards, releases it, and
// then lets the user choose. OK writes the choice into the host's setting; cancelling leaves the
// setting as it stood when the dialog opened.
PrResult CPrRecorderDV::showOptions(PrRec2OptionsRecord* record) {
  IBaseFilter* source = createClaimedVideoSource();
  if (source == nullptr) return rm2GraphFailed;
  int card = 1, cards = 0;
  if (auto* control = query<ITFFilterControl>(source, IID_ITFFilterControl)) {
    control->GetDevice(&card, &cards);
    control->Release();
  }
  source->Release();
  if (record == nullptr || record->deviceNumber == nullptr) return 0;
  // A reference to the host's own pointer, so a block allocated below is stored where the host can
  // find it.
  int32_t*& setting = *record->deviceNumber;
  if (setting == nullptr) {
    setting = static_cast<int32_t*>(hostAllocate(sizeof(int32_t)));
    if (setting == nullptr) return 0;
    *setting = card;
  }
  // A number stored when more cards were present falls back to the current card: with two cards, a
  // stored 4 is replaced.
  if (*setting > cards) *setting = card;
  CPrRecorderConfigDlg dialog(*setting, cards);
  if (dialog.DoModal(GetActiveWindow()) == IDOK) *setting = dialog.deviceNumber();
  return 0;
}

PrResult CPrRecorderDV::getSetupInfo(PrRec2SetupRecord* record) {
  IBaseFilter* source = createClaimedVideoSource();
  if (source == nullptr) return rm2GraphFailed;
  int card = 1, cards = 0;
  if (auto* control = query<ITFFilterControl>(source, IID_ITFFilterControl)) {
    control->GetDevice(&card, &cards);
    control->Release();
  }
  source->Release();
  if (record == nullptr) return 0;
  // With fewer than two cards there is nothing to choose, so no setup button text is offered. This
  // also covers a count that could not be read, since it starts at 0.
  if (cards < 2) {
    record->hasSetup = 0;
    record->enabled = 0;
  } else {
    record->hasSetup = 1;
    record->enabled = 1;
    std::snprintf(record->text, sizeof record->text, "%s", "Select Device...");
  }
  return 0;
}

STDMETHODIMP CPrRecorderDV::OnFrameDropped() {
  // Called by the source filters. It just leaves 17 for the next serviceRecord to return, and
  // stopping the graph is left to the host. Without stopOnDrop a lost frame is ignored.
  if (m_prep.stopOnDrop) m_recordingStatus = 17;
  return S_OK;
}
