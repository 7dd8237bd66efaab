// The block device storage: which writes cost a read-modify-write, and that
// the bytes land as written whatever the alignment.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/block_device_storage.h"

namespace {

// PartialBlocks is the expected number of blocks the write covers only in part; a block covered
// from end to end needs no read first.
struct BlockWriteCase {
  const char *Name;
  uint64_t Offset;
  uint64_t Length;
  uint64_t PartialBlocks;
};

class BlockDeviceTest : public ::testing::TestWithParam<BlockWriteCase> {};

TEST_P(BlockDeviceTest, PartialBlocksAreReadModifiedAndWritten) {
  const BlockWriteCase &Case = GetParam();
  auto Medium = std::make_shared<SparseMemoryStorage>();
  // The medium starts as 16 blocks of 0xAA, so a byte altered outside the written range shows up
  // in the final comparison.
  const std::vector<uint8_t> Old(8192, 0xAA);
  Medium->Write(0, Old.size(), Old.data());
  BlockDeviceStorage Device(Medium, 512);
  std::vector<uint8_t> Bytes(Case.Length);
  for (size_t Index = 0; Index < Bytes.size(); ++Index) {
    Bytes[Index] = static_cast<uint8_t>(Index % 251);
  }

  Device.Write(Case.Offset, Bytes.size(), Bytes.data());
  EXPECT_EQ(Device.Counted().PartialBlocks, Case.PartialBlocks);
  // An empty write is not counted as a write.
  EXPECT_EQ(Device.Counted().Writes, Case.Length == 0 ? 0u : 1u);
  std::vector<uint8_t> Expected = Old;
  std::copy(Bytes.begin(), Bytes.end(), Expected.begin() + static_cast<ptrdiff_t>(Case.Offset));
  EXPECT_EQ(Medium->Read(0, Old.size()), Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, BlockDeviceTest,
    ::testing::Values(
        BlockWriteCase{.Name = "Header", .Offset = 0, .Length = 56, .PartialBlocks = 1},
        BlockWriteCase{.Name = "OneRecord", .Offset = 56, .Length = 64, .PartialBlocks = 1},
        BlockWriteCase{
            .Name = "RecordAcrossABlockEnd", .Offset = 504, .Length = 64, .PartialBlocks = 2},
        BlockWriteCase{.Name = "APageOfRecords", .Offset = 56, .Length = 4096, .PartialBlocks = 2},
        BlockWriteCase{.Name = "WholeBlocks", .Offset = 512, .Length = 1024, .PartialBlocks = 0},
        BlockWriteCase{
            .Name = "AlignedStartShortEnd", .Offset = 1024, .Length = 700, .PartialBlocks = 1},
        BlockWriteCase{
            .Name = "ShortStartAlignedEnd", .Offset = 700, .Length = 324, .PartialBlocks = 1},
        BlockWriteCase{.Name = "Nothing", .Offset = 100, .Length = 0, .PartialBlocks = 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
