// The gate requests pass to reach a card: a stop closes it and waits for the
// requests inside, so no handler runs on a card being taken down; requests
// that come later are refused until a start opens it again.
#pragma once

#include <wdm.h>

struct CardRequestGate {
  volatile LONG inside;  // requests inside a dispatch routine on the card
  volatile LONG closed;  // a stop is under way: no new request enters
  KEVENT idle;           // set by the last request leaving a closed gate
};

void CardGateInitialize(CardRequestGate* gate);
// False: the gate is closed and the request must not touch the card.
bool CardGateEnter(CardRequestGate* gate);
void CardGateLeave(CardRequestGate* gate);
// Closes the gate and waits until every request inside has left.
void CardGateClose(CardRequestGate* gate);
void CardGateOpen(CardRequestGate* gate);
