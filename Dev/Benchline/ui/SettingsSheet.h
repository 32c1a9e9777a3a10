// The "Master Settings" sheet and its five pages, the EDL options sheet, and
// the numeric edits of the preview page. Every page edits the settings record
// the sheet hands it: it fills its controls from the record (refresh), writes
// most choices at once while the user works, and the rest when OK is pressed
// (commit). The General page raises events the sheet acts on: a video mode
// chosen (251), another card (252), the link mode changed (253).
#pragma once

#include <afxdlgs.h>
#include <afxwin.h>

#include <string>
#include <vector>

#include "Events.h"
#include "PresetControls.h"
#include "Settings.h"

class Settings;

// The part every settings page shares: the record it edits.
class MSPageMix : public Evoker {
 public:
  virtual void setSettings(Settings* settings) { m_settings = settings; }
  // Fills every control of the page from the record.
  virtual void refresh() {}
  // Writes what the page did not write while the user worked.
  virtual void commit() {}
  Settings* settings() const { return m_settings; }

 protected:
  void raise(int kind);
  Settings* m_settings = nullptr;  // not owned
};

// An edit of an integer within bounds, checked when the focus leaves it for
// anything but Cancel.
class RangeEdit : public CEdit {
 public:
  void setRange(int lower, int upper) {
    m_lower = lower;
    m_upper = upper;
  }
  // The text's leading integer within the bounds; else the range message.
  bool validate();
  int lower() const { return m_lower; }
  int upper() const { return m_upper; }

 protected:
  void OnKillFocus(CWnd* next);
  void OnKillFocusReflect();
  DECLARE_MESSAGE_MAP()

  bool m_skip = true;
  int m_lower = 0;
  int m_upper = 1023;
};

// A range edit that drops typed letters.
class GammaEdit : public RangeEdit {
 protected:
  void OnChar(UINT ch, UINT repeat, UINT flags);
  DECLARE_MESSAGE_MAP()
};

class CMSGeneral : public CPropertyPage, public MSPageMix {
 public:
  enum { IDD = 178 };
  CMSGeneral();
  void refresh() override;
  void commit() override;
  // Sets the link mode the selected video mode allows and shows it.
  void updateLinkButtons();
  int selectedVideoRow() const;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnCardChanged();
  void OnModeChanged();
  void OnSingleLink();
  void OnDualLink();
  void OnScalingChanged();
  void OnSaveFilesChanged();
  void OnPreCreate();
  void OnDropWarn();
  void OnIgnoreErrors();
  DECLARE_MESSAGE_MAP()

 private:
  CComboBox m_cards, m_modes, m_scaling, m_saveFiles;
  CButton m_single, m_dual, m_preCreate, m_dropWarn, m_ignoreErrors;
  CEdit m_template;
  int m_saveInProject = 0;
};

class CMSCapture : public CPropertyPage, public MSPageMix {
 public:
  enum { IDD = 106 };
  CMSCapture();
  void refresh() override;
  void commit() override;
  // Reloads the preset list for the record's mode and file format.
  void reloadPresets();
  // The capture-format row of the selected list item; -1 when none.
  int selectedRow() const;
  bool cgrChecked() const;
  bool linearChecked() const;
  MCPresetList& presets() { return m_presets; }
  CMCPresetComboBox& presetBox() { return m_presetBox; }

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnFormatChanged();
  void OnSmpte();
  void OnCgr();
  void OnTimecodeSource(UINT id);
  void OnVideo();
  void OnAudioPair(UINT id);
  void OnAudioPair1516();
  void OnEmbed();
  void OnRouting();
  void OnBwf();
  void OnPresetChanged();
  void OnEdit();
  void OnDelete();
  void OnImport();
  void OnCopy();
  DECLARE_MESSAGE_MAP()

 private:
  void showPresetControls();
  void enableForVideo();
  void enableAudio();
  bool checked(int id) const;
  void check(int id, bool on);
  void enable(int id, bool on);

  CComboBox m_formats;
  CMCPresetComboBox m_presetBox;
  MCPresetList m_presets;
};

