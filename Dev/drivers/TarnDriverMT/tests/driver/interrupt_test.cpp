// The interrupt service routine's field counting from the card layer's
// status word, its claim of the shared line, and the card numbering of
// AddDevice.
#include "driver_fixture.h"
#include "testing/held_dpcs.h"

namespace drvtest {
namespace {

class Isr : public DriverTest {
 protected:
  // The card's own handler still acknowledges what the card raised; the ISR
  // sees the scripted word.
  static ULONG ScriptedStatus(PTARN_CARD card) {
    real_(card);
    return script_;
  }
  static inline ULONG script_ = 0;
  static inline ULONG (*real_)(PTARN_CARD) = nullptr;
};

// Status word -> counter changes (from even and from odd counts).
TEST_F(Isr, FieldCountersFollowTheStatusWord) {
  PDEVICE_EXTENSION ext = Ext();
  PTARN_CARD card = ext->Card;
  struct Case {
    const char* what;
    ULONG status;
    ULONG start;
    ULONG output, input2, input3;  // counters after
  } cases[] = {
      {"output field", 0x100, 4, 5, 4, 4},
      {"output frame start from odd", 0x300, 5, 6, 5, 5},
      {"output frame start from even", 0x300, 4, 6, 4, 4},
      {"output progressive from odd jumps by 3", 0x900, 5, 8, 5, 5},
      {"input 2 first field", 0x30, 4, 4, 6, 4},
      {"input 2 second field", 0x50, 5, 5, 6, 5},
      {"input 2 progressive", 0x90, 3, 3, 6, 3},
      {"input 3 field", 0x100000, 2, 2, 2, 3},
      {"input 3 frame start from odd", 0x300000, 3, 3, 3, 4},
      {"all at once", 0x300330, 1, 2, 2, 2},
  };
  tarn::kernel::WaitIdle();  // the clock stands still: no field of the card's own from here
  ULONG (*saved)(PTARN_CARD) = card->ops.HandleTarnInterrupt;
  real_ = saved;
  card->ops.HandleTarnInterrupt = ScriptedStatus;
  PPLAYBACK_FIFO out = PlaybackFifoOf(ext, 0);
  PCAPTURE_FIFO in2 = CaptureFifoOf(ext, 2), in3 = CaptureFifoOf(ext, 3);
  ASSERT_TRUE(out && in2);
  // Card 0x210 has one SDI input: only input 2 has a fifo; input 3's bits are dropped.
  for (const Case& c : cases) {
    out->Sync.FieldCount = c.start;
    in2->Sync.FieldCount = c.start;
    if (in3) in3->Sync.FieldCount = c.start;
    script_ = c.status;
    EXPECT_TRUE(TarnDriverIsr(nullptr, ext)) << c.what;
    EXPECT_EQ(out->Sync.FieldCount, c.output) << c.what;
    EXPECT_EQ(in2->Sync.FieldCount, c.input2) << c.what;
    if (in3) {
      EXPECT_EQ(in3->Sync.FieldCount, c.input3) << c.what;
    } else {
      EXPECT_EQ(ext->PendingInterruptBits & PENDING_INPUT3_FIELD, 0u) << c.what;
    }
    tarn::kernel::WaitIdle();
  }
  script_ = 0;
  EXPECT_FALSE(TarnDriverIsr(nullptr, ext)) << "a status of 0 is not this card's interrupt";
  card->ops.HandleTarnInterrupt = saved;
}

// An interrupt the card raises in the last moment of a stop is still
// claimed, but queues nothing: the stop has flushed the DPCs and is about to
// take away the interrupt object a DPC queued now would synchronise with.
TEST_F(Isr, AnInterruptDuringTheStopIsClaimedAndQueuesNoDpc) {
  PDEVICE_EXTENSION ext = Ext();
  PTARN_CARD card = ext->Card;
  tarn::kernel::WaitIdle();
  ULONG (*saved)(PTARN_CARD) = card->ops.HandleTarnInterrupt;
  real_ = saved;
  card->ops.HandleTarnInterrupt = ScriptedStatus;
  struct Case {
    const char* what;
    LONG stopping;
    bool queued;
  } cases[] = {{"running", 0, true}, {"stopping", 1, false}};
  for (const Case& c : cases) {
    testing_support::HeldDpcs held(1);  // a DPC queued now stays queued
    const ULONG pending = ext->PendingInterruptBits;
    ext->Stopping = c.stopping;
    script_ = 0x300330 | PENDING_SERIAL;
    EXPECT_TRUE(TarnDriverIsr(nullptr, ext)) << c.what;
    EXPECT_EQ(KeRemoveQueueDpc(&ext->Self->Dpc) != FALSE, c.queued) << c.what << ": the device's DPC";
    EXPECT_EQ(KeRemoveQueueDpc(&ext->SerialDpc) != FALSE, c.queued) << c.what << ": the serial ports' DPC";
    ext->Stopping = 0;
    ext->PendingInterruptBits = pending;
  }
  script_ = 0;
  card->ops.HandleTarnInterrupt = saved;
}

// On a shared line the routine claims only what its card raised: without
// an extension, a card context or the card layer's context it says no.
TEST_F(Isr, ClaimsNothingWhenNotSetUp) {
  EXPECT_FALSE(TarnDriverIsr(nullptr, nullptr));
  DEVICE_EXTENSION* bare = static_cast<DEVICE_EXTENSION*>(calloc(1, sizeof(DEVICE_EXTENSION)));
  EXPECT_FALSE(TarnDriverIsr(nullptr, bare));
  TARN_CARD noPrivate{};
  bare->Card = &noPrivate;
  EXPECT_FALSE(TarnDriverIsr(nullptr, bare));
  free(bare);
}

// Card numbers: taken in order, a name in use elsewhere skipped, none past 30.
TEST_F(Isr, AddDeviceNumbersCardsUpToThirty) {
  UNICODE_STRING taken;
  RtlInitUnicodeString(&taken, u"\\DosDevices\\TarnfellCard2");
  PDEVICE_OBJECT other = nullptr;
  ASSERT_EQ(IoCreateDevice(nullptr, 0, &taken, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_SUCCESS);
  std::vector<PDEVICE_OBJECT> pdos;
  std::vector<LONG> numbers;
  for (int i = 0; i < 29; ++i) {
    tarn::kernel::PciCard bare;
    PDEVICE_OBJECT pdo = tarn::kernel::AddPciDevice(bare);
    ASSERT_EQ(driver_->DriverExtension->AddDevice(driver_, pdo), STATUS_SUCCESS);
    pdos.push_back(pdo);
    numbers.push_back(ExtensionOf(pdo->AttachedDevice)->CardNumber);
  }
  EXPECT_EQ(numbers.front(), 1);
  EXPECT_EQ(numbers[1], 3);  // 2 belongs to another device
  EXPECT_EQ(numbers.back(), 30);
  tarn::kernel::PciCard bare;
  PDEVICE_OBJECT extra = tarn::kernel::AddPciDevice(bare);
  EXPECT_FALSE(NT_SUCCESS(driver_->DriverExtension->AddDevice(driver_, extra)));
  EXPECT_EQ(extra->AttachedDevice, nullptr);
  for (PDEVICE_OBJECT pdo : pdos) EXPECT_EQ(tarn::kernel::RemoveDevice(pdo), STATUS_SUCCESS);
  IoDeleteDevice(other);
  EXPECT_EQ(CardCounter(), 1);  // card 0 of the fixture
}

}  // namespace
}  // namespace drvtest
