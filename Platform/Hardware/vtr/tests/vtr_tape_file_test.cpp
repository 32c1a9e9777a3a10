// A tape kept in a file: what the deck had is what a reader gets back, and a
// file that does not hold together is refused with its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "testing/scratch.h"
#include "vtr/VtrTape.h"

namespace {

using tarnhw::VtrTape;

// Checks that a tape survives the trip through its file, and that a file image with one thing
// wrong is refused with a fitting message. Put32 overwrites a little-endian word in place. The
// damage cases use it on the header words, rate at 8, drop flag at 12, length at 16 and count at
// 20, and on the frame entries from 24 on.
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
}

TEST(VtrTapeFile, WhatIsWrittenIsReadBackFrameForFrame) {
  // One hour at 30, so the positions 0 and 107999 recorded below are the tape's first and last.
  VtrTape tape(30, true, 108000);
  tape.Record(0, {1, 2, 3});
  tape.Record(107999, {});  // a frame of no bytes is still a recorded frame
  for (uint32_t p = 1800; p < 1900; ++p) tape.Record(p, std::vector<uint8_t>(16, uint8_t(p)));
  const std::string path = testing_support::ScratchRoot() + "/deck.tape";
  std::string error;
  ASSERT_TRUE(tarnhw::WriteTapeFile(tape, path, &error)) << error;
  // The temporary file must be gone once it has been renamed to the real name.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  const std::unique_ptr<VtrTape> back = tarnhw::ReadTapeFile(path, &error);
  ASSERT_NE(back, nullptr) << error;
  EXPECT_EQ(back->Rate(), 30);
  EXPECT_TRUE(back->DropFrame());
  EXPECT_EQ(back->Length(), 108000u);
  EXPECT_EQ(back->Frames(), tape.Frames());
  EXPECT_EQ(back->TimecodeAt(1800), tape.TimecodeAt(1800));
  // Written again over the old file.
  tape.Record(50, {9});
  ASSERT_TRUE(tarnhw::WriteTapeFile(tape, path, &error)) << error;
  ASSERT_NE(tarnhw::ReadTapeFile(path, &error), nullptr) << error;
  EXPECT_EQ(tarnhw::ReadTapeFile(path, &error)->RecordedFrames(), tape.RecordedFrames());
  EXPECT_EQ(tarnhw::ReadTapeFile(path + ".missing", &error), nullptr);
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

TEST(VtrTapeFile, DamagedFilesAreRefusedWithTheirReason) {
  VtrTape tape(25, false, 1000);
  tape.Record(10, {1, 2, 3, 4});
  tape.Record(11, {5, 6, 7, 8});
  const std::vector<uint8_t> good = tarnhw::TapeFileBytes(tape);
  // The 24-byte header is followed by two frames, each with 8 bytes of position and size and 4 of
  // data: 48 in all. The offsets in the cases rest on this.
  ASSERT_EQ(good.size(), 24u + 2 * (8 + 4));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* says;
  };
  // The second frame's entry starts at 24 + 12 = 36. Writing 10 there repeats the first position,
  // which is refused as out of order. Cutting two bytes leaves 2 where that frame claims 4.
  const Case cases[] = {
      {"another kind of file", [](auto& b) { b[0] = 'X'; }, "not a tape file"},
      {"cut inside the header", [](auto& b) { b.resize(20); }, "not a tape file"},
      {"a rate no deck runs at", [](auto& b) { Put32(b, 8, 29); }, "rate 29"},
      {"drop frame at 25", [](auto& b) { Put32(b, 12, 1); }, "drop-frame"},
      {"no length", [](auto& b) { Put32(b, 16, 0); }, "length 0"},
      {"longer than a day", [](auto& b) { Put32(b, 16, 25 * 86400 + 1); }, "length"},
      {"more frames than bytes", [](auto& b) { Put32(b, 20, 0x40000000); }, "cannot hold"},
      {"cut inside a frame", [](auto& b) { b.resize(b.size() - 2); }, "claims 4 bytes"},
      {"positions out of order", [](auto& b) { Put32(b, 24 + 12, 10); }, "out of order"},
      {"a position past the end", [](auto& b) { Put32(b, 24 + 12, 1000); }, "past the tape's end"},
      {"a frame of 4 GB", [](auto& b) { Put32(b, 24 + 4, 0xFFFFFFFF); }, "claims 4294967295 bytes"},
      {"bytes after the last frame", [](auto& b) { b.push_back(0); }, "after its last frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so no refusal comes from an earlier case.
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    std::string error;
    EXPECT_EQ(tarnhw::TapeFromFileBytes(bytes.data(), bytes.size(), &error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::string error;
  // The undamaged image must still load, which ties the refusals above to the damage alone.
  EXPECT_NE(tarnhw::TapeFromFileBytes(good.data(), good.size(), &error), nullptr) << error;
}

}  // namespace
