// The names of the ports a deck can be controlled through: the COM ports that
// open at start-up, then the card's own RS-422 port when a card is fitted.
#pragma once

#include <string>
#include <vector>

// The deck controller takes this name as the card's RS-422 port.
inline constexpr const char* kCardDeckPortName = "TARNFELL PORT";

// The process-wide list, built once at start-up.
std::vector<std::string>& DeckPortList();
// Appends "COM1" to "COM99" for each port that opens now, then the card's
// port when the device library finds a card.
void buildDeckPortList();
