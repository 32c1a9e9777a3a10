// A dialog program as the framework runs one: InitInstance does the work
// and returns FALSE; without a card nothing shows; with one the main dialog
// runs with an About item on its system menu and a 500 ms timer moving its
// two progress bars, all on the layer's virtual clock.
#include <afxcmn.h>
#include <afxwin.h>

#include "data/test_resource.h"
#include "ui_fixture.h"

namespace {

using tarn::clock::kNsPerMs;

constexpr UINT kAboutCommand = 16;

// What the update job shares with the dialog's timer.
struct Job {
  int progress = 0;
  int phase = 0;
  bool verified = true;
};

class AboutDialog : public CDialog {
 public:
  AboutDialog() : CDialog(IDD_FLASH_ABOUT) {}
};

class FlashDialog : public CDialog {
 public:
  explicit FlashDialog(Job* job) : CDialog(IDD_FLASH), job_(job) {}
  CProgressCtrl bar, phases;
  int timer_ticks = 0;
  int abouts = 0;
  bool timer_running = false;

  void DoDataExchange(CDataExchange* dx) override {
    DDX_Control(dx, 1003, bar);
    DDX_Control(dx, 1004, phases);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    CMenu* sys = GetSystemMenu(FALSE);
    if (sys) {
      sys->AppendMenu(MF_SEPARATOR);
      sys->AppendMenu(MF_STRING, kAboutCommand, "&About Flasher...");
    }
    return TRUE;
  }
  afx_msg void OnSysCommand(UINT id, LPARAM l) {
    if ((id & 0xFFF0) == kAboutCommand) {
      ++abouts;
      AboutDialog about;
      about.DoModal();
    } else {
      CDialog::OnSysCommand(id, l);
    }
  }
  afx_msg void OnUpdate() {
    GetDlgItem(1002)->EnableWindow(FALSE);
    bar.SetRange(0, 135);
    phases.SetRange(0, 3);
    SetTimer(1, 500);
    timer_running = true;
  }
  afx_msg void OnTimer(UINT_PTR id) {
    if (id != 1) return;
    ++timer_ticks;
    bar.SetPos(job_->progress);
    phases.SetPos(job_->phase);
    if (job_->phase >= 3 || !job_->verified) {
      KillTimer(1);
      timer_running = false;
    }
  }
  DECLARE_MESSAGE_MAP()

 private:
  Job* job_;
};
BEGIN_MESSAGE_MAP(FlashDialog, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_TIMER()
ON_BN_CLICKED(1002, OnUpdate)
END_MESSAGE_MAP()

class FlashApp : public CWinApp {
 public:
  explicit FlashApp(bool card) : CWinApp("Flasher"), card_(card) {}
  Job job;
  FlashDialog* dialog = nullptr;
  BOOL InitInstance() override {
    if (!card_) return FALSE;  // no card: end at once, show nothing
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    FlashDialog dlg(&job);
    dialog = &dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    dialog = nullptr;
    return FALSE;
  }

 private:
  bool card_;
};

int VisibleTopLevelWindows() {
  int n = 0;
  for (HWND h = GetTopWindow(nullptr); h; h = GetWindow(h, GW_HWNDNEXT))
    if (IsWindowVisible(h)) ++n;
  return n;
}

using ProgramTest = ui_test::UiTest;

TEST_F(ProgramTest, WithoutACardNothingShows) {
  int before = VisibleTopLevelWindows();
  FlashApp app(false);
  int shown = 0;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox&) {
    ++shown;
    return IDCANCEL;
  });
  EXPECT_EQ(AfxWinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWNORMAL), 0);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(VisibleTopLevelWindows(), before);
}

TEST_F(ProgramTest, MainDialogWithAboutItemAndATimerMovingTwoBars) {
  FlashApp app(true);
  std::vector<std::pair<int, int>> bars;  // (upper, lower) after each half second
  std::vector<int> about_templates;
  UINT about_state = UINT(-1);
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (b.template_id == IDD_FLASH_ABOUT) {
      about_templates.push_back(b.template_id);
      return IDOK;
    }
    FlashDialog* dlg = app.dialog;
    if (b.round == 0) {
      EXPECT_EQ(b.template_id, IDD_FLASH);
      EXPECT_EQ(AfxGetMainWnd(), dlg);
      // The About item on the system menu opens the About box.
      HMENU sys = GetSystemMenu(b.window, FALSE);
      about_state = GetMenuState(sys, kAboutCommand, MF_BYCOMMAND);
      SendMessageA(b.window, WM_SYSCOMMAND, kAboutCommand, 0);
      // The user presses Update.
      RECT r;
      HWND update = GetDlgItem(b.window, 1002);
      GetClientRect(update, &r);
      tarn::ui::Click(update, r.right / 2, r.bottom / 2);
      return 0x7777;
    }
    // The job moves on; every 500 ms on the virtual clock the bars follow.
    struct Step {
      int progress, phase;
    } steps[] = {{40, 0}, {135, 0}, {1000, 1}, {0, 3}};
    for (const Step& s : steps) {
      app.job.progress = s.progress;
      app.job.phase = s.phase;
      tarn::clock::Advance(499 * kNsPerMs);
      tarn::ui::PumpUntilIdle();
      int ticks = dlg->timer_ticks;
      tarn::clock::Advance(1 * kNsPerMs);
      tarn::ui::PumpUntilIdle();
      EXPECT_EQ(dlg->timer_ticks, ticks + 1) << "a tick every 500 ms, not before";
      bars.push_back({dlg->bar.GetPos(), dlg->phases.GetPos()});
    }
    EXPECT_FALSE(dlg->timer_running) << "the timer stops when the job is done";
    tarn::clock::Advance(2000 * kNsPerMs);
    int ticks = dlg->timer_ticks;
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(dlg->timer_ticks, ticks);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(b.window, 1002)));
    return IDCANCEL;  // Exit
  });
  EXPECT_EQ(AfxWinMain(nullptr, nullptr, const_cast<char*>("/card 1"), SW_SHOWNORMAL), 0);
  EXPECT_STREQ(app.m_lpCmdLine, "/card 1");
  EXPECT_EQ(about_state & (MF_GRAYED | MF_DISABLED), 0u);
  EXPECT_EQ(about_templates, std::vector<int>{IDD_FLASH_ABOUT});
  // The range 0..135 clamps the upload's larger count until the range grows.
  EXPECT_EQ(bars, (std::vector<std::pair<int, int>>{{40, 0}, {135, 0}, {135, 1}, {0, 3}}));
  EXPECT_EQ(app.m_pMainWnd, nullptr) << "the main window is gone";
  // Its end posted the quit that a Run loop would have seen.
  MSG m;
  EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

}  // namespace
