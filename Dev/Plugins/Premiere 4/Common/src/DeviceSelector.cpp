/*
 * Decides which card this process uses and remembers the answer. getDeviceId is the way in: under
 * the select lock it either takes the choice already made or runs selectDevice, which uses the
 * registry's last card or asks the user. The result goes into a cell shared within the process,
 * and then the selected event is set so that later calls skip the question. Cards are numbered
 * from 1, and 0 means none.
 */
#include "DeviceSelector.h"

#include <RegistryRoot.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr uint32_t kHdFamilyCardType = 7;
constexpr uint32_t kCardTypes = 33;
constexpr uint32_t kHdSubTypes = 8;

// The card the process chose, beside the selection events: a 4-byte named
// mapping whose name carries the process id, never closed, like the events.
volatile LONG* processChoiceCell() {
  char name[64];
  snprintf(name, sizeof name, "Tarnfell PPRO DeviceChoice %lu",
           static_cast<unsigned long>(GetCurrentProcessId()));
  // Opening the same name again in this process reaches the same memory, so separate modules share
  // one choice. A new mapping is zero-filled, which reads as no card chosen.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), name);
  if (mapping == nullptr) return nullptr;
  return static_cast<volatile LONG*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)));
}

// The high bit tells that the key is down at this moment.
bool shiftHeld() { return (GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0; }

}  // namespace

std::string cardModelName(uint32_t cardType) {
  if (cardType >= kCardTypes) return "Unknow\n";
  return "Tarnfell card type " + std::to_string(cardType);
}

std::string cardModelNameType7(uint32_t subType) {
  if (subType >= kHdSubTypes) return "Unknow\n";
  return "Tarnfell HD card model " + std::to_string(subType);
}

// The selected event is manual-reset and starts unset, so once set it stays set for every later
// test. The lock event is auto-reset and starts set, so one waiter at a time gets through.
DeviceSelector::DeviceSelector()
    : m_selected(CreateEventA(nullptr, TRUE, FALSE, "Tarnfell PPRO DeviceSlected")),
      m_selectLock(CreateEventA(nullptr, FALSE, TRUE, "Tarnfell PPRO SelectLock")),
      m_processChoice(processChoiceCell()) {}

bool DeviceSelector::dumpDevices(uint32_t words[kSnapshotCards], const std::vector<CardEntry>* cards) {
  for (int i = 0; i < kSnapshotCards; ++i) words[i] = 0;
  if (cards == nullptr) return false;
  for (size_t i = 0; i < cards->size() && i < size_t(kSnapshotCards); ++i) {
    const CardEntry& card = (*cards)[i];
    words[i] = card.cardType;
    // The subtype goes in the upper half of the word: type 7 with subtype 3 gives 0x00030007.
    if (card.cardType == kHdFamilyCardType) words[i] |= card.subType << 16;
  }
  return !cards->empty();
}

std::vector<std::string> DeviceSelector::cardLines(const std::vector<CardEntry>& cards) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < cards.size(); ++i) {
    const CardEntry& card = cards[i];
    std::string line = "Card ";
    line += char('1' + i);
    line += " - ";
    line +=
        card.cardType == kHdFamilyCardType ? cardModelNameType7(card.subType) : cardModelName(card.cardType);
    lines.push_back(line);
  }
  return lines;
}

int DeviceSelector::getDeviceId(const std::vector<CardEntry>& cards, const CardChooser& ask) {
  // Held while the user is being asked, so a second caller waits and then finds the choice made.
  WaitForSingleObject(m_selectLock, INFINITE);
  int card = 0;
  if (m_selected != nullptr && WaitForSingleObject(m_selected, 0) == WAIT_OBJECT_0) {
    card = m_processChoice != nullptr ? int(*m_processChoice) : 0;
    // The event's name carries no process id, so another process may have set it while this one's
    // cell is still 0; the stored DeviceId then decides.
    if (card == 0) {
      RegistryRoot registry;
      if (registry.open(kRegistryKey, HKEY_CURRENT_USER)) registry.getInt("DeviceId", 0, card);
    }
  } else {
    card = selectDevice(cards, ask);
  }
  SetEvent(m_selectLock);
  return card;
}

int DeviceSelector::selectDevice(const std::vector<CardEntry>& cards, const CardChooser& ask) {
  int selectLastUsed = 0;
  int card = 0;
  {
    RegistryRoot registry;
    if (registry.open(kRegistryKey, HKEY_CURRENT_USER)) {
      registry.getInt("SelectLastUsed", 0, selectLastUsed);
      if (selectLastUsed == 1) {
        uint8_t stored[kSnapshotCards * 4] = {};
        DWORD length = 0;
        if (registry.getBinary("DeviceDump", stored, sizeof stored, length) && length == sizeof stored) {
          uint32_t now[kSnapshotCards];
          dumpDevices(now, &cards);
          // A remembered choice holds only for the same cards in the same order; a different
          // snapshot brings the question back.
          if (memcmp(stored, now, sizeof stored) != 0) selectLastUsed = 0;
        }
      }
      registry.getInt("DeviceId", 0, card);
    }
  }
  if (selectLastUsed == 0 || shiftHeld()) {
    const std::vector<std::string> lines = cardLines(cards);
    // With three cards, card 2 preselects row 1, while card 0 or 5 gives -1, no row.
    const int preselected = card >= 1 && card <= int(lines.size()) ? card - 1 : -1;
    CardChoice choice{false, 0, false};
    if (ask) choice = ask(lines, preselected);
    // Without OK the chooser's card still counts for this process, but the registry keeps its old
    // values.
    card = choice.card;
    if (choice.ok) {
      RegistryRoot registry;
      if (registry.open(kRegistryKey, HKEY_CURRENT_USER)) {
        registry.setInt("SelectLastUsed", choice.remember ? 1 : 0);
        uint32_t snapshot[kSnapshotCards];
        if (choice.remember && dumpDevices(snapshot, &cards))
          registry.setBinary("DeviceDump", snapshot, sizeof snapshot);
        registry.setInt("DeviceId", card);
      }
    }
  }
  // Stored before the event is set, because getDeviceId reads the cell once it sees the event.
  if (m_processChoice != nullptr) *m_processChoice = card;
  if (m_selected != nullptr) SetEvent(m_selected);
  return card;
}
