/*
 * Checks a firmware image, writes it to a card's flash on a worker thread and words the outcome
 * for the dialog. Run erases the sectors, programs the image word by word and reads it back,
 * ending at the first step that fails for good. Flash access goes through command and data pairs
 * sent to the controller, with a status wait after each erase or program step. Progress and result
 * go into the shared UpdateJob, and posted messages tell the dialog when to look.
 */
#include "FlashJob.h"

#include <cstdint>

namespace {

// Bus control codes of the controller's command word.
constexpr DWORD kIdle = 0x1E, kWrite = 0x0E, kReadLow = 0x16, kReadHigh = 0x17;
constexpr BYTE kDeviceReady = 0x80;

// The image format the card loads: "TFQL", length, card type, firmware
// version and the CRC-32 of the bytes after the 20-byte header, little-endian.
constexpr DWORD kImageMagic = 0x4C514654;
constexpr DWORD kImageHeaderBytes = 20;

// The casts come before the shifts because a byte of 0x80 or more moved up 24 bits would overflow
// int. Bytes 54 46 51 4C give 0x4C514654, the magic.
DWORD Le32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }

DWORD Crc32(const BYTE* bytes, DWORD count) {
  static const auto table = [] {
    struct T {
      DWORD v[256];
    } t{};
    for (DWORD n = 0; n < 256; ++n) {
      DWORD c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[n] = c;
    }
    return t;
  }();
  DWORD crc = 0xFFFFFFFFu;
  for (DWORD i = 0; i < count; ++i) crc = table.v[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

class Flasher {
 public:
  explicit Flasher(UpdateJob& job) : m_job(job), m_c(*job.controller) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    m_ticksPerMs = f.QuadPart / 1000 ? f.QuadPart / 1000 : 1;
  }

  void Run() {
    Post();
    // The sectors are erased before the first word is written, so a later failure leaves the card
    // without its old firmware; nothing here restores it.
    for (int n = kFirstImageSector; n <= kLastImageSector; ++n) {
      const DWORD address = SectorAddress(n);
      if (!Unlock(address)) return Fail(FlashFailure::Unlock, address);
      if (!Erase(address)) return Fail(FlashFailure::Erase, address);
      m_job.progress.fetch_add(1, std::memory_order_relaxed);
    }
    Next(PhaseUploading);
    // Flash addresses count 16-bit words: an image of 5 bytes takes 3 words, at startAddress to
    // startAddress + 2.
    const DWORD words = (m_job.imageSize + 1) / 2;
    for (DWORD i = 0; i < words; ++i) {
      const DWORD address = m_job.startAddress + i;
      // 0x40 announces one word; address and data follow. The idle pair after the write repeats
      // both, so they do not change while the strobe ends.
      Pair(kIdle, 0), Pair(kWrite, 0x40), Pair(kIdle, 0x40), Pair(kIdle, 0);
      Pair(kWrite | Shifted(address), ImageWord(i)), Pair(kIdle | Shifted(address), ImageWord(i)),
          Pair(kIdle, 0);
      if (!StatusWait()) return Fail(FlashFailure::Program, address);
      m_job.progress.fetch_add(2, std::memory_order_relaxed);
    }
    Next(PhaseVerifying);
    // The status polls leave the part answering with its status byte; 0xFF goes out once so that
    // the read strobes below return stored data.
    Pair(kIdle, 0), Pair(kWrite, 0xFF), Pair(kIdle, 0xFF), Pair(kIdle, 0);
    for (DWORD i = 0; i < words; ++i) {
      const DWORD address = m_job.startAddress + i;
      BYTE low = 0, high = 0;
      if (!ReadByte(kReadLow, address, &low) || !ReadByte(kReadHigh, address, &high))
        return Fail(FlashFailure::VerifyNoAnswer, address);
      if ((DWORD(high) << 8 | low) != ImageWord(i)) {
        m_job.verifyResult.store(false, std::memory_order_relaxed);
        return Fail(FlashFailure::VerifyMismatch, address);
      }
      m_job.progress.fetch_add(2, std::memory_order_relaxed);
    }
    m_job.phase.store(PhaseDone, std::memory_order_relaxed);
    End();
  }

 private:
  // The address takes bits 8 to 31, clear of the control code in the low byte: kWrite with address
  // 0x012345 makes 0x0123450E.
  static DWORD Shifted(DWORD address) { return (address & 0xFFFFFF) << 8; }

  // Word i of the image, little-endian; an odd image's last byte is
  // followed by erased flash (0xFF).
  DWORD ImageWord(DWORD i) const {
    const DWORD at = 2 * i;
    const DWORD high = at + 1 < m_job.imageSize ? m_job.image[at + 1] : 0xFF;
    return high << 8 | m_job.image[at];
  }

  void Pair(DWORD command, DWORD data) { m_c.WriteCommand(command, data); }

  LONGLONG NowMs() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart / m_ticksPerMs;
  }

  // Read status until ready, data valid and the part's 0x80 (no error
  // bits), for at most the wait's limit.
  bool StatusWait() {
    const LONGLONG start = NowMs();
    for (;;) {
      Pair(kIdle, 0), Pair(kWrite, 0x70), Pair(kIdle, 0x70), Pair(kIdle, 0), Pair(kReadLow, 0);
      BYTE data = 0;
      BOOL a = FALSE, b = FALSE;
      m_c.ReadStatus(&data, &a, &b);
      if (a && b && data == kDeviceReady) return true;
      if (NowMs() - start >= kStatusWaitMs) return false;
    }
  }

  // Run before unlocking and before each erase attempt, so that error bits left by an earlier step
  // do not keep StatusWait from seeing a plain 0x80.
  void ClearStatus() {
    Pair(kIdle, 0), Pair(kWrite, 0x50), Pair(kIdle, 0x50), Pair(kIdle, 0), Pair(kReadLow, 0);
    StatusWait();  // its result does not count
  }

  void TwoCycle(DWORD first, DWORD address, DWORD second) {
    Pair(kIdle, 0), Pair(kWrite, first), Pair(kIdle, first), Pair(kIdle, 0);
    Pair(kWrite | Shifted(address), second), Pair(kIdle | Shifted(address), second), Pair(kIdle, 0);
  }

  bool Unlock(DWORD address) {
    ClearStatus();
    TwoCycle(0x60, address, 0xD0);
    return StatusWait();
  }

  bool Erase(DWORD address) {
    // Only erasing is retried. Each attempt can wait twice, so a card that stays silent holds this
    // up for about 10 times kStatusWaitMs.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ClearStatus();
      TwoCycle(0x20, address, 0xD0);
      if (StatusWait()) return true;
    }
    return false;
  }

  // A read strobe, then the status until the byte is there (Sleep 1 ms
  // between polls), for at most the status wait's limit.
  bool ReadByte(DWORD strobe, DWORD address, BYTE* byte) {
    m_c.WriteCommand(strobe | Shifted(address), 0);
    const LONGLONG start = NowMs();
    for (;;) {
      BOOL a = FALSE, b = FALSE;
      m_c.ReadStatus(byte, &a, &b);
      if (a && b) return true;
      if (NowMs() - start >= kStatusWaitMs) return false;
      Sleep(1);
    }
  }

  // The range switches from sectors to image bytes, which is why upload and verify add 2 per word.
  void Next(FlashPhase phase) {
    m_job.progress.store(0, std::memory_order_relaxed);
    m_job.progressRange.store(LONG(m_job.imageSize), std::memory_order_relaxed);
    m_job.phase.store(phase, std::memory_order_relaxed);
    Post();
  }

  void Fail(FlashFailure failure, DWORD address) {
    m_job.failure = failure;
    m_job.failedAddress = address;
    End();
  }

  void End() {
    // Stored before the post: the dialog joins the worker only from a status message, and no other
    // follows this one. The release order also publishes failure and failedAddress.
    m_job.ended.store(true, std::memory_order_release);
    Post();
  }

  void Post() {
    // PostMessageA does not wait for the dialog, which may itself be blocked in EndWorker; a
    // sending call could deadlock.
    if (m_job.dialog) PostMessageA(m_job.dialog, WM_FLASH_STATUS, 0, 0);
  }

  UpdateJob& m_job;
  FPGAConfigController& m_c;
  LONGLONG m_ticksPerMs = 1;
};

