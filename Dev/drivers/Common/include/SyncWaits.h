// The pended video-sync waits of one fifo, as both drivers keep them: a
// field wait ends at the next field the DPC serves, a frame wait at the next
// frame boundary; a cancelled wait ends at once.
//
// A wait is either in the queue's lists or owned by whoever took it out: the
// cancel routine completes only a wait it finds in a list, and the DPC (or
// the stop) completes every wait it takes out, as cancelled when it was
// cancelled. So each wait completes exactly once whatever the race.
#pragma once

#include <wdm.h>

struct CardSyncWaits {
  LIST_ENTRY fieldWaits;  // IRPs linked through Tail.Overlay.ListEntry
  LIST_ENTRY frameWaits;
  KSPIN_LOCK lock;  // taken alone
  KEVENT event;     // notification, set; clear only while the DPC drains the lists
};

void CardSyncWaitsInitialize(CardSyncWaits* q);

// Pends `irp` (a VideoSyncWaitRecord in its system buffer) on the field or
// the frame list, with the queue's cancel routine in place. Answers
// STATUS_PENDING; a wait cancelled meanwhile completes as cancelled.
NTSTATUS CardSyncWaitsPend(CardSyncWaits* q, PIRP irp, bool frame);

// The DPC's pass at a field it serves: every field wait, and the frame waits
// when `frameBoundary`, complete with `fieldCount`. `afterEach` (may be
// null) runs after each wait completed, with `context`.
void CardSyncWaitsComplete(CardSyncWaits* q, ULONG fieldCount, bool frameBoundary,
                           void (*afterEach)(PVOID context) = nullptr, PVOID context = nullptr);

// Ends every wait as cancelled (the card stops).
void CardSyncWaitsCancelAll(CardSyncWaits* q);
