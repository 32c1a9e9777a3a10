// The open-state step of init: the private block, the candidate ports (COM
// ports that open, the card's RS-422 port), the stored port and timecode
// source, and the chosen port as the deck library's port flags and name.
// Also the Options dialog in which the user picks them.
#include <DeviceSelector.h>
#include <Loomset3.h>
#include <ModuleDialog.h>
#include <RegistryRoot.h>
#include <string.h>

#include <new>

#include "DebugLog.h"
#include "DeviceState.h"

namespace {

constexpr char kRegistryKey[] = "Software\\Tarnfell\\Premiere Pro\\CS4";
constexpr int kOptionsDialog = 2002;
constexpr int kPortCombo = 2001;
constexpr int kSourceCombo = 2002;

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

// The number of a "COM<n>" name, 0 for any other name.
int comNumber(const std::u16string& name) {
  if (name.size() < 4 || name.compare(0, 3, u"COM") != 0) return 0;
  int n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < u'0' || name[i] > u'9' || n > 999) return 0;
    n = n * 10 + (name[i] - u'0');
  }
  return n;
}

// The card number of a card port's name ("TARNFELL PORT": 1), 0 for others.
int cardPortNumber(const std::u16string& name) {
  if (name == u"TARNFELL PORT") return 1;
  const std::u16string prefix = u"Tarnfell Port (card";
  if (name.size() == prefix.size() + 2 && name.compare(0, prefix.size(), prefix) == 0 && name.back() == u')' &&
      name[prefix.size()] >= u'1' && name[prefix.size()] <= u'8')
    return name[prefix.size()] - u'0';
  return 0;
}

// COM ports 1-98 that open now.
void scanComPorts(std::vector<std::u16string>& list) {
  for (int n = 1; n <= 98; ++n) {
    const std::string name = "COM" + std::to_string(n);
    HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) continue;
    list.push_back(wide(name));
    CloseHandle(port);
  }
}

// The card's port (the card chosen for this module when several are
// fitted); the card number, 1 when there are none or one.
int scanCardPort(std::vector<std::u16string>& list) {
  CLoomset4* device = LoomsetFactory4();
  if (device == nullptr) return 1;
  int count = 0;
  device->device_enumerate(&count);
  int card = 1;
  if (count == 1) {
    list.push_back(u"TARNFELL PORT");
  } else if (count > 1) {
    std::vector<CardEntry> cards;
    for (int c = 1; c <= count; ++c)
      cards.push_back({uint32_t(device->has_video_cardtype(c)), uint32_t(device->GetHDCardType(c))});
    DeviceSelector selector;
    card = selector.getDeviceId(cards, cardDialogChooser("TFDevice.prm"));
    if (card < 1 || card > 8) card = 1;
    list.push_back(u"Tarnfell Port (card" + wide(std::to_string(card)) + u")");
  }
  LoomsetDestroy(device);
  return card;
}

struct OptionsContext {
  DeviceState* state;
};

INT_PTR CALLBACK optionsProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* context = reinterpret_cast<OptionsContext*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      context = reinterpret_cast<OptionsContext*>(lparam);
      SetWindowLongPtrW(dialog, DWLP_USER, LONG_PTR(context));
      DeviceState& s = *context->state;
      for (const std::u16string& name : s.portList)
        SendDlgItemMessageW(dialog, kPortCombo, CB_ADDSTRING, 0, LPARAM(name.c_str()));
      SendDlgItemMessageW(dialog, kPortCombo, CB_SETCURSEL, WPARAM(s.portIndex), 0);
      for (const char16_t* source : {u"AUTO", u"LTC", u"VITC"})
        SendDlgItemMessageW(dialog, kSourceCombo, CB_ADDSTRING, 0, LPARAM(source));
      SendDlgItemMessageW(dialog, kSourceCombo, CB_SETCURSEL, WPARAM(s.timecodeSourceIndex), 0);
      return TRUE;
    }
    case WM_COMMAND: {
      if (context == nullptr) return FALSE;
      DeviceState& s = *context->state;
      if (LOWORD(wparam) == IDOK) {
        RegistryRoot registry;
        const bool stored = registry.open(kRegistryKey, HKEY_CURRENT_USER);
        const LRESULT port = SendDlgItemMessageW(dialog, kPortCombo, CB_GETCURSEL, 0, 0);
        if (port >= 0 && size_t(port) < s.portList.size()) {
          s.portIndex = int32_t(port);
          if (stored) registry.setInt("TFDevicePort", s.portIndex);
          mapPortName(s.portList[size_t(port)], 1, &s.portFlags, s.portName);
        }
        const LRESULT source = SendDlgItemMessageW(dialog, kSourceCombo, CB_GETCURSEL, 0, 0);
        if (source >= 0 && source <= 2) {
          s.timecodeSourceIndex = int32_t(source);
          if (stored) registry.setInt("TFDeviceTCS", s.timecodeSourceIndex);
          s.timecodeSource = timecodeSourceFor(s.timecodeSourceIndex);
        }
        if (TarnSonyRSHandle deck = s.deck.load()) cmd_SetTimecodeSource_TarnSonyRS(deck, s.timecodeSource);
        EndDialog(dialog, 1);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, 0);
        return TRUE;
      }
      return FALSE;
    }
    case WM_CLOSE:
      EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int32_t timecodeSourceFor(int32_t index) { return index == 1 ? 1 : index == 2 ? 2 : 3; }

