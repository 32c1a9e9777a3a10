// Every operation of the table with random arguments against a register
// file answering random words: nothing crashes, hangs or reaches outside
// the card context (run under the sanitizers), and every answer stays in
// its range.
#include <random>

#include "quill_fixture.h"

namespace quillcard {
namespace {

// Fuzzes the card's operations table, a few direct Quill_ calls and the flash operation. One
// generator feeds both the arguments and the register answers, so driver code runs on values no
// real card need give. After each round the links and region pointers in the shared context are
// checked, because damage done by one call may only show in a later one. The flash calls come
// last, on the card state the rounds left behind.
class RobustnessTest : public ScriptedCardTest {};

TEST_F(RobustnessTest, RandomArgumentsAndRegisterAnswers) {
  const unsigned seed = std::random_device{}();
  // The seed is printed with a failure. To replay it, put it in place of the random_device value;
  // reads draw from the same generator, so a change in how often the driver reads registers
  // changes all later arguments.
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  Attach(32);
  regs_->onRead = [&rng](uint32_t, uint32_t) { return uint32_t(rng()); };
  // Uniform 32-bit numbers would hardly ever hit a valid channel or mode. Three quarters of the
  // draws are therefore small (0-7 or 0-63) or at the very top (0xFFFFFFFC-0xFFFFFFFF), where
  // index checks and additions go wrong first.
  auto any = [&rng]() -> ULONG {
    switch (rng() % 4) {
      case 0:
        return rng() % 8;
      case 1:
        return rng() % 64;
      case 2:
        return 0xFFFFFFFF - rng() % 4;
      default:
        return ULONG(rng());
    }
  };
  CardOperationsTable& ops = card_.Ops;
  std::vector<ULONG> words(64);
  for (auto& w : words) w = rng();
  for (int i = 0; i < 4000; ++i) {
    ULONG a = any(), b = any(), c = any();
    ULONG values[QUILL_SCALER_WINDOW_VALUES];
    QUILL_FRAME_INFO info;
    ULONG port;
    UCHAR byte;
    switch (rng() % 24) {
      case 0:
        ops.SetVideoOutputMode(&card_, &a, b);
        break;
      case 1:
        ops.SetVideoOutputMemoryFormat(&card_, &a, b);
        break;
      case 2:
        ops.SetVideoInputMemoryFormat(&card_, &a, b);
        break;
      case 3:
        ops.SetVideoInputUpdateFormat(&card_, &a, b);
        break;
      case 4:
        ops.SetVideoOutputUpdateFormat(&card_, &a, b);
        break;
      case 5:
        ops.SetCardVideoEngineLinked(&card_, a, b, 0, LONG(c));
        break;
      case 6:
        ops.SetCardVideoEngine(&card_, a, b);
        break;
      case 7: {
        const ULONG address = ops.GetDMAAddress(&card_, a, b, 0, c, 0, 0, &info);
        // Bits 30-31 name the memory the address lies in, so a real address runs from 0x40000000
        // to 0xBFFFFFFF.
        EXPECT_TRUE(address == QUILL_NO_CARD_ADDRESS || (address >> 30 == 1 || address >> 30 == 2));
        break;
      }
      case 8:
        ops.SetVideoOutStream(&card_, a, 0, b);
        break;
      case 9:
        ops.SetVideoInputStream(&card_, a, b, c);
        break;
      case 10:
        ops.SetVideoInputHANCControl(&card_, a, b, c);
        break;
      case 11:
        ops.SetVideoOutputHANCControl(&card_, a, b, c);
        break;
      case 12:
        // Set by hand, so the handler starts with interrupts marked as enabled whatever earlier
        // rounds did.
        card_.Context->interruptsEnabled = 1;
        ops.HandleTarnInterrupt(&card_);
        break;
      case 13:
        ops.ControlAudioPlayThrough(&card_, a & 1, b);
        break;
      case 14:
        ops.SetVideoInputSource(&card_, a, b);
        break;
      case 15:
        Quill_SetConnectorRouting(&card_, a, b, c);
        break;
      case 16:
        Quill_SetEmbAudioOutput(&card_, a, b);
        break;
      case 17:
        ops.Quill_LoadLookupTable(&card_, a % 3, b % 4, words.data(), c % (4 * 64 + 1));  // within the words
        break;
      case 18:
        ops.Quill_SetScalerParameter(&card_, a, b, c, a, b, c, a, b, c, a, b);
        break;
      case 19:
        ops.GetScalerParameter(&card_, a, values);
        break;
      case 20:
        Quill_SetScalerCoefficent(&card_, 0, a, words.data());
        break;
      case 21:
        ops.SetSignalColorSpace(&card_, a, b);
        ops.SetScaledRGB(&card_, c, a);
        break;
      case 22:
        ops.TarnfellSerialPortGetData(&card_, &port, &byte);
        break;
      // With rng() % 24 this is case 23 alone.
      default: {
        const ULONG mode = ops.GetVideoInputSignal(&card_, a);
        EXPECT_TRUE(mode < QUILL_MODE_COUNT || mode == VID_INVALID);
        EXPECT_LE(ops.GetVideoOutputRaster(&card_), ULONG(VID_INVALID));
        break;
      }
    }
    // The context's own invariants.
    for (ULONG ch = 0; ch < QUILL_CHANNELS; ++ch) {
      const QUILL_CHANNEL& r = card_.Context->channel[ch];
      EXPECT_TRUE(r.linkedChannel >= -1 && r.linkedChannel < 4);
      EXPECT_TRUE(r.linkingChannel >= -1 && r.linkingChannel < 4);
      if (r.region) {
        EXPECT_GE(r.region, &card_.Context->region[0]);
        EXPECT_LE(r.region, &card_.Context->region[3]);
      }
    }
    // Stops at the first bad round, before later rounds bury its message.
    if (HasFailure()) break;
  }
  // Flash operations against random answers end, one way or another.
  for (int i = 0; i < 8; ++i) {
    UCHAR status;
    const NTSTATUS s = QuillFlashOperation(&card_, rng() % 6, rng(), USHORT(rng()), &status);
    EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_IO_TIMEOUT || s == STATUS_DEVICE_DATA_ERROR);
  }
}

}  // namespace
}  // namespace quillcard
