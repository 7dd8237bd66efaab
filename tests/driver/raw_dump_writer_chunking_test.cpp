// The writer's range data: chunks of at most 0xFFFFF pages straight from the
// physical address, and smaller chunks for devices that refuse large writes.
#include <gtest/gtest.h>

#include "tests/driver/raw_dump_writer_fixture.h"

namespace raw_dump_test {
namespace {

constexpr EFI_PHYSICAL_ADDRESS HighBase = 0x100000000;
constexpr uint64_t Gib = 1ULL << 30;

class ChunkingTest : public RawDumpWriterTest {
 protected:
  ChunkingTest() { MakePartition(16 * Gib); }

  // The image's writes between the records (64 a write, after the old
  // header's zeroing) and the header: the range data.
  std::vector<FakeDisk::Transfer> DataWrites(size_t Records) const {
    const auto Writes = ImageWrites(Le(HeaderBytesOnDisk(), 36, 8));
    return {Writes.begin() + 1 + static_cast<ptrdiff_t>((Records + 63) / 64), Writes.end() - 1};
  }

  // The successful data writes cover the ranges in order without gaps, each
  // from the physical address of the byte it puts down.
  void ExpectRangesCovered(const std::vector<std::pair<EFI_PHYSICAL_ADDRESS, uint64_t>> &Ranges,
                           const std::vector<FakeDisk::Transfer> &Writes) const {
    uint64_t Offset = HeaderBytes + RecordBytes * Ranges.size();
    size_t Next = 0;
    for (auto [Base, Pages] : Ranges) {
      uint64_t Done = 0;
      while (Done < Pages * Page) {
        while (Next < Writes.size() && EFI_ERROR(Writes[Next].Status)) {
          ++Next;
        }
        ASSERT_LT(Next, Writes.size()) << "range data missing";
        const auto &Write = Writes[Next++];
        EXPECT_EQ(Write.Offset, Offset + Done);
        EXPECT_EQ(Write.Buffer, Base + Done);
        Done += Write.Length;
      }
      EXPECT_EQ(Done, Pages * Page);
      Offset += Done;
    }
  }
};

struct ChunkCase {
  const char *Name;
  uint64_t Pages;
  std::vector<uint64_t> Chunks;
};

class ChunkSizeTest : public ChunkingTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkSizeTest, SplitsARangeIntoChunksOfAtMost0xFFFFFPages) {
  Firmware.AddVirtualRange(EfiConventionalMemory, HighBase, GetParam().Pages);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  const auto Writes = DataWrites(1);
  ASSERT_EQ(Writes.size(), GetParam().Chunks.size());
  uint64_t Done = 0;
  for (size_t Index = 0; Index < Writes.size(); ++Index) {
    SCOPED_TRACE("chunk " + std::to_string(Index));
    EXPECT_EQ(Writes[Index].Offset, HeaderBytes + RecordBytes + Done);
    EXPECT_EQ(Writes[Index].Length, GetParam().Chunks[Index] * Page);
    EXPECT_EQ(Writes[Index].Buffer, HighBase + Done);
    Done += Writes[Index].Length;
  }
  ExpectImage(0, {VirtualRange(HighBase, GetParam().Pages)});
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkSizeTest,
    ::testing::Values(
        ChunkCase{.Name = "OnePage", .Pages = 1, .Chunks = {1}},
        ChunkCase{.Name = "JustBelowTheLimit", .Pages = 0xFFFFF, .Chunks = {0xFFFFF}},
        ChunkCase{.Name = "Exactly0x100000", .Pages = 0x100000, .Chunks = {0xFFFFF, 1}},
        ChunkCase{.Name = "TwoFullChunks", .Pages = 0x1FFFFE, .Chunks = {0xFFFFF, 0xFFFFF}},
        ChunkCase{
            .Name = "TwoFullChunksAndOnePage", .Pages = 0x1FFFFF, .Chunks = {0xFFFFF, 0xFFFFF, 1}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ChunkingTest, RangesThatFollowEachOtherInMemoryGoOutAsOneRun) {
  // Firmware splits memory into many adjacent descriptors (OVMF: about 120);
  // one transfer each would cost a device round trip and a partial-block
  // read-modify-write per range.
  const EFI_PHYSICAL_ADDRESS Second = HighBase + 0x80000 * Page;
  Firmware.AddVirtualRange(EfiConventionalMemory, HighBase, 0x80000);
  Firmware.AddVirtualRange(EfiLoaderData, Second, 0x80000);
  Firmware.AddVirtualRange(EfiBootServicesData, Second + 0x80000 * Page, 0);
  Firmware.AddVirtualRange(EfiMemoryMappedIO, Second + 0x80000 * Page, 16);
  Firmware.AddVirtualRange(EfiConventionalMemory, Second + 0x80010 * Page, 2);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);

  const auto Writes = DataWrites(4);
  ASSERT_EQ(Writes.size(), 3u);
  EXPECT_EQ(Writes[0].Buffer, HighBase);
  EXPECT_EQ(Writes[0].Length, 0xFFFFF * Page);
  EXPECT_EQ(Writes[1].Buffer, HighBase + 0xFFFFF * Page);
  EXPECT_EQ(Writes[1].Length, Page);
  EXPECT_EQ(Writes[2].Buffer, Second + 0x80010 * Page) << "a skipped range between ends the run";
  EXPECT_EQ(Writes[2].Length, 2 * Page);
  uint64_t Offset = HeaderBytes + 4 * RecordBytes;
  for (const auto &Write : Writes) {
    EXPECT_EQ(Write.Offset, Offset) << "the run's data is not where its records say";
    Offset += Write.Length;
  }
  ExpectImage(0,
              {VirtualRange(HighBase, 0x80000), VirtualRange(Second, 0x80000),
               VirtualRange(Second + 0x80000 * Page, 0), VirtualRange(Second + 0x80010 * Page, 2)});
}

TEST_F(ChunkingTest, ADeviceRefusingWritesOver1GibGetsTheWholeDump) {
  Disk->SetMaxWriteSize(Gib);  // OVMF's virtio-blk
  Firmware.AddVirtualRange(EfiConventionalMemory, HighBase, 0x1FFFFF);
  Firmware.AddVirtualRange(EfiConventionalMemory, 4 * HighBase, 0x50000);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);

