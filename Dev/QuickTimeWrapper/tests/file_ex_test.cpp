#include <tarn/device_namespace.h>

#include <mutex>

#include "support.h"

using namespace txqt_test;
namespace dev = tarn::devices;

namespace {

// A disk that keeps every transfer pending until the test lets it finish.
struct SlowDisk : dev::DeviceProvider {
  struct File : dev::DeviceFile {
    SlowDisk* disk;
    explicit File(SlowDisk* d) : disk(d) {}
    NTSTATUS Dispatch(const std::shared_ptr<dev::Request>& r, ULONG_PTR*) override {
      std::lock_guard<std::mutex> lock(disk->mutex);
      disk->kept.push_back(r);
      return dev::kStatusPending;
    }
  };
  NTSTATUS Open(const std::string&, DWORD, DWORD, DWORD, std::unique_ptr<dev::DeviceFile>* file) override {
    *file = std::make_unique<File>(this);
    return dev::kStatusSuccess;
  }
  void finish(size_t i, NTSTATUS status = dev::kStatusSuccess) {
    std::lock_guard<std::mutex> lock(mutex);
    kept.at(i)->Complete(
        status, status == dev::kStatusSuccess ? kept.at(i)->output_length() + kept.at(i)->input_length() : 0);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return kept.size();
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<dev::Request>> kept;
};

// A disk busy writing: a cancel comes too late to stop a transfer it has
// taken on, which finishes later with the disk's own status.
struct BusyDisk : SlowDisk {
  struct File : SlowDisk::File {
    using SlowDisk::File::File;
    void Cancel(const std::shared_ptr<dev::Request>&) override {}
  };
  NTSTATUS Open(const std::string&, DWORD, DWORD, DWORD, std::unique_ptr<dev::DeviceFile>* file) override {
    *file = std::make_unique<File>(this);
    return dev::kStatusSuccess;
  }
};

class SlowFile : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = std::make_shared<SlowDisk>();
    ASSERT_TRUE(dev::RegisterDevice("SlowDisk", disk));
    ASSERT_EQ(file.Open("\\\\.\\SlowDisk", TXQT_MODE_WRITE | TXQT_MODE_READ | TXQT_MODE_OVERLAPPED), 0);
  }
  void TearDown() override {
    file.Close();
    dev::UnregisterDevice("SlowDisk");
  }
  std::shared_ptr<SlowDisk> disk;
  TXFileEx file;
  uint8_t data[512] = {};
};

// Twenty transfers fill the ring; the twenty-first finds its entry still in
// flight and is refused instead of reusing it, until that entry finishes.
TEST_F(SlowFile, RingNeverReusesAnEntryInFlight) {
  for (int i = 0; i < TXFileEx::kRingEntries; ++i) {
    ASSERT_EQ(file.SeekData(int64_t(0), int64_t(i), int64_t(512), 0), 0);
    ASSERT_EQ(file.WriteData(data, sizeof data, 0), 0) << i;
  }
  EXPECT_EQ(file.RingPosition(), 0);
  ASSERT_EQ(disk->count(), 20u);
  EXPECT_EQ(disk->kept[7]->offset(), 7u * 512) << "each transfer goes at its stored offset";
  for (int i : {0, 19, 20}) EXPECT_EQ(file.IOComplete(i), 5031) << i;
  EXPECT_EQ(file.WriteData(data, sizeof data, 0), 5031) << "entry 0 is still in flight";
  EXPECT_EQ(disk->count(), 20u) << "nothing was started on a busy entry";
  EXPECT_EQ(file.RingPosition(), 0);
  disk->finish(0);
  EXPECT_EQ(file.IOComplete(20), 0);
  EXPECT_EQ(file.IOComplete(1), 5031);
  EXPECT_EQ(file.WriteData(data, sizeof data, 0), 0);
  EXPECT_EQ(disk->count(), 21u);
  EXPECT_EQ(file.RingPosition(), 1);
}

