/*
 * Paints three side-by-side columns of text from the settings and the current status. OnPaint
 * fetches both singletons and asks columnText for one column at a time; the text is not kept
 * between paints, so a change shows only once the window is invalidated. columnText does no
 * drawing and leans on the helpers above it for short mode names, time-code source names and the
 * test of whether the input signal suits the chosen mode.
 */
#include "StatusWnd.h"

#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "UIGlobals.h"

namespace {

// The short name of a video-mode description ("\"PAL\"  (720 x ...)" gives
// PAL); whole when it has no quoted name.
bool shortName(const std::string& description, std::string* name) {
  if (description.empty() || description[0] != '"') return false;
  // The search starts behind the opening quote: for "PAL" the closing one is found at 4, so 3
  // characters are copied from 1. On failure name is left untouched and the callers use the whole
  // description.
  size_t end = description.find('"', 1);
  if (end == std::string::npos) return false;
  *name = description.substr(1, end - 1);
  return true;
}

// Each 2K mode runs on the 1080 signal of its rate.
bool sameSignal(int recordMode, int inputMode) {
  static const int kPairs[][2] = {{19, 4}, {20, 5}, {21, 6}, {22, 7}};
  if (recordMode == inputMode) return true;
  // The pairs hold one way only: record mode 19 accepts input 4, but record mode 4 does not accept
  // input 19.
  for (const auto& p : kPairs)
    if (p[0] == recordMode && p[1] == inputMode) return true;
  return false;
}

const char* timeCodeSourceName(int source) {
  switch (source) {
    case 1:
      return "LTC";
    case 2:
      return "VITC";
    case 3:
      return "AUTO";
    case 4:
      return "LTC Cable";
    default:
      return "";
  }
}

}  // namespace

BEGIN_MESSAGE_MAP(CStatusWnd, CWnd)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

std::string CStatusWnd::columnText(Column column, const Settings& settings, Status& status) {
  std::string text;
  std::string name;
  switch (column) {
    case SETTINGS_COLUMN: {
      std::string description;
      getVideoModeName(settings.VideoMode, description);
      text += (shortName(description, &name) ? "Video mode: " + name : description) + "\n";
      getFileFormatName(settings.FileFormat, description);
      text += "File format: " + description + "\n";
      text += std::string("Scaling: ") + (settings.Scaling ? "SMTE" : "CGR") + "\n";
      text += std::string("Connection: ") + (settings.SingleLink ? "Single Link" : "Dual Link") + "\n";
      break;
    }
    case DECK_COLUMN: {
      text += "Port: " + settings.DeckPort + "\n";
      text += std::string("use TC: ") + timeCodeSourceName(settings.TimeCodeSource);
      // DF or NDF is added only when the video mode's table row has an odd time-code mode; the
      // settings values 2 and 6 then count as DF, the rest as NDF.
      if (const VideoModeInfo* row = findVideoMode(settings.VideoMode);
          row != nullptr && row->timeCodeMode % 2 == 1)
        text += settings.TimeCodeMode == 2 || settings.TimeCodeMode == 6 ? " \\ DF" : " \\ NDF";
      text += "\n";
      text += "Offsets: capture - " + std::to_string(settings.CaptureOffset) + " print - " +
              std::to_string(settings.PrintOffset) + "\n";
      text += "Audio: " + std::to_string(status.audioChannels) + " ch ";
      if (settings.AudoUseBWF) text += "BWF chunk ";
      if (settings.AudioUseExt) text += "Routing ";
      text += "\n";
      break;
    }
    case PROBLEMS_COLUMN: {
      if ((status.flags & STATUS_CARD_ATTACHED) == 0) text += "Cannot attach card\n";
      const int input = status.getCardVideoMode();
      if (!sameSignal(settings.VideoMode, input)) {
        std::string description;
        getVideoModeName(input, description);
        text += "Video IN: " + (shortName(description, &name) ? name : description) + "\n";
      }
      if ((status.flags & STATUS_DECK_CONNECTED) == 0) text += "VTR is not connected\n";
      break;
    }
    default:
      break;
  }
  return text;
}

void CStatusWnd::OnPaint() {
  CPaintDC dc(this);
  RECT client;
  GetClientRect(&client);
  // The columns' text covers only its lines: the rest is the panel's colour.
  dc.FillSolidRect(&client, m_background);
  const int width = client.right / 3;
  dc.SetTextColor(RGB(255, 255, 255));
  dc.SetBkColor(m_background);
  // The font belongs to UIGlobals, so it is only borrowed: the old one is selected back before the
  // DC goes.
  CFont* old = dc.SelectObject(UIGlobals::instance().font());
  Settings& settings = Settings::instance();
  Status& status = Status::instance();
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    // The last column runs to the panel's edge and takes what the division leaves over: 200 pixels
    // give 66, 66 and 68.
    RECT r{c * width, 0, c == COLUMN_COUNT - 1 ? client.right : (c + 1) * width, client.bottom};
    // The red is not set back, which works because the problems column is drawn last.
    if (c == PROBLEMS_COLUMN) dc.SetTextColor(RGB(255, 0, 0));
    std::string text = columnText(Column(c), settings, status);
    dc.DrawText(text.c_str(), int(text.size()), &r, DT_WORDBREAK | DT_END_ELLIPSIS | DT_NOPREFIX);
  }
  dc.SelectObject(old);
}