void mapPortName(const std::u16string& name, int cardAtInit, uint32_t* flags, char portName[10]) {
  if (const int card = cardPortNumber(name)) {
    *flags = TARNSONYRS_CARD_PORT | uint32_t(card) << TARNSONYRS_CARD_SHIFT;
    portName[0] = 0;
    return;
  }
  // A COM port goes to the deck library by its own name; the low bits hold
  // its number for COM1 to COM16 and 0xF above.
  const int n = comNumber(name);
  const uint32_t number = n >= 1 && n <= 16 ? uint32_t(n - 1) : 0xFu;
  *flags = 0x10u | number | uint32_t(cardAtInit) << TARNSONYRS_CARD_SHIFT;
  const std::string text = n >= 1 ? narrow(name) : "COM16";
  snprintf(portName, 10, "%s", text.c_str());
}

// The block this module made, the state built in place in it (one loaded
// module drives one deck). A block the host hands back is taken only when it
// is this one: any other (the host's own, another plug-in's, one already
// disposed of) is never read.
static PrMemoryHandle g_ownBlock = nullptr;

DeviceState* stateOf(PrDeviceRecord* record) {
  if (record == nullptr || record->privateData == nullptr || record->privateData != g_ownBlock ||
      *record->privateData == nullptr)
    return nullptr;
  return std::launder(reinterpret_cast<DeviceState*>(*record->privateData));
}

bool openDeviceState(PrDeviceRecord* record) {
  char folder[2] = {};
  if (moduleDebugLog() == nullptr && GetEnvironmentVariableA("TARNFELL_LOG", folder, sizeof folder) > 0) {
    if (DebugLog* log = DebugLog::create("c:\\TFCS4DeviceLog.txt", 0, true)) {
      setModuleDebugLog(log);
      logModuleVersion("TFDevice.prm");
      logSiblingModules();
    }
  }
  PrHostFunctions* host = record->hostFuncs;
  // The state lives in the block the host gives, which the host only keeps
  // and hands back until cleanup.
  PrMemoryHandle block = host != nullptr && host->memory != nullptr && host->memory->newHandle != nullptr
                             ? host->memory->newHandle(uint32_t(sizeof(DeviceState)))
                             : nullptr;
  if (block == nullptr || *block == nullptr ||
      reinterpret_cast<uintptr_t>(*block) % alignof(DeviceState) != 0) {
    if (block != nullptr && host->memory->disposeHandle != nullptr) host->memory->disposeHandle(block);
    logPrint("Fail to allocate locals.\n");
    return false;
  }
  auto* state = new (*block) DeviceState();
  record->privateData = block;
  g_ownBlock = block;
  state->portList.reserve(100);
  scanComPorts(state->portList);
  const int card = scanCardPort(state->portList);
  RegistryRoot registry;
  const bool stored = registry.open(kRegistryKey, HKEY_CURRENT_USER);
  int port = 0, source = 0;
  if (stored) {
    registry.getInt("TFDevicePort", 0, port);
    registry.getInt("TFDeviceTCS", 0, source);
  }
  if (port < 0 || size_t(port) >= state->portList.size()) {
    port = 0;
    if (stored) registry.setInt("TFDevicePort", 0);
  }
  if (source < 0 || source > 2) {
    source = 0;
    if (stored) registry.setInt("TFDeviceTCS", 0);
  }
  state->portIndex = port;
  state->timecodeSourceIndex = source;
  state->timecodeSource = timecodeSourceFor(source);
  if (!state->portList.empty())
    mapPortName(state->portList[size_t(port)], card, &state->portFlags, state->portName);
  return true;
}

void closeDeviceState(PrDeviceRecord* record) {
  DeviceState* state = stateOf(record);
  if (state == nullptr) return;
  state->~DeviceState();
  PrHostFunctions* host = record->hostFuncs;
  if (host != nullptr && host->memory != nullptr && host->memory->disposeHandle != nullptr)
    host->memory->disposeHandle(record->privateData);
  record->privateData = nullptr;
  g_ownBlock = nullptr;
}

int runOptionsDialog(PrDeviceRecord* record, DeviceState& state) {
  OptionsContext context{&state};
  const INT_PTR result =
      moduleDialogBox("TFDevice.prm", kOptionsDialog, record->parentWindow, optionsProc, LPARAM(&context));
  return result == 1 ? 1 : 0;
}
