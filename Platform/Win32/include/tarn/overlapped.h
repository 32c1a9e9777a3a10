// Completion of overlapped requests. Every provider of the layer (disk files,
// device files, serial ports) and every component that completes requests of
// its own (a card held in memory for tests) goes through these two calls, so
// that the caller's record, its event and GetOverlappedResult agree:
//
//   tarn::overlapped::MarkPending(ov);                     // when the request is taken
//   ...
//   tarn::overlapped::Complete(ov, status, bytes);         // from any thread, once
//
// Complete stores the status and byte count first, then sets the record's
// event, then wakes the threads blocked in GetOverlappedResult(..., TRUE). A
// thread that sees the event set therefore reads the final status, and a
// record handed to MarkPending again cannot have its new event set by the
// earlier completion.
#pragma once

#include "win32/types.h"

namespace tarn::overlapped {

// STATUS_PENDING, as kept in OVERLAPPED::Internal while a request runs.
constexpr NTSTATUS kStatusPending = 0x103;

// Marks a request as in progress: Internal = STATUS_PENDING, InternalHigh = 0,
// the event (if any) reset.
void MarkPending(OVERLAPPED* ov);

// Completes a request: status and byte count stored, then the event set, then
// GetOverlappedResult's waiters woken.
void Complete(OVERLAPPED* ov, NTSTATUS status, ULONG_PTR information);

// Whether the request is still pending (reads Internal).
bool IsPending(const OVERLAPPED* ov);

// Blocks until the request is no longer pending.
void WaitForCompletion(const OVERLAPPED* ov);

}  // namespace tarn::overlapped
