// The encoder preset controls of the capture page: the list of a preset
// group's presets for one video mode (defaults first, then the user's files),
// the owner-drawn list control that shows it, and the name dialog used when
// a preset is copied or imported.
#pragma once

#include <afxwin.h>

#include <deque>
#include <string>

class MCPresets;

class MCPresetList {
 public:
  MCPresetList();

  // Empties the names and the folder; the mode becomes none.
  void clear();
  // Lists the group's presets for the mode into the control. False (and the
  // control emptied) when there is no group or no folder for the mode.
  bool load(int videoMode, CComboBox* list, MCPresets* group);
  bool isDefault(const std::string& name) const;
  void fill(CComboBox* list);
  // The selected item's name; empty when none is selected.
  std::string selectedName(CComboBox* list) const;

  // Each answers false when nothing was done; without a selection nothing is.
  bool editSelected(CComboBox* list);
  bool deleteSelected(CComboBox* list);
  bool copySelected(CComboBox* list);
  bool importFile(CComboBox* list);

  int videoMode() const { return m_videoMode; }
  const std::string& activeName() const { return m_activeName; }
  const std::string& folder() const { return m_folder; }
  const std::deque<std::string>& defaultNames() const { return m_defaults; }
  const std::deque<std::string>& userNames() const { return m_users; }
  MCPresets* group() const { return m_group; }

 private:
  std::string pathOf(const std::string& name) const { return m_folder + name; }
  // Appends a user name and shows it as the selected last item.
  void addUserName(CComboBox* list, const std::string& name);
  // Asks for a name not yet used in the folder, starting from `name`;
  // false when the user cancels.
  bool askFreeName(std::string& name, bool keepStartText);

  int m_videoMode;
  // Items point at these texts: a deque never moves its elements on append.
  std::deque<std::string> m_defaults;
  std::deque<std::string> m_users;
  std::string m_folder;
  std::string m_activeName;
  MCPresets* m_group = nullptr;  // not owned
};

// Owner-drawn, without stored strings: each item's data points at a name
// held by the bound list.
class CMCPresetComboBox : public CComboBox {
 public:
  void setPresetList(MCPresetList* list) { m_list = list; }
  MCPresetList* presetList() const { return m_list; }
  void DrawItem(LPDRAWITEMSTRUCT item) override;
  void MeasureItem(LPMEASUREITEMSTRUCT item) override;

 private:
  MCPresetList* m_list = nullptr;
};

class CMCPresetNameDlg : public CDialog {
 public:
  enum { IDD = 185 };
  CMCPresetNameDlg(const std::string& prompt, const std::string& name, CWnd* parent);
  const std::string& name() const { return m_name; }

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  std::string m_prompt;
  std::string m_name;
};
