// The writer's failures: what each returns, what it leaves on the partition,
// and that every pool buffer comes back on every path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/driver/raw_dump_writer_fixture.h"
#include "tests/support/external_guids.h"

namespace raw_dump_test {
namespace {

using Setup = std::function<void(FakeFirmware &)>;

// Tests put the inputs in place, inject a failure and run WriteRawDump. Those that must tell an
// old image from a new one call WritePreviousDump in between, after AddDumpInputs, since it runs a
// real dump of the same inputs. That image has three sections and takes 56 + 64 * 3 + 2 * 4096 +
// 1232 = 9672 bytes.
class FailureTest : public RawDumpWriterTest {
 protected:
  // Two single-page ranges (so no data write is retried) and one context record.
  void AddDumpInputs() {
    A = AddRange(EfiConventionalMemory, 1);
    B = AddRange(EfiLoaderData, 1);
    PutContext(Variable);
  }

  // A complete earlier dump on the partition, as a previous crash leaves it.
  void WritePreviousDump() {
    // The OsData value, found at header offset 16, marks which dump wrote a header: 0xAAAA the
    // earlier one, 0xBBBB the one under test. Memory and context stay the same, so both images
    // have the same size and layout.
    PutOsData(U64Bytes(0xAAAA));
    ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
    PreviousHeader = HeaderBytesOnDisk();
    ASSERT_EQ(Le(PreviousHeader, 16, 8), 0xAAAAu);
    PutOsData(U64Bytes(0xBBBB));
    // Taken last, so WritesSince leaves out the earlier dump's own writes.
    WritesBefore = Disk->Writes().size();
  }

  // Failed writes count too, as the disk logs them with their status.
  size_t WritesSince() const { return Disk->Writes().size() - WritesBefore; }
  // Demands zeros over the whole header, not just a spoiled signature, which proves that the
  // zeroing write landed and no header followed it.
  void ExpectNoValidHeader() const {
    EXPECT_EQ(HeaderBytesOnDisk(), std::vector<uint8_t>(HeaderBytes, 0));
  }

