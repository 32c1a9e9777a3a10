/*
 * Lets the user pick a card, checks the image resource and runs the flashing on a worker thread
 * while the window stays responsive. OnUpdate fills the shared job and starts the thread, which
 * from then on reports through the job's fields. A timer polls them for the two bars; posted
 * status messages renew the status line and, once the job has ended, join the thread and free the
 * controls. While m_worker is set the controller belongs to the thread, so card changes, a second
 * update and Cancel are turned away.
 */
#include "AurexFlashDlg.h"

#include <cstdio>

CAurexFlashDlg::CAurexFlashDlg(HMODULE imageModule, CWnd* parent)
    : CDialog(IDD, parent), m_imageModule(imageModule) {}

// The worker uses m_job and m_controller, so it must be over before the members are destroyed.
CAurexFlashDlg::~CAurexFlashDlg() { EndWorker(); }

void CAurexFlashDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_CARD, m_cards);
  DDX_Control(dx, IDC_PROGRESS, m_progress);
  DDX_Control(dx, IDC_PHASE, m_phases);
}

BEGIN_MESSAGE_MAP(CAurexFlashDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_TIMER()
ON_BN_CLICKED(IDC_UPDATE, OnUpdate)
ON_CBN_SELCHANGE(IDC_CARD, OnSelchangeCard)
ON_MESSAGE(WM_FLASH_STATUS, OnFlashStatus)
END_MESSAGE_MAP()

BOOL CAurexFlashDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  if (CMenu* menu = GetSystemMenu(FALSE)) {
    CString about;
    about.LoadString(IDS_ABOUTBOX);
    if (!about.IsEmpty()) {
      menu->AppendMenu(MF_SEPARATOR);
      menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
    }
  }
  int count = 0;
  if (CLoomset* device = LoomsetFactory()) {
    device->device_enumerate(&count);
    LoomsetDestroy(device);
  } else {
    printf("Failed creating device...\n");
  }
  for (int card = 1; card <= count; ++card) {
    const int index = m_cards.AddString(CardListEntry(card));
    // The card number travels with the entry, so a later selection does not depend on the entry's
    // position in the list.
    if (index >= 0) m_cards.SetItemData(index, DWORD_PTR(card));
  }
  m_cards.SetCurSel(0);
  m_controller = std::make_unique<IOCTLFPGAConfigController>();
  m_controller->Open(1);
  ShowCardInfo(1);
  return TRUE;
}

// The card's versions and the image for it; the card's type.
int CAurexFlashDlg::ShowCardInfo(int card) {
  CString text;
  // 33 is no flash card type, so a missing controller ends in the "N/A" branch, where the emptied
  // m_imageName makes OnUpdate refuse.
  const int type = m_controller ? m_controller->GetCardInfo(card, &text) : 33;
  if (IsFlashCardType(type)) {
    m_imageName = "Quill_275.rbf";
    SetDlgItemText(IDC_UPDATE_TO, "275");
    text.TrimRight();
    SetDlgItemText(IDC_CURRENT_VERSION, text);
  } else {
    m_imageName.Empty();
    SetDlgItemText(IDC_UPDATE_TO, "N/A");
    SetDlgItemText(IDC_CURRENT_VERSION, "?");
  }
  SetDlgItemText(IDC_STATUS, "");
  return type;
}

void CAurexFlashDlg::OnSelchangeCard() {
  const int index = m_cards.GetCurSel();
  if (index < 0 || !m_controller || m_worker) return;
  const int card = int(m_cards.GetItemData(index));
  m_controller->Close();
  m_controller->Open(card);
  const int type = ShowCardInfo(card);
  GetDlgItem(IDC_UPDATE)->EnableWindow(IsFlashCardType(type));
}

void CAurexFlashDlg::OnSysCommand(UINT id, LPARAM lParam) {
  // Windows uses the low four bits of a system command itself; without the mask the id could
  // arrive as, say, IDM_ABOUTBOX + 2 and miss the match.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about;
    about.DoModal();
  } else {
    CDialog::OnSysCommand(id, lParam);
  }
}

void CAurexFlashDlg::EnableButtons(BOOL update, BOOL exit) {
  GetDlgItem(IDC_UPDATE)->EnableWindow(update);
  GetDlgItem(IDCANCEL)->EnableWindow(exit);
}

