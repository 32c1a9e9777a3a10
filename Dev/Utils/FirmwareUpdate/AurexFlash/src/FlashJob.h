// The update job: the record the dialog, its timer and the worker thread
// share, the check of an image before anything is erased, and the worker
// that erases the image sectors, uploads the image word by word and reads
// it back.
#pragma once

#include <afxwin.h>

#include <atomic>

#include "FPGAConfigController.h"

// Posted by the worker to the dialog whenever the status line changes.
constexpr UINT WM_FLASH_STATUS = WM_APP + 1;

// Where the image goes and what it may take: main sectors 8 to 70.
constexpr DWORD kImageStartAddress = 0x8000;
constexpr int kFirstImageSector = 8;
constexpr int kLastImageSector = 70;
constexpr DWORD kImageAreaBytes = DWORD(kLastImageSector - kFirstImageSector + 1) * 32768 * 2;
// The controller's status wait, on the performance counter.
constexpr LONGLONG kStatusWaitMs = 7000;

enum FlashPhase : LONG { PhaseErasing = 0, PhaseUploading = 1, PhaseVerifying = 2, PhaseDone = 3 };

// How a job that did not complete failed.
enum class FlashFailure { None, Unlock, Erase, Program, VerifyMismatch, VerifyNoAnswer };

struct UpdateJob {
  HWND dialog = nullptr;  // receives WM_FLASH_STATUS
  FPGAConfigController* controller = nullptr;
  const BYTE* image = nullptr;
  DWORD imageSize = 0;
  DWORD startAddress = kImageStartAddress;
  std::atomic<LONG> progress{0};
  std::atomic<LONG> phase{PhaseErasing};
  std::atomic<LONG> progressRange{135};
  LONG phaseCount = 3;
  std::atomic<bool> verifyResult{true};
  // Written by the worker before it sets `ended`; read once `ended` is seen.
  FlashFailure failure = FlashFailure::None;
  DWORD failedAddress = 0;
  std::atomic<bool> ended{false};

  // Progress 0, phase 0, range 135, verify result true, nothing failed.
  void Reset();
  bool Failed() const { return ended.load(std::memory_order_acquire) && failure != FlashFailure::None; }
};

// The flash word address of sector `n`.
DWORD SectorAddress(int n);

// Checks an image as the card will load it: its header and length, its
// checksum, the card family it is made for and its size against the image
// area. False with the reason for the user when it does not check out.
bool CheckFlashImage(const BYTE* image, DWORD size, CString* reason);

// The worker thread's entry: runs the job, then posts the last status.
DWORD WINAPI FlashWorker(LPVOID job);

// The status line for the job as it stands.
CString FlashStatusText(const UpdateJob& job);
// The message box text of a failed job.
CString FlashFailureText(const UpdateJob& job);
