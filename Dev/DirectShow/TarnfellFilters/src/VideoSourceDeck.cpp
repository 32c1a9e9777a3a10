// The deck on card 1's RS-422 port, through the deck-control library:
// transport modes, edit points and cueing, the deck's timecode, and the
// in/out points the capture pin cuts at.
#include <TarnSonyRS.h>

#include "LibraryState.h"
#include "VideoSource.h"

namespace {

constexpr long kModePlay = 4296, kModeStop = 4297, kModeFreeze = 4298, kModeThaw = 4299, kModeFF = 4300,
               kModeRew = 4301;
constexpr long kEditIn = 4764, kEditOut = 4765, kEditInAlt = 4766, kEditOutAlt = 4767, kEditCue = 4776,
               kEditCueIn = 4777;
constexpr WORD kSmpte30 = 4502, kSmpte30Drop = 4503, kSmpte25 = 4504, kSmpte24 = 4505;

// Status flags of the 17-byte form (the deck-control library's layout).
constexpr int kStatusPlay = 2, kStatusFF = 4, kStatusRew = 5, kStatusStop = 6;

}  // namespace

// Polling stops before the handle is destroyed, since it runs on that handle. Clearing m_deck
// makes a second call a no-op and lets OpenDeckControl open again; m_deckDevice is kept for that
// next open.
void CTFVideoSource::closeDeck() {
  if (!m_deck) return;
  stopPollTimecode_TarnSonyRS(m_deck);
  destroy_TarnSonyRS(m_deck);
  m_deck = nullptr;
}

STDMETHODIMP CTFVideoSource::OpenDeckControl(int) {
  if (!newestFamily() || cardNumber != 1) return S_FALSE;
  // One deck handle per filter: two on one port would fight over it.
  if (m_deck) return S_FALSE;
  void* deck = create_TarnSonyRS(0x120, nullptr);
  WORD type = 0;
  // A handle whose deck type can't be read is destroyed and never stored, so a non-null m_deck
  // means a deck answered when it was opened. The other deck methods rely on that as their only
  // check.
  if (!deck || !cmd_GetDeckType_TarnSonyRS(deck, &type)) {
    if (deck) destroy_TarnSonyRS(deck);
    return S_FALSE;
  }
  m_deck = deck;
  m_deckType = type;
  startPollTimecode_TarnSonyRS(deck);
  cmd_Clear_Preset_Edit_TarnSonyRS(deck);
  int rate = 0, drop = 1;
  // If this query fails, m_deckRate and m_deckDropFrame keep their earlier values, 0 and 1 on a
  // fresh filter, and the open still succeeds.
  if (cmd_GetFrameRateDFMode_TarnSonyRS(deck, &rate, &drop)) {
    m_deckRate = rate;
    m_deckDropFrame = drop;
  }
  // Optional: without a factory m_deckDevice stays null and GetTimecode reads the deck without
  // first waiting for a frame.
  if (!m_deckDevice && m_factory) {
    m_deckDevice = m_factory();
    if (m_deckDevice) m_deckDevice->device_attach(1, 0);
  }
  return S_OK;
}

STDMETHODIMP CTFVideoSource::CloseDeckControl() {
  if (!m_deck) return S_FALSE;
  closeDeck();
  return S_OK;
}

STDMETHODIMP CTFVideoSource::SetInOutPoints(int inTimecode, int outTimecode, BOOL enable, BOOL deliverOutFrame) {
  if (!m_deck) return S_FALSE;
  // m_armed is set last, so a thread that sees it go from false to true also sees the new points
  // and out-frame flag. Disarming leaves the stored points alone.
  if (enable) {
    m_streamIn = uint32_t(inTimecode);
    m_streamOut = uint32_t(outTimecode);
    m_deliverOut = deliverOutFrame != FALSE;
    m_armed = true;
  } else {
    m_armed = false;
  }
  return S_OK;
}

STDMETHODIMP CTFVideoSource::put_Mode(long mode) {
  if (!m_deck) return S_FALSE;
  BOOL ok = FALSE;
  switch (mode) {
    case kModePlay:
      ok = cmd_Play_TarnSonyRS(m_deck);
      // Play refreshes the drop-frame flag because GetTimecode chooses its 30-frame rate from it;
      // thawing sends the same play command without the refresh.
      if (ok) {
        int rate = 0, drop = 1;
        if (cmd_GetFrameRateDFMode_TarnSonyRS(m_deck, &rate, &drop)) {
          m_deckRate = rate;
          m_deckDropFrame = drop;
        }
      }
      break;
    case kModeStop: ok = cmd_Stop_TarnSonyRS(m_deck); break;
    case kModeFreeze: ok = cmd_Pause_TarnSonyRS(m_deck); break;
    case kModeThaw: ok = cmd_Play_TarnSonyRS(m_deck); break;
    case kModeFF: ok = cmd_Forward_TarnSonyRS(m_deck); break;
    case kModeRew: ok = cmd_Rewind_TarnSonyRS(m_deck); break;
    default: return S_FALSE;
  }
  return ok ? S_OK : S_FALSE;
}

