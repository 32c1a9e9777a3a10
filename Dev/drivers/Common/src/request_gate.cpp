/*
 * Counts the requests working on a card so that a stop can shut new ones out and wait for the rest
 * to leave. Each successful enter needs one leave; a refused enter has already undone its count.
 */
#include "RequestGate.h"

void CardGateInitialize(CardRequestGate* gate) {
  gate->inside = 0;
  gate->closed = 0;
  KeInitializeEvent(&gate->idle, NotificationEvent, FALSE);
}

void CardGateLeave(CardRequestGate* gate) {
  if (InterlockedDecrement(&gate->inside) == 0 && __atomic_load_n(&gate->closed, __ATOMIC_SEQ_CST))
    KeSetEvent(&gate->idle, IO_NO_INCREMENT, FALSE);
}

bool CardGateEnter(CardRequestGate* gate) {
  InterlockedIncrement(&gate->inside);
  // Counted first: once the gate is closed the stop may be clearing the card.
  if (!__atomic_load_n(&gate->closed, __ATOMIC_SEQ_CST)) return true;
  CardGateLeave(gate);
  return false;
}

void CardGateClose(CardRequestGate* gate) {
  // Cleared before closing: done afterwards, it could wipe out the last leaver's signal and the
  // wait would never end.
  KeClearEvent(&gate->idle);
  InterlockedExchange(&gate->closed, 1);
  if (__atomic_load_n(&gate->inside, __ATOMIC_SEQ_CST) == 0) return;
  KeWaitForSingleObject(&gate->idle, Executive, KernelMode, FALSE, nullptr);
}

void CardGateOpen(CardRequestGate* gate) { InterlockedExchange(&gate->closed, 0); }
