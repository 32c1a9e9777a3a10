// The record module's objects: the controller the entry talks to, the
// recorder base the host's record selectors reach, and its preview window.
#pragma once

#include <premiere/recorder2.h>

#include <cstddef>
#include <cstdint>
#include <new>

// Objects of the module allocate through the host's memory functions.
class HostAllocated {
 public:
  // Being noexcept, a null from the host makes the new expression yield null without running a
  // constructor, so callers must test the pointer.
  static void* operator new(size_t size) noexcept;
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;
};

// Call this before the first object derived from HostAllocated is created. The pointer is kept,
// not the functions behind it.
void setHostAllocator(PrMemoryFunctions* memory);
void* hostAllocate(size_t size);
void hostFree(void* block);

// The module's log (TF_PPRO2_LOG).
void recordLog(const char* format, ...);

class CPrRecorder;

// Holds the host's parameters and routes selectors. A derived class must supply startup and the
// opening and closing of recorders; the other methods have defaults.
class CPrRecorderController : public HostAllocated {
 public:
  virtual ~CPrRecorderController() = default;
  virtual PrResult dispatch(CPrRecorder* recorder, int32_t selector, intptr_t parameter);
  virtual PrResult startup(PrRec2ModuleInfo* info) = 0;
  // The default reports 0 and leaves the format untouched.
  virtual PrResult audioFormat(PrRec2AudioFormat* format, intptr_t index) {
    (void)format;
    (void)index;
    return 0;
  }
  virtual PrResult openRecorder(void** place, PrRec2OpenRecord* open) = 0;
  virtual PrResult closeRecorder(CPrRecorder* recorder) = 0;
  virtual PrResult shutdown() { return 0; }

  PrStandardParms* standardParms() const { return m_stdParms; }
  // Called ahead of startup. The pointer is stored as given, so setting() reads through it later
  // and it has to stay valid.
  void setStandardParms(PrStandardParms* stdParms) { m_stdParms = stdParms; }
  // A project setting through the host (0 without one).
  int32_t setting(int32_t which) const;

 private:
  PrStandardParms* m_stdParms = nullptr;
};

// Base of a recorder, with a harmless default for each selector. It keeps copies of the host's
// records and owns the preview window object, and a derived class adds the real capture work.
class CPrRecorder {
 public:
  // Listens in on a window that it is given and neither creates nor destroys. The destructor gives
  // the messages back.
  class CPreviewWindow : public HostAllocated {
   public:
    explicit CPreviewWindow(CPrRecorder* recorder, HWND window) : m_recorder(recorder), m_window(window) {}
    virtual ~CPreviewWindow();
    virtual BOOL processMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    virtual LRESULT onSize(WPARAM, LPARAM) { return 0; }
    virtual LRESULT onDisplayChange(WPARAM, LPARAM) { return 0; }
    // 1 tells Windows the background is already erased, so it is not painted over the picture.
    virtual LRESULT onEraseBackground(WPARAM, LPARAM) { return 1; }
    virtual LRESULT onDestroy(WPARAM, LPARAM) { return 0; }

    // Takes the window's messages (its old procedure kept); gives them back.
    bool subclass();
    void unsubclass();
    bool subclassed() const { return m_previous != nullptr; }
    HWND window() const { return m_window; }

   protected:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    CPrRecorder* m_recorder;
    HWND m_window;
    // Null while the window is not hooked, which is what subclass, unsubclass and subclassed test.
    WNDPROC m_previous = nullptr;
  };

  CPrRecorder() = default;
  virtual ~CPrRecorder();
  virtual PrResult open(const PrRec2OpenRecord* record);
  virtual PrResult prepRecord(const PrRec2PrepRecord* record);
  virtual PrResult startRecord(PrRec2ResultPair* results);
  virtual PrResult serviceRecord();
  virtual PrResult stopRecord();
  virtual PrResult closeRecord();
  virtual PrResult stepRecord() { return 0; }
  // Unlike stepRecord, this answers 1.
  virtual PrResult stillRecord() { return 1; }
  virtual PrResult showOptions(PrRec2OptionsRecord*) { return 0; }
  virtual PrResult setActive(bool on);
  virtual PrResult idle() { return 0; }
  virtual PrResult setDisp(PrRec2DisplayRecord*) { return 0; }
  virtual PrResult getSetupInfo(PrRec2SetupRecord* record);
  virtual PrResult queryInfo() { return 1; }
  // Null means there is no preview, and the base class works without one.
  virtual CPreviewWindow* createPreviewWindow() { return nullptr; }

  PrResult dispatch(int32_t selector, intptr_t parameter);
  void setController(CPrRecorderController* controller) { m_controller = controller; }

 protected:
  // Zero, negative numbers and 0x7FFFFFFF all mean recording without a limit; 250, for example, is
  // a real one.
  bool frameLimited() const { return m_prep.frameLimit > 0 && m_prep.frameLimit != 0x7FFFFFFF; }

  bool m_active = false;
  int32_t m_videoStandard = -1;  // 0 PAL, 1 NTSC
  // Reset at each start and compared with the prepared frame limit to detect the end.
  int32_t m_framesDone = 0;
  // Copies of the host's records, zeroed by closeRecord. The pointers inside them still refer to
  // the host's data.
  PrRec2OpenRecord m_open{};
  PrRec2PrepRecord m_prep{};
  // The host's own record, not a copy. It is set by startRecord and must stay valid until the
  // recording is stopped or closed.
  PrRec2ResultPair* m_results = nullptr;
  CPrRecorderController* m_controller = nullptr;
  // Owned here and deleted by closeRecord or the destructor.
  CPreviewWindow* m_preview = nullptr;
};
