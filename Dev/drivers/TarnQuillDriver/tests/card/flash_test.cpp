// The configuration flash: board identification (signatures against the
// variant flag), the flash operations on the simulated card's part with
// their errors, and the bounded waits against a controller or a part that
// never answers.
#include <array>

#include "quill_fixture.h"

namespace quillcard {
namespace {

using Signature = std::array<uint16_t, 8>;
const Signature kSig30 = {0xFBBE, 0xB5B7, 0x74D7, 0x425D, 0x9DB9, 0x5EF5, 0x9351, 0xBEE4};
const Signature kSig31 = {0x1A95, 0x9D7C, 0xACF8, 0x4C8C, 0xA23F, 0xF420, 0xFAFD, 0xE200};
const Signature kSig32 = {0xE0D0, 0xB396, 0xE4C5, 0x4B28, 0xA365, 0xD53F, 0x5D7D, 0xEE3D};
const Signature kSig27 = {0x99F6, 0x7B09, 0xBB81, 0x4646, 0x909B, 0x592E, 0x0C62, 0xD3AA};
const Signature kSig9 = {0x0BB6, 0x2946, 0x48A5, 0x4830, 0x875B, 0xEFA7, 0x80EB, 0x8FA3};
// Matches no board, so identification has to fall back on the variant flag alone.
const Signature kOther = {1, 2, 3, 4, 5, 6, 7, 8};

// A flash controller in a scripted register file: read strobes latch the
// byte of a word array; the controller's ready bit and the part's status
// byte can be held.
class FlashScriptTest : public ScriptedCardTest {
 protected:
  // The hooks are installed after Attach, so they act on the accesses of the tests and not on
  // those of the attach. A write to 0x08 runs a command, and a read of 0x0C returns its outcome.
  void SetUp() override {
    ScriptedCardTest::SetUp();
    Attach();
    regs_->onWrite = [this](uint32_t offset, uint32_t value, uint32_t& stored) {
      stored = value;
      // A write to 0x0C is merely stored. The driver must therefore write the data first, because
      // the command picks it up from there.
      if (offset != 0x08) return;
      // The command word holds the control byte in bits 0-7 and the word address above it.
      const uint32_t address = value >> 8;
      const uint8_t control = uint8_t(value);
      const uint32_t data = regs_->regs[0x0C];
      // Data 0x70 makes later reads return the status byte; other data written with control 0x0E
      // returns to the array.
      if (control == 0x0E) statusMode_ = (data == 0x70);
      if (control == 0x0E && data == 0xFF) statusMode_ = false;
      // 0x16 latches the low byte and 0x17 the high byte: 0xFBBE gives 0xBE, then 0xFB. Any other
      // control value makes the latched byte invalid.
      if (control == 0x16 || control == 0x17) {
        const uint16_t word = statusMode_ ? partStatus_ : words_[address];
        latched_ = control == 0x16 ? uint8_t(word) : uint8_t(word >> 8);
        valid_ = true;
      } else {
        valid_ = false;
      }
    };
    regs_->onRead = [this](uint32_t offset, uint32_t stored) -> uint32_t {
      if (offset != 0x0C) return stored;
      // Bit 30 is ready, bit 31 valid, and bits 16-23 the byte. A ready part with status 0x80
      // reads as 0xC0800000.
      return (ready_ ? 1u << 30 : 0) | (valid_ && validAnswers_ ? 1u << 31 : 0) | uint32_t(latched_) << 16;
    };
  }