  const auto Writes = DataWrites(2);
  std::vector<uint64_t> Refused;
  for (const auto &Write : Writes) {
    if (EFI_ERROR(Write.Status)) {
      EXPECT_EQ(Write.Status, EFI_BAD_BUFFER_SIZE);
      Refused.push_back(Write.Length / Page);
    } else {
      EXPECT_LE(Write.Length, Gib);
    }
  }
  // Halved twice on the first chunk; the second range starts at the smaller size.
  EXPECT_EQ(Refused, (std::vector<uint64_t>{0xFFFFF, 0x7FFFF}));
  ExpectRangesCovered({{HighBase, 0x1FFFFF}, {4 * HighBase, 0x50000}}, Writes);
  ExpectImage(0, {VirtualRange(HighBase, 0x1FFFFF), VirtualRange(4 * HighBase, 0x50000)});
  ExpectPoolClean();
}

TEST_F(ChunkingTest, SmallerChunksLeaveTheImagesBytesUnchanged) {
  Disk->SetMaxWriteSize(3 * Page);
  const auto A = AddRange(EfiConventionalMemory, 10);
  const auto B = AddRange(EfiLoaderData, 7);
  const auto Variable = ContextVariable(1, 1);
  PutContext(Variable);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {Range(A, 10), Range(B, 7), Context(Variable, 1)});

  auto Within = [](uint64_t Address, EFI_PHYSICAL_ADDRESS Base, uint64_t Pages) {
    return Address >= Base && Address < Base + Pages * Page;
  };
  std::vector<uint64_t> Lengths;
  for (const auto &Write : Disk->Writes()) {
    if (Within(Write.Buffer, A, 10) || Within(Write.Buffer, B, 7)) {
      Lengths.push_back(Write.Length / Page);
    }
  }
  // Neither range is as long as the limit: each failed run is retried in
  // halves of its own, and the next run starts whole again.
  const std::vector<uint64_t> Expected = {10, 5, 2, 2, 2, 2, 2, 7, 3, 3, 1};
  EXPECT_EQ(Lengths, Expected);
}

TEST_F(ChunkingTest, AFailedShortRunLeavesTheLimitForTheRest) {
  Firmware.AddVirtualRange(EfiConventionalMemory, HighBase, 2);
  Firmware.AddVirtualRange(EfiConventionalMemory, 2 * HighBase, 300);
  // The first data write, after the header zeroing, the old trailer's
  // erasure and the records.
  Firmware.FailCall("WriteDisk", 4, EFI_DEVICE_ERROR);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);

  std::vector<uint64_t> Lengths;
  for (const auto &Write : DataWrites(2)) {
    Lengths.push_back(Write.Length / Page);
  }
  // Halving the lasting limit to one page here would make the next run 300
  // writes, each with two partial-block read-modify-writes.
  EXPECT_EQ(Lengths, (std::vector<uint64_t>{2, 1, 1, 300}));
  ExpectRangesCovered({{HighBase, 2}, {2 * HighBase, 300}}, DataWrites(2));
  ExpectImage(0, {VirtualRange(HighBase, 2), VirtualRange(2 * HighBase, 300)});
}

struct PersistentFailureCase {
  const char *Name;
  bool ByLimit;  // else by an injected EFI_DEVICE_ERROR on every data write
};

class PersistentFailureTest : public ChunkingTest,
                              public ::testing::WithParamInterface<PersistentFailureCase> {};

TEST_P(PersistentFailureTest, RetriesAreBoundedAndEndTheDump) {
  Firmware.AddVirtualRange(EfiConventionalMemory, HighBase, 0x1FFFFF);
  if (GetParam().ByLimit) {
    Disk->SetMaxWriteSize(Page - 1);
  } else {
    // The header zeroing, the old trailer's erasure and the record pass;
    // every later write fails.
    for (unsigned Nth = 4; Nth < 4 + 64; ++Nth) {
      Firmware.FailCall("WriteDisk", Nth, EFI_DEVICE_ERROR);
    }
  }
  EXPECT_EQ(WriteRawDump(Partition), EFI_DEVICE_ERROR);

  const auto Writes = ImageWrites(HeaderBytes + RecordBytes + 0x1FFFFF * Page);
  ASSERT_EQ(Writes.size(), 2u + 20u);
  uint64_t Pages = 0xFFFFF;
  for (size_t Index = 2; Index < Writes.size(); ++Index) {
    EXPECT_TRUE(EFI_ERROR(Writes[Index].Status));
    EXPECT_EQ(Writes[Index].Offset, HeaderBytes + RecordBytes);
    EXPECT_EQ(Writes[Index].Buffer, HighBase);
    EXPECT_EQ(Writes[Index].Length, Pages * Page);
    Pages /= 2;
  }
  EXPECT_EQ(HeaderBytesOnDisk(), std::vector<uint8_t>(HeaderBytes, 0));
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PersistentFailureTest,
    ::testing::Values(PersistentFailureCase{.Name = "RefusesEvenOnePage", .ByLimit = true},
                      PersistentFailureCase{.Name = "FailsEveryDataWrite", .ByLimit = false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace raw_dump_test
