// The project dialogs: creating or loading a project (or leaving the
// program), and mapping a moved project's media folders onto its new place.
#pragma once

#include <afxwin.h>

#include <list>
#include <string>

class CNewProjectDlg : public CDialog {
 public:
  enum { IDD = 183 };
  // The result of "Exit".
  static constexpr INT_PTR ID_EXIT = 1089;
  enum Mode { MODE_LOAD = 1, MODE_CREATE = 2 };
  // The recent-project buttons, in list order.
  static const int kRecentIds[4];

  CNewProjectDlg(const std::string& projectName, const std::string& rootFolder, bool cancelAllowed,
                 bool disableFollow, const std::list<std::string>* recent, CWnd* parent);

  const std::string& projectName() const { return m_name; }
  const std::string& rootFolder() const { return m_root; }
  bool disableFollow() const { return m_disableFollow != 0; }
  int mode() const { return m_mode; }

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override;
  void OnDisableFollow();
  void OnNameChanged();
  void OnBrowseRoot();
  void OnBrowseProject();
  void OnRecent(UINT id);
  void OnExit();
  DECLARE_MESSAGE_MAP()

 private:
  std::string itemText(int id) const;
  // Loads the project file at the path: name and folder, mode 1, OK.
  void loadProject(const std::string& path);

  std::string m_name;
  std::string m_root;
  int m_disableFollow = 0;
  int m_mode = MODE_CREATE;
  int m_cancelAllowed = 1;
  const std::list<std::string>* m_recent = nullptr;  // not owned
  bool m_initialised = false;
};

class ProjectPathMap : public CDialog {
 public:
  enum { IDD = 184 };
  static constexpr UINT ID_SELECT_FOLDER = 1062;

  ProjectPathMap(const std::string& projectName, const std::string& storedFolder,
                 const std::string& currentFolder, CWnd* parent);
  // The stored folder's root and the current one that replaces it.
  const std::string& oldRoot() const { return m_oldRoot; }
  const std::string& newRoot() const { return m_newRoot; }
  // The roots of two folders that share an ending, cut at a folder
  // separator: D:\Old\Proj\media and E:\New\Proj\media give D:\Old\ and E:\New\.
  static void workOutRoots(const std::string& stored, const std::string& current, std::string* oldRoot,
                           std::string* newRoot);

 protected:
  BOOL OnInitDialog() override;
  void OnSelectFolder();
  DECLARE_MESSAGE_MAP()

 private:
  std::string m_name;
  std::string m_stored;
  std::string m_current;
  std::string m_oldRoot;
  std::string m_newRoot;
};