  std::map<uint32_t, uint16_t> words_;
  bool statusMode_ = false, ready_ = true, valid_ = false, validAnswers_ = true;
  uint8_t latched_ = 0;
  // Bit 7 alone means ready without an error, so operations finish at the first poll unless a test
  // changes it.
  uint16_t partStatus_ = 0x80;
};

TEST_F(FlashScriptTest, IdentificationPerSignatureAndVariantFlag) {
  struct Case {
    const char* what;
    const Signature* signature;
    bool variant;
    ULONG type;
  };
  // A signature counts only together with the right flag: 30, 31 and 27 need it set, 32 needs it
  // clear. Every other combination falls back to 27 with the flag and 9 without it.
  const Case cases[] = {
      {"30", &kSig30, true, 30},
      {"30 without the flag", &kSig30, false, 9},
      {"31", &kSig31, true, 31},
      {"31 without the flag", &kSig31, false, 9},
      {"32", &kSig32, false, 32},
      {"32 with the flag", &kSig32, true, 27},
      {"27", &kSig27, true, 27},
      {"27 without the flag", &kSig27, false, 9},
      {"9", &kSig9, false, 9},
      {"9 with the flag", &kSig9, true, 27},
      {"unknown, flag", &kOther, true, 27},
      {"unknown", &kOther, false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The signature is the eight flash words from word address 4096 on.
    for (uint32_t i = 0; i < 8; ++i) words_[4096 + i] = (*c.signature)[i];
    // Bits 16-25 the version; the bits around it are not part of it.
    regs_->regs[0x00] = (c.variant ? 1u << 8 : 0) | 0x3FFu << 16 | 0xFC000000u | 0x12;
    EXPECT_EQ(QuillIdentifyCard(&card_), c.type);
    EXPECT_EQ(card_.Context->firmwareVersion, 0x3FFu);
  }
  // The identification reads in read-array mode: the reset sequence goes first.
  const auto commands = regs_->WritesTo(0x08);
  // A reset takes four bus cycles. Its second data write is the 0xFF that returns the part to
  // read-array mode.
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(regs_->WritesTo(0x0C)[1], 0xFFu);
}

TEST_F(FlashScriptTest, WaitsAreBoundedAndReported) {
  struct Case {
    const char* what;
    bool ready, validAnswers;
    uint16_t partStatus;
    NTSTATUS result;
    int64_t atMostNs;
  };
  // The controller waits must give up within 10 ms and the wait for the part within 6 s, since an
  // erase may take long. Errors show next to the ready bit, 0xA0 being 0x80 with 0x20, and must be
  // reported at once instead of running into the timeout.
  const Case cases[] = {
      {"controller never ready", false, true, 0x80, STATUS_IO_TIMEOUT, 10'000'000},
      {"read strobe never completes", true, false, 0x80, STATUS_IO_TIMEOUT, 10'000'000},
      {"part stays busy", true, true, 0x00, STATUS_IO_TIMEOUT, 6'000'000'000},
      {"erase error", true, true, 0xA0, STATUS_DEVICE_DATA_ERROR, 1'000'000},
      {"lock error", true, true, 0x82, STATUS_DEVICE_DATA_ERROR, 1'000'000},
      {"ready, no error", true, true, 0x80, STATUS_SUCCESS, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ready_ = c.ready;
    validAnswers_ = c.validAnswers;
    partStatus_ = c.partStatus;
    const int64_t start = tarn::clock::Now();
    // 0x55 is none of the part statuses in the table, so a status that was never stored would be
    // noticed.
    UCHAR status = 0x55;
    EXPECT_EQ(QuillFlashOperation(&card_, QUILL_FLASH_ERASE_SECTOR, 9 * 32768, 0, &status), c.result);
    EXPECT_LE(tarn::clock::Now() - start, c.atMostNs);
    if (c.ready && c.validAnswers) {
      EXPECT_EQ(status, c.partStatus);
    }
    USHORT word = 1;
    const NTSTATUS read = QuillFlashReadWord(&card_, 4096, &word);
    // A word read depends on the controller alone: it succeeds even in the rows where the part is
    // busy or reports an error.
    EXPECT_EQ(read, c.ready && c.validAnswers ? STATUS_SUCCESS : STATUS_IO_TIMEOUT);
  }
  ready_ = false;
  ULONG back = 0;
  EXPECT_EQ(QuillFlashWriteCommand(&card_, 0x1E, &back), STATUS_IO_TIMEOUT);
}

TEST_F(FlashScriptTest, OperationSequencesOnTheBus) {
  struct Case {
    ULONG opcode;
    ULONG address;
    USHORT data;
    // Each pair is the command written to 0x08 and the data written to 0x0C.
    std::vector<std::pair<uint32_t, uint32_t>> cycles;  // before the status wait
  };
  // The address is cut to 24 bits, so 0x1234567 becomes 0x234567 and lands in the command word as
  // 0x23456700.
  const uint32_t a = (0x1234567u & 0xFFFFFF) << 8;
  // Controls 0x0E and 0x1E differ in bit 4, which is lowered and raised again around the same
  // data. Erase, unlock and program each take a setup write at address 0, then a second write at
  // the target.
  const Case cases[] = {
      {QUILL_FLASH_ERASE_SECTOR,
       0x1234567,
       0,
       {{0x1E, 0}, {0x0E, 0x20}, {0x1E, 0x20}, {0x1E, 0}, {0x0E | a, 0xD0}, {0x1E | a, 0xD0}, {0x1E, 0}}},
      {QUILL_FLASH_UNLOCK_SECTOR,
       0x1234567,
       0,
       {{0x1E, 0}, {0x0E, 0x60}, {0x1E, 0x60}, {0x1E, 0}, {0x0E | a, 0xD0}, {0x1E | a, 0xD0}, {0x1E, 0}}},
      {QUILL_FLASH_PROGRAM_WORD,
       0x1234567,
       0xBEEF,
       {{0x1E, 0}, {0x0E, 0x40}, {0x1E, 0x40}, {0x1E, 0}, {0x0E | a, 0xBEEF}, {0x1E | a, 0xBEEF}, {0x1E, 0}}},
      {QUILL_FLASH_RESET, 0, 0, {{0x1E, 0}, {0x0E, 0xFF}, {0x1E, 0xFF}, {0x1E, 0}}},
      {QUILL_FLASH_NOTHING, 5, 5, {}},
      {7, 5, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    ClearWrites();
    EXPECT_EQ(QuillFlashOperation(&card_, c.opcode, c.address, c.data, nullptr), STATUS_SUCCESS);
    std::vector<std::pair<uint32_t, uint32_t>> cycles;
    const auto writes = Writes();
    // On the bus the data goes to 0x0C before the command goes to 0x08; the pair is stored the
    // other way round to match the table.
    for (size_t i = 0; i + 1 < writes.size(); i += 2) {
      EXPECT_EQ(writes[i].first, 0x0Cu);
      EXPECT_EQ(writes[i + 1].first, 0x08u);
      cycles.emplace_back(writes[i + 1].second, writes[i].second);
    }
    ASSERT_GE(cycles.size(), c.cycles.size());
    EXPECT_EQ(std::vector(cycles.begin(), cycles.begin() + long(c.cycles.size())), c.cycles);
    // Erase, unlock and program poll the part afterwards. Reset and the opcodes that do nothing
    // must add no cycles.
    const bool waits = c.opcode <= QUILL_FLASH_PROGRAM_WORD;
    EXPECT_EQ(cycles.size() > c.cycles.size(), waits) << "status wait after the command";
    if (waits) {
      // The wait begins by asking for the status register with 0x70, one cycle after the end of
      // the command's own sequence.
      EXPECT_EQ(cycles[c.cycles.size() + 1], (std::pair<uint32_t, uint32_t>{0x0E, 0x70}));
    }
  }
}

using FlashCardTest = QuillCardTest;

TEST_F(FlashCardTest, EveryBoardIdentifiesItself) {
  for (ULONG type : {9u, 27u, 30u, 31u, 32u}) {
    SCOPED_TRACE(type);
    Start(type);
    EXPECT_EQ(Ctx()->cardType, type);
    EXPECT_EQ(Ctx()->firmwareVersion, 275u);
    // The card is shut down and taken out so that the next type starts from a fresh one.
    Shutdown_TarnCard_API(&card_);
    Unfit();
  }
}

TEST_F(FlashCardTest, OperationsOnThePartWithTheirErrors) {
  Start(30);
  // Sector 8 holds the factory image; sector 10 stays locked.
  const uint32_t sector8 = 0x8000, sector10 = 3 * 32768;
  struct Step {
    const char* what;
    ULONG opcode, address;
    USHORT data;
    NTSTATUS result;
    UCHAR statusMask, status;
  };
  // The order matters. Sector 8 must be unlocked before it can change, programming over its old
  // data must fail until it is erased, and the steps after a failure must read exactly 0x80, so no
  // error bit may linger. A mask of 0 leaves the status unchecked.
  const Step steps[] = {
      {"erase of a locked sector", QUILL_FLASH_ERASE_SECTOR, sector10, 0, STATUS_DEVICE_DATA_ERROR, 0x82,
       0x82},
      {"unlock", QUILL_FLASH_UNLOCK_SECTOR, sector8, 0, STATUS_SUCCESS, 0xFF, 0x80},
      {"program over data", QUILL_FLASH_PROGRAM_WORD, sector8 + 1, 0x1234, STATUS_DEVICE_DATA_ERROR, 0x90,
       0x90},  // not erased
      {"erase", QUILL_FLASH_ERASE_SECTOR, sector8, 0, STATUS_SUCCESS, 0xFF, 0x80},
      {"program", QUILL_FLASH_PROGRAM_WORD, sector8 + 1, 0x1234, STATUS_SUCCESS, 0xFF, 0x80},
      {"program the next word", QUILL_FLASH_PROGRAM_WORD, sector8 + 2, 0xABCD, STATUS_SUCCESS, 0xFF, 0x80},
      {"reset to read array", QUILL_FLASH_RESET, 0, 0, STATUS_SUCCESS, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    UCHAR status = 0;
    const int64_t start = tarn::clock::Now();
    EXPECT_EQ(QuillFlashOperation(&card_, s.opcode, s.address, s.data, &status), s.result);
    EXPECT_EQ(status & s.statusMask, s.status);
    // The lower bound catches an erase that returns while the part is still busy.
    if (s.opcode == QUILL_FLASH_ERASE_SECTOR && s.result == STATUS_SUCCESS) {
      EXPECT_GE(tarn::clock::Now() - start, tarnhw::kFlashMainEraseNs) << "waited for the erase";
    }
  }
  USHORT word = 0;
  // Depends on the reset as the last step, since before it a read would return the status instead
  // of the array.
  EXPECT_EQ(QuillFlashReadWord(&card_, sector8 + 1, &word), STATUS_SUCCESS);
  EXPECT_EQ(word, 0x1234);
  // Looks at the simulated part directly, so these checks do not rest on the driver's own read
  // path.
  EXPECT_EQ(hw_->FlashWord(sector8 + 2), 0xABCD);
  EXPECT_EQ(hw_->FlashWord(sector8), 0xFFFF) << "erased";
  EXPECT_TRUE(hw_->SectorLocked(10));

  // The raw command path: a read strobe, then the status register.
  ULONG back = 0;
  // Control 0x17 reads the high byte of word 4096, which is 0xFB for the signature word 0xFBBE of
  // this board.
  EXPECT_EQ(QuillFlashWriteCommand(&card_, 0x17 | (4096u << 8), &back), STATUS_SUCCESS);
  EXPECT_EQ(back, 0x17u | (4096u << 8));
  const ULONG status = QuillFlashReadStatus(&card_);
  EXPECT_EQ(status >> 30, 3u) << "ready and valid";
  EXPECT_EQ((status >> 16) & 0xFF, 0xFBu) << "high byte of the first signature word";
}

}  // namespace
}  // namespace quillcard
