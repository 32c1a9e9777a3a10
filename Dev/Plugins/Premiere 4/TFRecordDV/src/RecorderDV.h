// The DV recorder: live preview of the card's input, DV recording into an
// AVI file through DirectShow graphs, and the card claim against other
// DirectShow users while it makes its video source.
#pragma once

#include <TFFilterInterfaces.h>
#include <atlbase.h>
#include <atlcom.h>
#include <dshow.h>
#include <vmr9.h>

#include <atomic>

#include "Recorder.h"

// The older filter set's two sources.
inline constexpr CLSID CLSID_TarnVideoSourceDV = TARN_GUID("A7014578-7DBE-41EC-8DC3-CD8519525E5D");
inline constexpr CLSID CLSID_TarnAudioSourceDV = TARN_GUID("DE7D5569-F9DD-4A74-A15A-1C656CA9EE0D");
// The module's application id (also its type library's id).
inline constexpr GUID LIBID_PrRecorderDV = TARN_GUID("E74E76C1-3405-47D0-9660-97E86219F6F8");
// The recorder's class as its type library describes it.
inline constexpr CLSID CLSID_PrRecorderDV = TARN_GUID("2C1B6E47-5F0A-4E55-9C61-0B8F3A2D7E19");

// The claim: made around every creation of the video source.
class CardClaim {
 public:
  CardClaim();
  ~CardClaim();
  CardClaim(const CardClaim&) = delete;
  CardClaim& operator=(const CardClaim&) = delete;

 private:
  HANDLE m_mapping = nullptr;
  void* m_view = nullptr;
};
// Creates the older video source under the claim; null when there is none.
IBaseFilter* createClaimedVideoSource();

class ATL_NO_VTABLE CPrRecorderDV : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CPrRecorder,
                                    public TFDispatchNotImpl<ITFDropFrameEvent>,
                                    public HostAllocated {
 public:
  class CPreviewWindowDV : public CPrRecorder::CPreviewWindow {
   public:
    CPreviewWindowDV(CPrRecorderDV* recorder, HWND window) : CPreviewWindow(recorder, window), m_dv(recorder) {}
    ~CPreviewWindowDV() override { detachRenderer(); }
    LRESULT onSize(WPARAM, LPARAM) override;
    LRESULT onDisplayChange(WPARAM, LPARAM) override;
    // Subclasses the window and connects `output` to the renderer drawing
    // into it; E_FAIL when any step fails.
    HRESULT attachRenderer(IPin* output);
    void detachRenderer();
    IVMRWindowlessControl9* control() const { return m_control; }

   private:
    CPrRecorderDV* m_dv;
    IVMRWindowlessControl9* m_control = nullptr;
  };

  BEGIN_COM_MAP(CPrRecorderDV)
  COM_INTERFACE_ENTRY(ITFDropFrameEvent)
  COM_INTERFACE_ENTRY2(IDispatch, ITFDropFrameEvent)
  END_COM_MAP()

  CPrRecorderDV() = default;
  ~CPrRecorderDV() override;
  void FinalRelease() { dropGraph(); }

  PrResult prepRecord(const PrRec2PrepRecord* record) override;
  PrResult startRecord(PrRec2ResultPair* results) override;
  PrResult serviceRecord() override;
  PrResult stopRecord() override;
  PrResult closeRecord() override;
  PrResult showOptions(PrRec2OptionsRecord* record) override;
  PrResult setActive(bool on) override;
  PrResult setDisp(PrRec2DisplayRecord* record) override;
  PrResult getSetupInfo(PrRec2SetupRecord* record) override;
  CPreviewWindow* createPreviewWindow() override;

  // ITFDropFrameEvent
  STDMETHODIMP OnFrameDropped() override;

  bool startGraph();
  void stopGraph();
  bool buildSourceChain(IPin** output);
  bool buildPreviewGraph();
  bool buildRecordGraph();

  IGraphBuilder* graph() const { return m_graph; }
  int32_t videoStandard() const { return m_videoStandard; }

 private:
  void dropGraph();
  IBaseFilter* filterNamed(const WCHAR* name);
  bool addFilter(const CLSID& clsid, const WCHAR* name, IBaseFilter** filter);
  void setDurationLimit();
  int32_t deviceSetting() const;

  IGraphBuilder* m_graph = nullptr;
  std::atomic<int32_t> m_recordingStatus{0};
  HANDLE m_graphEvent = nullptr;
};

// 0 PAL, 1 NTSC, -1 refused, from the host's rate and size settings.
int videoModeForFormat(int32_t rate, int32_t width, int32_t height);
