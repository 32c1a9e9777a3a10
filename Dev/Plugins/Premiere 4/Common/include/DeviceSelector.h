// The card the host plug-ins of one process use when several cards are
// installed. The first plug-in to open a card takes the remembered card or
// asks the user; every later one takes the same choice without asking. The
// choice and a snapshot of the installed cards are remembered in the
// registry, so that a changed set of cards brings the question back.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One enumerated card: its type and, for the HD family type, its sub-type.
struct CardEntry {
  uint32_t cardType;
  uint32_t subType;
};

// What the user answered: OK or not, the card (1-based, 0 when no line was
// selected) and whether to ask again only with SHIFT held.
struct CardChoice {
  bool ok;
  int card;
  bool remember;
};
// Shows the card lines (`preselected` is a line index, -1 for none) and
// answers the user's choice.
using CardChooser = std::function<CardChoice(const std::vector<std::string>& lines, int preselected)>;

class DeviceSelector {
 public:
  static constexpr int kSnapshotCards = 10;
  static constexpr char kRegistryKey[] = "Software\\Tarnfell\\Premiere Pro";

  // Opens or creates the process's named selection objects.
  DeviceSelector();

  // The card to attach (1-based).
  int getDeviceId(const std::vector<CardEntry>& cards, const CardChooser& ask);

  // The snapshot of the installed cards: one word per card (type, the
  // sub-type of type 7 in the high half), 0 for absent cards. False, with
  // every word 0, when there is no card list or no card.
  static bool dumpDevices(uint32_t words[kSnapshotCards], const std::vector<CardEntry>* cards);
  // "Card <'1' + index> - <model name>", one line per card.
  static std::vector<std::string> cardLines(const std::vector<CardEntry>& cards);

 private:
  int selectDevice(const std::vector<CardEntry>& cards, const CardChooser& ask);

  HANDLE m_selected;
  HANDLE m_selectLock;
  volatile LONG* m_processChoice;
};

// Dialog 102 of a module (each plug-in carries it in its resources), shown
// modally over the desktop window.
CardChooser cardDialogChooser(const char* moduleName);

// Display names of the card models; "Unknow\n" outside the table.
std::string cardModelName(uint32_t cardType);
std::string cardModelNameType7(uint32_t subType);