STDMETHODIMP CTFVideoSource::get_Mode(long* mode) {
  if (!mode) return E_POINTER;
  if (!m_deck) return S_FALSE;
  BYTE flags[17] = {};
  if (!cmd_GetVTRStatus_TarnSonyRS(m_deck, flags)) return S_FALSE;
  // The first flag set wins, so play together with stop reads as play. With none of the four set,
  // *mode is left untouched.
  if (flags[kStatusPlay]) *mode = kModePlay;
  else if (flags[kStatusStop]) *mode = kModeStop;
  else if (flags[kStatusFF]) *mode = kModeFF;
  else if (flags[kStatusRew]) *mode = kModeRew;
  else return S_FALSE;
  return S_OK;
}

STDMETHODIMP CTFVideoSource::GetEditProperty(long, long param, long* value) {
  if (!value) return E_POINTER;
  if (!m_deck) return S_FALSE;
  if (param == kEditIn || param == kEditInAlt) {
    // A point not set, or already used by a cue, still returns S_OK and leaves *value as the
    // caller passed it.
    if (m_editInSet) *value = m_editIn;
    return S_OK;
  }
  if (param == kEditOut || param == kEditOutAlt) {
    if (m_editOutSet) *value = m_editOut;
    return S_OK;
  }
  return S_FALSE;
}

STDMETHODIMP CTFVideoSource::SetEditProperty(long, long param, long value) {
  if (!m_deck) return S_FALSE;
  if (param == kEditIn || param == kEditInAlt) {
    m_editIn = value;
    m_editInSet = true;
    return S_OK;
  }
  if (param == kEditOut || param == kEditOutAlt) {
    m_editOut = value;
    m_editOutSet = true;
    return S_OK;
  }
  // A cue uses up its point: after setting in-point X, a cue with 4777 goes to X and clears
  // m_editInSet, so the same cue again returns S_FALSE until the point is set anew. Values other
  // than 4777 select the out point.
  if (param == kEditCue) {
    const bool in = value == kEditCueIn;
    bool& set = in ? m_editInSet : m_editOutSet;
    if (!set) return S_FALSE;
    cmd_CueUpToSonyTimecode_TarnSonyRS(m_deck, DWORD(in ? m_editIn : m_editOut));
    set = false;
    return S_OK;
  }
  return E_NOTIMPL;
}

STDMETHODIMP CTFVideoSource::GetTimecode(TIMECODE_SAMPLE* sample) {
  if (!sample) return E_POINTER;
  if (!m_deck) return S_FALSE;
  unsigned fields = 0;
  // Blocks on the card's input sync before the deck is asked, so the call can take about a frame.
  if (m_deckDevice) m_deckDevice->wait_input_video_synch(UPD_FMT_FRAME, &fields);
  TarnDeckTimecode tc{};
  if (!cmd_GetTimecode_TarnSonyRS(m_deck, &tc)) return S_FALSE;
  sample->qwTick = 0;
  sample->timecode.wFrameFract = 0;
  sample->timecode.dwFrames = tc.frame;
  sample->dwUser = 0;
  sample->dwFlags = 0;
  const int mode = m_videoMode.load();
  // The rate follows the video mode, not m_deckRate. Mode 1 gives 4503 with the drop-frame flag
  // set and 4502 without; mode 3 gives 4502 whatever the flag, mode 4 gives 4505, and unlisted
  // modes, including the initial -1, keep 4504.
  WORD rate = kSmpte25;
  if (mode == 1 || mode == 2 || mode == 9 || mode == 12 || mode == 30)
    rate = m_deckDropFrame ? kSmpte30Drop : kSmpte30;
  else if (mode == 3 || mode == 10 || mode == 13 || mode == 31)
    rate = kSmpte30;
  else if (mode == 4 || mode == 5 || mode == 6 || mode == 7 || mode == 17 || mode == 18)
    rate = kSmpte24;
  sample->timecode.wFrameRate = rate;
  return S_OK;
}
