// The raw dump writer: the images it writes, the variables it reads and the
// order in which it uses the firmware.
#include "crashdump/raw_dump_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/driver/raw_dump_writer_fixture.h"

namespace raw_dump_test {
namespace {

TEST_F(RawDumpWriterTest, NoRangesAndNoContextWriteTheHeaderAlone) {
  Firmware.AddVirtualRange(EfiReservedMemoryType, 0, 16);
  Firmware.AddVirtualRange(EfiMemoryMappedIO, 0xFEC00000, 1);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {});
  EXPECT_EQ(Le(HeaderBytesOnDisk(), 36, 8), 56u);
  for (const auto &Write : ImageWrites(56)) {
    EXPECT_EQ(Write.Offset, 0u);
    EXPECT_EQ(Write.Length, HeaderBytes);
  }
  ExpectPoolClean();
}

TEST_F(RawDumpWriterTest, ContextOnlyIsOneProcessorSectionAtOffset120) {
  Firmware.AddVirtualRange(EfiMemoryMappedIO, 0xFEC00000, 1);
  const auto Variable = ContextVariable(2, 2);
  PutContext(Variable);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {Context(Variable, 2)});
  EXPECT_EQ(Le(Disk->Read(56, 64), 12, 8), 120u);
  ExpectPoolClean();
}

TEST_F(RawDumpWriterTest, RangesOnlyCarryTheHostPagesAndNoProcessorSection) {
  const auto A = AddRange(EfiConventionalMemory, 3);
  const auto B = AddRange(EfiLoaderData, 1);
  const auto C = AddRange(EfiACPIReclaimMemory, 5);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {Range(A, 3), Range(B, 1), Range(C, 5)});
  EXPECT_EQ(Le(HeaderBytesOnDisk(), 36, 8), 56 + 64 * 3 + 4096 * 9u);
  ExpectPoolClean();
}

TEST_F(RawDumpWriterTest, RangesAndContextWithSkippedAndEmptyDescriptors) {
  const auto A = AddRange(EfiBootServicesData, 2);
  Firmware.AddVirtualRange(EfiMemoryMappedIO, 0xFEC00000, 4);
  const auto Empty = AddRange(EfiConventionalMemory, 0);
  Firmware.AddVirtualRange(EfiReservedMemoryType, 0xE0000, 8);
  const auto B = AddRange(EfiMemoryMappedIOPortSpace, 1);
  const auto Variable = ContextVariable(3, 3);
  PutContext(Variable);
  PutOsData(U64Bytes(0x1122334455667788));

  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0x1122334455667788,
              {Range(A, 2), Range(Empty, 0), Range(B, 1), Context(Variable, 3)});
  // The empty range's data starts, and ends, where the next range's starts.
  const auto Records = Disk->Read(56, uint64_t{64} * 4);
  EXPECT_EQ(Le(Records, 64 + 20, 8), 0u);
  EXPECT_EQ(Le(Records, 64 + 12, 8), Le(Records, 128 + 12, 8));
  ExpectPoolClean();
}

TEST_F(RawDumpWriterTest, OnlyReservedAndMemoryMappedIoAreLeftOut) {
  const UINT32 Types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x70000001, 0x80000005};
  std::vector<EFI_PHYSICAL_ADDRESS> Bases;
  for (UINT32 Type : Types) {
    Bases.push_back(AddRange(Type, 1));
  }
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  std::vector<ExpectedSection> Want;
  for (size_t Index = 0; Index < std::size(Types); ++Index) {
    if (Types[Index] != EfiReservedMemoryType && Types[Index] != EfiMemoryMappedIO) {
      Want.push_back(Range(Bases[Index], 1));
    }
  }
  ASSERT_EQ(Want.size(), std::size(Types) - 2);
  ExpectImage(0, Want);
  // Neither a record nor data of the two left out: one data write per dumped range.
  for (const auto &Write : Disk->Writes()) {
    EXPECT_NE(Write.Buffer, Bases[0]);
    EXPECT_NE(Write.Buffer, Bases[11]);
  }
}

struct OsDataCase {
  const char *Name;
  bool Present;
  std::vector<uint8_t> Variable;
  uint64_t Expected;
  EFI_STATUS ReadStatus = EFI_SUCCESS;  // injected into the OsData read
};