const char* PhaseWord(FlashFailure failure) {
  switch (failure) {
    case FlashFailure::Unlock:
      return "Unlocking";
    case FlashFailure::Erase:
      return "Erasing";
    case FlashFailure::Program:
      return "Uploading";
    default:
      return "Verifying";
  }
}

}  // namespace

// Leaves dialog, controller and image alone; OnUpdate sets those afterwards. Must not run while a
// worker uses the job.
void UpdateJob::Reset() {
  progress = 0;
  phase = PhaseErasing;
  progressRange = 135;
  phaseCount = 3;
  verifyResult = true;
  failure = FlashFailure::None;
  failedAddress = 0;
  ended = false;
  startAddress = kImageStartAddress;
}

// Word addresses: eight sectors of 4096 words, then 32768 each. Sector 7 starts at 28672, 8 at
// 32768 and 9 at 65536.
DWORD SectorAddress(int n) { return n <= 7 ? DWORD(n) * 4096 : DWORD(n - 7) * 32768; }

bool CheckFlashImage(const BYTE* image, DWORD size, CString* reason) {
  if (size > kImageAreaBytes) {
    reason->Format("Firmware image is larger than the flash area (%lu of %lu bytes)!\n", size, kImageAreaBytes);
    return false;
  }
  // The size test comes first, since the header reads here and below reach up to byte 19.
  if (size < kImageHeaderBytes || Le32(image) != kImageMagic) {
    reason->Format("Firmware image is damaged (no image header)!\n");
    return false;
  }
  const DWORD length = Le32(image + 4), type = Le32(image + 8);
  if (length > size) {
    reason->Format("Firmware image is truncated (%lu of %lu bytes)!\n", size, length);
    return false;
  }
  if (length != size) {
    reason->Format("Firmware image is damaged (length %lu, %lu bytes)!\n", length, size);
    return false;
  }
  if (!IsFlashCardType(int(type))) {
    reason->Format("Firmware image is made for another card family (card type %lu)!\n", type);
    return false;
  }
  if (Crc32(image + kImageHeaderBytes, size - kImageHeaderBytes) != Le32(image + 16)) {
    reason->Format("Firmware image is damaged (checksum mismatch)!\n");
    return false;
  }
  return true;
}