void CAurexFlashDlg::RefuseUpdate(LPCSTR text) {
  AfxMessageBox(text, MB_OK | MB_ICONSTOP);
  EnableButtons(TRUE, TRUE);
}

void CAurexFlashDlg::OnUpdate() {
  if (m_worker) return;
  EnableButtons(FALSE, FALSE);
  m_job.Reset();
  if (m_imageName != "Quill_275.rbf") return RefuseUpdate("Firmware string not set!\n");
  HMODULE module = m_imageModule ? m_imageModule : AfxGetResourceHandle();
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(IDR_QUILL_RBF), RT_RCDATA);
  if (!found) return RefuseUpdate("Can't find rbf information!\n");
  HGLOBAL loaded = LoadResource(module, found);
  if (!loaded) return RefuseUpdate("Can't get memory handle to rbf information!\n");
  const DWORD size = SizeofResource(module, found);
  // Resource memory stays valid while its module is loaded, so the worker reads the image in
  // place, without a copy.
  const BYTE* image = static_cast<const BYTE*>(LockResource(loaded));
  if (!image || size == 0) return RefuseUpdate("Can't get handle to rbf resource!");
  // Nothing is erased for an image the card would not load.
  CString reason;
  if (!CheckFlashImage(image, size, &reason)) return RefuseUpdate(reason);

  // These fields are set before CreateThread, since the worker reads them without a lock.
  m_job.dialog = m_hWnd;
  m_job.controller = m_controller.get();
  m_job.image = image;
  m_job.imageSize = size;
  // 135 matches the range UpdateJob::Reset sets for erasing; OnTimer touches the bar's range only
  // when the job's differs from m_shownRange.
  m_shownRange = 135;
  m_progress.SetRange32(0, 135);
  m_progress.SetPos(0);
  m_phases.SetRange(0, 3);
  m_phases.SetPos(0);
  SetTimer(1, 500, nullptr);
  // The worker owns the controller until it ends: no other card meanwhile.
  m_cards.EnableWindow(FALSE);
  DWORD id = 0;
  m_worker = CreateThread(nullptr, 0, FlashWorker, &m_job, 0, &id);
  if (!m_worker) {
    KillTimer(1);
    m_cards.EnableWindow(TRUE);
    RefuseUpdate("Can't start the update!\n");
  }
}

void CAurexFlashDlg::OnTimer(UINT_PTR id) {
  if (id != 1) return CDialog::OnTimer(id);
  const LONG range = m_job.progressRange.load(std::memory_order_relaxed);
  if (range != m_shownRange) {
    m_progress.SetRange32(0, range);
    m_shownRange = range;
  }
  m_progress.SetPos(m_job.progress.load(std::memory_order_relaxed));
  m_phases.SetPos(m_job.phase.load(std::memory_order_relaxed));
  const bool failed = m_job.Failed();
  if (m_job.phase.load(std::memory_order_relaxed) >= PhaseDone || failed ||
      !m_job.verifyResult.load(std::memory_order_relaxed)) {
    // Stopped before the message box, which pumps messages: a live timer would open another box
    // every 500 ms.
    KillTimer(1);
    if (failed) AfxMessageBox(FlashFailureText(m_job), MB_OK | MB_ICONSTOP);
  }
}

LRESULT CAurexFlashDlg::OnFlashStatus(WPARAM, LPARAM) {
  SetDlgItemText(IDC_STATUS, FlashStatusText(m_job));
  // Status messages can lag: one posted earlier may already find ended set and join the thread.
  // The last one then finds m_worker null and only renews the text.
  if (m_worker && m_job.ended.load(std::memory_order_acquire)) {
    EndWorker();
    // After a failed update a new attempt may follow; after a good one the
    // card wants its power cycle.
    EnableButtons(m_job.Failed(), TRUE);
    m_cards.EnableWindow(TRUE);
  }
  return 0;
}

void CAurexFlashDlg::EndWorker() {
  if (!m_worker) return;
  WaitForSingleObject(m_worker, INFINITE);
  CloseHandle(m_worker);
  m_worker = nullptr;
}

void CAurexFlashDlg::OnCancel() {
  if (m_worker) return;  // Exit is disabled while the card is written
  // Destroying the controller detaches the card before the dialog closes.
  m_controller.reset();
  CDialog::OnCancel();
}