class OsDataTest : public RawDumpWriterTest, public ::testing::WithParamInterface<OsDataCase> {};

// Leaves junk where the writer's locals will be, so a value it fails to set shows.
[[gnu::noinline]] void DirtyTheStack() {
  volatile uint8_t Junk[8192];
  for (auto &Byte : Junk) {
    Byte = 0xBE;
  }
}

TEST_P(OsDataTest, IsTheVariablesValueOrZero) {
  AddRange(EfiConventionalMemory, 1);
  if (GetParam().Present) {
    PutOsData(GetParam().Variable);
  }
  if (GetParam().ReadStatus != EFI_SUCCESS) {
    Firmware.FailCall("GetVariable", 1, GetParam().ReadStatus);
  }
  DirtyTheStack();
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  EXPECT_EQ(Le(HeaderBytesOnDisk(), 16, 8), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, OsDataTest,
    ::testing::Values(OsDataCase{.Name = "Missing", .Present = false, .Expected = 0},
                      OsDataCase{.Name = "EightBytes",
                                 .Present = true,
                                 .Variable = U64Bytes(0xFEDCBA9876543210),
                                 .Expected = 0xFEDCBA9876543210},
                      OsDataCase{.Name = "SixteenBytesIsTooBig",
                                 .Present = true,
                                 .Variable = std::vector<uint8_t>(16, 0x77),
                                 .Expected = 0},
                      OsDataCase{.Name = "ShortLeavesNoUnsetBytes",
                                 .Present = true,
                                 .Variable = {0x01, 0x02, 0x03},
                                 .Expected = 0x030201},
                      // Only EFI_SUCCESS counts, although the bytes arrived.
                      OsDataCase{.Name = "ReadWarns",
                                 .Present = true,
                                 .Variable = U64Bytes(0xFEDCBA9876543210),
                                 .Expected = 0,
                                 .ReadStatus = StaleDataWarning},
                      OsDataCase{.Name = "ReadFailsAfterItsTransfer",
                                 .Present = true,
                                 .Variable = U64Bytes(0xFEDCBA9876543210),
                                 .Expected = 0,
                                 .ReadStatus = EFI_DEVICE_ERROR}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct ContextCase {
  const char *Name;
  std::vector<uint8_t> Variable;
  bool Present;
  uint32_t Count;  // records the image carries
};

class ContextTest : public RawDumpWriterTest, public ::testing::WithParamInterface<ContextCase> {};

// The pool buffer holds exactly the variable's bytes, so a read past them
// also shows under AddressSanitizer.
TEST_P(ContextTest, NeverReachesPastTheVariable) {
  const auto A = AddRange(EfiConventionalMemory, 1);
  PutContext(GetParam().Variable);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  if (!GetParam().Present) {
    ExpectImage(0, {Range(A, 1)});
    return;
  }
  ExpectImage(0, {Range(A, 1), Context(GetParam().Variable, GetParam().Count)});
  // The context data goes out in one write of exactly its size, 0 bytes included.
  const auto Writes = ImageWrites(Le(HeaderBytesOnDisk(), 36, 8));
  const auto &Last = Writes[Writes.size() - 2];
  EXPECT_EQ(Last.Offset, 56 + 64 * 2 + Page);
  EXPECT_EQ(Last.Length, GetParam().Count * ContextRecordBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ContextTest,
    ::testing::Values(
        ContextCase{
            .Name = "CountZero", .Variable = ContextVariable(0, 0), .Present = true, .Count = 0},
        ContextCase{
            .Name = "Exact", .Variable = ContextVariable(2, 2), .Present = true, .Count = 2},
        ContextCase{.Name = "MoreRecordsThanCounted",
                    .Variable = ContextVariable(1, 3),
                    .Present = true,
                    .Count = 1},
        ContextCase{.Name = "CountBeyondTheRecordsHeld",
                    .Variable = ContextVariable(3, 1, 1000),
                    .Present = true,
                    .Count = 1},
        ContextCase{.Name = "HugeCountNoRecords",
                    .Variable = ContextVariable(0xFFFFFFFF, 0, 7),
                    .Present = true,
                    .Count = 0},
        // The count field's 8 bytes are no part of any record.
        ContextCase{.Name = "LastRecordShortByOneByte",
                    .Variable = ContextVariable(2, 1, 1231),
                    .Present = true,
                    .Count = 1},
        ContextCase{.Name = "LastRecordShortBySevenBytes",
                    .Variable = ContextVariable(2, 1, 1225),
                    .Present = true,
                    .Count = 1},
        ContextCase{.Name = "SevenBytes",
                    .Variable = {1, 0, 0, 0, 0xCC, 0xCC, 0xCC},
                    .Present = false,
                    .Count = 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// GetVariable calls of the dump: 1 OsData, 2 the context probe, 3 its read.
TEST_F(RawDumpWriterTest, AContextReadThatWarnsIsStillPresent) {
  const auto A = AddRange(EfiConventionalMemory, 1);
  PutContext(ContextVariable(1, 1));
  Firmware.FailCall("GetVariable", 3, StaleDataWarning);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {Range(A, 1), Context(ContextVariable(1, 1), 1)});
}

class DescriptorStrideTest : public RawDumpWriterTest,
                             public ::testing::WithParamInterface<UINTN> {};

TEST_P(DescriptorStrideTest, MapIsWalkedByTheReportedStride) {
  Firmware.SetDescriptorSize(GetParam());
  const auto A = AddRange(EfiConventionalMemory, 2);
  Firmware.AddVirtualRange(EfiMemoryMappedIO, 0xFEC00000, 1);
  const auto B = AddRange(EfiRuntimeServicesData, 1);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {Range(A, 2), Range(B, 1)});
}

INSTANTIATE_TEST_SUITE_P(Strides, DescriptorStrideTest, ::testing::Values(40, 48, 64, 136));

// The bytes past the last whole descriptor would pass for a dumped range.
TEST_F(RawDumpWriterTest, BytesBeyondTheLastWholeDescriptorAreNoDescriptor) {
  const auto A = AddRange(EfiConventionalMemory, 2);
  Firmware.SetMapTailBytes(47);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {Range(A, 2)});
}

TEST_F(RawDumpWriterTest, DumpsTheSnapshotAlthoughItsOwnAllocationsGrowTheMap) {
  Firmware.SetMapGrowsOnAllocation(true);
  const auto A = AddRange(EfiConventionalMemory, 1);
  const auto B = AddRange(EfiLoaderCode, 1);
  PutContext(ContextVariable(1, 1));
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);

  // The map buffer's own descriptor (0 pages here) is in the snapshot; the
  // context buffer, the records and the header came after it and are not.
  EXPECT_EQ(Firmware.DescriptorCount(), 2u + Firmware.PoolSizes().size());
  const uint64_t MapBuffer = Le(Disk->Read(56 + 64 * 2, 64), 28, 8);
  ExpectImage(
      0, {Range(A, 1), Range(B, 1), VirtualRange(MapBuffer, 0), Context(ContextVariable(1, 1), 1)});
  EXPECT_EQ(Firmware.CountCalls("GetMemoryMap"), 2u);
  ExpectPoolClean();
}

TEST_F(RawDumpWriterTest, OneRecordBufferServesTheWholeTable) {
  for (int Index = 0; Index < 6; ++Index) {
    AddRange(EfiConventionalMemory, 1);
  }
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  // The map with 1024 bytes to spare, the ranges (16 bytes each, 16 to
  // spare), a page for the records, the trailer (48 bytes and 32 a
  // descriptor) and the header.
  EXPECT_EQ(Firmware.PoolSizes(),
            (std::vector<UINTN>{6 * 48 + 1024, UINTN{6 + 16} * 16, 4096, 48 + 6 * 32, 56}));
  EXPECT_EQ(Firmware.CountCalls("GetMemoryMap"), 2u);
  EXPECT_EQ(Le(HeaderBytesOnDisk(), 52, 4), 6u);
  ExpectPoolClean();
}

std::string Guid(const EFI_GUID &G) { return ToString(G); }

// Progress while the memory goes out: at most a line every 3 s, percent and
// MiB, from a timer checked after each chunk; nothing without a console.
TEST_F(RawDumpWriterTest, ShowsProgressAtMostEveryThreeSeconds) {
  MakePartition(uint64_t{12} << 30);
  // 10 GiB in three chunks of at most 4 GiB, at 1 GiB a second.
  Firmware.AddVirtualRange(EfiConventionalMemory, 0x100000000, (uint64_t{10} << 30) / Page);
  Firmware.SetWriteSpeed(uint64_t{1} << 30);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  // The chunks end at about 4, 8 and 10 s: the timer has fired by each.
  EXPECT_EQ(Firmware.ConsoleTextUtf8(),
            "  39% (4095 of 10240 MiB)\r\n"
            "  79% (8191 of 10240 MiB)\r\n"
            "  100% (10240 of 10240 MiB)\r\n");
  EXPECT_TRUE(Firmware.LiveEvents().empty()) << "the timer was not closed";
  ExpectPoolClean();
}

TEST_F(RawDumpWriterTest, ShowsNoProgressWithoutAConsole) {
  MakePartition(uint64_t{12} << 30);
  Firmware.AddVirtualRange(EfiConventionalMemory, 0x100000000, (uint64_t{10} << 30) / Page);
  Firmware.SetWriteSpeed(uint64_t{1} << 30);
  Firmware.SystemTable()->ConOut = nullptr;
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  EXPECT_EQ(Firmware.CountCalls("CreateEvent"), 0u);
  EXPECT_EQ(Firmware.CountCalls("CheckEvent"), 0u);
}

TEST_F(RawDumpWriterTest, UsesTheFirmwareInTheAlgorithmsOrder) {
  const auto A = AddRange(EfiConventionalMemory, 1);
  Firmware.AddVirtualRange(EfiReservedMemoryType, 0, 1);
  PutContext(ContextVariable(1, 1));
  PutOsData(U64Bytes(5));
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);

  std::vector<std::string> Calls;
  for (const auto &Call : Firmware.Calls()) {
    Calls.push_back(Call.Service + " " + Call.Detail);
  }
  const uint64_t Data = 56 + 64 * 2;
  const std::vector<std::string> Expected = {
      "HandleProtocol " + Guid(EFI_BLOCK_IO_PROTOCOL_GUID),
      "HandleProtocol " + Guid(EFI_DISK_IO_PROTOCOL_GUID),
      "GetVariable OfflineMemoryDumpOsData",
      "GetMemoryMap ",
      "AllocatePool 1120",
      "GetMemoryMap ",
      "ReadPagingState ",
      "AllocatePool 272",  // one range, 16 to spare
      "GetVariable OfflineCpuContext",
      "AllocatePool 1240",
      "GetVariable OfflineCpuContext",
      "AllocatePool 4096",
      "WriteDisk 0x0+0x38",  // the previous header goes before any record
      // An older trailer at the image's end goes with it.
      fmt::format("WriteDisk {:#x}+0x30", Data + Page + 1232),
      "FlushBlocks ",
      "WriteDisk 0x38+0x80",  // both records in one write
      "FreePool ",
      "CreateEvent 0x80000000",  // the progress timer, every 3 s
      "SetTimer 1:30000000",
      fmt::format("WriteDisk {:#x}+0x1000", Data),
      "CheckEvent ",
      fmt::format("WriteDisk {:#x}+0x4d0", Data + Page),
      "AllocatePool 112",  // the trailer: two descriptors
      fmt::format("WriteDisk {:#x}+0x70", Data + Page + 1232),
      "FreePool ",
      "FlushBlocks ",  // the data is durable before the header vouches for it
      "AllocatePool 56",
      "WriteDisk 0x0+0x38",
      "FlushBlocks ",
      "FreePool ",
      "CloseEvent ",
      "FreePool ",
      "FreePool ",
      "FreePool ",
  };
  EXPECT_EQ(Calls, Expected);
  // Range data straight from its physical address: no staging copy.
  EXPECT_EQ(Disk->Writes()[3].Buffer, A);
  ExpectImage(5, {Range(A, 1), Context(ContextVariable(1, 1), 1)});
  ExpectPoolClean();
}

}  // namespace
}  // namespace raw_dump_test