  // The first argument is the count the variable claims, the second the number of records it
  // really holds.
  const std::vector<uint8_t> Variable = ContextVariable(1, 1);
  EFI_PHYSICAL_ADDRESS A = 0;
  EFI_PHYSICAL_ADDRESS B = 0;
  std::vector<uint8_t> PreviousHeader;
  size_t WritesBefore = 0;
};

struct ProtocolCase {
  const char *Name;
  bool WithBlockIo;
  bool WithDiskIo;
  unsigned FailingLookup = 0;  // 0: none injected
  EFI_STATUS Injected = EFI_SUCCESS;
  EFI_STATUS Expected;
};

class ProtocolFailureTest : public FailureTest,
                            public ::testing::WithParamInterface<ProtocolCase> {};

// Both lookups come before the memory map and any allocation, so a failure here has nothing to
// free or undo.
TEST_P(ProtocolFailureTest, ReturnsTheLookupsStatusAndTouchesNothing) {
  const ProtocolCase &Case = GetParam();
  AddDumpInputs();
  // Installs the disk again with the chosen protocols, and the dump runs on the handle this
  // returns.
  Partition = Disk->Install(Firmware, {}, Case.WithBlockIo, Case.WithDiskIo);
  if (Case.FailingLookup != 0) {
    Firmware.FailCall("HandleProtocol", Case.FailingLookup, Case.Injected);
  }
  EXPECT_EQ(WriteRawDump(Partition), Case.Expected);
  EXPECT_TRUE(Disk->Writes().empty());
  EXPECT_EQ(Firmware.CountCalls("GetMemoryMap"), 0u);
  EXPECT_EQ(Firmware.PoolAllocationCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolFailureTest,
                         ::testing::Values(ProtocolCase{.Name = "NoBlockIo",
                                                        .WithBlockIo = false,
                                                        .WithDiskIo = true,
                                                        .Expected = EFI_UNSUPPORTED},
                                           ProtocolCase{.Name = "NoDiskIo",
                                                        .WithBlockIo = true,
                                                        .WithDiskIo = false,
                                                        .Expected = EFI_UNSUPPORTED},
                                           ProtocolCase{.Name = "BlockIoLookupFails",
                                                        .WithBlockIo = true,
                                                        .WithDiskIo = true,
                                                        .FailingLookup = 1,
                                                        .Injected = EFI_ACCESS_DENIED,
                                                        .Expected = EFI_ACCESS_DENIED},
                                           ProtocolCase{.Name = "DiskIoLookupFails",
                                                        .WithBlockIo = true,
                                                        .WithDiskIo = true,
                                                        .FailingLookup = 2,
                                                        .Injected = EFI_INVALID_PARAMETER,
                                                        .Expected = EFI_INVALID_PARAMETER}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct NullInterfaceCase {
  const char *Name;
  // A plain function pointer, so the lambdas below can capture nothing and get all they change as
  // arguments.
  void (*Spoil)(FakeFirmware &, FakeDisk &, EFI_HANDLE);
};

class NullInterfaceTest : public FailureTest,
                          public ::testing::WithParamInterface<NullInterfaceCase> {};

// Firmware may install a protocol with a NULL interface.
TEST_P(NullInterfaceTest, IsADeviceErrorAndTouchesNothing) {
  // The lookup itself succeeds in these cases, so there is no failing status to pass on and the
  // writer has to supply EFI_DEVICE_ERROR itself.
  AddDumpInputs();
  GetParam().Spoil(Firmware, *Disk, Partition);
  EXPECT_EQ(WriteRawDump(Partition), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Disk->Writes().empty());
  EXPECT_EQ(Firmware.CountCalls("GetMemoryMap"), 0u);
  EXPECT_EQ(Firmware.PoolAllocationCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NullInterfaceTest,
    ::testing::Values(NullInterfaceCase{"NullBlockIo",
                                        [](FakeFirmware &F, FakeDisk &, EFI_HANDLE H) {
                                          F.InstallProtocol(H, EFI_BLOCK_IO_PROTOCOL_GUID, nullptr);
                                        }},
                      NullInterfaceCase{"BlockIoWithoutMedia",
                                        [](FakeFirmware &, FakeDisk &D, EFI_HANDLE) {
                                          // Here the interface is present and only the pointer
                                          // inside it is null, so checking the interface alone is
                                          // not enough.
                                          D.BlockIo()->Media = nullptr;
                                        }},
                      NullInterfaceCase{"NullDiskIo",
                                        [](FakeFirmware &F, FakeDisk &, EFI_HANDLE H) {
                                          F.InstallProtocol(H, EFI_DISK_IO_PROTOCOL_GUID, nullptr);
                                        }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct MapCase {
  const char *Name;
  Setup Arrange;
};

class MemoryMapFailureTest : public FailureTest, public ::testing::WithParamInterface<MapCase> {};

// Whatever status the map read gave, the dump returns EFI_DEVICE_ERROR. The pool check matters for
// the later failures, where a map buffer may already be allocated.
TEST_P(MemoryMapFailureTest, IsADeviceErrorBeforeAnyWrite) {
  AddDumpInputs();
  GetParam().Arrange(Firmware);
  EXPECT_EQ(WriteRawDump(Partition), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Disk->Writes().empty());
  ExpectPoolClean();
}

// The first read asks for the size and is expected to fail with EFI_BUFFER_TOO_SMALL, so any other
// error ends the dump. The same status from the second read is final and is not retried. A stride
// of 32 is below the 40 bytes of an EFI_MEMORY_DESCRIPTOR, so entries read at that stride would
// overlap.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryMapFailureTest,
    ::testing::Values(
        MapCase{"FirstReadIsNotTooSmall",
                [](FakeFirmware &F) { F.FailCall("GetMemoryMap", 1, EFI_INVALID_PARAMETER); }},
        MapCase{"SecondReadFails",
                [](FakeFirmware &F) { F.FailCall("GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL); }},
        MapCase{"StrideShorterThanADescriptor", [](FakeFirmware &F) { F.SetDescriptorSize(32); }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct AllocationCase {
  const char *Name;
  unsigned Nth;  // AllocatePool call of the dump that fails
  EFI_STATUS Expected;
  // What the partition holds afterwards. The two "without" values still mean a valid dump that
  // lacks one optional part.
  enum { PreviousImageKept, NoValidHeader, DumpWithoutContext, DumpWithoutTrailer } Leaves;
};

class AllocationFailureTest : public FailureTest,
                              public ::testing::WithParamInterface<AllocationCase> {};

// The earlier dump makes the outcomes distinct: its header is still there if the failure came
// before the first write, and zeroed if it came after.
TEST_P(AllocationFailureTest, EachAllocationFailingInTurn) {
  const AllocationCase &Case = GetParam();
  AddDumpInputs();
  WritePreviousDump();
  Firmware.FailCall("AllocatePool", Case.Nth, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(WriteRawDump(Partition), Case.Expected);
  switch (Case.Leaves) {
    case AllocationCase::PreviousImageKept:
      EXPECT_EQ(WritesSince(), 0u);
      EXPECT_EQ(HeaderBytesOnDisk(), PreviousHeader);
      break;
    case AllocationCase::NoValidHeader:
      ExpectNoValidHeader();
      break;
    case AllocationCase::DumpWithoutContext:
      ExpectImage(0xBBBB, {Range(A, 1), Range(B, 1)});
      break;
    case AllocationCase::DumpWithoutTrailer:
      ExpectImage(0xBBBB, {Range(A, 1), Range(B, 1), Context(Variable, 1)});
      // The offset is the image's end, 56 + 192 + 8192 + 1232 = 9672. The earlier dump had the
      // same size, so its trailer lay at this very place.
      EXPECT_EQ(Disk->Read(56 + 64 * 3 + 2 * Page + 1232, 48), std::vector<uint8_t>(48, 0))
          << "the previous dump's trailer was erased";
      break;
  }
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(
    InTurn, AllocationFailureTest,
    ::testing::Values(AllocationCase{.Name = "MapBuffer",
                                     .Nth = 1,
                                     .Expected = EFI_OUT_OF_RESOURCES,
                                     .Leaves = AllocationCase::PreviousImageKept},
                      AllocationCase{.Name = "RangeList",
                                     .Nth = 2,
                                     .Expected = EFI_OUT_OF_RESOURCES,
                                     .Leaves = AllocationCase::PreviousImageKept},
                      AllocationCase{.Name = "ContextBuffer",
                                     .Nth = 3,
                                     .Expected = EFI_SUCCESS,
                                     .Leaves = AllocationCase::DumpWithoutContext},
                      AllocationCase{.Name = "RecordBuffer",
                                     .Nth = 4,
                                     .Expected = EFI_OUT_OF_RESOURCES,
                                     .Leaves = AllocationCase::PreviousImageKept},
                      AllocationCase{.Name = "Trailer",
                                     .Nth = 5,
                                     .Expected = EFI_SUCCESS,
                                     .Leaves = AllocationCase::DumpWithoutTrailer},
                      AllocationCase{.Name = "Header",
                                     .Nth = 6,
                                     .Expected = EFI_OUT_OF_RESOURCES,
                                     .Leaves = AllocationCase::NoValidHeader}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct ContextLostCase {
  const char *Name;
  Setup Arrange;
};

class ContextLostTest : public FailureTest,
                        public ::testing::WithParamInterface<ContextLostCase> {};

// A dump without the processor's context is still a success. The image then has two sections
// instead of three, so the range data starts 64 bytes earlier.
TEST_P(ContextLostTest, OnlyDropsTheProcessorSection) {
  AddDumpInputs();
  GetParam().Arrange(Firmware);
  EXPECT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {Range(A, 1), Range(B, 1)});
  ExpectPoolClean();
}

// GetVariable calls of the dump: 1 OsData, 2 the context probe, 3 its read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextLostTest,
    ::testing::Values(
        ContextLostCase{"NoVariable",
                        [](FakeFirmware &F) {
                          // A size of zero deletes the variable that AddDumpInputs has just
                          // stored.
                          F.SetVariable(u"OfflineCpuContext", &OsVendorGuid, 7, 0, nullptr);
                        }},
        ContextLostCase{"ProbeFails",
                        [](FakeFirmware &F) { F.FailCall("GetVariable", 2, EFI_DEVICE_ERROR); }},
        ContextLostCase{"ReadFails",
                        [](FakeFirmware &F) { F.FailCall("GetVariable", 3, EFI_DEVICE_ERROR); }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Firmware that reports more bytes than the buffer it was given: the writer
// reads only what it allocated (ASan stands guard over the rest).
TEST_F(FailureTest, AMapSizeBeyondTheBufferIsCutToIt) {
  AddDumpInputs();
  // The reported size grows by 65536 bytes while the buffer keeps its allocated size.
  Firmware.SetMapSizeOverstatement(64 << 10);
  EXPECT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  // The buffer's zeroed slack reads as reserved memory: nothing more is dumped.
  ExpectImage(0, {Range(A, 1), Range(B, 1), Context(Variable, 1)});
  ExpectPoolClean();
}

TEST_F(FailureTest, AContextSizeBeyondTheBufferIsCutToIt) {
  A = AddRange(EfiConventionalMemory, 1);
  // The count claims four records; the variable holds one, and the read
  // reports room for all four.
  const std::vector<uint8_t> Short = ContextVariable(4, 1);
  PutContext(Short);
  // Three extra records' worth, 3 * 1232 = 3696 bytes, makes the reported size agree with the
  // false count of four. Only the size of the allocated buffer can then limit the section to the
  // one real record.
  Firmware.SetVariableSizeOverstatement(3 * ContextRecordBytes);
  EXPECT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {Range(A, 1), Context(Short, 1)});
  ExpectPoolClean();
}

struct WriteCase {
  const char *Name;
  unsigned Nth;  // WriteDisk call of the dump that fails
};

class WriteFailureTest : public FailureTest, public ::testing::WithParamInterface<WriteCase> {};

// Writes of the dump: 1 zeroes the old header, 2 erases the old trailer, 3
// the three records, 4 and 5 the range data, 6 the context data, 7 the
// trailer, 8 the header.
TEST_P(WriteFailureTest, EndsTheDumpAtOnceWithoutAValidHeader) {
  // The two ranges are a page each and cannot be halved for a retry, so a failed data write ends
  // the dump and the number of writes equals Nth exactly. The injected EFI_WRITE_PROTECTED must
  // come back as EFI_DEVICE_ERROR.
  AddDumpInputs();
  WritePreviousDump();
  Firmware.FailCall("WriteDisk", GetParam().Nth, EFI_WRITE_PROTECTED);
  EXPECT_EQ(WriteRawDump(Partition), EFI_DEVICE_ERROR);
  EXPECT_EQ(WritesSince(), GetParam().Nth);
  if (GetParam().Nth == 1) {
    // Nothing of the old image was overwritten: it still stands, whole.
    EXPECT_EQ(HeaderBytesOnDisk(), PreviousHeader);
  } else {
    ExpectNoValidHeader();
  }
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(InTurn, WriteFailureTest,
                         ::testing::Values(WriteCase{.Name = "ZeroingTheOldHeader", .Nth = 1},
                                           WriteCase{.Name = "Records", .Nth = 3},
                                           WriteCase{.Name = "FirstRangeData", .Nth = 4},
                                           WriteCase{.Name = "SecondRangeData", .Nth = 5},
                                           WriteCase{.Name = "ContextData", .Nth = 6}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The old header was zeroed by the first write, so the partition holds no valid header even though
// all the data before it was written.
TEST_F(FailureTest, AFailedHeaderWriteReturnsItsOwnStatus) {
  AddDumpInputs();
  WritePreviousDump();
  Firmware.FailCall("WriteDisk", 8, EFI_WRITE_PROTECTED);
  EXPECT_EQ(WriteRawDump(Partition), EFI_WRITE_PROTECTED);
  EXPECT_EQ(WritesSince(), 8u);
  ExpectNoValidHeader();
  ExpectPoolClean();
}

struct PartitionSizeCase {
  const char *Name;
  uint64_t PartitionSize;
  EFI_STATUS Expected;
};

class PartitionSizeTest : public FailureTest,
                          public ::testing::WithParamInterface<PartitionSizeCase> {};

TEST_P(PartitionSizeTest, AnImageLargerThanThePartitionIsNotWritten) {
  const auto C = AddRange(EfiConventionalMemory, 4);
  const auto D = AddRange(EfiBootServicesCode, 4);
  const uint64_t ImageSize = 56 + 64 * 2 + 8 * Page;
  const uint64_t PartitionSize = GetParam().PartitionSize;
  MakePartition(PartitionSize);
  // A previous dump's header, which a failed dump must not leave behind.
  Disk->Write(0, std::vector<uint8_t>{'R', 'a', 'w', '_', 'D', 'm', 'p', '!', 0, 0x10});

  EXPECT_EQ(WriteRawDump(Partition), GetParam().Expected);
  if (GetParam().Expected == EFI_SUCCESS) {
    ExpectImage(0, {Range(C, 4), Range(D, 4)});
    EXPECT_EQ(Firmware.ConsoleTextUtf8(), "");
  } else {
    ExpectNoValidHeader();
    // Nothing but the older header's zeroing, made durable.
    ASSERT_EQ(Disk->Writes().size(), 1u);
    EXPECT_EQ(Disk->Writes()[0].Offset, 0u);
    EXPECT_EQ(Disk->Writes()[0].Length, 56u);
    EXPECT_TRUE(AllZero(HeaderBytesOnDisk(), 0, 56));
    EXPECT_NE(Firmware.FindCall("FlushBlocks", {}, Firmware.FindCall("WriteDisk")),
              FakeFirmware::npos);
    // Both sizes, so that the operator knows how large a partition to make.
    const uint64_t TrailerSize = 48 + 32 * 2;
    EXPECT_EQ(Firmware.ConsoleTextUtf8(),
              fmt::format("Dump partition too small: the dump needs {} bytes ({} with its memory "
                          "map), the partition holds {}. No dump written.\r\n",
                          ImageSize, ImageSize + TrailerSize, PartitionSize));
  }
  ExpectPoolClean();
}

// The image is 32,952 bytes: 64 blocks of 512 and 184 bytes of a 65th.
INSTANTIATE_TEST_SUITE_P(Sizes, PartitionSizeTest,
                         ::testing::Values(PartitionSizeCase{.Name = "RecordsDoNotFit",
                                                             .PartitionSize = 512,
                                                             .Expected = EFI_VOLUME_FULL},
                                           PartitionSizeCase{.Name = "LastBlockMissing",
                                                             .PartitionSize = uint64_t{64} * 512,
                                                             .Expected = EFI_VOLUME_FULL},
                                           PartitionSizeCase{.Name = "LastBlockPresent",
                                                             .PartitionSize = uint64_t{65} * 512,
                                                             .Expected = EFI_SUCCESS}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace raw_dump_test