class CMSVTRPage : public CPropertyPage, public MSPageMix {
 public:
  enum { IDD = 107 };
  CMSVTRPage();
  void refresh() override;
  void commit() override;
  // The sheet enables or disables the two drop-frame buttons.
  void enableDropFrame(bool on);
  bool dropFrameChecked() const;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnPortChanged();
  void OnSource(UINT id);
  void OnOffsetLeft(UINT id);
  DECLARE_MESSAGE_MAP()

 private:
  CComboBox m_ports;
  int m_showChangeTape = 1;
  int m_dropFrame = 0;
  int m_preroll = 5;
};

class CMSPreviewPage : public CPropertyPage, public MSPageMix {
 public:
  enum { IDD = 201 };
  static constexpr int SET_COUNT = 4;    // shared, R, G, B
  static constexpr int PARAM_COUNT = 5;  // black, white, film gamma, display gamma, soft clip
  static const UINT kEditIds[SET_COUNT][PARAM_COUNT];
  static constexpr const char* kBadLutText =
      "The file is not valid 1d LUT file preview may be corrupted.Falling back to Generate LUT.";

  CMSPreviewPage();
  void refresh() override;
  void commit() override;
  RangeEdit& edit(int set, int param);

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnChoice();
  void OnBrowse();
  void OnSaveLut();
  DECLARE_MESSAGE_MAP()

 private:
  // The page's values into the record.
  void takeOver();
  void applyEnabling();
  bool checked(int id) const;
  void check(int id, bool on);
  void enable(int id, bool on);

  RangeEdit m_range[SET_COUNT][3];  // black, white, soft clip
  GammaEdit m_gamma[SET_COUNT][2];  // film, display
  CineonLutParams* m_sets[SET_COUNT] = {};
  CineonLutParams m_values[SET_COUNT];
  CString m_lutFile;
};

class CMSEDLPage : public CPropertyPage, public MSPageMix {
 public:
  enum { IDD = 202 };
  CMSEDLPage();
  void refresh() override;
  void commit() override;
  void updateExample();

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  DECLARE_MESSAGE_MAP()

 private:
  int m_handles = 0;
  int m_outInclusive = 0;
  int m_useFileName = 0;
  int m_counter = 0;
  int m_inPoint = 0;
  int m_outPoint = 0;
  CString m_event;
  CString m_example;
};

class CMasterSettings : public CPropertySheet, public Listener {
 public:
  // The command the sheet sends its parent before the card changes.
  static constexpr UINT ID_CARD_CHANGING = 33307;

  CMasterSettings(LPCSTR caption, CWnd* parent, UINT firstPage);
  ~CMasterSettings() override;
  void setSettings(Settings* settings);
  // The page shown when the sheet was last closed with OK in this run.
  static int& rememberedPage();

  void onEvent(Evoker::EventInfo* event) override;
  virtual void commitPages();

  CMSGeneral& general() { return m_general; }
  CMSCapture& capture() { return m_capture; }
  CMSVTRPage& vtr() { return m_vtr; }
  CMSPreviewPage& preview() { return m_preview; }
  CMSEDLPage& edl() { return m_edl; }
  const std::vector<MSPageMix*>& pages() const { return m_pages; }

 protected:
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

 private:
  void addPage(CPropertyPage* page);
  void videoModeChosen();

  Settings* m_settings = nullptr;
  std::vector<MSPageMix*> m_pages;
  CMSVTRPage m_vtr;
  CMSGeneral m_general;
  CMSCapture m_capture;
  CMSPreviewPage m_preview;
  CMSEDLPage m_edl;
};

// The EDL options shown before an EDL is read: the EDL page alone, closed
// only by OK. The page edits a copy of the global record; OK puts its EDL
// options into the record under the settings lock.
class COpenEDL : public CPropertySheet {
 public:
  COpenEDL(LPCSTR caption, CWnd* parent, UINT firstPage);
  INT_PTR DoModal() override;
  virtual void commitPages() { m_page.commit(); }
  CMSEDLPage& page() { return m_page; }

 protected:
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;

 private:
  Settings m_edited;
  CMSEDLPage m_page;
};
