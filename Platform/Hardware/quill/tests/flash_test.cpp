// The configuration-flash controller and the part behind it: the board
// identification block and the factory image per card type, read strobes
// and their data-valid flag, and the command sequences (unlock, erase,
// program, read status, clear status, read array) with their lock and error
// bits and their busy times on the layer's clock.
#include "quill_fixture.h"

namespace quilltest {
namespace {

class QuillFlash : public QuillTest {};

struct IdentityCase {
  uint32_t type;
  bool variant;
  std::array<uint16_t, 8> signature;
};

class QuillFlashIdentity : public QuillTest, public ::testing::WithParamInterface<IdentityCase> {
 protected:
  QuillFlashIdentity() : QuillTest(GetParam().type) {}
};

TEST_P(QuillFlashIdentity, IdentificationBlockAndVariantFlagReadAsTheDriverReadsThem) {
  const IdentityCase& c = GetParam();
  Send(ReadArraySequence());
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(FlashRead(4096 + i), c.signature[i]) << "word " << i;
  const uint32_t id = Reg(kIdentity);
  EXPECT_EQ((id >> 8) & 1, c.variant ? 1u : 0u);
  EXPECT_EQ((id >> 16) & 0x3FF, 275u);
  // The identification register is the card's: a write changes nothing.
  SetReg(kIdentity, 0);
  EXPECT_EQ(Reg(kIdentity), id);
  // The factory image starts the first main sector: its header names the type.
  EXPECT_EQ(FlashRead(0x8000), 0x4654);  // "TF"
  EXPECT_EQ(FlashRead(0x8001), 0x4C51);  // "QL"
  EXPECT_EQ(FlashRead(0x8004), c.type);
}

INSTANTIATE_TEST_SUITE_P(
    CardTypes, QuillFlashIdentity,
    ::testing::Values(
        IdentityCase{30, true, {0xFBBE, 0xB5B7, 0x74D7, 0x425D, 0x9DB9, 0x5EF5, 0x9351, 0xBEE4}},
        IdentityCase{31, true, {0x1A95, 0x9D7C, 0xACF8, 0x4C8C, 0xA23F, 0xF420, 0xFAFD, 0xE200}},
        IdentityCase{32, false, {0xE0D0, 0xB396, 0xE4C5, 0x4B28, 0xA365, 0xD53F, 0x5D7D, 0xEE3D}},
        IdentityCase{27, true, {0x99F6, 0x7B09, 0xBB81, 0x4646, 0x909B, 0x592E, 0x0C62, 0xD3AA}},
        IdentityCase{9, false, {0x0BB6, 0x2946, 0x48A5, 0x4830, 0x875B, 0xEFA7, 0x80EB, 0x8FA3}}),
    [](const auto& info) { return "Type" + std::to_string(info.param.type); });

TEST_F(QuillFlash, ReadStrobesLatchOneByteWithDataValidUntilTheNextCommand) {
  // Idle controller: ready, nothing valid.
  EXPECT_EQ(Reg(kFlashData) & (kFlashReady | kFlashValid), kFlashReady);
  Send(ReadArraySequence());
  FlashCommand(0x16 | 4096u << 8, 0);
  uint32_t s = Reg(kFlashData);
  EXPECT_EQ(s & (kFlashReady | kFlashValid), kFlashReady | kFlashValid);
  EXPECT_EQ((s >> 16) & 0xFF, 0xBEu);
  // Reading the status again changes nothing; the next command clears valid
  // but keeps the byte.
  EXPECT_EQ(Reg(kFlashData), s);
  FlashCommand(0x1E, 0);
  s = Reg(kFlashData);
  EXPECT_EQ(s & kFlashValid, 0u);
  EXPECT_EQ((s >> 16) & 0xFF, 0xBEu);
  FlashCommand(0x17 | 4096u << 8, 0);
  EXPECT_EQ((Reg(kFlashData) >> 16) & 0xFF, 0xFBu);
  // Only bits 16-23 carry data; the upper bits of the data register are not
  // driven onto the part.
  EXPECT_EQ(Reg(kFlashData) & 0x3F00FFFFu, 0u);
  // The part has 22 address lines: the 24-bit address wraps onto it.
  EXPECT_EQ(FlashRead(4096 + kFlashWords), 0xFBBE);
  // Read status: the strobe answers the status register.
  EXPECT_EQ(FlashStatusByte(), kDeviceReady);
}

TEST_F(QuillFlash, SectorsComeUpLockedAndRefuseEraseAndProgramUntilUnlocked) {
  struct Case {
    const char* what;
    FlashSequence sequence;
    uint8_t status;
  };
  const uint32_t sector9 = FlashSectorStart(9);
  const Case cases[] = {
      {"erase locked", EraseSequence(sector9), kDeviceReady | kEraseError | kLockError},
      {"program locked", ProgramSequence(sector9 + 0x100, 0x1234), kDeviceReady | kProgramError | kLockError},
      {"unlock needs 0xD0", TwoCycle(0x60, sector9, 0x01), kDeviceReady | kEraseError | kProgramError},
      {"erase needs 0xD0", TwoCycle(0x20, sector9, 0xFF), kDeviceReady | kEraseError | kProgramError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(card_->SectorLocked(9));
    Send(c.sequence);
    EXPECT_EQ(FlashStatusByte(), c.status);
    // Error bits stay until cleared.
    EXPECT_EQ(FlashStatusByte(), c.status);
    Send(ClearStatusSequence());
    EXPECT_EQ(FlashStatusByte(), kDeviceReady);
    EXPECT_EQ(card_->FlashWord(sector9 + 0x100), 0xFFFF);
  }
  Send(UnlockSequence(sector9 + 100));  // any address inside the sector
  EXPECT_EQ(FlashStatusByte(), kDeviceReady);
  EXPECT_FALSE(card_->SectorLocked(9));
  EXPECT_TRUE(card_->SectorLocked(8));
  EXPECT_TRUE(card_->SectorLocked(10));
}

TEST_F(QuillFlash, ProgrammingAWordThatIsNotErasedIsAnErrorAndKeepsTheWord) {
  const uint32_t at = 0x8000;  // the factory image's first word
  const uint16_t before = card_->FlashWord(at);
  ASSERT_NE(before, 0xFFFF);
  Send(UnlockSequence(at));
  Send(ProgramSequence(at, 0x0000));
  EXPECT_EQ(FlashStatusByte(), kDeviceReady | kProgramError);
  EXPECT_EQ(card_->FlashWord(at), before);
  Send(ClearStatusSequence());
  // An erased word takes it once; a second program of the same word fails.
  const uint32_t erased = FlashSectorStart(10);
  Send(UnlockSequence(erased));
  Send(ProgramSequence(erased, 0x1234));
  EXPECT_GE(WaitFlashReady(), 0);
  EXPECT_EQ(FlashStatusByte(), kDeviceReady);
  Send(ProgramSequence(erased, 0x1234));
  EXPECT_EQ(FlashStatusByte(), kDeviceReady | kProgramError);
  EXPECT_EQ(card_->FlashWord(erased), 0x1234);
}

TEST_F(QuillFlash, EraseAndProgramTakeTheirTimeOnTheLayersClock) {
  struct Case {
    int sector;
    int64_t eraseNs;
  };
  for (const Case c :
       {Case{0, kFlashParameterEraseNs}, Case{7, kFlashParameterEraseNs}, Case{8, kFlashMainEraseNs},
        Case{70, kFlashMainEraseNs}, Case{FlashSectorCount() - 1, kFlashMainEraseNs}}) {
    SCOPED_TRACE(c.sector);
    const uint32_t start = FlashSectorStart(c.sector);
    const uint32_t last = start + FlashSectorWords(c.sector) - 1;
    Send(UnlockSequence(start));
    EXPECT_EQ(FlashStatusByte(), kDeviceReady);
    Send(EraseSequence(start));
    const int64_t began = tarn::clock::Now();
    // Busy: the status shows not ready, reads give the status, writes are ignored.
    EXPECT_EQ(FlashStatusByte(), 0);
    Send(ReadArraySequence());
    EXPECT_EQ(FlashRead(start), 0);
    tarn::clock::AdvanceTo(began + c.eraseNs - 1);
    EXPECT_EQ(FlashStatusByte(), 0);
    tarn::clock::AdvanceTo(began + c.eraseNs);
    EXPECT_EQ(FlashStatusByte(), kDeviceReady);
    // The read-array command given while busy was ignored: still status mode.
    EXPECT_EQ(FlashRead(start), kDeviceReady);
    Send(ReadArraySequence());
    EXPECT_EQ(FlashRead(start), 0xFFFF);
    EXPECT_EQ(FlashRead(last), 0xFFFF);

    Send(ProgramSequence(last, 0xA55A));
    const int64_t programmed = tarn::clock::Now();
    EXPECT_EQ(FlashStatusByte(), 0);
    tarn::clock::AdvanceTo(programmed + kFlashProgramNs);
    EXPECT_EQ(FlashStatusByte(), kDeviceReady);
    Send(ReadArraySequence());
    EXPECT_EQ(FlashRead(last), 0xA55A);
    EXPECT_EQ(FlashRead(last - 1), 0xFFFF);
  }
  // The identification block is in sector 1, untouched by all this.
  EXPECT_EQ(FlashRead(4096), 0xFBBE);
}

// The update program's whole flow on a small image: unlock and erase the
// image sectors, program the image word by word with a status wait after
// each, then verify through the read strobes.
TEST_F(QuillFlash, AnImageWrittenAsTheUpdateProgramDoesReadsBackWordForWord) {
  std::vector<uint16_t> image(40000);  // crosses from sector 8 into 9
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint16_t(i * 40503u + 7);
  for (int sector = 8; sector <= 9; ++sector) {
    Send(ClearStatusSequence());
    Send(UnlockSequence(FlashSectorStart(sector)));
    EXPECT_GE(WaitFlashReady(), 0);
    Send(ClearStatusSequence());
    Send(EraseSequence(FlashSectorStart(sector)));
    EXPECT_EQ(WaitFlashReady(10'000'000), kFlashMainEraseNs);
  }
  for (size_t i = 0; i < image.size(); ++i) {
    Send(ProgramSequence(0x8000 + uint32_t(i), image[i]));
    if (i % 5000 == 0) {
      EXPECT_EQ(FlashStatusByte(), 0) << "busy after a program";
    }
    tarn::clock::Advance(kFlashProgramNs);
    ASSERT_EQ(FlashStatusByte(), kDeviceReady) << "word " << i;
  }
  Send(ReadArraySequence());
  for (size_t i = 0; i < image.size(); i += 997) ASSERT_EQ(FlashRead(0x8000 + uint32_t(i)), image[i]) << i;
  for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(card_->FlashWord(0x8000 + uint32_t(i)), image[i]) << i;
  // Past the new image the old one was erased.
  EXPECT_EQ(FlashRead(0x8000 + uint32_t(image.size())), 0xFFFF);
}

// At power-on the card loads the image in the flash when it checks out and
// runs its version; any other image leaves it unconfigured, whatever the
// flash held before.
TEST_F(QuillFlash, APowerCycleLoadsTheImageThatChecksOutAndNothingElse) {
  auto patched = [](std::vector<uint8_t> image, size_t at, uint32_t value) {
    for (int b = 0; b < 4; ++b) image[at + size_t(b)] = uint8_t(value >> (8 * b));
    return image;
  };
  const std::vector<uint8_t> good = MakeQuillImage(30, 260, 5001);  // odd size
  std::vector<uint8_t> flipped = good;
  flipped[3000] ^= 0x10;
  std::vector<uint8_t> truncated(good.begin(), good.end() - 2);
  struct Case {
    const char* what;
    std::vector<uint8_t> image;  // empty: the image sectors erased
    bool configured;
    uint32_t version;
  };
  const Case cases[] = {
      {"a good image", good, true, 260},
      {"another type of the family", MakeQuillImage(9, 512, 64), true, 512},
      {"one content bit flipped", flipped, false, 0},
      {"cut short of its length", truncated, false, 0},
      {"made for the other family", MakeQuillImage(16, 260, 64), false, 0},
      {"not this format", patched(good, 0, 0x4C514655u), false, 0},
      {"a length below the header", patched(good, 4, 12), false, 0},
      {"a length past the erased area", patched(good, 4, uint32_t(kQuillImageMaxBytes + 2)), false, 0},
      {"no image", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card_->WriteFlashImage(c.image.empty() ? std::vector<uint8_t>(2 * 32768, 0xFF) : c.image);
    EXPECT_EQ(card_->FirmwareVersion(), 275u) << "the running firmware until the power cycle";
    EXPECT_EQ(card_->PowerCycle(), c.configured);
    EXPECT_EQ(card_->Configured(), c.configured);
    EXPECT_EQ(card_->FirmwareVersion(), c.version);
    EXPECT_EQ((Reg(kIdentity) >> 16) & 0x3FF, c.version);
    EXPECT_EQ((Reg(kIdentity) >> 8) & 1, 1u) << "the variant flag is the board's";
    // The factory image again, for the next case.
    card_->WriteFlashImage(MakeQuillImage(30, 275, 0x10000));
    EXPECT_TRUE(card_->PowerCycle());
    EXPECT_EQ(card_->FirmwareVersion(), 275u);
  }
  // An odd-sized image's last word is padded with erased flash.
  card_->WriteFlashImage(good);
  EXPECT_EQ(card_->FlashWord(0x8000 + uint32_t(good.size() / 2)), 0xFF00 | good.back());
}

TEST_F(QuillFlash, APowerCycleLocksEverySectorAndEndsAStuckController) {
  Send(UnlockSequence(FlashSectorStart(9)));
  ASSERT_FALSE(card_->SectorLocked(9));
  Send(ReadStatusSequence());
  card_->ArmFault(CardFault::StuckFlashController);
  EXPECT_EQ(Reg(kFlashData) & kFlashReady, 0u);
  card_->ArmFlashFault(FlashFault::StuckRead, 0x8000);
  EXPECT_TRUE(card_->PowerCycle());
  EXPECT_TRUE(card_->SectorLocked(9));
  EXPECT_EQ(Reg(kFlashData) & (kFlashReady | kFlashValid), kFlashReady);
  // In read-array mode, and the armed strobe fault went with the power.
  EXPECT_EQ(FlashRead(0x8000), 0x4654);
}

// Faults a test arms at an address act once, on that address only.
TEST_F(QuillFlash, ArmedFlashFaultsActOnceAtTheirAddress) {
  const uint32_t sector10 = FlashSectorStart(10), sector11 = FlashSectorStart(11);
  // A refused unlock: lock error, the sector stays locked; others unlock.
  card_->ArmFlashFault(FlashFault::RefuseUnlock, sector11 + 5);
  Send(UnlockSequence(sector10));
  EXPECT_EQ(FlashStatusByte(), kDeviceReady);
  Send(UnlockSequence(sector11));
  EXPECT_EQ(FlashStatusByte(), kDeviceReady | kLockError);
  EXPECT_TRUE(card_->SectorLocked(11));
  Send(ClearStatusSequence());
  Send(UnlockSequence(sector11));
  EXPECT_EQ(FlashStatusByte(), kDeviceReady);
  EXPECT_FALSE(card_->SectorLocked(11));
  // A program error: the word keeps its erased value.
  card_->ArmFlashFault(FlashFault::ProgramError, sector10 + 1);
  Send(ProgramSequence(sector10, 0x1111));
  EXPECT_GE(WaitFlashReady(), 0);
  EXPECT_EQ(FlashStatusByte(), kDeviceReady);
  Send(ProgramSequence(sector10 + 1, 0x2222));
  EXPECT_EQ(FlashStatusByte(), kDeviceReady | kProgramError);
  EXPECT_EQ(card_->FlashWord(sector10 + 1), 0xFFFF);
  Send(ClearStatusSequence());
  Send(ProgramSequence(sector10 + 1, 0x2222));
  EXPECT_GE(WaitFlashReady(), 0);
  EXPECT_EQ(card_->FlashWord(sector10 + 1), 0x2222);
  // A read strobe that never completes: data valid stays clear, however
  // long one waits, until the next command.
  Send(ReadArraySequence());
  card_->ArmFlashFault(FlashFault::StuckRead, sector10);
  EXPECT_EQ(FlashRead(sector10 + 1), 0x2222) << "another word reads";
  FlashCommand(0x17 | sector10 << 8, 0);
  tarn::clock::Advance(10'000'000'000);
  EXPECT_EQ(Reg(kFlashData) & (kFlashReady | kFlashValid), kFlashReady);
  EXPECT_EQ(FlashRead(sector10), 0x1111);
  const uint64_t before = card_->FlashControllerAccesses();
  Send(ReadArraySequence());
  Reg(kFlashData);
  // Per command the data word's read-back (a status read) and the command;
  // then one status read.
  EXPECT_EQ(card_->FlashControllerAccesses(), before + 4 * 2 + 1);
}

TEST_F(QuillFlash, SectorMapHasParameterThenMainSectors) {
  struct Case {
    uint32_t address;
    int sector;
  };
  for (const Case c : {Case{0, 0}, Case{4095, 0}, Case{4096, 1}, Case{7 * 4096, 7}, Case{0x7FFF, 7},
                       Case{0x8000, 8}, Case{0xFFFF, 8}, Case{0x10000, 9}, Case{kFlashWords - 1, 134}}) {
    EXPECT_EQ(FlashSector(c.address), c.sector) << c.address;
  }
  EXPECT_EQ(FlashSectorCount(), 135);
  EXPECT_EQ(FlashSectorStart(70), (70u - 7) * 32768);
}

}  // namespace
}  // namespace quilltest