DWORD WINAPI FlashWorker(LPVOID param) {
  Flasher(*static_cast<UpdateJob*>(param)).Run();
  return 0;
}

CString FlashStatusText(const UpdateJob& job) {
  CString text;
  // Tested before the phase, which stays where the failure happened. An erase failure at word
  // 32768 starts "Erasing failed at flash word 0x008000!".
  if (job.Failed()) {
    text.Format("%s failed at flash word 0x%06lX%s!  (Do not power off!)", PhaseWord(job.failure),
                job.failedAddress, job.failure == FlashFailure::VerifyNoAnswer ? ": no answer" : "");
    return text;
  }
  switch (job.phase.load(std::memory_order_relaxed)) {
    case PhaseErasing:
      return "Erasing existing firmware ...  (Do not power off!)";
    case PhaseUploading:
      return "Uploading new firmware ...  (Do not power off!)";
    case PhaseVerifying:
      return "Verifying ...  (Do not power off!)";
    default:
      return job.ended.load(std::memory_order_acquire) ? "Done! (Power off to activate.)" : "";
  }
}

CString FlashFailureText(const UpdateJob& job) {
  CString text;
  CString phase = PhaseWord(job.failure);
  phase.MakeLower();
  text.Format("%sFirmware update failed while %s at flash word 0x%06lX.\n"
              "Do not power off the card before a new update has completed!\n",
              job.failure == FlashFailure::VerifyMismatch ? "Firmware Verify has Failed \n" : "",
              LPCSTR(phase), job.failedAddress);
  return text;
}