// A waited transfer that does not finish within a second is cancelled and
// answered with the time-out code; one that finishes answers 0.
TEST_F(SlowFile, WaitedTransferTimesOutAndCancels) {
  EXPECT_EQ(file.ReadData(data, sizeof data, 1), 5025);
  ASSERT_EQ(disk->count(), 1u);
  EXPECT_TRUE(disk->kept[0]->cancel_requested());
  EXPECT_TRUE(disk->kept[0]->completed()) << "the cancellation finished before the call returned";

  std::thread finisher([&] {
    while (disk->count() < 2) Sleep(1);
    disk->finish(1);
  });
  EXPECT_EQ(file.WriteData(data, sizeof data, 1), 0);
  finisher.join();
}

// A waited transfer still under way after the second is not stopped by the
// cancel: it is answered with its own outcome once the disk finishes, so a
// slow but whole write is not reported as lost.
TEST(BusyFile, WaitedTransferPastTheSecondAnswersItsOwnOutcome) {
  struct Case {
    NTSTATUS status;
    int answer;
  };
  const Case kCases[] = {{dev::kStatusSuccess, 0}, {dev::kStatusUnsuccessful, 5025}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    auto disk = std::make_shared<BusyDisk>();
    ASSERT_TRUE(dev::RegisterDevice("BusyDisk", disk));
    TXFileEx file;
    ASSERT_EQ(file.Open("\\\\.\\BusyDisk", TXQT_MODE_WRITE | TXQT_MODE_OVERLAPPED), 0);
    uint8_t data[512] = {};
    std::thread finisher([&] {
      while (disk->count() < 1 || !disk->kept[0]->cancel_requested()) Sleep(1);
      disk->finish(0, c.status);
    });
    EXPECT_EQ(file.WriteData(data, sizeof data, 1), c.answer);
    finisher.join();
    EXPECT_TRUE(disk->kept[0]->completed());
    file.Close();
    dev::UnregisterDevice("BusyDisk");
  }
}

// A waited transfer the disk fails (full) is answered with an error, not as written.
TEST_F(SlowFile, WaitedTransferThatFailsIsAnError) {
  std::thread finisher([&] {
    while (disk->count() < 1) Sleep(1);
    disk->finish(0, dev::kStatusUnsuccessful);
  });
  EXPECT_NE(file.WriteData(data, sizeof data, 1), 0);
  finisher.join();
}

TEST(TXFileEx, ClosedAndOpenStates) {
  TXFileEx file;
  uint8_t data[16] = {};
  DWORD high = 0;
  EXPECT_EQ(file.ReadData(data, 16, 0), 5001);
  EXPECT_EQ(file.WriteData(data, 16, 1), 5001);
  EXPECT_EQ(file.SeekData(int64_t(0), int64_t(0), int64_t(0), 0), 5001);
  EXPECT_EQ(file.IOComplete(0), 5001);
  EXPECT_EQ(file.CancelIO(0), 5001);
  EXPECT_EQ(file.GetFileSize(&high), 5001u);
  EXPECT_EQ(file.Close(), 5001);
  const std::string path = scratch("plain.bin");
  EXPECT_EQ(file.Open(path.c_str(), TXQT_MODE_READ), int(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(file.Open(path.c_str(), TXQT_MODE_CREATE | TXQT_MODE_WRITE | TXQT_MODE_READ), 0);
  EXPECT_EQ(file.Open(path.c_str(), TXQT_MODE_READ), 5000);
  EXPECT_EQ(file.WriteData("0123456789", 10, 0), 0);
  EXPECT_EQ(file.GetFileSize(&high), 10u);
  DWORD remainder = 99;
  EXPECT_EQ(file.SeekData(3, 0, 0, &remainder), 0);
  EXPECT_EQ(remainder, 0u);
  EXPECT_EQ(file.ReadData(data, 4, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "3456");
  EXPECT_EQ(file.Close(), 0);
  TXFileEx other;
  EXPECT_EQ(other.Create(path.c_str(), TXQT_MODE_WRITE), int(ERROR_FILE_EXISTS));
}

}  // namespace
