// The fake disk's volatile write cache: what reads see, what a flush makes
// durable, and what survives a power loss.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/fake_firmware/fake_disk.h"

namespace {

TEST(FakeDiskWriteCacheTest, OnlyFlushedWritesAndTheLandingOnesSurviveAPowerLoss) {
  FakeFirmware Firmware;
  auto Medium = std::make_shared<SparseMemoryStorage>();
  auto Cache = std::make_shared<WriteCacheStorage>(Medium);
  FakeDisk Disk(Cache, 0, 1 << 16);
  auto Partition = Disk.Partition(4096, 4096);
  const uint8_t One[4] = {1, 1, 1, 1};
  const uint8_t Two[2] = {2, 2};
  const uint8_t Three[2] = {3, 3};

  ASSERT_EQ(Disk.DiskIo()->WriteDisk(Disk.DiskIo(), 1, 0, sizeof(One), One), EFI_SUCCESS);
  // A partition's flush reaches the disk's cache.
  ASSERT_EQ(Partition->BlockIo()->FlushBlocks(Partition->BlockIo()), EFI_SUCCESS);
  EXPECT_EQ(Cache->PendingWrites(), 0u);
  ASSERT_EQ(Disk.DiskIo()->WriteDisk(Disk.DiskIo(), 1, 1, sizeof(Two), Two), EFI_SUCCESS);
  ASSERT_EQ(Disk.DiskIo()->WriteDisk(Disk.DiskIo(), 1, 2, sizeof(Three), Three), EFI_SUCCESS);
  // Reads see the latest write; the medium has only the flushed one.
  EXPECT_EQ(Disk.Read(0, 5), (std::vector<uint8_t>{1, 2, 3, 3, 0}));
  EXPECT_EQ(Medium->Read(0, 5), (std::vector<uint8_t>{1, 1, 1, 1, 0}));

  // The later write lands, the earlier is lost: out of order.
  Cache->LosePower(1);
  EXPECT_EQ(Cache->PendingWrites(), 0u);
  EXPECT_EQ(Medium->Read(0, 5), (std::vector<uint8_t>{1, 1, 3, 3, 0}));
  EXPECT_EQ(Disk.Read(0, 5), Medium->Read(0, 5));
  EXPECT_EQ(Firmware.CountCalls("FlushBlocks"), 1u);
}

TEST(FakeDiskWriteCacheTest, AFailedFlushFlushesNothing) {
  FakeFirmware Firmware;
  auto Cache = std::make_shared<WriteCacheStorage>(std::make_shared<SparseMemoryStorage>());
  FakeDisk Disk(Cache, 0, 1 << 16);
  const uint8_t Byte = 7;
  ASSERT_EQ(Disk.DiskIo()->WriteDisk(Disk.DiskIo(), 1, 0, 1, &Byte), EFI_SUCCESS);
  Firmware.FailCall("FlushBlocks", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Disk.BlockIo()->FlushBlocks(Disk.BlockIo()), EFI_DEVICE_ERROR);
  Cache->LosePower(1);
  EXPECT_EQ(Cache->Medium().Read(0, 1), std::vector<uint8_t>{0});
}

}  // namespace
